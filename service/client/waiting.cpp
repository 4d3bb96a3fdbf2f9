#include "service/client/waiting.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace vellmark::client {

WaitingConnections::WaitingConnections(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)), watcher_([this] { watch(); }) {}

WaitingConnections::~WaitingConnections() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  watcher_.join();
}

size_t WaitingConnections::waiting() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void WaitingConnections::cutLocked(std::map<uint64_t, Entry>::iterator it) {
  // Shutting down (not closing) wakes the connection's blocked read; the
  // descriptor stays the connection's own until it closes it.
  ::shutdown(it->second.fd, SHUT_RDWR);
  deadlines_.erase({it->second.deadline, it->first});
  cut_.insert(it->first);
  entries_.erase(it);
}

uint64_t WaitingConnections::begin(uint64_t ticket, int fd, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (ticket != 0) {
    if (cut_.count(ticket)) return 0;
    // A connection that moves on to its next step (the head has come, now the
    // body) starts afresh: it goes to the back of the line, behind every
    // connection that has sent nothing since it did.
    auto it = entries_.find(ticket);
    if (it != entries_.end()) {
      deadlines_.erase({it->second.deadline, ticket});
      entries_.erase(it);
    }
  }
  // Room for one more: the connection that has waited longest goes.
  while (entries_.size() >= capacity_) cutLocked(entries_.begin());
  ticket = next_++;
  entries_.emplace(ticket, Entry{fd, deadline});
  deadlines_.insert({deadline, ticket});
  lock.unlock();
  cv_.notify_all();
  return ticket;
}

bool WaitingConnections::end(uint64_t ticket) {
  std::lock_guard lock(mu_);
  if (cut_.erase(ticket)) return false;
  auto it = entries_.find(ticket);
  if (it != entries_.end()) {
    deadlines_.erase({it->second.deadline, ticket});
    entries_.erase(it);
  }
  return true;
}

bool WaitingConnections::wasCut(uint64_t ticket) const {
  std::lock_guard lock(mu_);
  return cut_.count(ticket) != 0;
}

void WaitingConnections::watch() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (deadlines_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto first = *deadlines_.begin();
    if (Clock::now() < first.first) {
      cv_.wait_until(lock, first.first);
      continue;
    }
    cutLocked(entries_.find(first.second));
  }
}

void WaitingConnections::Wait::until(Clock::time_point deadline) {
  if (cut_) return;
  uint64_t t = owner_.begin(ticket_, fd_, deadline);
  if (t == 0) {
    cut_ = true;
    return;
  }
  ticket_ = t;
}

void WaitingConnections::Wait::done() {
  if (ticket_ == 0) return;
  if (!owner_.end(ticket_)) cut_ = true;
  ticket_ = 0;
}

bool WaitingConnections::Wait::cut() const { return cut_ || (ticket_ != 0 && owner_.wasCut(ticket_)); }

size_t DefaultWaitingCapacity() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 4), 16, 512);
}

}  // namespace vellmark::client
