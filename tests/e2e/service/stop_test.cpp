// A signal stop while a job runs: the service ends its ffmpeg children too, so
// nothing keeps writing into the per-run folder it removes.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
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

namespace {

// From now on "ffmpeg" of `service` announces its last argument as its output,
// writes a little into it, records its own id and that path, and never ends by itself.
void install_stalling_ffmpeg(const vmtest::ServiceProcess& service, const std::string& pidFile,
                             const std::string& outputFile) {
  const std::string tmp = service.bin() + "/ffmpeg.new";
  std::ofstream(tmp) << "#!/bin/sh\nfor a; do last=$a; done\n"
                     << "echo \"Output #0, mp4, to '$last':\" >&2\n"
                     << "echo partial > \"$last\"\n"
                     << "echo \"$last\" > '" << outputFile << "'\n"
                     << "echo $$ > '" << pidFile << "'\nexec sleep 300\n";
  stdfs::permissions(tmp, stdfs::perms::owner_all);
  stdfs::rename(tmp, service.bin() + "/ffmpeg");
}

pid_t wait_for_pid(const std::string& pidFile, std::chrono::milliseconds wait = 10000ms) {
  pid_t child = -1;
  for (int i = 0; i <= wait / 25ms && child < 0; ++i) {
    std::ifstream in(pidFile);
    if (!(in >> child)) child = -1;
    if (child < 0) std::this_thread::sleep_for(25ms);
  }
  return child;
}

// How long `pid` kept running, up to `bound`; `bound` when it still runs.
std::chrono::milliseconds time_to_end(pid_t pid, std::chrono::milliseconds bound) {
  const auto t0 = std::chrono::steady_clock::now();
  while (alive(pid)) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (spent >= bound) return bound;
    std::this_thread::sleep_for(10ms);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The per-run folder of `service`, from its "Using cache" line.
std::string run_dir_of(const vmtest::ServiceProcess& service) {
  std::string runDir;
  for (const auto& line : service.stdoutLines())
    if (line.rfind("Using cache ", 0) == 0) runDir = line.substr(12);
  return runDir;
}

std::string imported_clip(vmtest::ServiceProcess& service) {
  const std::string clip = service.media("v.mp4");
  if (!vmtest::MakeVideo(clip)) return {};
  return vmtest::ImportAsset(service.port(), "/split/duration/create-assets", {{"paths", {clip}}});
}

}  // namespace

// A kill that cannot be caught: the kernel ends the service's children with it.
// The next start takes over the per-run folder the killed one left behind (its
// media records stay usable) and clears any other old per-run folder.
TEST(VellmarkStop, KillEndsTheChildrenAndTheNextStartTakesOverTheRunFolder) {
  vmtest::ServiceProcess service;
  ASSERT_TRUE(service.startOrFail());
  const std::string runDir = run_dir_of(service);
  ASSERT_FALSE(runDir.empty());
  const std::string id = imported_clip(service);
  ASSERT_FALSE(id.empty());
  const std::string pidFile = service.root() + "/ffmpeg.pid";
  install_stalling_ffmpeg(service, pidFile, service.root() + "/ffmpeg.out");

  std::thread job([&] {
    const nlohmann::json request = {{"outputDirPath", service.out("split")},
                                    {"assetId", id},
                                    {"clips", {{{"start", 0}, {"end", 0.5}}}}};
    try {
      vmtest::RunJob(service.port(), "/split/duration/deliver-clips", request.dump(), {.readTimeout = 30s});
    } catch (const std::exception&) {
    }
  });
  const pid_t child = wait_for_pid(pidFile);
  ASSERT_GT(child, 0) << "the job never started ffmpeg";
  ASSERT_TRUE(alive(child));

  ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
  const auto took = time_to_end(child, 5000ms);
  job.join();
  std::cout << "ffmpeg ended " << took.count() << " ms after the service was killed\n";
  EXPECT_LT(took, 2000ms) << "ffmpeg (pid " << child << ") outlived the killed service";
  if (alive(child)) ::kill(child, SIGKILL);
  ASSERT_TRUE(stdfs::is_directory(runDir)) << "nothing was left behind";
  // A per-run folder of an older run, which nobody names any more.
  const std::string older = service.tmp() + "/mrv1";
  ASSERT_EQ(::mkdir(older.c_str(), 0700), 0);

  // The next start, in the same temporary and runtime folders.
  vmtest::ServiceProcess next({.env = {"TMPDIR=" + service.tmp(), "XDG_RUNTIME_DIR=" + service.runtimeDir()}});
  ASSERT_TRUE(next.startOrFail());
  const auto lines = next.stdoutLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "删除旧的临时文件夹: " + older), lines.end());
  EXPECT_FALSE(stdfs::exists(older));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Using cache " + runDir), lines.end());
  EXPECT_TRUE(stdfs::is_directory(runDir));
  // The record the killed service made is still known.
  const auto events = vmtest::RunJobEvents(next.port(), "/split/duration/deliver-clips",
                                           {{"outputDirPath", service.out("split again")},
                                            {"assetId", id},
                                            {"clips", {{{"start", 0}, {"end", 0.5}}}}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().dump().find("Key not found"), std::string::npos) << events.back().dump();
}

