/*
 * Works on path strings as pure text and, on top of that, lists, checks, creates and locks things
 * on disk. Join and Dir pass their results through Clean, and the recursive folder walk and folder
 * creation step down or up the tree with them. Disk functions return failures as values, an empty
 * Status meaning success; most messages read "operation path: reason". No state is kept between
 * calls.
 */
#include "service/client/fs/fs.hpp"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace vellmark::fs {

using common::Error;
using common::Result;
using common::Status;

// Lowercases the first letter because the text usually lands after a colon in a longer message, as
// in "open a/b: no such file or directory".
std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string m;
  m.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::msg(std::move(m));
}

// Resolves "." and ".." by text alone, so "a/../../b" becomes "../b": the first ".." removes "a",
// the second has nothing left to remove and is kept. Where "a" is a symbolic link, the kernel may
// resolve the original path to another place.
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of out that a later ".." must not eat into: the root slash, or the
  // leading ".." parts of a relative path.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // A final lone "." was taken by the branch above, so the condition's read of path[r + 1]
      // stays inside the view.
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last component and then its separator: "/a/b" shrinks to "/a", and "/a" to
        // "/", where dotdot stops it.
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, whereas Clean would give ".". A leading slash in b does
  // not restart the path: "a" and "/b" give "a/b".
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return Clean(b);
  if (b.empty()) return Clean(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return Clean(s);
}

std::string Ext(std::string_view path) {
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A dot in a folder name does not count: "a.b/c" has no extension, "x.tar.gz" has ".gz", and
  // ".profile" is all extension.
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return {};
  return std::string(path.substr(dot));
}

// The result can be empty, for instance for "/" or "..", so callers must be ready for that.
std::string SafeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != '/' && c != '\\' && c != '\0') out.push_back(c);
  }
  // Without separators only a name that is "." or ".." as a whole can name a folder
  // other than a file of its own; dots inside a name ("wait...mp4") stay.
  if (out == "." || out == "..") out.clear();
  return out;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  auto slash = path.rfind('/');
  // The slash is kept so that "/x" yields "/" and not ".". A trailing slash counts as a separator
  // too: "a/b/" yields "a/b".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return Clean(dir);
}

bool isHidden(std::string_view name) { return !name.empty() && name[0] == '.'; }

bool exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  // Any other failure, such as a denied search, counts as present. A link whose target is missing
  // counts as absent, since stat follows links.
  return errno != ENOENT;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const {
    if (d) ::closedir(d);
  }
};

// One entry of the walk: look at it without following a link, keep it when it
// is a visible non-folder, descend when it is a folder.
Status walk(const std::string& path, std::vector<std::string>& out) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    // Only non-folders are filtered, so visible files inside a hidden folder are still listed.
    if (!isHidden(Base(path))) out.push_back(path);
    return std::nullopt;
  }
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return PathError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return PathError("readdirent", path, errno);
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  // Closed before descending, so a deep tree does not hold one open descriptor per level.
  dir.reset();
  std::sort(names.begin(), names.end());  // byte order
  for (const auto& name : names) {
    if (auto err = walk(Join(path, name), out)) return err;
  }
  return std::nullopt;
}

}  // namespace

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = Dir(path);
  // The recursion ends at "/", at "." or when Dir no longer shortens the path.
  if (!path.empty() && parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the lstat below may overwrite errno. A folder that appeared in the meantime
    // counts as success, which also covers "a/b/", whose parent step has already made "a/b".
    int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return PathError("mkdir", path, e);
  }
  return std::nullopt;
}

Status CheckOutputDir(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    // ENOTDIR means that a leading part of the path is not a folder, so the output folder cannot
    // exist either.
    if (e == ENOENT || e == ENOTDIR) return Error::msg("output folder does not exist: " + path);
    return Error::wrap("output folder cannot be read: ", PathError("stat", path, e));
  }
  if (!S_ISDIR(st.st_mode)) return Error::msg("output folder is not a folder: " + path);
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    return Error::wrap("output folder is not writable: ", PathError("access", path, errno));
  }
  // The permission bits do not tell everything (a privileged process passes
  // them, an immutable folder or a file system that refuses writes does not):
  // a file is made there and removed again.
  std::string probe = Join(path, ".mrv-write-check-XXXXXX");
  // mkstemp writes the chosen name over the X's in probe, and the unlink below relies on that.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return Error::wrap("output folder is not writable: ", PathError("create a file in", path, errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

Result<std::vector<std::string>> GetFilePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& root : paths) {
    if (auto err = walk(root, out)) return *err;
  }
  return out;
}

Result<std::string> CreateChildOutputDir(const std::string& outputDirPath, const std::string& childOutputDirName) {
  // Every candidate that counts as present makes the next name longer; a folder
  // that cannot be searched makes every candidate count as present, so the
  // search is bounded and then reports what creating the last candidate says.
  constexpr int kMaxTries = 64;
  std::string name = childOutputDirName;
  int counter = 1;
  bool parents_made = false;
  for (int attempt = 0;; ++attempt) {
    const std::string full = Join(outputDirPath, name);
    const bool last = attempt + 1 >= kMaxTries;
    // exists only skips names known to be taken; the mkdir below is what claims one, as it fails
    // if the name is already there. The last try goes to mkdir regardless, to obtain a real error.
    if (last || !exists(full)) {
      if (!parents_made) {
        if (auto err = MkdirAll(outputDirPath, 0777)) return *err;
        parents_made = true;
      }
      if (::mkdir(full.c_str(), 0777) == 0) return full;
      int e = errno;
      // Taken meanwhile (another job reserved it first): try the next name.
      if (e != EEXIST || last) return PathError("mkdir", full, e);
    }
    // Suffixes pile up: "job", "job(1)", "job(1)(2)".
    name += "(" + std::to_string(counter) + ")";
    ++counter;
  }
}

// Numbers are not padded and tm_mon counts from 0: prefix "job" on 5 January at 09:07 gives
// "job_1月5日9时7分". Calls within the same minute give the same name.
std::string GetChildOutputDirName(const std::string& prefix, const std::tm& local) {
  return prefix + "_" + std::to_string(local.tm_mon + 1) + "月" + std::to_string(local.tm_mday) + "日" +
         std::to_string(local.tm_hour) + "时" + std::to_string(local.tm_min) + "分";
}

std::string GetChildOutputDirName(const std::string& prefix) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return GetChildOutputDirName(prefix, local);
}

Status LockFile(int fd) {
  // LOCK_NB makes a lock held elsewhere an immediate error instead of a wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Error::msg(ErrnoText(errno));
  return std::nullopt;
}

// A flock lock belongs to the open file, so unlocking through a duplicated descriptor releases it
// for all of its duplicates.
Status UnlockFile(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return Error::msg(ErrnoText(errno));
  return std::nullopt;
}

}  // namespace vellmark::fs
