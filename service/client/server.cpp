#include "service/client/server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <mutex>
#include <stdexcept>
#include <sys/random.h>
#include <thread>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "process/process.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/settings.hpp"
#include "service/client/startup.hpp"
#include "service/client/waiting.hpp"
#include "service/common/log.hpp"

namespace vellmark::client {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using common::Error;
using common::log_line;
using common::Result;
using common::Status;
using error_code = boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using WebSocket = websocket::stream<tcp::socket>;

namespace {

// No route takes a body: a request that announces one is answered 413 without
// it being stored. Up to this much of it is still read and thrown away before
// the connection closes, so the peer gets to read the answer.
constexpr uint64_t kDiscardedBodyLimit = 16ull << 20;
// A request's head (request line and header fields) may have at most this many
// bytes; the pages' heads have under 2 KiB. The connection's buffer never holds
// more, so every waiting connection holds at most this much of a head.
constexpr uint32_t kHeaderLimit = kMaxRequestHeadBytes;
// After a head over the limit has been answered, up to this much of what the
// peer still sends is read away (into a small buffer on the stack) before the
// close, so that the close does not reset the connection before the peer has
// read the answer.
constexpr uint64_t kDiscardedHeadLimit = 1ull << 20;
constexpr size_t kWebSocketBufferBytes = 1024;
// A connection that held at least this much of a request in memory hands the
// freed memory back to the system when it ends.
constexpr size_t kReleaseAfterBytes = 1u << 20;

// Gives the heap's free memory back to the system. The allocator keeps what a
// thread freed for later use in that thread's arena; after a large request on a
// connection thread that has ended, nobody would use it again.
void release_free_memory() { ::malloc_trim(0); }

// Large blocks (request buffers, bodies, job messages) get pages of their own,
// which go back to the system as soon as they are freed. By default the
// allocator raises this threshold to the size of the largest block freed so
// far, so that after one large request the next ones are carved from the
// threads' heaps and stay resident after the connections have ended.
void keep_large_blocks_apart() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether any "field" header of the request lists `token` (comma-separated, any letter case).
bool has_token(const Request& req, http::field field, std::string_view token) {
  auto range = req.equal_range(field);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (true) {
      auto comma = v.find(',');
      if (iequals(trim(v.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// A Sec-WebSocket-Key must be the Base64 text of 16 bytes.
bool valid_key(std::string_view key) {
  key = trim(key);
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
}

// The path of a request target, without its query ("/a?b" -> "/a"; absolute form accepted).
std::string_view target_path(std::string_view target) {
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

std::string status_text(http::status status) {
  auto r = http::obsolete_reason(status);
  return std::string(r.data(), r.size());
}

// A plain-text error answer ("Bad Request\n").
void set_error(Response& res, http::status status, std::string body) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
}

// The connection of one job, as its workflow writes to it.
class WsConn final : public send::Conn {
 public:
  explicit WsConn(WebSocket& ws) : ws_(ws) {}
  Status WriteText(std::string_view frame) override {
    std::lock_guard lock(mu_);
    error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(frame.data(), frame.size()), ec);
    if (ec) return Error::msg(ec.message());
    return std::nullopt;
  }

 private:
  WebSocket& ws_;
  std::mutex mu_;
};

void close_socket(tcp::socket& s) {
  error_code ec;
  s.close(ec);
}

// Watches a job's connection while the job runs: when the peer has closed it (or
// it failed), calls `onGone` once, from the watch's own thread. The client sends
// nothing after its request, so only the end of the connection counts.
class ClientWatch {
 public:
  ClientWatch(int fd, std::function<void()> onGone) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this, fd, onGone = std::move(onGone)] {
      pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
      for (;;) {
        int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (fds[1].revents) return;  // the job is over
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
          onGone();
          return;
        }
      }
    });
  }
  ~ClientWatch() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      char c = 1;
      while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// After a refusal: ends our side and reads what the peer still sends (a refused
// body) into a small buffer and away, up to kDiscardedBodyLimit, so that closing
// does not reset the connection before the peer has read the answer.
void discard_rest(tcp::socket& s, size_t already, uint64_t limit = kDiscardedBodyLimit) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  char sink[16384];
  uint64_t total = already;
  while (total < limit) {
    size_t n = s.read_some(asio::buffer(sink), ec);
    if (ec) break;
    total += n;
  }
}

}  // namespace

// ---- log lines ----------------------------------------------------------------------------

std::string LoggedPath(std::string_view path, bool whole) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t used = 0;
  for (; used < path.size(); ++used) {
    const unsigned char c = static_cast<unsigned char>(path[used]);
    const bool plain = c > 0x20 && c < 0x7f && c != '%';
    const size_t width = plain ? 1 : 3;
    if (out.size() + width > kLoggedPathChars) break;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  if (used < path.size()) {
    out += whole ? "... (cut: " + std::to_string(path.size()) + " bytes in all)"
                 : "... (cut: at least " + std::to_string(path.size()) + " bytes)";
  }
  return out;
}

std::string_view RawTarget(std::string_view head) {
  const size_t line_end = head.find_first_of("\r\n");
  std::string_view line = head.substr(0, line_end);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) return {};
  line.remove_prefix(space + 1);
  return line.substr(0, line.find(' '));
}

