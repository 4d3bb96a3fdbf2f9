/*
 * Chooses the frame rate for a picture with uneven frame times and tells whether its frames must
 * be picked by time. StandardRate starts from the average rate and raises it when SteadyRate finds
 * a faster stretch of even pace in the probed times. PicksFramesByTime then tests the times
 * against the chosen rate. Even pictures leave both before any probing.
 */
#include "service/client/modify/dimension/picture_rate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "service/client/media/cut.hpp"
#include "service/client/media/frame_times.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::dimension {

double SteadyRate(const std::vector<double>& times) {
  double best = 0;
  size_t first = 0;  // the run's first frame
  // N frames span only N-1 steps: 61 frames over 2 seconds give 60 / 2 = 30 a second, lasting
  // 2.033 seconds with the last frame's own step.
  auto close = [&](size_t end) {  // the run [first, end]
    const size_t steps = end - first;
    if (steps + 1 < kSteadyFrames) return;
    const double span = times[end] - times[first];
    if (!(span > 0)) return;
    const double rate = static_cast<double>(steps) / span;
    const double lasts = span + span / static_cast<double>(steps);  // its last frame shown for a step too
    if (lasts < kSteadySeconds - kClockRounding || rate > kHighestSteadyRate * 1.01) return;
    best = std::max(best, rate);
  };
  for (size_t k = 1; k < times.size(); ++k) {
    const double step = times[k] - times[k - 1];
    if (k - 1 > first) {
      const double mean = (times[k - 1] - times[first]) / static_cast<double>(k - 1 - first);
      // A step may differ from the run's mean by a fifth: after steps of 0.04, one of 0.1 ends the
      // run. The frame before that step closes the old run and opens the new one.
      if (std::abs(step - mean) > mean / 5 + kClockRounding) {
        close(k - 1);
        first = k - 1;
      }
    }
  }
  if (!times.empty()) close(times.size() - 1);
  return best;
}

// The record must have a video stream. Once the average is known, a failed probe or an unusable
// result falls back to it.
common::Result<int64_t> StandardRate(const common::Media& media) {
  const auto& video = media.info.videoStreams.front();
  auto average = common::ComputeStdFPS(video.avg_frame_rate);
  if (!average.ok() || !media::UnevenPicture(video)) return average;
  auto times = media::ProbeFrameTimes(media);
  if (!times.ok() || times->size() < 2) return average;
  // Packets that carry one field each (an interlaced camera's) tick at twice
  // the rate of the frames the average counts: their times are not frames'.
  const double span = times->back() - times->front();
  const auto averageRate = common::FractionToFloat(video.avg_frame_rate);
  if (!(span > 0) || !averageRate.ok() || !(averageRate.value() > 0) ||
      static_cast<double>(times->size() - 1) / span > kPacketsPerFrameLimit * averageRate.value()) {
    return average;
  }
  const double running = SteadyRate(times.value());
  if (!(running > 0) || !std::isfinite(running)) return average;
  auto snapped = common::NearestStdFPS(running);
  if (!snapped.ok()) return average;
  // A steady stretch can only raise the rate, so a slower one never drops frames elsewhere.
  return std::max(average.value(), snapped.value());
}

bool ComesInBursts(const std::vector<double>& times, double rate) {
  if (!(rate > 0)) return false;
  for (size_t k = 1; k < times.size(); ++k) {
    // At 30 a second, frames less than 1/60 second apart count as a burst, equal times included.
    if (times[k] - times[k - 1] < 0.5 / rate) return true;
  }
  return false;
}

bool PicksFramesByTime(const common::Media& media, int64_t rate) {
  if (media.info.videoStreams.empty() || !media::UnevenPicture(media.info.videoStreams.front())) return false;
  auto times = media::ProbeFrameTimes(media);
  return times.ok() && ComesInBursts(times.value(), static_cast<double>(rate));
}

}  // namespace vellmark::dimension
