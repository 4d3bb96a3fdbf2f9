// The real vellmark, started in a private temporary folder and home folder the
// way the desktop starts it, observed through its standard output and error,
// its exit status, its files and its HTTP/WebSocket surface.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/vellmark_test.hpp"

extern char** environ;

namespace stdfs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kStartTimeout = 30s;

std::string vellmark_path() {
  const char* dir = std::getenv("MORVANE_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/vellmark";
}

std::string first_admitted_origin() {
  std::string list = VELLMARK_ADMITTED_ORIGINS;
  return list.substr(0, list.find(','));
}

// A private temporary folder and home folder for one service.
class Sandbox {
 public:
  Sandbox() {
    std::string tmpl = (stdfs::temp_directory_path() / "vm-e2e-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    stdfs::create_directories(tmp());
    stdfs::create_directories(home());
  }
  ~Sandbox() {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }
  std::string tmp() const { return root_ + "/tmp"; }
  std::string home() const { return root_ + "/home"; }
  std::string root() const { return root_; }
  // Without a runtime folder of its own the service keeps its lock and address
  // files in this folder of the temporary folder (made by the service when missing).
  std::string files() const { return tmp() + "/vellmark-" + std::to_string(::geteuid()); }
  // Makes files() as the service would.
  std::string make_files() const {
    ::mkdir(files().c_str(), 0700);
    return files();
  }

 private:
  std::string root_;
};

// One run of the service with its three standard streams as pipes.
class Service {
 public:
  Service(const Sandbox& box, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env["TMPDIR"] = box.tmp();
    env["HOME"] = box.home();
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      // Without a runtime folder of its own the service keeps its lock and address files in TMPDIR.
      if (name == "XDG_CACHE_HOME" || name == "XDG_RUNTIME_DIR" || name == "VELLMARK_ADMITTED_ORIGINS" ||
          env.count(name))
        continue;
      envs.push_back(entry);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    args.insert(args.begin(), vellmark_path());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  }

  ~Service() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    for (int fd : {in_, out_, err_})
      if (fd >= 0) ::close(fd);
  }

  // The next line of standard output, or nullopt at its end or after the timeout.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = kStartTimeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines_.empty() && out_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pump(static_cast<int>(left.count()));
    }
    if (lines_.empty()) return std::nullopt;
    std::string l = lines_.front();
    lines_.pop_front();
    return l;
  }

  // Lines of standard output up to and including the first that starts with `prefix`.
  std::vector<std::string> lines_until(const std::string& prefix) {
    std::vector<std::string> got;
    while (auto l = next_line()) {
      got.push_back(*l);
      if (l->rfind(prefix, 0) == 0) break;
    }
    return got;
  }

  // Waits for the end of the process, reading both pipes; the exit status, or
  // 128 + the signal that ended it, or -1 after the timeout.
  int wait_exit(std::chrono::milliseconds timeout = kStartTimeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      pump(20);
    }
    while (out_ >= 0 || err_ >= 0) pump(1000);
    return *status_;
  }

  // Whatever standard error held so far (after a short look).
  std::string stderr_text(int wait_ms = 50) {
    pump(wait_ms);
    return err_buf_;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  void write_stdin(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
  void close_stdin() {
    ::close(in_);
    in_ = -1;
  }

 private:
  void pump(int ms) {
    pollfd fds[2];
    int n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
      return;
    }
    if (::poll(fds, n, ms) <= 0) return;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      bool is_out = fds[i].fd == out_;
      if (r <= 0) {
        ::close(fds[i].fd);
        (is_out ? out_ : err_) = -1;
        continue;
      }
      if (is_out) {
        out_buf_.append(buf, r);
        size_t nl;
        while ((nl = out_buf_.find('\n')) != std::string::npos) {
          lines_.push_back(out_buf_.substr(0, nl));
          out_buf_.erase(0, nl + 1);
        }
      } else {
        err_buf_.append(buf, r);
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  std::deque<std::string> lines_;
  std::optional<int> status_;
};

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned short port_of(const std::string& running_line) {
  return static_cast<unsigned short>(std::stoi(running_line.substr(running_line.rfind(':') + 1)));
}

const std::regex kSecretLine(R"(^Secret [0-9a-f]{64}$)");

// A started service that has printed its "Secret" and "Running on" lines.
struct Running {
  Sandbox box;
  std::unique_ptr<Service> svc;
  std::vector<std::string> start_lines;
  unsigned short port = 0;
  std::string secret;

  explicit Running(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {"i"}) {
    svc = std::make_unique<Service>(box, std::move(args), std::move(env));
    start_lines = svc->lines_until("Running on ");
    if (start_lines.size() < 2 || start_lines.back().rfind("Running on ", 0) != 0 ||
        !std::regex_match(start_lines[start_lines.size() - 2], kSecretLine)) {
      ADD_FAILURE() << "no \"Secret\" and \"Running on\" lines; stderr: " << svc->stderr_text();
      return;
    }
    port = port_of(start_lines.back());
    secret = start_lines[start_lines.size() - 2].substr(7);
    // The requests below offer it by themselves.
    vmtest::NoteServiceSecret(std::to_string(port), secret);
  }
  std::string run_dir() const {
    for (const auto& l : start_lines)
      if (l.rfind("Using cache ", 0) == 0) return l.substr(12);
    return {};
  }
};

// The Sec-WebSocket-Protocol value a request offers: the secret of the service on
// `port` (nullopt), nothing (""), or the text given.
std::string protocol_for(unsigned short port, const std::optional<std::string>& protocol) {
  return protocol ? *protocol : vmtest::SecretProtocol(std::to_string(port));
}

http::response<http::string_body> http_request(const std::string& host, unsigned short port, http::verb verb,
                                               const std::string& target,
                                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                                               std::optional<std::string> protocol = std::nullopt) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address(host), port));
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, host);
  if (const std::string p = protocol_for(port, protocol); !p.empty()) req.set(http::field::sec_websocket_protocol, p);
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res);
  return res;
}

