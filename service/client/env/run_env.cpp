#include "service/client/env/run_env.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pwd.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "service/common/log.hpp"

namespace vellmark::env {

namespace stdfs = std::filesystem;
using common::Error;
using common::Result;
using common::Status;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

void PrintErrorLine(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// ---- settings ---------------------------------------------------------------------------

std::string Setting(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

Result<std::string> RequireSetting(std::string_view name) {
  std::string v = Setting(name);
  if (v.empty()) return Error::msg(std::string(name) + " is not set in the environment variables");
  return v;
}

void SetSetting(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

Result<std::string> FFprobePath() { return RequireSetting(kFFprobePath); }
Result<std::string> FFmpegPath() { return RequireSetting(kFFmpegPath); }
Result<std::string> AudioWaveformPath() { return RequireSetting(kAudioWaveformPath); }
Result<std::string> TempDirPath() { return RequireSetting(kTempDirPath); }
bool HasAudioWaveform() { return Setting(kHasAudioWaveform) == "true"; }

size_t ParallelRuns() {
  size_t cap = VELLMARK_MAX_PARALLEL_RUNS;
  const std::string set = Setting("VELLMARK_MAX_PARALLEL_RUNS");
  if (!set.empty()) {
    char* end = nullptr;
    const long long v = std::strtoll(set.c_str(), &end, 10);
    if (end && *end == '\0' && v > 0) cap = static_cast<size_t>(std::min<long long>(v, 1024));
  }
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::max<size_t>(1, std::min(cores, cap));
}

std::string SystemTempDir() {
  std::string dir = Setting("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

// ---- executable folder ------------------------------------------------------------------

Result<std::string> GetBinaryDirPath() {
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::msg("get executable failed: readlink /proc/self/exe: " + ec.message());
  if (exe.is_relative()) exe = stdfs::absolute(exe, ec);
  std::string s = exe.string();
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return Error::msg("get executable failed: no folder in " + s);
  return slash == 0 ? std::string("/") : s.substr(0, slash);
}

// ---- per-run folder ---------------------------------------------------------------------

bool IsRunDirName(std::string_view name) {
  if (name.size() < 4 || name.substr(0, 3) != "mrv") return false;
  return std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// The descriptors of the per-run folders this process holds: each keeps its
// folder's lock until the process ends.
std::mutex g_held_mu;
std::vector<int> g_held;

// Opens `path` as a folder, no link followed, and takes its lock without
// waiting. The descriptor, or -1 with errno set (EWOULDBLOCK: a run holds it).
int lock_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

bool HoldRunDir(const std::string& path) {
  const int fd = lock_folder(path);
  if (fd < 0) return false;
  // The folder locked must still be the one at that path: a clean-up may have
  // removed it between the open and the lock.
  struct stat held {}, there {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &there) != 0 || held.st_dev != there.st_dev ||
      held.st_ino != there.st_ino) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(g_held_mu);
  g_held.push_back(fd);
  return true;
}

Result<std::string> CreateRunDir(const std::string& parent) {
  std::random_device rd;
  std::uniform_int_distribution<uint32_t> dist;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = join(parent, "mrv" + std::to_string(dist(rd)));
    if (::mkdir(path.c_str(), 0700) == 0) {
      // The file-creation mask can only take bits away; make it exactly owner-only.
      ::chmod(path.c_str(), 0700);
      // Held from the start: another service's clean-up removes only folders
      // nobody holds. One that took the new, empty folder first has removed it
      // (or is removing it): another name is drawn.
      if (HoldRunDir(path)) return path;
      continue;
    }
    if (errno != EEXIST) return Error::msg("mkdir " + path + ": " + errno_text(errno));
  }
  return Error::msg("mkdir " + join(parent, "mrv*") + ": too many folders of that name");
}

std::string InitTempDir(const std::string& kept) {
  if (kept.empty()) return InitTempDir();
  common::print_line("初始化缓存");
  common::print_line("Using cache " + kept);
  return kept;
}

std::string InitTempDir() {
  common::print_line("初始化缓存");
  auto dir = CreateRunDir(SystemTempDir());
  if (!dir) {
    PrintErrorLine("初始化缓存失败：" + dir.error().message());
    std::exit(1);
  }
  common::print_line("Using cache " + *dir);
  return *dir;
}

// ---- free space -------------------------------------------------------------------------

Result<FreeSpace> HasMoreThan4GBFree(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Error::msg("statfs " + path + ": " + errno_text(errno));
  FreeSpace fs;
  fs.bytes = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_frsize);
  fs.moreThan4GiB = fs.bytes > 4294967296ULL;
  return fs;
}

std::string SpaceProblem(const std::string& volume, const Result<FreeSpace>& free) {
  if (!free) return "无法获取暂存盘" + volume + "的剩余空间：" + free.error().message();
  if (free->moreThan4GiB) return {};
  return "暂存盘" + volume + "的剩余空间不足，至少需要4GB，当前只有" + std::to_string(free->bytes / 1073741824ULL) +
         "GB（本软件退出后，自动清理自身缓存，不会永久占用4GB）";
}

void CheckSpace(const std::string& runDir) {
  common::print_line("检查暂存盘空间");
  // The volume that holds the per-run folder is the one the media operations fill.
  std::string problem = SpaceProblem(runDir, HasMoreThan4GBFree(runDir));
  if (!problem.empty()) {
    PrintErrorLine(problem);
    std::exit(1);
  }
}

// ---- clean-up of earlier runs -----------------------------------------------------------

void CleanOldTempDirs(const std::string& tempDir) { CleanOldTempDirs(tempDir, std::string()); }

void CleanOldTempDirs(const std::string& tempDir, const std::string& keep) {
  common::print_line("清理旧的临时文件夹");
  DIR* d = ::opendir(tempDir.c_str());
  if (!d) {
    PrintErrorLine("读取临时目录失败: open " + tempDir + ": " + errno_text(errno));
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (IsRunDirName(name)) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  const uid_t me = ::geteuid();
  for (const auto& name : names) {
    std::string path = join(tempDir, name);
    if (path == keep) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Another user's service keeps its own per-run folders; they are not ours to remove.
    if (st.st_uid != me) continue;
    // A run that still goes on holds its folder's lock: that folder stays, without a
    // word (a service of this user with its lock file elsewhere, started with another
    // runtime folder). The lock is kept while the folder is removed.
    const int fd = lock_folder(path);
    if (fd < 0 && errno == EWOULDBLOCK) continue;
    common::print_line("删除旧的临时文件夹: " + path);
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (fd >= 0) ::close(fd);
    if (ec) PrintErrorLine("删除临时文件夹失败 " + path + ": " + ec.message());
  }
}

// ---- user folders -----------------------------------------------------------------------

Result<std::string> UserHomeDir() {
  std::string home = Setting("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Error::msg("$HOME is not defined");
}

Result<std::string> UserCacheDir() {
  std::string xdg = Setting("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  auto home = UserHomeDir();
  if (!home) return home.error();
  return join(*home, ".cache");
}

Status ClearOldVersionCache(const std::string& cacheDir, std::string_view identifier) {
  std::string id(identifier);
  std::string swapped = id;
  if (auto dot = id.find('.'); dot != std::string::npos) swapped = id.substr(dot + 1) + "." + id.substr(0, dot);
  for (const auto& folder : {id, swapped}) {
    std::string path = join(join(cacheDir, folder), "media-proxies");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::error_code ec;
    stdfs::remove_all(path, ec);
    if (ec) return Error::msg("Failed to remove old cache directory " + path + ": " + ec.message());
    common::print_line("Removed old cache directory " + path);
    if (swapped == id) break;
  }
  return std::nullopt;
}

}  // namespace vellmark::env
