/*
 * Exercises the asset server from its public interface: range parsing, content types, escapes and
 * link-free opening as plain calls, the rest over real loopback connections to a server running
 * inside the test process. The fixture builds a temporary folder and starts a server whose scope
 * has no grants yet, so a test first admits a folder and then requests addresses made by that same
 * server. Tests that need other options stop the fixture's server and put a new one in its place,
 * so they must make their addresses afterwards. The descriptor and thread checks read /proc for
 * the whole process and therefore count the test's own sockets too.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "framework/asset/asset_server.hpp"

namespace asset = framework::asset;
namespace acl = framework::acl;
namespace stdfs = std::filesystem;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Each row gives a header, a file size and the expected outcome. None means the header is ignored
// and the whole file is sent, while Unsatisfiable leads to a 416. A reversed range such as 5-1 is
// malformed and so falls under None, not Unsatisfiable.
TEST(AssetRange, HeaderForms) {
  struct Case {
    const char* header;
    uint64_t size;
    asset::RangeKind kind;
    // Both ends are inclusive and cut to the file: for 1000 bytes, 990-2000 becomes 990 to 999,
    // the suffix -100 starts at 1000 - 100 = 900, and the suffix -5000 starts at 0. A start equal
    // to the size, an empty suffix (-0) or an empty file leaves no byte to send.
    uint64_t first, last;
  } cases[] = {
      {"bytes=0-99", 1000, asset::RangeKind::Satisfiable, 0, 99},
      {"bytes=500-", 1000, asset::RangeKind::Satisfiable, 500, 999},
      {"bytes=990-2000", 1000, asset::RangeKind::Satisfiable, 990, 999},
      {"bytes=-100", 1000, asset::RangeKind::Satisfiable, 900, 999},
      {"bytes=-5000", 1000, asset::RangeKind::Satisfiable, 0, 999},
      {"bytes=1000-", 1000, asset::RangeKind::Unsatisfiable, 0, 0},
      {"bytes=-0", 1000, asset::RangeKind::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, asset::RangeKind::Unsatisfiable, 0, 0},
      {"bytes=5-1", 1000, asset::RangeKind::None, 0, 0},
      {"bytes=0-1,5-6", 1000, asset::RangeKind::None, 0, 0},
      {"items=0-1", 1000, asset::RangeKind::None, 0, 0},
      {"bytes=x-1", 1000, asset::RangeKind::None, 0, 0},
      {"", 1000, asset::RangeKind::None, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = asset::parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // The offsets mean something only for a satisfiable range; the zeros in the other rows are
    // fillers and are not compared.
    if (r.kind == asset::RangeKind::Satisfiable) {
      EXPECT_EQ(r.range.first, c.first) << c.header;
      EXPECT_EQ(r.range.last, c.last) << c.header;
    }
  }
}

TEST(AssetRange, ContentTypesAndEscapes) {
  EXPECT_EQ(asset::content_type_for("/a/b.MP4"), "video/mp4");
  EXPECT_EQ(asset::content_type_for("/a/b.m4a"), "audio/mp4");
  EXPECT_EQ(asset::content_type_for("/a/b.wav"), "audio/wav");
  EXPECT_EQ(asset::content_type_for("/a/b.png"), "image/png");
  EXPECT_EQ(asset::content_type_for("/a/b.dat"), "application/octet-stream");
  // The dot belongs to the folder name, so the search for an extension must not reach back past
  // the last slash.
  EXPECT_EQ(asset::content_type_for("/a.dir/noext"), "application/octet-stream");
  // The round trip covers a space, multi-byte UTF-8, a literal percent sign and a plus, which must
  // come back as a plus and not as a space.
  EXPECT_EQ(asset::percent_decode(asset::percent_encode("/tmp/视频 a+b%.mp4")).value(), "/tmp/视频 a+b%.mp4");
  EXPECT_FALSE(asset::percent_decode("/a%2"));
  EXPECT_FALSE(asset::percent_decode("/a%zz"));
  // A decoded NUL would end the path early in any call that takes a C string, so the file checked
  // and the file opened could differ; the whole input is rejected instead.
  EXPECT_FALSE(asset::percent_decode("/a%00b"));
}

namespace {

// The answer to one request. Status and body are copied out of the full response, which is kept
// for its header fields.
struct Reply {
  int status = 0;
  std::string body;
  http::response<http::string_body> res;
};

// Gives each test its own folder, grants and running server. Grants are made through scopes_ while
// the server runs and take effect on the next request.
class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/asset-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    stdfs::create_directories(dir_ / "media/sub");
    data_.resize(1000);
    // The letters repeat every 26 bytes, so a slice taken a few bytes off does not compare equal:
    // offset 100 holds 'w' (100 % 26 = 22) and offset 990 holds 'c' (990 % 26 = 2).
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>('a' + i % 26);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any request can read it.
    std::ofstream(dir_ / "media/clip.mp4", std::ios::binary) << data_;
    std::ofstream(dir_ / "media/sub/deep.dat", std::ios::binary) << "deep";
    // Lies beside the media folder, not in it, so a grant on media alone must never reach it.
    std::ofstream(dir_ / "secret.txt") << "secret";
    scopes_ = std::make_shared<acl::Scopes>();
    // The aliasing constructor makes a pointer to the asset member that shares ownership of the
    // whole Scopes object. The server thus sees later grants, and the scope lives as long as
    // either side holds it.
    server_ = std::make_unique<asset::AssetServer>(
        std::shared_ptr<const acl::PathScope>(scopes_, &scopes_->asset), asset::AssetServer::Options{});
    server_->start();
  }
  // Some tests have already stopped the server themselves, so this relies on stop() being
  // idempotent. It comes before the folder is removed so that no request is still reading from it.
  void TearDown() override {
    server_->stop();
    stdfs::remove_all(dir_);
  }

  // Sends one request on a fresh connection and blocks until the whole answer is read. An empty
  // host stands for the server's own address, so an empty Host header cannot be sent this way. The
  // extra headers are set last and replace a field of the same name.
  Reply request(http::verb verb, const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
                std::string host = "") {
    boost::asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
    http::request<http::empty_body> req{verb, target, 11};
    req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(server_->port()) : host);
    for (auto& [k, v] : headers) req.set(k, v);
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    Reply r;
    http::response_parser<http::string_body> p;
    // An answer to HEAD carries a Content-Length but no body. Without this the parser would wait
    // for bytes that never come.
    p.skip(verb == http::verb::head);
    http::read(sock, buf, p);
    r.res = p.release();
    r.status = r.res.result_int();
    r.body = r.res.body();
    return r;
  }
  // Cuts the scheme, host and port off an address, leaving the request target that starts with the
  // slash before the secret.
  std::string path_of(const std::string& base_url) { return base_url.substr(server_->origin().size()); }
  std::string target(const stdfs::path& p) { return path_of(server_->url_for(p.string())); }

  stdfs::path dir_;
  std::string data_;
  std::shared_ptr<acl::Scopes> scopes_;
  std::unique_ptr<asset::AssetServer> server_;
};

}  // namespace

TEST_F(AssetServerTest, ServesOnlyAdmittedFiles) {
  auto clip = target(dir_ / "media/clip.mp4");
  auto r = request(http::verb::get, clip);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden path: " + (dir_ / "media/clip.mp4").string());

  // The result is false when the grant succeeded. The second argument chooses whether folders
  // below are admitted too; here it is false, so media/sub/deep.dat stays forbidden.
  ASSERT_FALSE(scopes_->asset.allow_directory((dir_ / "media").string(), false));
  // The same address that was refused a moment ago now works: admission is decided for each
  // request, not when the address is made.
  r = request(http::verb::get, clip, {{"Origin", "app://localhost"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, data_);
  EXPECT_EQ(r.res[http::field::content_type], "video/mp4");
  EXPECT_EQ(r.res[http::field::accept_ranges], "bytes");
  EXPECT_EQ(r.res[http::field::access_control_allow_origin], "app://localhost");

  // Direct entries only; ".." cannot climb out, encoded or not.
  EXPECT_EQ(request(http::verb::get, target(dir_ / "media/sub/deep.dat")).status, 403);
  // path::string() does not normalize, so the ".." really reaches the server.
  EXPECT_EQ(request(http::verb::get, target(dir_ / "media/../secret.txt")).status, 403);
  // The same path with its slashes and dots sent as they are, appended to the base address by
  // hand.
  EXPECT_EQ(request(http::verb::get, path_of(server_->base_url()) + dir_.string() + "/media/../secret.txt").status,
            403);
  // An admitted name that does not exist, and a folder.
  EXPECT_EQ(request(http::verb::get, target(dir_ / "media/missing.mp4")).status, 404);
  // The folder is a direct entry of media, so the scope admits it; it fails for not being a
  // regular file, hence 404 and not 403.
  EXPECT_EQ(request(http::verb::get, target(dir_ / "media/sub")).status, 404);
}

TEST_F(AssetServerTest, RangesForSeeking) {
  ASSERT_FALSE(scopes_->asset.allow_directory(dir_.string(), true));
  auto clip = target(dir_ / "media/clip.mp4");
  auto r = request(http::verb::get, clip, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.res[http::field::content_range], "bytes 100-199/1000");
  EXPECT_EQ(r.body, data_.substr(100, 100));

  r = request(http::verb::get, clip, {{"Range", "bytes=-10"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, data_.substr(990));

  r = request(http::verb::get, clip, {{"Range", "bytes=1000-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.res[http::field::content_range], "bytes */1000");

  r = request(http::verb::head, clip);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.res[http::field::content_length], "1000");

  // Two requests on one kept-alive connection.
  boost::asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
  boost::beast::flat_buffer buf;
  // The rounds ask for bytes 0-4 and 10-14, five bytes each. The buffer is shared by both rounds
  // because a read may take in more than one message's bytes, and those must not be lost.
  for (int i = 0; i < 2; ++i) {
    http::request<http::empty_body> req{http::verb::get, clip, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(server_->port()));
    req.set(http::field::range, "bytes=" + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 4));
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.body(), data_.substr(i * 10, 5));
  }
}

