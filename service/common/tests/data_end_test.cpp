/*
 * Checks how ApplyDataEnd shortens a record whose header claims more than the file holds. Each
 * case starts from a record claiming 10 s for the container and both streams and applies measured
 * packet ends to it. Those ends are in the file's own time, so the start time comes off before
 * they count as lengths.
 */
#include <gtest/gtest.h>

#include "service/common/probe.hpp"

using namespace vellmark::common;

namespace {

// A record whose header claims 10 s from `start`, with a video stream (index 0)
// and a sound stream (index 1) of the whole length.
MediaInfo claimed(double start) {
  MediaInfo info;
  info.format.start_time = start;
  info.format.duration = 10;
  info.format.min_duration = 10;
  VideoStream v;
  v.index = 0;
  v.duration = 10;
  info.videoStreams.push_back(v);
  AudioStream a;
  a.index = 1;
  a.duration = 10;
  info.audioStreams.push_back(a);
  return info;
}

}  // namespace

TEST(DataEnd, ARecordTakesTheLengthItsDataHasWhenItEndsWellBeforeTheClaim) {
  struct Case {
    const char* name;
    double start;
    DataEnd data;
    double duration, video, audio;
  } cases[] = {
      {"cut to a fifth", 0, {2.12, {{0, 2.08}, {1, 2.12}}}, 2.12, 2.08, 2.12},
      {"a camera recording that starts at 2 s", 2, {4.5, {{0, 4.5}, {1, 4.4}}}, 2.5, 2.5, 2.4},
      {"the whole file: left as it is", 2, {11.98, {{0, 11.98}, {1, 11.95}}}, 10, 10, 10},
      {"less than half a second short: left as it is", 0, {9.6, {{0, 9.6}, {1, 9.6}}}, 10, 10, 10},
      {"a stream without packets in the tail takes the data's end", 0, {3, {{0, 3}}}, 3, 3, 3},
  };
  // From start 2, data ending at 4.5 leaves 4.5 - 2 = 2.5 s; an end of 11.98 leaves 9.98 s, just
  // 0.02 s short, so 10 stays.
  for (const auto& c : cases) {
    MediaInfo info = claimed(c.start);
    ApplyDataEnd(info, c.data, "/m/clip.mp4");
    EXPECT_NEAR(info.format.duration, c.duration, 1e-9) << c.name;
    EXPECT_NEAR(info.videoStreams[0].duration, c.video, 1e-9) << c.name;
    EXPECT_NEAR(info.audioStreams[0].duration, c.audio, 1e-9) << c.name;
    EXPECT_LE(info.format.min_duration, std::min(c.video, c.audio) + 1e-9) << c.name;
  }
}
