// Files with absurd or very slow frame rates, end to end with the real service:
// a track whose time scale is 1 (frames 512 s apart) and a 1 frame per second
// slideshow. A delivery holds what was asked (each clip its span, every kind
// of stream the source has there, within a bounded tolerance; a whole file at
// a new frame size its whole length, showing the source's frame of each
// instant); a clip hundreds of seconds long for half a second, or one without
// any stream, is never reported as a success.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

using jobtest::json;
using jobtest::listing;
using jobtest::probe;

class OddRate : public jobtest::ServiceSuite<OddRate> {
 public:
  static void makeMedia() {
    // Numbered frames, 25 a second for 4 s with sound: restamped 512 s apart
    // on a track whose time scale is 1, and made 1 frame every 512 s.
    vmtest::MakeNumberedMedia(service_->media("numbered.mp4"), {.seconds = 4, .rate = "25"});
    jobtest::ffmpeg({"-i", service_->media("numbered.mp4"), "-c", "copy", "-bsf:v", "setts=ts=N*512:duration=512",
                     "-video_track_timescale", "1", service_->media("scale1.mp4")});
    jobtest::ffmpeg({"-i", service_->media("numbered.mp4"), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "copy",
                     "-r", "1/512", service_->media("r512.mp4")});
    // A slideshow: one numbered frame a second for 6 s, with and without sound.
    vmtest::MakeNumberedMedia(service_->media("slides.mp4"), {.seconds = 6, .rate = "1"});
    vmtest::MakeNumberedMedia(service_->media("mute-slides.mp4"), {.seconds = 6, .rate = "1", .sound = false});
  }
};

// The frame numbers a clip shows, each with the seconds it is shown (runs of
// the same number joined).
std::vector<std::pair<int, double>> shown(const std::string& path) {
  std::string error;
  const auto frames = vmtest::ReadFrameNumbers(path, 320, 180, &error);
  EXPECT_FALSE(frames.empty()) << path << ": " << error;
  const double frame = 1.0 / 25;  // every clip of a slow picture is made 25 frames a second
  std::vector<std::pair<int, double>> runs;
  for (int n : frames) {
    if (runs.empty() || runs.back().first != n) runs.push_back({n, 0});
    runs.back().second += frame;
  }
  return runs;
}

// The frame number drawn into the frame of a numbered picture delivered at
// half its size (160 x 90: blocks 10 pixels wide, 20 high) that starts at `t`
// (a frame time of the result, a multiple of 1/25 s); -1 when it cannot be read.
int halfSizeNumberAt(const std::string& path, double t) {
  std::string error;
  // A seek gives the first frame at or after the time asked.
  const std::string grey = vmtest::GreyFrameAt(path, std::max(0.0, t - 0.001), &error);
  const int width = 160;
  if (grey.size() != static_cast<size_t>(width) * 90) {
    ADD_FAILURE() << path << " at " << t << " s: " << error;
    return -1;
  }
  int n = 0;
  for (int b = 0; b < 16; ++b) {
    int sum = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        sum += static_cast<unsigned char>(grey[static_cast<size_t>(10 + dy) * width + 5 + b * 10 + dx]);
      }
    }
    const int mean = sum / 9;
    if (mean > 60 && mean < 190) return -1;
    if (mean >= 190) n |= 1 << b;
  }
  return n;
}

// Splits `id` into `clips` and checks every clip: its length, its sound, and
// the frames it shows at its instants (`frameAt` of a source time).
void expectClips(jobtest::Service& service, const std::string& id, const json& clips, bool audio,
                 const std::function<int(double)>& frameAt, const std::string& name) {
  const std::string out = service.out(name);
  auto done = service.job("/split/duration/deliver-clips", {{"outputDirPath", out}, {"assetId", id}, {"clips", clips}});
  ASSERT_TRUE(done.success()) << done.last().dump();
  const auto files = listing(done.outputPath());
  ASSERT_EQ(files.size(), clips.size());
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const json& clip = clips[std::stoul(f) - 1];
    const double start = clip["start"].get<double>(), end = clip["end"].get<double>();
    const std::string path = done.outputPath() + "/" + f;
    auto p = probe(path);
    EXPECT_NEAR(p.duration, end - start, 0.1);
    EXPECT_NEAR(p.videoDuration, end - start, 0.1);
    EXPECT_EQ(p.hasAudio, audio);
    // The frames the source shows over the span, each for its time there.
    std::vector<std::pair<int, double>> expected;
    for (double t = start; t < end - 1e-9;) {
      const int n = frameAt(t);
      double until = t;
      while (until < end - 1e-9 && frameAt(until) == n) until = std::min(end, until + 0.01);
      expected.push_back({n, until - t});
      t = until;
    }
    const auto runs = shown(path);
    ASSERT_EQ(runs.size(), expected.size());
    for (size_t k = 0; k < runs.size(); ++k) {
      EXPECT_EQ(runs[k].first, expected[k].first);
      EXPECT_NEAR(runs[k].second, expected[k].second, 0.09) << "frame " << runs[k].first;
    }
  }
}

