/*
 * Reads, writes, lists, copies and creates files and folders, and reports failure as a text, with
 * nullopt meaning success. There are two families: functions taking a plain path, and the `_at`
 * ones, which reach their target through descriptors from the no-links helpers. Both meet in the
 * same inner steps: read_regular for reading text, list_dir for listing, and replace_file_at for
 * writing. Content is written to a temporary file in the target's folder and renamed into place,
 * so a reader sees the old file or the complete new one. text_file_json stands apart and turns
 * bytes already read into a JSON string.
 */
#include "framework/plugins/fs_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "framework/acl/no_links.hpp"

namespace framework::plugins::fsops {
namespace acl = framework::acl;
namespace {

// Lets a unique_ptr close the folder stream on every return path.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Owns one descriptor and closes it at the end of its scope. Negative values are allowed and not
// closed; the acl helpers return a negated errno, which stays readable in `fd` for the error text.
// Copying is disabled because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// write() may take only part of the data: if 4 of 10 bytes go out, the loop continues with the 6
// left. On false, errno still holds the reason for the caller.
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
  // Appends to `out` without clearing it and without a size limit, unlike read_regular.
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

std::string too_large_text() {
  return "the file is larger than " + std::to_string(kMaxTextFileBytes >> 20) +
         " MiB, more than any text file the application reads";
}

const char* const kNotRegular = "not a regular file (a pipe, a device or a socket is never read as text)";

// Reads an opened descriptor whole when it is a regular file of at most kMaxTextFileBytes. The
// descriptor may have been opened without blocking (a pipe's open does not wait then); its reads block.
std::optional<std::string> read_regular(int fd, std::string& out) {
  out.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno);
  // The type is settled before the size, because st_size says how much there is to read only for a
  // regular file.
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
  if (static_cast<uint64_t>(st.st_size) > kMaxTextFileBytes) return too_large_text();
  const int fl = ::fcntl(fd, F_GETFL);
  // Opening without blocking served only to avoid waiting for a pipe's writer. Now that the file
  // is known to be regular, the flag is removed for the reads.
  if (fl >= 0 && (fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read stops at the bound all the same.
    if (out.size() > kMaxTextFileBytes) {
      out.clear();
      return too_large_text();
    }
  }
}

// The file-creation mask, read without changing it (umask() would, for every thread).
mode_t current_umask() {
  Fd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.fd >= 0 && read_all(fd.fd, text)) {
    auto pos = text.find("Umask:");
    // The line reads like "Umask:" followed by a tab and "0022". Adding 6 skips the label, strtoul
    // skips the tab, and base 8 gives 022. Without that line the usual 022 is assumed.
    if (pos != std::string::npos) return static_cast<mode_t>(std::strtoul(text.c_str() + pos + 6, nullptr, 8));
  }
  return 022;
}

// "/a/b.txt" gives "/a", "/x" gives "/", and a bare "x" gives ".", so the result can be opened as
// a folder in each of these cases.
std::string dir_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "/a/b.txt" gives "b.txt"; a path ending in a slash gives an empty name.
std::string base_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes 12 hex digits from the low 48 bits of one random number. The generator is per thread and
// needs no lock. Uniqueness is not promised here: replace_file_at creates with O_EXCL and tries
// again on a clash.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string out;
  uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) out.push_back(hex[v & 0xF]);
  return out;
}

// replace_file inside an opened folder: the temporary file is made beside `name` in `dfd` and
// renamed over it (a link standing at `name` is replaced, never followed).
std::optional<std::string> replace_file_at(int dfd, const std::string& name, const std::function<bool(int)>& fill,
                                           mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = "." + name + ".tmp-" + random_suffix();
    // O_EXCL makes sure the file is a new one and not something already standing under that name.
    // It starts as 0600, so other users cannot read the content while it is being written.
    fd = ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name clash is worth another attempt; other errors, such as a read-only folder, would
    // just repeat.
    if (fd < 0 && errno != EEXIST) return os_error(errno);
  }
  if (fd < 0) return os_error(EEXIST);
  // Gives up on the temporary file. The error number comes in by value, so close and unlink may
  // overwrite errno without changing the message.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlinkat(dfd, tmp.c_str(), 0);
    return os_error(err);
  };
  // Set beforehand so that a `fill` that returns false without setting errno is still reported as
  // an I/O error and not as error 0.
  errno = EIO;
  if (!fill(fd)) return fail(errno);
  // fchmod is not subject to the umask, so the file gets exactly `mode`; the creation mode would
  // have been masked.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  // The data is forced to disk before the rename. Otherwise a crash could leave the final name
  // pointing at a file whose content had not been stored.
  if (::fsync(fd) != 0) return fail(errno);
  // Some file systems report write errors only at close, so its result counts. `fail` is not used
  // from here on because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return os_error(e);
  }
  // Both names are in the same folder, hence on the same file system, so the rename swaps the file
  // in one step.
  if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dfd, tmp.c_str(), 0);
    return os_error(e);
  }
  return std::nullopt;
}