const std::vector<std::pair<std::string, std::string>> kUpgradeHeaders = {
    {"Connection", "Upgrade"},
    {"Upgrade", "websocket"},
    {"Sec-WebSocket-Version", "13"},
    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
};

struct WsClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type response;

  // Opens a WebSocket offering `protocol` (see protocol_for); returns the
  // handshake's failure, if any (see `response`).
  boost::system::error_code open(unsigned short port, const std::string& path, std::optional<std::string> origin,
                                 std::optional<std::string> protocol = std::nullopt) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.set_option(websocket::stream_base::decorator([origin, p = protocol_for(port, protocol)](
                                                        websocket::request_type& req) {
      if (origin) req.set(http::field::origin, *origin);
      if (!p.empty()) req.set(http::field::sec_websocket_protocol, p);
    }));
    boost::system::error_code ec;
    ws.handshake(response, "localhost:" + std::to_string(port), path, ec);
    return ec;
  }
};

std::optional<std::string> non_loopback_ipv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (!a.is_loopback()) found = a.to_string();
  }
  ::freeifaddrs(list);
  return found;
}

const std::regex kLogLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+$)");

}  // namespace

// ---- start, second start, stop ----------------------------------------------------------

TEST(VellmarkStart, LinesInOrderAndFilesOfTheRun) {
  Sandbox box;
  const std::string t = box.tmp();
  stdfs::create_directories(t + "/mrv123/data");
  std::ofstream(t + "/mrv123/data/x") << "old";
  for (const char* kept : {"mrv", "mrvx1", "mrv12a"}) stdfs::create_directories(t + "/" + kept);
  std::ofstream(t + "/mrv77") << "a file, not a folder";
  const std::string cache = box.home() + "/.cache/" + MORVANE_APP_IDENTIFIER + "/media-proxies";
  stdfs::create_directories(cache + "/old");

  Service svc(box, {"i"});
  auto lines = svc.lines_until("Running on ");
  ASSERT_GE(lines.size(), 11u) << svc.stderr_text();
  size_t i = 0;
  EXPECT_EQ(lines[i++], "清理旧的临时文件夹");
  EXPECT_EQ(lines[i++], "删除旧的临时文件夹: " + t + "/mrv123");
  EXPECT_EQ(lines[i++], "初始化缓存");
  ASSERT_EQ(lines[i].rfind("Using cache " + t + "/mrv", 0), 0u) << lines[i];
  const std::string run_dir = lines[i++].substr(12);
  EXPECT_EQ(lines[i++], "检查暂存盘空间");
  EXPECT_EQ(lines[i++], "初始化数据库");
  EXPECT_EQ(lines[i++], "检测显卡");
  // The hardware detection prints its own lines, ending with the adapter list.
  while (i < lines.size() && lines[i].rfind("GPU Models: ", 0) != 0) ++i;
  ASSERT_LT(i, lines.size());
  EXPECT_EQ(lines[i].rfind("GPU Models: [", 0), 0u);
  ++i;
  ASSERT_EQ(lines.size(), i + 4) << "unexpected lines after the hardware detection";
  EXPECT_EQ(lines[i++], "Removed old cache directory " + cache);
  EXPECT_EQ(lines[i++], "启动服务");
  const std::string secret_line = lines[i++];
  EXPECT_TRUE(std::regex_match(secret_line, kSecretLine)) << secret_line;
  const std::string& running = lines[i];
  EXPECT_TRUE(std::regex_match(running, std::regex(R"(^Running on \[::\]:\d+$)"))) << running;

  // Nothing on standard error: the pages would take any line there for a failed start.
  EXPECT_EQ(svc.stderr_text(200), "");

  // The lock and address files, in a folder of this user alone: nobody else can
  // hold the lock, plant an address or read the secret.
  const std::string files = box.files();
  EXPECT_EQ(read_file(files + "/vellmark_address"), running.substr(11) + "\n" + secret_line.substr(7) + "\n");
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {files, 0700}, {files + "/vellmark_address", 0600}, {files + "/vellmark.lock", 0600}}) {
    struct stat fst {};
    ASSERT_EQ(::lstat(path.c_str(), &fst), 0) << path;
    EXPECT_EQ(fst.st_mode & 07777, mode) << path;
    EXPECT_EQ(fst.st_uid, ::geteuid()) << path;
  }
  EXPECT_FALSE(stdfs::exists(t + "/vellmark_address"));
  EXPECT_FALSE(stdfs::exists(t + "/vellmark.lock"));
  EXPECT_FALSE(stdfs::exists(t + "/mrv123"));
  for (const char* kept : {"mrv", "mrvx1", "mrv12a", "mrv77"}) EXPECT_TRUE(stdfs::exists(t + "/" + kept)) << kept;
  EXPECT_FALSE(stdfs::exists(cache));
  struct stat st {};
  ASSERT_EQ(::stat(run_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(stdfs::is_directory(run_dir + "/data")) << "media store not opened in the per-run folder";

  svc.signal(SIGTERM);
  EXPECT_EQ(svc.next_line(), "Signal received: Exiting gracefully");
  EXPECT_EQ(svc.wait_exit(), 0);
  EXPECT_FALSE(stdfs::exists(run_dir));
  // Nobody listens at the address any more: its file goes with the service.
  EXPECT_TRUE(stdfs::exists(files + "/vellmark.lock"));
  EXPECT_FALSE(stdfs::exists(files + "/vellmark_address"));
  // The secret was never written to the log.
  EXPECT_EQ(svc.stderr_text().find(secret_line.substr(7)), std::string::npos);
}

TEST(VellmarkStart, SignalStopsEndWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    Running r;
    ASSERT_NE(r.port, 0);
    std::string run_dir = r.run_dir();
    ASSERT_TRUE(stdfs::is_directory(run_dir));
    r.svc->signal(sig);
    EXPECT_EQ(r.svc->next_line(), "Signal received: Exiting gracefully") << sig;
    EXPECT_EQ(r.svc->wait_exit(), 0) << sig;
    EXPECT_FALSE(stdfs::exists(run_dir)) << sig;
    EXPECT_EQ(r.svc->stderr_text(), "") << sig;
  }
}