// ---- peers and the upgrader ---------------------------------------------------------------

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// ---- the run's secret ---------------------------------------------------------------------

std::string NewSecret() {
  unsigned char bytes[kSecretBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's generator directly.
    size_t got = 0;
    while (got < sizeof bytes) {
      ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("no random bytes for the service's secret");
      got += static_cast<size_t>(n);
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return hex;
}

bool IsSecretText(std::string_view text) {
  return text.size() == 2 * kSecretBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool OffersSecret(const http::request_header<>& req, std::string_view secret) {
  if (secret.empty()) return false;
  bool offered = false;
  auto range = req.equal_range(http::field::sec_websocket_protocol);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v(it->value().data(), it->value().size());
    while (true) {
      const auto comma = v.find(',');
      std::string_view token = trim(v.substr(0, comma));
      // Subprotocol names are compared exactly (their letter case counts).
      if (token.size() == kSecretProtocolPrefix.size() + secret.size() && token.starts_with(kSecretProtocolPrefix) &&
          CRYPTO_memcmp(token.data() + kSecretProtocolPrefix.size(), secret.data(), secret.size()) == 0) {
        offered = true;
      }
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return offered;
}

bool Upgrader::OriginAllowed(const Request& req) const {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  std::string_view origin = trim(std::string_view(it->value().data(), it->value().size()));
  return std::any_of(admittedOrigins.begin(), admittedOrigins.end(),
                     [&](const std::string& admitted) { return iequals(admitted, origin); });
}

std::optional<UpgradeRefusal> Upgrader::Check(const Request& req) const {
  constexpr std::string_view kNotWebSocket = "websocket: the client is not using the websocket protocol: ";
  if (!has_token(req, http::field::connection, "upgrade")) {
    return UpgradeRefusal{http::status::bad_request,
                          std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!has_token(req, http::field::upgrade, "websocket")) {
    return UpgradeRefusal{http::status::bad_request,
                          std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (req.method_string() != "GET") {
    return UpgradeRefusal{http::status::method_not_allowed, std::string(kNotWebSocket) + "request method is not GET"};
  }
  if (req.version() < 11) {
    return UpgradeRefusal{http::status::bad_request, std::string(kNotWebSocket) + "request is not HTTP/1.1"};
  }
  auto version = req.find(http::field::sec_websocket_version);
  if (version == req.end() || trim(std::string_view(version->value().data(), version->value().size())) != "13") {
    return UpgradeRefusal{http::status::bad_request,
                          "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  if (!OriginAllowed(req)) {
    return UpgradeRefusal{http::status::forbidden, "websocket: request origin not allowed by Upgrader.CheckOrigin"};
  }
  auto key = req.find(http::field::sec_websocket_key);
  if (key == req.end() || !valid_key(std::string_view(key->value().data(), key->value().size()))) {
    return UpgradeRefusal{http::status::bad_request,
                          "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
                          "value of 16-byte in length"};
  }
  return std::nullopt;
}

// ---- job messages -------------------------------------------------------------------------

size_t DefaultJobMessageLimit() {
  const char* v = std::getenv("VELLMARK_MAX_JOB_MESSAGE_BYTES");
  if (v && *v) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (end && *end == '\0' && n > 0 && v[0] != '-') return static_cast<size_t>(std::min<unsigned long long>(n, 1ull << 40));
  }
  return kMaxJobMessageBytes;
}

bool JsonDepthScan::feed(std::string_view piece, size_t maxDepth) {
  for (char c : piece) {
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString_ = true;
        break;
      case '[':
      case '{':
        ++depth_;
        deepest_ = std::max(deepest_, depth_);
        if (depth_ > maxDepth) return false;
        break;
      case ']':
      case '}':
        if (depth_ > 0) --depth_;
        break;
      default:
        break;
    }
  }
  return true;
}

// ---- router -------------------------------------------------------------------------------

struct Router::Impl {
  RouteTable routes;
  Upgrader upgrader;
  ConnectionLimits limits;
  std::unique_ptr<WaitingConnections> waiting;
  // What the unfinished job messages of all connections hold together.
  std::mutex held_mu;
  size_t held_bytes = 0;
  // Requests without the secret may come in floods: the log stays small.
  std::mutex refusals_mu;
  RateLimitedLog refusals{10, std::chrono::seconds(60), [](const std::string& line) { log_line(line); }};

  // Takes `n` bytes of the room for unfinished messages; false (nothing taken)
  // when they do not fit.
  bool take_held(size_t n) {
    std::lock_guard lock(held_mu);
    const size_t most = limits.maxHeldBytes ? limits.maxHeldBytes : kMaxHeldJobMessageBytes;
    if (n > most || held_bytes > most - n) return false;
    held_bytes += n;
    return true;
  }
  void give_held(size_t n) {
    std::lock_guard lock(held_mu);
    held_bytes -= std::min(n, held_bytes);
  }
  void note_refusal(const std::string& line) {
    std::lock_guard lock(refusals_mu);
    refusals.note(line);
  }

  using Wait = WaitingConnections::Wait;
  enum class Next { KeepAlive, Close, Handed };

  void serve(tcp::socket socket);
  Next handle(tcp::socket& socket, Wait& wait, bool loopback, const std::string& peer, Request& req);
  void write(tcp::socket& socket, Response& res, bool keep_alive);
  void websocket_route(tcp::socket socket, Wait& wait, Request& req, std::string_view path, const Handler* handler);
  void echo(WebSocket& ws, Wait& wait);
  void HandleWebSocket(WebSocket& ws, Wait& wait, std::string_view path, const Handler& handler);

  WaitingConnections::Clock::time_point head_deadline() const {
    return WaitingConnections::Clock::now() + limits.headTimeout;
  }
  WaitingConnections::Clock::time_point body_deadline() const {
    return WaitingConnections::Clock::now() + limits.bodyTimeout;
  }
};

Router::Router(RouteTable jobRoutes, Upgrader upgrader, ConnectionLimits limits) : impl_(std::make_shared<Impl>()) {
  impl_->routes = std::move(jobRoutes);
  impl_->upgrader = std::move(upgrader);
  impl_->limits = limits;
  impl_->waiting =
      std::make_unique<WaitingConnections>(limits.maxWaiting ? limits.maxWaiting : DefaultWaitingCapacity());
}

void Router::ServeConnection(tcp::socket socket) {
  try {
    impl_->serve(std::move(socket));
  } catch (const std::exception& e) {
    log_line(std::string("connection failed: ") + e.what());
  } catch (...) {
    log_line("connection failed: unknown failure");
  }
}

void Router::Impl::write(tcp::socket& socket, Response& res, bool keep_alive) {
  res.keep_alive(keep_alive);
  res.prepare_payload();
  error_code ec;
  http::write(socket, res, ec);
}

void Router::Impl::serve(tcp::socket socket) {
  error_code ec;
  auto peer = socket.remote_endpoint(ec);
  const bool loopback = !ec && IsLoopback(peer.address());
  const std::string peer_text = ec ? std::string("unknown peer") : peer.address().to_string();

  // Bounded to the head limit: a head that does not end within it is refused
  // (431) before any more of it is read.
  beast::flat_buffer buffer(kHeaderLimit);
  size_t held = 0;  // the most of a request this connection held in memory
  Wait wait(*waiting, socket.native_handle());
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(0);
    wait.until(head_deadline());
    http::read_header(socket, buffer, parser, ec);
    // Only the head is read of a request without the secret: no body, no upgrade.
    // (A head that announces a body larger than any route takes ends at its
    // length; a secret after it counts as missing: a refusal either way.)
    const bool head_read = !ec || ec == http::error::body_limit;
    if (head_read && loopback && !wait.cut() && !OffersSecret(parser.get(), upgrader.secret)) {
      std::string_view target(parser.get().target().data(), parser.get().target().size());
      // The path only: what the request offered instead of the secret is never written anywhere.
      note_refusal("refused request without the service's secret on " + LoggedPath(target_path(target)));
      Response res{http::status::forbidden, parser.get().version()};
      set_error(res, http::status::forbidden, status_text(http::status::forbidden) + "\n");
      write(socket, res, false);
      break;
    }
    if (!ec && !parser.is_done()) {
      // A body announced without a length (chunked) that turns out empty is still read.
      wait.until(body_deadline());
      http::read(socket, buffer, parser, ec);
    }
    held = std::max({held, buffer.capacity(), parser.get().body().capacity()});
    // Too slow, or room was made for newer connections: closed without an answer.
    if (wait.cut()) break;
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset) break;
    if (ec == http::error::header_limit || (ec == http::error::buffer_overflow && !parser.is_header_done())) {
      // A head longer than any page sends: 431, whoever sent it, and the connection ends.
      // The request line may have been taken from the buffer already (a short line, long fields).
      std::string_view path = target_path({parser.get().target().data(), parser.get().target().size()});
      bool whole = true;
      if (path.empty()) {
        const std::string_view raw(static_cast<const char*>(buffer.data().data()), buffer.size());
        path = target_path(RawTarget(raw));
        // A path that runs to the end of what was read goes on beyond it.
        whole = path.data() + path.size() < raw.data() + raw.size();
      }
      note_refusal("refused request whose head passes " + std::to_string(kHeaderLimit) + " bytes on " +
                   LoggedPath(path, whole));
      Response res{http::status::request_header_fields_too_large, 11};
      set_error(res, http::status::request_header_fields_too_large,
                "431 Request Header Fields Too Large: a request head may have at most " +
                    std::to_string(kHeaderLimit) + " bytes\n");
      write(socket, res, false);
      buffer.consume(buffer.size());
      wait.until(head_deadline());
      discard_rest(socket, 0, kDiscardedHeadLimit);
      break;
    }
    if (ec) {
      // A request the parser refuses ends the connection with 400 (413 for an oversized body).
      Response res{http::status::bad_request, 11};
      const bool body = ec == http::error::body_limit;
      if (body) {
        set_error(res, http::status::payload_too_large, "413 Request Entity Too Large");
      } else {
        set_error(res, http::status::bad_request, "400 Bad Request");
      }
      write(socket, res, false);
      if (body) {
        wait.until(body_deadline());
        discard_rest(socket, buffer.size());
      }
      break;
    }
    Request req = parser.release();
    const bool keep_alive = req.keep_alive();
    Next next = handle(socket, wait, loopback, peer_text, req);
    if (next == Next::Handed) {
      req = {};
      buffer = {};
      if (held >= kReleaseAfterBytes) release_free_memory();
      return;
    }
    if (next == Next::Close || !keep_alive) break;
  }
  wait.done();  // before the descriptor is closed
  socket.shutdown(tcp::socket::shutdown_send, ec);
  close_socket(socket);
  buffer = {};
  if (held >= kReleaseAfterBytes) release_free_memory();
}

Router::Impl::Next Router::Impl::handle(tcp::socket& socket, Wait& wait, bool loopback, const std::string& peer,
                                        Request& req) {
  Response res{http::status::ok, req.version()};
  // Only this machine may talk to the service.
  if (!loopback) {
    log_line("refused request from non-loopback peer " + peer);
    set_error(res, http::status::forbidden, status_text(http::status::forbidden) + "\n");
    write(socket, res, req.keep_alive());
    return Next::KeepAlive;
  }
  if (req.version() >= 11 && req.find(http::field::host) == req.end()) {
    set_error(res, http::status::bad_request, "400 Bad Request: missing required Host header");
    write(socket, res, false);
    return Next::Close;
  }

  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target_path(target);
  const Handler* handler = nullptr;
  bool matched = path == kEchoRoute;
  if (!matched) {
    auto it = routes.find(path);
    if (it != routes.end()) {
      handler = &it->second;
      matched = true;
    }
  }
  if (!matched) {
    set_error(res, http::status::not_found, "404 page not found\n");
    write(socket, res, req.keep_alive());
    return Next::KeepAlive;
  }

  // allowCORS: on every matched route, before its handler.
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  res.set(http::field::access_control_allow_headers, "Content-Type");
  if (req.method_string() == "OPTIONS") {
    write(socket, res, req.keep_alive());
    return Next::KeepAlive;
  }

  if (auto refusal = upgrader.Check(req)) {
    log_line("failed to upgrade connection on " + LoggedPath(path) + ": " + refusal->reason);
    res.set(http::field::sec_websocket_version, "13");
    set_error(res, refusal->status, status_text(refusal->status) + "\n");
    write(socket, res, req.keep_alive());
    return Next::KeepAlive;
  }
  websocket_route(std::move(socket), wait, req, path, handler);
  return Next::Handed;
}

void Router::Impl::websocket_route(tcp::socket socket, Wait& wait, Request& req, std::string_view path,
                                   const Handler* handler) {
  WebSocket ws(std::move(socket));
  // The registration ends before `ws` closes the descriptor, however this returns.
  struct EndWait {
    Wait& wait;
    ~EndWait() { wait.done(); }
  } end_wait{wait};
  // The router bounds the job's message itself (HandleWebSocket): an oversized
  // one gets an error event rather than a bare close.
  ws.read_message_max(0);
  ws.write_buffer_bytes(kWebSocketBufferBytes);
  websocket::permessage_deflate no_compression;
  no_compression.server_enable = false;
  no_compression.client_enable = false;
  ws.set_option(no_compression);
  // The secret's subprotocol was offered (serve): the answer names it, as the protocol requires.
  ws.set_option(websocket::stream_base::decorator([protocol = std::string(kSecretProtocolPrefix) + upgrader.secret](
                                                      websocket::response_type& res) {
    res.erase(http::field::server);
    res.set(http::field::sec_websocket_protocol, protocol);
  }));

  error_code ec;
  ws.accept(req, ec);
  if (ec) {
    log_line("failed to upgrade connection on " + std::string(path) + ": " + ec.message());
  } else if (handler) {
    HandleWebSocket(ws, wait, path, *handler);
  } else {
    echo(ws, wait);
  }
  wait.done();
  // A plain TCP close: no closing handshake.
  close_socket(beast::get_lowest_layer(ws));
}

void Router::Impl::HandleWebSocket(WebSocket& ws, Wait& wait, std::string_view path, const Handler& handler) {
  const size_t max_bytes = limits.maxMessageBytes ? limits.maxMessageBytes : DefaultJobMessageLimit();
  const size_t max_depth = limits.maxMessageDepth ? limits.maxMessageDepth : kMaxJobMessageDepth;
  std::string text;
  beast::flat_buffer piece;
  JsonDepthScan depth;
  error_code ec;
  std::optional<std::string> refusal;
  // The room this message's text takes of what all unfinished messages may hold
  // (its whole capacity), given back once the message is whole, or refused.
  size_t taken = 0;
  struct GiveBack {
    Impl& impl;
    size_t& taken;
    void now() {
      impl.give_held(taken);
      taken = 0;
    }
    ~GiveBack() { now(); }
  } give_back{*this, taken};
  wait.until(body_deadline());
  // Read in pieces: no more than a piece beyond the limit is ever held, and a
  // nesting that goes too deep is seen before the rest arrives.
  do {
    piece.clear();
    const size_t room = std::min<size_t>(64 * 1024, max_bytes + 1 - text.size());
    ws.read_some(piece, room, ec);
    if (ec) break;
    std::string_view got(static_cast<const char*>(piece.data().data()), piece.size());
    if (text.size() + got.size() > max_bytes) {
      refusal = "request too large: a job message may have at most " + std::to_string(max_bytes) + " bytes";
      break;
    }
    if (ws.got_text() && !depth.feed(got, max_depth)) {
      refusal = "request nested too deeply: a job message may nest lists and objects at most " +
                std::to_string(max_depth) + " levels deep";
      break;
    }
    if (text.size() + got.size() > text.capacity()) {
      // The text grows by doubling, up to the limit; the room is taken first.
      const size_t capacity =
          std::min(max_bytes, std::max({text.size() + got.size(), 2 * text.capacity(), size_t{64 * 1024}}));
      const size_t more = capacity - std::min(capacity, taken);
      if (!take_held(more)) {
        refusal = "request too large: the job messages still arriving may hold at most " +
                  std::to_string(limits.maxHeldBytes ? limits.maxHeldBytes : kMaxHeldJobMessageBytes) +
                  " bytes together; try again when the other jobs have started";
        break;
      }
      taken += more;
      text.reserve(capacity);
    }
    text.append(got);
  } while (!ws.is_message_done());
  wait.done();  // the job itself runs without a time limit
  piece = {};
  // Whole or refused: it no longer counts as unfinished (the job may hold its request).
  give_back.now();
  const bool large = text.capacity() >= kReleaseAfterBytes;
  if (ec) {
    log_line("failed to read upstream message: " + ec.message());
    return;
  }
  if (refusal) {
    log_line("refused job message on " + std::string(path) + ": " + *refusal);
    text = {};
    if (large) release_free_memory();
    WsConn conn(ws);
    send::NewErrorSender(conn)(Error::msg(*refusal));
    // The rest of the message is read away, not kept, so the peer can read the event.
    wait.until(body_deadline());
    // The raw bytes still to come are the rest of a message of up to the limit
    // plus its frame headers (a client may send it in many small frames).
    discard_rest(beast::get_lowest_layer(ws), 0, uint64_t{max_bytes} + (max_bytes >> 2) + (1u << 20));
    return;
  }
  if (!ws.got_text()) return;  // a binary request runs nothing
  WsConn conn(ws);
  // The job's child processes form a group: when the client goes away while the
  // job runs, nobody waits for its result any more, and the group is cancelled
  // (its children killed, no new ones started; the failed runs remove what they wrote).
  auto group = std::make_shared<process::Group>();
  process::GroupScope scope(group);
  ClientWatch watch(beast::get_lowest_layer(ws).native_handle(), [group, path = std::string(path)] {
    log_line("client of the job on " + path + " went away: the job is cancelled");
    group->cancel();
  });
  try {
    handler(conn, text);
  } catch (const std::exception& e) {
    log_line("job on " + std::string(path) + " failed unexpectedly: " + e.what());
  } catch (...) {
    log_line("job on " + std::string(path) + " failed unexpectedly");
  }
  watch.stop();
  // A large request was parsed into many small pieces by the job.
  if (large) {
    text = {};
    release_free_memory();
  }
}

void Router::Impl::echo(WebSocket& ws, Wait& wait) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    wait.until(body_deadline());
    ws.read(buffer, ec);
    if (ec) {
      log_line("echo read failed: " + ec.message());
      return;
    }
    ws.text(ws.got_text());
    ws.write(buffer.data(), ec);
    if (ec) {
      log_line("echo write failed: " + ec.message());
      return;
    }
    buffer.consume(buffer.size());
  }
}

// ---- listener -----------------------------------------------------------------------------

asio::io_context& IoContext() {
  // Deliberately never destroyed: connection threads may outlive main's return.
  static auto* io = new asio::io_context();
  return *io;
}

Result<std::unique_ptr<tcp::acceptor>> Listen(asio::io_context& io, std::string_view addr) {
  std::string host;
  std::string_view port_text = "0";
  if (!addr.empty()) {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Error::msg("listen tcp " + std::string(addr) + ": missing port in address");
    host = std::string(addr.substr(0, colon));
    port_text = addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  unsigned long port = 0;
  if (!port_text.empty()) {
    if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        port_text.size() > 5 || (port = std::stoul(std::string(port_text))) > 65535) {
      return Error::msg("listen tcp " + std::string(addr) + ": invalid port");
    }
  }

  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
    candidates.emplace_back(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      candidates.emplace_back(ip, static_cast<unsigned short>(port));
    } else {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, std::string(port_text.empty() ? "0" : port_text), ec);
      if (ec) return Error::msg("listen tcp " + std::string(addr) + ": " + ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint());
    }
  }

  std::string last_error = "no address to listen on";
  for (const auto& ep : candidates) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    error_code ec;
    acceptor->open(ep.protocol(), ec);
    if (ec) {
      last_error = "socket: " + ec.message();
      continue;
    }
    if (ep.address().is_v6() && ep.address().is_unspecified()) acceptor->set_option(asio::ip::v6_only(false), ec);
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(ep, ec);
    if (ec) {
      last_error = "bind: " + ec.message();
      continue;
    }
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      last_error = "listen: " + ec.message();
      continue;
    }
    return acceptor;
  }
  return Error::msg("listen tcp " + std::string(addr) + ": " + last_error);
}

