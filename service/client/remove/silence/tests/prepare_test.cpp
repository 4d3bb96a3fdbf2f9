// The import preparation on its own, with the service's settings pointed at a
// temporary per-run folder and the tools found on the search path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "process/process.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/remove/silence/prepare.hpp"
#include "service/common/probe.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;

namespace {

class Prepare : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "silence-prepare-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    stdfs::create_directories(dir + "/run");
    env::SetSetting(env::kFFmpegPath, "ffmpeg");
    env::SetSetting(env::kFFprobePath, "ffprobe");
    env::SetSetting(env::kTempDirPath, dir + "/run");
    auto r = process::run({.argv = {"ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                                    "sine=sample_rate=8000:duration=1", "-c:a", "aac", dir + "/tone.m4a", "-y"}});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  void TearDown() override { stdfs::remove_all(dir); }

  std::vector<std::string> runFiles(const std::string& ext) {
    std::vector<std::string> found;
    for (auto& e : stdfs::directory_iterator(dir + "/run")) {
      if (e.path().extension() == ext) found.push_back(e.path().string());
    }
    return found;
  }
};

}  // namespace

TEST_F(Prepare, WithoutWaveformToolOnlyCopies) {
  env::SetSetting(env::kHasAudioWaveform, "false");
  env::SetSetting(env::kAudioWaveformPath, "/nonexistent/audiowaveform");
  auto media = common::CreateMedia(dir + "/tone.m4a");
  ASSERT_TRUE(media.ok()) << media.error().message();
  std::vector<double> seen;
  ASSERT_FALSE(silence::createAssets(*media, [&](double f) { seen.push_back(f); }));
  ASSERT_EQ(media->audioCaches.size(), 1u);
  EXPECT_TRUE(stdfs::exists(media->audioCaches[0].absPath));
  EXPECT_TRUE(runFiles(".dat").empty());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1);
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i] >= 0.1 && seen[i] <= 0.9) << seen[i];
}

TEST_F(Prepare, FailingWaveformToolListsNoCopy) {
  env::SetSetting(env::kHasAudioWaveform, "true");
  env::SetSetting(env::kAudioWaveformPath, "false");  // runs and fails
  auto media = common::CreateMedia(dir + "/tone.m4a");
  ASSERT_TRUE(media.ok()) << media.error().message();
  auto err = silence::createAssets(*media, nullptr);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->message().starts_with("error creating wave data: ")) << err->message();
  EXPECT_TRUE(media->audioCaches.empty());
  // The copy stays in the per-run folder (it goes with the folder), no PCM copy is left.
  EXPECT_EQ(runFiles(".m4a").size(), 1u);
  EXPECT_TRUE(runFiles(".wav").empty());
}

TEST_F(Prepare, WaveDataFailureOnTheSecondCopyKeepsTheFirstFiles) {
  // Two audio streams; a stand-in waveform tool that leaves the first copy's
  // data file in place and fails on the second copy.
  auto r = process::run({.argv = {"ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=300:sample_rate=8000:duration=1", "-f", "lavfi", "-i",
                                  "sine=frequency=600:sample_rate=8000:duration=1", "-map", "0:a", "-map", "1:a",
                                  "-c:a", "aac", dir + "/two.m4a", "-y"}});
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string tool = dir + "/waveform-once";
  {
    std::ofstream script(tool);
    script << "#!/bin/sh\n"
              "[ -e \"$0.ran\" ] && { echo 'second copy refused' >&2; exit 3; }\n"
              ": > \"$0.ran\"\n";
  }
  stdfs::permissions(tool, stdfs::perms::owner_all);
  env::SetSetting(env::kHasAudioWaveform, "true");
  env::SetSetting(env::kAudioWaveformPath, tool);

  auto media = common::CreateMedia(dir + "/two.m4a");
  ASSERT_TRUE(media.ok()) << media.error().message();
  ASSERT_EQ(media->info.audioStreams.size(), 2u);
  std::vector<double> seen;
  auto err = silence::createAssets(*media, [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "error creating wave data: exit status 3");
  // Not listed, and nothing reported as done; both copies and the first data file stay.
  EXPECT_TRUE(media->audioCaches.empty());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0), 0);
  EXPECT_EQ(runFiles(".m4a").size(), 2u);
  EXPECT_EQ(runFiles(".dat").size(), 2u);  // the second one is the empty file made before the run
  EXPECT_TRUE(runFiles(".wav").empty());
}