TEST(VellmarkStart, SecondStartAnswersWithTheRunningAddress) {
  Running first;
  ASSERT_NE(first.port, 0);
  const std::string run_dir = first.run_dir();

  Service second(first.box, {"i"});
  EXPECT_EQ(second.next_line(), "Another instance of the program is already running.");
  // The running service's own secret, then its address.
  EXPECT_EQ(second.next_line(), "Secret " + first.secret);
  EXPECT_EQ(second.next_line(), first.start_lines.back());
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.next_line(100ms), std::nullopt);
  EXPECT_EQ(second.stderr_text(), "");
  // The second start cleaned nothing: the running service keeps its folder and serves.
  EXPECT_TRUE(stdfs::is_directory(run_dir));
  EXPECT_EQ(http_request("127.0.0.1", first.port, http::verb::options, "/test-ws-endpoint").result(), http::status::ok);
}

// A second start while another holds the lock answers with what the address
// file says, or refuses with a log line and status 1: never a "Running on"
// line without an address, never status 0 without one.
TEST(VellmarkStart, SecondStartReadsTheAddressFileAsItIs) {
  const std::string secret(64, 'd');
  const auto stored = [](std::string text, mode_t mode = 0600) {
    return [text, mode](const std::string& f) {
      std::ofstream(f + "/vellmark_address") << text;
      ::chmod((f + "/vellmark_address").c_str(), mode);
    };
  };
  const std::string another = "Another instance of the program is already running.";
  struct Case {
    const char* what;
    std::function<void(const std::string& files)> prepare;
    std::vector<std::string> lines;
    int status;
    const char* error;  // in the log line
    // Whether the file's writer still runs (it holds the file's lock).
    bool writerRuns = true;
  } cases[] = {
      {"stored address and secret", stored("[::]:4242\n" + secret + "\n"),
       {another, "Secret " + secret, "Running on [::]:4242"}, 0, ""},
      {"stored address and secret of a service that has ended (killed before the holder cleared it)",
       stored("[::]:4242\n" + secret + "\n"), {another}, 1, "of a service that has ended", false},
      {"no address file (the holder never writes one)", [](const std::string&) {}, {another}, 1,
       "no address file"},
      {"an empty address file", stored(""), {another}, 1, "not an address file"},
      {"an address without a secret", stored("[::]:4242\n"), {another}, 1, "not an address file"},
      {"an address elsewhere", stored("10.0.0.5:4242\n" + secret + "\n"), {another}, 1, "not on this machine"},
      {"a file others may read", stored("[::]:4242\n" + secret + "\n", 0644), {another}, 1, "other users"},
      {"address file is a symbolic link (not followed)",
       [&](const std::string& f) {
         std::ofstream(f + "/elsewhere") << "[::]:1\n" << secret << "\n";
         ::chmod((f + "/elsewhere").c_str(), 0600);
         stdfs::create_symlink(f + "/elsewhere", f + "/vellmark_address");
       },
       {another}, 1, "vellmark_address"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    const std::string files = box.make_files();
    c.prepare(files);
    // Another holder of the lock.
    int fd = ::open((files + "/vellmark.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // A running service holds its address file's lock as well.
    int address_fd = -1;
    struct stat ast {};
    if (c.writerRuns && ::lstat((files + "/vellmark_address").c_str(), &ast) == 0 && S_ISREG(ast.st_mode)) {
      address_fd = ::open((files + "/vellmark_address").c_str(), O_RDONLY);
      ASSERT_EQ(::flock(address_fd, LOCK_EX | LOCK_NB), 0) << c.what;
    }
    Service svc(box, {"i"});
    std::vector<std::string> got;
    while (auto l = svc.next_line()) got.push_back(*l);
    EXPECT_EQ(svc.wait_exit(), c.status) << c.what;
    if (address_fd >= 0) ::close(address_fd);
    EXPECT_EQ(got, c.lines) << c.what;
    std::string err = svc.stderr_text();
    if (c.status == 0) {
      EXPECT_EQ(err, "") << c.what;
    } else {
      EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << c.what << ": " << err;
      EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
      EXPECT_EQ(err.find(secret), std::string::npos) << c.what << ": " << err;
    }
    for (const auto& e : stdfs::directory_iterator(box.tmp()))
      EXPECT_NE(e.path().filename().string().rfind("mrv", 0), 0u) << c.what << ": " << e.path();
    ::close(fd);
  }
}

// Two starts at nearly the same time (a double launch): the one that got the
// lock serves, the other waits for its address file and answers with it.
TEST(VellmarkStart, TwoStartsAtOnceShareOneService) {
  Sandbox box;
  Service a(box, {"i"});
  Service b(box, {"i"});
  std::vector<std::string> la, lb;
  // One of them serves and stays; the other answers and ends.
  auto read_until_running = [](Service& s, std::vector<std::string>& lines) {
    while (auto l = s.next_line()) {
      lines.push_back(*l);
      if (l->rfind("Running on ", 0) == 0) break;
    }
  };
  read_until_running(a, la);
  read_until_running(b, lb);
  ASSERT_GE(la.size(), 2u) << a.stderr_text();
  ASSERT_GE(lb.size(), 2u) << b.stderr_text();
  const bool a_second = la.front() == "Another instance of the program is already running.";
  const bool b_second = lb.front() == "Another instance of the program is already running.";
  ASSERT_NE(a_second, b_second) << "one start serves, the other answers";
  Service& first = a_second ? b : a;
  Service& second = a_second ? a : b;
  const auto& lf = a_second ? lb : la;
  const auto& ls = a_second ? la : lb;
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[1], lf[lf.size() - 2]);  // the same secret
  EXPECT_TRUE(std::regex_match(ls[1], kSecretLine)) << ls[1];
  EXPECT_EQ(ls[2], lf.back());  // the same address
  EXPECT_EQ(second.wait_exit(), 0) << second.stderr_text();
  EXPECT_EQ(second.stderr_text(), "");
  EXPECT_EQ(http_request("127.0.0.1", port_of(lf.back()), http::verb::options, "/test-ws-endpoint", {},
                         "vellmark." + ls[1].substr(7))
                .result(),
            http::status::ok);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

// Two starts right after a service was killed (its address file stays behind, as
// after a power cut), 0 to 10 ms apart, round after round: the one that gets the
// lock serves; the other answers with that service's secret and address, never
// with the killed one's, at whose port nobody (or anybody) may listen by then.
TEST(VellmarkStart, TwoStartsRightAfterAKillNeverAnnounceTheKilledService) {
  Sandbox box;
  const std::string another = "Another instance of the program is already running.";
  auto read_until_running = [](Service& s) {
    std::vector<std::string> lines;
    while (auto l = s.next_line()) {
      lines.push_back(*l);
      if (l->rfind("Running on ", 0) == 0) break;
    }
    return lines;
  };
  auto serving = std::make_unique<Service>(box, std::vector<std::string>{"i"});
  auto served = read_until_running(*serving);
  ASSERT_GE(served.size(), 2u) << serving->stderr_text();
  constexpr int kRounds = 12;
  int answered = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string dead_secret = served[served.size() - 2], dead_address = served.back();
    serving->signal(SIGKILL);
    ASSERT_EQ(serving->wait_exit(), 128 + SIGKILL);
    ASSERT_TRUE(stdfs::exists(box.files() + "/vellmark_address")) << "round " << round;

    auto a = std::make_unique<Service>(box, std::vector<std::string>{"i"});
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (round % 6)));
    auto b = std::make_unique<Service>(box, std::vector<std::string>{"i"});
    const auto la = read_until_running(*a);
    const auto lb = read_until_running(*b);
    ASSERT_FALSE(la.empty()) << "round " << round << ": " << a->stderr_text();
    ASSERT_FALSE(lb.empty()) << "round " << round << ": " << b->stderr_text();
    const bool a_answers = la.front() == another, b_answers = lb.front() == another;
    ASSERT_NE(a_answers, b_answers) << "round " << round << ": one start serves, the other answers";
    auto& answer = a_answers ? la : lb;
    served = a_answers ? lb : la;
    Service& answerer = a_answers ? *a : *b;
    ASSERT_GE(served.size(), 2u);
    EXPECT_EQ(answer, (std::vector<std::string>{another, served[served.size() - 2], served.back()}))
        << "round " << round << ": " << answerer.stderr_text();
    EXPECT_NE(answer.back(), dead_address) << "round " << round << ": the killed service was announced";
    EXPECT_NE(answer.size() > 1 ? answer[1] : "", dead_secret) << "round " << round;
    EXPECT_EQ(answerer.wait_exit(), 0) << "round " << round << ": " << answerer.stderr_text();
    answered += answer.size() == 3;
    serving = a_answers ? std::move(b) : std::move(a);
    // The service announced serves with the secret announced.
    EXPECT_EQ(http_request("127.0.0.1", port_of(served.back()), http::verb::options, "/test-ws-endpoint", {},
                           "vellmark." + served[served.size() - 2].substr(7))
                  .result(),
              http::status::ok)
        << "round " << round;
  }
  EXPECT_EQ(answered, kRounds);
  serving->signal(SIGTERM);
  EXPECT_EQ(serving->wait_exit(), 0);
}

