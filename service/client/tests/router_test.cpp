// The router and the job protocol, served in this process on a loopback port
// with job routes of the test's own.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "service/client/server.hpp"
#include "service/client/settings.hpp"
#include "service/client/waiting.hpp"
#include "tests/support/vellmark_test.hpp"

using namespace vellmark;
using namespace vellmark::client;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// The secret of the test routers, and the subprotocol that offers it.
const std::string kSecret = std::string(32, 'a') + std::string(32, '7');
// The secret is 32 letters and 32 digits, 64 lowercase hex characters in all, the form
// IsSecretText accepts. This line must stay below kSecret, because the constants of one source
// file are initialised in the order they are written.
const std::string kProtocol = "vellmark." + kSecret;

// Makes the opening of `ws` offer `protocol` (none when empty) and send `origin` (when not empty).
void offer(websocket::stream<tcp::socket>& ws, const std::string& protocol = kProtocol, const std::string& origin = "") {
  // The decorator is stored in the stream and runs only during the handshake, after this function
  // has returned, so it captures copies of both strings. For the same reason offer() has to be
  // called before handshake().
  ws.set_option(websocket::stream_base::decorator([protocol, origin](websocket::request_type& req) {
    // An empty string leaves the header out altogether. A header with an empty value is a
    // different request and has cases of its own further down.
    if (!protocol.empty()) req.set(http::field::sec_websocket_protocol, protocol);
    if (!origin.empty()) req.set(http::field::origin, origin);
  }));
}

// What the test routes saw.
struct Seen {
  // Guards `messages` only. The routes run outside the test's thread, so the list may be touched
  // only with this held.
  std::mutex mu;
  std::vector<std::string> messages;
  // Atomic, so tests read it without the lock. The routers of test_port() and limited_port() all
  // count here, so a test compares it with a value taken just before and not with a fixed number.
  std::atomic<int> calls{0};
};

// The object is built at the first call, and the language makes that first call thread-safe, so
// routes and tests may both come first.
Seen& seen() {
  static Seen s;
  return s;
}

// Serves the test routes once for the whole test program; returns the port.
unsigned short test_port() {
  // The initialiser runs at the first call only, so later calls return the same port without
  // listening again. If it throws, the port stays unset and the next call tries once more.
  static unsigned short port = [] {
    RouteTable routes;
    // Answers each message with three frames: two progress events and a success event whose
    // outputPath is the message's length in bytes. A client can thus tell from the last frame
    // whether the whole message arrived.
    routes.emplace("/job/events", [](send::Conn& conn, std::string_view message) {
      {
        // The inner block releases the lock before anything is sent, so a slow client cannot hold
        // up another route or a test that needs the list.
        std::lock_guard lock(seen().mu);
        seen().messages.emplace_back(message);
      }
      // Counted before the first frame goes out: a client that has read a frame finds its own call
      // already in the counter.
      ++seen().calls;
      auto progress = send::NewProgressSender(conn);
      // Item 1 of 2, half done, is reported with a total progress of 0.25, which the protocol test
      // compares literally.
      progress("a", 1, 2, 0.5);
      progress("a", 2, 2, 1);
      (void)send::SendSuccess(conn, send::NewMediaDelivered(std::to_string(message.size())));
    });
    // Lets a test see what an exception from a workflow does to its connection and to the server.
    routes.emplace("/job/throws", [](send::Conn&, std::string_view) { throw std::runtime_error("boom"); });
    // Port 0 asks the system for a free port, so test programs running side by side do not
    // collide.
    auto acceptor = Listen(IoContext(), "127.0.0.1:0");
    if (!acceptor) throw std::runtime_error(acceptor.error().message());
    // Must be read before the acceptor is moved into the serving thread below; after the move this
    // pointer may no longer be used.
    unsigned short p = (*acceptor)->local_endpoint().port();
    auto router = std::make_shared<Router>(std::move(routes), Upgrader{{"app://localhost"}, kSecret});
    // The thread owns the acceptor and a share of the router, so both outlive this initialiser. It
    // is detached because serving goes on until the test program ends.
    std::thread([a = std::move(*acceptor), router]() mutable { (void)Serve(*a, router); }).detach();
    return p;
  }();
  return port;
}

// A blocking WebSocket client. `io` is declared before `ws` because the stream is built from it
// and must be destroyed first. Destroying the client closes its socket without a closing
// handshake, which one of the later tests uses to make a client go away.
struct WsClient {
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Connects to the shared router of test_port() only. Tests with their own limits do the same
  // steps by hand with their own port.
  void connect(const std::string& path, const std::string& origin = "") {
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), test_port()));
    offer(ws, kProtocol, origin);
    websocket::response_type answer;
    // This overload keeps the server's answer so that its headers can be checked. A refused
    // upgrade throws here, which fails the test.
    ws.handshake(answer, "127.0.0.1", path);
    // The answer names the subprotocol offered.
    EXPECT_EQ(answer[http::field::sec_websocket_protocol], kProtocol);
  }
  // Reads text frames until the connection ends; returns them and the ending error.
  std::vector<std::string> read_all(boost::system::error_code& end) {
    std::vector<std::string> frames;
    for (;;) {
      // A new buffer for each frame: read() appends to what the buffer holds, so a shared one
      // would run the frames together.
      beast::flat_buffer b;
      ws.read(b, end);
      // Any error ends the loop, a clean close as well as a dropped connection. The caller gets it
      // in `end` and decides which one it expected.
      if (end) return frames;
      frames.push_back(beast::buffers_to_string(b.data()));
    }
  }
};

// One plain HTTP request, offering the secret unless `protocol` says otherwise; returns the response.
http::response<http::string_body> http_request(http::verb verb, const std::string& path,
                                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                                               const std::string& protocol = kProtocol) {
  // Each call opens its own connection and drops it on return, so no request depends on what an
  // earlier one left behind.
  boost::asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), test_port()));
  http::request<http::string_body> req{verb, path, 11};
  req.set(http::field::host, "127.0.0.1");
  if (!protocol.empty()) req.set(http::field::sec_websocket_protocol, protocol);
  // set() replaces a header of the same name, so entries here win over the host and subprotocol
  // set above, and of two entries with one name the later stays.
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return res;
}

}  // namespace

