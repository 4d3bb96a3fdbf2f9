// The clip list of silence removal: silences reported by the detector become an
// alternating list of kept (speech) and dropped (silence) clips covering 0..D.
#pragma once

#include <vector>

#include "service/common/json.hpp"

namespace vellmark::silence {

// A span of one media file in seconds.
struct Clip {
  double start = 0;
  double duration = 0;
  bool keep = false;

  bool operator==(const Clip&) const = default;
};

// The detection settings sent by the page.
struct Args {
  double level = 0;               // noise threshold in dB
  double paddingLeft = 0;         // seconds of silence kept before the speech that follows
  double paddingRight = 0;        // seconds of silence kept after the speech that precedes
  double minSilenceDuration = 0;  // shortest silence the detector reports
  bool onlyTrimEnds = false;      // drop only the silence at the beginning and the end
};

// A kept clip shorter than this becomes dropped.
inline constexpr double VALID_CLIP_LENGTH_THRESHOLD = 0.2;
// In only-trim-ends mode: how close to either end a silence must lie to count as leading or trailing.
inline constexpr double SAFE_TIME_THRESHOLD = 1.0;

// Turns detected silence spans (each with keep == false) into the clip list. Never empty.
std::vector<Clip> computeClips(double paddingLeft, double paddingRight, double duration, std::vector<Clip> spans,
                               const Args& args);
// Joins neighbours with the same `keep`, summing their durations.
std::vector<Clip> mergeClips(const std::vector<Clip>& clips);
// The list of the only-trim-ends mode, from a merged list of more than two clips.
std::vector<Clip> handleOnlyTrimEnds(const std::vector<Clip>& clips, double duration);

void write_clips(common::json::Writer& w, const std::vector<Clip>& clips);

}  // namespace vellmark::silence
