// "/modify/dimension/deliver-media" end to end: import through the route of
// the tool, deliver, and read the result with ffprobe.
#include <gtest/gtest.h>

#include <fstream>

#include "process/process.hpp"
#include "service/client/modify/dimension/tests/service_fixture.hpp"

namespace {

using namespace deliverytest;

// Drives the delivery route of a running service with real media and checks what comes back and
// what lands on disk. The suite's setup starts one service, makes small sources with ffmpeg and
// imports them; the tests reach the service and the record ids through the globals below. A test
// sends a request as JSON, reads the job's events (all of them through job, the closing one
// through last), then opens the delivered file with probe, pixel or ffprobe. Tests ask for output
// folders under names of their own, so the listing of a folder shows what its own renders left
// there.
constexpr const char* kRoute = "/modify/dimension/deliver-media";

// Owned by the suite: made in SetUpTestSuite, deleted and set back to null in TearDownTestSuite.
// Tests use it without a check of their own, relying on SetUp.
Service* g_service = nullptr;
// Filled at the end of SetUpTestSuite and only read after that. They stay empty when the service
// does not start, because setup returns before the imports.
std::string g_withAudio, g_silent, g_tone, g_avi;  // record ids

class DimensionDelivery : public ::testing::Test {
 protected:
  // Order matters here: the service has to be up before its media paths are used, and each file
  // has to be made before its path is imported.
  static void SetUpTestSuite() {
    g_service = new Service;
    if (!g_service->start()) return;
    // 1 s, 64 x 48 at 10 frames per second, with sound; 48 x 64 in .mov without sound; a tone.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i", "sine=duration=1",
            "-shortest", "-c:v", "libx264", "-c:a", "aac", g_service->media("b.mp4")});
    // No audio input, so the result must have no sound either. The upper-case extension is
    // deliberate input too: the delivered name is expected to end in ".mov".
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=48x64:rate=10:duration=1", "-c:v", "libx264",
            g_service->media("Quiet.MOV")});
    ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "libmp3lame", g_service->media("tone.mp3")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-c:v", "mpeg4", g_service->media("old.avi")});
    g_withAudio = g_service->import("/modify/dimension/create-assets", g_service->media("b.mp4"));
    g_silent = g_service->import("/modify/dimension/create-assets", g_service->media("Quiet.MOV"));
    g_avi = g_service->import("/modify/dimension/create-assets", g_service->media("old.avi"));
    // Imported through the soundtrack route to get an audio record, which
    // FailuresEndTheJobWithoutAResult needs to be told "media type is not video".
    g_tone = g_service->import("/mux/soundtrack/create-audio-assets", g_service->media("tone.mp3"));
  }
  // Stops the service before deleting it. Setting the pointer back to null keeps the null test in
  // SetUp meaningful.
  static void TearDownTestSuite() {
    g_service->stop();
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    // The null test comes first so that the port is not read through a null pointer. An empty port
    // counts as a service that is not running, and the test is skipped instead of failing on each
    // request.
    if (!g_service || g_service->port.empty()) GTEST_SKIP() << "service not running";
  }
};

