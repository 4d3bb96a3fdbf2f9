// "/overlay/video-on-image/deliver-media" end to end: import the video through
// the tool's route, deliver it onto a generated picture and read the result.
#include <gtest/gtest.h>

#include "service/client/modify/dimension/tests/service_fixture.hpp"

namespace {

using namespace deliverytest;

constexpr const char* kRoute = "/overlay/video-on-image/deliver-media";

Service* g_service = nullptr;
std::string g_withAudio, g_silent;  // record ids (both 64 x 48)

bool near(const Rgb& got, const Rgb& want, int tolerance = 40) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

class VideoOnImageDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_service = new Service;
    if (!g_service->start()) return;
    const auto& s = *g_service;
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i", "sine=duration=1",
            "-shortest", "-c:v", "libx264", "-c:a", "aac", s.media("clip.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v", "libx264", s.media("quiet.mov")});
    // Background pictures: a blue one, and a red one whose name reads like an
    // image-sequence pattern beside a green one that such a pattern would pick.
    vmtest::MakePicture(s.media("bg.final.png"), "blue", 80, 60);
    vmtest::MakePicture(s.media("tmp-red.png"), "red", 80, 60);
    vmtest::MakePicture(s.media("bg1.png"), "green", 80, 60);
    stdfs::rename(s.media("tmp-red.png"), s.media("bg%d.png"));
    g_withAudio = g_service->import("/overlay/video-on-image/create-assets", s.media("clip.mp4"));
    g_silent = g_service->import("/overlay/video-on-image/create-assets", s.media("quiet.mov"));
  }
  static void TearDownTestSuite() {
    g_service->stop();
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    if (!g_service || g_service->port.empty()) GTEST_SKIP() << "service not running";
  }
  static json request(const std::string& dir, const std::string& asset, const std::string& image) {
    return {{"outputDirPath", dir}, {"assetId", asset}, {"width", 120}, {"height", 90}, {"imagePath", image},
            {"videoWidth", 40}, {"videoHeight", 30}, {"videoX", 60}, {"videoY", 40}};
  }
};

TEST_F(VideoOnImageDelivery, VideoLaidOverThePicture) {
  const std::string dir = g_service->out("laid");
  auto frames = g_service->job(kRoute, request(dir, g_withAudio, g_service->media("bg.final.png")).dump());
  ASSERT_FALSE(frames.empty());
  auto done = json::parse(frames.back());
  ASSERT_EQ(done["event"], "success") << frames.back();
  const std::string out = dir + "/mrv_bg_final_png+clip.mp4";
  EXPECT_EQ(done["payload"], (json{{"outputPath", out}}));
  EXPECT_EQ(listing(dir), std::vector<std::string>{"mrv_bg_final_png+clip.mp4"});
  auto progress = json::parse(frames[frames.size() - 2]);
  EXPECT_EQ(progress["payload"]["name"], "clip.mp4");
  EXPECT_EQ(progress["payload"]["progress"], 1);

  auto p = probe(out);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.width, 120);
  EXPECT_EQ(p.height, 90);
  EXPECT_NEAR(p.duration, 1.0, 0.15);
  EXPECT_TRUE(p.hasAudio);
  // The picture around the video, the video's bright test picture inside its rectangle.
  EXPECT_TRUE(near(pixel(out, 10, 10), {0, 0, 255}));
  auto inside = pixel(out, 80, 50);
  EXPECT_FALSE(near(inside, {0, 0, 255})) << inside.r << "," << inside.g << "," << inside.b;
}

TEST_F(VideoOnImageDelivery, PictureNameIsNeverAPattern) {
  const std::string dir = g_service->out("pattern");
  auto done = g_service->last(kRoute, request(dir, g_silent, g_service->media("bg%d.png")));
  ASSERT_EQ(done["event"], "success") << done.dump();
  const std::string out = dir + "/mrv_bg%d_png+quiet.mov";
  EXPECT_EQ(done["payload"]["outputPath"], out);
  auto p = probe(out);
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(p.hasAudio);
  auto corner = pixel(out, 4, 4);
  EXPECT_TRUE(near(corner, {255, 0, 0})) << corner.r << "," << corner.g << "," << corner.b;
  // The link ffmpeg read the picture through is gone from the per-run folder.
  for (const auto& e : stdfs::recursive_directory_iterator(g_service->root + "/tmp")) {
    EXPECT_EQ(e.path().filename().string().find("overlay-image-"), std::string::npos) << e.path();
  }
}

