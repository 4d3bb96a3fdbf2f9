// "/overlay/text-shape/deliver-media" end to end: the real vellmark, started
// in a temporary TMPDIR, HOME and XDG_CACHE_HOME with ffmpeg and ffprobe
// beside it and its font store pointed at a stand-in on the loopback
// interface, answering over WebSocket.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "service/client/overlay/text_shape/tests/font_store.hpp"
#include "tests/support/vellmark_test.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using fontstoretest::FontStore;
using fontstoretest::kDejaVuSans;
using fontstoretest::readFile;

constexpr int kW = 240, kH = 160;
constexpr const char* kRoute = "/overlay/text-shape/deliver-media";
constexpr const char* kRegular = "SourceHanSansCN-Regular.otf";

void ffmpeg(std::vector<std::string> args) { EXPECT_TRUE(vmtest::Ffmpeg(args)); }

vmtest::Probed probe(const std::string& path) { return vmtest::Probe(path); }

// The frame at `t` seconds as 8-bit grey.
std::string frameAt(const std::string& path, double t) {
  std::string err;
  std::string frame = vmtest::GreyFrameAt(path, t, &err);
  EXPECT_FALSE(frame.empty()) << err;
  return frame;
}

// Bands of rows with ink inside rows [top, bottom), each with its ink's first
// and last column.
std::vector<vmtest::InkBand> inkBands(const std::string& frame, int top, int bottom) {
  return vmtest::InkBands(frame, kW, kH, top, bottom, 128);
}

std::vector<std::string> listing(const std::string& dir) { return vmtest::Listing(dir); }

// One running service for the suite, its font store pointed at the stand-in
// (root: bin/, tmp/, home/, cache/, media/, out/).
struct Service : vmtest::SuiteService {
  bool start(const std::string& storeURL) {
    return SuiteService::start({.name = "textshape-ws",
                                .dirs = {"media", "out"},
                                .cacheDir = "cache",
                                .env = {"fontStoreURL=" + storeURL, "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"}});
  }

  std::vector<json> job(const std::string& route, const json& request) {
    return vmtest::RunJobEvents(port, route, request);
  }

  std::string fontsDir() const { return root + "/cache/" + MORVANE_APP_IDENTIFIER + "/fonts"; }
};

FontStore* g_store = nullptr;
Service* g_service = nullptr;
std::string g_assetId;

json item(const std::string& text, const std::string& align, int64_t textX, int64_t textY) {
  return {{"x", textX - 4},        {"y", textY - 4},         {"fontFamily", "思源黑体 CN"},
          {"fontSize", 20},        {"fontWeight", 400},      {"fill", "#ffffff"},
          {"stroke", 0},           {"strokeFill", "#000000"}, {"text", text},
          {"textX", textX},        {"textY", textY},         {"align", align},
          {"backgroundWidth", 0},  {"backgroundHeight", 0},  {"backgroundFill", "#000000"},
          {"timeStart", 0},        {"timeEnd", 1}};
}

class TextShapeDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_store = new FontStore;
    g_store->put(kRegular, readFile(kDejaVuSans));
    g_service = new Service;
    if (!g_service->start(g_store->url())) return;
    const std::string clip = g_service->root + "/media/clip.mp4";
    ffmpeg({"-f", "lavfi", "-i", "color=black:s=" + std::to_string(kW) + "x" + std::to_string(kH) + ":r=10:d=1", "-f",
            "lavfi", "-i", "sine=duration=1", "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", clip});
    auto events = g_service->job("/overlay/text-shape/create-assets", json{{"paths", {clip}}});
    if (!events.empty() && events.back().value("event", "") == "success" && !events.back()["payload"]["assets"].empty()) {
      g_assetId = events.back()["payload"]["assets"][0]["id"];
    } else {
      ADD_FAILURE() << "import failed: " << (events.empty() ? "no event" : events.back().dump());
    }
  }
  static void TearDownTestSuite() {
    g_service->stop();
    delete g_service;
    g_service = nullptr;
    delete g_store;
    g_store = nullptr;
  }
  void SetUp() override {
    if (g_service->port.empty() || g_assetId.empty()) GTEST_SKIP() << "service not running";
  }
  std::string out(const std::string& name) {
    std::string dir = g_service->root + "/out/" + name;
    stdfs::create_directories(dir);
    return dir;
  }
  std::vector<json> deliver(const std::string& outDir, const std::string& group, const json& items,
                            const std::string& assetId = g_assetId) {
    return g_service->job(kRoute, {{"outputDirPath", outDir},
                                   {"assetId", assetId},
                                   {"variantGroupName", group},
                                   {"textItems", items}});
  }
};