// Renders one 64 x 48 source in each mode. Asked sides that are odd come out one larger: 49 x 35
// is delivered as 50 x 36, and 33 x 47 as 34 x 48.
TEST_F(DimensionDelivery, EveryModeRendersTheAskedFrame) {
  struct Case {
    std::string label;
    bool crop, blur;
    int64_t w, h;        // asked
    int64_t wantW, wantH;  // delivered (odd sides made even)
  } cases[] = {
      {"pad", false, false, 48, 48, 48, 48},
      {"crop", true, false, 32, 48, 32, 48},
      {"crop wins over blur", true, true, 40, 40, 40, 40},
      {"blur", false, true, 48, 80, 48, 80},
      {"pad odd", false, false, 49, 35, 50, 36},
      {"crop odd", true, false, 33, 47, 34, 48},
  };
  // Numbers the output folders (modes-0, modes-1, ...). Every case delivers the same file name, so
  // in a shared folder one result would replace another.
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = g_service->out("modes-" + std::to_string(n++));
    auto frames = g_service->job(kRoute, json{{"outputDirPath", dir},
                                              {"assetId", g_withAudio},
                                              {"width", c.w},
                                              {"height", c.h},
                                              {"blur", c.blur},
                                              {"crop", c.crop}}
                                             .dump());
    // Has to stop the test here: back() on an empty list is undefined.
    ASSERT_FALSE(frames.empty()) << c.label;
    auto done = json::parse(frames.back());
    ASSERT_EQ(done["event"], "success") << c.label << ": " << frames.back();
    // Compares the whole payload, so a key besides outputPath fails the test as well.
    EXPECT_EQ(done["payload"], (json{{"outputPath", dir + "/mrv_b.mp4"}})) << c.label;
    // The delivered file must be the folder's sole entry: a temporary file left beside it would
    // show up here.
    EXPECT_EQ(listing(dir), std::vector<std::string>{"mrv_b.mp4"}) << c.label;

    // Progress events before it, for the source's file name, ending at 1.
    ASSERT_GE(frames.size(), 2u) << c.label;
    // The event just before the closing one. The index is valid because at least two events were
    // asserted above.
    auto lastProgress = json::parse(frames[frames.size() - 2]);
    EXPECT_EQ(lastProgress["event"], "progress");
    EXPECT_EQ(lastProgress["payload"]["name"], "b.mp4");
    EXPECT_EQ(lastProgress["payload"]["progress"], 1);
    EXPECT_EQ(lastProgress["payload"]["totalCount"], 1);

    auto p = probe(dir + "/mrv_b.mp4");
    ASSERT_TRUE(p.ok) << c.label;
    EXPECT_EQ(p.width, c.wantW) << c.label;
    EXPECT_EQ(p.height, c.wantH) << c.label;
    // The tolerance of 0.15 s is one and a half frames at the source's 10 frames a second.
    EXPECT_NEAR(p.duration, 1.0, 0.15) << c.label;
    EXPECT_TRUE(p.hasAudio) << c.label;
    EXPECT_EQ(p.videoStreams, 1) << c.label;
  }
}

TEST_F(DimensionDelivery, PaddingIsBlackAndBackdropIsNot) {
  // A 64 x 48 picture into 64 x 96: padding leaves black bands above and
  // below, the blurred backdrop fills them with the (bright) test picture.
  const std::string padDir = g_service->out("pad-black"), blurDir = g_service->out("blur-fill");
  // Both renders ask for the same frame and differ in the blur flag alone, so a difference at the
  // sampled point comes from the fill.
  for (auto [dir, blur] : {std::pair{padDir, false}, std::pair{blurDir, true}}) {
    auto done = g_service->last(
        kRoute, {{"outputDirPath", dir}, {"assetId", g_withAudio}, {"width", 64}, {"height", 96}, {"blur", blur}});
    ASSERT_EQ(done["event"], "success") << done.dump();
  }
  // The 64 x 48 picture already fits the width and stays at that size, leaving 96 - 48 = 48 rows,
  // 24 above and 24 below. Row 4 is therefore well inside the upper band. The limits on the colour
  // sums (out of 765) leave room for what lossy encoding does to pure black.
  auto band = pixel(padDir + "/mrv_b.mp4", 32, 4);
  EXPECT_LT(band.r + band.g + band.b, 60) << band.r << "," << band.g << "," << band.b;
  auto filled = pixel(blurDir + "/mrv_b.mp4", 32, 4);
  EXPECT_GT(filled.r + filled.g + filled.b, 100) << filled.r << "," << filled.g << "," << filled.b;
}

TEST_F(DimensionDelivery, SilentMovKeepsItsContainerAndStaysSilent) {
  const std::string dir = g_service->out("silent");
  // A file of the delivered name is replaced.
  std::ofstream(dir + "/mrv_Quiet.mov") << "old";
  // 48 x 64 fitted into 32 x 32 is halved to 24 x 32, with 4 columns of padding on each side. The
  // stale text file written above could not pass the probe below, so a success also proves that it
  // was replaced.
  auto done = g_service->last(kRoute, {{"outputDirPath", dir}, {"assetId", g_silent}, {"width", 32}, {"height", 32}});
  ASSERT_EQ(done["event"], "success") << done.dump();
  EXPECT_EQ(done["payload"]["outputPath"], dir + "/mrv_Quiet.mov");
  auto p = probe(dir + "/mrv_Quiet.mov");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.width, 32);
  EXPECT_EQ(p.height, 32);
  EXPECT_FALSE(p.hasAudio);
  EXPECT_NEAR(p.duration, 1.0, 0.15);
}

