#include "src/download/download.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "process/process.hpp"
#include "src/media/tests/temp_dir.hpp"

using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;
using nlohmann::json;
namespace dl = morvane::download;

namespace {

// What the test server does with one request: it sends these blocks one by
// one (with a short pause between them) and closes the connection.
using Route = std::vector<std::string>;

// A block that makes the server go silent with the connection open.
const std::string kStall = "\x01stall";

// A tiny HTTP/1.1 server on the loopback interface, one connection at a time.
class TestServer {
 public:
  TestServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  void route(const std::string& path, Route blocks) {
    std::lock_guard<std::mutex> lock(mu_);
    routes_[path] = std::move(blocks);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  int requests() const { return requests_; }

 private:
  void serve() {
    try {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        handle(c);
        ::close(c);
      }
    } catch (...) {
      // A test server failure shows up as a failed download in the test.
    }
  }

  void handle(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    ++requests_;
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    Route writes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = routes_.find(path);
      writes = it != routes_.end() ? it->second
                                   : Route{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"};
    }
    for (size_t i = 0; i < writes.size(); ++i) {
      if (writes[i] == kStall) {
        // Silent with the connection open, until the client gives up or the test ends.
        for (int k = 0; k < 800 && !stop_; ++k) {
          pollfd p{c, POLLIN, 0};
          if (::poll(&p, 1, 25) > 0) {
            char b;
            if (::recv(c, &b, 1, MSG_DONTWAIT) == 0) return;
          }
        }
        return;
      }
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(40));
      if (::send(c, writes[i].data(), writes[i].size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;
};

struct Events {
  std::vector<json> list;
  dl::EmitFn fn() {
    return [this](const std::string& event, const std::string& payload) {
      EXPECT_EQ(event, "download://progress");
      list.push_back(json::parse(payload));
    };
  }
  std::vector<double> progress() const {
    std::vector<double> out;
    for (const auto& e : list) out.push_back(e["progress"].get<double>());
    return out;
  }
};

std::string head(const std::string& status, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\n" + extra + "Connection: close\r\n\r\n";
}

class Download : public ::testing::Test {
 protected:
  TempDir dir;
  TestServer server;
  Events events;
};

}  // namespace

TEST_F(Download, KnownLengthInChunks) {
  server.route("/known", {head("200 OK", "Content-Length: 1000\r\n"), std::string(400, 'a'), std::string(400, 'b'),
                          std::string(200, 'c')});
  const auto a = dl::download_file(server.url("/known"), dir / "out", "sub/clip.mp4", "s-1", events.fn());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(read_file(dir / "out/clip.mp4"), std::string(400, 'a') + std::string(400, 'b') + std::string(200, 'c'));
  EXPECT_FALSE(std::filesystem::exists(dir / "out/clip.mp4.part"));
  EXPECT_FALSE(std::filesystem::exists(dir / "out/sub"));
  // One event per chunk as it arrives: with the pauses above normally 0.4, 0.8
  // and 1 (a loaded machine may join or split chunks).
  const auto p = events.progress();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), 1.0);
  for (size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]);
  if (p.size() == 3) {
    EXPECT_EQ(p, (std::vector<double>{0.4, 0.8, 1.0}));
  }
  for (const auto& e : events.list) EXPECT_EQ(e["sessionId"], "s-1");
}

TEST_F(Download, UnknownLengthSendsOneFinalEvent) {
  server.route("/unknown", {head("200 OK"), "first ", "second"});
  const auto a = dl::download_file(server.url("/unknown"), dir.path() + "/", "f.txt", "s", events.fn());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(read_file(dir / "f.txt"), "first second");
  EXPECT_EQ(events.progress(), std::vector<double>{1.0});
}

TEST_F(Download, EmptyBodyOfKnownLengthSendsNothing) {
  write_file(dir / "empty.bin", "previous content");
  server.route("/empty", {head("200 OK", "Content-Length: 0\r\n")});
  const auto a = dl::download_file(server.url("/empty"), dir.path(), "empty.bin", "s", events.fn());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(read_file(dir / "empty.bin"), "");
  EXPECT_TRUE(events.list.empty());
}

TEST_F(Download, GzipBodyIsDecoded) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
  write_file(dir / "plain.txt", text);
  const auto gz = process::run({.argv = {"gzip", "-c", "-n", dir / "plain.txt"}});
  ASSERT_TRUE(gz.ok());
  server.route("/gzip", {head("200 OK", "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.out.size()) +
                                            "\r\n") +
                             gz.out});
  const auto a = dl::download_file(server.url("/gzip"), dir / "dl", "text.txt", "s", events.fn());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(read_file(dir / "dl/text.txt"), text);
  // The announced length is that of the compressed body: progress ends at 1 once.
  ASSERT_FALSE(events.list.empty());
  EXPECT_EQ(events.progress().back(), 1.0);
  for (double p : events.progress()) EXPECT_LE(p, 1.0);
}

