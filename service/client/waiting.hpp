// Connections that wait for their request.
//
// Every connection is served on a thread of its own with blocking reads. While
// a connection waits for what its peer has to send (a request's head and body,
// the job message after the upgrade) it is registered here with a deadline.
// A watch thread cuts (shuts down) a connection whose deadline has passed, and
// when more connections wait than the capacity allows, the one that has waited
// longest is cut to make room. Each step a connection takes (its head has come,
// its body has come) starts its wait afresh, so connections that send nothing
// are always cut before one that is on its way to a job. A cut wakes the blocked read, so the
// connection's thread ends and gives its descriptor back. A connection that
// runs a job is not registered: jobs have no time limit.
//
//   WaitingConnections::Wait wait(waiting, socket.native_handle());
//   wait.until(now + headTimeout);  // read the head
//   wait.until(now + bodyTimeout);  // read the body
//   wait.done();                    // the job runs without a limit
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace vellmark::client {

class WaitingConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // `capacity`: how many connections may wait at once (at least 1).
  explicit WaitingConnections(size_t capacity);
  ~WaitingConnections();
  WaitingConnections(const WaitingConnections&) = delete;
  WaitingConnections& operator=(const WaitingConnections&) = delete;

  // One connection's registration. The socket `fd` must stay open while the
  // registration lasts: end it (done() or the destructor) before closing it.
  class Wait {
   public:
    Wait(WaitingConnections& owner, int fd) : owner_(owner), fd_(fd) {}
    ~Wait() { done(); }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // The connection waits, from now, until `deadline` (replacing an earlier
    // one). A connection that was cut stays cut.
    void until(Clock::time_point deadline);
    // The connection no longer waits.
    void done();
    // Whether the connection was cut (deadline passed or room made).
    bool cut() const;

   private:
    WaitingConnections& owner_;
    int fd_;
    uint64_t ticket_ = 0;
    bool cut_ = false;
  };

  size_t capacity() const { return capacity_; }
  // How many connections wait now.
  size_t waiting() const;

 private:
  struct Entry {
    int fd;
    Clock::time_point deadline;
  };

  // Registers a waiting connection anew (ending the registration `ticket`, if
  // any); returns its new ticket, or 0 when `ticket` was already cut.
  uint64_t begin(uint64_t ticket, int fd, Clock::time_point deadline);
  // Ends a registration; false when the connection had been cut.
  bool end(uint64_t ticket);
  bool wasCut(uint64_t ticket) const;
  // Under the lock: shuts the connection down and forgets it.
  void cutLocked(std::map<uint64_t, Entry>::iterator it);
  void watch();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Registered connections by ticket: tickets grow, so the first one has waited longest.
  std::map<uint64_t, Entry> entries_;
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_;
  // Tickets that were cut and not yet ended by their connection.
  std::set<uint64_t> cut_;
  uint64_t next_ = 1;
  bool stop_ = false;
  std::thread watcher_;
};

// How many connections may wait at once by default: a quarter of the process's
// descriptor limit, between 16 and 512, so that waiting connections can never
// use up the descriptors that jobs need.
size_t DefaultWaitingCapacity();

}  // namespace vellmark::client