TEST_F(AssetServerTest, SecretHostAndMethodChecks) {
  ASSERT_FALSE(scopes_->asset.allow_directory(dir_.string(), true));
  auto clip = target(dir_ / "media/clip.mp4");
  // The search starts at 1 to skip the leading slash and finds the one that ends the secret; what
  // remains is the file part alone.
  std::string encoded = clip.substr(clip.find('/', 1));
  EXPECT_EQ(request(http::verb::get, encoded).status, 404);  // no secret
  std::string wrong = clip;
  // Changes the first digit of the secret to one that surely differs, and keeps the length, so
  // only the value is wrong.
  wrong[1] = wrong[1] == 'a' ? 'b' : 'a';
  EXPECT_EQ(request(http::verb::get, wrong).status, 404);
  EXPECT_EQ(request(http::verb::get, clip, {}, "evil.example:80").status, 403);
  // The name resolves to the same machine and the port is right, yet it is refused: the Host text
  // must be the numeric address itself.
  EXPECT_EQ(request(http::verb::get, clip, {}, "localhost:" + std::to_string(server_->port())).status, 403);
  EXPECT_EQ(request(http::verb::post, clip).status, 405);
  auto pre = request(http::verb::options, clip, {{"Origin", "app://localhost"}, {"Access-Control-Request-Headers", "range"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.res[http::field::access_control_allow_headers], "Range");
}

TEST_F(AssetServerTest, StopsWithAnIdleConnectionOpen) {
  boost::asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
  server_->stop();  // returns although the client never sent anything
  SUCCEED();
}

// A file of an admitted folder that is swapped for a link to an outside file, over and
// over while requests come in: the outside file is never served, whichever moment the
// swap falls on (between the scope check and the open, or between the open's steps).
TEST_F(AssetServerTest, AFileSwappedForALinkNeverServesTheOutsideFile) {
  ASSERT_FALSE(scopes_->asset.allow_directory((dir_ / "media").string(), false));
  const stdfs::path swap = dir_ / "media/swap.txt";
  std::ofstream(swap) << "inside";
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Both versions are prepared under other names and moved in with rename, which replaces the
    // entry in one step, so the name always exists. Writing straight to swap would follow the link
    // whenever it is in place and overwrite secret.txt.
    const stdfs::path link_tmp = dir_ / "media/.link", file_tmp = dir_ / "media/.file";
    while (!stop.load()) {
      ::unlink(link_tmp.c_str());
      if (::symlink((dir_ / "secret.txt").c_str(), link_tmp.c_str()) == 0) ::rename(link_tmp.c_str(), swap.c_str());
      std::ofstream(file_tmp) << "inside";
      ::rename(file_tmp.c_str(), swap.c_str());
    }
  });
  std::atomic<int> served{0}, leaked{0}, odd{0};
  const std::string t = target(swap);
  // Runs on two threads at once, each with its own connection kept open for all 3000 requests, to
  // land on as many moments of the swap as possible.
  auto client = [&] {
    boost::asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
    boost::beast::flat_buffer buf;
    for (int i = 0; i < 3000; ++i) {
      http::request<http::empty_body> req{http::verb::get, t, 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(server_->port()));
      http::write(sock, req);
      http::response<http::string_body> res;
      http::read(sock, buf, res);
      if (res.result_int() == 200) ++served;
      if (res.body().find("secret") != std::string::npos) ++leaked;
      // While the link is in place a refusal may be 403 or 404, depending on which step meets it;
      // both are correct.
      if (res.result_int() != 200 && res.result_int() != 403 && res.result_int() != 404) ++odd;
    }
  };
  std::thread second(client);
  client();
  second.join();
  // The swapper must be finished before TearDown, or it would go on creating files in the folder
  // being removed.
  stop.store(true);
  swapper.join();
  EXPECT_EQ(odd.load(), 0) << "answers other than 200, 403 and 404";
  EXPECT_EQ(leaked.load(), 0) << "the outside file was served";
  // Without this the test would also pass if every request were refused.
  EXPECT_GT(served.load(), 0) << "the admitted file was never served";
}

