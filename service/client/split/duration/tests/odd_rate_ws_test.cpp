// Files with absurd or very slow frame rates, end to end with the real service:
// a track whose time scale is 1 (frames 512 s apart) and a 1 frame per second
// slideshow. A delivery either holds what was asked (each clip its span, every
// kind of stream the source has there, within a bounded tolerance) or ends in
// an error; a clip hundreds of seconds long for half a second, or one without
// any stream, is never reported as a success.
#include <gtest/gtest.h>

#include <cmath>

#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

using jobtest::json;
using jobtest::listing;
using jobtest::probe;

class OddRate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new jobtest::Service;
    if (!service_->start()) return;
    // 100 frames of 4 s of picture, restamped 512 s apart on a track whose time scale is 1.
    jobtest::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=4", "-f", "lavfi", "-i", "sine=d=4", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-bsf:v",
                     "setts=ts=N*512:duration=512", "-video_track_timescale", "1", service_->media("scale1.mp4")});
    // Two frames 512 s apart (an output rate of 1/512) with 4 s of sound.
    jobtest::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=4", "-f", "lavfi", "-i", "sine=d=4", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-r", "1/512",
                     service_->media("r512.mp4")});
    // A slideshow: one numbered frame a second for 6 s, with and without sound.
    vmtest::MakeNumberedMedia(service_->media("slides.mp4"), {.seconds = 6, .rate = "1"});
    vmtest::MakeNumberedMedia(service_->media("mute-slides.mp4"), {.seconds = 6, .rate = "1", .sound = false});
  }
  static void TearDownTestSuite() {
    service_->stop();
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (service_->port.empty()) GTEST_SKIP() << "service not running";
  }

  static std::pair<std::string, double> import(const std::string& path) {
    auto events = vmtest::RunJobEvents(service_->port, "/split/duration/create-assets",
                                       {{"paths", {path}}, {"importedAssetIds", json::array()}});
    if (events.empty() || events.back().value("event", "") != "success") {
      ADD_FAILURE() << path << ": " << (events.empty() ? "nothing" : events.back().dump());
      return {"", 0};
    }
    const json& asset = events.back()["payload"]["assets"][0];
    return {asset.value("id", ""), asset["info"]["format"].value("duration", 0.0)};
  }

  static json spans(double length, double step) {
    json clips = json::array();
    for (double t = 0; t < length - 1e-6; t += step) clips.push_back({{"start", t}, {"end", std::min(t + step, length)}});
    return clips;
  }

  static jobtest::Service* service_;
};
jobtest::Service* OddRate::service_ = nullptr;

// A split job either delivers every clip at its span's length with the
// streams the source has there, or ends in an error naming the source; what
// it delivered before the error is sound too.
void expectSplitHoldsOrFails(const jobtest::Events& done, const std::string& source, const std::string& folder,
                             const json& clips, bool audio) {
  if (!done.success()) {
    EXPECT_NE(done.error().find(source), std::string::npos) << done.error();
  }
  const auto files = listing(folder);
  EXPECT_LE(files.size(), clips.size());
  if (done.success()) EXPECT_EQ(files.size(), clips.size());
  for (const auto& f : files) {
    const size_t i = std::stoul(f) - 1;
    ASSERT_LT(i, clips.size()) << f;
    const double asked = clips[i]["end"].get<double>() - clips[i]["start"].get<double>();
    auto p = probe(folder + "/" + f);
    EXPECT_NEAR(p.duration, asked, 0.3) << f;
    EXPECT_TRUE(p.hasVideo || p.hasAudio) << f;
    if (audio) EXPECT_TRUE(p.hasAudio) << f;
  }
}

