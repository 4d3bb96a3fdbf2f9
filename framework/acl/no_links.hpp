// Opening a checked path so that what was checked is what is used.
//
// A scope check looks at a path's lexical form and at the form with its links resolved, then
// the command opens the path. Opening it again by name would follow whatever links lie on it
// at that moment: a link swapped between the check and the use would lead the command out of
// what was admitted. The commands therefore open the resolved form that the check admitted,
// from the root, following no symbolic link at all (neither on the way nor at the end): if a
// link has appeared anywhere on that path since the check, the open fails with ELOOP.
//
// Where the kernel has openat2, the whole walk is one call (RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS below a descriptor of "/"); otherwise, or when a
// sandbox refuses the call (ENOSYS, EPERM), the path is walked one component at a time with
// O_NOFOLLOW, each component opened relative to the folder opened before it.
//
// A grant of one file works the other way round: resolve_one_file opens the path once, links
// followed, and both what the file is and where it lies come from that one descriptor, so that
// what is checked and what is admitted are one file, however the path is swapped meanwhile.
//
// Header-only: the command handlers outside the framework use it as well.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::acl {

namespace no_links_detail {

// The components of an absolute path ("." and empty ones left out); false for a "..".
inline bool components(std::string_view path, std::vector<std::string>& out) {
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c == "..") return false;
    if (!c.empty() && c != ".") out.emplace_back(c);
    i = j + 1;
  }
  return true;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset(int f) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// -1 unknown, 0 missing (or refused by a sandbox), 1 present.
inline std::atomic<int>& openat2_state() {
  static std::atomic<int> state{-1};
  return state;
}

// An O_PATH descriptor of a folder component: refuses links and what is not a folder.
inline int open_step(int dirfd, const std::string& name) {
  int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return S_ISLNK(st.st_mode) ? -ELOOP : -ENOTDIR;
  }
  return fd;
}

// An O_PATH descriptor must not stand for a link either.
inline int refuse_link(int fd, int flags) {
  if (fd < 0 || !(flags & O_PATH)) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
    int e = S_ISLNK(st.st_mode) ? ELOOP : errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

inline int walk(const std::vector<std::string>& comps, int flags, mode_t mode) {
  Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd < 0) return -errno;
  for (size_t i = 0; i + 1 < comps.size(); ++i) {
    int next = open_step(cur.fd, comps[i]);
    if (next < 0) return next;
    cur.reset(next);
  }
  int fd = ::openat(cur.fd, comps.back().c_str(), flags, mode);
  if (fd < 0) return -errno;
  return refuse_link(fd, flags);
}

}  // namespace no_links_detail

// The lexically normalised form of an absolute path ("." dropped, ".." taking away the
// component before it, repeated "/" collapsed), or nullopt for an empty or relative path or
// one that holds a NUL character.
inline std::optional<std::string> lexical_form(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out;
  for (auto c : parts) out.append("/").append(c);
  if (out.empty()) out = "/";
  return out;
}

// Opens the absolute path `path` following no symbolic link on the way or at its end (see the
// header comment). `flags` are open(2)'s; O_NOFOLLOW and O_CLOEXEC are added. Answers the
// descriptor, or minus the error number (ELOOP when a link lies on the path, EXDEV for "..").
inline int open_no_links(std::string_view path, int flags, mode_t mode = 0) {
  namespace d = no_links_detail;
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return -EINVAL;
  std::vector<std::string> comps;
  if (!d::components(path, comps)) return -EXDEV;
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (comps.empty()) {
    int fd = ::open("/", flags, mode);
    return fd < 0 ? -errno : fd;
  }
  auto& state = d::openat2_state();
  if (state.load(std::memory_order_relaxed) != 0) {
    std::string rel;
    for (const auto& c : comps) rel.append(rel.empty() ? "" : "/").append(c);
    d::Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return -errno;
    struct open_how how {};
    how.flags = static_cast<unsigned>(flags);
    how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = ::syscall(SYS_openat2, root.fd, rel.c_str(), &how, sizeof how);
      if (fd >= 0) {
        state.store(1, std::memory_order_relaxed);
        return d::refuse_link(static_cast<int>(fd), flags);
      }
      const int e = errno;
      // EAGAIN: a rename raced with the walk; EINTR: a signal. Both are worth another try.
      if (e == EAGAIN || e == EINTR) continue;
      if (e == ENOSYS) {
        state.store(0, std::memory_order_relaxed);
        break;
      }
      if (e == EPERM) break;  // perhaps a sandbox's refusal of the call itself: walk instead
      return -e;
    }
  }
  return d::walk(comps, flags, mode);
}

