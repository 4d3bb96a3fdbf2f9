// A stand-in for the font store in tests: a small HTTP server on the loopback
// interface that answers GET /<prefix>/fonts/<name> with a file's bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace fontstoretest {

inline constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A path that cannot be opened gives an empty string, not an error.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One background thread accepts connections and answers them one at a time, while the test thread
// changes files and mode. The mutex guards both maps; the mode and stop flag are atomic.
class FontStore {
 public:
  enum class Mode {
    Serve,     // 200 with the whole file
    NotFound,  // 404 for everything
    Cut,       // 200 announcing the whole file, half of it sent, then the connection closes
    Redirect,  // 302 to /cdn/<name>, which serves the file
    RedirectToFile,  // 302 to a file: address
  };

  FontStore() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below for url().
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and the port is known, because the loop uses the
    // descriptor at once.
    thread_ = std::thread([this] { loop(); });
  }
  ~FontStore() {
    // The order matters: the loop sees the flag after at most one poll timeout when idle, and the
    // socket is closed only after the thread has stopped using it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  // The store's base address, as the setting holds it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

  // Serves `bytes` under /api/fonts/<name>.
  void put(const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(bytes);
  }
  void setMode(Mode m) { mode_ = m; }
  // Requests answered so far for /api/fonts/<name>.
  int requests(const std::string& name) {
    std::lock_guard lock(mu_);
    return counts_[name];
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout brings the loop back to check the stop flag when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the headers, which may take several receives. A client
    // that leaves earlier gets no answer.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    {
      std::istringstream line(req.substr(0, req.find("\r\n")));
      std::string method;
      line >> method >> path;
    }
    const std::string prefix = "/api/fonts/";
    const std::string cdn = "/cdn/";
    // Read once, so a setMode call during the request cannot mix two behaviours in one answer.
    const Mode mode = mode_;
    if (path.rfind(prefix, 0) == 0 && (mode == Mode::Redirect || mode == Mode::RedirectToFile)) {
      {
        std::lock_guard lock(mu_);
        // Counted here because this branch returns before the lookup below. The follow-up request
        // under /cdn/ is not counted, so a redirected download adds one, not two.
        ++counts_[path.substr(prefix.size())];
      }
      const std::string to = mode == Mode::Redirect ? cdn + path.substr(prefix.size()) : "file:///etc/hostname";
      sendAll(c, "HTTP/1.1 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    std::string body;
    bool found = false;
    {
      // The bytes are copied under the lock and sent after it is released, so a slow client does
      // not block put() or requests().
      std::lock_guard lock(mu_);
      if (path.rfind(cdn, 0) == 0) {
        auto it = files_.find(path.substr(cdn.size()));
        if (it != files_.end()) {
          found = true;
          body = it->second;
        }
      } else if (path.rfind(prefix, 0) == 0) {
        std::string name = path.substr(prefix.size());
        ++counts_[name];
        auto it = files_.find(name);
        if (it != files_.end()) {
          found = true;
          body = it->second;
        }
      }
    }
    // The lookup has already counted the request, so a 404 for a font path still shows in
    // requests().
    if (!found || mode == Mode::NotFound) {
      sendAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
      return;
    }
    sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: font/ttf\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n");
    // For a body of 1001 bytes, Cut announces 1001 but sends 500, which the client sees as a
    // broken transfer.
    sendAll(c, mode == Mode::Cut ? body.substr(0, body.size() / 2) : body);
  }

  static void sendAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may take just part of the data, so the loop resumes at the offset. MSG_NOSIGNAL turns
      // a closed connection into an error return instead of a SIGPIPE that would end the test
      // process.
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::Serve};
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

}  // namespace fontstoretest
