// Audio spans cut many per ffmpeg run give the very files of one run per span,
// and a failure stops the work where one cut after another stops.
#include "service/client/media/cut_batch.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/client/env/run_env.hpp"
#include "service/client/media/checked_cut.hpp"
#include "service/client/media/cut_in_order.hpp"
#include "service/client/media/mp4_sound.hpp"
#include "service/client/media/output_check.hpp"
#include "service/common/probe.hpp"
#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;

namespace {

std::string g_dir;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class CutBatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (stdfs::temp_directory_path() / "cut-batch-XXXXXX").string();
    g_dir = ::mkdtemp(tmpl.data());
    stdfs::create_directories(g_dir + "/run");
    env::SetSetting(env::kTempDirPath, g_dir + "/run");
    env::SetSetting(env::kFFmpegPath, "ffmpeg");
    env::SetSetting(env::kFFprobePath, "ffprobe");
    const std::string talk = "aevalsrc=exprs='0.4*sin(2*PI*(200+40*sin(2*PI*0.7*t))*t)':s=44100:d=12";
    vmtest::MakeWithFfmpeg({"-f", "lavfi", "-i", talk, "-c:a", "aac", "-b:a", "96k", g_dir + "/talk 会议.m4a"});
    vmtest::MakeWithFfmpeg({"-f", "lavfi", "-i", talk, "-ac", "2", "-c:a", "alac", g_dir + "/talk-alac.m4a"});
    vmtest::MakeWithFfmpeg({"-f", "lavfi", "-i", talk, "-c:a", "pcm_s16le", g_dir + "/talk.wav"});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    stdfs::remove_all(g_dir, ec);
  }

  // Cuts `spans` with CutInOrder; the files taken (their bytes) and where it stopped.
  static std::pair<std::vector<std::string>, std::optional<media::CutStop>> cutAll(
      const common::Media& m, const std::vector<media::CutSpan>& spans, const media::CutFn& cut, size_t width,
      std::vector<double>* progress = nullptr) {
    std::vector<std::string> taken;
    auto stop = media::CutInOrder(
        m, spans, cut, width, [&](double done) { if (progress) progress->push_back(done); },
        [&](size_t i, const std::string& path) -> common::Status {
          EXPECT_EQ(i, taken.size());
          taken.push_back(slurp(path));
          stdfs::remove(path);
          return std::nullopt;
        });
    return {taken, stop};
  }
};

}  // namespace

TEST_F(CutBatch, BatchedFilesAreTheFilesOfOneRunPerSpan) {
  // Spans from the start, across packet edges, tiny ones, one past the end by less than a second (clamped).
  std::vector<media::CutSpan> spans = {{0, 0.5}, {0.5, 1.25}, {1.3, 1.31}, {2.0231, 3.9}, {4, 4.02},
                                       {5.5, 7.75}, {8, 8.3}, {9.1, 11.2}, {11.5, 12.6}};
  for (int i = 0; i < 4; ++i) spans.push_back({0.3 + 2.9 * i, 0.3 + 2.9 * i + 0.45});
  // The reference: the same checked cut one run per span (a cut that is not one of the
  // modes is never batched), several at once.
  const media::CutFn perSpan = [](const common::Media& m, double s, double e, const media::ProgressFn& p) {
    return media::CheckedLoselessCut(m, s, e, p);
  };
  for (const std::string name : {"talk 会议.m4a", "talk-alac.m4a", "talk.wav"}) {
    SCOPED_TRACE(name);
    auto m = common::CreateMedia(g_dir + "/" + name);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(media::BatchingOf(*m, media::CheckedLoselessCut), media::CutBatching::Checked);
    ASSERT_EQ(media::BatchingOf(*m, media::CutAudio), media::CutBatching::Plain);
    ASSERT_GT(media::BatchSize(*m, spans.size(), 4), 1u);
    std::vector<double> progress;
    auto [batched, stopB] = cutAll(*m, spans, media::CheckedLoselessCut, 4, &progress);
    auto [single, stopS] = cutAll(*m, spans, perSpan, 4);
    EXPECT_FALSE(stopB) << stopB->index << ": " << stopB->error.message();
    EXPECT_FALSE(stopS) << stopS->index << ": " << stopS->error.message();
    ASSERT_EQ(batched.size(), spans.size());
    ASSERT_EQ(single.size(), spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_GT(single[i].size(), 0u) << i;
      EXPECT_TRUE(batched[i] == single[i]) << "span " << i;
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back(), static_cast<double>(spans.size()));
    EXPECT_TRUE(stdfs::is_empty(g_dir + "/run")) << "no file is left in the per-run folder";
  }
}