// Without a private runtime folder the start-up files live in a folder of this
// user in the temporary folder; when that name is taken by anything else, the
// start is refused (a log line, status 1), and nothing of it runs.
TEST(VellmarkStart, FilesFolderThatIsNotOursAloneRefusesTheStart) {
  struct Case {
    const char* what;
    std::function<void(const Sandbox&)> make;
    const char* error;
    bool needsRoot = false;
  } cases[] = {
      {"a folder others may enter", [](const Sandbox& b) {
         ::mkdir(b.files().c_str(), 0700);
         ::chmod(b.files().c_str(), 0755);
       }, "may be entered by other users"},
      {"a link to a private folder", [](const Sandbox& b) {
         ::mkdir((b.root() + "/elsewhere").c_str(), 0700);
         stdfs::create_symlink(b.root() + "/elsewhere", b.files());
       }, "is not a folder"},
      {"another user's folder with the lock and an address", [](const Sandbox& b) {
         ::mkdir(b.files().c_str(), 0700);
         std::ofstream(b.files() + "/vellmark_address") << "[::]:4444\n" << std::string(64, 'f') << "\n";
         (void)!::chown(b.files().c_str(), 65534, 65534);
       }, "belongs to another user", true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    Sandbox box;
    c.make(box);
    Service svc(box, {"i"});
    std::vector<std::string> got;
    while (auto l = svc.next_line()) got.push_back(*l);
    EXPECT_EQ(svc.wait_exit(), 1) << c.what;
    EXPECT_EQ(got, std::vector<std::string>{}) << c.what;
    const std::string err = svc.stderr_text();
    EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
    EXPECT_NE(err.find(box.files()), std::string::npos) << c.what << ": " << err;
    for (const auto& e : stdfs::directory_iterator(box.tmp()))
      EXPECT_NE(e.path().filename().string().rfind("mrv", 0), 0u) << c.what << ": " << e.path();
  }
}

TEST(VellmarkStart, LockFileThatIsALinkIsNotOpened) {
  Sandbox box;
  const std::string target = box.root() + "/target";
  stdfs::create_symlink(target, box.make_files() + "/vellmark.lock");
  Service svc(box, {"i"});
  EXPECT_EQ(svc.next_line(), std::nullopt);
  EXPECT_EQ(svc.wait_exit(), 1);
  const std::string err = svc.stderr_text();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error opening lock file: )")))
      << err;
  EXPECT_FALSE(stdfs::exists(target));
}

