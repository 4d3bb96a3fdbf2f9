// Silence detection: ffmpeg's silence detector over one audio copy of a record,
// its report lines turned into silence spans, and the job that answers the
// clip list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/client/remove/silence/clips.hpp"
#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::silence {

// Receives a fraction of the detection (the end of the last silence over the duration).
using ProgressFn = std::function<void(double fraction)>;

// The detector's arguments for an audio copy (without "-hide_banner"):
// "-i" path "-af" "silencedetect=n=<level>dB:d=<min>" "-f" "null" "-", the
// numbers with six decimals.
std::vector<std::string> detectArgs(const std::string& audioPath, const Args& args);

// Collects the silence spans from the detector's lines, one line at a time.
//  - "silence_start: S" appends a span {max(S, 0), 0, dropped};
//  - "silence_end: E | silence_duration: L" reports E / duration and sets the
//    last span's duration to L (the detector's own figure); an end line without
//    a duration gives E less the span's start; an end line before any start
//    line is ignored;
//  - a number that does not read leaves the spans alone and becomes the line
//    error (a later one replaces an earlier one).
class SilenceLines {
 public:
  SilenceLines(double duration, ProgressFn onProgress);
  void operator()(std::string_view line);

  const std::vector<Clip>& spans() const { return spans_; }
  const std::optional<common::Error>& lineError() const { return lineError_; }

  // Span i as the detector printed it: its start before the clamp at 0 and its
  // end time, when an end line completed it.
  struct Reported {
    double start = 0;
    std::optional<double> end;
  };
  const std::vector<Reported>& reported() const { return reported_; }

 private:
  double duration_;
  ProgressFn onProgress_;
  std::vector<Clip> spans_;
  std::vector<Reported> reported_;
  std::optional<common::Error> lineError_;
};

// Detection across cores. The copy is cut at `edges` (seconds, rising) into
// parts, and the detector runs over each part at once (at most `width` runs),
// each part seeking to `kPartPreRoll` seconds before its start (with the
// file's own time stamps, so the detector prints the single run's times) and
// reading on until `minSilenceDuration` + 2 x `kPartMargin` seconds past its end.
// A part keeps the silences that start inside it; a silence that its part saw
// cut off at the part's end is detected once more over a window that holds it
// whole, up to where the following parts saw it end. The spans equal those of
// one run over the whole copy whenever the decoder gives, a pre-roll after a
// seek, the very samples of a decoding from the beginning (see
// `decodesAlikeAfterSeek`). Returns nullopt when a run failed, a line did not
// read or the parts do not fit together: the caller then runs the single
// detection, which gives the answer (and the failure) of the single run.
// `duration` is the copy's duration (for progress, which rises only).
inline constexpr double kPartPreRoll = 3;
inline constexpr double kPartMargin = 2;
std::optional<std::vector<Clip>> detectInParts(const std::string& audioPath, const Args& args,
                                               const std::vector<double>& edges, size_t width, double duration,
                                               const ProgressFn& onProgress);

// Whether decoding `codec` a few seconds before a point gives, from that point
// on, the samples of a decoding from the beginning: codecs whose frames decode
// on their own (PCM, FLAC, ALAC) or whose decoder state spans a bounded number
// of frames without randomness (MP3). Not AAC: its noise substitution draws from
// a generator that runs from the start of the stream, so a decoding that starts
// later gives other samples in noisy bands.
bool decodesAlikeAfterSeek(std::string_view codec);

// Where a copy of `duration` seconds in `codec` is cut for `runs` parallel
// detections: parts of at least `kMinPartSeconds`, only for copies of at least
// `kPartedMinDuration` seconds whose codec decodes alike after a seek; empty
// for one run.
inline constexpr double kPartedMinDuration = 300;
inline constexpr double kMinPartSeconds = 60;
std::vector<double> partEdges(double duration, std::string_view codec, size_t runs);

// The detector's report answered from the copy's level index (written at
// import beside the copy), as the lines the detector would print over the
// copy, fed to SilenceLines: nullopt when there is no usable index (none, not
// readable, not matching the copy's sample rate, channels or length, a copy
// whose time line does not start at its first sample) or when the settings are
// ones the index cannot answer (a minimum duration under one block of
// samples, a level or duration that the detector would refuse).
std::optional<std::vector<Clip>> detectFromLevels(const common::File& copy, const Args& args, double duration,
                                                  const ProgressFn& onProgress);

// Runs the detector over `audioCaches[soundtrackIndex]` and returns the silence
// spans in the order reported. An index outside the list fails before ffmpeg
// starts. A line error wins over a failure of the run. A copy with a level
// index is answered from it (detectFromLevels) where it can; long copies whose
// codec allows it are detected in parts across cores (detectInParts), with the
// same spans.
common::Result<std::vector<Clip>> detectSilence(const common::Media& media, int64_t soundtrackIndex,
                                                const Args& args, const ProgressFn& onProgress);

// The job of "/remove/silence/detect-silence": answers "success" with
// {"clips": [...]}.
void DetectSilence(send::Conn& conn, std::string_view message);

}  // namespace vellmark::silence
