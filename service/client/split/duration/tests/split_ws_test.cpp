// The split delivery end to end: import through "/split/duration/create-assets",
// then "/split/duration/deliver-clips" over WebSocket with the real service.
#include <gtest/gtest.h>

#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

using jobtest::json;
using jobtest::listing;
using jobtest::probe;

// One service and two imported 2 s sources, a video and a sound file, serve all tests of the
// suite, so the imports run once. Each test writes below its own output folder, because the exact
// listings and the folder names it expects would change if another test delivered the same asset
// there.
class SplitJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new jobtest::Service;
    // Leaving here keeps both ids empty, which SetUp turns into a skip of each test instead of a
    // crash or a misleading failure.
    if (!service_->start()) return;
    jobtest::makeVideo(service_->media("v.mp4"), 2);
    vmtest::MakeAudio(service_->media("talk.m4a"), {.seconds = 2, .tone = 330, .codec = "aac", .bitrate = "64k"});
    videoId_ = service_->import("/split/duration/create-assets", service_->media("v.mp4"));
    audioId_ = service_->import("/split/duration/create-assets", service_->media("talk.m4a"));
  }
  static void TearDownTestSuite() {
    service_->stop();
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (service_->port.empty() || videoId_.empty() || audioId_.empty()) GTEST_SKIP() << "service or import failed";
  }

  // Clips are objects with "start" and "end" in seconds of the source; the tests pass malformed or
  // out-of-range ones through here unchanged, since the service has to judge them.
  static json request(const std::string& out, const std::string& id, const json& clips) {
    return json{{"outputDirPath", out}, {"assetId", id}, {"clips", clips}};
  }

  static jobtest::Service* service_;
  static std::string videoId_, audioId_;
};
jobtest::Service* SplitJob::service_ = nullptr;
std::string SplitJob::videoId_;
std::string SplitJob::audioId_;

TEST_F(SplitJob, VideoSpansBecomeNumberedFilesOfTheirLength) {
  const std::string out = service_->out("video");
  // The spans meet at 1.2 s and cover the 2 s source, so the files should last 1.2 s and 2 - 1.2 =
  // 0.8 s.
  const json clips = json::array({{{"start", 0}, {"end", 1.2}}, {{"start", 1.2}, {"end", 2}}});
  auto events = service_->job("/split/duration/deliver-clips", request(out, videoId_, clips));
  ASSERT_TRUE(events.success()) << events.last().dump();
  EXPECT_EQ(events.outputPath(), out + "/v");
  ASSERT_EQ(listing(out + "/v"), (std::vector<std::string>{"1.mp4", "2.mp4"}));
  auto first = probe(out + "/v/1.mp4");
  auto second = probe(out + "/v/2.mp4");
  EXPECT_NEAR(first.duration, 1.2, 0.1);
  EXPECT_NEAR(second.duration, 0.8, 0.1);
  EXPECT_TRUE(first.hasAudio);
  EXPECT_EQ(first.videoStreams, 1);

  // Progress of one file: rising over both cuts to about 1.
  auto progress = events.progress();
  ASSERT_FALSE(progress.empty());
  // Carried over both cuts: a fraction that started again at 0 for the second clip would fail the
  // comparison below. Equal neighbours are accepted.
  double last = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p["name"], "v.mp4");
    // The counts are of source files, not of clips, so they stay 1 of 1 although two clips are
    // cut.
    EXPECT_EQ(p["count"], 1);
    EXPECT_EQ(p["totalCount"], 1);
    EXPECT_GE(p["progress"].get<double>(), last);
    last = p["progress"].get<double>();
  }
  // ffmpeg may report a little past a span's end: the fraction is not capped.
  EXPECT_NEAR(last, 1.0, 0.1);

  // The same request again makes a second folder.
  auto again = service_->job("/split/duration/deliver-clips", request(out, videoId_, clips));
  ASSERT_TRUE(again.success()) << again.last().dump();
  EXPECT_EQ(again.outputPath(), out + "/v(1)");
  EXPECT_EQ(listing(out), (std::vector<std::string>{"v", "v(1)"}));
}

TEST_F(SplitJob, AudioSpansKeepTheAudioExtension) {
  const std::string out = service_->out("audio");
  auto events = service_->job("/split/duration/deliver-clips",
                              request(out, audioId_, json::array({{{"start", 0}, {"end", 1}}, {{"start", 1}, {"end", 2.5}}})));
  ASSERT_TRUE(events.success()) << events.last().dump();
  auto files = listing(out + "/talk");
  ASSERT_EQ(files.size(), 2u);
  // A reverse search limited to position 0 is a prefix test: the name must begin with the clip's
  // number and a dot.
  EXPECT_EQ(files[0].rfind("1.", 0), 0u);
  EXPECT_EQ(files[1].rfind("2.", 0), 0u);
  // An end at most 1 s past the duration is taken as the duration.
  EXPECT_NEAR(probe(out + "/talk/" + files[1]).duration, 1, 0.1);
}

TEST_F(SplitJob, FailuresEndTheJobWithOneError) {
  const std::string out = service_->out("fail");
  // A span more than 1 s past the end: the spans before it stay.
  auto past = service_->job("/split/duration/deliver-clips",
                            request(out, videoId_, json::array({{{"start", 0}, {"end", 1}}, {{"start", 1}, {"end", 5}}})));
  // The second span's end, 5 s, lies 3 s past the 2 s source, beyond the 1 s that is tolerated.
  EXPECT_EQ(past.last().value("event", ""), "error");
  EXPECT_EQ(past.error(), "end time is greater than media duration");
  EXPECT_EQ(listing(out + "/v"), (std::vector<std::string>{"1.mp4"}));

  // Counted only now, because the job above did run ffmpeg for its first span; the two requests
  // below must be refused before any run starts.
  const size_t before = service_->ffmpegRuns();
  auto unknown = service_->job("/split/duration/deliver-clips", request(out, "no-such-id", json::array()));
  EXPECT_EQ(unknown.error().rfind("asset not in cache: ", 0), 0u) << unknown.last().dump();
  auto bad = service_->job("/split/duration/deliver-clips", json{{"clips", "x"}});
  EXPECT_EQ(bad.error().rfind("error unmarshaling upstream message: ", 0), 0u) << bad.last().dump();
  // The error is the sole event: no progress comes before it.
  EXPECT_EQ(bad.all.size(), 1u);
  EXPECT_EQ(service_->ffmpegRuns(), before);

  // No spans: a new, empty folder.
  auto none = service_->job("/split/duration/deliver-clips", request(out, videoId_, json::array()));
  ASSERT_TRUE(none.success()) << none.last().dump();
  // The folder is taken from the reply, because "v" already exists here and still holds the failed
  // job's first clip.
  EXPECT_TRUE(listing(none.outputPath()).empty());
}

}  // namespace
