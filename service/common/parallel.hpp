// Running several child-process tasks of one job at once, and progress that
// several of them feed.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

#include "service/common/error.hpp"

namespace vellmark::common {

// The failure of one task of RunBounded, by its index.
struct IndexedFailure {
  size_t index;
  Error error;
};

// Runs task(0) ... task(count - 1), at most `width` at a time (width 0 counts as
// 1), each started only after every lower index has been started. Once a task
// has failed no further task is started; those already running are waited for.
// Returns when every started task has returned: the failure of the lowest
// index that failed, or nullopt. Because tasks start in index order, that is the
// failure a run one task after another would have met first, whenever a task's
// outcome does not depend on the others. With width 1 the tasks run on the
// caller's thread.
std::optional<IndexedFailure> RunBounded(size_t count, size_t width, const std::function<Status(size_t index)>& task);

// Hands a fraction on to `onProgress` only when it is above every fraction handed
// on before, held within 0 ... 1; callable from several threads, one call at a
// time reaches `onProgress`. Numbers that are not finite are dropped.
class RisingProgress {
 public:
  explicit RisingProgress(std::function<void(double)> onProgress) : onProgress_(std::move(onProgress)) {}
  void operator()(double fraction);

 private:
  std::function<void(double)> onProgress_;
  std::mutex mu_;
  double shown_ = -1;
};

}  // namespace vellmark::common