TEST(VellmarkStart, WithoutArgumentsOnlyTheNotice) {
  Sandbox box;
  Service svc(box, {});
  EXPECT_EQ(svc.next_line(),
            "This is a helper program, not the main program. Please run the program with the icon to enter the app. "
            "Press any key to close.");
  EXPECT_EQ(svc.next_line(), "这是辅助程序，不是主程序，请运行带有图标的程序进入软件。按任意键关闭。");
  // It waits for a line.
  EXPECT_EQ(svc.wait_exit(300ms), -1);
  svc.write_stdin("\n");
  EXPECT_EQ(svc.wait_exit(), 0);
  EXPECT_FALSE(stdfs::exists(box.tmp() + "/vellmark.lock"));

  Sandbox box2;
  Service closed(box2, {});
  closed.close_stdin();  // the end of input counts as a line
  EXPECT_EQ(closed.wait_exit(), 0);
}

TEST(VellmarkStart, TwoArgumentsWithoutDevStillListen) {
  Running r({}, {"i", "x"});
  ASSERT_NE(r.port, 0);
  EXPECT_TRUE(std::regex_match(r.start_lines.back(), std::regex(R"(^Running on \[::\]:\d+$)")));
}

// ---- the HTTP surface -------------------------------------------------------------------

class VellmarkSurface : public testing::Test {
 protected:
  static void SetUpTestSuite() { running_ = new Running(); }
  static void TearDownTestSuite() {
    delete running_;
    running_ = nullptr;
  }
  static unsigned short port() { return running_->port; }
  static Running* running_;
};
Running* VellmarkSurface::running_ = nullptr;

