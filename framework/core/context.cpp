/*
 * Parses, prints and orders version numbers, joins a content security policy into one text, and
 * derives a socket path from an identifier. Version::parse() throws std::invalid_argument on
 * malformed text, and the dotted list it stores in pre is what Version::compare() later walks
 * piece by piece. The functions share no state; only the choice of the socket's directory looks at
 * the file system.
 */
#include "framework/core/context.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

namespace framework {

namespace {

// "0" passes and "01" does not. from_chars reports a value beyond int, such as 2147483648, through
// ec, and stops early at a stray character as in "3x", which the test of p catches.
int parse_number(std::string_view s, const std::string& whole) {
  if (s.empty() || (s.size() > 1 && s[0] == '0'))
    throw std::invalid_argument("invalid version \"" + whole + "\"");
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    throw std::invalid_argument("invalid version \"" + whole + "\"");
  return v;
}

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool valid_ident_list(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    // After a trailing dot start equals the size, so the next round finds an empty identifier and
    // rejects "rc.".
    start = dot + 1;
  }
}

}  // namespace

Version Version::parse(const std::string& text) {
  std::string_view s = text;
  Version v;
  // The build part is cut off first because it may itself contain '-' and dots: "1.2.3-rc.1+a-b"
  // gives build "a-b", then pre "rc.1", then the numbers 1.2.3.
  std::size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (!valid_ident_list(v.build)) throw std::invalid_argument("invalid version \"" + text + "\"");
    s = s.substr(0, plus);
  }
  std::size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (!valid_ident_list(v.pre)) throw std::invalid_argument("invalid version \"" + text + "\"");
    s = s.substr(0, dash);
  }
  std::size_t d1 = s.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : s.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || s.find('.', d2 + 1) != std::string_view::npos)
    throw std::invalid_argument("invalid version \"" + text + "\"");
  v.major = parse_number(s.substr(0, d1), text);
  v.minor = parse_number(s.substr(d1 + 1, d2 - d1 - 1), text);
  v.patch = parse_number(s.substr(d2 + 1), text);
  return v;
}

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// The build part is not compared, so 1.0.0+a and 1.0.0+b count as equal.
int Version::compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version without a pre-release part ranks above one with it.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    std::size_t dx = x.find('.'), dy = y.find('.');
    std::string_view ix = x.substr(0, dx), iy = y.substr(0, dy);
    bool nx = is_numeric(ix), ny = is_numeric(iy);
    int c = 0;
    if (nx && ny) {
      // Digit strings of different length are ordered by length, so 9 ranks below 10 without a
      // conversion that could overflow.
      c = ix.size() != iy.size() ? (ix.size() < iy.size() ? -1 : 1) : ix.compare(iy);
    } else if (nx != ny) {
      c = nx ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = ix.compare(iy);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    bool ex = dx == std::string_view::npos, ey = dy == std::string_view::npos;
    // All identifiers so far were equal, so the list that ends first ranks lower: rc before rc.1.
    if (ex || ey) return ex == ey ? 0 : (ex ? -1 : 1);
    x = x.substr(dx + 1);
    y = y.substr(dy + 1);
  }
}

std::string Context::csp_text() const {
  std::string out;
  for (const auto& [directive, sources] : csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    // A directive without sources is written alone, with no trailing space.
    if (!sources.empty()) out += " " + sources;
  }
  return out;
}

namespace {

std::string socket_name(const std::string& identifier) {
  std::string name = identifier;
  for (char& c : name)
    if (c == '.' || c == '-') c = '_';
  return name + "_si.sock";
}

}  // namespace

std::string single_instance_socket_path(const std::string& identifier) { return "/tmp/" + socket_name(identifier); }

std::string single_instance_socket_path(const std::string& identifier, const char* runtime_dir) {
  struct stat st {};
  // A null or relative path, a missing directory, another owner or any permission bit for group or
  // others leads to the /tmp path: mode 0700 passes, 0750 does not.
  if (runtime_dir && runtime_dir[0] == '/' && ::stat(runtime_dir, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
    std::string dir = runtime_dir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return (dir == "/" ? "" : dir) + "/" + socket_name(identifier);
  }
  return single_instance_socket_path(identifier);
}

}  // namespace framework
