#include "framework/plugins/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

namespace framework::plugins::fsops {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads a whole descriptor.
bool read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The file-creation mask, read without changing it (umask() would, for every thread).
mode_t current_umask() {
  Fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.fd >= 0 && read_all(fd.fd, text)) {
    auto pos = text.find("Umask:");
    if (pos != std::string::npos) return static_cast<mode_t>(std::strtoul(text.c_str() + pos + 6, nullptr, 8));
  }
  return 022;
}

std::string dir_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes `data` to a temporary file beside `target` and renames it over the target.
// `mode` is given to the new file.
std::optional<std::string> replace_file(const std::string& target, const std::function<bool(int)>& fill,
                                        mode_t mode) {
  std::string tmpl = dir_of(target) + "/." + base_of(target) + ".tmp-XXXXXX";
  std::unique_ptr<char[]> buf(new char[tmpl.size() + 1]);
  std::memcpy(buf.get(), tmpl.c_str(), tmpl.size() + 1);
  int fd = ::mkostemp(buf.get(), O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string tmp = buf.get();
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(err);
  };
  errno = EIO;
  if (!fill(fd)) return fail(errno);
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return os_error(e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return os_error(e);
  }
  return std::nullopt;
}

// A link is written through: the file it leads to is replaced, the link stays.
std::optional<std::string> resolve_target(const std::string& path, std::string& target, bool& exists_already,
                                          struct stat& st) {
  target = path;
  exists_already = false;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0) {
    if (errno != ENOENT) return os_error(errno);
    return std::nullopt;
  }
  if (S_ISLNK(lst.st_mode)) {
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real)) {
      if (errno != ENOENT) return os_error(errno);
      return std::nullopt;  // a dangling link: the link itself is replaced
    }
    target = real;
    if (::stat(target.c_str(), &st) != 0) return os_error(errno);
  } else {
    st = lst;
  }
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  exists_already = true;
  return std::nullopt;
}

}  // namespace

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool exists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> read_text_file(const std::string& path, std::string& out) {
  out.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!read_all(fd.fd, out)) return os_error(errno);
  return std::nullopt;
}

std::optional<std::string> write_text_file(const std::string& path, std::string_view data, WriteOptions options) {
  if (path.empty()) return os_error(ENOENT);
  std::string target;
  bool present = false;
  struct stat st {};
  if (auto e = resolve_target(path, target, present, st)) return e;
  if (!present && !options.create) return os_error(ENOENT);
  std::string previous;
  if (present && options.append) {
    if (auto e = read_text_file(target, previous)) return e;
  }
  mode_t mode = present ? (st.st_mode & 07777) : (0666 & ~current_umask());
  return replace_file(
      target,
      [&](int fd) {
        return write_all(fd, previous.data(), previous.size()) && write_all(fd, data.data(), data.size());
      },
      mode);
}

std::optional<std::string> read_dir(const std::string& path, std::vector<DirEntry>& out) {
  out.clear();
  std::unique_ptr<DIR, DirCloser> d(::opendir(path.c_str()));
  if (!d) return os_error(errno);
  int dfd = ::dirfd(d.get());
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return os_error(errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    struct stat lst {};
    if (::fstatat(dfd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_symlink = S_ISLNK(lst.st_mode);
      struct stat st = lst;
      if (entry.is_symlink && ::fstatat(dfd, e->d_name, &st, 0) != 0) st = lst;
      entry.is_directory = S_ISDIR(st.st_mode);
      entry.is_file = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  return std::nullopt;
}

std::optional<std::string> make_dir(const std::string& path, bool recursive, mode_t mode) {
  if (path.empty()) return os_error(ENOENT);
  if (!recursive) {
    if (::mkdir(path.c_str(), mode) != 0) return os_error(errno);
    return std::nullopt;
  }
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int e = errno;
      struct stat st {};
      if (e == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return os_error(e == EEXIST ? ENOTDIR : e);
    }
  }
  return std::nullopt;
}

std::optional<std::string> copy_file(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  std::string target;
  bool present = false;
  struct stat tst {};
  if (auto e = resolve_target(to, target, present, tst)) return e;
  return replace_file(
      target,
      [&](int out) {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(in.fd, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return false;
          if (n == 0) return true;
          if (!write_all(out, buf, static_cast<size_t>(n))) return false;
        }
      },
      st.st_mode & 0777);
}

}  // namespace framework::plugins::fsops
