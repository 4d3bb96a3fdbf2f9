// Many spans of an audio record cut by one ffmpeg run.
//
// Each ffmpeg start costs far more than a short stream copy. The audio arm of
// the cutting modes copies the stream, so one run can cut many spans: one
// input per span with the span's own "-ss"/"-to", one output per input with
// exactly the options of the single cut ("-map K:a:0" in place of ffmpeg's own
// choice of the one audio stream), which gives the very files of the single
// cuts. The run's own report ("-v verbose": the packets muxed per output) tells
// whether a file holds sound, which is all the checked cuts ask of an audio
// clip (CutFault), so no prober runs. The length an output check asks of each
// clip is read from the clip's own headers where they are the simple ones of an
// ".m4a" (mp4_sound.hpp), so the deliveries' checks start no prober either.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "service/client/media/cut.hpp"
#include "service/client/media/cut_in_order.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// How `cut` is batched for `media`: not at all, as the plain audio arm, or as
// the audio arm followed by the checked cuts' soundness rule.
enum class CutBatching { None, Plain, Checked };

// Batched only: an audio record with exactly one audio stream (and nothing but
// audio and video streams, so "-map K:a:0" picks what ffmpeg picks), whose
// audio arm copies the stream, cut by one of the modes (checked or not).
CutBatching BatchingOf(const common::Media& media, const CutFn& cut);

// Spans per run for `n` spans on `width` runs at once: spread over the runs,
// and bounded so that one run's inputs (each holds the source's packet index)
// stay near kBatchMemoryBytes; 1 means one run per span.
inline constexpr size_t kMaxBatch = 60;
inline constexpr double kBatchMemoryBytes = 128e6;
size_t BatchSize(const common::Media& media, size_t n, size_t width);

// One span's file of a batch, with what it holds as the prober would report it
// when that is known without the prober (else the check probes it).
struct BatchCut {
  std::string path;
  std::optional<OutputFacts> facts;
};

// Cuts `spans` in one run. Returns one file per span in order, up to the first
// span whose file is missing or unsound (its file and all later ones are
// removed): the caller cuts the spans from there on one by one, as before, so
// a failure reads as it always did. An empty result: nothing was made.
std::vector<BatchCut> CutAudioBatch(const common::Media& media, const std::vector<CutSpan>& spans, bool checked);

}  // namespace vellmark::media
