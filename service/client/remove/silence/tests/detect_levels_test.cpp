// Detection answered from the level index that the import writes beside an AAC
// copy: every answer must be the detector's own over the same copy.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>

#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/media/audio.hpp"
#include "service/client/remove/silence/detect.hpp"
#include "service/common/probe.hpp"
#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using namespace vellmark::silence;

namespace {

std::string g_dir;

std::string p(const std::string& name) { return g_dir + "/" + name; }

Args detection(double level, double minSilence) {
  Args a;
  a.level = level;
  a.minSilenceDuration = minSilence;
  return a;
}

// The spans of the detector run over the whole copy.
std::vector<Clip> detectorRun(const std::string& path, const Args& args) {
  SilenceLines lines(1, nullptr);
  auto err = ffmpeg::RunFFmpeg(detectArgs(path, args), [&](std::string_view l) { lines(l); });
  EXPECT_FALSE(err) << err->message();
  return lines.spans();
}

// The record of `path` imported the way the silence tool imports it: its copies with waveform data and level index.
common::Media imported(const std::string& path) {
  auto media = common::CreateMedia(path);
  EXPECT_TRUE(media.ok());
  auto made = media::ExtractAudioWithWaveData(*media, nullptr);
  EXPECT_FALSE(made.extractError);
  EXPECT_FALSE(made.waveDataError);
  for (const auto& copy : made.copies) {
    auto file = common::CreateReal(copy);
    EXPECT_TRUE(file.ok());
    media->audioCaches.push_back(*file);
  }
  return *media;
}

class LevelDetection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (stdfs::temp_directory_path() / "detect-levels-XXXXXX").string();
    g_dir = ::mkdtemp(tmpl.data());
    stdfs::create_directories(p("run"));
    ::setenv("tempDirPath", p("run").c_str(), 1);
    ::setenv("ffprobePath", "ffprobe", 1);
    ::setenv("ffmpegPath", "ffmpeg", 1);
    ::setenv("hasAudioWaveform", "true", 1);
    const char* build = std::getenv("MORVANE_BUILD_DIR");
    ::setenv("audioWaveformPath", (std::string(build ? build : ".") + "/audiowaveform").c_str(), 1);
    const std::string talk =
        "0.4*sin(2*PI*(170+30*sin(2*PI*0.8*t))*t)*(between(t,0.6,2.1)+between(t,2.9,3.05)+between(t,4.3,7.7))"
        "+0.0006*(random(0)-0.5)";
    // A voice memo (mono AAC) whose pauses start at its very beginning and run to its end.
    vmtest::MakeWithFfmpeg({"-f", "lavfi", "-i", "aevalsrc=exprs='" + talk + "':s=44100:d=9", "-c:a", "aac", "-b:a",
                            "96k", p("memo.m4a")});
    // A camera recording: MPEG-TS with a start offset, video, and stereo AAC whose right channel
    // speaks a little later than the left.
    vmtest::MakeWithFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-f", "lavfi", "-i",
                            "aevalsrc=exprs='" + talk + "|0.3*sin(2*PI*90*t)*(between(t,0.65,2.0)+between(t,4.35,7.6))':s=48000",
                            "-t", "9", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-output_ts_offset", "1.4",
                            "-f", "mpegts", p("camera 录像.ts")});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    stdfs::remove_all(g_dir, ec);
  }
};

}  // namespace

TEST_F(LevelDetection, IndexAnswersEqualTheDetectorsOverTheCopy) {
  for (const std::string name : {"memo.m4a", "camera 录像.ts"}) {
    SCOPED_TRACE(name);
    const auto media = imported(p(name));
    ASSERT_EQ(media.audioCaches.size(), 1u);
    const auto& copy = media.audioCaches[0];
    ASSERT_TRUE(stdfs::exists(media::levelIndexPath(copy.absPath)));
    // The named pipe that carried the decoded samples to the waveform program is gone.
    for (auto& e : stdfs::directory_iterator(p("run"))) EXPECT_NE(e.path().extension(), ".fifo") << e.path();
    struct Query {
      Args args;
      std::optional<std::vector<Clip>> fromLevels;
      std::vector<Clip> detector;
    };
    std::vector<Query> queries;
    for (double level : {-60.0, -45.5, -30.0, -12.0}) {
      for (double minSilence : {0.03, 0.1, 0.35, 1.25}) {
        const Args args = detection(level, minSilence);
        queries.push_back({args, detectFromLevels(copy, args, media.info.format.duration, nullptr), {}});
      }
    }
    // The detector runs a few at a time (each run is mostly its start-up).
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (size_t i; (i = next++) < queries.size();) {
          if (queries[i].fromLevels) queries[i].detector = detectorRun(copy.absPath, queries[i].args);
        }
      });
    }
    for (auto& w : workers) w.join();
    for (const auto& q : queries) {
      const double level = q.args.level, minSilence = q.args.minSilenceDuration;
      if (minSilence < 1024.0 / 44100) {
        EXPECT_FALSE(q.fromLevels) << "under one block the detector runs";
        continue;
      }
      ASSERT_TRUE(q.fromLevels) << level << " dB, " << minSilence << " s";
      EXPECT_EQ(*q.fromLevels, q.detector) << level << " dB, " << minSilence << " s";
    }
    // Through the job's entry too, with progress ending at the last silence.
    std::vector<double> reports;
    auto spans = detectSilence(media, 0, detection(-40, 0.5), [&](double f) { reports.push_back(f); });
    ASSERT_TRUE(spans.ok());
    EXPECT_EQ(*spans, detectorRun(copy.absPath, detection(-40, 0.5)));
    EXPECT_GE(spans->size(), 3u);
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
  }
}

TEST_F(LevelDetection, WithoutAUsableIndexTheDetectorRuns) {
  const auto media = imported(p("memo.m4a"));
  const auto& copy = media.audioCaches[0];
  const std::string levels = media::levelIndexPath(copy.absPath);
  const Args args = detection(-40, 0.5);
  const auto expected = detectorRun(copy.absPath, args);
  ASSERT_TRUE(detectFromLevels(copy, args, media.info.format.duration, nullptr));

  // Damaged: cut short, then missing. Either way the answer is the detector's.
  const std::string bytes = vmtest::ReadFile(levels);
  std::ofstream(levels, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  EXPECT_FALSE(detectFromLevels(copy, args, media.info.format.duration, nullptr));
  auto spans = detectSilence(media, 0, args, nullptr);
  ASSERT_TRUE(spans.ok());
  EXPECT_EQ(*spans, expected);
  stdfs::remove(levels);
  EXPECT_FALSE(detectFromLevels(copy, args, media.info.format.duration, nullptr));
  spans = detectSilence(media, 0, args, nullptr);
  ASSERT_TRUE(spans.ok());
  EXPECT_EQ(*spans, expected);

  // An index of other audio (another length) is not taken for this copy's.
  const auto other = imported(p("camera 录像.ts"));
  stdfs::copy_file(media::levelIndexPath(other.audioCaches[0].absPath), levels);
  EXPECT_FALSE(detectFromLevels(copy, args, media.info.format.duration, nullptr));
}
