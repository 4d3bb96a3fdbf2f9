#include "service/client/startup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "process/process.hpp"
#include "service/client/database/database.hpp"
#include "service/client/env/hardware.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/server.hpp"
#include "service/client/settings.hpp"
#include "service/common/log.hpp"

namespace vellmark::client {

namespace stdfs = std::filesystem;
using common::log_fatal;
using common::print_line;

namespace {

std::mutex g_stop_mu;
std::string g_run_dir;  // the per-run folder, once made

std::string join(const std::string& dir, const char* name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

[[noreturn]] void stop_on_signal() {
  print_line("Signal received: Exiting gracefully");
  // Nothing the jobs started may keep writing into the per-run folder.
  process::kill_all_children();
  (void)database::CloseInstance();
  std::string run_dir;
  {
    std::lock_guard lock(g_stop_mu);
    run_dir = g_run_dir;
  }
  if (!run_dir.empty()) {
    std::error_code ec;
    stdfs::remove_all(run_dir, ec);
  }
  // A job may have started a child meanwhile.
  process::kill_all_children();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

// Second start: another service holds the lock. Tell the pages where it listens.
int answer_for_running_service(int lock_fd, const std::string& address_file) {
  print_line("Another instance of the program is already running.");
  std::string address;
  int fd = ::open(address_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) log_fatal("open " + address_file + ": " + std::strerror(errno));
  } else {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) log_fatal("read " + address_file + ": " + std::strerror(errno));
      if (n == 0) break;
      address.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  print_line("Running on " + address);
  ::close(lock_fd);
  return 0;
}

void print_notice_and_wait() {
  print_line(
      "This is a helper program, not the main program. Please run the program with the icon to enter the app. "
      "Press any key to close.");
  print_line("这是辅助程序，不是主程序，请运行带有图标的程序进入软件。按任意键关闭。");
  char c;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
  }
}

}  // namespace

void SetRunDirForStop(const std::string& runDir) {
  std::lock_guard lock(g_stop_mu);
  g_run_dir = runDir;
}

void StartSignalTask() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set]() {
    try {
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      stop_on_signal();
    } catch (...) {
      ::_exit(0);
    }
  }).detach();
}

void cleanOldTempDirs() { env::CleanOldTempDirs(env::SystemTempDir()); }

void initDB() {
  print_line("初始化数据库");
  if (env::Setting(env::kTempDirPath).empty()) {
    env::PrintErrorLine("找不到临时文件夹路径");
    std::exit(1);
  }
  // The store's folder exists before the store opens: opening into a missing
  // folder makes the store log an error line, which the pages take for a failed start.
  std::error_code ec;
  stdfs::create_directory(env::Setting(env::kTempDirPath) + "/data", ec);
  auto db = database::GetInstance();
  if (!db) {
    env::PrintErrorLine("初始化数据库失败：" + db.error().message());
    std::exit(1);
  }
}

// Hardware detection hook. Until the graphics detection of the env package is
// wired in here, no adapter is reported and every encoder stays software.
void detectHardware() { env::DetectGPU(); }

void clearOldVersionCache() {
  auto cache = env::UserCacheDir();
  if (!cache) log_fatal(cache.error().message());
  if (auto err = env::ClearOldVersionCache(*cache, AppIdentifier())) log_fatal(err->message());
}

int Main(int argc, char** argv) {
  // A reader that went away must not end the service; writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const StartMode mode = ParseStartMode(args);
  if (mode == StartMode::Notice) {
    print_notice_and_wait();
    return 0;
  }

  const std::string temp_dir = env::SystemTempDir();
  const std::string address_file = join(temp_dir, "vellmark_address");
  const std::string lock_file = join(temp_dir, "vellmark.lock");

  // The lock file may sit in a folder shared with other users: never follow a link.
  int lock_fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (lock_fd < 0) {
    print_line("Error opening lock file: open " + lock_file + ": " + std::strerror(errno));
    return 0;
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return answer_for_running_service(lock_fd, address_file);
  // From here on the lock is held until the process ends (the descriptor stays open).

  // Whether audiowaveform runs, found through the search path.
  process::Options probe;
  probe.argv = {"audiowaveform", "--help"};
  const bool has_audiowaveform = process::run(probe).ok();

  std::string binary_dir;
  if (mode == StartMode::Normal) {
    auto dir = env::GetBinaryDirPath();
    if (!dir) log_fatal(dir.error().message());
    binary_dir = *dir;
  }
  // Settings are written here, while no other thread runs, and only read later.
  env::SetSetting(env::kHasAudioWaveform, has_audiowaveform ? "true" : "false");
  for (const auto& [name, value] : ModeSettings(mode, binary_dir)) env::SetSetting(name, value);

  StartSignalTask();
  cleanOldTempDirs();
  const std::string run_dir = env::InitTempDir();
  env::SetSetting(env::kTempDirPath, run_dir);
  SetRunDirForStop(run_dir);
  env::CheckSpace(run_dir);
  initDB();
  detectHardware();
  clearOldVersionCache();
  launchService(address_file);
}

}  // namespace vellmark::client
