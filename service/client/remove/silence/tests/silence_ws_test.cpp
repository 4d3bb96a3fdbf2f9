// The silence tool end to end: the real vellmark, started in a temporary TMPDIR
// and HOME with its tools beside it, answering over WebSocket. Media are made
// here: a "speech" track of tones with known pauses, as audio and as a tiny video.
//
// ffmpeg beside the service is a small script that logs every run into a file
// and hands over to the real ffmpeg, so a test can tell that a job ran none.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

void ffmpeg(std::vector<std::string> args) { EXPECT_TRUE(vmtest::Ffmpeg(args)); }

double probeDuration(const std::string& path) { return vmtest::ProbeDuration(path); }

std::string slurp(const std::string& path) { return vmtest::ReadFile(path); }

// One running service with its own temporary folders, its ffmpeg logging every
// run (root: bin/, tmp/, home/, media/, out/).
struct Service : vmtest::SuiteService {
  // The service looks for audiowaveform on the search path at start and runs
  // the one beside it; without the tool in either place it makes no waveform data.
  bool start(bool withWaveformTool) {
    vmtest::ServiceOptions o{.name = "silence-ws", .logFfmpegRuns = true};
    if (withWaveformTool) {
      o.buildTools = {"audiowaveform"};
      o.path = vmtest::ServiceOptions::Path::BinFirst;
    } else {
      o.path = vmtest::ServiceOptions::Path::BinOnly;  // the service's own folder only: no audiowaveform to be found
    }
    return SuiteService::start(o);
  }

  // Opens a job on `route`, sends the request and returns every event until the service closes.
  std::vector<json> job(const std::string& route, const json& request) {
    std::vector<json> events;
    for (const auto& f : vmtest::RunJob(port, route, request.dump())) events.push_back(json::parse(f.data));
    return events;
  }
};

// "Speech": tone 0-1 s, pause 1-2 s, tone 2-3.5 s, pause 3.5-4.5 s, tone 4.5-5.5 s.
void makeSpeech(const std::string& dir) {
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=1",
          "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono:d=1",
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=1.5",
          "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono:d=1",
          "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=1",
          "-filter_complex", "[0:a][1:a][2:a][3:a][4:a]concat=n=5:v=0:a=1[a]", "-map", "[a]",
          "-c:a", "pcm_s16le", dir + "/speech.wav"});
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=5.5", "-i", dir + "/speech.wav",
          "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-g", "5", "-c:a", "aac", "-shortest",
          dir + "/talk.mp4"});
}

// The clips the detector should give for the speech track with paddings of 0.1 s.
const std::vector<std::tuple<double, double, bool>> kSpeechClips = {
    {0, 1.1, true}, {1.1, 0.8, false}, {1.9, 1.7, true}, {3.6, 0.8, false}, {4.4, 1.1, true}};

json detectArgs() {
  return {{"level", -40}, {"paddingLeft", 0.1}, {"paddingRight", 0.1}, {"minSilenceDuration", 0.5},
          {"onlyTrimEnds", false}};
}

json speechClips() {
  json clips = json::array();
  for (auto [s, d, k] : kSpeechClips) clips.push_back({{"start", s}, {"duration", d}, {"keep", k}});
  return clips;
}

// The header and size of a waveform data file made with 8-bit values, 256 samples per point.
void expectWaveData(const std::string& path, int64_t sampleRate, double seconds) {
  const std::string bytes = slurp(path);
  ASSERT_GE(bytes.size(), 20u) << path;
  auto i32 = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  const int32_t version = i32(0);
  ASSERT_TRUE(version == 1 || version == 2) << version;
  EXPECT_EQ(i32(4) & 1, 1) << "8-bit flag";
  EXPECT_EQ(i32(8), sampleRate);
  EXPECT_EQ(i32(12), 256);
  const uint32_t length = static_cast<uint32_t>(i32(16));
  const double expected = seconds * static_cast<double>(sampleRate) / 256;
  EXPECT_NEAR(length, expected, expected * 0.02 + 2);
  const size_t header = version == 2 ? 24 : 20;
  const size_t channels = version == 2 ? static_cast<size_t>(i32(20)) : 1;
  EXPECT_EQ(bytes.size(), header + size_t{length} * channels * 2) << path;
}