TEST_F(OddRate, AFrameEvery512SecondsGivesNoClipOfMinutesForHalfASecond) {
  for (const std::string name : {"scale1.mp4", "r512.mp4"}) {
    SCOPED_TRACE(name);
    auto [id, duration] = import(service_->media(name));
    if (id.empty()) continue;
    // The record tells the length the file declares; spans of its first seconds.
    for (double step : {0.5, 2.0}) {
      const json clips = spans(4, step);
      const std::string out = service_->out("split-" + std::to_string(step));
      auto done = service_->job("/split/duration/deliver-clips", {{"outputDirPath", out}, {"assetId", id}, {"clips", clips}});
      expectSplitHoldsOrFails(done, service_->media(name), out + "/" + name.substr(0, name.size() - 4), clips, true);
    }
  }
}

TEST_F(OddRate, AFrameSizeDeliveryOfADeclaredRateOf1Per512SecondsIsWholeOrAnError) {
  const std::string path = service_->media("r512.mp4");
  auto [id, duration] = import(path);
  ASSERT_FALSE(id.empty());
  const std::string out = service_->out("size-r512");
  auto done = service_->job("/modify/dimension/deliver-media",
                            {{"outputDirPath", out}, {"assetId", id}, {"width", 96}, {"height", 96}});
  if (done.success()) {
    EXPECT_NEAR(probe(done.outputPath()).videoDuration, duration, 1.0);
  } else {
    EXPECT_TRUE(done.error().starts_with("the result of " + path + " is short of video")) << done.error();
    EXPECT_TRUE(listing(out).empty());
  }
}

TEST_F(OddRate, AClipWithoutAnyStreamIsNoSuccess) {
  // The last half second of a silent slideshow: its picture (frame 5, shown
  // from 5 s to 6 s) starts before the span, and an input seek keeps no frame.
  auto [id, duration] = import(service_->media("mute-slides.mp4"));
  ASSERT_FALSE(id.empty());
  const json clips = json::array({{{"start", 5.5}, {"end", 6.0}}});
  const std::string out = service_->out("mute-end");
  auto done = service_->job("/split/duration/deliver-clips", {{"outputDirPath", out}, {"assetId", id}, {"clips", clips}});
  expectSplitHoldsOrFails(done, service_->media("mute-slides.mp4"), out + "/mute-slides", clips, false);
  if (done.success()) {
    EXPECT_EQ(probe(out + "/mute-slides/1.mp4").videoStreams, 1);
  } else {
    EXPECT_NE(done.error().find("holds no "), std::string::npos) << done.error();
  }
}

TEST_F(OddRate, ASlideshowSplitsIntoItsSlides) {
  // One frame a second is an ordinary slideshow: spans of whole slides are
  // delivered, each with its own pictures and sound, and a frame-size delivery
  // keeps the whole length.
  for (const std::string name : {"slides.mp4", "mute-slides.mp4"}) {
    SCOPED_TRACE(name);
    auto [id, duration] = import(service_->media(name));
    if (id.empty()) continue;
    EXPECT_NEAR(duration, 6, 0.1);
    const json clips = spans(duration, 2);
    const std::string out = service_->out("slides-" + name);
    auto done = service_->job("/split/duration/deliver-clips", {{"outputDirPath", out}, {"assetId", id}, {"clips", clips}});
    ASSERT_TRUE(done.success()) << done.last().dump();
    const auto files = listing(done.outputPath());
    ASSERT_EQ(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string file = done.outputPath() + "/" + files[i];
      auto p = probe(file);
      EXPECT_NEAR(p.duration, 2, 0.1) << files[i];
      EXPECT_EQ(p.hasAudio, name == "slides.mp4") << files[i];
      std::string error;
      const auto frames = vmtest::ReadFrameNumbers(file, 320, 180, &error);
      EXPECT_EQ(frames, (std::vector<int>{static_cast<int>(2 * i), static_cast<int>(2 * i + 1)})) << files[i] << error;
    }
    auto size = service_->job("/modify/dimension/deliver-media",
                              {{"outputDirPath", service_->out("slides-size-" + name)}, {"assetId", id},
                               {"width", 160}, {"height", 90}});
    ASSERT_TRUE(size.success()) << size.last().dump();
    EXPECT_NEAR(probe(size.outputPath()).duration, 6, 0.1);
  }
}

}  // namespace