// Opens the folder that holds the last component of `path` (as open_no_links, with O_PATH) and
// gives that component's name; the component itself is not looked at.
inline int open_parent_no_links(std::string_view path, std::string* name) {
  if (path.empty() || path.front() != '/') return -EINVAL;
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.rfind('/');
  std::string_view last = p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return -EINVAL;
  if (name) *name = std::string(last);
  return open_no_links(slash == 0 ? std::string_view("/") : p.substr(0, slash), O_PATH | O_DIRECTORY);
}

// Opens the folder `path` (O_PATH) as open_no_links does, first creating its missing folders one
// by one (mode `mode`, less the creation mask) below the last one that exists. A component that
// exists but is no folder fails with EEXIST when it is `path` itself, else ENOTDIR; a link on
// the way fails with ELOOP.
inline int make_dirs_no_links(std::string_view path, mode_t mode = 0777) {
  namespace d = no_links_detail;
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return -EINVAL;
  int fd = open_no_links(path, O_PATH | O_DIRECTORY);
  if (fd >= 0 || (fd != -ENOENT && fd != -ENOTDIR)) return fd;
  std::vector<std::string> comps;
  if (!d::components(path, comps)) return -EXDEV;
  d::Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (cur.fd < 0) return -errno;
  for (size_t i = 0; i < comps.size(); ++i) {
    const bool last = i + 1 == comps.size();
    int next = d::open_step(cur.fd, comps[i]);
    if (next == -ENOENT) {
      if (::mkdirat(cur.fd, comps[i].c_str(), mode) != 0 && errno != EEXIST) return -errno;
      next = d::open_step(cur.fd, comps[i]);
    }
    if (next == -ENOTDIR && last) return -EEXIST;
    if (next < 0) return next;
    cur.reset(next);
  }
  return cur.release();
}

// One file found by one resolution: the path is opened once (its links followed), and what it
// is and where it lies both come from that one descriptor, so that a link swapped on the path
// meanwhile cannot make what was looked at differ from what is named.
struct OneFile {
  std::string lexical;   // the path as given, lexically normalised (the form that was opened)
  std::string resolved;  // where the opened file lies: absolute, no link on it
  struct stat st {};     // what the opened file is
};

// 0 with `out` filled, else the error number: EINVAL for a path that is not absolute, the
// open's error (ENOENT, ENOTDIR, ELOOP, EACCES...), ENOENT for a file removed meanwhile, EAGAIN
// when the name found no longer leads to the opened file (moved or swapped between the looks).
inline int resolve_one_file(std::string_view path, OneFile& out) {
  namespace d = no_links_detail;
  auto lexical = lexical_form(path);
  if (!lexical) return EINVAL;
  // One descriptor, its links followed once: whatever the path leads to now is what it stands
  // for from here on, however the path changes afterwards. O_PATH opens a pipe without waiting
  // for a writer and needs no right to read.
  d::Fd fd(::open(lexical->c_str(), O_PATH | O_CLOEXEC));
  if (fd.fd < 0) return errno;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return errno;
  if (st.st_nlink == 0) return ENOENT;  // removed since
  // Where that very file lies, as the kernel names it.
  const std::string link = "/proc/self/fd/" + std::to_string(fd.fd);
  std::string where(PATH_MAX + 1, '\0');
  const ssize_t n = ::readlink(link.c_str(), where.data(), where.size());
  if (n < 0) return errno;
  if (static_cast<size_t>(n) >= where.size()) return ENAMETOOLONG;
  where.resize(static_cast<size_t>(n));
  auto resolved = lexical_form(where);
  if (!resolved || *resolved != where) return ENOENT;  // no path of this file system's tree
  // That name, walked without following any link, must lead to the same file: otherwise the
  // file was moved or swapped between the two looks (a name replaced since reads
  // "<name> (deleted)"), and the name would stand for something else.
  d::Fd again(open_no_links(*resolved, O_PATH));
  if (again.fd < 0) return again.fd == -ENOENT || again.fd == -ELOOP || again.fd == -ENOTDIR ? EAGAIN : -again.fd;
  struct stat st2 {};
  if (::fstat(again.fd, &st2) != 0) return errno;
  if (st2.st_dev != st.st_dev || st2.st_ino != st.st_ino) return EAGAIN;
  out.lexical = *lexical;
  out.resolved = *resolved;
  out.st = st;
  return 0;
}

}  // namespace framework::acl