TEST_F(VellmarkSurface, OptionsAnswersWithCorsHeadersAndUnknownPathsWithout) {
  // OPTIONS is answered by the route itself; no job starts (none could without a request).
  for (const char* path : {"/test-ws-endpoint", "/split/duration/create-assets"}) {
    auto res = http_request("127.0.0.1", port(), http::verb::options, path);
    EXPECT_EQ(res.result(), http::status::ok) << path;
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*") << path;
    EXPECT_EQ(res[http::field::access_control_allow_methods], "GET, POST, OPTIONS") << path;
    EXPECT_EQ(res[http::field::access_control_allow_headers], "Content-Type") << path;
    EXPECT_EQ(res.body(), "") << path;
  }

  for (const char* path : {"/nope", "/test-ws-endpoint/", "/"}) {
    auto missing = http_request("127.0.0.1", port(), http::verb::get, path, kUpgradeHeaders);
    EXPECT_EQ(missing.result(), http::status::not_found) << path;
    EXPECT_EQ(missing.count(http::field::access_control_allow_origin), 0u) << path;
  }
}

TEST_F(VellmarkSurface, RefusedUpgradesAreLogged) {
  struct Case {
    const char* what;
    http::verb verb;
    std::vector<std::pair<std::string, std::string>> headers;
    http::status status;
  } cases[] = {
      {"plain GET", http::verb::get, {}, http::status::bad_request},
      {"POST upgrade", http::verb::post, kUpgradeHeaders, http::status::method_not_allowed},
      {"foreign origin", http::verb::get, {}, http::status::forbidden},
  };
  cases[2].headers = kUpgradeHeaders;
  cases[2].headers.emplace_back("Origin", "https://example.com");
  std::string before = running_->svc->stderr_text();  // whatever came before
  size_t logged_before = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  for (const auto& c : cases) {
    auto res = http_request("127.0.0.1", port(), c.verb, "/test-ws-endpoint", c.headers);
    EXPECT_EQ(res.result(), c.status) << c.what;
    EXPECT_EQ(res[http::field::access_control_allow_origin], "*") << c.what;
    // One log line per refusal.
    std::string err;
    for (int i = 0; i < 50; ++i) {
      err = running_->svc->stderr_text(20);
      if (static_cast<size_t>(std::count(err.begin(), err.end(), '\n')) > logged_before) break;
    }
    std::istringstream in(err);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
      ++n;
      if (n > logged_before) EXPECT_TRUE(std::regex_match(line, kLogLine)) << line;
    }
    EXPECT_EQ(n, logged_before + 1) << c.what << "\n" << err;
    logged_before = n;
  }
}