void expectClipsNear(const json& clips, const std::vector<std::tuple<double, double, bool>>& want) {
  ASSERT_EQ(clips.size(), want.size()) << clips.dump();
  for (size_t i = 0; i < want.size(); ++i) {
    auto [s, d, k] = want[i];
    EXPECT_NEAR(clips[i]["start"].get<double>(), s, 0.05) << clips.dump();
    EXPECT_NEAR(clips[i]["duration"].get<double>(), d, 0.05) << clips.dump();
    EXPECT_EQ(clips[i]["keep"].get<bool>(), k) << clips.dump();
  }
}

Service* g_service = nullptr;

class SilenceTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_service = new Service;
    if (!g_service->start(true)) return;
    const std::string dir = g_service->root + "/media";
    makeSpeech(dir);
    // Two audio streams: the speech first, an unbroken tone second.
    ffmpeg({"-i", dir + "/speech.wav", "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=16000:duration=5.5",
            "-map", "0:a", "-map", "1:a", "-c:a", "aac", dir + "/two.m4a"});
    // A raw AAC stream, which the import repairs into an MPEG-4 copy first.
    ffmpeg({"-i", dir + "/speech.wav", "-c:a", "aac", "-f", "adts", dir + "/raw.aac"});
  }
  static void TearDownTestSuite() {
    g_service->stop();
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    if (g_service->port.empty()) GTEST_SKIP() << "service not running";
  }

  static std::string media(const std::string& name) { return g_service->root + "/media/" + name; }
  static std::string out(const std::string& rel = "") { return g_service->root + "/out" + (rel.empty() ? "" : "/" + rel); }

  // Imports the files and returns the new records by file name.
  std::map<std::string, json> import(const std::vector<std::string>& names) {
    json paths = json::array();
    for (auto& n : names) paths.push_back(media(n));
    auto events = g_service->job("/remove/silence/create-assets", {{"paths", paths}});
    std::map<std::string, json> byName;
    if (events.empty() || events.back()["event"] != "success") {
      ADD_FAILURE() << (events.empty() ? "no event" : events.back().dump());
      return byName;
    }
    for (auto& a : events.back()["payload"]["assets"]) byName[a["original"]["name"]] = a;
    return byName;
  }
};

}  // namespace

TEST_F(SilenceTool, ImportMakesAudioCopiesAndWaveData) {
  const std::string dir = g_service->root + "/media";
  auto events = g_service->job("/remove/silence/create-assets",
                               {{"paths", {media("raw.aac"), media("speech.wav"), media("talk.mp4"), media("two.m4a")}}});
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["event"], "success") << events.back().dump();
  const json& assets = events.back()["payload"]["assets"];
  ASSERT_EQ(assets.size(), 4u);

  // Progress per record: copies up to 0.5, waveform data from 0.5 to 0.9, then 1; a
  // record of one audio stream never goes back.
  std::map<int, std::vector<double>> progress;
  std::map<int, std::string> lastName;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "progress");
    const json& p = events[i]["payload"];
    EXPECT_EQ(p["totalCount"], 4);
    progress[p["count"].get<int>()].push_back(p["progress"].get<double>());
    lastName[p["count"].get<int>()] = p["name"];
  }
  for (int count = 1; count <= 4; ++count) {
    const auto& seen = progress[count];
    ASSERT_FALSE(seen.empty()) << count;
    EXPECT_EQ(seen.back(), 1.0) << count;
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](double f) { return f >= 0.5 && f <= 0.9; })) << count;
    if (count != 4) {
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << count << " " << json(seen).dump();
    }
    // One final 1 per listed copy, all at the end: two for the record with two audio streams.
    const long ones = count == 4 ? 2 : 1;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0), ones) << count << " " << json(seen).dump();
    EXPECT_TRUE(std::all_of(seen.end() - ones, seen.end(), [](double f) { return f == 1.0; })) << count;
    EXPECT_EQ(lastName[count], assets[count - 1]["original"]["absPath"]) << count;
  }

  for (const auto& a : assets) {
    const std::string name = a["original"]["name"];
    const size_t streams = name == "two" ? 2 : 1;
    ASSERT_EQ(a["audioCaches"].size(), streams) << name;
    for (const auto& cache : a["audioCaches"]) {
      const std::string copy = cache["absPath"];
      EXPECT_TRUE(stdfs::exists(copy));
      EXPECT_TRUE(cache["base"].get<std::string>().starts_with("soundtrack-")) << copy;
      EXPECT_EQ(cache["size"].get<int64_t>(), static_cast<int64_t>(stdfs::file_size(copy)));
      const std::string data = cache["dir"].get<std::string>() + "/" + cache["name"].get<std::string>() + ".dat";
      SCOPED_TRACE(data);
      expectWaveData(data, 16000, 5.5);
    }
  }
  // The repaired raw AAC file replaces the source in the record, under the same name.
  EXPECT_EQ(assets[0]["original"]["base"], "raw.m4a");
  EXPECT_NE(assets[0]["original"]["dir"], dir);
}