std::string ListenerAddress(const tcp::acceptor& acceptor) {
  error_code ec;
  auto ep = acceptor.local_endpoint(ec);
  if (ec) return {};
  std::string port = std::to_string(ep.port());
  if (ep.address().is_v4()) return ep.address().to_string() + ":" + port;
  return "[" + ep.address().to_string() + "]:" + port;
}

RateLimitedLog::RateLimitedLog(size_t perInterval, std::chrono::milliseconds interval, Sink sink)
    : perInterval_(perInterval), interval_(interval), sink_(std::move(sink)) {}

void RateLimitedLog::flush(Clock::time_point now) {
  if (written_ == 0 && suppressed_ == 0) return;
  if (now - start_ < interval_) return;
  if (suppressed_ > 0) {
    sink_("... and " + std::to_string(suppressed_) + " more like it in " + std::to_string(interval_.count() / 1000) +
          " s (not written one by one)");
  }
  written_ = 0;
  suppressed_ = 0;
}

void RateLimitedLog::note(const std::string& line, Clock::time_point now) {
  flush(now);
  if (written_ == 0 && suppressed_ == 0) start_ = now;
  if (written_ < perInterval_) {
    ++written_;
    sink_(line);
  } else {
    ++suppressed_;
  }
}

common::Error Serve(tcp::acceptor& acceptor, std::shared_ptr<Router> router) {
  std::chrono::milliseconds delay{0};
  // Another machine may knock as often as it likes: the log stays small.
  RateLimitedLog refusals(10, std::chrono::seconds(60), [](const std::string& line) { log_line(line); });
  for (;;) {
    tcp::socket socket(IoContext());
    error_code ec;
    acceptor.accept(socket, ec);
    refusals.flush();
    if (ec) {
      const int v = ec.value();
      const bool temporary = ec.category() == boost::system::system_category() &&
                             (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED ||
                              v == EINTR || v == EAGAIN || v == EPROTO || v == EPERM);
      if (!temporary) return Error::msg(ec.message());
      delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
      log_line("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(delay.count()) + "ms");
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    // Only this machine may talk to the service: another peer is closed before
    // anything of it is read, so it costs neither a thread nor memory.
    auto peer = socket.remote_endpoint(ec);
    if (ec) {  // the peer has gone already
      close_socket(socket);
      continue;
    }
    if (!IsLoopback(peer.address())) {
      refusals.note("refused connection from non-loopback peer " + peer.address().to_string());
      close_socket(socket);
      continue;
    }
    try {
      std::thread([router, s = std::move(socket)]() mutable { router->ServeConnection(std::move(s)); }).detach();
    } catch (const std::exception& e) {
      log_line(std::string("cannot serve connection: ") + e.what());
    }
  }
}

void launchService(const std::string& addressFilePath) {
  common::print_line("启动服务");
  keep_large_blocks_apart();
  std::string secret;
  try {
    secret = NewSecret();
  } catch (const std::exception& e) {
    common::log_fatal(e.what());
  }
  auto router = std::make_shared<Router>(JobRoutes(), Upgrader{AdmittedOrigins(), secret});
  std::string addr = env::Setting(env::kAddr);
  auto acceptor = Listen(IoContext(), addr);
  if (!acceptor) common::log_fatal(acceptor.error().message());
  std::string address = ListenerAddress(**acceptor);
  if (address.empty()) common::log_fatal("listen tcp " + addr + ": the listener has no address");

  // Written before the lines: a second start that finds it can answer at once.
  if (auto err = WriteAddressFile(addressFilePath, address, secret)) common::log_fatal(err->message());
  SetAddressFileForStop(addressFilePath);
  common::print_line("Secret " + secret);
  common::print_line("Running on " + address);

  common::Error err = Serve(**acceptor, router);
  ::unlink(addressFilePath.c_str());
  common::log_fatal(err.message());
}

}  // namespace vellmark::client
