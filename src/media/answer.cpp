/*
 * Helpers behind the command answers: system error texts, UTF-8 checking and repair, folder
 * creation, path splitting and complete writes. Both UTF-8 functions walk their input with
 * `utf8_sequence`; one replaces what it finds invalid, the other stops there. The functions that
 * touch the system return an errno value, which `os_error_text` can turn into a message.
 */
#include <unistd.h>
#include "src/media/answer.hpp"

#include <cstring>

namespace morvane {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the message (maybe not into buf).
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg ? msg : "Unknown error") + " (os error " + std::to_string(errnum) + ")";
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do not
// start one. `bad` receives how many bytes form the maximal invalid prefix
// (at least 1) when 0 is returned.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  const unsigned c = byte(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Only the second byte has a narrower range after some lead bytes: E0 and F0 exclude overlong
  // forms, ED excludes surrogates, and F4 excludes values above U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned b = byte(i + k);
    const unsigned l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not part of the bad prefix. For E2 82 41, k is 2 at 41, so E2 82
      // becomes one U+FFFD and 41 is read again as "A".
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    const size_t n = utf8_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 1;
    const size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace morvane

#include <sys/stat.h>
#include <cerrno>

namespace morvane {

int create_dir_all(const std::string& path) {
  if (path.empty()) return 0;
  // `c_str()` would end at the NUL and a different, shorter path would be created.
  if (path.find('\0') != std::string::npos) return EINVAL;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  struct stat st {};
  // Only ENOENT can mean a missing parent. Otherwise a folder that already exists counts as
  // success.
  if (err != ENOENT) {
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return err;
  }
  // Make the parent first, then try again.
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return err;
  // "/a/b" gives "/a", and "/a" gives "/" rather than an empty string.
  parent.resize(slash == 0 ? 1 : slash);
  if (parent == path) return err;
  if (int e = create_dir_all(parent); e != 0) return e;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  err = errno;
  // Someone else may have made the folder since the first try, which is fine too.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

std::optional<std::string_view> last_path_element(std::string_view path) {
  std::optional<std::string_view> last;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view el = path.substr(i, j - i);
    // "a/." gives "a", while a leading "." is kept here and turned into nullopt below if nothing
    // follows it.
    if (!el.empty() && !(el == "." && i != 0)) last = el;
    i = j + 1;
  }
  if (!last || *last == ".." || *last == ".") return std::nullopt;
  return last;
}

int write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the text; the next round goes on from there.
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace morvane
