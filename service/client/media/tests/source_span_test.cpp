#include "service/client/media/source_span.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace vellmark;
using common::Media;

namespace {

// A record of `seconds` (the container's length) with a picture at `fps`
// declared `videoSeconds` long and AAC sound declared `audioSeconds` long.
Media record(double seconds, double fps, double videoSeconds, double audioSeconds) {
  Media m;
  m.type = "video";
  m.original.absPath = "/m/clip.mp4";
  m.info.format.duration = seconds;
  if (videoSeconds > 0) {
    common::VideoStream v;
    v.fps = fps;
    v.duration = videoSeconds;
    m.info.videoStreams.push_back(v);
    m.videoCount = 1;
  }
  if (audioSeconds > 0) {
    common::AudioStream a;
    a.codec_name = "aac";
    a.sample_rate = 48000;
    a.duration = audioSeconds;
    m.info.audioStreams.push_back(a);
    m.audioCount = 1;
  }
  return m;
}

TEST(SourceSpan, RecordExtentsRunFromTheContainersStartToEachStreamsDeclaredLength) {
  const auto ext = media::RecordExtents(record(12, 30, 11.933, 12));
  EXPECT_TRUE(ext.video.present);
  EXPECT_EQ(ext.video.start, 0);
  EXPECT_DOUBLE_EQ(ext.video.end, 11.933);
  EXPECT_DOUBLE_EQ(ext.audio.end, 12);
  EXPECT_DOUBLE_EQ(ext.fileEnd, 12);
  EXPECT_NEAR(ext.frameSeconds, 1.0 / 30, 1e-12);
  EXPECT_GT(ext.soundEndLoss, 0);
  // A stream declaring more than the container (or nothing) ends with it.
  const auto longer = media::RecordExtents(record(10, 25, 10.5, 0));
  EXPECT_DOUBLE_EQ(longer.video.end, 10);
  EXPECT_FALSE(longer.audio.present);
}

TEST(SourceSpan, ProbedStartsAndEndsCountFromTheContainersStart) {
  Media m = record(10.5, 25, 10, 10);
  m.info.format.start_time = 1.4;  // an edited file's clock
  // Sound half a second after the picture; NaN: the prober gave nothing.
  auto ext = media::ExtentsFromProbe(m, 1.4, 11.4, 1.9, 11.9);
  EXPECT_DOUBLE_EQ(ext.video.start, 0);
  EXPECT_NEAR(ext.video.end, 10, 1e-9);
  EXPECT_NEAR(ext.audio.start, 0.5, 1e-9);
  EXPECT_NEAR(ext.audio.end, 10.5, 1e-9);
  ext = media::ExtentsFromProbe(m, NAN, NAN, NAN, NAN);
  EXPECT_EQ(ext, media::RecordExtents(m));
  // Ends past the file stay inside it; starts within the rounding are the start.
  ext = media::ExtentsFromProbe(m, 1.401, 20, 1.4, 11.9);
  EXPECT_EQ(ext.video.start, 0);
  EXPECT_DOUBLE_EQ(ext.video.end, 10.5);
}

// One row: a source's extents, a span, and what each stream must be.
struct Row {
  std::string name;
  media::SourceExtents source;
  double start, end;
  bool toEnd;
  double end2;  // the span's end as delivered
  // video: held part, fill before/after; sound the same (-1: no part)
  double vFrom, vTo, vBefore, vAfter;
  double aFrom, aTo, aBefore, aAfter;
  bool lineUp;
  bool videoEndAllowance, audioEndAllowance;
};

media::SourceExtents ext(double fileEnd, double fps, double v0, double v1, double a0, double a1) {
  media::SourceExtents e;
  e.fileEnd = fileEnd;
  e.frameSeconds = fps > 0 ? 1 / fps : 0;
  if (v1 > v0) e.video = {true, v0, v1};
  if (a1 > a0) e.audio = {true, a0, a1};
  e.soundEndLoss = 0.065;
  return e;
}

TEST(SourceSpan, EachStreamHoldsItsOwnExtentInsideTheSpanAndIsFilledToTheSpan) {
  const std::vector<Row> rows = {
      // Streams that line up, a span inside: nothing to fill.
      {"inside", ext(40, 25, 0, 40, 0, 40), 10, 12, false, 12, 10, 12, 0, 0, 10, 12, 0, 0, true, false, false},
      // A clip to the end starting just after a frame: the rest of the file.
      {"to the end", ext(40, 25, 0, 40, 0, 40), 38.7655, 40, true, 40, 38.7655, 40, 0, 0, 38.7655, 40, 0, 0, true,
       true, true},
      // An end asked a little short of the file's end (within a frame) reaches it.
      {"within a frame of the end", ext(40, 25, 0, 40, 0, 40), 38, 39.97, true, 39.97, 38, 39.97, 0, 0, 38, 39.97, 0, 0,
       true, true, true},
      // Past the end: clamped.
      {"past the end", ext(40, 25, 0, 40, 0, 40), 39, 40.6, true, 40, 39, 40, 0, 0, 39, 40, 0, 0, true, true, true},
      // The picture ends 67 ms before the sound: filled with its last frame.
      {"picture ends first", ext(12, 30, 0, 11.933, 0, 12), 2, 12, true, 12, 2, 11.933, 0, 0.067, 2, 12, 0, 0, false,
       true, true},
      // The picture ends 67 ms after the sound: silence after the sound.
      {"sound ends first", ext(12.067, 30, 0, 12.067, 0, 12), 2, 12.067, true, 12.067, 2, 12.067, 0, 0, 2, 12, 0,
       0.067, false, true, true},
      // Sound 0.5 s late: silence before it.
      {"sound late", ext(10.5, 25, 0, 10, 0.5, 10.5), 0, 9.5, false, 9.5, 0, 9.5, 0, 0, 0.5, 9.5, 0.5, 0, false, false,
       false},
      // Picture 0.5 s late: its first frame before it.
      {"picture late", ext(10.5, 25, 0.5, 10.5, 0, 10), 0.1, 0.4 + 0.1, false, 0.5, -1, -1, 0, 0, 0.1, 0.5, 0, 0,
       true, false, false},
      {"picture late, across its start", ext(10.5, 25, 0.5, 10.5, 0, 10), 0, 9.5, false, 9.5, 0.5, 9.5, 0.5, 0, 0,
       9.5, 0, 0, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto p = media::PlanSourceSpan(r.source, r.start, r.end);
    EXPECT_EQ(p.toFileEnd, r.toEnd);
    EXPECT_NEAR(p.end, r.end2, 1e-9);
    EXPECT_NEAR(p.start, r.start, 1e-9);
    auto expectPart = [&](const media::StreamPart& s, double from, double to, double before, double after,
                          bool allowance) {
      if (from < 0) {
        EXPECT_FALSE(s.held());
        EXPECT_EQ(s.reencodedSeconds, 0);
        EXPECT_EQ(s.copiedSeconds, 0);
        return;
      }
      ASSERT_TRUE(s.held());
      EXPECT_NEAR(s.heldStart, from, 1e-9);
      EXPECT_NEAR(s.heldEnd, to, 1e-9);
      EXPECT_NEAR(s.fillBefore, before, 1e-9);
      EXPECT_NEAR(s.fillAfter, after, 1e-9);
      // Re-encoded: the span; copied: the held part.
      EXPECT_NEAR(s.reencodedSeconds, p.end - p.start, 1e-9);
      EXPECT_NEAR(s.copiedSeconds, to - from, 1e-9);
      EXPECT_EQ(s.endAllowance > 0, allowance);
    };
    expectPart(p.video, r.vFrom, r.vTo, r.vBefore, r.vAfter, r.videoEndAllowance);
    expectPart(p.audio, r.aFrom, r.aTo, r.aBefore, r.aAfter, r.audioEndAllowance);
    EXPECT_EQ(media::StreamsLineUp(r.source, p), r.lineUp);
  }
}

TEST(SourceSpan, TheEndAllowanceIsOneFrameOfPictureAndTheSoundsEncoderLoss) {
  const auto p = media::PlanSourceSpan(ext(40, 25, 0, 40, 0, 40), 38.7655, 40);
  EXPECT_NEAR(p.video.endAllowance, 0.04, 1e-9);
  EXPECT_NEAR(p.audio.endAllowance, 0.065, 1e-9);
  // A slideshow's frame is bounded to a second.
  const auto slow = media::PlanSourceSpan(ext(20, 0.5, 0, 20, 0, 20), 10, 20);
  EXPECT_NEAR(slow.video.endAllowance, 1, 1e-9);
  // A span ending more than a frame before the end is no span to the end.
  const auto before = media::PlanSourceSpan(ext(40, 25, 0, 40, 0, 40), 30, 39.9);
  EXPECT_FALSE(before.toFileEnd);
  EXPECT_EQ(before.video.endAllowance, 0);
  EXPECT_NEAR(before.end, 39.9, 1e-9);
}

TEST(SourceSpan, SoundOnlySourcesReachTheirEndWithinFiftyMilliseconds) {
  const auto e = ext(10, 0, 0, 0, 0, 10);
  EXPECT_FALSE(media::PlanSourceSpan(e, 0, 9.9).toFileEnd);
  const auto p = media::PlanSourceSpan(e, 0, 9.96);
  EXPECT_TRUE(p.toFileEnd);
  EXPECT_FALSE(p.video.present);
  EXPECT_NEAR(p.audio.reencodedSeconds, 9.96, 1e-9);
  EXPECT_GT(p.audio.endAllowance, 0);
}

}  // namespace
