// Detection across cores against the single run, on generated recordings whose
// silences sit where parts meet: every span must be the single run's, exactly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/remove/silence/detect.hpp"
#include "service/common/probe.hpp"
#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using namespace vellmark::silence;

namespace {

std::string g_dir;

Args detection(double minSilence = 0.5) {
  Args a;
  a.level = -40;
  a.minSilenceDuration = minSilence;
  return a;
}

// The spans of one detector run over the whole file.
std::vector<Clip> singleRun(const std::string& path, const Args& args) {
  SilenceLines lines(1, nullptr);
  auto err = ffmpeg::RunFFmpeg(detectArgs(path, args), [&](std::string_view l) { lines(l); });
  EXPECT_FALSE(err) << err->message();
  return lines.spans();
}

// A steady tone (never near zero, so every silence has sample-exact edges) with
// silences [from, to) in seconds: stereo 16-bit PCM at 8 kHz, written here, then
// turned into `codec` by ffmpeg when it is not "pcm_s16le".
std::string toneWithSilences(const std::string& name, double seconds,
                             const std::vector<std::pair<double, double>>& silences, const std::string& codec) {
  constexpr int kRate = 8000;
  const auto frames = static_cast<uint32_t>(seconds * kRate);
  std::string data;
  data.reserve(frames * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kRate;
    bool silent = false;
    for (auto [from, to] : silences) silent = silent || (t >= from && t < to);
    const auto v = static_cast<int16_t>(silent ? 0 : 32767 * (0.3 + 0.2 * std::sin(2 * M_PI * 440 * t)));
    for (int c = 0; c < 2; ++c) {
      data.push_back(static_cast<char>(v & 0xFF));
      data.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
  }
  auto le = [](uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  const std::string wav = "RIFF" + le(36 + static_cast<uint32_t>(data.size()), 4) + "WAVEfmt " + le(16, 4) +
                          le(1, 2) + le(2, 2) + le(kRate, 4) + le(kRate * 4, 4) + le(4, 2) + le(16, 2) + "data" +
                          le(static_cast<uint32_t>(data.size()), 4) + data;
  const std::string wavPath = g_dir + "/" + name + ".wav";
  std::ofstream(wavPath, std::ios::binary) << wav;
  if (codec == "pcm_s16le") return wavPath;
  const std::string path = g_dir + "/" + name + "." + codec;
  vmtest::MakeWithFfmpeg({"-i", wavPath, "-c:a", codec, path});
  return path;
}

class PartedDetection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (stdfs::temp_directory_path() / "detect-parts-XXXXXX").string();
    g_dir = ::mkdtemp(tmpl.data());
    env::SetSetting(env::kFFmpegPath, "ffmpeg");
    env::SetSetting(env::kFFprobePath, "ffprobe");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    stdfs::remove_all(g_dir, ec);
  }
};

}  // namespace

TEST_F(PartedDetection, SilencesWherePartsMeetGiveTheSingleRunsSpans) {
  // Parts of 10 s (edges 10 ... 50); the minimum silence is 0.5 s = 4000 samples.
  const std::vector<std::pair<double, double>> silences = {
      {0, 2},             // at the start
      {5, 5.3},           // too short: reported by neither
      {9, 11.5},          // across an edge
      {19.75, 20.25},     // exactly the minimum, centred on an edge
      {22, 43},           // over two edges: its part sees it cut off, the next one too
      {50, 51},           // starting at an edge
      {58.5, 59.1},       // ending near the end of the last part's window ...
      {59.4, 60},         // ... and at the very end
  };
  const std::vector<double> edges = {10, 20, 30, 40, 50};
  for (const std::string codec : {"pcm_s16le", "flac"}) {
    SCOPED_TRACE(codec);
    const std::string path = toneWithSilences("edges", 60, silences, codec);
    const Args args = detection();
    const auto single = singleRun(path, args);
    ASSERT_EQ(single.size(), 7u) << testing::PrintToString(single);
    std::vector<double> reports;
    auto parted = detectInParts(path, args, edges, 4, 60, [&](double f) { reports.push_back(f); });
    ASSERT_TRUE(parted);
    EXPECT_EQ(*parted, single);
    EXPECT_GT(parted->size(), 0u);
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_TRUE(reports[i] >= 0 && reports[i] <= 1) << reports[i];
      if (i > 0) {
        EXPECT_GT(reports[i], reports[i - 1]);
      }
    }
  }
}

TEST_F(PartedDetection, MinimumDurationAtAnEdgeAndSilenceOnlyAtTheEnds) {
  // A silence one sample short of the minimum at an edge, and a recording that is
  // silent only at its two ends (the end one runs out with the file).
  const std::string path =
      toneWithSilences("ends", 30, {{0, 4}, {9.75, 10.249875}, {24, 30}}, "pcm_s16le");
  for (double minSilence : {0.5, 0.499875}) {
    SCOPED_TRACE(minSilence);
    const Args args = detection(minSilence);
    auto parted = detectInParts(path, args, {10, 20}, 3, 30, nullptr);
    ASSERT_TRUE(parted);
    EXPECT_EQ(*parted, singleRun(path, args));
  }
}

TEST_F(PartedDetection, OnlyLongCopiesThatDecodeAlikeAfterASeekArePlanned) {
  EXPECT_TRUE(partEdges(299.9, "pcm_s16le", 8).empty());  // short: one run
  EXPECT_TRUE(partEdges(7200, "aac", 8).empty());         // noise substitution: one run
  EXPECT_TRUE(partEdges(7200, "opus", 8).empty());
  EXPECT_TRUE(partEdges(7200, "flac", 1).empty());        // one core
  EXPECT_EQ(partEdges(300, "flac", 8), (std::vector<double>{60, 120, 180, 240}));  // parts of 60 s at least
  EXPECT_EQ(partEdges(7200, "mp3", 4), (std::vector<double>{1800, 3600, 5400}));
  for (const char* codec : {"pcm_s16le", "pcm_s24le", "flac", "alac", "mp3"}) EXPECT_TRUE(decodesAlikeAfterSeek(codec));
  for (const char* codec : {"aac", "opus", "vorbis", "ac3"}) EXPECT_FALSE(decodesAlikeAfterSeek(codec));
}

TEST_F(PartedDetection, ALongCopyIsDetectedInPartsWithTheSingleRunsAnswer) {
  // Five and a half minutes of tone with a pause every 7 s (some across the edges
  // of whatever parts this machine's cores give), as the silence job reads it.
  std::vector<std::pair<double, double>> silences;
  for (double t = 3; t + 1.5 < 330; t += 7) silences.push_back({t, t + 1.5 + (static_cast<int>(t) % 3) * 0.25});
  const std::string path = toneWithSilences("long", 330, silences, "pcm_s16le");
  common::Media m;
  m.info.format.duration = 330;
  m.audioCaches.resize(1);
  m.audioCaches[0].absPath = path;
  const Args args = detection();
  std::vector<double> reports;
  auto spans = detectSilence(m, 0, args, [&](double f) { reports.push_back(f); });
  ASSERT_TRUE(spans.ok()) << spans.error().message();
  EXPECT_EQ(spans.value(), singleRun(path, args));
  EXPECT_EQ(spans->size(), silences.size());
  ASSERT_FALSE(reports.empty());
  EXPECT_LE(reports.back(), 1);
}
