// The import routes end to end: the real vellmark, started in a temporary
// TMPDIR and HOME with ffmpeg and ffprobe beside it, answering over WebSocket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "service/client/modify/dimension/tests/service_fixture.hpp"

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

using deliverytest::ffmpeg;
using deliverytest::Service;

// Checks what a client receives from the import jobs: each test sends a JSON request, collects the
// answered frames and compares the last one, and sometimes the number of frames, with what it
// expects. One service process and its media folder are made before the first test and shared
// through this pointer, so records and files left by one test are still there for the next. The
// requests name absolute paths under the service's root, and the expected errors repeat those
// paths exactly.
Service* g_service = nullptr;

std::string media(const std::string& rel) { return g_service->root + "/media/" + rel; }

class ImportRoutes : public ::testing::Test {
 protected:
  // Runs once for the whole suite. When the start fails, the clips are not made and the pointer
  // stays set, so SetUp can look at the port and TearDownTestSuite can still stop and delete the
  // object.
  static void SetUpTestSuite() {
    g_service = new Service;
    if (!g_service->start()) return;
    // Half a second at 10 frames a second is about five frames, which keeps probing quick. This
    // clip is 64x48 with sound.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-f", "lavfi", "-i",
            "sine=duration=0.5", "-shortest", "-c:v", "libx264", "-c:a", "aac", media("b.mp4")});
    // The upright 48x64 picture differs from b.mp4 on purpose: the video-on-image case needs two
    // sizes to get its SameDimensionError. It has no sound track.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=48x64:rate=10:duration=0.5", "-c:v", "libx264", media("a.mov")});
    ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "libmp3lame", media("tone.mp3")});
    // A byte-for-byte copy, so only the leading dot of its name can explain why an import leaves
    // it out.
    stdfs::copy_file(media("b.mp4"), media(".hidden.mp4"));
  }
  static void TearDownTestSuite() {
    g_service->stop();
    delete g_service;
    g_service = nullptr;
  }
  // A skip in SetUp keeps the test body from running, so no test sends a job to an empty port.
  void SetUp() override {
    if (g_service->port.empty()) GTEST_SKIP() << "service not running";
  }
  // An empty answer is recorded as a failure but gives a null JSON value, because back() on an
  // empty vector is undefined.
  json last(const std::vector<std::string>& frames) {
    EXPECT_FALSE(frames.empty());
    return frames.empty() ? json() : json::parse(frames.back());
  }
};

}  // namespace

TEST_F(ImportRoutes, EveryImportRouteAnswers) {
  const std::string dir = g_service->root + "/media";
  struct Case {
    std::string route;
    // Sent as it stands. A folder stands for the media files in it, which is why the same folder
    // succeeds on a route taking mixed media and fails on one that meets a wrong type.
    json request;
    std::string want_event;
    std::vector<std::string> want_paths;  // for success
    std::string want_error_name;          // for a typed error
  } cases[] = {
      {"/split/duration/create-assets", {{"paths", {dir}}}, "success",
       {dir + "/a.mov", dir + "/b.mp4", dir + "/tone.mp3"}, ""},
      {"/modify/dimension/create-assets", {{"paths", {dir + "/b.mp4"}}}, "success", {dir + "/b.mp4"}, ""},
      {"/modify/dimension/create-assets", {{"paths", {dir}}}, "error", {}, "MediaTypeError"},
      {"/mux/soundtrack/create-assets", {{"paths", {dir + "/a.mov"}}}, "success", {dir + "/a.mov"}, ""},
      {"/mux/soundtrack/create-audio-assets", {{"paths", {dir + "/tone.mp3"}}}, "success", {dir + "/tone.mp3"}, ""},
      {"/mux/soundtrack/create-audio-assets", {{"paths", {dir + "/b.mp4"}}}, "error", {}, "MediaTypeError"},
      {"/overlay/text-shape/create-assets", {{"paths", {dir + "/b.mp4"}}}, "success", {dir + "/b.mp4"}, ""},
      {"/overlay/video-on-image/create-assets", {{"paths", {dir + "/a.mov", dir + "/b.mp4"}}}, "error", {},
       "SameDimensionError"},
  };
  for (const auto& c : cases) {
    auto frames = g_service->job(c.route, c.request.dump());
    auto j = last(frames);
    EXPECT_EQ(j["event"], c.want_event) << c.route << " " << frames.back();
    if (c.want_event == "success") {
      std::vector<std::string> paths;
      for (auto& a : j["payload"]["assets"]) paths.push_back(a["original"]["absPath"]);
      // Vectors compare in order, so the folder import must also list its files as a.mov, b.mp4,
      // tone.mp3.
      EXPECT_EQ(paths, c.want_paths) << c.route;
      // Two progress events per file (its check, its store), then "success".
      EXPECT_EQ(frames.size(), 2 * c.want_paths.size() + 1) << c.route;
    } else {
      EXPECT_EQ(j["payload"]["name"], c.want_error_name) << c.route;
    }
  }
}

