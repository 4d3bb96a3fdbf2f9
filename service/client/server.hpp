// The HTTP side of the media service: the listener, the router with its route
// table, the cross-origin headers, the WebSocket upgrade and the job protocol.
//
// Every request must carry the run's secret (see OffersSecret): a WebSocket
// opening offers the subprotocol "vellmark.<secret>" (and the service answers
// with it), any other request sends the same value in a Sec-WebSocket-Protocol
// header. A request without it is answered 403 as soon as its head is read.
//
// One job per connection: the page opens a WebSocket on a job route, sends one
// text message (its JSON request), the route's workflow handler runs on the
// connection's own thread and sends its events, and the service then closes
// the TCP connection (no closing handshake).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "service/client/send/send.hpp"
#include "service/common/error.hpp"

namespace vellmark::client {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// A workflow: takes the job's connection and its request message (the bytes of
// the first text message), sends every event itself and returns when the job
// is over. It runs on the connection's own thread.
using Handler = std::function<void(send::Conn&, std::string_view message)>;

// Job routes: exact path -> workflow.
using RouteTable = std::map<std::string, Handler, std::less<>>;

// The echo route, served besides the job routes.
inline constexpr std::string_view kEchoRoute = "/test-ws-endpoint";

// The job routes of the service (routes.cpp). A route joins the table when its
// workflow exists; every path outside the table (and the echo route) is 404.
RouteTable JobRoutes();

// The most bytes a request's head (request line and header fields) may have.
// A longer head is answered 431 and its connection closed; so a connection
// that waits for its head holds at most this much of it.
inline constexpr uint32_t kMaxRequestHeadBytes = 16u << 10;

// How many characters of a request's path a log line carries at most.
inline constexpr size_t kLoggedPathChars = 200;
// A request path as a log line carries it: bytes outside printable ASCII (and
// "%") written as %XX, so no line break or control character reaches the log;
// cut after kLoggedPathChars characters, the cut marked by
// "... (cut: <n> bytes in all)" after them ("... (cut: at least <n> bytes)"
// when `whole` is false: `path` is only the start of one that did not end).
std::string LoggedPath(std::string_view path, bool whole = true);
// The request target of a head's first line as it came ("GET /a?b HTTP/1.1"
// -> "/a?b"), also when the line did not end; empty without one.
std::string_view RawTarget(std::string_view head);

// Whether a peer address is a loopback address (IPv4-mapped IPv6 addresses are
// judged by their IPv4 address).
bool IsLoopback(const asio::ip::address& address);

// ---- the run's secret ----
// Made fresh at each start, printed on standard output ("Secret <hex>") for the
// application that started the service, kept in the address file for a second
// start, and never written to a log.
inline constexpr size_t kSecretBytes = 32;
// The subprotocol that carries it: this prefix, then the secret's hex digits.
inline constexpr std::string_view kSecretProtocolPrefix = "vellmark.";

// A new secret: kSecretBytes random bytes from the system's generator, as
// lower-case hex digits. Throws std::runtime_error when no random bytes can be had.
std::string NewSecret();
// Whether `text` has the form of a secret (2 * kSecretBytes lower-case hex digits).
bool IsSecretText(std::string_view text);
// Whether a request's Sec-WebSocket-Protocol headers (a comma-separated list
// each) offer kSecretProtocolPrefix + `secret`. The secret is compared in
// constant time; an empty `secret` is never offered.
bool OffersSecret(const http::request_header<>& req, std::string_view secret);

// Why a WebSocket opening request is refused: the HTTP status and the reason
// (which goes to the log).
struct UpgradeRefusal {
  http::status status;
  std::string reason;
};

// The upgrader's settings: 1024-byte buffers, the secret's subprotocol, no
// compression, and the origin check. The size of a job's message is bounded by the router
// (ConnectionLimits), which answers an oversized one with an error event.
struct Upgrader {
  std::vector<std::string> admittedOrigins;
  // The run's secret: every request must offer it (OffersSecret). Empty: every
  // request is refused.
  std::string secret;