// A FIFO in an admitted folder: the answer comes at once (not found), the server does
// not wait for a writer, and it still stops.
TEST_F(AssetServerTest, AFifoIsNotServedAndDoesNotBlock) {
  ASSERT_FALSE(scopes_->asset.allow_directory((dir_ / "media").string(), false));
  const stdfs::path fifo = dir_ / "media/pipe.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  boost::asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server_->port()));
  http::request<http::empty_body> req{http::verb::get, target(fifo), 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(server_->port()));
  http::write(sock, req);
  // http::read has no deadline here, so poll bounds the wait and a blocked server shows up as a
  // failure rather than a hung test.
  pollfd p{sock.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) {
    ADD_FAILURE() << "no answer for a FIFO within 5 s";
    // Let a server stuck in open() go on, so the test can end.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when nobody has the FIFO open for reading, so there
    // may be nothing to close.
    if (w >= 0) ::close(w);
  } else {
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 404);
  }
  // The file after it is served as usual.
  EXPECT_EQ(request(http::verb::get, target(dir_ / "media/clip.mp4")).status, 200);
}

TEST(AssetOpen, NoLinkIsFollowedOnEitherWay) {
  char tmpl[] = "/tmp/asset-open-XXXXXX";
  stdfs::path dir = ::mkdtemp(tmpl);
  stdfs::create_directories(dir / "real/sub");
  std::ofstream(dir / "real/sub/f.txt") << "f";
  // One link stands in the middle of a path (via) and the other is the last component (link.txt);
  // both must end in ELOOP.
  stdfs::create_directory_symlink(dir / "real", dir / "via");
  stdfs::create_symlink(dir / "real/sub/f.txt", dir / "real/sub/link.txt");
  ASSERT_EQ(::mkfifo((dir / "real/sub/fifo").c_str(), 0600), 0);
  struct Case {
    stdfs::path path;
    int error;  // 0: opens
  } cases[] = {
      {dir / "real/sub/f.txt", 0},
      {dir / "real/sub/fifo", 0},  // opens without waiting; serving refuses it by its kind
      {dir / "real/sub/link.txt", ELOOP},
      {dir / "via/sub/f.txt", ELOOP},
      {dir / "real/sub/none.txt", ENOENT},
  };
  // Both ways of opening must give the same results. On a kernel without openat2 the first pass
  // falls back to the component-wise way too.
  for (bool openat2 : {true, false}) {
    for (const auto& c : cases) {
      // Cleared so that an ELOOP left from an earlier case cannot satisfy the check below.
      errno = 0;
      int fd = asset::open_no_links(c.path.string(), openat2);
      if (c.error == 0) {
        EXPECT_GE(fd, 0) << c.path << " openat2=" << openat2 << ": " << std::strerror(errno);
        if (fd >= 0) {
          EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.path;
          ::close(fd);
        }
      } else {
        EXPECT_EQ(fd, -1) << c.path << " openat2=" << openat2;
        EXPECT_EQ(errno, c.error) << c.path << " openat2=" << openat2;
        if (fd >= 0) ::close(fd);
      }
    }
  }
  stdfs::remove_all(dir);
}

