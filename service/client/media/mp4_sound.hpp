// The length of the one sound track of an MPEG-4 audio file, read from its
// headers without starting the prober.
//
// A clip delivery checks every clip it writes (output_check.hpp); for an audio
// record cut many spans per ffmpeg run the prober's start costs far more than
// the cut. The clips of those runs are ffmpeg's own ".m4a" files: one track,
// at most one edit. For exactly those the length the prober would report is
// worked out here the way its MPEG-4 reader does (the edit's duration in the
// track's time scale, never more than the track holds); anything else (more
// tracks, several edits, an empty edit, fragments, a damaged box) gives
// nothing, and the caller asks the prober as before.
#pragma once

#include <optional>
#include <string>

namespace vellmark::media {

// Seconds of the file's one sound track, as the prober prints them (to the
// microsecond); nothing when the file is not of the simple form above.
std::optional<double> Mp4SoundSeconds(const std::string& path);

}  // namespace vellmark::media