  // Checks an opening request: 400 for missing or wrong handshake headers,
  // 405 for a method other than GET, 403 for an "Origin" that is present and
  // not admitted. nullopt: the request may be upgraded.
  std::optional<UpgradeRefusal> Check(const http::request<http::string_body>& req) const;
  // Whether the origin check passes ("Origin" absent, or one of the admitted origins).
  bool OriginAllowed(const http::request<http::string_body>& req) const;
};

// Time limits and room for connections that have not yet started a job.
struct ConnectionLimits {
  // A request's head must have arrived this long after the service started
  // waiting for it (after the accept, or after the previous answer on a
  // kept-alive connection). A connection that sends nothing is closed then.
  std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
  // A request's body, and a job's message after the upgrade, must have
  // arrived this long after the head.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  // How many connections may wait for their request at once; beyond that the
  // one that has waited longest is closed. 0: DefaultWaitingCapacity().
  size_t maxWaiting = 0;
  // The most bytes a job's message may have, and the deepest nesting of JSON
  // lists and objects in it. A larger or deeper message is refused with an
  // error event as soon as it is seen to be so, before the rest is read and
  // before anything parses it. 0: DefaultJobMessageLimit() / kMaxJobMessageDepth.
  size_t maxMessageBytes = 0;
  size_t maxMessageDepth = 0;
  // The most bytes all unfinished job messages together may hold (each
  // connection may hold one, for the body time limit). A message that would
  // pass it is refused like an oversized one. 0: kMaxHeldJobMessageBytes.
  size_t maxHeldBytes = 0;
};

// The largest job message is the clip list of a silence delivery: a 10-hour
// recording cut at every 0.1 s silence around 0.2 s of speech gives some
// 240,000 clips of at most 75 bytes each, about 17 MiB. Twice that, with room.
inline constexpr size_t kMaxJobMessageBytes = 32u << 20;
// Room for four of the largest messages arriving at once.
inline constexpr size_t kMaxHeldJobMessageBytes = 128u << 20;
// Job requests nest three or four levels deep.
inline constexpr size_t kMaxJobMessageDepth = 32;

// kMaxJobMessageBytes, or the environment's VELLMARK_MAX_JOB_MESSAGE_BYTES when
// that is a positive whole number (tests set small limits there).
size_t DefaultJobMessageLimit();

// Follows the nesting of JSON lists and objects over a text given in pieces,
// strings (and their escapes) taken into account; for refusing a message that
// nests too deeply before it is parsed.
class JsonDepthScan {
 public:
  // Scans the next piece; false once the depth has gone above `maxDepth`.
  bool feed(std::string_view piece, size_t maxDepth);
  size_t deepest() const { return deepest_; }

 private:
  size_t depth_ = 0;
  size_t deepest_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

// A log line that may come in floods (a refused connection from another
// machine): the first `perInterval` lines of each interval are written, the
// rest only counted, and the count is written as one summary line once its
// interval is over (at the next note() or flush()).
class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(const std::string& line)>;
  RateLimitedLog(size_t perInterval, std::chrono::milliseconds interval, Sink sink);
  void note(const std::string& line, Clock::time_point now = Clock::now());
  void flush(Clock::time_point now = Clock::now());

 private:
  size_t perInterval_;
  std::chrono::milliseconds interval_;
  Sink sink_;
  Clock::time_point start_{};
  size_t written_ = 0;
  size_t suppressed_ = 0;
};

// Routes requests of accepted connections.
class Router {
 public:
  Router(RouteTable jobRoutes, Upgrader upgrader, ConnectionLimits limits = {});

  // Serves one accepted connection until it ends (keep-alive HTTP requests,
  // or one WebSocket). Never throws: every failure ends in a log line.
  void ServeConnection(tcp::socket socket);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Opens a TCP listener on `addr` ("host:port"). An empty host (":0", "") means
// every interface, IPv6 and IPv4; port 0 lets the system choose.
common::Result<std::unique_ptr<tcp::acceptor>> Listen(asio::io_context& io, std::string_view addr);

// The listener's address as "Running on" prints it: "[::]:<port>" for every
// interface, "127.0.0.1:<port>", "[::1]:<port>".
std::string ListenerAddress(const tcp::acceptor& acceptor);

// Accepts connections forever, serving each on a thread of its own. A peer
// that is not on this machine (not a loopback address) is closed at once,
// before anything is read from it. Returns only when the listener fails for
// good (passing temporary failures such as running out of file descriptors
// after a short pause).
common::Error Serve(tcp::acceptor& acceptor, std::shared_ptr<Router> router);

// The io_context of the service's sockets (never run: all operations are synchronous).
asio::io_context& IoContext();

// Prints "启动服务", makes the run's secret, opens the listener on the setting
// `addr`, writes the address and the secret into `addressFilePath`, prints
// "Secret <hex>" and "Running on <address>" and serves. Does not return; a
// failure is a fatal log line (status 1).
[[noreturn]] void launchService(const std::string& addressFilePath);

}  // namespace vellmark::client
