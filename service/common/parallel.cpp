/*
 * Spreads indexed tasks over threads that draw from one shared counter, and filters progress so
 * that it only rises. A mutex guards the counter, stop flag and kept failure, but is not held
 * while a task runs.
 */
#include "service/common/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "process/process.hpp"

namespace vellmark::common {

std::optional<IndexedFailure> RunBounded(size_t count, size_t width, const std::function<Status(size_t index)>& task) {
  // With count 0 the upper bound stays 1, since clamp needs low <= high.
  width = std::clamp<size_t>(width, 1, std::max<size_t>(count, 1));
  std::optional<IndexedFailure> first;
  if (width == 1) {
    for (size_t i = 0; i < count; ++i) {
      if (auto err = task(i)) return IndexedFailure{i, *err};
    }
    return std::nullopt;
  }

  std::mutex mu;
  size_t next = 0;
  bool stop = false;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lock(mu);
        if (stop || next >= count) return;
        i = next++;
      }
      Status st;
      // An exception leaving a thread's function would end the process.
      try {
        st = task(i);
      } catch (const std::exception& e) {
        st = Error::msg(e.what());
      } catch (...) {
        st = Error::msg("unknown exception");
      }
      if (st) {
        std::lock_guard lock(mu);
        stop = true;
        // Task 1 may fail before task 0 does; 0 then replaces it.
        if (!first || i < first->index) first = IndexedFailure{i, *st};
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(width);
  // The workers' child processes count in the caller's group (a job's, cancelled together).
  for (size_t t = 0; t < width; ++t) threads.emplace_back(process::in_current_group(worker));
  for (auto& t : threads) t.join();
  return first;
}

void RisingProgress::operator()(double fraction) {
  if (!onProgress_ || !std::isfinite(fraction)) return;
  fraction = std::clamp(fraction, 0.0, 1.0);
  std::lock_guard lock(mu_);
  // Starting from -1 lets a first 0 through.
  if (fraction <= shown_) return;
  shown_ = fraction;
  // Runs under the lock, so the callback must not call this object again.
  onProgress_(fraction);
}

}  // namespace vellmark::common