TEST_F(ImportRoutes, ImportedIdsAreCheckedAcrossJobs) {
  const std::string dir = g_service->root + "/media";
  auto first = last(g_service->job("/split/duration/create-assets", json{{"paths", {dir + "/b.mp4"}}}.dump()));
  ASSERT_EQ(first["event"], "success");
  // The id is the link between jobs: a later request passes it back to have the stored record
  // compared with its new files.
  std::string id = first["payload"]["assets"][0]["id"];

  // A hidden file is left out even when it is named directly.
  auto hidden = last(g_service->job("/split/duration/create-assets", json{{"paths", {dir + "/.hidden.mp4"}}}.dump()));
  EXPECT_EQ(hidden, (json{{"event", "success"}, {"payload", {{"assets", json::array()}}}}));

  // The same bytes under another name, in a later job that names the first record.
  stdfs::create_directories(dir + "/copy");
  // The copy sits alone in its folder, so the request itself holds no duplicate and the match can
  // only come from the record named by id.
  stdfs::copy_file(dir + "/b.mp4", dir + "/copy/b-again.mp4");
  auto dup = last(g_service->job("/split/duration/create-assets",
                                 json{{"paths", {dir + "/copy"}}, {"importedAssetIds", {id}}}.dump()));
  // The earlier record's path comes first, although the request never named that path.
  EXPECT_EQ(dup["payload"],
            (json{{"name", "DuplicateError"}, {"duplicatePaths", {dir + "/b.mp4", dir + "/copy/b-again.mp4"}}}));

  // With no paths to import, the lookup of the unknown id is the only thing that can fail.
  auto unknown = last(g_service->job("/modify/dimension/create-assets",
                                     json{{"paths", json::array()}, {"importedAssetIds", {"nope"}}}.dump()));
  EXPECT_EQ(unknown, (json{{"event", "error"},
                           {"payload", {{"message", "error reading imported asset from database: Key not found"}}}}));
}

TEST_F(ImportRoutes, NamedPipesAreRefusedWithoutWaitingForThem) {
  // Named like media, alone and inside a picked folder: refused at once, never probed.
  const std::string dir = g_service->root + "/pipes";
  stdfs::create_directories(dir);
  const std::string pipe = dir + "/live.mp4";
  // Opening a pipe for reading normally blocks until a writer opens it, and no writer ever comes
  // here, so a probe of it would hang.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& picked : {pipe, dir}) {
    std::vector<std::string> frames;
    // RunJob is called directly to set a read timeout: a service stuck on the pipe then costs 20
    // seconds at most per read.
    for (auto& f : vmtest::RunJob(g_service->port, "/split/duration/create-assets", json{{"paths", {picked}}}.dump(),
                                  {.readTimeout = std::chrono::seconds(20)})) {
      frames.push_back(std::move(f.data));
    }
    // Both picks must give the same answer, naming the pipe itself even when only its folder was
    // picked.
    auto j = last(frames);
    EXPECT_EQ(j, (json{{"event", "error"},
                       {"payload", {{"name", "FFprobeError"}, {"message", "not a regular file: " + pipe}, {"path", pipe}}}}))
        << picked;
  }
}

