// The times of a video's frames as the container gives them, and which frame a
// picture shows at a given instant. A picture need not keep its nominal rate: a
// phone drops to half its rate in low light, an encoder under load leaves
// frames out. Frames counted at the nominal rate then drift from the sound;
// frames chosen by their own times do not.
#pragma once

#include <cstddef>
#include <vector>

#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// The presentation times of the first video stream's frames, in order,
// counted from the container's start (the prober's packet times; packets the
// container's edit list drops are left out). Times read once are kept for the
// file as it was (a second delivery of the same file does not wait for the
// prober again); a file that changed is read anew.
common::Result<std::vector<double>> ProbeFrameTimes(const common::Media& media);

// The presentation times of the first video stream's key frames, in order, on
// the same clock (read and kept with the frame times).
common::Result<std::vector<double>> ProbeKeyFrameTimes(const common::Media& media);

// The frame a picture shows at instant `t` when it is read on a grid of `step`
// seconds: the last frame whose time is before t + step / 2 (a frame due less
// than half a step later already counts as shown, so that jitter of the
// frames' times does not repeat one frame and skip the next), and never one
// before `from`. `times` in order, not empty; `from` < times.size().
size_t FrameShownAt(const std::vector<double>& times, double t, double step, size_t from = 0);

// The grid point (counted from `start` in steps of `step`) at which a frame at
// `t` is first shown by FrameShownAt's rule: round((t - start) / step), at
// least 0.
long long GridPointOf(double t, double start, double step);

// Whether the `count` frames from `first` lie a step apart from `start`,
// give or take jitter: frame first + j less than a step from start + j * step,
// these offsets (and 0, the start's own) spread over less than three quarters
// of a step. A frame left out or a change of rate spreads them a whole step.
// Such frames can be laid on an output grid one for one, none repeated, none
// left out, each within a step of the instant it stands for.
bool OnGrid(const std::vector<double>& times, size_t first, size_t count, double start, double step);

}  // namespace vellmark::media