TEST_F(TextShapeDelivery, DrawsAlignedLinesAndLiteralText) {
  const std::string dir = out("drawn");
  json items = json::array({item("WWWWWWW\nHI", "center", 20, 12), item("It's 50% off: a,b;c [x] \\ ok", "left", 8, 90),
                            item("WWWWWWW\nHI", "right", 20, 120)});
  json skipped = item("never", "left", 0, 0);
  skipped["fontWeight"] = 800;  // not in the table, but never looked up
  skipped["timeStart"] = 0.5;
  skipped["timeEnd"] = 0.5;
  items.push_back(skipped);

  auto events = deliver(dir, "A", items);
  ASSERT_FALSE(events.empty());
  const json& last = events.back();
  ASSERT_EQ(last.value("event", ""), "success") << last.dump();
  EXPECT_EQ(last["payload"]["outputPath"], dir + "/mrv_clip_A.mp4");
  EXPECT_GE(events.size(), 2u);
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["event"], "progress");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"mrv_clip_A.mp4"});

  const std::string result = dir + "/mrv_clip_A.mp4";
  auto p = probe(result);
  EXPECT_EQ(p.width, kW);
  EXPECT_EQ(p.height, kH);
  EXPECT_NEAR(p.duration, 1.0, 0.15);
  EXPECT_TRUE(p.hasAudio);

  // The font came from the store once and sits in the cache.
  EXPECT_EQ(g_store->requests(kRegular), 1);
  EXPECT_EQ(listing(g_service->fontsDir()), std::vector<std::string>{kRegular});

  const std::string frame = frameAt(result, 0.5);
  ASSERT_EQ(frame.size(), static_cast<size_t>(kW * kH));
  // Centred: both lines' ink has the same middle.
  auto centred = inkBands(frame, 0, 70);
  ASSERT_EQ(centred.size(), 2u);
  EXPECT_GT(centred[0].right - centred[0].left, 2 * (centred[1].right - centred[1].left));
  EXPECT_NEAR(centred[0].left + centred[0].right, centred[1].left + centred[1].right, 4);
  EXPECT_NEAR(centred[0].left, 20, 3);
  EXPECT_NEAR(centred[0].top, 12, 2);
  // The sample text is drawn on its own line.
  auto sample = inkBands(frame, 80, 115);
  ASSERT_FALSE(sample.empty());
  EXPECT_NEAR(sample.front().left, 8, 3);
  EXPECT_GT(sample.front().right, 150);
  // Right-aligned: both lines end at the same column.
  auto right = inkBands(frame, 115, kH);
  ASSERT_EQ(right.size(), 2u);
  EXPECT_NEAR(right[0].right, right[1].right, 3);
}

TEST_F(TextShapeDelivery, OddFrameSizeIsPaddedToEvenSides) {
  // MPEG-4 Part 2 takes a frame of odd sides; the H.264 result needs even ones.
  const std::string clip = g_service->root + "/media/odd.mp4";
  ffmpeg({"-f", "lavfi", "-i", "color=black:s=65x45:r=10:d=1,format=rgb24", "-f", "lavfi", "-i", "sine=duration=1", "-shortest",
          "-c:v", "mpeg4", "-c:a", "aac", clip});
  auto imported = g_service->job("/overlay/text-shape/create-assets", json{{"paths", {clip}}});
  ASSERT_FALSE(imported.empty());
  ASSERT_EQ(imported.back().value("event", ""), "success") << imported.back().dump();
  const std::string id = imported.back()["payload"]["assets"][0]["id"];

  const std::string dir = out("odd");
  auto events = deliver(dir, "A", json::array({item("HI", "left", 4, 4)}), id);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().value("event", ""), "success") << events.back().dump();
  auto p = probe(dir + "/mrv_odd_A.mp4");
  EXPECT_EQ(p.width, 66);
  EXPECT_EQ(p.height, 46);
  // The text stays where it was placed: the padding is the last column and row.
  const std::string frame = frameAt(dir + "/mrv_odd_A.mp4", 0.5);
  auto ink = vmtest::InkBands(frame, 66, 46, 0, 46);
  ASSERT_FALSE(ink.empty());
  EXPECT_NEAR(ink.front().left, 4, 3);
}

