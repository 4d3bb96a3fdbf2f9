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

 private:
  double duration_;
  ProgressFn onProgress_;
  std::vector<Clip> spans_;
  std::optional<common::Error> lineError_;
};

// Runs the detector over `audioCaches[soundtrackIndex]` and returns the silence
// spans in the order reported. An index outside the list fails before ffmpeg
// starts. A line error wins over a failure of the run.
common::Result<std::vector<Clip>> detectSilence(const common::Media& media, int64_t soundtrackIndex,
                                                const Args& args, const ProgressFn& onProgress);

// The job of "/remove/silence/detect-silence": answers "success" with
// {"clips": [...]}.
void DetectSilence(send::Conn& conn, std::string_view message);

}  // namespace vellmark::silence
