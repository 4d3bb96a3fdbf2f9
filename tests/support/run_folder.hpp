// A test of the service's media work in process: a fresh temporary folder
// whose "run" folder stands for the service's per-run folder, with the tools
// taken from the search path. Header only: the tests that use it link the
// service's libraries themselves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "service/client/env/run_env.hpp"

namespace vmtest {

class RunFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellmark-run-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ + "/run");
    vellmark::env::SetSetting(vellmark::env::kTempDirPath, root_ + "/run");
    vellmark::env::SetSetting(vellmark::env::kFFmpegPath, "ffmpeg");
    vellmark::env::SetSetting(vellmark::env::kFFprobePath, "ffprobe");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
};

}  // namespace vmtest