TEST_F(TextShapeDelivery, ASlowPictureKeepsItsLengthAndEachTextItsTimes) {
  // A slideshow of a frame every 2 s: made 25 frames a second, it lasts its
  // 8 s, every frame shows the slide of its instant, and a text timed from
  // 0.5 s to 1 s shows then, in the middle of the first slide (drawn on the
  // slides alone, it showed never).
  const vmtest::NumberedSpec spec{.seconds = 8, .rate = "1/2"};
  const std::string clip = g_service->root + "/media/slides.mp4";
  ASSERT_TRUE(vmtest::MakeNumberedMedia(clip, spec));
  auto imported = g_service->job("/overlay/text-shape/create-assets", json{{"paths", {clip}}});
  ASSERT_FALSE(imported.empty());
  ASSERT_EQ(imported.back().value("event", ""), "success") << imported.back().dump();
  const std::string id = imported.back()["payload"]["assets"][0]["id"];

  const std::string dir = out("slow");
  json text = item("HI", "left", 20, 100);  // below the frame numbers
  text["timeStart"] = 0.5;
  auto events = deliver(dir, "A", json::array({text}), id);
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().value("event", ""), "success") << events.back().dump();
  const std::string result = dir + "/mrv_slides_A.mp4";
  vmtest::ExpectRendersSlowPicture(result, spec);
  EXPECT_TRUE(probe(result).hasAudio);
  for (double t : {0.2, 0.6, 0.9, 1.2, 2.6}) {
    const bool shown = t > 0.5 && t < 1;
    const auto ink = vmtest::InkBands(frameAt(result, t), spec.width, spec.height, 60, spec.height);
    EXPECT_EQ(!ink.empty(), shown) << "at " << t << " s";
  }
}

TEST_F(TextShapeDelivery, CachedFontAndSafeGroupNames) {
  const std::string dir = out("names");
  auto events = deliver(dir, "../B/", json::array({item("B", "left", 10, 10)}));
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().value("event", ""), "success") << events.back().dump();
  EXPECT_EQ(events.back()["payload"]["outputPath"], dir + "/mrv_clip_..B.mp4");
  EXPECT_EQ(listing(dir), std::vector<std::string>{"mrv_clip_..B.mp4"});
  // Nothing was written beside the output folder.
  for (const auto& name : listing(g_service->root + "/out")) EXPECT_EQ(name.rfind("mrv_", 0), std::string::npos) << name;
  EXPECT_FALSE(stdfs::exists(g_service->root + "/out/B"));
  // However often it is needed, the font is fetched only once.
  EXPECT_LE(g_store->requests(kRegular), 1);
  EXPECT_TRUE(stdfs::exists(g_service->fontsDir() + "/" + kRegular));
}

TEST_F(TextShapeDelivery, EveryItemSkippedStillDelivers) {
  const std::string dir = out("skipped");
  json late = item("late", "left", 10, 10);
  late["timeStart"] = 2;
  late["timeEnd"] = 1;
  auto events = deliver(dir, "C", json::array({late}));
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().value("event", ""), "success") << events.back().dump();
  const std::string result = dir + "/mrv_clip_C.mp4";
  EXPECT_NEAR(probe(result).duration, 1.0, 0.15);
  auto frame = frameAt(result, 0.5);
  EXPECT_TRUE(inkBands(frame, 0, kH).empty());

  auto none = deliver(dir, "D", json::array());
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(none.back().value("event", ""), "success") << none.back().dump();
}

TEST_F(TextShapeDelivery, FontFailuresEndTheJobBeforeRendering) {
  const std::string dir = out("failed");
  json unknown = item("x", "left", 10, 10);
  unknown["fontWeight"] = 800;
  auto a = deliver(dir, "E", json::array({unknown}));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0], (json{{"event", "error"}, {"payload", {{"message", "error getting local font path: font not found"}}}}));

  // A font the store does not have.
  json missing = item("x", "left", 10, 10);
  missing["fontFamily"] = "霞鹜文楷";
  auto b = deliver(dir, "F", json::array({missing}));
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["payload"]["message"],
            "error getting local font path: error downloading font: failed to download font, status code: 404");
  EXPECT_TRUE(listing(dir).empty());
  // No file of the missing font, finished or not, is left in the cache.
  for (const auto& name : listing(g_service->fontsDir())) EXPECT_EQ(name, kRegular);
}

}  // namespace