TEST_F(SilenceTool, DetectFindsThePausesOfTheChosenSoundtrack) {
  auto records = import({"speech.wav", "two.m4a"});
  ASSERT_EQ(records.size(), 2u);

  auto events = g_service->job("/remove/silence/detect-silence",
                               {{"assetId", records["speech"]["id"]}, {"soundtrackIndex", 0}, {"args", detectArgs()}});
  ASSERT_GE(events.size(), 2u);
  ASSERT_EQ(events.back()["event"], "success") << events.back().dump();
  expectClipsNear(events.back()["payload"]["clips"], kSpeechClips);
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "progress");
    EXPECT_EQ(events[i]["payload"]["count"], 1);
    EXPECT_EQ(events[i]["payload"]["totalCount"], 1);
  }
  // One progress per detected silence, then a last one at 1.
  const json& lastProgress = events[events.size() - 2];
  EXPECT_EQ(lastProgress["payload"]["progress"], 1);
  EXPECT_EQ(lastProgress["payload"]["totalProgress"], 1);
  EXPECT_EQ(lastProgress["payload"]["name"], media("speech.wav"));

  // Copy k holds audio stream k: the second stream is an unbroken tone.
  const double D = records["two"]["info"]["format"]["duration"];
  auto second = g_service->job("/remove/silence/detect-silence",
                               {{"assetId", records["two"]["id"]}, {"soundtrackIndex", 1}, {"args", detectArgs()}});
  ASSERT_EQ(second.back()["event"], "success") << second.back().dump();
  EXPECT_EQ(second.back()["payload"]["clips"], (json{{{"start", 0}, {"duration", D}, {"keep", true}}}));
  auto first = g_service->job("/remove/silence/detect-silence",
                              {{"assetId", records["two"]["id"]}, {"soundtrackIndex", 0}, {"args", detectArgs()}});
  ASSERT_EQ(first.back()["event"], "success") << first.back().dump();
  EXPECT_EQ(first.back()["payload"]["clips"].size(), kSpeechClips.size());

  // Only the ends: the pauses lie inside, so everything is kept.
  json trimArgs = detectArgs();
  trimArgs["onlyTrimEnds"] = true;
  auto trimmed = g_service->job("/remove/silence/detect-silence",
                                {{"assetId", records["speech"]["id"]}, {"soundtrackIndex", 0}, {"args", trimArgs}});
  ASSERT_EQ(trimmed.back()["event"], "success");
  EXPECT_EQ(trimmed.back()["payload"]["clips"].size(), 1u);
}