// The server's descriptors (listening socket, connections, open files) close on exec, so
// a program the application starts holds none of them.
TEST(AssetServerDescriptors, CloseOnExec) {
  auto open_fds = [] {
    std::set<int> fds;
    for (const auto& e : stdfs::directory_iterator("/proc/self/fd")) fds.insert(std::stoi(e.path().filename()));
    return fds;
  };
  auto before = open_fds();
  auto scopes = std::make_shared<acl::Scopes>();
  asset::AssetServer server(std::shared_ptr<const acl::PathScope>(scopes, &scopes->asset), {});
  server.start();
  boost::asio::io_context io;
  tcp::socket client(io);
  client.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
  // The blank line that ends the header is missing, so the server keeps waiting for the rest and
  // its side of the connection stays open during the listing.
  std::string partial = "GET / HTTP/1.1\r\n";  // a connection the server holds open
  boost::asio::write(client, boost::asio::buffer(partial));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int checked = 0;
  for (int fd : open_fds()) {
    if (before.count(fd) || fd == client.native_handle()) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor
    ++checked;
    // readlink adds no terminator; the zeroed array and the length of one less than its size
    // provide it.
    char link[256] = {};
    ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << link << ") is inherited by children";
  }
  EXPECT_GE(checked, 2) << "the listening socket and the connection";
  client.close();
  server.stop();
}

