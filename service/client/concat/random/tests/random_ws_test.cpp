// Random join end to end: "/concat/random/deliver-media" over WebSocket with
// the real service, on tiny generated videos with and without sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

using jobtest::json;
using jobtest::listing;
using jobtest::probe;

constexpr const char* kRoute = "/concat/random/deliver-media";
const std::string kPrefix = "旧版原创混剪_";

class RandomJoinJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new jobtest::Service;
    if (!service_->start()) return;
    jobtest::makeVideo(service_->media("a.mp4"), 1, false, 440);
    jobtest::makeVideo(service_->media("b.mp4"), 1.2, false, 660);
    jobtest::makeVideo(service_->media("s.mp4"), 1, true);
  }
  static void TearDownTestSuite() {
    service_->stop();
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (service_->port.empty()) GTEST_SKIP() << "service did not start";
  }
  static std::string m(const char* name) { return service_->media(name); }

  static jobtest::Service* service_;
};
jobtest::Service* RandomJoinJob::service_ = nullptr;

TEST_F(RandomJoinJob, EachOrderIsJoinedIntoTheDatedFolder) {
  const std::string out = service_->out("joined");
  const size_t before = service_->ffmpegRuns();
  auto events = service_->job(
      kRoute, json{{"outputDirPath", out},
                   {"assetPathOrders", json::array({json::array({m("a.mp4"), m("b.mp4")}), json::array({m("s.mp4"), m("a.mp4")}),
                                                    json::array({m("b.mp4"), m("s.mp4"), m("b.mp4")})})}});
  ASSERT_TRUE(events.success()) << events.last().dump();

  // One dated folder holding one result per order.
  const std::string dir = events.outputPath();
  ASSERT_EQ(listing(out).size(), 1u);
  EXPECT_EQ(dir, out + "/" + listing(out)[0]);
  EXPECT_EQ(listing(out)[0].rfind(kPrefix, 0), 0u) << listing(out)[0];
  ASSERT_EQ(listing(dir), (std::vector<std::string>{"1.mp4", "2.mp4", "3.mp4"}));

  // Lengths are the sums; every result has sound, including an order that
  // starts with the silent video, and its sound lasts as long as the picture.
  const double want[] = {2.2, 2.0, 3.4};
  for (int i = 0; i < 3; ++i) {
    auto p = probe(dir + "/" + std::to_string(i + 1) + ".mp4");
    EXPECT_NEAR(p.duration, want[i], 0.15) << i + 1;
    EXPECT_EQ(p.videoStreams, 1) << i + 1;
    EXPECT_TRUE(p.hasAudio) << i + 1;
    EXPECT_NEAR(p.audioDuration, want[i], 0.15) << i + 1;
  }

  // Each distinct source is transcoded once: 3 transcodes and 3 joins.
  EXPECT_EQ(service_->ffmpegRuns() - before, 6u);
  // Transcodes fill the first half (3 of them), joins the second, named after the result.
  auto progress = events.progress();
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) {
    const double value = p["progress"].get<double>();
    const std::string name = p["name"];
    if (name != "a.mp4" && name != "b.mp4" && name != "s.mp4") {
      EXPECT_GE(value, 0.5) << p.dump();
      EXPECT_EQ(p["totalCount"], 3);
    } else {
      EXPECT_LE(value, 0.55) << p.dump();
      EXPECT_EQ(p["totalCount"], 3);
    }
  }
  EXPECT_EQ(progress.back()["name"], "3.mp4");

  // No transcoded copy stays in the per-run folder.
  for (const auto& runDir : listing(service_->root + "/tmp")) {
    if (runDir.rfind("mrv", 0) != 0) continue;
    for (const auto& name : listing(service_->root + "/tmp/" + runDir)) EXPECT_NE(name.rfind("transcode-", 0), 0u) << name;
  }

  // A second job in the same minute gets its own folder.
  auto again = service_->job(kRoute, json{{"outputDirPath", out}, {"assetPathOrders", json::array({json::array({m("a.mp4")})})}});
  ASSERT_TRUE(again.success()) << again.last().dump();
  EXPECT_NE(again.outputPath(), dir);
  EXPECT_EQ(listing(out).size(), 2u);
  // Within the same minute the dated name is taken: "(1)" is appended to it.
  if (again.outputPath().rfind(dir, 0) == 0) EXPECT_EQ(again.outputPath(), dir + "(1)");
}

TEST_F(RandomJoinJob, OnlySilentSourcesGiveASilentResult) {
  const std::string out = service_->out("silent");
  auto events = service_->job(kRoute, json{{"outputDirPath", out}, {"assetPathOrders", json::array({json::array({m("s.mp4"), m("s.mp4")})})}});
  ASSERT_TRUE(events.success()) << events.last().dump();
  auto p = probe(events.outputPath() + "/1.mp4");
  EXPECT_NEAR(p.duration, 2, 0.15);
  EXPECT_FALSE(p.hasAudio);
}

