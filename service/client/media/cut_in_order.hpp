// Many spans of one record cut at once, their files taken in span order.
//
// The clip deliveries cut span after span with one ffmpeg run each; each run
// costs its start-up whatever the span's length. CutInOrder runs those very
// cuts (the same mode, the same arguments) on a bounded pool and hands the
// files on in span order, so a delivery names, numbers and moves them exactly
// as one cut after another would, and stops where that would have stopped.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/client/media/cut.hpp"
#include "service/client/media/output_check.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// A span of the record in seconds (the end as the cut gets it).
struct CutSpan {
  double start = 0;
  double end = 0;
};

// Where CutInOrder stopped: the span, its failure, and whether the cut failed
// (else `take` refused the span's file).
struct CutStop {
  size_t index = 0;
  common::Error error;
  bool inCut = true;
};

// Takes the file of span `index` (in span order, one call at a time, from any
// thread); a failure stops the work.
using TakeCutFn = std::function<common::Status(size_t index, const std::string& path)>;

// Looks at the file of span `index` as soon as its cut is done, on the cut's
// thread (several at once); a failure counts as `take` refusing that file.
// `known`, when not null, is what the file holds as the prober would report it,
// learnt by the run that cut it (CheckOutput takes it in place of a probe).
using CheckCutFn =
    std::function<common::Status(size_t index, const std::string& path, const OutputFacts* known)>;

// Cuts `spans` of `media` with `cut`, at most `width` cuts at once (1: one
// after another on the caller's thread), each started only after every earlier
// span's cut has started. Every file goes to `take` as soon as its cut and the
// cuts and takes of all earlier spans are done. The first failure, of a cut or
// of a take, starts no further cut; the cuts still running end, and of all the
// spans after the failing one nothing is taken and no file stays (their cut
// files are removed). So the work done and the files left behind are those of
// one cut after another, up to the same failure, which is returned: the one of
// the lowest span.
// `onProgress` gets the spans done so far as a number (each running cut adds
// its own fraction, held within 0 ... 1), from any thread, one call at a time.
// Cuts on pool threads record their files into the calling job's JobFiles.
// Where `cut` is one of the modes (checked or not) and the record is audio whose
// one stream the audio arm copies, the spans are cut many per ffmpeg run
// (cut_batch.hpp), the runs side by side, with the very files of one run per
// span; a span that its run leaves out or makes unsound is cut again by `cut`
// alone, so failures, their order and their messages are the same.
// `check`, when given, looks at each file before its turn to be taken; the
// work done and the failure returned are those of a `take` that checked first.
std::optional<CutStop> CutInOrder(const common::Media& media, const std::vector<CutSpan>& spans, const CutFn& cut,
                                  size_t width, const std::function<void(double spansDone)>& onProgress,
                                  const TakeCutFn& take, const CheckCutFn& check = {});

}  // namespace vellmark::media
