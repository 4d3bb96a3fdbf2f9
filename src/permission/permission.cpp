#include "src/permission/permission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <filesystem>

#include "framework/acl/no_links.hpp"
#include "src/media/answer.hpp"

namespace morvane::permission {

namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i) {
    s.push_back(hex[v & 0xF]);
    v >>= 4;
  }
  return s;
}

}  // namespace

Answer allow_dir(ScopeGrants& scopes, const std::string& path) {
  if (auto err = scopes.allow_fs_dir(path, true)) return Answer::reject(*err);
  return Answer::null();
}

Answer allow_asset_scope(ScopeGrants& scopes, const std::string& path) {
  if (auto err = scopes.allow_asset_dir(path, true)) return Answer::reject(*err);
  return Answer::null();
}

// The endings of the media files a task table may name (the pages' own list, TABLE_MEDIA_ENDINGS).
bool has_media_ending(std::string_view path) {
  static const char* const kEndings[] = {"aac",  "ac3", "alac", "flac", "m4a", "mkv", "mp3",  "ogg",  "wav",  "weba",
                                         "avi",  "dav", "flv",  "m4v",  "mov", "mp4", "mts",  "mxf",  "webm", "wmv",
                                         "ts",   "m2ts", "mpg", "mpeg", "3gp", "opus", "aiff", "aif", "wma"};
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ending(name.substr(dot + 1));
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* e : kEndings)
    if (ending == e) return true;
  return false;
}

Answer allow_file(ScopeGrants& scopes, const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return Answer::value("false");
  framework::acl::OneFile file;
  int e = EAGAIN;
  // A swap between the open and the look at the name found makes it try again; a path that
  // keeps changing under it counts as missing.
  for (int attempt = 0; attempt < 4 && e == EAGAIN; ++attempt) e = framework::acl::resolve_one_file(path, file);
  if (e == EINVAL) return Answer::reject("cannot admit a path that is not absolute: " + path);
  if (e != 0) return Answer::value("false");
  if (!S_ISREG(file.st.st_mode)) return Answer::reject("not a regular file: " + path);
  if (!has_media_ending(file.lexical) || !has_media_ending(file.resolved))
    return Answer::reject("not a media file: " + path);
  std::vector<std::string> forms{file.lexical};
  if (file.resolved != file.lexical) forms.push_back(file.resolved);
  if (auto err = scopes.allow_fs_file(path, forms)) return Answer::reject(*err);
  return Answer::value("true");
}

Answer file_exists(const std::string& path) {
  struct stat st {};
  const bool exists = !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
  return Answer::value(exists ? "true" : "false");
}

Answer file_exists_at(const std::string& open_path) {
  const int fd = framework::acl::open_no_links(open_path, O_PATH);
  if (fd < 0) return Answer::value("false");
  ::close(fd);
  return Answer::value("true");
}

Answer write_text_file(const std::string& path_in, const std::string& text) {
  // An unchecked path: its folder's links are resolved here, the name itself is kept.
  std::string open_path;
  if (!path_in.empty() && path_in.find('\0') == std::string::npos) {
    namespace stdfs = std::filesystem;
    std::error_code ec;
    stdfs::path abs = stdfs::absolute(stdfs::path(path_in), ec).lexically_normal();
    if (!ec) {
      std::string a = abs.string();
      if (path_in.back() == '/' && (a.empty() || a.back() != '/')) a.push_back('/');
      const size_t slash = a.rfind('/');
      const std::string parent = slash == 0 ? std::string("/") : a.substr(0, slash);
      auto resolved = stdfs::weakly_canonical(stdfs::path(parent), ec);
      std::string folder = ec ? parent : resolved.string();
      if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
      open_path = (folder == "/" ? "" : folder) + "/" + a.substr(slash + 1);
    }
  }
  return write_text_file(path_in, text, open_path);
}

Answer write_text_file(const std::string& path_in, const std::string& text, const std::string& open_path) {
  auto failed = [&path_in](int e) { return Answer::reject("failed to write file " + path_in + ": " + os_error_text(e)); };
  if (path_in.empty()) return Answer::reject("failed to write file: " + os_error_text(ENOENT));
  if (path_in.find('\0') != std::string::npos) return failed(EINVAL);
  if (open_path.empty() || open_path.front() != '/') return failed(EINVAL);

  // 1. The containing folder, created with its missing parents; no link is followed on the
  // way, so what the scope check admitted is what is written.
  const size_t slash = path_in.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".")
                          : slash == 0                ? std::string("/")
                                                      : path_in.substr(0, slash);
  const size_t open_slash = open_path.rfind('/');
  const std::string open_dir = open_slash == 0 ? std::string("/") : open_path.substr(0, open_slash);
  const int made = framework::acl::make_dirs_no_links(open_dir, 0777);
  if (made < 0) return Answer::reject("failed to create folder " + dir + ": " + os_error_text(-made));
  if (path_in.back() == '/') {
    ::close(made);
    return failed(EISDIR);
  }
  const std::string base = open_path.substr(open_slash + 1);

  // Everything below works relative to the folder opened once, so the folder cannot be
  // swapped between the checks and the write.
  const int dfd = made;
  struct DirFd {
    int fd;
    ~DirFd() { ::close(fd); }
  } dir_fd{dfd};

  // A symbolic link is never written through: it could lead anywhere.
  struct stat existing {};
  const bool exists = ::fstatat(dfd, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(existing.st_mode)) return failed(ELOOP);
  if (exists && S_ISDIR(existing.st_mode)) return failed(EISDIR);

  // 2. The text goes to a temporary file beside the target, which then takes
  // the target's place: a failure leaves the previous file untouched.
  struct TempAt {
    int dfd;
    int fd = -1;
    std::string name;
    ~TempAt() {
      if (fd >= 0) ::close(fd);
      if (!name.empty()) ::unlinkat(dfd, name.c_str(), 0);
    }
  } tmp{dfd};
  for (int attempt = 0; attempt < 16 && tmp.fd < 0; ++attempt) {
    const std::string candidate = "." + base + ".tmp-" + random_suffix();
    const int fd = ::openat(dfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      tmp.fd = fd;
      tmp.name = candidate;
    } else if (errno != EEXIST) {
      return failed(errno);
    }
  }
  if (tmp.fd < 0) return failed(EEXIST);

  if (const int e = write_all(tmp.fd, text)) return failed(e);
  if (exists && S_ISREG(existing.st_mode)) {
    // Keep the permissions of the file being replaced (best effort).
    (void)::fchmod(tmp.fd, existing.st_mode & 07777);
  }
  if (::fsync(tmp.fd) != 0) return failed(errno);
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return failed(errno);
  // rename replaces a name, never what a link there leads to.
  if (::renameat(dfd, tmp.name.c_str(), dfd, base.c_str()) != 0) return failed(errno);
  tmp.name.clear();
  return Answer::null();
}

Answer open_win_update() {
  // The Windows update settings exist only on Windows; this build starts
  // nothing and says so on standard error.
  const std::string line = "Failed to open Windows Update settings: " + os_error_text(ENOENT) + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return Answer::null();
}

}  // namespace morvane::permission