TEST_F(VideoOnImageDelivery, OddFrameAndOutsidePositions) {
  const std::string dir = g_service->out("odd");
  auto req = request(dir, g_withAudio, g_service->media("bg.final.png"));
  req["width"] = 121;
  req["height"] = 91;
  req["videoWidth"] = 41;
  req["videoHeight"] = 31;
  req["videoX"] = -20;  // partly outside the frame: cut off
  req["videoY"] = 80;
  auto done = g_service->last(kRoute, req);
  ASSERT_EQ(done["event"], "success") << done.dump();
  auto p = probe(dir + "/mrv_bg_final_png+clip.mp4");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.width, 122);
  EXPECT_EQ(p.height, 92);
}

TEST_F(VideoOnImageDelivery, PicturesThatAreNotFilesAreRefused) {
  const std::string dir = g_service->out("refused");
  struct Case {
    std::string label, image, wantName, wantMessage;
  } cases[] = {
      {"missing", g_service->media("none.png"), "InputNotFoundError", ""},
      {"protocol", "http://127.0.0.1:1/bg.png", "InputNotFoundError", ""},
      {"empty", "", "InputNotFoundError", ""},
      {"folder", g_service->root + "/media", "", "background picture is not a regular file: " + g_service->root + "/media"},
  };
  for (const auto& c : cases) {
    auto frames = g_service->job(kRoute, request(dir, g_withAudio, c.image).dump());
    ASSERT_EQ(frames.size(), 1u) << c.label;
    auto j = json::parse(frames[0]);
    EXPECT_EQ(j["event"], "error") << c.label;
    if (!c.wantName.empty()) {
      EXPECT_EQ(j["payload"].value("name", ""), c.wantName) << c.label << " " << frames[0];
    }
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(j["payload"].value("message", ""), c.wantMessage) << c.label;
    }
  }
  auto bad = g_service->last(kRoute, [&] {
    auto r = request(dir, g_withAudio, g_service->media("bg.final.png"));
    r["videoWidth"] = 0;
    return r;
  }());
  EXPECT_EQ(bad["payload"].value("message", ""), "invalid video size 0x30: width and height must be from 1 to 16384");
  EXPECT_TRUE(listing(dir).empty());
}

}  // namespace

TEST_F(VideoOnImageDelivery, ASlowPictureIsLaidOver25FramesASecondForItsWholeLength) {
  // Numbered pictures slower than ten frames a second laid over the whole
  // frame: each result lasts the video's length and shows the video's frame of
  // every instant (at a standard rate near the video's, a 2 s slide's last
  // second was lost and 4 frames a second became 2).
  const std::pair<std::string, vmtest::NumberedSpec> sources[] = {
      {"four.mp4", {.seconds = 2, .rate = "4"}},
      {"slides.mp4", {.seconds = 8, .rate = "1/2", .sound = false}},
  };
  int n = 0;
  for (const auto& [name, spec] : sources) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(vmtest::MakeNumberedMedia(g_service->media(name), spec));
    const std::string id = g_service->import("/overlay/video-on-image/create-assets", g_service->media(name));
    const std::string dir = g_service->out("slow-" + std::to_string(n++));
    json req = request(dir, id, g_service->media("bg.final.png"));
    req.update({{"width", 320}, {"height", 180}, {"videoWidth", 320}, {"videoHeight", 180}, {"videoX", 0},
                {"videoY", 0}});
    auto done = g_service->last(kRoute, req);
    ASSERT_EQ(done["event"], "success") << done.dump();
    const std::string out = done["payload"].value("outputPath", "");
    vmtest::ExpectRendersSlowPicture(out, spec);
    EXPECT_EQ(probe(out).hasAudio, spec.sound);
  }
}
