#include "framework/plugins/update_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace framework::plugins::update {
namespace stdfs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

struct Gz {
  gzFile f = nullptr;
  ~Gz() {
    if (f) gzclose(f);
  }
  // Reads exactly n bytes; false on a short read or an error.
  bool read(void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      unsigned chunk = static_cast<unsigned>(std::min<size_t>(n, 1u << 20));
      int got = gzread(f, p, chunk);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  bool skip(uint64_t n) {
    char buf[8192];
    while (n > 0) {
      size_t c = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
      if (!read(buf, c)) return false;
      n -= c;
    }
    return true;
  }
};

std::string field(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

bool parse_number(const char* p, size_t n, uint64_t& out) {
  if (static_cast<unsigned char>(p[0]) & 0x80) {  // base-256
    uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
    for (size_t i = 1; i < n; ++i) {
      if (v >> 56) return false;
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    out = v;
    return true;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return false;
    v = v * 8 + static_cast<uint64_t>(p[i] - '0');
    any = true;
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  out = any ? v : 0;
  return true;
}

bool zero_block(const char* b) {
  for (int i = 0; i < 512; ++i)
    if (b[i]) return false;
  return true;
}

bool checksum_ok(const char* b) {
  uint64_t stored = 0;
  if (!parse_number(b + 148, 8, stored)) return false;
  uint64_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
  return sum == stored;
}

// Relative, normalised entry name; nullopt when it would leave the folder.
std::optional<std::string> safe_name(const std::string& name) {
  if (name.empty() || name[0] == '/') return name.empty() ? std::optional<std::string>("") : std::nullopt;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string c = name.substr(i, j - i);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") parts.push_back(c);
    i = j + 1;
  }
  std::string out;
  for (auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Does a link at `rel` (relative to the folder) with `target` stay inside the folder?
bool link_stays_inside(const std::string& rel, const std::string& target) {
  if (target.empty() || target[0] == '/') return false;
  std::vector<std::string> parts;
  auto push = [&](std::string_view path) {
    size_t i = 0;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      std::string c(path.substr(i, j - i));
      if (c == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else if (!c.empty() && c != ".") {
        parts.push_back(c);
      }
      i = j + 1;
    }
    return true;
  };
  auto slash = rel.find_last_of('/');
  if (slash != std::string::npos && !push(std::string_view(rel).substr(0, slash))) return false;
  return push(target);
}

bool inside(const stdfs::path& root_canon, const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::weakly_canonical(p, ec);
  if (ec) return false;
  auto rel = c.lexically_relative(root_canon);
  return !rel.empty() && *rel.begin() != "..";
}

// Parses pax records ("len key=value\n") for path and linkpath.
void read_pax(const std::string& data, std::string& path, std::string& linkpath) {
  size_t i = 0;
  while (i < data.size()) {
    size_t sp = data.find(' ', i);
    if (sp == std::string::npos) return;
    uint64_t len = 0;
    for (size_t k = i; k < sp; ++k) {
      if (data[k] < '0' || data[k] > '9') return;
      len = len * 10 + static_cast<uint64_t>(data[k] - '0');
    }
    if (len == 0 || i + len > data.size()) return;
    std::string rec = data.substr(sp + 1, i + len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.pop_back();
    auto eq = rec.find('=');
    if (eq != std::string::npos) {
      auto key = rec.substr(0, eq);
      if (key == "path") path = rec.substr(eq + 1);
      if (key == "linkpath") linkpath = rec.substr(eq + 1);
    }
    i += len;
  }
}

}  // namespace

std::optional<std::string> extract_tar_gz(const std::string& archive, const std::string& dest,
                                          const ExtractLimits& limits) {
  Gz gz;
  int afd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (afd < 0) return "cannot open the update package: " + sys_error(errno);
  gz.f = gzdopen(afd, "rb");
  if (!gz.f) {
    ::close(afd);
    return std::string("cannot read the update package");
  }
  std::error_code ec;
  auto root = stdfs::canonical(dest, ec);
  if (ec) return "cannot use the folder " + dest + ": " + ec.message();

  const std::string damaged = "the update package is damaged";
  std::string long_name, long_link, pax_path, pax_link;
  uint64_t total = 0, entries = 0;
  char block[512];
  for (;;) {
    if (!gz.read(block, 512)) return damaged + " (unexpected end)";
    if (zero_block(block)) break;
    if (!checksum_ok(block)) return damaged + " (header checksum)";
    if (++entries > limits.max_entries) return std::string("the update package has too many entries");
    uint64_t size = 0;
    if (!parse_number(block + 124, 12, size)) return damaged + " (size)";
    uint64_t mode = 0;
    parse_number(block + 100, 8, mode);
    char type = block[156];
    uint64_t padded = (size + 511) / 512 * 512;

    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      if (size > (1u << 20)) return damaged + " (oversized header)";
      std::string data(static_cast<size_t>(size), '\0');
      if (!gz.read(data.data(), data.size()) || !gz.skip(padded - size)) return damaged + " (unexpected end)";
      if (type == 'L') long_name = field(data.data(), data.size());
      if (type == 'K') long_link = field(data.data(), data.size());
      if (type == 'x') read_pax(data, pax_path, pax_link);
      continue;
    }

    std::string name = field(block, 100);
    std::string prefix = field(block + 345, 155);
    if (std::memcmp(block + 257, "ustar", 5) == 0 && !prefix.empty()) name = prefix + "/" + name;
    if (!long_name.empty()) name = long_name;
    if (!pax_path.empty()) name = pax_path;
    std::string link = field(block + 157, 100);
    if (!long_link.empty()) link = long_link;
    if (!pax_link.empty()) link = pax_link;
    long_name.clear();
    long_link.clear();
    pax_path.clear();
    pax_link.clear();

    auto rel = safe_name(name);
    if (!rel) return "the update package holds an unsafe name: " + name;
    if (rel->empty()) {  // the archive's own top folder ("./")
      if (!gz.skip(padded)) return damaged + " (unexpected end)";
      continue;
    }
    stdfs::path out = root / *rel;
    if (!inside(root, out.parent_path()) && out.parent_path() != root)
      return "the update package writes outside its folder: " + name;
    stdfs::create_directories(out.parent_path(), ec);
    if (ec) return "cannot create " + out.parent_path().string() + ": " + ec.message();

    switch (type) {
      case '0':
      case '\0':
      case '7': {
        total += size;
        if (total > limits.max_total_bytes) return std::string("the update package is too large");
        ::unlink(out.c_str());
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>((mode & 0777) | 0600));
        if (fd < 0) return "cannot create " + out.string() + ": " + sys_error(errno);
        std::vector<char> buf(1 << 16);
        uint64_t left = size;
        while (left > 0) {
          size_t c = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
          if (!gz.read(buf.data(), c)) {
            ::close(fd);
            return damaged + " (unexpected end)";
          }
          size_t off = 0;
          while (off < c) {
            ssize_t w = ::write(fd, buf.data() + off, c - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
              int e = errno;
              ::close(fd);
              return "cannot write " + out.string() + ": " + sys_error(e);
            }
            off += static_cast<size_t>(w);
          }
          left -= c;
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0) return "cannot write " + out.string() + ": " + sys_error(errno);
        // The creation mask must not strip the modes the package gives.
        ::chmod(out.c_str(), static_cast<mode_t>((mode & 0777) | 0600));
        if (!gz.skip(padded - size)) return damaged + " (unexpected end)";
        break;
      }
      case '5': {
        struct stat st {};
        if (::lstat(out.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
          return "the update package holds a folder and a file of one name: " + name;
        if (::mkdir(out.c_str(), 0755) != 0 && errno != EEXIST)
          return "cannot create " + out.string() + ": " + sys_error(errno);
        ::chmod(out.c_str(), static_cast<mode_t>((mode & 0777) | 0700));
        if (!gz.skip(padded)) return damaged + " (unexpected end)";
        break;
      }
      case '2': {
        if (!link_stays_inside(*rel, link)) return "the update package holds a link leading outside: " + name;
        ::unlink(out.c_str());
        if (::symlink(link.c_str(), out.c_str()) != 0)
          return "cannot create " + out.string() + ": " + sys_error(errno);
        if (!gz.skip(padded)) return damaged + " (unexpected end)";
        break;
      }
      default:
        return "the update package holds an entry of an unsupported kind: " + name;
    }
  }
  return std::nullopt;
}

namespace {

// A fresh, unused name beside `dir` (".<name>.<tag>-XXXXXX"), created as an empty folder.
std::optional<std::string> fresh_sibling(const stdfs::path& dir, const std::string& tag, std::string* error) {
  std::string tmpl = (dir.parent_path() / ("." + dir.filename().string() + "." + tag + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    *error = sys_error(errno);
    return std::nullopt;
  }
  return std::string(buf.data());
}

bool writable(const std::string& p, std::string* why) {
  if (::access(p.c_str(), W_OK | X_OK) != 0) {
    *why = sys_error(errno);
    return false;
  }
  return true;
}

}  // namespace

namespace {

stdfs::path app_folder(const std::string& app_dir) {
  stdfs::path app = stdfs::path(app_dir).lexically_normal();
  if (!app.has_filename()) app = app.parent_path();
  return app;
}

}  // namespace

std::optional<std::string> check_installable(const std::string& app_dir) {
  std::error_code ec;
  stdfs::path app = app_folder(app_dir);
  if (!stdfs::is_directory(app, ec)) return "the application folder " + app.string() + " does not exist";
  std::string why;
  if (!writable(app.string(), &why) || !writable(app.parent_path().string(), &why))
    return "cannot install the update: the application folder " + app.string() +
           " cannot be written by this user (" + why + "); the installed version was left as it is";
  return std::nullopt;
}

std::optional<std::string> install_tar_gz(const std::string& archive, const std::string& app_dir,
                                          const std::string& required_file) {
  std::error_code ec;
  if (auto e = check_installable(app_dir)) return e;
  stdfs::path app = app_folder(app_dir);

  std::string err;
  auto staging = fresh_sibling(app, "update", &err);
  if (!staging)
    return "cannot install the update: no folder can be created beside " + app.string() + " (" + err +
           "); the installed version was left as it is";
  auto cleanup = [&](const std::string& p) {
    std::error_code e;
    stdfs::remove_all(p, e);
  };

  if (auto e = extract_tar_gz(archive, *staging)) {
    cleanup(*staging);
    return *e;
  }
  // The package's root: the staging folder, or its one top-level folder.
  stdfs::path root = *staging;
  if (!stdfs::is_regular_file(stdfs::symlink_status(root / required_file, ec))) {
    std::vector<stdfs::path> top;
    for (auto& d : stdfs::directory_iterator(root, ec)) top.push_back(d.path());
    if (top.size() == 1 && stdfs::is_directory(stdfs::symlink_status(top[0], ec))) root = top[0];
  }
  struct stat st {};
  if (::lstat((root / required_file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    cleanup(*staging);
    return "the update package does not hold " + required_file + "; the installed version was left as it is";
  }
  ::chmod(root.c_str(), 0755);

  // Swap: atomically where the file system allows, else with two renames.
  if (::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, app.c_str(), RENAME_EXCHANGE) == 0) {
    cleanup(root.string());  // now holds the previous version
    cleanup(*staging);
    return std::nullopt;
  }
  auto old = fresh_sibling(app, "old", &err);
  if (!old) {
    cleanup(*staging);
    return "cannot install the update: " + err + "; the installed version was left as it is";
  }
  if (::rename(app.c_str(), old->c_str()) != 0) {
    int e = errno;
    cleanup(*old);
    cleanup(*staging);
    return "cannot install the update: " + sys_error(e) + "; the installed version was left as it is";
  }
  if (::rename(root.c_str(), app.c_str()) != 0) {
    int e = errno;
    ::rename(old->c_str(), app.c_str());
    cleanup(*staging);
    return "cannot install the update: " + sys_error(e) + "; the installed version was left as it is";
  }
  cleanup(*old);
  cleanup(*staging);
  return std::nullopt;
}

}  // namespace framework::plugins::update