namespace {

// The count includes the descriptor of the listing itself. That is one in every call, so it
// cancels out when two counts are subtracted.
size_t open_descriptors() {
  size_t n = 0;
  for (auto it = stdfs::directory_iterator("/proc/self/fd"); it != stdfs::directory_iterator(); ++it) ++n;
  return n;
}

// Reads the kernel's own count; "Threads:" is 8 characters long and stoul skips the white space
// after it. Answers 0 when the line is not found.
size_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

// Opens a plain blocking connection with no event loop behind it, so each client costs exactly one
// descriptor. The caller owns the result; -1 means failure.
int connect_local(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has closed the connection (end of stream or reset), waiting up to `ms`.
bool closed_by_server(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout counts as still open.
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  // Zero is an orderly end and an error such as a reset is an abrupt one. If data arrives instead,
  // one byte is consumed and the answer is false.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

// Thousands of idle local connections: the server keeps at most its cap open, lets the
// newest in by closing the longest idle, ends the idle ones on its deadline, and a
// preview request still gets its answer; the process's descriptors and threads stay
// bounded by the cap, not by the clients.
TEST_F(AssetServerTest, IdleConnectionsAreBoundedAndEndOnTheirDeadline) {
  server_->stop();
  asset::AssetServer::Options o;
  o.max_connections = 16;
  o.idle_timeout = std::chrono::milliseconds(600);
  server_ = std::make_unique<asset::AssetServer>(std::shared_ptr<const acl::PathScope>(scopes_, &scopes_->asset), o);
  server_->start();
  ASSERT_FALSE(scopes_->asset.allow_directory((dir_ / "media").string(), true));

  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // The clients live in the same process as the server and use up the same limit. With a limit of
  // 1024 this gives (1024 - 200) / 2 = 412 clients, which leaves about 600 descriptors, above the
  // server's default reserve of 256.
  const size_t clients_wanted = lim.rlim_cur >= 4000 ? 3000 : (lim.rlim_cur - 200) / 2;

  // Both baselines are taken after start(), so what the server holds without any connection is not
  // counted against the bound.
  const size_t fds_before = open_descriptors();
  const size_t threads_before = thread_count();
  std::vector<int> clients;
  for (size_t i = 0; i < clients_wanted; ++i) {
    int fd = connect_local(server_->port());
    ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
    clients.push_back(fd);
  }
  // Give the server the time to take them all from its queue.
  for (int i = 0; i < 100 && server_->refused_connections() + server_->open_connections() < clients.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // i > 20 first holds in the 22nd round, so this way out comes after about 220 ms at the
    // earliest.
    if (server_->open_connections() <= o.max_connections && i > 20) break;
  }
  // Connections closed to make room end their threads a moment later: a few of those
  // may still be on their way out beside the cap.
  const size_t bound = o.max_connections + 4;
  size_t server_fds = 0, server_threads = 0, open = 0;
  for (int i = 0; i < 30; ++i) {
    // The test keeps its end of every connection open, even of those the server has closed, so
    // exactly one descriptor per client is taken off.
    server_fds = open_descriptors() - fds_before - clients.size();
    server_threads = thread_count() - threads_before;
    open = server_->open_connections();
    if (server_fds <= bound && server_threads <= bound && open <= bound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // These are upper bounds only, so connections that have meanwhile ended on the 600 ms deadline
  // do no harm.
  EXPECT_LE(open, bound);
  EXPECT_LE(server_fds, bound);
  EXPECT_LE(server_threads, bound);

  // A preview's range request is answered while the idle clients are still there.
  auto r = request(http::verb::get, target(dir_ / "media/clip.mp4"), {{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, data_.substr(10, 10));

  // Every idle client is closed: the early ones to make room, the rest on the deadline.
  size_t closed = 0;
  // The 3 s apply to each client, but those already closed answer at once, so the loop normally
  // takes little longer than the deadline.
  for (int fd : clients) closed += closed_by_server(fd, 3000) ? 1 : 0;
  EXPECT_EQ(closed, clients.size());
  // A client can see the close before the server has taken the connection off its count, so the
  // count is given up to 2 s to reach zero.
  for (int i = 0; i < 200 && server_->open_connections() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_GE(server_->idle_closed_connections(), 1u);
  std::printf("%zu idle clients: server held %zu descriptors and %zu threads; all closed; %zu ended idle\n",
              clients.size(), server_fds, server_threads, server_->idle_closed_connections());
  // Closed only now: had a client hung up earlier, the end of its connection would not show that
  // the server closed it.
  for (int fd : clients) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A connection that sent half a request and nothing since ends on the deadline as well.
TEST_F(AssetServerTest, AStalledRequestEndsOnTheDeadline) {
  server_->stop();
  asset::AssetServer::Options o;
  o.idle_timeout = std::chrono::milliseconds(300);
  server_ = std::make_unique<asset::AssetServer>(std::shared_ptr<const acl::PathScope>(scopes_, &scopes_->asset), o);
  server_->start();
  int fd = connect_local(server_->port());
  ASSERT_GE(fd, 0);
  const std::string part = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_server(fd, 5000));
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The server's clock may start slightly before t0, hence 250 and not 300. The lower bound tells
  // the deadline from an immediate refusal, the upper one from the default of 30 s.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  ::close(fd);
}

// With fewer free descriptors than the reserve, a connection is closed at once and the
// application keeps them.
TEST_F(AssetServerTest, TheDescriptorReserveIsNeverTaken) {
  server_->stop();
  asset::AssetServer::Options o;
  // Asks for 2^30 free descriptors, far more than a process is normally allowed, so every
  // connection falls below the reserve.
  o.descriptor_reserve = 1 << 30;
  server_ = std::make_unique<asset::AssetServer>(std::shared_ptr<const acl::PathScope>(scopes_, &scopes_->asset), o);
  server_->start();
  int fd = connect_local(server_->port());
  // The connect still succeeds, because the kernel completes it from the listen queue before the
  // server accepts; the refusal shows only as a close afterwards.
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(closed_by_server(fd, 2000));
  EXPECT_EQ(server_->refused_connections(), 1u);
  ::close(fd);
}
