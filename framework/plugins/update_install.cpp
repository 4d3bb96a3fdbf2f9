#include "framework/plugins/update_install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace framework::plugins::update {
namespace stdfs = std::filesystem;

namespace {

std::string sys_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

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

// Does a link at `rel` (relative to the folder) with `target` stay inside the folder,
// read as names alone?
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

bool inside(const stdfs::path& root_canon, const stdfs::path& resolved) {
  auto rel = resolved.lexically_relative(root_canon);
  return !rel.empty() && *rel.begin() != "..";
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() {
    if (a) archive_read_free(a);
  }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() {
    if (a) archive_write_free(a);
  }
};

// Every link of the unpacked tree, followed to its end, lands inside the tree: a link
// that reads as staying inside can still lead out through another link on its way
// ("a" -> ".", then "b" -> "a/a/..").
std::optional<std::string> check_links(const stdfs::path& root) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec), end;
  if (ec) return "cannot read the unpacked update: " + ec.message();
  for (; it != end; it.increment(ec)) {
    if (ec) return "cannot read the unpacked update: " + ec.message();
    if (!it->is_symlink(ec)) continue;
    std::string rel = it->path().lexically_relative(root).string();
    char* real = ::realpath(it->path().c_str(), nullptr);
    if (!real) return "the update package holds a link leading nowhere: " + rel;
    stdfs::path resolved(real);
    std::free(real);
    if (!inside(root, resolved) && resolved != root)
      return "the update package holds a link leading outside: " + rel;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> extract_tar_gz(const std::string& archive_path, const std::string& dest,
                                          const ExtractLimits& limits) {
  std::error_code ec;
  auto root = stdfs::canonical(dest, ec);
  if (ec) return "cannot use the folder " + dest + ": " + ec.message();

  int afd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (afd < 0) return "cannot open the update package: " + sys_error(errno);
  ReadArchive in;
  DiskWriter out;
  if (!in.a || !out.a) {
    ::close(afd);
    return std::string("cannot read the update package: out of memory");
  }
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_fd(in.a, afd, 1 << 16) != ARCHIVE_OK) {
    std::string why = archive_error_string(in.a) ? archive_error_string(in.a) : "unknown";
    ::close(afd);
    return "cannot read the update package: " + why;
  }
  // libarchive's own guards: no "..", never writing through a link that is already on
  // disk (so "s" -> "." followed by "s/t" is refused). Each entry is handed over with the
  // staging folder's absolute path in front (libarchive resolves relative names against
  // the working folder, which belongs to the whole process and must not change under the
  // other threads), so its guard against absolute names cannot be used: the package's own
  // names are refused here when absolute, before that. The modes are set as given (masked
  // below); owners, ACLs and attributes are not restored.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);

  const std::string damaged = "the update package is damaged";
  auto close_in = [&] { ::close(afd); };
  uint64_t total = 0, entries = 0;
  std::optional<std::string> failure;
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(in.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      failure = damaged + " (" + (archive_error_string(in.a) ? archive_error_string(in.a) : "unreadable") + ")";
      break;
    }
    if (++entries > limits.max_entries) {
      failure = "the update package has too many entries";
      break;
    }
    const char* raw_name = archive_entry_pathname(e);
    std::string name = raw_name ? raw_name : "";
    auto rel = safe_name(name);
    if (!rel) {
      failure = "the update package holds an unsafe name: " + name;
      break;
    }
    if (rel->empty()) continue;  // the archive's own top folder ("./")
    // Our own rules on top: no hard links, no devices or other special files, links only
    // to places inside the package.
    if (archive_entry_hardlink(e)) {
      failure = "the update package holds a hard link: " + name;
      break;
    }
    mode_t type = archive_entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      failure = "the update package holds an entry of an unsupported kind: " + name;
      break;
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (!target || !link_stays_inside(*rel, target)) {
        failure = "the update package holds a link leading outside: " + name;
        break;
      }
    }
    if (type == AE_IFREG) {
      total += static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
      if (total > limits.max_total_bytes) {
        failure = "the update package unpacks to more than " + std::to_string(limits.max_total_bytes >> 20) + " MB, more than the application can be";
        break;
      }
    }
    mode_t perm = archive_entry_perm(e) & 0777;
    archive_entry_set_perm(e, type == AE_IFDIR ? (perm | 0700) : (perm | 0600));
    archive_entry_set_uid(e, ::geteuid());
    archive_entry_set_gid(e, ::getegid());
    std::string out_path = (root / *rel).string();
    archive_entry_copy_pathname(e, out_path.c_str());
    r = archive_write_header(out.a, e);
    if (r < ARCHIVE_WARN) {
      failure = "cannot unpack " + name + ": " +
                (archive_error_string(out.a) ? archive_error_string(out.a) : "refused");
      break;
    }
    if (type == AE_IFREG && archive_entry_size(e) > 0) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
          failure = damaged + " (" + (archive_error_string(in.a) ? archive_error_string(in.a) : "unexpected end") + ")";
          break;
        }
        if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN) {
          failure = "cannot write " + out_path + ": " +
                    (archive_error_string(out.a) ? archive_error_string(out.a) : "write failed");
          break;
        }
      }
      if (failure) break;
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) {
      failure = "cannot write " + out_path + ": " +
                (archive_error_string(out.a) ? archive_error_string(out.a) : "write failed");
      break;
    }
  }
  if (archive_write_close(out.a) < ARCHIVE_WARN && !failure)
    failure = std::string("cannot finish unpacking the update: ") +
              (archive_error_string(out.a) ? archive_error_string(out.a) : "failed");
  close_in();
  if (failure) return failure;
  if (auto e = check_links(root)) return e;
  // On disk before the folder is swapped in.
  int dfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = ::syncfs(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0) return "cannot write the unpacked update: " + sys_error(err);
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
                                          const std::string& required_file, const ExtractLimits& limits) {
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

  if (auto e = extract_tar_gz(archive, *staging, limits)) {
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
