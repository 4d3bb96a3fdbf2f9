// Media as cameras and recorders write them, through the service's routes:
//   - MPEG-TS (.mts) whose time line starts after zero (a 10 s file written 1.44 s
//     late, as in a field report: the prober gives start 2.8, duration 10.02);
//   - a camera's .mts: H.264 with x264's default key frame interval (one key
//     frame every 10 s) and AC-3 sound, starting 601 s in;
//   - MPEG-2 video 405 lines high in MPEG-TS with a start offset.
// Each carries "speech": a tone with pauses at known places, so that the
// silence detector finds them. The files are tiny and made when a test first
// needs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

struct Speech {
  std::string name;
  double seconds;
  std::string pauses;              // the tone sounds where this expression of t is 0
  std::vector<std::string> video;  // source and codec arguments
  std::string audioCodec;
  std::string offset;  // -output_ts_offset
};

const std::map<std::string, Speech>& sources() {
  static const std::map<std::string, Speech> all = {
      {"offset.mts",
       {"offset.mts",
        10,
        "between(t\\,3\\,5)+between(t\\,7.3\\,8.5)",
        {"testsrc=size=96x54:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
        "aac",
        "1.44"}},
      {"camera.mts",
       {"camera.mts",
        24,
        "between(t\\,6\\,8)+between(t\\,20.5\\,22)",
        {"testsrc=size=96x54:rate=25", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
        "ac3",
        "601"}},
      {"mpeg2.mts",
       {"mpeg2.mts", 6, "between(t\\,2\\,3.5)", {"testsrc=size=240x405:rate=25", "-c:v", "mpeg2video"}, "mp2", "3.3"}},
  };
  return all;
}

// The kept clips the detector gives with paddings of 0.1 s.
const std::map<std::string, std::vector<std::pair<double, double>>> kKept = {
    {"offset.mts", {{0, 3.1}, {4.9, 7.4}, {8.4, 10}}},
    {"camera.mts", {{0, 6.1}, {7.9, 20.6}, {21.9, 24}}},
    {"mpeg2.mts", {{0, 2.1}, {3.4, 6}}},
};

json detectArgs() {
  return {{"level", -40},
          {"paddingLeft", 0.1},
          {"paddingRight", 0.1},
          {"minSilenceDuration", 0.5},
          {"onlyTrimEnds", false}};
}

vmtest::SuiteService* g_service = nullptr;

class CameraMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_service = new vmtest::SuiteService;
    g_service->start({.name = "camera-media",
                      .logFfmpegRuns = true,
                      .buildTools = {"audiowaveform"},
                      .path = vmtest::ServiceOptions::Path::BinFirst});
  }
  static void TearDownTestSuite() {
    g_service->stop();
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    if (g_service->port.empty()) GTEST_SKIP() << "service not running";
  }

  // The source file, made on first use.
  static std::string source(const std::string& name) {
    const std::string path = g_service->media(name);
    if (stdfs::exists(path)) return path;
    const Speech& s = sources().at(name);
    const std::string t = std::to_string(s.seconds);
    std::vector<std::string> args = {
        "-f", "lavfi", "-i", s.video[0] + ":duration=" + t,
        "-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)*eq(" + s.pauses + "\\,0):s=48000:d=" + t};
    args.insert(args.end(), s.video.begin() + 1, s.video.end());
    args.insert(args.end(), {"-c:a", s.audioCodec, "-output_ts_offset", s.offset, path});
    EXPECT_TRUE(vmtest::Ffmpeg(args));
    return path;
  }

  static std::vector<json> job(const std::string& route, const json& request) {
    return vmtest::RunJobEvents(g_service->port, route, request);
  }

  // The record made by an import route.
  static json import(const std::string& route, const std::string& name) {
    auto events = job(route, {{"paths", {source(name)}}});
    if (events.empty() || events.back()["event"] != "success" || events.back()["payload"]["assets"].empty()) {
      ADD_FAILURE() << name << ": " << (events.empty() ? "no event" : events.back().dump());
      return json::object();
    }
    return events.back()["payload"]["assets"][0];
  }

  // Every progress event of a job holds both fractions within 0 ... 1, and the job succeeded.
  static void expectSuccessWithProgressInRange(const std::vector<json>& events) {
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "success") << events.back().dump();
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i]["event"], "progress") << events[i].dump();
      for (const char* key : {"progress", "totalProgress"}) {
        const double f = events[i]["payload"][key];
        EXPECT_GE(f, 0) << events[i].dump();
        EXPECT_LE(f, 1) << events[i].dump();
      }
    }
  }

  // The per-run folder of the service.
  static std::string runDir() {
    for (const auto& name : vmtest::Listing(g_service->root + "/tmp")) {
      if (name.rfind("mrv", 0) == 0) return g_service->root + "/tmp/" + name;
    }
    return "";
  }

  // Files of the per-run folder that the media operations make for one job.
  static std::vector<std::string> intermediates() {
    std::vector<std::string> found;
    for (const auto& name : vmtest::Listing(runDir())) {
      for (const char* prefix : {"video-", "audio-", "concat-", "transcode-"}) {
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
      }
    }
    return found;
  }

  static std::string out(const std::string& name) { return g_service->out(name); }

  static json keptClips(const std::string& name) {
    json clips = json::array();
    for (auto [start, end] : kKept.at(name))
      clips.push_back({{"start", start}, {"duration", end - start}, {"keep", true}});
    return clips;
  }
};

