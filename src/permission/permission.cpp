#include "src/permission/permission.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "src/media/answer.hpp"

namespace morvane::permission {

namespace {

// Closes a descriptor and removes a temporary file unless released.
struct TempFile {
  int fd = -1;
  std::string path;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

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

Answer file_exists(const std::string& path) {
  struct stat st {};
  const bool exists = !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
  return Answer::value(exists ? "true" : "false");
}

Answer write_text_file(const std::string& path_in, const std::string& text) {
  if (path_in.empty()) return Answer::reject(os_error_text(ENOENT));
  if (path_in.find('\0') != std::string::npos) return Answer::reject(os_error_text(EINVAL));

  // 1. The containing folder, created with its missing parents.
  const size_t slash = path_in.rfind('/');
  if (slash != std::string::npos) {
    const std::string dir = slash == 0 ? std::string("/") : path_in.substr(0, slash);
    if (int e = create_dir_all(dir); e != 0) return Answer::reject(os_error_text(e));
  }
  if (path_in.back() == '/') return Answer::reject(os_error_text(EISDIR));

  // A symbolic link is written through, as opening it would: the new file
  // replaces the link's target, not the link.
  std::string path = path_in;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      path = resolved;
      std::free(resolved);
    } else {
      // A dangling link: write through it in place.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) return Answer::reject(os_error_text(errno));
      if (const int e = write_all(fd, text)) {
        ::close(fd);
        return Answer::reject(os_error_text(e));
      }
      if (::close(fd) != 0) return Answer::reject(os_error_text(errno));
      return Answer::null();
    }
  }

  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) return Answer::reject(os_error_text(EISDIR));

  // 2. The text goes to a temporary file beside the target, which then takes
  // the target's place: a failure leaves the previous file untouched.
  const size_t cut = path.rfind('/');
  const std::string dir = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::string base = cut == std::string::npos ? path : path.substr(cut + 1);
  TempFile tmp;
  for (int attempt = 0; attempt < 16 && tmp.fd < 0; ++attempt) {
    const std::string candidate = dir + "." + base + ".tmp-" + random_suffix();
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      tmp.fd = fd;
      tmp.path = candidate;
    } else if (errno != EEXIST) {
      return Answer::reject(os_error_text(errno));
    }
  }
  if (tmp.fd < 0) return Answer::reject(os_error_text(EEXIST));

  if (const int e = write_all(tmp.fd, text)) return Answer::reject(os_error_text(e));
  if (exists && S_ISREG(existing.st_mode)) {
    // Keep the permissions of the file being replaced (best effort).
    (void)::fchmod(tmp.fd, existing.st_mode & 07777);
  }
  if (::fsync(tmp.fd) != 0) return Answer::reject(os_error_text(errno));
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return Answer::reject(os_error_text(errno));
  if (::rename(tmp.path.c_str(), path.c_str()) != 0) return Answer::reject(os_error_text(errno));
  tmp.path.clear();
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
