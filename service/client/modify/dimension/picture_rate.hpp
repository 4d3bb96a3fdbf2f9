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

// How long a stretch must last to count as steady (its frames times its mean
// step). A recorder whose capture stalls hands on its backlog a few
// milliseconds apart, and some deliver each second's frames in one burst: such
// runs tick evenly but last a few hundredths of a second, and made the whole
// file at hundreds or thousands of frames a second. The rate of a render is one
// the source keeps up for a second: a slow-motion stretch or a screen
// recording's active second does, a flushed backlog (a second's worth of 30 fps
// frames at 3 ms takes 0.09 s) does not.
inline constexpr double kSteadySeconds = 1.0;

// The fastest rate a steady stretch may run at: 240 fps, the fastest rate at
// which phones and action cameras record slow motion as it is shown (their
// faster modes store their frames at a playing rate of 30). Frames that come
// faster than this for a second are a backlog, not a recording: the stretch is
// not steady. With kSteadySeconds this bounds the cost of a render to the
// source's length at 240 fps at most, and to the standard rate of its average
// for a source without such a stretch (bursts, hiccups and backlogs).
inline constexpr double kHighestSteadyRate = 240;

// What a millisecond clock (Matroska's) may take from or add to a frame's time.
inline constexpr double kClockRounding = 0.0015;

// The frames per second of the densest steady stretch of a picture whose
// frames are at `times` (in order): of the runs of at least kSteadyFrames
// frames whose steps each keep within a fifth of the run's mean step (and
// kClockRounding), that last at least kSteadySeconds (less kClockRounding) and
// run no faster than kHighestSteadyRate (within 1 %, as a 240 fps stretch on a
// millisecond clock may read), the one of the highest rate. 0 when there is
// none.
double SteadyRate(const std::vector<double>& times);

// Packet times that tick this much faster than the average rate are taken
// for fields, not frames.
inline constexpr double kPacketsPerFrameLimit = 1.5;

// The standard frame rate of a whole-file render of the record's first video
// stream: common::ComputeStdFPS of its average rate (its failure returned
// unchanged); for a picture whose frames come at changing rates
// (media::UnevenPicture) the standard rate of its densest steady stretch where
// that is higher (so never above kHighestSteadyRate for that reason). Where the frame times cannot be read, hold no steady
// stretch, or tick faster than kPacketsPerFrameLimit times the average rate
// (fields), the average rate's stands.
common::Result<int64_t> StandardRate(const common::Media& media);

// Whether frames at `times` (in order) come closer together than half a frame
// at `rate` anywhere: bursts, hiccups, a flushed backlog.
bool ComesInBursts(const std::vector<double>& times, double rate);

// Whether a whole-file render at `rate` of the record's first video stream
// picks the frame each of its instants shows by time (VideoGroups' rate
// filter): a picture whose frames come at changing rates (media::UnevenPicture)
// and in bursts at that rate (ComesInBursts). Left to the output's frame rate
// alone, ffmpeg gave the frames of a burst one output frame each, later than
// the source shows them, and pushed the frames after them late (a burst's
// last frame two frames late at 30 fps; after a hiccup of 16 frames a frame of
// the steady stretch was never shown). False where the frame times cannot be
// read.
bool PicksFramesByTime(const common::Media& media, int64_t rate);

}  // namespace vellmark::dimension
