// Cuts whose result is checked before anyone uses it.
//
// ffmpeg can finish a cut with success and still leave a clip that is not the
// span: MPEG-TS seeks to whatever frame lies at the asked time, so with a long
// key frame interval (x264's default: 250 frames, 10 s at 25 frames per second)
// the decoder waits for the next key frame and the clip's video starts seconds
// late, or holds no video at all; a join of such clips then loses whole clips.
//
// A checked cut makes the cut, asks the prober what the file holds and accepts
// it only when it has every kind of stream the source has over that span and
// its video starts near the asked start. Otherwise the file is removed and the
// span is cut again by re-encoding from a key frame well before the start
// (NearCutVideo), then, if that too falls short, from the file's beginning
// (FromStartCutVideo). An accurate cut that seeks in the input falls back to
// the cut from the file's beginning. In MPEG-TS, where the key frames are read
// from the file's frame list, the near cut takes the place of the cut from
// the file's beginning: no clip of a long camera file costs decoding it whole. A cut that no way makes sound fails with a
// message that says what it lacks; it never passes as a success.
#pragma once

#include <optional>
#include <string>

#include "service/client/media/cut.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// What the prober sees in a finished cut. A stream counts only when it holds at
// least one packet (an MPEG-TS file lists its streams even when they are empty).
struct CutFacts {
  std::string formatName;  // the prober's `format_name`
  double formatStart = 0;  // the container's start time
  bool hasVideo = false, hasAudio = false;
  double videoStart = 0, audioStart = 0;  // start times of the first such streams
  // Lengths the first video and audio streams' packets cover; -1 when unknown.
  double videoSeconds = -1, audioSeconds = -1;
  double frameSeconds = 0, packetSeconds = 0;  // one frame and one sound packet of the clip
  std::string audioCodec;                      // the first audio stream's codec, as the prober names it
  double sampleRate = 0;                       // its sample rate (0: unknown)
};

// Whether a stream copy of the record's container shows what it holds from
// the key frame before the span (Matroska, MPEG-TS and the rest): only MPEG-4
// and QuickTime hide that lead-in behind an edit list. A copy of such a
// container counts only where it holds its span: its picture starts within a
// frame of its sound, and each stream lasts its extent within a frame or two
// (the picture) or a packet (the sound); otherwise the span is re-encoded.
bool ShowsCopyLeadIn(const common::Media& media);

// Probes a cut file (stream kinds with their packet counts and start times).
common::Result<CutFacts> ProbeCut(const std::string& path);

// How late a clip's video may start after its audio (or the file's time line)
// before the cut counts as failed. A re-encoded cut decodes from a key frame
// before the span and shows the frame of its start from its first instant:
// one frame of the source (bounded by kMaxFrameTolerance), plus
// kLateVideoRounding for the clocks' rounding. A stream copy in MPEG-4 can
// only start at a key frame (kCopiedLateVideo).
inline constexpr double kLateVideoRounding = 0.002;
double ReencodedLateVideo(double frameSeconds);
inline constexpr double kCopiedLateVideo = 1.0;
// A stream that ends this close after the span's start is not expected in the clip.
inline constexpr double kStreamEndMargin = 0.25;

// What is wrong with a cut of [start, end] (end clamped to the record's
// duration) of `source`, described as "<what the clip lacks>"; nothing when it
// is sound. `streamCopy` tells a stream copy from a re-encoded cut: by the
// span rule (source_span.hpp) a copy holds each stream's own extent inside the
// span (a picture that begins after the span's start begins late in the copy
// too), a re-encoded cut lasts the span on every stream the source holds there. A clip is
// also unsound when a stream's packets cover less of the span than the source
// has there, by more than a frame or a sound packet (a camera's MPEG-2 copy
// with 0.08 s of picture and 0.384 s of sound for a 0.252 s span), when its
// picture runs far past the span (a copy by more than a key-frame interval,
// a re-encoded cut by more than a bounded frame: a track stamped one frame
// every 512 s), or when it holds no stream at all where the source has one.
std::optional<std::string> CutFault(const common::Media& source, double start, double end, bool streamCopy,
                                    const CutFacts& facts);

// The three modes with the check and the fallbacks described above; the same
// signature as the modes, so they convert to a CutFn. The lossless mode does
// not copy a span over which a frame lasts longer than a slow picture's
// (SparseOver): a copy would begin at the frame after the span's start; such a
// span is re-encoded on the slow picture's grid at once. Its re-encoded clips
// keep the source's container where it holds them (a Matroska or MPEG-TS
// source's, as its copies do; CutContainer::Source). Failures of the first
// run (span checks, typed ffmpeg failures) are returned as they are. Progress
// never goes back when a span is cut again.
common::Result<std::string> CheckedLoselessCut(const common::Media& media, double start, double end,
                                               const ProgressFn& onProgress);
common::Result<std::string> CheckedRoughCut(const common::Media& media, double start, double end,
                                            const ProgressFn& onProgress);
common::Result<std::string> CheckedAccurateCut(const common::Media& media, double start, double end,
                                               const ProgressFn& onProgress);

}  // namespace vellmark::media
