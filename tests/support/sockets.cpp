// Plain TCP connections for tests that look at what the service does with a
// connection before any HTTP happens (closing, timing out), and its memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/support/vellmark_test.hpp"

namespace vmtest {

int ConnectTcp(const std::string& host, unsigned short port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return -1;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
    // connection closed by the peer into a false result; otherwise SIGPIPE would end the test
    // program.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Returns what arrived before the close, possibly an empty string, or nullopt when the connection
// is still open at the deadline; bytes read until then are dropped.
std::optional<std::string> ReadUntilClosed(int fd, std::chrono::milliseconds wait) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Worked out anew each round from a fixed deadline, so neither a slow trickle of bytes nor an
    // interrupted call prolongs the wait. Less than a millisecond left rounds down to 0 and counts
    // as over.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;  // closed, or reset
    got.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// A "<name>: <n> kB" line of /proc/<pid>/status in bytes; -1 when absent.
long long StatusBytes(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The name must stand at the line's start with its colon, so a longer field name that begins
    // the same does not match.
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream in(line.substr(name.size() + 1));
    long long kb = -1;
    in >> kb;
    return kb < 0 ? -1 : kb * 1024;
  }
  return -1;
}

}  // namespace

long long ResidentBytes(pid_t pid) { return StatusBytes(pid, "VmRSS"); }

// The kernel's high-water mark: it keeps a peak that ResidentBytes would miss between two
// readings.
long long PeakResidentBytes(pid_t pid) { return StatusBytes(pid, "VmHWM"); }

}  // namespace vmtest