TEST_F(DimensionDelivery, OtherContainersAreDeliveredAsMp4) {
  const std::string dir = g_service->out("avi");
  // Half of the source's 64 x 48 on both sides, so the shape is kept and no padding is needed.
  auto done = g_service->last(kRoute, {{"outputDirPath", dir}, {"assetId", g_avi}, {"width", 32}, {"height", 24}});
  ASSERT_EQ(done["event"], "success") << done.dump();
  EXPECT_EQ(done["payload"]["outputPath"], dir + "/mrv_old.mp4");
  auto p = probe(dir + "/mrv_old.mp4");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.width, 32);
  EXPECT_EQ(p.height, 24);
}

// Two groups of refusals: requests that are unreadable or ask for something impossible, then
// output folders that cannot be used. They share one folder, whose listing at the end shows that
// none of them wrote anything.
TEST_F(DimensionDelivery, FailuresEndTheJobWithoutAResult) {
  const std::string dir = g_service->out("failures");
  // Falls back to the whole payload as text when it has no "message", so a failed expectation
  // still prints what the service sent. The payload has to be an object: value() throws on other
  // JSON types.
  auto message = [](const json& j) { return j["payload"].value("message", j["payload"].dump()); };
  struct Case {
    std::string label;
    std::string request;  // raw message
    std::string wantPrefix;
  } cases[] = {
      {"unknown asset", json{{"outputDirPath", dir}, {"assetId", "nope"}, {"width", 32}, {"height", 32}}.dump(),
       "asset not in cache: Key not found"},
      {"audio record", json{{"outputDirPath", dir}, {"assetId", g_tone}, {"width", 32}, {"height", 32}}.dump(),
       "media type is not video"},
      {"zero width", json{{"outputDirPath", dir}, {"assetId", g_withAudio}, {"width", 0}, {"height", 32}}.dump(),
       "invalid frame size 0x32"},
      {"no output folder", json{{"assetId", g_withAudio}, {"width", 32}, {"height", 32}}.dump(),
       "no output folder given"},
      {"width as text", R"({"width":"32"})", "error unmarshaling upstream message: "},
      {"not json", "{", "error unmarshaling upstream message: "},
  };
  for (const auto& c : cases) {
    auto frames = g_service->job(kRoute, c.request);
    // The error is the job's one event: the request was refused before any progress was reported.
    ASSERT_EQ(frames.size(), 1u) << c.label;
    auto j = json::parse(frames[0]);
    EXPECT_EQ(j["event"], "error") << c.label;
    // rfind with position 0 can match at the start alone, which makes this a "starts with" test. A
    // prefix is compared because the JSON reader's own wording follows "error unmarshaling
    // upstream message: ".
    EXPECT_EQ(message(j).rfind(c.wantPrefix, 0), 0u) << c.label << ": " << frames[0];
  }

  // An output folder that is missing, or is a file: refused before the render
  // (a single event, no progress), nothing made there.
  std::ofstream(dir + "/a-file") << "not a folder";
  const std::pair<std::string, std::string> folders[] = {
      {dir + "/missing", "output folder does not exist: " + dir + "/missing"},
      {dir + "/a-file", "output folder is not a folder: " + dir + "/a-file"},
      {dir + "/a-file/below", "output folder does not exist: " + dir + "/a-file/below"},
  };
  // Here the messages are known in full and compared whole. A path below a regular file counts as
  // missing, not as something that is not a folder.
  for (const auto& [folder, want] : folders) {
    auto frames = g_service->job(
        kRoute, json{{"outputDirPath", folder}, {"assetId", g_withAudio}, {"width", 32}, {"height", 32}}.dump());
    ASSERT_EQ(frames.size(), 1u) << folder;
    auto j = json::parse(frames[0]);
    EXPECT_EQ(j["event"], "error");
    EXPECT_EQ(message(j), want);
  }
  // The one entry is the file the test itself put there, so the folder named "missing" was not
  // created on the service's side.
  EXPECT_EQ(listing(dir), std::vector<std::string>{"a-file"});
}