TEST_F(SilenceTool, BadIndicesEndWithOneErrorAndNoFFmpegRun) {
  auto records = import({"speech.wav"});
  ASSERT_EQ(records.size(), 1u);
  const json id = records["speech"]["id"];
  const size_t runsBefore = g_service->ffmpegRuns();

  for (int64_t index : {int64_t{1}, int64_t{-1}, int64_t{1} << 40}) {
    auto events = g_service->job("/remove/silence/detect-silence",
                                 {{"assetId", id}, {"soundtrackIndex", index}, {"args", detectArgs()}});
    ASSERT_EQ(events.size(), 1u) << index;
    EXPECT_EQ(events[0]["event"], "error");
    EXPECT_TRUE(events[0]["payload"]["message"].get<std::string>().starts_with("error detecting silence: "))
        << events[0].dump();
  }

  // A kept clip past the end in the middle of the list, or before 0.
  json pastEnd = speechClips();
  pastEnd[2]["start"] = 7;
  json beforeZero = speechClips();
  beforeZero[0]["start"] = -0.5;
  for (const json& clips : {pastEnd, beforeZero}) {
    auto media = g_service->job("/remove/silence/deliver-media",
                                {{"outputDirPath", out("bad")}, {"assetId", id}, {"clips", clips}, {"accurate", false}});
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0]["event"], "error");
    auto clipsJob = g_service->job("/remove/silence/deliver-clips",
                                   {{"outputDirPath", out("bad")}, {"assetId", id}, {"clips", clips}, {"flat", true}});
    ASSERT_EQ(clipsJob.size(), 1u);
    EXPECT_EQ(clipsJob[0]["event"], "error");
  }
  // The last kept clip more than 1 s past the end.
  json lastPast = speechClips();
  lastPast[4]["duration"] = 2.5;
  auto late = g_service->job("/remove/silence/deliver-media",
                             {{"outputDirPath", out("bad")}, {"assetId", id}, {"clips", lastPast}, {"accurate", false}});
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0]["payload"]["message"], "last clip end time is greater than media duration");
  // Nothing kept.
  json dropped = speechClips();
  for (auto& c : dropped) c["keep"] = false;
  auto none = g_service->job("/remove/silence/deliver-media",
                             {{"outputDirPath", out("bad")}, {"assetId", id}, {"clips", dropped}, {"accurate", false}});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["event"], "error");

  EXPECT_EQ(g_service->ffmpegRuns(), runsBefore);
  EXPECT_FALSE(stdfs::exists(out("bad/mrv_speech.wav")));
}

TEST_F(SilenceTool, DeliverMediaJoinsTheKeptClips) {
  auto records = import({"speech.wav", "talk.mp4"});
  ASSERT_EQ(records.size(), 2u);
  const double kept = 1.1 + 1.7 + 1.1;

  struct Case {
    std::string name;
    bool accurate;
  } cases[] = {{"speech", false}, {"talk", false}, {"talk", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.accurate ? " accurate" : " rough"));
    const std::string dest = out(c.accurate ? "accurate/deeper" : "rough");
    auto events = g_service->job("/remove/silence/deliver-media", {{"outputDirPath", dest},
                                                                   {"assetId", records[c.name]["id"]},
                                                                   {"clips", speechClips()},
                                                                   {"accurate", c.accurate}});
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "success") << events.back().dump();
    const std::string output = events.back()["payload"]["outputPath"];
    EXPECT_EQ(stdfs::path(output).parent_path(), stdfs::path(dest));
    EXPECT_TRUE(stdfs::path(output).filename().string().starts_with("mrv_" + c.name + ".")) << output;
    // Cut audio is copied whole packets at a time, so each clip may run a few hundredths
    // of a second long.
    EXPECT_NEAR(probeDuration(output), kept, 0.3) << output;

    double previous = 0;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      const json& p = events[i]["payload"];
      EXPECT_EQ(p["name"], records[c.name]["original"]["base"]);
      EXPECT_GE(p["progress"].get<double>() + 1e-9, previous);
      previous = p["progress"];
    }
    EXPECT_EQ(previous, 1);
  }

  // The last kept clip ends 0.8 s past the end (the cut stops at the end) and a
  // zero-length kept clip follows it: that clip still counts among the kept ones,
  // so the cuts stop at 3/8 before the join takes over. A result of the same name
  // already in the folder is replaced.
  json clips = speechClips();
  clips[4]["duration"] = 1.9;
  clips.push_back({{"start", 6.3}, {"duration", 0}, {"keep", true}});
  const std::string dest = out("replaced");
  const std::string result = dest + "/mrv_talk.mp4";
  stdfs::create_directories(dest);
  { std::ofstream(result) << "an older result"; }
  auto events = g_service->job("/remove/silence/deliver-media",
                               {{"outputDirPath", dest}, {"assetId", records["talk"]["id"]}, {"clips", clips},
                                {"accurate", false}});
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["event"], "success") << events.back().dump();
  EXPECT_EQ(events.back()["payload"]["outputPath"], result);
  EXPECT_NEAR(probeDuration(result), kept, 0.3);
  bool cutSeen = false;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    const double p = events[i]["payload"]["progress"];
    EXPECT_FALSE(p > 0.4 && p < 0.5) << p;
    if (p > 0 && p <= 0.4) cutSeen = true;
  }
  EXPECT_TRUE(cutSeen);
}

