// Small helpers shared by the plug-in tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testutil {

namespace stdfs = std::filesystem;

// Owns a fresh folder and deletes it with its content at the end. It must not be copied, or two
// objects would delete the same folder.
struct TempDir {
  stdfs::path path;
  TempDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/plugins-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken rights away; without write access the content could not be deleted.
    stdfs::permissions(path, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    stdfs::remove_all(path, ec);
  }
  // The name must be relative: an absolute one would replace the folder instead of extending it.
  std::string operator/(const std::string& rel) const { return (path / rel).string(); }
};

inline void write_file(const std::string& p, const std::string& text) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened also gives "", so check existence where that matters.
inline std::string read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A one-thread HTTP server on 127.0.0.1 answering every request with `handler`.
class LocalHttp {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  explicit LocalHttp(std::function<Response(const Request&)> handler)
      : handler_(std::move(handler)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    // Port 0 let the system choose. The acceptor already listens here, so a client may connect
    // before the thread runs.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket sock(io_);
        acceptor_.accept(sock, ec);
        // The flag is set before the shutdown that wakes accept, so the loop ends here.
        if (ec || stop_) return;
        boost::beast::flat_buffer buf;
        Request req;
        boost::beast::http::read(sock, buf, req, ec);
        if (ec) continue;
        {
          std::lock_guard lk(mu_);
          last_target_ = std::string(req.target());
        }
        // The handler runs on the server's thread, so what it captures must outlive the server.
        Response res = handler_(req);
        res.keep_alive(false);
        res.prepare_payload();
        boost::beast::http::write(sock, res, ec);
        sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  ~LocalHttp() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string last_target() const {
    std::lock_guard lk(mu_);
    return last_target_;
  }

 private:
  std::function<Response(const Request&)> handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string last_target_;
  std::thread thread_;
};

}  // namespace testutil