// Every request must offer the run's secret: an opening without it, or with
// another, is refused 403 before anything else of it is read, as is any other
// request; the answer to an opening with it names it. Neither the secret nor
// what was offered instead reaches the log.
TEST_F(VellmarkSurface, RequestsWithoutTheSecretAreRefusedAndTheSecretIsNeverLogged) {
  const std::string secret = running_->secret;
  ASSERT_FALSE(secret.empty());
  const std::string wrong = "vellmark." + std::string(secret.rbegin(), secret.rend());
  struct Case {
    const char* what;
    std::optional<std::string> protocol;
  } refused[] = {
      {"no subprotocol", ""},
      {"another secret", wrong},
      {"the secret alone", secret},
      {"the secret in capitals", "VELLMARK." + secret},
  };
  for (const auto& c : refused) {
    WsClient ws;
    EXPECT_TRUE(ws.open(port(), "/split/duration/create-assets", std::nullopt, c.protocol)) << c.what;
    EXPECT_EQ(ws.response.result(), http::status::forbidden) << c.what;
    for (auto verb : {http::verb::options, http::verb::get}) {
      for (const char* path : {"/test-ws-endpoint", "/nope"}) {
        auto res = http_request("127.0.0.1", port(), verb, path, {}, c.protocol);
        EXPECT_EQ(res.result(), http::status::forbidden) << c.what << " " << path;
        EXPECT_EQ(res.count(http::field::access_control_allow_origin), 0u) << c.what << " " << path;
      }
    }
    // A job's message sent right behind the opening is never read: no job runs.
    int fd = vmtest::ConnectTcp("127.0.0.1", port());
    ASSERT_GE(fd, 0);
    std::string head = "GET /split/duration/create-assets HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [k, v] : kUpgradeHeaders) head += k + ": " + v + "\r\n";
    if (!c.protocol->empty()) head += "Sec-WebSocket-Protocol: " + *c.protocol + "\r\n";
    std::string message = R"({"paths":[]})";
    for (size_t i = 0; i < message.size(); ++i) message[i] ^= "\x01\x02\x03\x04"[i % 4];
    // One masked text frame (mask 01 02 03 04).
    const std::string frame = std::string{'\x81', static_cast<char>(0x80 | message.size()), 1, 2, 3, 4} + message;
    (void)vmtest::SendAll(fd, head + "\r\n" + frame);
    auto got = vmtest::ReadUntilClosed(fd, 10s);
    ::close(fd);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << c.what << ": " << *got;
    EXPECT_EQ(got->find("assets"), std::string::npos) << c.what << ": " << *got;
  }
  // With it: served, and the answer names the subprotocol offered.
  WsClient ok;
  ASSERT_FALSE(ok.open(port(), "/test-ws-endpoint", std::nullopt));
  EXPECT_EQ(ok.response[http::field::sec_websocket_protocol], "vellmark." + secret);
  WsClient among;
  ASSERT_FALSE(among.open(port(), "/test-ws-endpoint", std::nullopt, "chat, vellmark." + secret));
  EXPECT_EQ(among.response[http::field::sec_websocket_protocol], "vellmark." + secret);
  const std::string log = running_->svc->stderr_text(200);
  EXPECT_NE(log.find("refused request without the service's secret on /split/duration/create-assets"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find(wrong.substr(9)), std::string::npos) << log;
  for (const auto& l : running_->start_lines)
    if (l.rfind("Secret ", 0) != 0) EXPECT_EQ(l.find(secret), std::string::npos) << l;
}

TEST_F(VellmarkSurface, WebSocketFromOwnOriginOrWithoutOriginIsServed) {
  for (std::optional<std::string> origin : {std::optional<std::string>(), std::optional(first_admitted_origin())}) {
    WsClient c;
    ASSERT_FALSE(c.open(port(), "/test-ws-endpoint", origin)) << origin.value_or("(no origin)");
    c.ws.text(true);
    c.ws.write(asio::buffer(std::string("ping")));
    beast::flat_buffer b;
    c.ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "ping");
  }
  WsClient refused;
  auto ec = refused.open(port(), "/test-ws-endpoint", std::string("http://evil.example"));
  EXPECT_TRUE(ec);
  EXPECT_EQ(refused.response.result(), http::status::forbidden);
}

TEST_F(VellmarkSurface, EchoKeepsTextAndBinary) {
  WsClient c;
  ASSERT_FALSE(c.open(port(), "/test-ws-endpoint", std::nullopt));
  const std::string big(5000, 'z');  // more than one 1024-byte frame
  struct Msg {
    bool text;
    std::string data;
  } msgs[] = {{true, "{\"a\":1}"}, {false, std::string("\x00\xff\x10", 3)}, {true, big}, {true, "中文"}};
  for (const auto& m : msgs) {
    c.ws.text(m.text);
    c.ws.write(asio::buffer(m.data));
    beast::flat_buffer b;
    c.ws.read(b);
    EXPECT_EQ(c.ws.got_text(), m.text);
    EXPECT_EQ(beast::buffers_to_string(b.data()), m.data);
  }
}

TEST_F(VellmarkSurface, PeersOutsideThisMachineAreClosedBeforeAnythingIsRead) {
  auto address = non_loopback_ipv4();
  if (!address) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  // Closed at once, without waiting for a request: nothing of the peer is read.
  int silent = vmtest::ConnectTcp(*address, port());
  ASSERT_GE(silent, 0);
  auto got = vmtest::ReadUntilClosed(silent, 5s);
  ::close(silent);
  ASSERT_TRUE(got) << "a connection from " << *address << " was kept open";
  EXPECT_EQ(*got, "");

  // A whole request gets no answer at all (and no job, no CORS headers).
  for (const char* target : {"/test-ws-endpoint", "/nope"}) {
    int fd = vmtest::ConnectTcp(*address, port());
    ASSERT_GE(fd, 0);
    std::string request = std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n";
    for (const auto& [k, v] : kUpgradeHeaders) request += k + ": " + v + "\r\n";
    (void)vmtest::SendAll(fd, request + "\r\n");  // may already fail: the service has closed
    got = vmtest::ReadUntilClosed(fd, 5s);
    ::close(fd);
    ASSERT_TRUE(got) << target;
    EXPECT_EQ(*got, "") << target;
  }

  // Large requests from outside cost the service nothing: they are never read.
  const long long before = vmtest::ResidentBytes(running_->svc->pid());
  ASSERT_GT(before, 0);
  const std::string big(8 << 20, 'x');
  std::vector<std::thread> senders;
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&] {
      int fd = vmtest::ConnectTcp(*address, port());
      if (fd < 0) return;
      (void)vmtest::SendAll(fd, "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
                                    "\r\n\r\n" + big);
      (void)vmtest::ReadUntilClosed(fd, 5s);
      ::close(fd);
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_LT(vmtest::ResidentBytes(running_->svc->pid()), before + (16ll << 20));
}