// A brotli stream holding `data` in one uncompressed meta-block (at most 64 KiB).
std::string brotli_stored(const std::string& data) {
  const uint32_t m = static_cast<uint32_t>(data.size() - 1);
  // Bits, first bit lowest: WBITS=0, ISLAST=0, MNIBBLES=0 (four nibbles),
  // MLEN-1 in 16 bits, ISUNCOMPRESSED=1, then zero bits up to the byte end.
  const uint32_t bits = (m << 4) | (1u << 20);
  std::string out;
  out.push_back(static_cast<char>(bits & 0xFF));
  out.push_back(static_cast<char>((bits >> 8) & 0xFF));
  out.push_back(static_cast<char>((bits >> 16) & 0xFF));
  out += data;
  out.push_back(3);  // ISLAST=1, ISLASTEMPTY=1
  return out;
}

TEST_F(Download, BrotliAndDeflateBodiesAreDecoded) {
  const std::string text = "brotli body: 浏览器 \x01 end";
  const std::string br = brotli_stored(text);
  server.route("/br", {head("200 OK", "Content-Encoding: br\r\nContent-Length: " + std::to_string(br.size()) + "\r\n") + br});
  auto a = dl::download_file(server.url("/br"), dir.path(), "b.txt", "s", events.fn());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(read_file(dir / "b.txt"), text);

  // zlib-wrapped deflate of "hello" (stored block).
  const std::string deflate("\x78\x01\x01\x05\x00\xfa\xffhello\x06\x2c\x02\x15", 16);
  server.route("/deflate", {head("200 OK", "Content-Encoding: deflate\r\n") + deflate});
  a = dl::download_file(server.url("/deflate"), dir.path(), "d.txt", "s", events.fn());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(read_file(dir / "d.txt"), "hello");

  // A body that does not decode is a failure, and leaves nothing.
  server.route("/bad-gzip", {head("200 OK", "Content-Encoding: gzip\r\nContent-Length: 10\r\n") + "0123456789"});
  a = dl::download_file(server.url("/bad-gzip"), dir.path(), "g.txt", "s", events.fn());
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(std::filesystem::exists(dir / "g.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "g.txt.part"));
}

TEST_F(Download, HttpErrorsCreateNoFile) {
  const auto a = dl::download_file(server.url("/missing"), dir / "new/deep/folder", "x.mp4", "s", events.fn());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "HTTP error: 404 Not Found");
  // The folder was made before the request and stays; no file in it.
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new/deep/folder"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "new/deep/folder"));
  server.route("/teapot", {head("599 Whatever", "Content-Length: 2\r\n") + "no"});
  EXPECT_EQ(dl::download_file(server.url("/teapot"), dir.path(), "y", "s", events.fn()).text,
            "HTTP error: 599 <unknown status code>");
  EXPECT_TRUE(events.list.empty());
}

TEST_F(Download, BrokenBodyLeavesNoFileUnderTheFinalName) {
  write_file(dir / "keep.mp4", "older download");
  server.route("/broken", {head("200 OK", "Content-Length: 1000\r\n"), std::string(300, 'x')});
  const auto a = dl::download_file(server.url("/broken"), dir.path(), "keep.mp4", "s", events.fn());
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(a.text.empty());
  EXPECT_EQ(read_file(dir / "keep.mp4"), "older download");
  EXPECT_FALSE(std::filesystem::exists(dir / "keep.mp4.part"));
}

TEST_F(Download, OnlyHttpAndHttpsAlsoAcrossRedirects) {
  write_file(dir / "secret.txt", "secret");
  server.route("/to-file", {head("302 Found", "Location: file://" + (dir / "secret.txt") + "\r\nContent-Length: 0\r\n")});
  auto a = dl::download_file(server.url("/to-file"), dir / "out", "got.txt", "s", events.fn());
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(std::filesystem::exists(dir / "out/got.txt"));

  server.route("/hop", {head("301 Moved Permanently", "Location: /final\r\nContent-Length: 0\r\n")});
  server.route("/final", {head("200 OK", "Content-Length: 2\r\n") + "ok"});
  a = dl::download_file(server.url("/hop"), dir / "out", "hop.txt", "s", events.fn());
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(read_file(dir / "out/hop.txt"), "ok");

  const int before = server.requests();
  for (const std::string& url : {"file://" + (dir / "secret.txt"), std::string("ftp://127.0.0.1/x"),
                                std::string("relative/path"), std::string("")}) {
    a = dl::download_file(url, dir / "never", "x", "s", events.fn());
    EXPECT_FALSE(a.ok) << url;
    EXPECT_FALSE(a.text.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
  EXPECT_EQ(server.requests(), before);
}

TEST_F(Download, InvalidFileNames) {
  server.route("/f", {head("200 OK", "Content-Length: 1\r\n") + "f"});
  for (const std::string& name : std::vector<std::string>{"", "/", ".", "..", "a/..", std::string("a\0b", 3)}) {
    const auto a = dl::download_file(server.url("/f"), dir / "not-made", name, "s", events.fn());
    EXPECT_EQ(a.text, "Invalid fileName provided") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "not-made"));
  EXPECT_EQ(server.requests(), 0);
}

TEST_F(Download, TargetFolderThatIsAFile) {
  write_file(dir / "plain", "x");
  server.route("/f", {head("200 OK", "Content-Length: 1\r\n") + "f"});
  const auto a = dl::download_file(server.url("/f"), dir / "plain", "f", "s", events.fn());
  EXPECT_EQ(a.text, "failed to write file " + (dir / "plain/f") + ": Not a directory (os error 20)");
}

TEST_F(Download, AFailingListenerDoesNotStopTheDownload) {
  server.route("/f", {head("200 OK", "Content-Length: 3\r\n") + "abc"});
  const auto a = dl::download_file(server.url("/f"), dir.path(), "f", "s",
                                   [](const std::string&, const std::string&) { throw std::runtime_error("gone"); });
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(read_file(dir / "f"), "abc");
}

// A server that sends 1 MB of 3 MB and goes silent with the connection open: the
// download ends on the low-speed limit with a clear error and leaves no ".part" behind.
TEST_F(Download, AStalledBodyEndsWithAClearErrorAndNoPartFile) {
  const std::string mb(1 << 20, 'm');
  server.route("/stall", {head("200 OK", "Content-Length: " + std::to_string(3 << 20) + "\r\n"), mb, kStall});
  dl::Limits limits;
  limits.connect_timeout_ms = 2000;
  limits.low_speed_bytes = 1000;
  limits.low_speed_seconds = 1;
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = dl::download_file(server.url("/stall"), dir.path(), "video.mp4", "s", events.fn(), limits);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text.rfind("the download stalled: less than 1000 bytes a second for 1 seconds (1048576 bytes", 0), 0u)
      << a.text;
  // The client measures its speed over a window of a few seconds, so the megabyte that
  // came first keeps it above the limit for those.
  EXPECT_LT(took, std::chrono::seconds(9));
  EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4.part"));
  ASSERT_FALSE(events.progress().empty());
  EXPECT_NEAR(events.progress().back(), 1.0 / 3, 1e-9);
}

// A download that began on https is never led to plain http by a redirect.
TEST(DownloadRedirects, HttpsStaysHttps) {
  EXPECT_STREQ(dl::redirect_protocols("https"), "https");
  EXPECT_STREQ(dl::redirect_protocols("http"), "http,https");
}

// Failures to write name the file or the folder.
TEST_F(Download, FileErrorsNameTheirPath) {
  write_file(dir / "a-file", "x");
  server.route("/f", {head("200 OK", "Content-Length: 1\r\n") + "f"});
  const auto a = dl::download_file(server.url("/f"), dir / "a-file/sub", "x.bin", "s", events.fn());
  EXPECT_EQ(a.text, "failed to create folder " + (dir / "a-file/sub") + ": Not a directory (os error 20)");
}

// A server that never takes the connection (its queue is full): the connect time-out
// ends the download with a clear error, and nothing is left in the folder.
TEST(DownloadConnect, AServerThatNeverAcceptsTimesOut) {
  TempDir dir;
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Fill the queue: later connection attempts get no answer at all.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  dl::Limits limits;
  limits.connect_timeout_ms = 500;
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = dl::download_file("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", dir.path(),
                                   "x.bin", "s", nullptr, limits);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text.rfind("the download's server did not answer in time", 0), 0u) << a.text;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
}

// An error answer with a long body ends the download at its first bytes: the status is the
// answer, the body is never read (read whole, this one would take 16 s at the server's pace).
TEST_F(Download, AnErrorAnswerWithALongBodyEndsAtOnce) {
  Route writes{head("500 Internal Server Error")};
  for (int i = 0; i < 400; ++i) writes.push_back(std::string(64 << 10, 'e'));
  server.route("/err", writes);
  const auto t0 = std::chrono::steady_clock::now();
  const auto a = dl::download_file(server.url("/err"), dir.path(), "video.mp4", "s", events.fn());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "HTTP error: 500 Internal Server Error");
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4.part"));
  EXPECT_TRUE(events.list.empty());
}
