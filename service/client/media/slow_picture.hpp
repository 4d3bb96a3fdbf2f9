// Pictures slower than one frame every kSlowFrameSeconds: slideshows, and
// tracks that declare a frame every few minutes. Every render of such a
// picture (a clip cut out of it, a whole file made at a new frame size, with
// a new sound, with drawn text or laid over a picture) is made kSlowPictureRate
// frames a second, each output frame showing the frame the source shows at
// that instant: ffmpeg's fps filter on the frames' own times. It must come
// before any filter that joins two pictures: there the stream's end still
// carries the last frame's length, which after an overlay is lost (the last
// frame would end where it starts). The whole-file renders give it after the
// filters that take one frame at a time, which then work on the source's few
// frames rather than on every copy, unless a filter acts over a time of its
// own (a text drawn from 0.5 s to 1 s on a slide of 2 s): that one comes after.
// Stamped at a standard rate near the source's own instead, such a picture
// loses frames (4 a second become 2) or its last frame's length (a track of
// two frames 512 s apart came out 513 s long for 1024 s).
#pragma once

#include <string>

#include "service/common/media.hpp"

namespace vellmark::media {

inline constexpr double kSlowFrameSeconds = 0.1;
inline constexpr int kSlowPictureRate = 25;

// One frame of the stream at its average rate; 0 when the rate is unknown.
double FrameSeconds(const common::VideoStream& video);

// Whether a frame of the stream lasts longer than kSlowFrameSeconds.
bool IsSlowPicture(const common::VideoStream& video);

// The filter that makes a slow picture kSlowPictureRate frames a second:
// "fps=25".
std::string SlowPictureFilter();

}  // namespace vellmark::media