TEST_F(VellmarkSurface, MemoryOfLargeRequestsGoesBackWhenTheyEnd) {
  const pid_t pid = running_->svc->pid();
  const long long before = vmtest::ResidentBytes(pid);
  ASSERT_GT(before, 0);
  // Waves of loopback connections, each with a large body that the service
  // reads whole (then answers 400: it is not a WebSocket opening). After a
  // first wave the allocator would otherwise keep such blocks for reuse.
  const std::string big(8 << 20, 'x');
  const std::string head = "POST /split/duration/create-assets HTTP/1.1\r\nHost: x\r\n" +
                           vmtest::SecretHeaderLine(std::to_string(port())) +
                           "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n";
  constexpr int kWaves = 2, kSenders = 16;
  std::atomic<int> answered{0};
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&] {
        int fd = vmtest::ConnectTcp("127.0.0.1", port());
        if (fd < 0) return;
        if (vmtest::SendAll(fd, head) && vmtest::SendAll(fd, big)) {
          char buf[16];
          if (::recv(fd, buf, sizeof buf, 0) > 0) ++answered;
        }
        ::close(fd);
      });
    }
    for (auto& t : senders) t.join();
  }
  EXPECT_EQ(answered.load(), kWaves * kSenders);
  // The connections have ended: their memory goes back to the system.
  long long after = vmtest::ResidentBytes(pid);
  for (int i = 0; i < 50 && after > before + (32ll << 20); ++i) {
    std::this_thread::sleep_for(100ms);
    after = vmtest::ResidentBytes(pid);
  }
  EXPECT_LT(after, before + (32ll << 20)) << "resident before " << before << ", after " << after;
}

// Connections that never send a request do not use up the service's
// descriptors: jobs still run while thousands of them wait.
TEST(VellmarkConnections, IdleConnectionsDoNotLockJobsOut) {
  // The service runs with few descriptors, as a busy desktop session might leave it.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1024) GTEST_SKIP() << "descriptor limit too low for this test";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::unique_ptr<Running> r;
  try {
    r = std::make_unique<Running>();
  } catch (...) {
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(r && r->port != 0);

  std::vector<int> idle;
  for (int i = 0; i < 600; ++i) {
    int fd = vmtest::ConnectTcp("127.0.0.1", r->port);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);

  // A job (an import of nothing) still runs. Its client gives up after a while;
  // ending the service then releases it.
  auto job = std::async(std::launch::async, [port = r->port] {
    WsClient c;
    if (c.open(port, "/split/duration/create-assets", std::nullopt)) return std::string("no upgrade");
    c.ws.text(true);
    c.ws.write(asio::buffer(std::string(R"({"paths":[]})")));
    beast::flat_buffer b;
    boost::system::error_code ec;
    c.ws.read(b, ec);
    return ec ? "read failed: " + ec.message() : beast::buffers_to_string(b.data());
  });
  const bool answered = job.wait_for(20s) == std::future_status::ready;
  if (!answered) r->svc->signal(SIGKILL);
  const std::string reply = job.get();
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(answered) << "the job got no answer while idle connections waited";
  EXPECT_EQ(reply, R"({"event":"success","payload":{"assets":[]}})");
}

TEST_F(VellmarkSurface, BinaryFirstMessageOnAJobRouteEndsWithoutEvent) {
  WsClient c;
  auto ec = c.open(port(), "/split/duration/create-assets", std::nullopt);
  if (ec && c.response.result() == http::status::not_found) GTEST_SKIP() << "no job route served yet";
  ASSERT_FALSE(ec) << ec.message();
  c.ws.binary(true);
  c.ws.write(asio::buffer(std::string(R"({"paths":[]})")));
  beast::flat_buffer b;
  boost::system::error_code end;
  c.ws.read(b, end);
  EXPECT_TRUE(end);
  EXPECT_EQ(b.size(), 0u);
}

TEST(VellmarkOrigins, AdmittedOriginsComeFromTheSetting) {
  Running r(std::map<std::string, std::string>{{"VELLMARK_ADMITTED_ORIGINS", "http://127.0.0.1:5173"}});
  ASSERT_NE(r.port, 0);
  WsClient ok;
  EXPECT_FALSE(ok.open(r.port, "/test-ws-endpoint", std::string("http://127.0.0.1:5173")));
  WsClient refused;
  EXPECT_TRUE(refused.open(r.port, "/test-ws-endpoint", first_admitted_origin()));
  EXPECT_EQ(refused.response.result(), http::status::forbidden);
}