TEST(RouterPeers, LoopbackOnlyWithMappedAddressesUnwrapped) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},        {"127.5.6.7", true},        {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", false}, {"10.0.0.1", false},
      {"192.0.2.2", false},       {"fe80::1", false},         {"::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopback(boost::asio::ip::make_address(c.address)), c.loopback) << c.address;
}

TEST(RouterUpgrader, RefusalsAndTheirStatuses) {
  // Builds an upgrade request that passes every check. Each case then changes one thing, so a
  // refusal can come from that change alone.
  auto make = [](http::verb verb) {
    http::request<http::string_body> req{verb, "/x", 11};
    req.set(http::field::host, "localhost");
    // Upgrade stands second in a list on purpose: the header has to be searched for the token, not
    // compared as a whole.
    req.set(http::field::connection, "keep-alive, Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    // 24 base64 characters with two padding signs stand for 16 bytes, the length a key must have.
    // The short key in the cases below has 8 characters with one padding sign, so 5 bytes.
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return req;
  };
  // No secret is given and the requests carry none, yet they pass: Check() judges the handshake
  // and the origin and leaves the secret to OffersSecret().
  Upgrader up{{"app://localhost", "http://127.0.0.1:5173"}};
  // An absent Origin header is admitted, while a present but empty one is refused as forbidden in
  // the cases below.
  EXPECT_FALSE(up.Check(make(http::verb::get)));

  struct Case {
    const char* what;
    std::function<void(http::request<http::string_body>&)> change;
    // nullopt means the request must be admitted.
    std::optional<http::status> status;
  } cases[] = {
      {"no Connection upgrade", [](auto& r) { r.set(http::field::connection, "keep-alive"); }, http::status::bad_request},
      {"no Upgrade header", [](auto& r) { r.erase(http::field::upgrade); }, http::status::bad_request},
      {"POST", [](auto& r) { r.method(http::verb::post); }, http::status::method_not_allowed},
      {"wrong version", [](auto& r) { r.set(http::field::sec_websocket_version, "8"); }, http::status::bad_request},
      {"key not 16 bytes", [](auto& r) { r.set(http::field::sec_websocket_key, "c2hvcnQ="); }, http::status::bad_request},
      {"no key", [](auto& r) { r.erase(http::field::sec_websocket_key); }, http::status::bad_request},
      {"foreign origin", [](auto& r) { r.set(http::field::origin, "https://example.com"); }, http::status::forbidden},
      {"empty origin", [](auto& r) { r.set(http::field::origin, ""); }, http::status::forbidden},
      {"admitted origin", [](auto& r) { r.set(http::field::origin, "app://localhost"); }, std::nullopt},
      {"second admitted origin", [](auto& r) { r.set(http::field::origin, "http://127.0.0.1:5173"); }, std::nullopt},
      {"tokens in any case", [](auto& r) {
         r.set(http::field::connection, "UPGRADE");
         r.set(http::field::upgrade, "WebSocket");
       }, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh request for each case, so that changes do not add up from one case to the next.
    auto req = make(http::verb::get);
    c.change(req);
    auto refusal = up.Check(req);
    if (!c.status) {
      // The text after << is evaluated only when the check fails, that is when there is a refusal,
      // so reading its reason is fine here.
      EXPECT_FALSE(refusal) << c.what << ": " << refusal->reason;
    } else {
      // ASSERT and not EXPECT, because the next line reads through `refusal` and must not run when
      // it is empty.
      ASSERT_TRUE(refusal) << c.what;
      EXPECT_EQ(refusal->status, *c.status) << c.what;
    }
  }
}

// The argument lists leave out the program name, as Main() does when it collects them from index
// 1.
TEST(ClientSettings, CommandLineAndOrigins) {
  EXPECT_EQ(ParseStartMode({}), StartMode::Notice);
  EXPECT_EQ(ParseStartMode({"i"}), StartMode::Normal);
  EXPECT_EQ(ParseStartMode({"dev"}), StartMode::Normal);  // "dev" counts only as the second argument
  EXPECT_EQ(ParseStartMode({"i", "dev"}), StartMode::Dev);
  // Arguments after the second do not change the mode.
  EXPECT_EQ(ParseStartMode({"i", "dev", "x"}), StartMode::Dev);
  // A second argument other than "dev" selects Bare, not Normal.
  EXPECT_EQ(ParseStartMode({"i", "x"}), StartMode::Bare);

  auto normal = ModeSettings(StartMode::Normal, "/opt/app");
  // The comparison covers the order of the pairs as well as their values. Tool paths are the given
  // folder plus the tool's name, and ":0" leaves the port to the system.
  EXPECT_EQ(normal, (std::vector<std::pair<std::string, std::string>>{{"ffprobePath", "/opt/app/ffprobe"},
                                                                     {"ffmpegPath", "/opt/app/ffmpeg"},
                                                                     {"audioWaveformPath", "/opt/app/audiowaveform"},
                                                                     {"addr", ":0"}}));
  // Dev mode needs no folder: the tools are named without a path, and the port is a fixed one.
  auto dev = ModeSettings(StartMode::Dev, "");
  EXPECT_EQ(dev, (std::vector<std::pair<std::string, std::string>>{
                     {"ffprobePath", "ffprobe"}, {"ffmpegPath", "ffmpeg"}, {"audioWaveformPath", "audiowaveform"},
                     {"addr", ":13115"}}));
  // Bare yields no settings even when a folder is given, so Main() then overwrites nothing that
  // the environment already holds.
  EXPECT_TRUE(ModeSettings(StartMode::Bare, "/opt/app").empty());

  // Blanks around an origin are trimmed and empty pieces dropped, so the trailing commas add no
  // empty origin to the list.
  EXPECT_EQ(SplitOrigins(" app://localhost, http://127.0.0.1:5173 ,,"),
            (std::vector<std::string>{"app://localhost", "http://127.0.0.1:5173"}));
}

TEST(RouterListener, AddressForms) {
  auto any = Listen(IoContext(), ":0");
  ASSERT_TRUE(any) << any.error().message();
  std::string text = ListenerAddress(**any);
  // rfind with start position 0 can match only at the beginning, so this is a "starts with" check.
  // The port differs from run to run and is left out. An empty host listens on every interface and
  // is shown as "[::]".
  EXPECT_EQ(text.rfind("[::]:", 0), 0u) << text;
  auto v4 = Listen(IoContext(), "127.0.0.1:0");
  ASSERT_TRUE(v4);
  EXPECT_EQ(ListenerAddress(**v4).rfind("127.0.0.1:", 0), 0u);
  // The same port twice fails.
  auto port = (*v4)->local_endpoint().port();
  // `v4` is still open and holds the port, which is what makes this second attempt fail. The error
  // must name the step that failed.
  auto again = Listen(IoContext(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("bind"), std::string::npos) << again.error().message();
  // Text without a colon and port is reported as an error, not taken as a host with a default
  // port.
  EXPECT_FALSE(Listen(IoContext(), "nonsense"));
}

TEST(RouterJobProtocol, TextRequestRunsTheWorkflowThenPlainClose) {
  WsClient c;
  // Sends an admitted origin, so the protocol is exercised the way a page would use it; most other
  // tests send no origin.
  c.connect("/job/events", "app://localhost");
  c.ws.text(true);
  c.ws.write(boost::asio::buffer(std::string(R"({"paths":[]})")));
  boost::system::error_code end;
  auto frames = c.read_all(end);
  // ASSERT guards the indexing below: with fewer frames the test stops here instead of reading
  // past the end.
  ASSERT_EQ(frames.size(), 3u);
  // Events are compared as text, so key order and number format count too. "progress" is that of
  // the current item, 0.5, and "totalProgress" that of both items together, 0.25.
  EXPECT_EQ(frames[0],
            R"({"event":"progress","payload":{"name":"a","count":1,"progress":0.5,"totalCount":2,"totalProgress":0.25}})");
  // The request {"paths":[]} is 12 bytes long.
  EXPECT_EQ(frames[2], R"({"event":"success","payload":{"outputPath":"12"}})");
  // The service closes the TCP connection without a closing handshake.
  EXPECT_NE(end, websocket::error::closed) << end.message();
}

TEST(RouterJobProtocol, BinaryRequestRunsNothing) {
  int before = seen().calls;
  WsClient c;
  c.connect("/job/events");
  c.ws.binary(true);
  c.ws.write(boost::asio::buffer(std::string("{}")));
  boost::system::error_code end;
  auto frames = c.read_all(end);
  // The service ends the connection without an event, so a client that sends its request as binary
  // gets no explanation.
  EXPECT_TRUE(frames.empty());
  // Compared only after read_all() has seen the connection end, so a call made by mistake would
  // already have been counted.
  EXPECT_EQ(seen().calls, before);
}

TEST(RouterJobProtocol, LargeFragmentedRequestIsReadWhole) {
  // The quotes make it a valid JSON string. Its length is 3 x 1048576 + 2 = 3145730 bytes, and the
  // success event must report exactly that.
  std::string big = "\"" + std::string(3 << 20, 'x') + "\"";  // 3 MiB, sent in many frames
  WsClient c;
  c.connect("/job/events");
  c.ws.auto_fragment(true);
  // A frame carries at most this many bytes, so the message needs at least 769 of them. If one
  // frame were taken for the whole message, the reported length would be far too small.
  c.ws.write_buffer_bytes(4096);  // many frames
  c.ws.text(true);
  c.ws.write(boost::asio::buffer(big));
  boost::system::error_code end;
  auto frames = c.read_all(end);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], R"({"event":"success","payload":{"outputPath":")" + std::to_string(big.size()) + "\"}}");
}

TEST(RouterJobProtocol, FailingWorkflowEndsOnlyItsConnection) {
  // Twice, so that the second round shows the first exception did not stop the server from
  // accepting and running jobs.
  for (int i = 0; i < 2; ++i) {
    WsClient c;
    c.connect("/job/throws");
    c.ws.write(boost::asio::buffer(std::string("{}")));
    boost::system::error_code end;
    // An exception from a workflow reaches the client as a closed connection without any event.
    EXPECT_TRUE(c.read_all(end).empty());
  }
  // Still serving.
  auto res = http_request(http::verb::options, "/job/events");
  EXPECT_EQ(res.result(), http::status::ok);
}

TEST(RouterHttp, RoutesCorsAndRefusals) {
  // A preflight request is answered for an existing route with an empty body and the headers a
  // browser needs to go on.
  auto options = http_request(http::verb::options, "/job/events");
  EXPECT_EQ(options.result(), http::status::ok);
  EXPECT_EQ(options[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(options[http::field::access_control_allow_methods], "GET, POST, OPTIONS");
  EXPECT_EQ(options[http::field::access_control_allow_headers], "Content-Type");
  EXPECT_TRUE(options.body().empty());

  // The trailing slash makes it another path, which has no route. The 404 answer carries no
  // cross-origin header, unlike the answers of existing routes.
  auto missing = http_request(http::verb::get, "/job/events/");  // exact paths only
  EXPECT_EQ(missing.result(), http::status::not_found);
  EXPECT_EQ(missing.count(http::field::access_control_allow_origin), 0u);

  // The query is not part of the route lookup: with it the path is still found, and the request
  // fails only because it asks for no upgrade. That is why the status is 400 and not 404.
  auto plain = http_request(http::verb::get, "/job/events?x=1");
  EXPECT_EQ(plain.result(), http::status::bad_request);
  EXPECT_EQ(plain[http::field::access_control_allow_origin], "*");

  // Every upgrade header is present and right, so 405 can come only from the method.
  auto post = http_request(http::verb::post, "/test-ws-endpoint",
                           {{"Connection", "Upgrade"},
                            {"Upgrade", "websocket"},
                            {"Sec-WebSocket-Version", "13"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
}

TEST(RouterEcho, TextAndBinaryComeBackUnchanged) {
  WsClient c;
  c.connect(std::string(kEchoRoute));
  // Three messages on one connection: the route keeps serving after the first, and the type of
  // each answer follows its own request and not the one before.
  for (bool text : {true, false, true}) {
    // The explicit length is needed because the payload starts with a zero byte; as a plain C
    // string it would be empty.
    std::string payload = text ? std::string("héllo") : std::string("\x00\x01\xff", 3);
    c.ws.text(text);
    c.ws.write(boost::asio::buffer(payload));
    beast::flat_buffer b;
    c.ws.read(b);
    EXPECT_EQ(c.ws.got_text(), text);
    EXPECT_EQ(beast::buffers_to_string(b.data()), payload);
  }
  // This throws when the closing handshake fails. The echo route takes part in it, whereas job
  // routes just drop the TCP connection.
  c.ws.close(websocket::close_code::normal);
}

// ---- connections that wait for their request --------------------------------------------

namespace {

// A router of the test routes with short limits, served on a loopback port of its own.
unsigned short limited_port(ConnectionLimits limits) {
  // Each call builds a separate router on a new port, so small limits in one test cannot affect
  // another. Only the call counter is shared.
  RouteTable routes;
  routes.emplace("/job/ok", [](send::Conn& conn, std::string_view) {
    (void)send::SendSuccess(conn, send::NewMediaDelivered("done"));
  });
  // Counts and sends nothing, for tests that only ask whether a job ran.
  routes.emplace("/job/counted", [](send::Conn&, std::string_view) { ++seen().calls; });
  // Counts the call and also reports the message's length, so a test can check both that the job
  // ran once and that it got the whole message.
  routes.emplace("/job/counted-events", [](send::Conn& conn, std::string_view message) {
    ++seen().calls;
    (void)send::SendSuccess(conn, send::NewMediaDelivered(std::to_string(message.size())));
  });
  auto acceptor = Listen(IoContext(), "127.0.0.1:0");
  if (!acceptor) throw std::runtime_error(acceptor.error().message());
  unsigned short p = (*acceptor)->local_endpoint().port();
  auto router = std::make_shared<Router>(std::move(routes), Upgrader{{"app://localhost"}, kSecret}, limits);
  std::thread([a = std::move(*acceptor), router]() mutable { (void)Serve(*a, router); }).detach();
  return p;
}

int raw_connect(unsigned short port) { return vmtest::ConnectTcp("127.0.0.1", port); }

// Returns void because ASSERT macros need that. A failure leaves only this helper: it is recorded,
// but the calling test goes on.
void send_text(int fd, const std::string& text) { ASSERT_TRUE(vmtest::SendAll(fd, text)); }

}  // namespace

TEST(RouterWaiting, RequestsThatDoNotArriveInTimeAreClosedWithoutAnswer) {
  // Fields not named here keep their defaults. The waits are short so that each case below ends
  // after about 300 ms.
  const unsigned short port = limited_port({.headTimeout = std::chrono::milliseconds(300),
                                            .bodyTimeout = std::chrono::milliseconds(300),
                                            .maxWaiting = 64});
  const auto bound = std::chrono::seconds(10);  // far above the limits: only a hang fails

  // Nothing at all.
  int silent = raw_connect(port);
  ASSERT_GE(silent, 0);
  // ReadUntilClosed gives the bytes received once the peer has closed, or nothing when the bound
  // passes first. An empty text therefore means closed without an answer, while an empty result
  // means still open.
  auto got = vmtest::ReadUntilClosed(silent, bound);
  ASSERT_TRUE(got) << "a silent connection stayed open";
  EXPECT_EQ(*got, "");
  ::close(silent);

  // Half a head, then nothing.
  int half = raw_connect(port);
  // The blank line that ends a head is missing, so the server must keep waiting for more.
  send_text(half, "GET /job/ok HTTP/1.1\r\nHost: x\r\n");
  got = vmtest::ReadUntilClosed(half, bound);
  ASSERT_TRUE(got) << "a half head stayed open";
  EXPECT_EQ(*got, "");
  ::close(half);

  // A whole head, a body announced without a length that never comes.
  int body = raw_connect(port);
  // The head is complete and carries the secret, so the request gets past the earlier checks and
  // is stuck only at its body.
  send_text(body, "POST /job/ok HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Protocol: " + kProtocol +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n");
  got = vmtest::ReadUntilClosed(body, bound);
  ASSERT_TRUE(got) << "a short body stayed open";
  EXPECT_EQ(*got, "");
  ::close(body);

  // A body of a stated length: no route takes one; refused at once, not awaited.
  int sized = raw_connect(port);
  send_text(sized, "POST /job/ok HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Protocol: " + kProtocol +
                       "\r\nContent-Length: 100\r\n\r\nabc");
  // Shorter than the 300 ms body limit, so an answer within this time cannot be the result of a
  // timeout. Only 3 of the 100 announced bytes were sent.
  got = vmtest::ReadUntilClosed(sized, std::chrono::milliseconds(250));
  ASSERT_TRUE(got) << "a refused body was awaited";
  EXPECT_EQ(got->rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << *got;
  ::close(sized);

  // A kept-alive connection after its answer.
  int kept = raw_connect(port);
  // HTTP/1.1 keeps the connection open after an answer unless told otherwise, so the server waits
  // here for a next request, and that wait is bounded as well.
  send_text(kept, "OPTIONS /job/ok HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Protocol: " + kProtocol + "\r\n\r\n");
  got = vmtest::ReadUntilClosed(kept, bound);
  ASSERT_TRUE(got) << "an idle kept-alive connection stayed open";
  EXPECT_EQ(got->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *got;
  ::close(kept);

  // Upgraded, but the job's message never comes: no job runs.
  const int before = seen().calls;
  WsClient ws;
  ws.ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  offer(ws.ws);
  ws.ws.handshake("127.0.0.1", "/job/counted");
  // Reads the socket directly, below the WebSocket stream, because only the end of the TCP
  // connection matters. The handshake answer has already been read by then.
  got = vmtest::ReadUntilClosed(ws.ws.next_layer().native_handle(), bound);
  ASSERT_TRUE(got) << "an upgraded connection without a message stayed open";
  EXPECT_EQ(seen().calls, before);

  // A prompt job is not cut, however long it runs.
  WsClient job;
  job.ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  offer(job.ws);
  job.ws.handshake("127.0.0.1", "/job/ok");
  job.ws.write(boost::asio::buffer(std::string("{}")));
  boost::system::error_code end;
  auto frames = job.read_all(end);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], R"({"event":"success","payload":{"outputPath":"done"}})");
}

TEST(RouterWaiting, IdleConnectionsCannotLockJobsOut) {
  // The 60 s limits are far longer than the test, so connections that end here were closed to make
  // room and did not time out.
  const unsigned short port =
      limited_port({.headTimeout = std::chrono::seconds(60), .bodyTimeout = std::chrono::seconds(60), .maxWaiting = 8});
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let them all begin to wait
  // Every job still runs, each while the idle connections wait.
  for (int round = 0; round < 3; ++round) {
    // Each job's connection first has to wait for its own message, so it needs a place among the
    // eight although idle connections already fill them all.
    WsClient job;
    job.ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    offer(job.ws);
    job.ws.handshake("127.0.0.1", "/job/ok");
    job.ws.write(boost::asio::buffer(std::string("{}")));
    boost::system::error_code end;
    auto frames = job.read_all(end);
    ASSERT_EQ(frames.size(), 1u) << "round " << round;
  }
  // Room was made by closing the idle connections that waited longest: at most
  // eight of them are still open.
  const size_t want = idle.size() - 8;
  // 40 connections less the 8 that may stay gives 32 that must have been closed.
  std::vector<bool> ended(idle.size(), false);
  size_t closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls the sockets in turn for 5 ms each, so one pass over all 40 takes about 200 ms at the
  // most. `ended` keeps a closed connection from being counted again in the next pass.
  while (closed < want && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < idle.size(); ++i) {
      if (!ended[i] && vmtest::ReadUntilClosed(idle[i], std::chrono::milliseconds(5))) {
        ended[i] = true;
        ++closed;
      }
    }
  }
  // Closed only after the counting, since the loop above still reads from these descriptors.
  for (int fd : idle) ::close(fd);
  // At least and not exactly 32, because the jobs' connections needed places too and may have
  // pushed out more.
  EXPECT_GE(closed, want);
}

TEST(RouterWaiting, DefaultRoomFollowsTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The room is a quarter of the soft limit, kept between 16 and 512: 256 gives 64 and 1024 gives
  // 256, while 40 would give 10 and is raised to 16, and 100000 would give 25000 and is cut to
  // 512.
  struct Case {
    rlim_t soft;
    size_t room;
  } cases[] = {{256, 64}, {1024, 256}, {40, 16}, {100000, 512}};
  for (const auto& c : cases) {
    // The soft limit cannot be raised above the hard one, so on a machine with a low hard limit
    // the large case is skipped.
    if (c.soft > saved.rlim_max) continue;
    rlimit lower = saved;
    // Only the soft limit is changed. An ordinary process could not raise a lowered hard limit
    // again, and the restore below would fail.
    lower.rlim_cur = c.soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
    const size_t room = DefaultWaitingCapacity();
    // Restored before the check, because the limit holds for the whole process, including the
    // servers still running in other threads.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(room, c.room) << c.soft;
  }
}

// ---- bounds of a job's message ------------------------------------------------------------

TEST(RouterJobMessage, DepthScanFollowsListsAndObjectsOutsideStrings) {
  // `deepest` is the greatest depth reached, not the depth at the end. The clip list reaches 3:
  // object, list, object. In the split case the first piece ends in a backslash, so the quote
  // opening the second piece is escaped and the string goes on.
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    size_t deepest;
  } cases[] = {
      {"flat object", {R"({"a":1,"b":"x"})"}, 1},
      {"clip list", {R"({"clips":[{"start":0,"duration":1,"keep":true}]})"}, 3},
      {"brackets inside a string", {R"({"a":"[[[[{{{{"})"}, 1},
      {"escaped quote keeps the string open", {R"({"a":"\"[[[["})"}, 1},
      {"escaped backslash ends the escape", {R"({"a":"\\","b":[[1]]})"}, 3},
      {"split inside a string and an escape", {R"({"a":"\)", R"("[[", "b":[)", "[]]}"}, 3},
      {"closing more than opened", {"]]]]", "[["}, 2},
  };
  for (const auto& c : cases) {
    // One scan for each case, because string, escape and depth carry over from one feed() to the
    // next. Surplus closing brackets leave the depth at 0: "]]]]" and then "[[" gives 2.
    JsonDepthScan scan;
    for (const auto& p : c.pieces) EXPECT_TRUE(scan.feed(p, 100)) << c.what;
    EXPECT_EQ(scan.deepest(), c.deepest) << c.what;
  }
  JsonDepthScan deep;
  // Three levels with a limit of 3 are still allowed; the fourth is refused, although it comes in
  // a separate piece.
  EXPECT_TRUE(deep.feed("[[[", 3));
  EXPECT_FALSE(deep.feed("[", 3));
}

TEST(RouterJobMessage, OversizedOrDeepMessagesAreRefusedWithAnErrorEvent) {
  // The cases sit right at these bounds: 1022 characters plus two quotes are exactly 1024 bytes,
  // 1023 make 1025. One object around seven lists is 8 levels deep, nine lists are one too many.
  const unsigned short port = limited_port({.maxWaiting = 64, .maxMessageBytes = 1024, .maxMessageDepth = 8});
  struct Case {
    const char* what;
    std::string message;
    std::string error;  // empty: the job runs
  } cases[] = {
      {"within both bounds", R"({"clips":[[[[[[[1]]]]]]]})", ""},
      {"exactly the size limit", "\"" + std::string(1022, 'x') + "\"", ""},
      {"one byte too many", "\"" + std::string(1023, 'x') + "\"",
       "request too large: a job message may have at most 1024 bytes"},
      {"far too large", "\"" + std::string(200000, 'x') + "\"",
       "request too large: a job message may have at most 1024 bytes"},
      {"one level too deep", std::string(9, '[') + std::string(9, ']'),
       "request nested too deeply: a job message may nest lists and objects at most 8 levels deep"},
      {"deep brackets inside a string count for nothing", "\"" + std::string(500, '[') + "\"", ""},
  };
  for (const auto& c : cases) {
    const int before = seen().calls;
    boost::asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    offer(ws);
    ws.handshake("127.0.0.1", "/job/counted-events");
    ws.auto_fragment(true);
    ws.write_buffer_bytes(4096);
    ws.text(true);
    boost::system::error_code ec;
    // The error code form is used because the service may refuse and close while the client is
    // still sending the 200000-byte message. A throwing write would end the test before the error
    // event is read.
    ws.write(boost::asio::buffer(c.message), ec);
    std::vector<std::string> frames;
    for (;;) {
      beast::flat_buffer b;
      ws.read(b, ec);
      // The service closes the connection after a result as well as after a refusal, so the loop
      // ends in both cases.
      if (ec) break;
      frames.push_back(beast::buffers_to_string(b.data()));
    }
    if (c.error.empty()) {
      EXPECT_EQ(seen().calls, before + 1) << c.what;
      ASSERT_EQ(frames.size(), 1u) << c.what;
      EXPECT_EQ(frames[0], R"({"event":"success","payload":{"outputPath":")" + std::to_string(c.message.size()) + "\"}}")
          << c.what;
    } else {
      // A refused message must never reach the workflow, not even cut short; the error event is
      // the only frame sent.
      EXPECT_EQ(seen().calls, before) << c.what << ": the workflow ran";
      ASSERT_EQ(frames.size(), 1u) << c.what;
      EXPECT_EQ(frames[0], R"({"event":"error","payload":{"message":")" + c.error + "\"}}") << c.what;
    }
  }
}

TEST(RouterRefusalLog, FloodsBecomeOneSummaryPerInterval) {
  using Clock = RateLimitedLog::Clock;
  std::vector<std::string> lines;
  // Three whole lines for each 60 s interval. The sink collects lines in a list, and the times are
  // passed in by hand, so nothing here waits.
  RateLimitedLog log(3, std::chrono::seconds(60), [&](const std::string& l) { lines.push_back(l); });
  const Clock::time_point t0{};
  // 1000 notes within one second: three are written and the other 997 only counted.
  for (int i = 0; i < 1000; ++i) log.note("refused " + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(lines, (std::vector<std::string>{"refused 0", "refused 1", "refused 2"}));
  log.flush(t0 + std::chrono::seconds(30));  // the interval is not over yet
  EXPECT_EQ(lines.size(), 3u);
  // Past the 60 s interval, so the counted notes are now summed up in one line.
  log.flush(t0 + std::chrono::seconds(61));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "... and 997 more like it in 60 s (not written one by one)");
  // A new interval starts with whole lines again; a quiet one writes no summary.
  log.note("refused again", t0 + std::chrono::seconds(200));
  // Nothing was held back in this interval, so flush() adds no line and the count stays at five.
  log.flush(t0 + std::chrono::seconds(300));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], "refused again");
}

// A request's path in a log line: at most kLoggedPathChars characters of it,
// line breaks and other bytes outside printable ASCII written as %XX, and a cut
// marked with the path's whole length.
TEST(RouterRefusalLog, PathsAreCutAndEscaped) {
  // One slash and 921599 letters are 921600 bytes, which is 900 x 1024.
  const std::string longPath = "/" + std::string(921599, 'a');
  struct Case {
    const char* what;
    std::string path;
    std::string logged;
  } cases[] = {
      {"a route", "/split/duration/deliver-clips", "/split/duration/deliver-clips"},
      {"exactly the most", "/" + std::string(199, 'b'), "/" + std::string(199, 'b')},
      {"one more", "/" + std::string(200, 'b'), "/" + std::string(199, 'b') + "... (cut: 201 bytes in all)"},
      {"900 KiB", longPath, longPath.substr(0, 200) + "... (cut: 921600 bytes in all)"},
      {"a line break and a blank", "/a\r\nb c", "/a%0D%0Ab%20c"},
      {"a percent sign and UTF-8", "/%41\xe4\xb8\xad", "/%2541%E4%B8%AD"},
      // An escape is never split by the cut.
      {"escapes at the cut", "/" + std::string(197, 'c') + "\n\n", "/" + std::string(197, 'c') + "... (cut: 200 bytes in all)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // The limit counts written characters, while the cut mark gives the length of the raw path. In
    // the case with escapes at the cut, 198 characters are kept; "%0A" would make 201, so it is
    // left out whole, and the mark still says 200 bytes.
    const std::string logged = LoggedPath(c.path);
    EXPECT_EQ(logged, c.logged) << c.what;
    // The cut mark itself is not counted. Without one, find() returns npos and substr() takes the
    // whole text.
    EXPECT_LE(logged.substr(0, logged.find("... (cut:")).size(), kLoggedPathChars) << c.what;
  }
  // The target of a head's first line, also when the line never ended.
  EXPECT_EQ(RawTarget("GET /a?b HTTP/1.1\r\nHost: x\r\n"), "/a?b");
  EXPECT_EQ(RawTarget("GET /" + std::string(100, 'x')), "/" + std::string(100, 'x'));
  // A line without a blank has no target, which gives an empty text and no error.
  EXPECT_EQ(RawTarget("GARBAGE"), "");
}

TEST(RouterJobMessage, TheLongestClipListFitsTheLimitWithRoom) {
  // A 10-hour recording, cut at every 0.1 s silence around 0.2 s of speech (the
  // shortest kept clip), sent the way the page sends it: positions as the sums
  // of its double-precision numbers, printed shortest-exact.
  std::string request = R"({"outputDirPath":"/home/某用户/视频/导出 的 文件夹/2026-12-17",)"
                        R"("assetId":"0123456789abcdef0123456789abcdef","accurate":true,"clips":[)";
  double at = 0;
  size_t clips = 0;
  // Kept clips and silences alternate, about 0.3 s a pair, so 36000 s make about 120000 pairs or
  // 240000 clips.
  for (bool keep = true; at < 10 * 3600.0; keep = !keep, ++clips) {
    // The tiny additions keep the lengths and sums from being round numbers. They print with many
    // digits, which makes the request about as long as such a list can get.
    const double length = keep ? 0.2 + 1e-9 * static_cast<double>(clips % 7) : 0.1 + 1.0 / 3 * 1e-7;
    if (clips) request += ',';
    request += nlohmann::json{{"start", at}, {"duration", length}, {"keep", keep}}.dump();
    at += length;
  }
  request += "]}";
  std::cout << clips << " clips: " << request.size() << " bytes\n";
  EXPECT_GT(clips, 230000u);
  // Half as much again must still fit, so the limit leaves room beyond this list.
  EXPECT_LT(request.size() * 3 / 2, kMaxJobMessageBytes) << request.size();

  // The router takes it whole.
  WsClient c;
  // The shared router is built without limits of its own, so the default bounds apply here.
  c.connect("/job/events");
  c.ws.text(true);
  c.ws.write(boost::asio::buffer(request));
  boost::system::error_code end;
  auto frames = c.read_all(end);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], R"({"event":"success","payload":{"outputPath":")" + std::to_string(request.size()) + "\"}}");
}

// ---- the run's secret ---------------------------------------------------------------------

TEST(RouterSecret, NewSecretsAreLongRandomHex) {
  const std::string a = NewSecret();
  const std::string b = NewSecret();
  EXPECT_TRUE(IsSecretText(a)) << a;
  EXPECT_EQ(a.size(), 64u);
  // A fixed or repeated value would pass the format checks above; comparing two calls catches
  // that.
  EXPECT_NE(a, b);
  // One character short, then upper case, then a letter outside hex: each breaks just one part of
  // the format.
  EXPECT_FALSE(IsSecretText(std::string(63, 'a')));
  EXPECT_FALSE(IsSecretText(std::string(64, 'A')));
  EXPECT_FALSE(IsSecretText(std::string(63, 'a') + "g"));
}

TEST(RouterSecret, OnlyTheSecretsSubprotocolIsTheSecret) {
  struct Case {
    const char* what;
    std::vector<std::string> headers;  // values of Sec-WebSocket-Protocol headers
    bool offered;
  } cases[] = {
      {"none", {}, false},
      {"the secret's subprotocol", {kProtocol}, true},
      {"among others, with blanks", {"chat, " + kProtocol + " ,x"}, true},
      {"in a second header", {"chat", kProtocol}, true},
      {"another secret", {"vellmark." + std::string(64, 'b')}, false},
      {"the secret cut short", {kProtocol.substr(0, kProtocol.size() - 1)}, false},
      {"the secret with more after it", {kProtocol + "0"}, false},
      {"the secret in other letter case", {"vellmark." + std::string(32, 'A') + std::string(32, '7')}, false},
      {"the secret without the prefix", {kSecret}, false},
      {"another prefix", {"velmark." + kSecret}, false},
      {"an empty value", {""}, false},
  };
  for (const auto& c : cases) {
    http::request<http::string_body> req{http::verb::get, "/", 11};
    // insert() adds a further header of the same name, where set() would replace the first. The
    // case with a second header depends on it.
    for (const auto& h : c.headers) req.insert(http::field::sec_websocket_protocol, h);
    EXPECT_EQ(OffersSecret(req, kSecret), c.offered) << c.what;
  }
  // A router without a secret serves nobody.
  http::request<http::string_body> req{http::verb::get, "/", 11};
  // With an empty secret the prefix alone would be a full match, so this request offers exactly
  // that and must still be refused.
  req.set(http::field::sec_websocket_protocol, "vellmark.");
  EXPECT_FALSE(OffersSecret(req, ""));
}

// Requests without the secret are answered 403 once their head is read: no
// upgrade, no body, no message, no job, and the log names neither secret.
TEST(RouterSecret, RequestsWithoutTheSecretAreRefusedAfterTheHead) {
  // Well formed like a real secret, so it can be refused only for its value.
  const std::string kWrong = "vellmark." + std::string(64, 'b');
  struct Case {
    const char* what;
    std::string protocolLine;  // the request's Sec-WebSocket-Protocol header line, if any
  } cases[] = {
      {"no subprotocol", ""},
      {"another secret", "Sec-WebSocket-Protocol: " + kWrong + "\r\n"},
      {"the secret without the prefix", "Sec-WebSocket-Protocol: " + kSecret + "\r\n"},
  };
  const std::string upgrade = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // A masked text frame "{}" right behind the head: it would run the job if it were read.
  const std::string frame = std::string("\x81\x82\x01\x02\x03\x04", 6) + std::string{'{' ^ 1, '}' ^ 2};
  for (const auto& c : cases) {
    const int before = seen().calls;
    // With the secret these four would end differently: a job run, status 200, status 404 and a
    // wait for a body. Without it they must all get the same 403, so the answer does not depend on
    // whether the route exists.
    const std::string heads[] = {
        "GET /job/events HTTP/1.1\r\nHost: x\r\n" + upgrade + c.protocolLine + "\r\n" + frame,
        "OPTIONS /job/events HTTP/1.1\r\nHost: x\r\n" + c.protocolLine + "\r\n",
        "GET /nope HTTP/1.1\r\nHost: x\r\n" + c.protocolLine + "\r\n",
        // A body announced and never sent is not awaited.
        "POST /job/events HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n" + c.protocolLine + "\r\n",
    };
    for (const auto& head : heads) {
      int fd = raw_connect(test_port());
      ASSERT_GE(fd, 0);
      send_text(fd, head);
      // The text comes back only once the connection has closed, so this also checks that a
      // refused connection is not kept alive.
      auto got = vmtest::ReadUntilClosed(fd, std::chrono::seconds(10));
      ::close(fd);
      ASSERT_TRUE(got) << c.what << ": the connection stayed open\n" << head;
      EXPECT_EQ(got->rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << c.what << "\n" << *got;
      EXPECT_EQ(got->find("Access-Control"), std::string::npos) << c.what << "\n" << *got;
      // The answer must not repeat the subprotocol, neither the one sent nor the expected one.
      EXPECT_EQ(got->find("vellmark."), std::string::npos) << c.what << "\n" << *got;
    }
    EXPECT_EQ(seen().calls, before) << c.what << ": a job ran";
  }
  // With the secret, the same requests are served as before.
  EXPECT_EQ(http_request(http::verb::options, "/job/events").result(), http::status::ok);
  EXPECT_EQ(http_request(http::verb::options, "/job/events", {}, "").result(), http::status::forbidden);
  EXPECT_EQ(http_request(http::verb::options, "/job/events", {}, kWrong).result(), http::status::forbidden);
  // With the secret an unknown path gets 404 again, so the 403 above came from the missing secret
  // and not from the path.
  EXPECT_EQ(http_request(http::verb::get, "/nope").result(), http::status::not_found);
  WsClient c;
  c.connect(std::string(kEchoRoute));  // checks the answered subprotocol
  c.ws.write(boost::asio::buffer(std::string("x")));
  beast::flat_buffer b;
  c.ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "x");
}

// ---- what unfinished messages hold together -----------------------------------------------

// Each connection may hold one unfinished message; together they hold no more
// than the bound. The message that would pass it is refused with an error
// event; the room comes back when a held message ends.
TEST(RouterJobMessage, UnfinishedMessagesTogetherStayWithinTheBound) {
  // 64 KiB a message: three unfinished ones would hold 192 KiB, above the 160 KiB bound.
  const unsigned short port = limited_port({.headTimeout = std::chrono::seconds(30),
                                            .bodyTimeout = std::chrono::seconds(30),
                                            .maxWaiting = 64,
                                            .maxMessageBytes = 64 * 1024,
                                            .maxHeldBytes = 160 * 1024});
  // With its opening quote each part is 61441 bytes, below the limit for one message. Two together
  // hold 122882 bytes and fit under 163840; a third would bring them to 184323.
  const std::string part(60 * 1024, 'x');
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) {
    // Held by pointer because an io_context can be neither copied nor moved, and so that one
    // client can be destroyed alone later.
    auto c = std::make_unique<WsClient>();
    c->ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    offer(c->ws);
    c->ws.handshake("127.0.0.1", "/job/counted-events");
    c->ws.text(true);
    // The start of a message whose end never comes (a frame that is not the last).
    c->ws.write_some(false, boost::asio::buffer("\"" + part));
    clients.push_back(std::move(c));
  }
  // The one refused gets its event and is closed; the others wait for the rest.
  std::vector<size_t> refused, waiting;
  std::string event;
  for (size_t i = 0; i < clients.size(); ++i) {
    // Three seconds are far below the 30 s limits, so a connection still open after them is
    // waiting for the rest of its message, and a closed one was refused.
    auto got = vmtest::ReadUntilClosed(clients[i]->ws.next_layer().native_handle(), std::chrono::seconds(3));
    if (got) {
      // Which of the three is refused depends on the order in which the service reads them, so the
      // test finds out instead of assuming the last.
      refused.push_back(i);
      event = *got;
    } else {
      waiting.push_back(i);
    }
  }
  // This also ensures that two clients are left waiting, so waiting[0] below exists.
  ASSERT_EQ(refused.size(), 1u) << "held: " << waiting.size();
  // Searched for and not compared whole, because the raw bytes also contain the header of the
  // WebSocket frame. Frames from a server are not masked, so the text is readable as it stands.
  EXPECT_NE(event.find(R"({"event":"error","payload":{"message":"request too large: the job messages still arriving )"
                       R"(may hold at most 163840 bytes together; try again when the other jobs have started"}})"),
            std::string::npos)
      << event;
  // One held message ends (its client goes away): a whole message fits again.
  clients[waiting[0]].reset();
  const int before = seen().calls;
  std::vector<std::string> frames;
  // Up to 50 tries with 100 ms between them give the service about five seconds to notice that the
  // client has gone. Until then a try may be refused with an error event.
  for (int attempt = 0; attempt < 50; ++attempt) {
    WsClient c;
    c.ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    offer(c.ws);
    c.ws.handshake("127.0.0.1", "/job/counted-events");
    c.ws.text(true);
    // A complete message this time, 61442 bytes. Together with the one still held that makes
    // 122883, which fits.
    c.ws.write(boost::asio::buffer("\"" + part + "\""));
    boost::system::error_code end;
    frames = c.read_all(end);
    if (frames.size() == 1 && frames[0].find("success") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the service has not yet seen the end
  }
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], R"({"event":"success","payload":{"outputPath":")" + std::to_string(part.size() + 2) + "\"}}");
  // Exactly one run: the tries that were refused before the room came back must not have started
  // the job.
  EXPECT_EQ(seen().calls, before + 1);
}