// A file cut from a source: both streams there, of about the span's length.
void expectWholeClip(const std::string& path, double seconds, double tolerance) {
  SCOPED_TRACE(path);
  auto p = vmtest::Probe(path);
  ASSERT_TRUE(p.ran) << p.error;
  EXPECT_TRUE(p.hasVideo);
  EXPECT_TRUE(p.hasAudio);
  EXPECT_NEAR(p.videoDuration, seconds, tolerance);
  EXPECT_NEAR(p.audioDuration, seconds, tolerance);
}

}  // namespace

// The record keeps the whole length whatever the start time, and detection
// lists clips up to the end with its progress within 0 ... 1.
TEST_F(CameraMedia, ImportAndDetectCoverTheWholeRecording) {
  for (const auto& [name, kept] : kKept) {
    SCOPED_TRACE(name);
    const json record = import("/remove/silence/create-assets", name);
    ASSERT_TRUE(record.contains("id"));
    const double D = record["info"]["format"]["duration"];
    EXPECT_NEAR(D, sources().at(name).seconds, 0.05);
    EXPECT_GT(record["info"]["format"]["start_time"].get<double>(), 1.4);

    auto events = job("/remove/silence/detect-silence",
                      {{"assetId", record["id"]}, {"soundtrackIndex", 0}, {"args", detectArgs()}});
    expectSuccessWithProgressInRange(events);
    const json& clips = events.back()["payload"]["clips"];
    std::vector<std::pair<double, double>> found;
    for (const auto& c : clips) {
      if (c["keep"]) found.emplace_back(c["start"], c["start"].get<double>() + c["duration"].get<double>());
    }
    ASSERT_EQ(found.size(), kept.size()) << clips.dump();
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_NEAR(found[i].first, kept[i].first, 0.06) << clips.dump();
      EXPECT_NEAR(found[i].second, std::min(kept[i].second, D), 0.06) << clips.dump();
    }
    const json& last = clips.back();
    EXPECT_NEAR(last["start"].get<double>() + last["duration"].get<double>(), D, 1e-6);
  }
}

// Kept clips cut with fast seeking and joined: no clip is lost, picture and
// sound last as long as the clips together, and nothing stays behind.
TEST_F(CameraMedia, DeliverMediaKeepsEveryClip) {
  struct Case {
    std::string name;
    bool accurate;
  } cases[] = {{"offset.mts", false}, {"camera.mts", false}, {"mpeg2.mts", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.accurate ? " accurate" : " rough"));
    const json record = import("/remove/silence/create-assets", c.name);
    ASSERT_TRUE(record.contains("id"));
    const double D = record["info"]["format"]["duration"];
    double total = 0;
    for (auto [start, end] : kKept.at(c.name)) total += std::min(end, D) - start;

    const std::string dest = out(c.accurate ? "accurate" : "rough");
    auto events = job(
        "/remove/silence/deliver-media",
        {{"outputDirPath", dest}, {"assetId", record["id"]}, {"clips", keptClips(c.name)}, {"accurate", c.accurate}});
    expectSuccessWithProgressInRange(events);
    const std::string result = events.back()["payload"]["outputPath"];
    expectWholeClip(result, total, 0.25);
    if (c.name == "mpeg2.mts") {
      // 405 lines re-encoded: one line added for the 4:2:0 encoder.
      auto p = vmtest::Probe(result);
      EXPECT_EQ(p.width, 240);
      EXPECT_EQ(p.height, 406);
    }
    EXPECT_EQ(intermediates(), std::vector<std::string>{});
  }
}

// Stream-copied clips of the camera file: a copy that cannot start near its
// start (the next key frame lies seconds later, or after the end) is re-encoded;
// every clip file holds picture and sound.
TEST_F(CameraMedia, DeliverClipsHoldEveryStream) {
  const json record = import("/remove/silence/create-assets", "camera.mts");
  ASSERT_TRUE(record.contains("id"));
  auto events = job("/remove/silence/deliver-clips", {{"outputDirPath", out("clips")},
                                                      {"assetId", record["id"]},
                                                      {"clips", keptClips("camera.mts")},
                                                      {"flat", false}});
  expectSuccessWithProgressInRange(events);
  const std::string folder = events.back()["payload"]["outputPath"];
  auto files = vmtest::Listing(folder);
  ASSERT_EQ(files.size(), 3u) << folder;
  const auto& kept = kKept.at("camera.mts");
  for (size_t i = 0; i < files.size(); ++i) {
    // A copy starts at a key frame at most a second before its start.
    expectWholeClip(folder + "/" + files[i], kept[i].second - kept[i].first, 1.1);
  }
  EXPECT_EQ(intermediates(), std::vector<std::string>{});
}