TEST_F(RandomJoinJob, SoundStaysWithItsPictureAcrossManyPieces) {
  // Pieces whose picture outlasts their sound, the reverse, and one without
  // sound, six in a row: every beep heard in the result comes from the instant
  // of its own piece's picture shown with it (within a frame), and the result
  // lasts the sum of the pieces' whole lengths (a sound that outlasts its
  // picture keeps its end, the last frame held over it).
  struct Piece {
    const char* name;
    double picture, sound;  // seconds; sound 0: none
  } pieces[] = {{"long picture.mp4", 1.52, 1.4}, {"long sound.mp4", 1.4, 1.52}, {"no sound.mp4", 1.2, 0}};
  for (const auto& p : pieces) {
    vmtest::NumberedSpec spec;
    spec.rate = "25";
    spec.seconds = p.picture;
    spec.sound = p.sound > 0;
    spec.soundSeconds = p.sound;
    ASSERT_TRUE(vmtest::MakeNumberedMedia(m(p.name), spec));
  }
  const int order[] = {0, 1, 0, 2, 0, 1};
  json paths = json::array();
  double wholes = 0;
  for (int i : order) {
    paths.push_back(m(pieces[i].name));
    wholes += std::max(pieces[i].picture, pieces[i].sound);
  }
  const std::string out = service_->out("synced");
  auto events = service_->job(kRoute, json{{"outputDirPath", out}, {"assetPathOrders", json::array({paths})}});
  ASSERT_TRUE(events.success()) << events.last().dump();
  const std::string result = events.outputPath() + "/1.mp4";

  constexpr double kFrame = 0.04;
  auto facts = probe(result);
  EXPECT_NEAR(facts.duration, wholes, kFrame);
  EXPECT_NEAR(facts.audioDuration, wholes, kFrame);
  std::string error;
  const auto numbers = vmtest::ReadFrameNumbers(result, 320, 180, &error);
  ASSERT_FALSE(numbers.empty()) << error;
  EXPECT_NEAR(static_cast<double>(numbers.size()), wholes / kFrame, 1);
  const auto onsets = vmtest::ReadBeepOnsets(result, &error);
  ASSERT_FALSE(error.size()) << error;
  size_t expected = 0;
  for (int i : order) {
    for (int k = 0; vmtest::BeepTime(k) + 0.012 < pieces[i].sound; ++k) ++expected;
  }
  EXPECT_EQ(onsets.size(), expected);
  for (double u : onsets) {
    const size_t j = static_cast<size_t>(std::floor(u / kFrame + 1e-9));
    ASSERT_LT(j, numbers.size());
    ASSERT_GE(numbers[j], 0);
    const double local = numbers[j] * kFrame + (u - j * kFrame);  // the piece's own time
    double nearest = 1e9;
    for (int k = 0; k < 10; ++k) {
      if (std::abs(vmtest::BeepTime(k) - local) < std::abs(nearest - local)) nearest = vmtest::BeepTime(k);
    }
    EXPECT_NEAR(local, nearest, kFrame) << "beep heard at " << u << " s";
  }
}

TEST_F(RandomJoinJob, BadRequestsFailWithOneErrorAndNoEncoding) {
  const std::string out = service_->out("bad");
  std::filesystem::create_directories(m("folder.mp4"));
  jobtest::ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", service_->media("tone.m4a")});
  // Half a second past the longest source accepted (1800 s), cheap to make.
  jobtest::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "1800.5", "-c:a", "pcm_u8",
                   service_->media("long.wav")});
  struct Case {
    json orders;
    std::string error;  // message, or the record's name
  };
  const std::vector<Case> cases = {
      {json::array(), "unknown media type"},
      {json::array({json::array({m("a.mp4")}), json::array()}), "order 2 is empty"},
      {json::array({json::array({m("a.mp4"), ""})}), "order 1, item 2: empty path"},
      {json::array({json::array({m("a.mp4"), m("missing.mp4")})}), "FileNotExistsError"},
      {json::array({json::array({m("folder.mp4")})}), "not a regular file: " + m("folder.mp4")},
      {json::array({json::array({m("tone.m4a")})}), "unknown media type"},
      {json::array({json::array({m("a.mp4"), m("long.wav")})}), "DurationError"},
      {"x", ""},  // unreadable request
  };
  const size_t before = service_->ffmpegRuns();
  for (const Case& c : cases) {
    auto events = service_->job(kRoute, json{{"outputDirPath", out}, {"assetPathOrders", c.orders}});
    ASSERT_EQ(events.all.size(), 1u) << c.orders.dump();
    if (c.error.empty()) {
      EXPECT_EQ(events.error().rfind("error unmarshaling upstream message: ", 0), 0u) << events.last().dump();
    } else {
      EXPECT_EQ(events.error(), c.error) << events.last().dump();
    }
    if (c.error == "DurationError") {
      const json& record = events.last()["payload"];
      EXPECT_EQ(record["max"], 1800);
      EXPECT_EQ(record["tooLongPaths"], json::array({m("long.wav")}));
    }
  }
  EXPECT_EQ(service_->ffmpegRuns(), before);
  EXPECT_TRUE(listing(out).empty());
}

}  // namespace