TEST_F(CutBatch, AFailureStopsWhereOneCutAfterAnotherStops) {
  auto m = common::CreateMedia(g_dir + "/talk 会议.m4a");
  ASSERT_TRUE(m.ok());
  std::vector<media::CutSpan> spans;
  for (int i = 0; i < 20; ++i) spans.push_back({0.5 * i, 0.5 * i + 0.4});
  spans[13] = {6.5, 6.2};   // refused: start after end
  spans[17] = {8.5, 14.0};  // refused too, but later: never reached
  auto [batched, stopB] = cutAll(*m, spans, media::CheckedLoselessCut, 4);
  auto [single, stopS] = cutAll(*m, spans, media::CheckedLoselessCut, 1);
  ASSERT_TRUE(stopB);
  ASSERT_TRUE(stopS);
  EXPECT_EQ(stopB->index, 13u);
  EXPECT_EQ(stopB->index, stopS->index);
  EXPECT_TRUE(stopB->inCut);
  EXPECT_EQ(stopB->error.message(), stopS->error.message());
  ASSERT_EQ(batched.size(), 13u);
  EXPECT_EQ(batched, single);
  EXPECT_TRUE(stdfs::is_empty(g_dir + "/run")) << "the files cut after the failure are removed";

  // A refused file stops the work at its span too, with nothing after it kept.
  std::vector<media::CutSpan> fine(spans.begin(), spans.begin() + 12);
  size_t takes = 0;
  auto stop = media::CutInOrder(
      *m, fine, media::CheckedLoselessCut, 4, nullptr, [&](size_t i, const std::string& path) -> common::Status {
        ++takes;
        stdfs::remove(path);
        if (i == 5) return common::Error::msg("no room");
        return std::nullopt;
      });
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->index, 5u);
  EXPECT_FALSE(stop->inCut);
  EXPECT_EQ(takes, 6u);
  EXPECT_TRUE(stdfs::is_empty(g_dir + "/run"));
}

TEST_F(CutBatch, TheFactsOfABatchedClipAreTheProbersOwn) {
  // What a batch learns of its ".m4a" clips without the prober must be exactly what
  // the prober reports (the output check compares it in place of a probe): spans from
  // the start (the encoder's priming edit), inside packets, tiny, at and past the end.
  const std::vector<media::CutSpan> spans = {{0, 0.5}, {0, 0.01}, {0.005, 0.3}, {1.234567, 2.5}, {2.0231, 3.9},
                                             {4, 4.02},  {6.0232, 6.0464}, {9.1, 11.2}, {11.5, 12.6}, {0, 12}};
  for (const std::string name : {"talk 会议.m4a", "talk-alac.m4a", "talk.wav"}) {
    SCOPED_TRACE(name);
    auto m = common::CreateMedia(g_dir + "/" + name);
    ASSERT_TRUE(m.ok());
    const auto cuts = media::CutAudioBatch(*m, spans, true);
    ASSERT_EQ(cuts.size(), spans.size());
    for (size_t i = 0; i < cuts.size(); ++i) {
      SCOPED_TRACE(i);
      const auto probed = media::ProbeOutput(cuts[i].path);
      ASSERT_TRUE(probed.ok());
      if (name.ends_with(".wav")) {
        EXPECT_FALSE(cuts[i].facts);  // left to the prober
      } else {
        ASSERT_TRUE(cuts[i].facts);
        const auto& k = *cuts[i].facts;
        const auto& p = probed.value();
        EXPECT_EQ(k.audio, p.audio);
        EXPECT_EQ(k.video, p.video);
        EXPECT_EQ(k.audioSeconds, p.audioSeconds);
        EXPECT_EQ(k.packetSeconds, p.packetSeconds);
      }
      stdfs::remove(cuts[i].path);
    }
  }

  // Files of any other form are left to the prober: picture and sound, no file, a
  // damaged one, a raw stream.
  const std::string both = g_dir + "/both.mp4", cut = g_dir + "/cut.m4a", raw = g_dir + "/raw.aac";
  vmtest::MakeWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10", "-f", "lavfi", "-i", "sine", "-t", "1",
                          "-c:v", "libx264", "-c:a", "aac", both});
  vmtest::MakeWithFfmpeg({"-i", g_dir + "/talk 会议.m4a", "-c", "copy", "-t", "2", raw});
  const std::string whole = slurp(g_dir + "/talk 会议.m4a");
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() - 40);
  for (const auto& path : {both, cut, raw, g_dir + "/missing.m4a"}) {
    EXPECT_FALSE(media::Mp4SoundSeconds(path)) << path;
  }
}

TEST_F(CutBatch, OnlyStreamCopiesOfOneAudioStreamAreBatched) {
  auto m = common::CreateMedia(g_dir + "/talk 会议.m4a");
  ASSERT_TRUE(m.ok());
  // A cut that is not one of the modes (a stand-in, a lambda) runs span by span.
  media::CutFn other = [](const common::Media& media, double s, double e, const media::ProgressFn& p) {
    return media::CutAudio(media, s, e, p);
  };
  EXPECT_EQ(media::BatchingOf(*m, other), media::CutBatching::None);
  auto video = *m;
  video.type = common::MediaTypeVideo;
  EXPECT_EQ(media::BatchingOf(video, media::CheckedLoselessCut), media::CutBatching::None);
  auto two = *m;
  two.info.audioStreams.push_back(two.info.audioStreams.front());
  two.info.format.nb_streams = 2;
  EXPECT_EQ(media::BatchingOf(two, media::CheckedLoselessCut), media::CutBatching::None);
  auto mp3 = *m;
  mp3.info.audioStreams.front().codec_name = "mp3";  // re-encoded by the audio arm
  EXPECT_EQ(media::BatchingOf(mp3, media::CheckedLoselessCut), media::CutBatching::None);
  // The batch size: spread over the runs, bounded by memory for long recordings.
  EXPECT_EQ(media::BatchSize(*m, 1, 8), 1u);
  EXPECT_EQ(media::BatchSize(*m, 480, 8), 60u);
  auto longOne = *m;
  longOne.info.format.duration = 7200;
  EXPECT_LT(media::BatchSize(longOne, 480, 8), 20u);
  EXPECT_GE(media::BatchSize(longOne, 480, 8), 2u);
}