TEST_F(DimensionDelivery, EveryFillGivesSquarePixels) {
  // A 16:9 source into frames whose sides scale cannot reach exactly: scale
  // then marks its output with a sample aspect ratio that makes up for the
  // rounding (5120:5121 and the like); every delivered frame has square pixels.
  const std::string wide = g_service->media("wide.mp4");
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=0.3", "-c:v", "libx264", "-preset", "ultrafast",
          "-pix_fmt", "yuv420p", wide});
  const std::string id = g_service->import("/modify/dimension/create-assets", wide);
  // Fitting 160 x 90 to a width of 90 gives a height of 50.625, and to a width of 100 gives 56.25.
  // Covering a height of 160 needs a width of 284.4, and a height of 80 needs 142.2. None is a
  // whole number, so scale has to round in every fill.
  const std::pair<int, int> sizes[] = {{90, 160}, {100, 80}};
  struct Fill {
    const char* name;
    bool crop, blur;
  } fills[] = {{"pad", false, false}, {"crop", true, false}, {"blur", false, true}};
  int n = 0;
  for (auto [w, h] : sizes) {
    for (const auto& f : fills) {
      const std::string label = std::string(f.name) + " " + std::to_string(w) + "x" + std::to_string(h);
      const std::string dir = g_service->out("sar-" + std::to_string(n++));
      auto done = g_service->last(
          kRoute, {{"outputDirPath", dir}, {"assetId", id}, {"width", w}, {"height", h}, {"blur", f.blur}, {"crop", f.crop}});
      ASSERT_EQ(done["event"], "success") << label << ": " << done.dump();
      const std::string out = dir + "/mrv_wide.mp4";
      // Asks ffprobe directly, to get the sides and the sample aspect ratio on one line, such as
      // "90,160,1:1".
      auto r = process::run({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                              "stream=width,height,sample_aspect_ratio", "-of", "csv=p=0", out}});
      ASSERT_TRUE(r.ok()) << label;
      // Cuts the trailing line breaks. For output that is empty or only line breaks, npos + 1
      // wraps to 0 and gives an empty string, which fails the comparison without throwing.
      EXPECT_EQ(r.out.substr(0, r.out.find_last_not_of("\n") + 1),
                std::to_string(w) + "," + std::to_string(h) + ",1:1")
          << label;
    }
  }
}

}  // namespace

TEST_F(DimensionDelivery, ASlowPictureIsMade25FramesASecondForItsWholeLength) {
  // Numbered pictures slower than ten frames a second (4 a second, and a
  // slideshow of a frame every 2 s) at their own size in every fill: each
  // result lasts the source's length and shows the source's frame of every
  // instant (at a standard rate near the source's, 4 a second became 2 and a
  // 2 s slide's last second was lost).
  struct Source {
    std::string name;
    vmtest::NumberedSpec spec;
  } sources[] = {
      {"four.mp4", {.seconds = 2, .rate = "4"}},
      {"slides.mp4", {.seconds = 8, .rate = "1/2", .sound = false}},
  };
  int n = 0;
  for (const auto& s : sources) {
    // The spec that makes the source is also what the result is checked against below, so a change
    // to a source's length or rate carries over to the expectation.
    ASSERT_TRUE(vmtest::MakeNumberedMedia(g_service->media(s.name), s.spec));
    const std::string id = g_service->import("/modify/dimension/create-assets", g_service->media(s.name));
    struct Fill {
      const char* name;
      bool crop, blur;
    } fills[] = {{"pad", false, false}, {"crop", true, false}, {"blur", false, true}};
    for (const auto& f : fills) {
      if (s.name == "slides.mp4" && !f.crop) continue;  // one fill is enough for the longer source
      SCOPED_TRACE(s.name + " " + f.name);
      // The counter moves on only for renders that are made, because the skip above comes first:
      // three for four.mp4 and one for slides.mp4, slow-0 to slow-3.
      const std::string dir = g_service->out("slow-" + std::to_string(n++));
      auto done = g_service->last(kRoute, {{"outputDirPath", dir}, {"assetId", id}, {"width", 320}, {"height", 180},
                                           {"blur", f.blur}, {"crop", f.crop}});
      ASSERT_EQ(done["event"], "success") << done.dump();
      const std::string out = done["payload"].value("outputPath", "");
      vmtest::ExpectRendersSlowPicture(out, s.spec);
      // Compared with the spec's own flag, so sound that was lost fails as well as sound that was
      // added.
      EXPECT_EQ(probe(out).hasAudio, s.spec.sound);
    }
  }
}