TEST_F(OddRate, AFrameEvery512SecondsGivesClipsOfTheirSpans) {
  for (const std::string name : {"scale1.mp4", "r512.mp4"}) {
    SCOPED_TRACE(name);
    auto [id, duration] = import(service_->media(name));
    if (id.empty()) continue;
    EXPECT_GT(duration, 1000) << "the record takes the length the track declares";
    // Spans of the first seconds: each shows the first frame, with its sound.
    for (double step : {0.5, 2.0}) {
      expectClips(*service_, id, spans(4, step), true, [](double) { return 0; },
                  "split-" + name + "-" + std::to_string(step));
    }
  }
}

TEST_F(OddRate, LosslessSilenceClipsOfAFrameEvery512SecondsAreNoCopiesOfMinutes) {
  // A copy cannot shorten the 512 s frame: such a clip is cut again by
  // re-encoding, and every clip lasts its span and shows the first frame.
  auto events = vmtest::RunJobEvents(service_->port, "/remove/silence/create-assets",
                                     {{"paths", {service_->media("r512.mp4")}}});
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().value("event", ""), "success") << events.back().dump();
  const std::string id = events.back()["payload"]["assets"][0].value("id", "");
  json clips = json::array();
  for (int i = 0; i < 4; ++i) clips.push_back({{"start", i * 0.5}, {"duration", 0.5}, {"keep", true}});
  auto done = service_->job("/remove/silence/deliver-clips",
                            {{"outputDirPath", service_->out("silence")}, {"assetId", id}, {"clips", clips},
                             {"flat", false}});
  ASSERT_TRUE(done.success()) << done.last().dump();
  const auto files = listing(done.outputPath());
  ASSERT_EQ(files.size(), 4u);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    auto p = probe(done.outputPath() + "/" + f);
    EXPECT_NEAR(p.duration, 0.5, 0.1);
    EXPECT_TRUE(p.hasAudio);
    const auto runs = shown(done.outputPath() + "/" + f);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].first, 0);
  }
}

TEST_F(OddRate, AFrameSizeDeliveryOfADeclaredRateOf1Per512SecondsIsWhole) {
  // Two frames 512 s apart at a new frame size: made 25 frames a second, the
  // result lasts the track's 1024 s within a frame, shows each frame for its
  // 512 s and keeps the 4 s of sound.
  const std::string path = service_->media("r512.mp4");
  auto [id, duration] = import(path);
  ASSERT_FALSE(id.empty());
  EXPECT_NEAR(duration, 1024, 1);
  std::string error;
  const auto sourceFrames = vmtest::ReadFrameNumbers(path, 320, 180, &error);
  ASSERT_EQ(sourceFrames.size(), 2u) << error;
  const std::string out = service_->out("size-r512");
  auto done = service_->job("/modify/dimension/deliver-media",
                            {{"outputDirPath", out}, {"assetId", id}, {"width", 160}, {"height", 90}});
  ASSERT_TRUE(done.success()) << done.last().dump();
  EXPECT_EQ(listing(out).size(), 1u);
  auto p = probe(done.outputPath());
  EXPECT_NEAR(p.videoDuration, duration, 1.0 / 25 + 0.005);
  EXPECT_TRUE(p.hasAudio);
  EXPECT_NEAR(p.audioDuration, 4, 0.1);
  for (double t : {0.0, 300.0, 511.96, 512.0, 800.0, 1023.96}) {
    EXPECT_EQ(halfSizeNumberAt(done.outputPath(), t), sourceFrames[t < 512 ? 0 : 1]) << "at " << t << " s";
  }
}

TEST_F(OddRate, ASlideshowSplitsIntoItsSlides) {
  // One frame a second: spans of whole and of half slides are delivered, each
  // with the slides the source shows over it and its sound, and a frame-size
  // delivery keeps the whole length. The last half second of the silent one
  // shows the slide that began before it (an input seek keeps no frame of it).
  for (const std::string name : {"slides.mp4", "mute-slides.mp4"}) {
    SCOPED_TRACE(name);
    auto [id, duration] = import(service_->media(name));
    if (id.empty()) continue;
    EXPECT_NEAR(duration, 6, 0.1);
    const bool audio = name == "slides.mp4";
    const auto slideAt = [](double t) { return static_cast<int>(std::floor(t + 1e-9)); };
    expectClips(*service_, id, spans(duration, 2), audio, slideAt, "slides-2-" + name);
    if (audio) expectClips(*service_, id, spans(2, 0.5), audio, slideAt, "slides-half-" + name);
    expectClips(*service_, id, json::array({{{"start", 0.3}, {"end", 2.8}}, {{"start", 5.5}, {"end", 6}}}), audio,
                slideAt, "slides-odd-" + name);
    auto size = service_->job("/modify/dimension/deliver-media",
                              {{"outputDirPath", service_->out("slides-size-" + name)}, {"assetId", id},
                               {"width", 160}, {"height", 90}});
    ASSERT_TRUE(size.success()) << size.last().dump();
    EXPECT_NEAR(probe(size.outputPath()).duration, 6, 0.1);
    EXPECT_NEAR(probe(size.outputPath()).videoDuration, 6, 1.0 / 25 + 0.005);
    for (double t : {0.0, 1.96, 2.0, 5.0, 5.96}) {
      EXPECT_EQ(halfSizeNumberAt(size.outputPath(), t), slideAt(t)) << "at " << t << " s";
    }
  }
}

}  // namespace