TEST_F(ImportRoutes, NulInsideAPathIsRefusedBeforeAnythingRuns) {
  const std::string dir = g_service->root + "/media";
  // "b.mp4" followed by a NUL would be read as "b.mp4" by the system.
  auto imported = last(g_service->job("/split/duration/create-assets",
                                      json{{"paths", {dir + "/b.mp4" + std::string(1, '\0') + ".txt"}}}.dump()));
  // The message ends with the place of the bad text inside the request: the first entry of
  // "paths".
  EXPECT_EQ(imported, (json{{"event", "error"},
                            {"payload",
                             {{"message", "error unmarshaling upstream message: a text holds a NUL character at /paths/0"}}}}));

  // A delivery into a folder whose name holds a NUL makes no folder at all.
  auto ok = last(g_service->job("/split/duration/create-assets", json{{"paths", {dir + "/tone.mp3"}}}.dump()));
  ASSERT_EQ(ok["event"], "success") << ok.dump();
  const std::string id = ok["payload"]["assets"][0]["id"];
  // This is the part before the NUL, the path a system call would see. The last check of the test
  // looks for exactly this folder.
  const std::string out = g_service->root + "/out/cut";
  // The asset id is real and the clip of 0 to 0.2 seconds lies within the half-second tone, which
  // leaves the NUL as the reason for refusal.
  auto delivered = last(g_service->job(
      "/split/duration/deliver-clips",
      json{{"outputDirPath", out + std::string(1, '\0') + "x"}, {"assetId", id}, {"clips", {{{"start", 0}, {"end", 0.2}}}}}
          .dump()));
  EXPECT_EQ(delivered["event"], "error");
  EXPECT_EQ(delivered["payload"]["message"],
            "error unmarshaling upstream message: a text holds a NUL character at /outputDirPath");
  EXPECT_FALSE(stdfs::exists(out));
}

TEST_F(ImportRoutes, ALongImportReportsEachFileAsItIsChecked) {
  // Twelve copies of one tiny clip under Chinese and spaced names: every one is probed
  // before the duplicate check refuses them, and each is named as its check begins.
  const std::string dir = g_service->root + "/many files";
  stdfs::create_directories(dir);
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    char name[64];
    // Two-digit numbers make the order by name equal the order by number, so want[i] can be
    // compared with frame i.
    std::snprintf(name, sizeof name, "/片段 %02d.mp4", i);
    stdfs::copy_file(media("b.mp4"), dir + name);
    want.push_back(dir + name);
  }
  auto frames = g_service->job("/split/duration/create-assets", json{{"paths", {dir}}}.dump());
  // One event per check and then the error: 12 + 1 = 13 frames. The second event per file, for
  // storing, is absent because the job stops before that.
  ASSERT_EQ(frames.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    auto p = json::parse(frames[i]);
    ASSERT_EQ(p["event"], "progress") << frames[i];
    EXPECT_EQ(p["payload"]["name"], want[i]);
    EXPECT_EQ(p["payload"]["count"], i + 1);
    EXPECT_EQ(p["payload"]["totalCount"], want.size());
    EXPECT_EQ(p["payload"]["progress"], 0);
    // The total counts finished files only: the fourth file (i = 3) reports 3 / 12 = 0.25. The
    // tolerance leaves room for rounding to two decimals, as with 1 / 12 = 0.0833 sent as 0.08.
    EXPECT_NEAR(p["payload"]["totalProgress"].get<double>(), double(i) / want.size(), 0.006);
  }
  EXPECT_EQ(last(frames)["payload"]["name"], "DuplicateError");
}
