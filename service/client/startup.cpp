#include "service/client/startup.hpp"

#include <algorithm>
#include <chrono>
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
#include <sys/stat.h>
#include <system_error>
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

#include <boost/asio/ip/address.hpp>

namespace vellmark::client {

namespace stdfs = std::filesystem;
using common::log_fatal;
using common::print_line;

namespace {

std::mutex g_stop_mu;
std::string g_run_dir;       // the per-run folder, once made
std::string g_address_file;  // the address file, once written
std::string g_run_file;      // the run file, once written
int g_address_fd = -1;       // the address file written, held locked while the service runs

std::string join(const std::string& dir, const char* name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

[[noreturn]] void stop_on_signal() {
  print_line("Signal received: Exiting gracefully");
  // Nothing the jobs started may keep writing into the per-run folder.
  process::kill_all_children();
  (void)database::CloseInstance();
  std::string run_dir, address_file, run_file;
  {
    std::lock_guard lock(g_stop_mu);
    run_dir = g_run_dir;
    address_file = g_address_file;
    run_file = g_run_file;
  }
  // Removed while the lock is still held: a later start never reads an address
  // that nobody listens on any more.
  if (!address_file.empty()) ::unlink(address_file.c_str());
  // A stopped service's folder is not kept by the next start.
  if (!run_file.empty()) ::unlink(run_file.c_str());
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

// Second start: another service holds the lock. Tell the pages where it listens
// and its secret, read from the address file, or refuse (a log line, status 1).
// A service that has just taken the lock may not have written the file yet, or
// not cleared the file of a service that ended without a stop: the file of a
// live service is awaited for a while. Returns only when the lock became free
// meanwhile (the other start ended before it served): this start then holds it
// and goes on.
void answer_for_running_service(int lock_fd, const std::string& address_file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAddressFileWaitSeconds);
  bool stale = false;
  for (;;) {
    auto running = ReadAddressFile(address_file);
    if (!running) {
      print_line("Another instance of the program is already running.");
      log_fatal(running.error().message());
    }
    // Nobody listens at the address of a service that has ended: never passed on.
    stale = running.value() && !running.value()->live;
    if (running.value() && running.value()->live) {
      print_line("Another instance of the program is already running.");
      print_line("Secret " + running.value()->secret);
      print_line("Running on " + running.value()->address);
      ::close(lock_fd);
      std::exit(0);
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      print_line("Another instance of the program is already running.");
      log_fatal((stale ? "the address file " + address_file + " is of a service that has ended, and the running one "
                         "wrote none after "
                       : "no address file " + address_file + " of the running service after ") +
                std::to_string(kAddressFileWaitSeconds) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string errno_text(int e) { return std::strerror(e); }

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

common::Result<std::string> ServiceFilesDir(const char* runtimeDir, const std::string& tempDir) {
  using common::Error;
  struct stat st {};
  if (runtimeDir && runtimeDir[0] == '/' && ::stat(runtimeDir, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
    std::string dir = runtimeDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  }
  // A folder of our own in the shared temporary folder. Whoever made it first
  // owns it: it is used only when that is this user and nobody else may enter.
  const std::string dir = join(tempDir, ("vellmark-" + std::to_string(::geteuid())).c_str());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::msg("mkdir " + dir + ": " + errno_text(errno));
  if (::lstat(dir.c_str(), &st) != 0) return Error::msg("stat " + dir + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return Error::msg("the start-up files folder " + dir + " is not a folder");
  if (st.st_uid != ::geteuid())
    return Error::msg("the start-up files folder " + dir + " belongs to another user");
  if (st.st_mode & 077)
    return Error::msg("the start-up files folder " + dir + " may be entered by other users");
  return dir;
}

bool IsListenAddressText(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  if (std::stoul(std::string(port)) > 65535) return false;
  if (host.size() > 255) return false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    std::string_view inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  });
}

bool IsLocalListenAddress(std::string_view text) {
  if (!IsListenAddressText(text)) return false;
  std::string host(text.substr(0, text.rfind(':')));
  if (host.empty() || host == "localhost") return true;
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  return !ec && (ip.is_unspecified() || IsLoopback(ip));
}

common::Result<std::optional<RunningService>> ReadAddressFile(const std::string& path) {
  using common::Error;
  // Non-blocking: a FIFO planted in the file's place must not hold the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<RunningService>();
    return Error::msg("open " + path + ": " + errno_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::msg("stat " + path + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return Error::msg("read " + path + ": not a regular file");
  if (st.st_uid != ::geteuid()) return Error::msg("read " + path + ": the file belongs to another user");
  if (st.st_mode & 077) return Error::msg("read " + path + ": the file may be read or written by other users");
  // An address and a secret are short; more than this is not an address file of ours.
  constexpr size_t kMost = 400;
  std::string text;
  char buf[kMost + 1];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::msg("read " + path + ": " + errno_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMost) return Error::msg("read " + path + ": not an address file");
  }
  // Exactly "<address>\n<secret>\n". The messages never quote the text.
  const size_t first = text.find('\n');
  if (first == std::string::npos || text.empty() || text.back() != '\n' || text.find('\n', first + 1) != text.size() - 1)
    return Error::msg("read " + path + ": not an address file (an address and a secret, one line each)");
  RunningService running{text.substr(0, first), text.substr(first + 1, text.size() - first - 2)};
  if (!IsListenAddressText(running.address)) return Error::msg("read " + path + ": not an address");
  if (!IsLocalListenAddress(running.address)) return Error::msg("read " + path + ": the address is not on this machine");
  if (!IsSecretText(running.secret)) return Error::msg("read " + path + ": not a secret");
  // The writer holds the file's lock for as long as it runs; a file whose lock
  // can be taken was left by a service that has ended (the lock, taken shared
  // here, goes with the descriptor).
  running.live = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  return std::optional<RunningService>(std::move(running));
}

namespace {

// Writes `text` as a file only this user may read and write: a new file beside
// the old one, renamed over it, so the old file (or a link left in its place)
// is never written through. With `held`, the new file is locked before it takes
// the old one's place and stays open (its descriptor in *held).
common::Status write_private_file(const std::string& path, const std::string& text, int* held = nullptr) {
  using common::Error;
  const std::string temp = path + "." + std::to_string(::getpid()) + ".new";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::msg("open " + temp + ": " + errno_text(errno));
  (void)::fchmod(fd, 0600);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return Error::msg("write " + path + ": " + errno_text(e));
    }
    done += static_cast<size_t>(n);
  }
  if (held && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Error::msg("lock " + temp + ": " + errno_text(e));
  }
  if (!held && ::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Error::msg("close " + path + ": " + errno_text(e));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (held) ::close(fd);
    ::unlink(temp.c_str());
    return Error::msg("rename " + temp + " " + path + ": " + errno_text(e));
  }
  if (held) *held = fd;
  return std::nullopt;
}

}  // namespace

common::Status WriteAddressFile(const std::string& path, std::string_view address, std::string_view secret) {
  std::string text;
  text.append(address).append("\n").append(secret).append("\n");
  int fd = -1;
  if (auto err = write_private_file(path, text, &fd)) return err;
  std::lock_guard lock(g_stop_mu);
  if (g_address_fd >= 0) ::close(g_address_fd);
  g_address_fd = fd;
  return std::nullopt;
}

common::Status WriteRunFile(const std::string& path, const std::string& runDir) {
  return write_private_file(path, runDir + "\n");
}

std::optional<std::string> KeptRunDir(const std::string& runFile, const std::string& tempDir, std::string* why) {
  const auto no = [&](const std::string& reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  int fd = ::open(runFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return no(errno == ENOENT ? "no run file" : "open " + runFile + ": " + errno_text(errno));
  struct stat st {};
  std::string text;
  {
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return no("not a regular file");
    if (st.st_uid != ::geteuid()) return no("the file belongs to another user");
    if (st.st_mode & 077) return no("the file may be read or written by other users");
    constexpr size_t kMost = 4096;
    char buf[kMost + 1];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return no("read: " + errno_text(errno));
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMost) return no("not a run file");
    }
  }
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) return no("not a run file");
  text.pop_back();
  const size_t slash = text.rfind('/');
  if (slash == std::string::npos || !env::IsRunDirName(text.substr(slash + 1)) ||
      text != join(tempDir, text.substr(slash + 1).c_str()))
    return no("not a per-run folder in " + tempDir);
  if (::lstat(text.c_str(), &st) != 0) return no("the folder is gone");
  if (!S_ISDIR(st.st_mode)) return no("not a folder");
  if (st.st_uid != ::geteuid()) return no("the folder belongs to another user");
  if (st.st_mode & 077) return no("the folder may be entered by other users");
  return text;
}

void SetRunFileForStop(const std::string& runFile) {
  std::lock_guard lock(g_stop_mu);
  g_run_file = runFile;
}

void SetAddressFileForStop(const std::string& addressFile) {
  std::lock_guard lock(g_stop_mu);
  g_address_file = addressFile;
}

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

void cleanOldTempDirs(const std::string& keep) { env::CleanOldTempDirs(env::SystemTempDir(), keep); }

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

  auto files_dir = ServiceFilesDir(std::getenv("XDG_RUNTIME_DIR"), env::SystemTempDir());
  if (!files_dir) log_fatal(files_dir.error().message());
  const std::string address_file = join(*files_dir, "vellmark_address");
  const std::string lock_file = join(*files_dir, "vellmark.lock");

  // The folder is ours alone; still, never follow a link, and never take a
  // file that is not ours for ours.
  int lock_fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (lock_fd < 0) log_fatal("Error opening lock file: open " + lock_file + ": " + std::strerror(errno));
  {
    struct stat st {};
    if (::fstat(lock_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      log_fatal("Error opening lock file: open " + lock_file + ": not a regular file of this user");
    }
    // A lock file of an older version may be readable by others.
    if ((st.st_mode & 077) != 0) (void)::fchmod(lock_fd, 0600);
  }
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) answer_for_running_service(lock_fd, address_file);
  // From here on the lock is held until the process ends (the descriptor stays open).

  // What a service that ended without a stop left is cleared first: its address is
  // nobody's any more. The run file is read before it goes: its folder is taken over.
  ::unlink(address_file.c_str());
  const std::string run_file = join(*files_dir, kRunFileName);
  std::string kept = KeptRunDir(run_file, env::SystemTempDir()).value_or(std::string());
  ::unlink(run_file.c_str());

  // However the service ends (a kill, a crash), nothing it started keeps running.
  process::end_children_with_parent(SIGKILL);

  std::string binary_dir;
  if (mode == StartMode::Normal) {
    auto dir = env::GetBinaryDirPath();
    if (!dir) log_fatal(dir.error().message());
    binary_dir = *dir;
  }
  // Settings are written here, while no other thread runs, and only read later (the
  // settings are environment variables: a write while another thread reads the
  // environment, as starting a child does, is a race).
  for (const auto& [name, value] : ModeSettings(mode, binary_dir)) env::SetSetting(name, value);

  StartSignalTask();
  // The folder of a service that ended without a stop is kept, with its media records,
  // held before any clean-up (this one, or another service's) could take it.
  if (!kept.empty() && !env::HoldRunDir(kept)) kept.clear();
  cleanOldTempDirs(kept);
  const std::string run_dir = env::InitTempDir(kept);
  env::SetSetting(env::kTempDirPath, run_dir);
  SetRunDirForStop(run_dir);
  // Without it, a later start only makes a new folder: nothing is lost but the records.
  if (!WriteRunFile(run_file, run_dir)) SetRunFileForStop(run_file);
  // Whether audiowaveform runs, found through the search path: the check runs while the
  // store opens and the rest of the start goes on (none of it writes a setting), and its
  // answer is written before the service serves. The thread starts after the signal
  // task, so it keeps SIGINT and SIGTERM blocked.
  std::thread probe_thread;
  bool has_audiowaveform = false;
  try {
    probe_thread = std::thread([&has_audiowaveform] {
      process::Options probe;
      probe.argv = {"audiowaveform", "--help"};
      has_audiowaveform = process::run(probe).ok();
    });
  } catch (const std::system_error&) {
    // No thread to spare: check in line.
    process::Options probe;
    probe.argv = {"audiowaveform", "--help"};
    has_audiowaveform = process::run(probe).ok();
  }
  env::CheckSpace(run_dir);
  initDB();
  detectHardware();
  clearOldVersionCache();
  if (probe_thread.joinable()) probe_thread.join();
  env::SetSetting(env::kHasAudioWaveform, has_audiowaveform ? "true" : "false");
  launchService(address_file);
}

}  // namespace vellmark::client