// Two services of one user in one temporary folder: one started with a runtime
// folder of its own, one without (their lock files lie in different folders, so
// both run). The second start's clean-up leaves the first one's per-run folder,
// with what the first one imported, and the first one's next job succeeds.
TEST(VellmarkStop, TheCleanUpOfAnotherServiceLeavesARunningServicesFolder) {
  vmtest::ServiceProcess first;
  ASSERT_TRUE(first.startOrFail());
  const std::string runDir = run_dir_of(first);
  ASSERT_FALSE(runDir.empty());
  const std::string id = imported_clip(first);
  ASSERT_FALSE(id.empty());
  std::vector<std::string> before;
  for (const auto& e : stdfs::recursive_directory_iterator(runDir)) before.push_back(e.path().string());
  ASSERT_FALSE(before.empty());
  // A folder of a run that has ended, which the second start does remove.
  const std::string ended = first.tmp() + "/mrv7";
  ASSERT_EQ(::mkdir(ended.c_str(), 0700), 0);

  vmtest::ServiceProcess second({.env = {"TMPDIR=" + first.tmp(), "XDG_RUNTIME_DIR="}});
  ASSERT_TRUE(second.startOrFail());
  const auto lines = second.stdoutLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "删除旧的临时文件夹: " + ended), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "删除旧的临时文件夹: " + runDir), lines.end());
  EXPECT_FALSE(stdfs::exists(ended));
  EXPECT_TRUE(stdfs::exists(first.tmp() + "/vellmark-" + std::to_string(::geteuid()) + "/vellmark.lock"))
      << "the second service's lock file is not where the test expects it";
  for (const auto& path : before) EXPECT_TRUE(stdfs::exists(path)) << path << " was removed";
  EXPECT_TRUE(second.running());

  // The first service's next job.
  const auto events = vmtest::RunJobEvents(first.port(), "/split/duration/deliver-clips",
                                           {{"outputDirPath", first.out("split")},
                                            {"assetId", id},
                                            {"clips", {{{"start", 0}, {"end", 0.5}}}}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "success") << events.back().dump();
  size_t delivered = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(first.out("split")))
    delivered += e.is_regular_file() && e.file_size() > 0;
  EXPECT_EQ(delivered, 1u);
}

// A client that goes away mid-job: the job is cancelled, its ffmpeg ends and
// what that run had written is removed; the service goes on serving.
TEST(VellmarkStop, ClientThatLeavesCancelsItsJob) {
  vmtest::ServiceProcess service;
  ASSERT_TRUE(service.startOrFail());
  const std::string id = imported_clip(service);
  ASSERT_FALSE(id.empty());
  const std::string pidFile = service.root() + "/ffmpeg.pid";
  const std::string outputFile = service.root() + "/ffmpeg.out";
  install_stalling_ffmpeg(service, pidFile, outputFile);

  // The client gives up after a second without news and closes the connection.
  // On a loaded machine the job may read its source for longer than that
  // before it starts ffmpeg: that client leaves before ffmpeg runs, and another
  // one asks again (its job finds the source's facts known by then).
  pid_t child = -1;
  std::chrono::steady_clock::time_point left;
  for (int attempt = 0; attempt < 5 && child < 0; ++attempt) {
    std::thread job([&] {
      const nlohmann::json request = {{"outputDirPath", service.out("split")},
                                      {"assetId", id},
                                      {"clips", {{{"start", 0}, {"end", 0.5}}}}};
      try {
        vmtest::RunJob(service.port(), "/split/duration/deliver-clips", request.dump(), {.readTimeout = 1s});
      } catch (const std::exception&) {
      }
    });
    job.join();  // the client has closed the connection
    left = std::chrono::steady_clock::now();
    child = wait_for_pid(pidFile, 500ms);
  }
  ASSERT_GT(child, 0) << "the job never started ffmpeg";
  const std::string partial = read_line(outputFile);
  ASSERT_FALSE(partial.empty());
  time_to_end(child, 5000ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
  std::cout << "ffmpeg ended " << took.count() << " ms after the client left\n";
  EXPECT_LT(took, 2000ms) << "ffmpeg (pid " << child << ") kept running for a client that had left";
  if (alive(child)) ::kill(child, SIGKILL);
  bool removed = false;
  for (int i = 0; i < 100 && !removed; ++i) {
    removed = !stdfs::exists(partial);
    if (!removed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(removed) << partial << " was left behind";
  EXPECT_TRUE(service.running());
  auto again = vmtest::RunJobEvents(service.port(), "/split/duration/deliver-clips", {{"assetId", "none"}});
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back()["event"], "error");
}