// Writes through `fill` a temporary file beside `target` and renames it over the target.
// `mode` is given to the new file.
std::optional<std::string> replace_file(const std::string& target, const std::function<bool(int)>& fill,
                                        mode_t mode) {
  Fd dir(::open(dir_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return os_error(errno);
  return replace_file_at(dir.fd, base_of(target), fill, mode);
}

// The entries of an opened folder (takes the stream over).
std::optional<std::string> list_dir(DIR* raw, std::vector<DirEntry>& out) {
  std::unique_ptr<DIR, DirCloser> d(raw);
  // This descriptor belongs to the stream and is closed together with it, so it must not be closed
  // separately.
  int dfd = ::dirfd(d.get());
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // reset in each round because the fstatat calls below may have changed it.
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
    // If the status cannot be read, for instance because the entry was just deleted, the entry is
    // still listed, with its type flags left as constructed.
    if (::fstatat(dfd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_symlink = S_ISLNK(lst.st_mode);
      struct stat st = lst;
      // For a link the type flags describe its target, so a link to a folder is both is_symlink
      // and is_directory. A dangling link falls back to its own status and is neither file nor
      // directory.
      if (entry.is_symlink && ::fstatat(dfd, e->d_name, &st, 0) != 0) st = lst;
      entry.is_directory = S_ISDIR(st.st_mode);
      entry.is_file = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  return std::nullopt;
}

// A link is written through: the file it leads to is replaced, the link stays.
std::optional<std::string> resolve_target(const std::string& path, std::string& target, bool& exists_already,
                                          struct stat& st) {
  // Starts from the answer for a missing file: write to `path` itself, nothing there yet. `st` may
  // be used only when exists_already comes back true.
  target = path;
  exists_already = false;
  struct stat lst {};
  // lstat looks at the entry itself, so a link is recognised as one before it is resolved.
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

// ENOENT, for example, reads "No such file or directory (os error 2)".
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

bool exists(const std::string& path) {
  // Follows links, so a dangling link counts as missing, and so does a path whose status cannot be
  // read for lack of permission.
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// The length of the valid UTF-8 sequence of a character at `p` (of at most `n` bytes), or 0.
inline size_t utf8_sequence(const unsigned char* p, size_t n) {
  // The caller must have at least one byte left. Example: E2 82 AC has a lead byte for length 3,
  // 82 lies in 80..BF and so does AC, so the result is 3. E0 80 80 gives 0, because after E0 the
  // second byte must be at least A0.
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes standing alone, C0 and C1, and F5 upwards cannot begin a character.
    return 0;
  }
  // A character cut off by the end of the data is refused, and the loop below cannot read past the
  // end.
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    const unsigned char c = p[i];
    if (i == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return len;
}

std::string byte_code(unsigned char b) {
  char code[8];
  std::snprintf(code, sizeof code, "0x%02X", b);
  return code;
}

// What a byte is to the answer of a text file: 0 itself, 1 escaped with a backslash (tab, line
// feed, form feed, carriage return, quote, backslash), 2 no text (the other control
// characters), 3 part of a character beyond ASCII.
const std::array<unsigned char, 256> kByteKind = [] {
  std::array<unsigned char, 256> k{};
  // The order matters: the whole control range is marked 2 first, then the few allowed ones are
  // changed to 1. Backspace stays 2, and 0x7F keeps the 0 of ordinary characters.
  for (int b = 0; b < 0x20; ++b) k[b] = 2;
  for (int b : {'\t', '\n', '\f', '\r', '"', '\\'}) k[b] = 1;
  for (int b = 0x80; b < 0x100; ++b) k[b] = 3;
  return k;
}();

}  // namespace

// On success `json` holds a complete JSON string, quotes included; on refusal it stays empty and
// the reason is returned. Positions in the messages count from 0.
std::optional<std::string> text_file_json(std::string_view bytes, std::string& json) {
  json.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // First pass: refuse what is no text, and count the bytes to escape.
  size_t escapes = 0;
  for (size_t i = 0; i < n;) {
    const unsigned char kind = kByteKind[p[i]];
    if (kind == 0) {
      ++i;
    } else if (kind == 1) {
      ++escapes;
      ++i;
    } else if (kind == 2) {
      return "not a text file: it holds control characters (the first, " + byte_code(p[i]) + ", at byte " +
             std::to_string(i) + ")";
    } else {
      const size_t len = utf8_sequence(p + i, n - i);
      if (len == 0)
        return "not a text file: it is not UTF-8 (the first byte that is no UTF-8, " + byte_code(p[i]) +
               ", at byte " + std::to_string(i) + ")";
      // Steps over the whole character, so its later bytes are not taken for the start of another
      // one.
      i += len;
    }
  }
  // Second pass: the text itself, in storage of exactly its size; what lies between two bytes
  // to escape is copied as it is.
  json.resize(n + escapes + 2);
  char* out = json.data();
  *out++ = '"';
  size_t from = 0;
  // `escapes` now counts down, and the scan stops after the last byte to escape. For a"b the size
  // is 3 + 1 + 2 = 6: "a" is copied, then backslash and quote are written, `from` becomes 2, and
  // the copy after the loop adds "b". A text without escapes skips the loop and is copied in one
  // go.
  for (size_t i = 0; i < n && escapes > 0; ++i) {
    if (kByteKind[p[i]] != 1) continue;
    std::memcpy(out, p + from, i - from);
    out += i - from;
    const unsigned char b = p[i];
    *out++ = '\\';
    *out++ = b == '\t' ? 't' : b == '\n' ? 'n' : b == '\f' ? 'f' : b == '\r' ? 'r' : static_cast<char>(b);
    from = i + 1;
    --escapes;
  }
  std::memcpy(out, p + from, n - from);
  out += n - from;
  *out = '"';
  return std::nullopt;
}

std::optional<std::string> read_text_file(const std::string& path, std::string& out) {
  out.clear();
  // Without blocking: opening a pipe would otherwise wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return os_error(errno);
  return read_regular(fd.fd, out);
}

// Appending is also a replacement: the old content is read, and old and new are written together
// to the temporary file. So it is bound by the size limit of read_text_file, and a failure halfway
// leaves the old file as it was.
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
  // An existing file keeps its permission bits, because the rename puts a new file in its place. A
  // new one gets 0666 less the umask: with 022 that is 0644.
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
  DIR* d = ::opendir(path.c_str());
  if (!d) return os_error(errno);
  return list_dir(d, out);
}

std::optional<std::string> make_dir(const std::string& path, bool recursive, mode_t mode) {
  if (path.empty()) return os_error(ENOENT);
  // Without `recursive` a folder that already exists is an error, and so is a missing parent.
  if (!recursive) {
    if (::mkdir(path.c_str(), mode) != 0) return os_error(errno);
    return std::nullopt;
  }
  std::string cur;
  size_t i = 0;
  // Creates one longer prefix per round. For "/a/b" the prefixes are "", which is skipped, then
  // "/a", then "/a/b"; `i` is then 5, past the length of 4, and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      int e = errno;
      struct stat st {};
      // An existing folder, or a link to one, is accepted at any level, so repeating the call
      // succeeds. Anything else under that name is reported as "not a directory".
      if (e == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return os_error(e == EEXIST ? ENOTDIR : e);
    }
  }
  return std::nullopt;
}

// Goes through the same replacement as a write, so a copy that fails halfway leaves the old target
// in place. Copying a file onto itself works too, since the open source descriptor keeps reading
// the old file.
std::optional<std::string> copy_file(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return os_error(errno);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
  if (int fl = ::fcntl(in.fd, F_GETFL); fl >= 0) ::fcntl(in.fd, F_SETFL, fl & ~O_NONBLOCK);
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

// ---- checked paths ----

namespace {

// Streams in pieces with no size limit, since the content is not held in memory. On false, errno
// is left for replace_file_at to report.
bool copy_fd(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(out, buf, static_cast<size_t>(n))) return false;
  }
}

// The folder holding `open` (O_PATH, no links followed) and the entry's own status there.
struct EntryAt {
  // Starts at -1, so an EntryAt that was not filled closes nothing. `st` means something only when
  // `present` is true.
  Fd dir{-1};
  std::string name;
  bool present = false;
  struct stat st {};
};

// A missing entry is no error here: `present` stays false and the caller decides whether it may be
// created. A missing parent folder does fail.
std::optional<std::string> entry_at(const std::string& open, EntryAt& e) {
  const int dfd = acl::open_parent_no_links(open, &e.name);
  if (dfd < 0) return os_error(-dfd);
  // Handed to `e` at once, so the descriptor is closed with it, also when the status call below
  // fails.
  e.dir.fd = dfd;
  if (::fstatat(dfd, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) == 0) {
    e.present = true;
  } else if (errno != ENOENT) {
    return os_error(errno);
  }
  return std::nullopt;
}

}  // namespace

bool exists_at(const std::string& open) {
  // O_PATH only locates the file without opening it for reading, so no read permission on the file
  // itself is needed.
  Fd fd(acl::open_no_links(open, O_PATH));
  return fd.fd >= 0;
}

std::optional<std::string> read_text_file_at(const std::string& open, std::string& out) {
  out.clear();
  Fd fd(acl::open_no_links(open, O_RDONLY | O_NONBLOCK));
  if (fd.fd < 0) return os_error(-fd.fd);
  return read_regular(fd.fd, out);
}

std::optional<std::string> write_text_file_at(const std::string& open, std::string_view data, WriteOptions options) {
  EntryAt e;
  if (auto err = entry_at(open, e)) return err;
  if (e.present && S_ISDIR(e.st.st_mode)) return os_error(EISDIR);
  // The check resolved the links at the end of the path; one found here now (a dangling link,
  // or one put in its place since) is replaced itself.
  const bool present = e.present && !S_ISLNK(e.st.st_mode);
  // A link found here counts as absent, so replacing it requires `create`, and neither its content
  // nor its mode is taken over.
  if (!present && !options.create) return os_error(ENOENT);
  std::string previous;
  if (present && options.append) {
    // Opened relative to the folder already held, and O_NOFOLLOW makes this fail if the entry has
    // become a link since its status was read.
    Fd in(::openat(e.dir.fd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.fd < 0) return os_error(errno);
    if (auto err = read_regular(in.fd, previous)) return err;
  }
  const mode_t mode = present ? (e.st.st_mode & 07777) : (0666 & ~current_umask());
  return replace_file_at(
      e.dir.fd, e.name,
      [&](int fd) {
        return write_all(fd, previous.data(), previous.size()) && write_all(fd, data.data(), data.size());
      },
      mode);
}

std::optional<std::string> read_dir_at(const std::string& open, std::vector<DirEntry>& out) {
  out.clear();
  const int fd = acl::open_no_links(open, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return os_error(-fd);
  // On success the stream owns the descriptor, and list_dir closes both. On failure it is still
  // ours, and errno is saved before close can change it.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  return list_dir(d, out);
}

std::optional<std::string> make_dir_at(const std::string& open, bool recursive, mode_t mode) {
  if (recursive) {
    const int fd = acl::make_dirs_no_links(open, mode);
    // The helper returns a descriptor of the folder, which is not needed here and is closed.
    // Something in the way that is no folder is reported as ENOTDIR, as in make_dir.
    if (fd < 0) return os_error(-fd == EEXIST ? ENOTDIR : -fd);
    ::close(fd);
    return std::nullopt;
  }
  std::string name;
  Fd dir(acl::open_parent_no_links(open, &name));
  if (dir.fd < 0) return os_error(-dir.fd);
  if (::mkdirat(dir.fd, name.c_str(), mode) != 0) return os_error(errno);
  return std::nullopt;
}

// Unlike copy_file, a link standing at the target name is replaced itself and not written through.
// A target that is a folder is refused before anything is written.
std::optional<std::string> copy_file_at(const std::string& from_open, const std::string& to_open) {
  Fd in(acl::open_no_links(from_open, O_RDONLY | O_NONBLOCK));
  if (in.fd < 0) return os_error(-in.fd);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
  if (int fl = ::fcntl(in.fd, F_GETFL); fl >= 0) ::fcntl(in.fd, F_SETFL, fl & ~O_NONBLOCK);
  EntryAt e;
  if (auto err = entry_at(to_open, e)) return err;
  if (e.present && S_ISDIR(e.st.st_mode)) return os_error(EISDIR);
  return replace_file_at(e.dir.fd, e.name, [&](int out) { return copy_fd(in.fd, out); }, st.st_mode & 0777);
}

// With `own` the entry itself is described, so a link yields the link's status, read through its
// parent folder. Otherwise the path is opened with O_PATH, which is enough for fstat and needs no
// read permission on the file.
std::optional<std::string> status_at(const std::string& open, bool own, struct stat& st) {
  if (own) {
    std::string name;
    Fd dir(acl::open_parent_no_links(open, &name));
    if (dir.fd < 0) return os_error(-dir.fd);
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    return std::nullopt;
  }
  Fd fd(acl::open_no_links(open, O_PATH));
  if (fd.fd < 0) return os_error(-fd.fd);
  if (::fstat(fd.fd, &st) != 0) return os_error(errno);
  return std::nullopt;
}

}  // namespace framework::plugins::fsops