TEST_F(SilenceTool, DeliverMediaKeepsSoundWithPictureFromALateStart) {
  // A table of numbered sources: an edited MP4 whose picture starts at 2.0 s and
  // sound at 1.978 s (the clip list counts from the container's start); a phone
  // recording at 30 fps that drops to 15 fps for ten seconds; one with frames
  // left out here and there. In both modes every clip starts with the asked
  // frame (within one), every output frame and every beep come from within a
  // frame of the clip list's source time, picture and sound together, and the
  // result lasts the kept total within one frame; no frame repeats where the
  // source's picture is even.
  struct Case {
    std::string name;
    vmtest::NumberedSpec spec;
    vmtest::UnevenPicture uneven;
    std::vector<std::pair<double, double>> clips;
  };
  std::vector<Case> cases;
  {
    Case late{"late start", {}, {}, {{0.31, 0.77}, {1.05, 1.62}, {1.62, 2.11}, {2.9, 3.43}, {3.88, 4.6}, {5.1, 6.4}}};
    late.spec.seconds = 6.6;
    late.spec.videoStart = 2.0, late.spec.audioStart = 1.978;
    cases.push_back(late);
    // Clips before, across, inside and after the slower stretch (2 s to 12 s),
    // two of them meeting inside it.
    Case phone{"low light", {}, {}, {{0.5, 1.93}, {2.05, 3.4}, {3.4, 5.26}, {7.9, 9.13}, {11.5, 12.6}, {12.85, 13.7}}};
    phone.spec.seconds = 14;
    phone.spec.rate = "30";
    phone.uneven.slower = {{2.0, 12.0, 2}};
    cases.push_back(phone);
    // Frames left out where clips start (1.05 s, 2.9 s: the first frame at or
    // after the start is missing), inside clips (two in a row) and at an end.
    Case dropped{"dropped frames", {}, {}, {{0.31, 0.77}, {1.05, 1.62}, {1.62, 2.11}, {2.9, 3.43}, {3.88, 4.6}, {5.1, 6.4}}};
    dropped.spec.seconds = 6.6;
    dropped.uneven.dropped = {32, 50, 51, 63, 87, 88, 137, 170};
    cases.push_back(dropped);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.name + ".mp4";
    if (c.uneven.even()) {
      ASSERT_TRUE(vmtest::MakeNumberedMedia(media(file), c.spec));
    } else {
      ASSERT_TRUE(vmtest::MakeUnevenNumberedMedia(media(file), c.spec, c.uneven));
    }
    const auto starts = vmtest::ProbeStartTimes(media(file));
    ASSERT_TRUE(starts.ok);
    // The source's beeps as its sound decodes them (an encoder's priming that
    // the file keeps comes first), from the sound's start.
    const auto sourceBeeps = vmtest::ReadBeepOnsets(media(file));
    ASSERT_GE(sourceBeeps.size(), 12u);
    auto records = import({file});
    ASSERT_EQ(records.size(), 1u);
    const double frame = c.spec.rate == "30" ? 1.0 / 30 : 1001.0 / 30000.0;
    json list = json::array();
    double kept = 0;
    std::vector<double> outStart;
    for (auto [a, b] : c.clips) {
      list.push_back({{"start", a}, {"duration", b - a}, {"keep", true}});
      list.push_back({{"start", b}, {"duration", 0.1}, {"keep", false}});
      outStart.push_back(kept);
      kept += b - a;
    }
    const double videoOffset = starts.video - starts.format, audioOffset = starts.audio - starts.format;
    for (bool accurate : {true, false}) {
      SCOPED_TRACE(accurate ? "accurate" : "rough");
      const std::string dest = out(c.name + (accurate ? "-a" : "-r"));
      auto events = g_service->job("/remove/silence/deliver-media", {{"outputDirPath", dest},
                                                                     {"assetId", records[c.name]["id"]},
                                                                     {"clips", list},
                                                                     {"accurate", accurate}});
      ASSERT_FALSE(events.empty());
      ASSERT_EQ(events.back()["event"], "success") << events.back().dump();
      const std::string result = events.back()["payload"]["outputPath"];
      vmtest::ExpectJoinedFollowsClipList(result, c.spec, c.uneven, starts, c.clips);
      if (!c.uneven.even()) continue;  // the checks below count the frames of an even picture

      const auto facts = vmtest::Probe(result);
      EXPECT_NEAR(facts.videoDuration, kept, frame);
      EXPECT_NEAR(facts.audioDuration, kept, frame);
      std::string error;
      const auto numbers = vmtest::ReadFrameNumbers(result, c.spec.width, c.spec.height, &error);
      ASSERT_NEAR(static_cast<double>(numbers.size()), kept / frame, 1) << error;
      for (size_t k = 1; k < numbers.size(); ++k) ASSERT_GT(numbers[k], numbers[k - 1]) << "frame " << k;
      for (size_t i = 0; i < c.clips.size(); ++i) {
        const size_t first = static_cast<size_t>(std::llround(outStart[i] / frame));
        ASSERT_LT(first, numbers.size());
        EXPECT_NEAR(videoOffset + numbers[first] * frame, c.clips[i].first, frame + 1e-3) << "clip " << i;
      }
      const auto onsets = vmtest::ReadBeepOnsets(result, &error);
      EXPECT_GE(onsets.size(), 12u) << error;
      for (double u : onsets) {
        const size_t j = static_cast<size_t>(std::floor(u / frame + 1e-9));
        ASSERT_LT(j, numbers.size());
        const double stream = videoOffset + numbers[j] * frame + (u - j * frame) - audioOffset;
        double nearest = 1e9;
        for (double b : sourceBeeps) {
          if (std::abs(b - stream) < std::abs(nearest - stream)) nearest = b;
        }
        EXPECT_NEAR(stream, nearest, frame) << "beep heard at " << u << " s";
      }
    }
  }
}

