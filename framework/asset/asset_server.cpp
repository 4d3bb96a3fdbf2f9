#include "framework/asset/asset_server.hpp"

#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace framework::asset {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---- helpers ----

namespace {

// Accepts decimal digits only, the whole string, within 64 bits. A sign, a space, an empty string
// or an overflow gives false.
bool parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares the full length instead of stopping at the first difference, so the time taken does not
// tell how many leading characters matched.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Handles a single range. Malformed headers and lists of several ranges return the untouched
// default, as does an empty header. With size 1000, "bytes=200-" gives 200..999, "bytes=-300"
// gives 700..999 and "bytes=1000-" is unsatisfiable.
RangeRequest parse_range(std::string_view header, uint64_t size) {
  RangeRequest none;
  header = trim(header);
  if (header.size() < 6 || lower(header.substr(0, 6)) != "bytes=") return none;
  std::string_view set = trim(header.substr(6));
  if (set.find(',') != std::string_view::npos) return none;
  auto dash = set.find('-');
  if (dash == std::string_view::npos) return none;
  std::string_view a = trim(set.substr(0, dash)), b = trim(set.substr(dash + 1));
  RangeRequest out;
  if (a.empty()) {  // suffix: the last N bytes
    uint64_t n = 0;
    if (!parse_u64(b, n)) return none;
    // Zero bytes were asked for, or the file has none. Returning here also keeps size - 1 below
    // from wrapping around.
    if (n == 0 || size == 0) return {RangeKind::Unsatisfiable, {}};
    out.kind = RangeKind::Satisfiable;
    // A suffix longer than the file means the whole file: 500 bytes of a 100-byte file gives
    // 0..99.
    out.range = {n >= size ? 0 : size - n, size - 1};
    return out;
  }
  uint64_t first = 0;
  if (!parse_u64(a, first)) return none;
  uint64_t last = UINT64_MAX;
  if (!b.empty()) {
    if (!parse_u64(b, last)) return none;
    if (last < first) return none;
  }
  // Catches an empty file too, since any first is >= 0, so size - 1 is not computed from zero.
  if (first >= size) return {RangeKind::Unsatisfiable, {}};
  out.kind = RangeKind::Satisfiable;
  out.range = {first, std::min(last, size - 1)};
  return out;
}

std::string content_type_for(std::string_view path) {
  // Only the part after the last slash is searched, so the dot in "/v1.2/README" is not taken for
  // an extension.
  auto slash = path.find_last_of('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = lower(name.substr(dot + 1));
  static const std::pair<const char*, const char*> table[] = {
      {"mp4", "video/mp4"},         {"m4v", "video/mp4"},        {"mov", "video/quicktime"},
      {"webm", "video/webm"},       {"mkv", "video/x-matroska"}, {"avi", "video/x-msvideo"},
      {"flv", "video/x-flv"},       {"ts", "video/mp2t"},        {"mts", "video/mp2t"},
      {"wmv", "video/x-ms-wmv"},    {"mpg", "video/mpeg"},       {"mpeg", "video/mpeg"},
      {"3gp", "video/3gpp"},        {"ogv", "video/ogg"},        {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},         {"aac", "audio/aac"},        {"wav", "audio/wav"},
      {"flac", "audio/flac"},       {"ogg", "audio/ogg"},        {"oga", "audio/ogg"},
      {"opus", "audio/ogg"},        {"wma", "audio/x-ms-wma"},   {"aif", "audio/aiff"},
      {"aiff", "audio/aiff"},       {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},        {"webp", "image/webp"},
      {"bmp", "image/bmp"},         {"svg", "image/svg+xml"},    {"ico", "image/x-icon"},
      {"avif", "image/avif"},       {"tif", "image/tiff"},       {"tiff", "image/tiff"},
      {"dat", "application/octet-stream"}, {"json", "application/json"}, {"txt", "text/plain; charset=utf-8"},
      {"srt", "text/plain; charset=utf-8"}, {"vtt", "text/vtt"},  {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"woff", "font/woff"},       {"woff2", "font/woff2"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "application/octet-stream";
}

// One malformed escape or an encoded NUL rejects the whole string. A '+' stays a '+'.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both hex digits must exist: in "ab%4", i is 2 and the size is 4, so the escape is cut short.
    if (i + 2 >= s.size()) return std::nullopt;
    int h = hex(s[i + 1]), l = hex(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    char c = static_cast<char>(h * 16 + l);
    // A NUL would end the path early in the system calls that take C strings.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    // Decoded output is not scanned again: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

// Slashes are escaped as well, so a path becomes one URL segment: "/a b.mp4" turns into
// "%2Fa%20b.mp4".
std::string percent_encode(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// ---- opening files ----

namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. open_admitted() turns away
// whatever is not a regular file afterwards.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Holds one folder handle at a time and opens the next name relative to it. For "/srv/a.mp4" it
// opens "/", then "srv" as a path handle, then "a.mp4" for reading. The path must start with '/',
// because scanning begins at index 1. Returns a descriptor the caller owns, or -1 with errno set.
int open_components(const std::string& absolute) {
  // From "/" down, each folder opened as a path handle without following a link, then
  // the last component itself.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  size_t i = 1;
  for (;;) {
    size_t j = absolute.find('/', i);
    bool last = j == std::string::npos;
    std::string name = absolute.substr(i, last ? std::string::npos : j - i);
    if (name.empty() || name == "." || name == "..") {
      // The caller hands over a resolved path: such components do not occur.
      ::close(dir);
      errno = ENOENT;
      return -1;
    }
    int next = last ? ::openat(dir, name.c_str(), kReadFlags | O_NOFOLLOW)
                    : ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, because the close that follows may overwrite errno.
    int err = errno;
    ::close(dir);
    if (next < 0) {
      // A link in the middle answers ENOTDIR to O_DIRECTORY | O_NOFOLLOW: say what it is.
      struct stat st {};
      // The prefix up to j names the component that failed. The last component needs no such test,
      // since O_NOFOLLOW alone already reports ELOOP for it. The distinction matters because ELOOP
      // is the errno open_admitted() turns into Forbidden.
      if (err == ENOTDIR && !last && ::fstatat(AT_FDCWD, absolute.substr(0, j).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      errno = err;
      return -1;
    }
    if (last) return next;
    dir = next;
    i = j + 1;
  }
}

}  // namespace

// Tries openat2 first, which checks the whole path in one call, and otherwise walks it by hand. An
// embedded NUL is refused because c_str() would then name a shorter path than the one given.
int open_no_links(const std::string& absolute, bool use_openat2) {
  if (absolute.empty() || absolute[0] != '/' || absolute.find('\0') != std::string::npos) {
    errno = ENOENT;
    return -1;
  }
  if (use_openat2) {
    open_how how{};
    how.flags = static_cast<uint64_t>(kReadFlags);
    // Refuses a link in any component, whereas O_NOFOLLOW would look at the last one only.
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, absolute.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // An older kernel (or a sandbox that filters the call) falls back to the walk below.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
  }
  return open_components(absolute);
}

// Asks the scope three times: about the path as given, about its resolved form and about what the
// descriptor really refers to. Only the Opened status hands a descriptor to the caller, who must
// close it; the other returns leave none open.
OpenedFile open_admitted(const acl::PathScope& scope, const std::string& path) {
  OpenedFile out;
  // Asked before touching the disk, so a path outside the scope gets the same answer whether or
  // not it exists.
  if (!scope.is_allowed(path)) {
    out.status = OpenStatus::Forbidden;
    return out;
  }
  // The file's resolved path, opened with no link followed: a link swapped in after this
  // point makes the open fail instead of leading elsewhere.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return out;
  std::string real = resolved;
  std::free(resolved);
  if (!scope.is_allowed(real)) {
    out.status = OpenStatus::Forbidden;
    return out;
  }
  int fd = open_no_links(real);
  if (fd < 0) {
    // realpath left no links in the path, so ELOOP here means one appeared since.
    if (errno == ELOOP) out.status = OpenStatus::Forbidden;
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // What was opened, by the descriptor's own account: it must be admitted too (a folder
  // on the way may have been moved meanwhile).
  char buf[PATH_MAX + 1];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
  // readlink does not terminate its result, so the string is built from the returned length.
  if (n <= 0 || !scope.is_allowed(std::string(buf, static_cast<size_t>(n)))) {
    ::close(fd);
    out.status = OpenStatus::Forbidden;
    return out;
  }
  // Reads use pread on a regular file, where the non-blocking flag makes no difference.
  out.status = OpenStatus::Opened;
  out.fd = fd;
  return out;
}

// ---- server ----

struct AssetServer::Impl {
  std::shared_ptr<const acl::PathScope> scope;
  Options options;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  uint16_t port = 0;
  // start() writes this and host before the accept thread exists, and they do not change while it
  // runs, so they are read without a lock.
  std::string secret;
  std::string host;  // "127.0.0.1:<port>"
  std::thread accept_thread;
  // Set once by stop() and not cleared again.
  std::atomic<bool> stopping{false};
  bool started = false;

  // Lives in a std::list so that its address stays fixed while its thread holds a raw pointer to
  // it. Once the thread has started, the entry is erased only after a join.
  struct Conn {
    std::thread thread;
    std::mutex mu;  // guards fd: set to -1 before the socket closes
    // A copy of the number for other threads to shut down; the socket object that owns it lives in
    // the connection's thread.
    int fd = -1;
    std::atomic<bool> done{false};
    // Between a whole request and the end of its answer.
    std::atomic<bool> answering{false};
    // The last progress: the connection opened, a request read, a part of an answer sent.
    std::atomic<int64_t> last_ms{0};
    bool ended = false;  // shut down by the server (under conns_mu)
  };
  // Taken before a Conn's mu when both are needed. Connection threads take only their own mu,
  // which is why joining them while holding this lock does not deadlock.
  std::mutex conns_mu;
  std::list<Conn> conns;
  std::atomic<size_t> refused{0};
  std::atomic<size_t> idle_closed{0};
  int64_t last_refusal_log_ms = 0;  // accept thread only
  size_t refusals_unlogged = 0;

  void accept_loop();
  void serve(tcp::socket& sock, Conn& conn);
  void reap_locked(bool all);
  // Shuts down connections without progress for the idle time (under conns_mu).
  void end_idle_locked(int64_t now);
  // Makes room for one more connection; false when there is none (under conns_mu).
  bool make_room_locked(int64_t now);
  void note_refusal(int64_t now, const char* why);
};

namespace {

// Uses the steady clock, so changing the system time neither expires connections nor keeps them
// alive.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Shuts a connection down so that its thread's blocking read or write returns.
void end_connection(AssetServer::Impl::Conn& c) {
  // The lock excludes the moment when the connection's thread clears fd and closes the socket;
  // otherwise the shutdown could hit a descriptor number already reused for something else.
  std::lock_guard fl(c.mu);
  if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  c.ended = true;
}

}  // namespace

namespace {

using Response = http::response<http::empty_body>;

void common_headers(Response& res, const AssetServer::Options& o) {
  res.set(http::field::server, "morvane-asset");
  res.set(http::field::access_control_allow_origin, o.allowed_origin);
  res.set(http::field::vary, "Origin");
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
}

bool send_text(tcp::socket& sock, unsigned version, bool keep_alive, http::status st, std::string_view text,
               const AssetServer::Options& o) {
  http::response<http::string_body> res{st, version};
  res.set(http::field::server, "morvane-asset");
  res.set(http::field::access_control_allow_origin, o.allowed_origin);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::string(text);
  res.keep_alive(keep_alive);
  // Derives Content-Length from the body, so it has to come after the body is set.
  res.prepare_payload();
  beast::error_code ec;
  http::write(sock, res, ec);
  return !ec;
}

}  // namespace

// Each pass of the loop handles one request. "continue" waits for the next request on the same
// connection, while "break" ends it and leaves the closing to the caller. The reads and writes
// block without a timeout of their own and rely on the accept thread to shut the socket down.
void AssetServer::Impl::serve(tcp::socket& sock, Conn& conn) {
  // Marks the connection as busy for one pass. Being a scope object, it clears the mark on every
  // continue, break or exception. The time is stored before the flag drops, so make_room_locked()
  // does not see a waiting connection with an outdated time.
  struct Answering {
    Conn& c;
    explicit Answering(Conn& conn) : c(conn) {
      c.last_ms.store(now_ms());
      c.answering.store(true);
    }
    ~Answering() {
      c.last_ms.store(now_ms());
      c.answering.store(false);
    }
  };
  try {
    // Kept across requests because a read may already have taken in bytes of the next one.
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(4096);
      parser.header_limit(16 * 1024);
      beast::error_code ec;
      http::read(sock, buf, parser, ec);
      // Covers a client that closed, a header or body over its limit, and a shutdown by the accept
      // thread.
      if (ec) break;
      Answering answering(conn);
      const auto& req = parser.get();
      unsigned version = req.version();
      bool keep = req.keep_alive();

      // The server answers only for its own address.
      auto host_hdr = req[http::field::host];
      // The match is exact, port included, so even "localhost" with the right port is refused.
      if (std::string_view(host_hdr.data(), host_hdr.size()) != host) {
        send_text(sock, version, false, http::status::forbidden, "wrong host", options);
        break;
      }
      auto method = req.method();
      if (method != http::verb::get && method != http::verb::head && method != http::verb::options) {
        http::response<http::string_body> res{http::status::method_not_allowed, version};
        res.set(http::field::allow, "GET, HEAD, OPTIONS");
        res.set(http::field::access_control_allow_origin, options.allowed_origin);
        res.keep_alive(false);
        res.prepare_payload();
        http::write(sock, res, ec);
        break;
      }

      // "/<secret>/<encoded path>[?query]"
      std::string_view target(req.target().data(), req.target().size());
      if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
      std::string_view rest;
      bool secret_ok = false;
      // The secret has 64 characters, so the second slash must be at index 65 and the path starts
      // at 66. The size test guarantees that index 65 exists.
      if (target.size() > secret.size() + 1 && target[0] == '/' && target[secret.size() + 1] == '/') {
        secret_ok = same_secret(target.substr(1, secret.size()), secret);
        rest = target.substr(secret.size() + 2);
      }
      // A wrong prefix gets the same answer as a missing file, so the reply does not tell the two
      // apart.
      if (!secret_ok) {
        if (!send_text(sock, version, keep, http::status::not_found, "not found", options) || !keep) break;
        continue;
      }

      if (method == http::verb::options) {
        Response res{http::status::no_content, version};
        common_headers(res, options);
        res.set(http::field::access_control_allow_methods, "GET, HEAD, OPTIONS");
        res.set(http::field::access_control_allow_headers, "Range");
        res.set(http::field::access_control_max_age, "600");
        res.keep_alive(keep);
        http::write(sock, res, ec);
        if (ec || !keep) break;
        continue;
      }

      auto decoded = percent_decode(rest);
      std::optional<std::string> path;
      if (decoded) {
        std::string p = *decoded;
        // A target from url_for("/a") decodes with its leading slash in place, while a plain
        // "/<secret>/a" lost it in the split. Both end up as "/a".
        if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
        path = acl::normalize_absolute(p);
      }
      if (!path) {
        if (!send_text(sock, version, keep, http::status::bad_request, "bad path", options) || !keep) break;
        continue;
      }
      OpenedFile opened = open_admitted(*scope, *path);
      if (opened.status == OpenStatus::Forbidden) {
        if (!send_text(sock, version, keep, http::status::forbidden, acl::forbidden(*path), options) || !keep)
          break;
        continue;
      }
      int fd = opened.fd;
      struct stat st {};
      if (opened.status != OpenStatus::Opened || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        if (!send_text(sock, version, keep, http::status::not_found, "not found", options) || !keep) break;
        continue;
      }
      // Taken once from the open descriptor. The range, the headers and the read loop all work
      // from this number, so bytes appended later are not sent.
      uint64_t size = static_cast<uint64_t>(st.st_size);
      auto range_hdr = req[http::field::range];
      RangeRequest rr = parse_range(std::string_view(range_hdr.data(), range_hdr.size()), size);

      Response res{http::status::ok, version};
      common_headers(res, options);
      res.set(http::field::access_control_expose_headers, "Content-Range, Content-Length, Accept-Ranges");
      res.set(http::field::accept_ranges, "bytes");
      res.keep_alive(keep);
      uint64_t first = 0, count = size;
      if (rr.kind == RangeKind::Unsatisfiable) {
        ::close(fd);
        res.result(http::status::range_not_satisfiable);
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
        res.content_length(0);
        http::response_serializer<http::empty_body> sr{res};
        http::write_header(sock, sr, ec);
        if (ec || !keep) break;
        continue;
      }
      if (rr.kind == RangeKind::Satisfiable) {
        first = rr.range.first;
        // Both ends are inclusive: 200..299 is 100 bytes.
        count = rr.range.last - rr.range.first + 1;
        res.result(http::status::partial_content);
        res.set(http::field::content_range, "bytes " + std::to_string(rr.range.first) + "-" +
                                                std::to_string(rr.range.last) + "/" + std::to_string(size));
      }
      res.set(http::field::content_type, content_type_for(*path));
      res.content_length(count);
      // Only the header goes through the serializer. The body type is empty although
      // Content-Length announces count bytes, because the loop below writes them straight to the
      // socket; HEAD stops after the header.
      http::response_serializer<http::empty_body> sr{res};
      http::write_header(sock, sr, ec);
      bool ok = !ec;
      if (ok && method == http::verb::get) {
        std::vector<char> chunk(256 * 1024);
        uint64_t off = first, left = count;
        while (left > 0) {
          // The offset is passed explicitly, and the last read is cut to what remains: 600 KiB
          // goes out as 256, 256 and 88 KiB when reads come back full.
          ssize_t n = ::pread(fd, chunk.data(), std::min<uint64_t>(left, chunk.size()), static_cast<off_t>(off));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) {  // the file shrank: the answer cannot be completed
            ok = false;
            break;
          }
          asio::write(sock, asio::buffer(chunk.data(), static_cast<size_t>(n)), ec);
          if (ec) {
            ok = false;
            break;
          }
          // Refreshed after each part, so a slow but steady download survives. A single part that
          // takes longer than the idle time does not.
          conn.last_ms.store(now_ms());
          off += static_cast<uint64_t>(n);
          left -= static_cast<uint64_t>(n);
        }
      }
      ::close(fd);
      // After an incomplete body the client would take the next response for the missing bytes, so
      // the connection cannot be reused.
      if (!ok || !keep) break;
    }
  } catch (const std::exception&) {
    // A broken connection ends this connection only.
  }
}

// With all set it waits for every thread, so the caller must shut the sockets down first.
// Otherwise it collects only threads that have finished, and the join is short.
void AssetServer::Impl::reap_locked(bool all) {
  for (auto it = conns.begin(); it != conns.end();) {
    if (all || it->done.load()) {
      if (it->thread.joinable()) it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

// Applies to answering connections too, such as one whose client has stopped reading. The thread
// then fails its blocked call and finishes by itself; a later reap removes the entry.
void AssetServer::Impl::end_idle_locked(int64_t now) {
  const int64_t idle = options.idle_timeout.count();
  for (auto& c : conns) {
    if (c.ended || c.done.load()) continue;
    if (now - c.last_ms.load() >= idle) {
      end_connection(c);
      idle_closed.fetch_add(1);
    }
  }
}

// With a limit of 2 and two waiting connections, the one waiting longest is shut down and the
// answer is true; with both answering it is false. The displaced thread may still be finishing, so
// the list can briefly hold more entries than the limit.
bool AssetServer::Impl::make_room_locked(int64_t now) {
  size_t open = 0;
  Conn* oldest_waiting = nullptr;
  for (auto& c : conns) {
    if (c.ended || c.done.load()) continue;
    ++open;
    if (!c.answering.load() && (!oldest_waiting || c.last_ms.load() < oldest_waiting->last_ms.load()))
      oldest_waiting = &c;
  }
  if (open < options.max_connections) return true;
  if (!oldest_waiting) return false;
  // A connection that is only waiting gives way: idle clients cannot keep the pages out.
  end_connection(*oldest_waiting);
  (void)now;
  return true;
}

void AssetServer::Impl::note_refusal(int64_t now, const char* why) {
  refused.fetch_add(1);
  // At most one line every ten seconds, however many connections are refused.
  ++refusals_unlogged;
  // The first refusal is logged at once. If 50 more follow within ten seconds, they are only
  // counted, and the next one after that prints 51.
  if (last_refusal_log_ms != 0 && now - last_refusal_log_ms < 10000) return;
  std::fprintf(stderr, "asset server: %zu connection(s) refused (%s)\n", refusals_unlogged, why);
  refusals_unlogged = 0;
  last_refusal_log_ms = now;
}

// Does the housekeeping as well as the accepting: every return of poll, by timeout or by a new
// client, first reaps finished threads and ends idle connections.
void AssetServer::Impl::accept_loop() {
  const int lfd = acceptor->native_handle();
  // The idle deadline is checked at least this often.
  const int tick_ms = static_cast<int>(std::clamp<int64_t>(options.idle_timeout.count() / 4, 10, 1000));
  while (!stopping.load()) {
    pollfd pfd{lfd, POLLIN, 0};
    // The timeout is a quarter of the idle time within 10..1000 ms: 2000 ms gives 500, and 30000
    // ms is capped at 1000.
    const int ready = ::poll(&pfd, 1, tick_ms);
    if (stopping.load()) break;
    const int64_t now = now_ms();
    {
      std::lock_guard lock(conns_mu);
      reap_locked(false);
      end_idle_locked(now);
    }
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (pfd.revents & (POLLERR | POLLNVAL)) break;
    // accept4 rather than the acceptor's own accept: the connection must not leak into
    // child processes started meanwhile.
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // stop() may have set the flag since the poll returned, so a connection taken in that window
    // is dropped.
    if (stopping.load()) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) break;  // shut down
      if (errno == EMFILE || errno == ENFILE) note_refusal(now, "no descriptor left");
      // Without descriptors the client stays in the queue and poll returns immediately; the pause
      // keeps this from becoming a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // The lowest free descriptor is the one accept gave: this high, fewer than the
    // reserve are left for the rest of the application.
    rlimit lim{};
    // With a limit of 1024 and a reserve of 64, descriptor 959 is accepted and 960 is refused.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(fd) + static_cast<rlim_t>(options.descriptor_reserve) >= lim.rlim_cur) {
      note_refusal(now, "descriptor reserve");
      ::close(fd);
      continue;
    }
    // Held until the thread is stored in its entry, so no other thread sees a half-built one. It
    // also means the failure branch below removes exactly the entry added here.
    std::lock_guard lock(conns_mu);
    if (!make_room_locked(now)) {
      note_refusal(now, "every connection is answering");
      ::close(fd);
      continue;
    }
    // Blocking from here on; the deadline above ends a connection that makes no progress.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    beast::error_code ec;
    tcp::socket sock(io);
    // On success the socket object owns fd; only on failure must it be closed by hand.
    sock.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    auto& c = conns.emplace_back();
    c.fd = sock.native_handle();
    // Left at zero, the time would make the new connection look long idle at the next check.
    c.last_ms.store(now);
    Conn* cp = &c;
    try {
      c.thread = std::thread([this, cp, s = std::move(sock)]() mutable {
        serve(s, *cp);
        {
          // Clearing fd and closing happen under one lock, so end_connection() finds either a live
          // descriptor or -1.
          std::lock_guard fl(cp->mu);
          cp->fd = -1;
          beast::error_code ec;
          s.shutdown(tcp::socket::shutdown_both, ec);
          s.close(ec);
        }
        // Must come last: it lets the reaper join this thread and erase the entry cp points to.
        cp->done.store(true);
      });
    } catch (const std::exception&) {
      // No thread for it: the socket went with the failed start; forget the entry.
      conns.pop_back();
      note_refusal(now, "no thread");
    }
  }
}

AssetServer::AssetServer(std::shared_ptr<const acl::PathScope> scope, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->scope = std::move(scope);
  impl_->options = std::move(options);
}

AssetServer::~AssetServer() { stop(); }

// A repeated call after success does nothing. Failures up to the listener setup throw with started
// still false, so the call can be tried again.
void AssetServer::start() {
  auto& d = *impl_;
  if (d.started) return;
  if (!d.scope) throw std::runtime_error("asset server: no scope");
  unsigned char raw[32];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so it is repeated until all 32
  // are filled; they become 64 hex digits.
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("asset server: no random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  d.secret.clear();
  for (unsigned char c : raw) {
    d.secret.push_back(digits[c >> 4]);
    d.secret.push_back(digits[c & 15]);
  }
  try {
    d.acceptor.emplace(d.io);
    // Port 0 lets the kernel pick a free one, which is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    // Made here with SOCK_CLOEXEC: the acceptor's own open() leaves the socket to be
    // inherited by every child process the application starts.
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0) throw std::runtime_error(std::strerror(errno));
    beast::error_code aec;
    d.acceptor->assign(ep.protocol(), lfd, aec);
    if (aec) {
      ::close(lfd);
      throw std::runtime_error(aec.message());
    }
    d.acceptor->bind(ep);
    d.acceptor->listen(asio::socket_base::max_listen_connections);
    d.port = d.acceptor->local_endpoint().port();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("asset server: cannot listen on 127.0.0.1: ") + e.what());
  }
  d.host = "127.0.0.1:" + std::to_string(d.port);
  d.started = true;
  d.accept_thread = std::thread([&d] {
    // An exception leaving a thread function would terminate the whole process.
    try {
      d.accept_loop();
    } catch (...) {
    }
  });
}

// The order matters. The listener is shut down to wake the accept thread, and that thread is
// joined so no new connections appear; then the existing ones are shut down and joined. The
// acceptor is closed last, when no thread uses its descriptor any more. A second call, such as the
// destructor's, returns at once.
void AssetServer::stop() {
  auto& d = *impl_;
  if (!d.started || d.stopping.exchange(true)) return;
  if (d.acceptor) ::shutdown(d.acceptor->native_handle(), SHUT_RDWR);
  if (d.accept_thread.joinable()) d.accept_thread.join();
  {
    std::lock_guard lock(d.conns_mu);
    for (auto& c : d.conns) {
      std::lock_guard fl(c.mu);
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    d.reap_locked(true);
  }
  beast::error_code ec;
  if (d.acceptor) d.acceptor->close(ec);
}

uint16_t AssetServer::port() const { return impl_->port; }

// Counts threads that have not finished, including those of connections already shut down.
size_t AssetServer::open_connections() const {
  std::lock_guard lock(impl_->conns_mu);
  size_t n = 0;
  for (auto& c : impl_->conns)
    if (!c.done.load()) ++n;
  return n;
}

size_t AssetServer::refused_connections() const { return impl_->refused.load(); }
size_t AssetServer::idle_closed_connections() const { return impl_->idle_closed.load(); }

std::string AssetServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Contains the secret and the real port, so it is usable only after start().
std::string AssetServer::base_url() const { return origin() + "/" + impl_->secret + "/"; }

std::string AssetServer::url_for(std::string_view path) const { return base_url() + percent_encode(path); }

}  // namespace framework::asset
