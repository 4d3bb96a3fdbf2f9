/*
 * Runs posted tasks on threads that are started as needed. Posting and the workers share one
 * mutex, which guards the queue, the idle count and the stop flag. Destruction sets the flag,
 * wakes every worker and joins them; a worker leaves only once the queue is empty, so tasks
 * already queued still run.
 */
#include "framework/core/worker_pool.hpp"

#include <cstdio>
#include <exception>

namespace framework {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void WorkerPool::post(std::function<void()> fn) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
    // A woken worker counts as idle until it takes its task: with one idle and two queued, 1 < 2
    // starts another thread.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) start = true;
    if (start) threads_.emplace_back([this] { loop(); });
  }
  cv_.notify_one();
}

void WorkerPool::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      ++idle_;
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping and nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception leaving a thread's function would end the whole program.
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "worker task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "worker task failed\n");
    }
  }
}

}  // namespace framework
