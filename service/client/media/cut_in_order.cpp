#include "service/client/media/cut_in_order.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "service/client/media/cut_batch.hpp"
#include "service/client/media/files.hpp"
#include "service/common/parallel.hpp"

namespace vellmark::media {

using common::Error;
using common::Status;

std::optional<CutStop> CutInOrder(const common::Media& media, const std::vector<CutSpan>& spans, const CutFn& cut,
                                  size_t width, const std::function<void(double spansDone)>& onProgress,
                                  const TakeCutFn& take, const CheckCutFn& check) {
  const size_t n = spans.size();
  JobFiles* const files = JobFiles::Current();

  // Progress: the fraction of every span, a finished one counting 1.
  std::mutex progressMu;
  std::vector<double> fraction(n, 0);
  double done = 0;
  auto advance = [&](size_t i, double f) {
    if (!std::isfinite(f)) return;
    std::lock_guard lock(progressMu);
    f = std::clamp(f, 0.0, 1.0);
    if (f <= fraction[i]) return;
    done += f - fraction[i];
    fraction[i] = f;
    if (onProgress) onProgress(done);
  };

  // The finished cuts wait here until every earlier span has been taken.
  std::mutex takeMu;
  std::vector<std::optional<std::string>> finished(n);
  size_t nextTake = 0;
  std::optional<CutStop> takeStop;
  std::vector<std::optional<Error>> cutErrors(n);
  std::vector<std::optional<Error>> checkErrors(n);

  // A finished cut: its file waits for, or is handed on after, the earlier spans'.
  auto finish = [&](size_t i, common::Result<std::string> path, const OutputFacts* known = nullptr) -> Status {
    // The check runs here, beside the other cuts; its answer waits for the file's turn.
    Status checked = path.ok() && check ? check(i, path.value(), known) : std::nullopt;
    std::lock_guard lock(takeMu);
    if (!path.ok()) {
      cutErrors[i] = path.error();
      return path.error();  // no further cut starts
    }
    advance(i, 1);
    finished[i] = std::move(path.value());
    checkErrors[i] = std::move(checked);
    if (takeStop) return std::nullopt;  // an earlier span's file was refused: this one stays untaken
    while (nextTake < n && finished[nextTake]) {
      const size_t t = nextTake;
      if (auto err = checkErrors[t] ? checkErrors[t] : take(t, *finished[t])) {
        takeStop = CutStop{t, *err, false};
        return *err;  // no further cut starts
      }
      finished[t].reset();
      ++nextTake;
    }
    return std::nullopt;
  };
  auto cutOne = [&](size_t i) {
    return cut(media, spans[i].start, spans[i].end, [&, i](double f) { advance(i, f); });
  };

  // Audio spans copied as they are: many per ffmpeg run, the runs side by side.
  const CutBatching batching = width > 1 ? BatchingOf(media, cut) : CutBatching::None;
  const size_t batch = batching == CutBatching::None ? 1 : BatchSize(media, n, width);
  std::optional<common::IndexedFailure> failed;
  if (batch > 1) {
    // The lowest span that failed: the spans before it are cut still, as one after another would.
    std::atomic<size_t> firstFailure{n};
    const size_t groups = (n + batch - 1) / batch;
    failed = common::RunBounded(groups, width, [&](size_t g) -> Status {
      JobFiles::Share share(files);
      const size_t from = g * batch, to = std::min(n, from + batch);
      const std::vector<CutSpan> part(spans.begin() + static_cast<std::ptrdiff_t>(from),
                                      spans.begin() + static_cast<std::ptrdiff_t>(to));
      std::vector<BatchCut> made = CutAudioBatch(media, part, batching == CutBatching::Checked);
      for (size_t i = from; i < to; ++i) {
        Status err;
        if (i - from < made.size()) {
          BatchCut& one = made[i - from];
          err = finish(i, std::move(one.path), one.facts ? &*one.facts : nullptr);
        } else if (i > firstFailure) {
          break;  // an earlier span failed: one cut after another would have stopped there
        } else {
          // The run left this span out or its file was not sound: cut as before, one by one.
          err = finish(i, cutOne(i));
        }
        if (err) {
          for (size_t seen = firstFailure; i < seen && !firstFailure.compare_exchange_weak(seen, i);) {
          }
          for (size_t j = i + 1 - from; j < made.size(); ++j) ::unlink(made[j].path.c_str());
          return err;
        }
      }
      return std::nullopt;
    });
  } else {
    failed = common::RunBounded(n, width, [&](size_t i) -> Status {
      JobFiles::Share share(files);
      return finish(i, cutOne(i));
    });
  }

  // Files cut after the stop are not kept: one cut after another would not have made them.
  for (size_t i = nextTake + (takeStop ? 1 : 0); i < n; ++i) {
    if (finished[i]) ::unlink(finished[i]->c_str());
  }
  if (takeStop) return takeStop;
  if (!failed) return std::nullopt;
  // The lowest span whose cut failed (the pool reports the lowest index that returned a failure).
  for (size_t i = 0; i < n; ++i) {
    if (cutErrors[i]) return CutStop{i, *cutErrors[i], true};
  }
  return CutStop{failed->index, failed->error, true};
}

}  // namespace vellmark::media
