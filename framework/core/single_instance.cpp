#include "framework/core/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "framework/core/app.hpp"

namespace framework {

namespace {

using Clock = std::chrono::steady_clock;

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Writes all of data; false on failure or when the deadline passes.
bool write_all(int fd, const std::string& data, Clock::time_point deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until a newline or end of stream (at most `limit` bytes) before the deadline.
bool read_line(int fd, std::string& out, std::size_t limit, Clock::time_point deadline) {
  char buf[4096];
  while (out.size() < limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) return !out.empty();
    out.append(buf, static_cast<std::size_t>(n));
    auto nl = out.find('\n');
    if (nl != std::string::npos) {
      out.resize(nl);
      return true;
    }
  }
  return false;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

enum class Connect { Answered, NoAnswer, Foreign };

Connect try_hand_over(const std::string& path, const Launch& launch, std::chrono::milliseconds timeout) {
  sockaddr_un addr;
  if (!make_address(path, addr)) return Connect::Foreign;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Connect::NoAnswer;
  auto deadline = Clock::now() + timeout;
  Connect result = Connect::NoAnswer;
  int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      r = err == 0 ? 0 : -1;
    }
  }
  if (r == 0) {
    if (!peer_is_us(fd)) {
      result = Connect::Foreign;
    } else {
      nlohmann::json msg = {{"args", launch.args}, {"cwd", launch.cwd}};
      std::string line;
      if (write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", deadline) &&
          read_line(fd, line, 64, deadline) && line == "ok")
        result = Connect::Answered;
    }
  }
  close(fd);
  return result;
}

enum class Listen { Ok, InUse, Failed };

Listen try_listen(const std::string& path, int& out_fd, std::string& why) {
  sockaddr_un addr;
  if (!make_address(path, addr)) {
    why = "socket path too long: " + path;
    return Listen::Failed;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return Listen::Failed;
  }
  mode_t old = umask(0077);
  int r = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  umask(old);
  if (r != 0) {
    close(fd);
    if (err == EADDRINUSE) return Listen::InUse;
    why = "bind " + path + ": " + std::strerror(err);
    return Listen::Failed;
  }
  if (listen(fd, 16) != 0) {
    why = std::string("listen: ") + std::strerror(errno);
    close(fd);
    unlink(path.c_str());
    return Listen::Failed;
  }
  out_fd = fd;
  return Listen::Ok;
}

}  // namespace

SingleInstance::Result SingleInstance::claim(const std::string& path, const Launch& launch,
                                             std::function<void(Launch)> on_launch,
                                             std::chrono::milliseconds answer_timeout) {
  Result res;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
      if (st.st_uid != geteuid()) {
        res.outcome = Outcome::Unavailable;
        res.detail = path + " belongs to another user";
        return res;
      }
      if (S_ISSOCK(st.st_mode)) {
        Connect c = try_hand_over(path, launch, answer_timeout);
        if (c == Connect::Answered) {
          res.outcome = Outcome::HandedOver;
          return res;
        }
        if (c == Connect::Foreign) {
          res.outcome = Outcome::Unavailable;
          res.detail = path + " is served by another user";
          return res;
        }
      }
      if (S_ISDIR(st.st_mode)) {
        res.outcome = Outcome::Unavailable;
        res.detail = path + " is a folder";
        return res;
      }
      // Left over by an earlier run of ours (nobody answers): replace it.
      if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        res.outcome = Outcome::Unavailable;
        res.detail = "cannot remove " + path + ": " + std::strerror(errno);
        return res;
      }
    } else if (errno != ENOENT) {
      res.outcome = Outcome::Unavailable;
      res.detail = "cannot inspect " + path + ": " + std::strerror(errno);
      return res;
    }
    int fd = -1;
    std::string why;
    Listen l = try_listen(path, fd, why);
    if (l == Listen::InUse) continue;  // another launch got there first: hand over to it
    if (l == Listen::Failed) {
      res.outcome = Outcome::Unavailable;
      res.detail = why;
      return res;
    }
    struct stat mine {};
    lstat(path.c_str(), &mine);
    std::unique_ptr<SingleInstanceListener> listener(new SingleInstanceListener());
    listener->path_ = path;
    listener->fd_ = fd;
    listener->dev_ = mine.st_dev;
    listener->ino_ = mine.st_ino;
    listener->on_launch_ = std::move(on_launch);
    SingleInstanceListener* raw = listener.get();
    listener->thread_ = std::thread([raw] { raw->serve(); });
    res.outcome = Outcome::Primary;
    res.listener = std::move(listener);
    return res;
  }
  res.outcome = Outcome::Unavailable;
  res.detail = "could not claim " + path;
  return res;
}

void SingleInstanceListener::serve() {
  while (!stop_.load()) {
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (stop_.load()) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;  // the socket was shut down
    }
    try {
      if (peer_is_us(c)) {
        std::string line;
        auto deadline = Clock::now() + std::chrono::seconds(2);
        if (read_line(c, line, 1 << 20, deadline)) {
          Launch launch;
          auto j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_object()) {
            if (auto a = j.find("args"); a != j.end() && a->is_array())
              for (const auto& s : *a)
                if (s.is_string()) launch.args.push_back(s.get<std::string>());
            if (auto w = j.find("cwd"); w != j.end() && w->is_string()) launch.cwd = w->get<std::string>();
          }
          write_all(c, "ok\n", Clock::now() + std::chrono::seconds(2));
          if (on_launch_) on_launch_(std::move(launch));
        }
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "single instance: %s\n", e.what());
    } catch (...) {
    }
    close(c);
  }
}

SingleInstanceListener::~SingleInstanceListener() {
  stop_.store(true);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  // Remove the socket file only when it is still the one this listener created.
  struct stat st {};
  if (!path_.empty() && lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    unlink(path_.c_str());
}

namespace {

class SingleInstancePlugin : public Plugin {
 public:
  explicit SingleInstancePlugin(SingleInstanceCallback cb) : cb_(std::move(cb)) {}
  std::string name() const override { return "single-instance"; }

  void setup(App& app) override {
    Launch me;
    std::error_code ec;
    me.cwd = std::filesystem::current_path(ec).string();
    me.args = app.launch_args();
    std::string path = single_instance_socket_path(app.context().identifier, std::getenv("XDG_RUNTIME_DIR"));
    App* a = &app;
    auto res = SingleInstance::claim(path, me, [a, cb = cb_](Launch l) {
      a->run_on_main([a, cb, l = std::move(l)]() mutable {
        if (cb) cb(*a, std::move(l.args), std::move(l.cwd));
      });
    });
    switch (res.outcome) {
      case SingleInstance::Outcome::HandedOver:
        app.exit(0);
        break;
      case SingleInstance::Outcome::Primary:
        listener_ = std::move(res.listener);
        break;
      case SingleInstance::Outcome::Unavailable:
        std::fprintf(stderr, "single instance unavailable (%s); starting without it\n", res.detail.c_str());
        break;
    }
  }

  void shutdown(App&) override { listener_.reset(); }

  bool invoke(const std::string&, const nlohmann::json&, Reply, const CallContext&) override { return false; }

 private:
  SingleInstanceCallback cb_;
  std::unique_ptr<SingleInstanceListener> listener_;
};

}  // namespace

PluginPtr single_instance_plugin(SingleInstanceCallback callback) {
  return std::make_unique<SingleInstancePlugin>(std::move(callback));
}

}  // namespace framework
