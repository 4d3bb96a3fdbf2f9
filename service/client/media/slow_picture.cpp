/*
 * Tells slow pictures by their frame length and builds the fixed-rate filter for them.
 */
#include "service/client/media/slow_picture.hpp"

#include <cmath>

namespace vellmark::media {

double FrameSeconds(const common::VideoStream& video) {
  // A zero, negative, infinite or NaN rate gives 0; 25 fps gives 0.04.
  return video.fps > 0 && std::isfinite(video.fps) ? 1 / video.fps : 0;
}

bool IsSlowPicture(const common::VideoStream& video) { return FrameSeconds(video) > kSlowFrameSeconds; }

std::string SlowPictureFilter() { return "fps=" + std::to_string(kSlowPictureRate); }

}  // namespace vellmark::media