// Spans over the whole recorded length: each file holds picture and sound.
TEST_F(CameraMedia, SplitCoversTheWholeFile) {
  for (const std::string name : {"camera.mts"}) {
    SCOPED_TRACE(name);
    const json record = import("/split/duration/create-assets", name);
    ASSERT_TRUE(record.contains("id"));
    const double D = record["info"]["format"]["duration"];
    EXPECT_NEAR(D, sources().at(name).seconds, 0.05);
    const double third = D / 3;
    json spans = json::array();
    for (int i = 0; i < 3; ++i) spans.push_back({{"start", i * third}, {"end", i == 2 ? D : (i + 1) * third}});
    auto events = job("/split/duration/deliver-clips",
                      {{"outputDirPath", out("split")}, {"assetId", record["id"]}, {"clips", spans}});
    expectSuccessWithProgressInRange(events);
    const std::string folder = events.back()["payload"]["outputPath"];
    auto files = vmtest::Listing(folder);
    ASSERT_EQ(files, (std::vector<std::string>{"1.mp4", "2.mp4", "3.mp4"})) << folder;
    for (const auto& f : files) expectWholeClip(folder + "/" + f, third, 0.15);
    EXPECT_EQ(intermediates(), std::vector<std::string>{});
  }
}

// Random join transcodes each source and joins it twice over: the progress
// stays within its range, the result lasts twice the whole source.
TEST_F(CameraMedia, RandomJoinOfLateStartingSources) {
  for (const std::string name : {"offset.mts", "mpeg2.mts"}) {
    SCOPED_TRACE(name);
    const std::string path = source(name);
    auto events = job("/concat/random/deliver-media", {{"outputDirPath", out("random-" + name)},
                                                       {"assetPathOrders", json::array({json::array({path, path})})}});
    expectSuccessWithProgressInRange(events);
    const std::string folder = events.back()["payload"]["outputPath"];
    auto p = vmtest::Probe(folder + "/1.mp4");
    ASSERT_TRUE(p.ran) << p.error;
    EXPECT_NEAR(p.duration, 2 * sources().at(name).seconds, 0.3);
    EXPECT_EQ(p.height % 2, 0);
    EXPECT_EQ(intermediates(), std::vector<std::string>{});
  }
}

// A folder that cannot be made ends a delivery before any ffmpeg run; a job
// that fails half way leaves no intermediate file behind.
TEST_F(CameraMedia, FailuresComeBeforeTheWorkAndLeaveNothing) {
  const std::string file = g_service->root + "/out/blocked";
  std::ofstream(file) << "a file where a folder would go";
  const json record = import("/remove/silence/create-assets", "offset.mts");
  ASSERT_TRUE(record.contains("id"));
  const json splitRecord = import("/split/duration/create-assets", "offset.mts");
  ASSERT_TRUE(splitRecord.contains("id"));

  const size_t runs = g_service->ffmpegRuns();
  const std::string blocked = file + "/result";
  auto media = job(
      "/remove/silence/deliver-media",
      {{"outputDirPath", blocked}, {"assetId", record["id"]}, {"clips", keptClips("offset.mts")}, {"accurate", false}});
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0]["payload"]["message"], "error creating output directory: mkdir " + file + ": not a directory");
  auto random =
      job("/concat/random/deliver-media",
          {{"outputDirPath", blocked}, {"assetPathOrders", json::array({json::array({source("offset.mts")})})}});
  ASSERT_EQ(random.back()["event"], "error");
  EXPECT_EQ(random.back()["payload"]["message"],
            "error creating output directory: mkdir " + file + ": not a directory");
  EXPECT_EQ(g_service->ffmpegRuns(), runs);

  // The source turns unreadable after the import: the render fails (its reading
  // of the source's frame times already), and nothing it made stays.
  const std::string path = source("offset.mts");
  std::ofstream(path, std::ios::trunc) << std::string(4096, 'x');
  auto failed = job("/remove/silence/deliver-media", {{"outputDirPath", out("failed")},
                                                      {"assetId", record["id"]},
                                                      {"clips", keptClips("offset.mts")},
                                                      {"accurate", false}});
  ASSERT_EQ(failed.back()["event"], "error");
  EXPECT_EQ(intermediates(), std::vector<std::string>{});
  auto split =
      job("/split/duration/deliver-clips",
          {{"outputDirPath", out("failed")}, {"assetId", splitRecord["id"]}, {"clips", {{{"start", 0}, {"end", 2}}}}});
  ASSERT_EQ(split.back()["event"], "error");
  EXPECT_EQ(intermediates(), std::vector<std::string>{});
  stdfs::remove(path);  // made again by the next test that needs it
}
