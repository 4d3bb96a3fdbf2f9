// The frame rate a whole-file render is made at. A picture whose frames tick
// evenly is made at the standard rate nearest its average rate
// (common::ComputeStdFPS). A picture whose frames don't (a phone that halves
// its rate in low light, a screen recording that idles at one frame a second)
// has an average below the rate it runs at: made at the standard rate of its
// average, its fast stretches lost frames (a 30 fps phone clip with a 15 fps
// stretch averages 24.75 and lost every 6th frame at 25; a screen recording
// that idles for 10 s and then runs at 30 fps lost every second frame at 15).
// Such a picture is made at the standard rate of the rate it runs at: its
// densest steady stretch, read from its frame times. Every frame of a steady
// stretch is then shown once, and the frames of slower stretches are held.
#pragma once

#include <cstdint>
#include <vector>

#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::dimension {

// Frames a stretch must hold to count as steady: half a second at 30 fps.
inline constexpr size_t kSteadyFrames = 16;

// The frames per second of the densest steady stretch of a picture whose
// frames are at `times` (in order): of the runs of at least kSteadyFrames
// frames whose steps each keep within a fifth of the run's mean step (and
// 1.5 ms, the rounding of containers that count milliseconds), the one of the
// highest rate. 0 when there is none.
double SteadyRate(const std::vector<double>& times);

// Packet times that tick this much faster than the average rate are taken
// for fields, not frames.
inline constexpr double kPacketsPerFrameLimit = 1.5;

// The standard frame rate of a whole-file render of the record's first video
// stream: common::ComputeStdFPS of its average rate (its failure returned
// unchanged); for a picture whose frames come at changing rates
// (media::UnevenPicture) the standard rate of its densest steady stretch where
// that is higher. Where the frame times cannot be read, hold no steady
// stretch, or tick faster than kPacketsPerFrameLimit times the average rate
// (fields), the average rate's stands.
common::Result<int64_t> StandardRate(const common::Media& media);

}  // namespace vellmark::dimension