TEST_F(SilenceTool, DeliverClipsNumbersTheKeptClips) {
  auto records = import({"talk.mp4"});
  ASSERT_EQ(records.size(), 1u);
  const json id = records["talk"]["id"];
  // A zero-length kept clip takes no number.
  json clips = speechClips();
  clips.insert(clips.begin() + 3, json{{"start", 3.6}, {"duration", 0}, {"keep", true}});

  auto folder = g_service->job("/remove/silence/deliver-clips",
                               {{"outputDirPath", out("clips")}, {"assetId", id}, {"clips", clips}, {"flat", false}});
  ASSERT_EQ(folder.back()["event"], "success") << folder.back().dump();
  EXPECT_EQ(folder.back()["payload"]["outputPath"], out("clips/talk"));
  for (auto n : {"1.mp4", "2.mp4", "3.mp4"}) EXPECT_TRUE(stdfs::exists(out("clips/talk/") + n)) << n;
  EXPECT_FALSE(stdfs::exists(out("clips/talk/4.mp4")));
  // Stream copy starts at the key frame before the clip (one every 0.5 s).
  const double second = probeDuration(out("clips/talk/2.mp4"));
  EXPECT_GE(second, 1.65);
  EXPECT_LE(second, 2.25);

  // The same again gets a fresh folder.
  auto again = g_service->job("/remove/silence/deliver-clips",
                              {{"outputDirPath", out("clips")}, {"assetId", id}, {"clips", clips}, {"flat", false}});
  EXPECT_EQ(again.back()["payload"]["outputPath"], out("clips/talk(1)"));

  auto flat = g_service->job("/remove/silence/deliver-clips",
                             {{"outputDirPath", out("flat")}, {"assetId", id}, {"clips", clips}, {"flat", true}});
  ASSERT_EQ(flat.back()["event"], "success") << flat.back().dump();
  EXPECT_EQ(flat.back()["payload"]["outputPath"], out("flat"));
  std::vector<std::string> names;
  for (auto& e : stdfs::directory_iterator(out("flat"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"talk_1.mp4", "talk_2.mp4", "talk_3.mp4"}));

  // A request that yields no clip file is an error, and leaves no folder behind:
  // everything dropped, one kept clip of 0 s, kept clips of 0 s and less.
  json dropped = speechClips();
  for (auto& c : dropped) c["keep"] = false;
  const json none[] = {dropped, json::array({json{{"start", 1.5}, {"duration", 0}, {"keep", true}}}),
                       json::array({json{{"start", 1}, {"duration", 0}, {"keep", true}},
                                    json{{"start", 3}, {"duration", -1}, {"keep", true}},
                                    json{{"start", 0}, {"duration", 2}, {"keep", false}}})};
  for (const json& list : none) {
    for (bool flatMode : {false, true}) {
      SCOPED_TRACE(list.dump() + (flatMode ? " flat" : ""));
      auto empty = g_service->job("/remove/silence/deliver-clips",
                                  {{"outputDirPath", out("none")}, {"assetId", id}, {"clips", list}, {"flat", flatMode}});
      ASSERT_EQ(empty.back()["event"], "error") << empty.back().dump();
      EXPECT_NE(empty.back().dump().find("no clip to deliver"), std::string::npos) << empty.back().dump();
      EXPECT_FALSE(stdfs::exists(out("none"))) << "a folder was made for nothing";
    }
  }
}

// Without audiowaveform the import still succeeds, with audio copies and no waveform data.
TEST(SilenceToolWithoutWaveform, ImportAndDetect) {
  Service service;
  if (!service.start(false)) {
    service.stop();
    return;
  }
  makeSpeech(service.root + "/media");
  auto events = service.job("/remove/silence/create-assets", {{"paths", {service.root + "/media/talk.mp4"}}});
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back()["event"], "success") << events.back().dump();
  const json& asset = events.back()["payload"]["assets"][0];
  ASSERT_EQ(asset["audioCaches"].size(), 1u);
  const std::string runDir = asset["audioCaches"][0]["dir"];
  for (auto& e : stdfs::directory_iterator(runDir)) EXPECT_NE(e.path().extension(), ".dat") << e.path();
  // The copy alone is enough for detection.
  auto detect = service.job("/remove/silence/detect-silence",
                            {{"assetId", asset["id"]}, {"soundtrackIndex", 0}, {"args", detectArgs()}});
  ASSERT_EQ(detect.back()["event"], "success") << detect.back().dump();
  expectClipsNear(detect.back()["payload"]["clips"], kSpeechClips);
  service.stop();
}
