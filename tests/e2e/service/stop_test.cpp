// A signal stop while a job runs: the service ends its ffmpeg children too, so
// nothing keeps writing into the per-run folder it removes.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // A finished child waiting to be reaped ("Z") no longer runs.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(VellmarkStop, SignalEndsTheRunningFfmpegChildren) {
  vmtest::ServiceProcess service;
  ASSERT_TRUE(service.startOrFail());
  const std::string clip = service.media("v.mp4");
  ASSERT_TRUE(vmtest::MakeVideo(clip));
  const std::string id =
      vmtest::ImportAsset(service.port(), "/split/duration/create-assets", {{"paths", {clip}}});
  ASSERT_FALSE(id.empty());

  // From now on "ffmpeg" is a program that never ends by itself and says who it is.
  const std::string pidFile = service.root() + "/ffmpeg.pid";
  {
    const std::string tmp = service.bin() + "/ffmpeg.new";
    std::ofstream(tmp) << "#!/bin/sh\necho $$ > '" << pidFile << "'\nexec sleep 300\n";
    stdfs::permissions(tmp, stdfs::perms::owner_all);
    stdfs::rename(tmp, service.bin() + "/ffmpeg");
  }

  std::thread job([&] {
    const nlohmann::json request = {{"outputDirPath", service.out("split")},
                                    {"assetId", id},
                                    {"clips", {{{"start", 0}, {"end", 0.5}}}}};
    try {
      vmtest::RunJob(service.port(), "/split/duration/deliver-clips", request.dump());
    } catch (const std::exception&) {
      // The connection ends with the service.
    }
  });

  pid_t child = -1;
  for (int i = 0; i < 200 && child < 0; ++i) {
    std::ifstream in(pidFile);
    if (!(in >> child)) child = -1;
    if (child < 0) std::this_thread::sleep_for(25ms);
  }
  ASSERT_GT(child, 0) << "the job never started ffmpeg";
  ASSERT_TRUE(alive(child));

  service.stop();  // SIGTERM, wait for the end
  job.join();

  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = !alive(child);
    if (!ended) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(ended) << "ffmpeg (pid " << child << ") outlived the service";
  if (!ended) ::kill(child, SIGKILL);
  const auto lines = service.stdoutLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Signal received: Exiting gracefully"), lines.end());
}
