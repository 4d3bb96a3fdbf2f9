// One-pass joined render: the kept spans of one source, cut and joined in a
// single ffmpeg run (one decode, one encode) into a new file of the per-run
// folder ("render-*" + the extension of the encoder choice). The run seeks
// its input to a point before the first piece where the container allows it
// without changing a frame or moving a sample (RenderSeekFrom), so that a clip
// near the end of a long file costs about its own length to decode.
//
// Exactness rules, for any number of spans:
//   - every span's picture starts on the source's frame grid: at the frame
//     whose time (counted from the container's start, as an input "-ss"
//     counts) is nearest the asked start, within half a frame step; when the
//     picture has no frame from half a step before it to one step after it (a
//     frame left out, a stretch at a lower rate, a start before the picture's
//     first frame or after its last), at the asked start itself, on the frame
//     the source shows there: before the first frame that frame, after the
//     last one that one (the nearest frame held);
//   - span i lasts n_i frames of the output's rate, where n_i is chosen so that
//     the frames so far last round(asked total so far x fps) frames: the result
//     lasts the asked total within half a frame, and every boundary lies within
//     a frame of the asked one, however many spans there are;
//   - a picture that ends within a span holds its last frame to the span's
//     end: each span lasts its length on both streams, and the clips after it
//     stay in sync;
//   - the output is at the source's nominal rate (a slow picture's at
//     kSlowPictureRate, see slow_picture.hpp), and each of its frames shows
//     the frame the source shows at the matching source instant: where the
//     source's frames follow its rate (within half a step), one output frame
//     each, none repeated, none left out; where they do not (the rate drops or
//     rises, frames are missing), a frame is shown for as long as the source
//     shows it (repeated) and a frame the source shows for less than half a
//     step may be left out;
//   - the sound of span i is cut, sample-exact, from its asked start for n_i
//     frames' worth of samples (a span that meets the one before goes on from
//     where that one's sound ends): the sound plays the asked instants, and
//     picture and sound stay within half a frame of each other (within one
//     where the source's frames lie further apart than the output's); sound that is
//     missing there (a stream that starts late or ends early, gaps between
//     packets) is silence, so the clips after it stay in sync.
// Picture frames are picked with `select` (per span: t within half a frame of
// the span's first and last frame), sound with `asegment` at the planned
// sample numbers, joined with `concat`. Frames on the grid are numbered one
// after another (`setpts=N`); a plan with frames off the grid places each
// frame at its own time and lets `fps` fill the output grid.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "service/client/media/frame_times.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// Receives a fraction of the operation (from 0 to 1 in the normal course).
using RenderProgressFn = std::function<void(double fraction)>;

// An asked span, in seconds from the container's start.
struct AskedSpan {
  double start = 0;
  double end = 0;
};

// A frame rate as a fraction.
struct Rate {
  int64_t num = 0;
  int64_t den = 1;
  double value() const { return den ? static_cast<double>(num) / static_cast<double>(den) : 0; }
};

// The frame rate ffmpeg gives a stream's frames when nothing else is asked:
// its r_frame_rate, or its avg_frame_rate when the former is an implausible
// tick rate (above 210 while the average is below 70). Nothing usable: {0, 1}.
Rate StreamFrameRate(const common::VideoStream& v);

// The frame rate of a joined render of a source with this picture: a slow
// picture's (IsSlowPicture) kSlowPictureRate, else StreamFrameRate.
Rate RenderRate(const common::VideoStream& v);

// One planned piece of the result.
struct RenderPiece {
  size_t span = 0;         // the asked span it comes from
  size_t firstFrame = 0;   // index into the frame times
  size_t frames = 0;       // source frames kept (0 for a source without picture)
  size_t slots = 0;        // output frames: `frames`, or when `timed` as many as the piece lasts
  bool timed = false;      // frames placed by their own times (some repeated or left out)
  double from = 0;         // source time of the piece's start (its first frame's time, or the asked start)
  int64_t sampleFrom = 0;  // first sound sample kept, counted from the container's start
  int64_t samples = 0;     // sound samples kept
  double seconds = 0;      // length of the piece in the result
};

struct RenderPlan {
  std::vector<RenderPiece> pieces;
  double seconds = 0;  // the result's length
};

// Plans the pieces of a source with a picture: `frameTimes` are the times of
// the source's frames in presentation order, counted from the container's
// start; `fps` the output's frame rate; `sampleRate` the sound's (0: no sound).
// The last frame is held over what a span asks past it up to `holdUntil`
// (infinite: to the span's end; a file cut short holds it no further than its
// own display time, and spans that start after that give no piece).
RenderPlan PlanPictureRender(const std::vector<AskedSpan>& spans, const std::vector<double>& frameTimes, Rate fps,
                             int64_t sampleRate, double holdUntil = std::numeric_limits<double>::infinity());

// Plans the pieces of a sound-only source, sample-exact.
RenderPlan PlanSoundRender(const std::vector<AskedSpan>& spans, int64_t sampleRate);

// Whether one pass can render the plan: the pieces follow the source's order
// without overlapping (each frame and each sample is taken at most once).
bool InSourceOrder(const RenderPlan& plan);

// The filter graph of a one-pass render of `plan` from input 0: picture on
// "[v]" (when `picture`), sound on "[a]" (when `sound`). `fps` the output's
// frame rate, `sampleRate` the sound's, `evenFrame` pads an odd-sized picture
// with one black line or column. `seekFrom`: whole seconds from the
// container's start at which the input is seeked (RenderSeekFrom; 0: read
// from the beginning); the graph then counts its times from there, and the
// sound before the first sample decoded is filled from a second before it on,
// so that every kept sample keeps its place whatever packet the seek reaches.
// `soundApart`: the sound comes from input 1, the same file read from its
// beginning (SoundSeeks false), and its times are not moved.
std::string RenderGraph(const RenderPlan& plan, const std::vector<double>& frameTimes, bool picture, bool sound,
                        Rate fps, int64_t sampleRate, bool evenFrame, double seekFrom = 0,
                        bool soundApart = false);

// Whether the sound of the record's container keeps its place to the sample
// when the input is seeked: its packets' times count samples (MPEG-4, MPEG-TS
// and program streams on their 90 kHz clock, WAV). Matroska's millisecond
// clock places the first packet after a seek up to half a millisecond off the
// place that counting the samples from the file's beginning gives it.
bool SoundSeeks(const common::Media& media);

// Where a one-pass render of `plan` may seek its input (whole seconds from
// the container's start, rounded down, so that times and sample numbers
// shift exactly), so that decoding starts near the pieces rather than at the
// file's beginning: in containers whose input seek lands on the key frame at
// or before the asked time (SeeksToKeyFrames) kKeyFrameSeekMargin before the
// first frame and the first sample the plan keeps; where it may land between
// key frames (SeeksBetweenKeyFrames) from KeyFrameSeekFrom of the first kept
// frame (and no later than kKeyFrameSeekMargin before the first sample); a
// WAV file anywhere before the first sample; a picture whose sound does not
// seek (SoundSeeks) is seeked alone, its sound read from the file's
// beginning by a second input. 0 (no seek) in other containers, for sound alone
// that does not seek,
// and where a stream kept would not run on well past the seek point: a
// stream that starts less than a second before it, or ends soon after it.
double RenderSeekFrom(const common::Media& media, const RenderPlan& plan, const std::vector<double>& frameTimes,
                      bool picture, bool sound, int64_t sampleRate);

// Cuts the spans out of `media` and joins them, in order, in one ffmpeg run
// per stretch of spans that follow the source's order (one run in the usual
// case; stretches are joined afterwards with their sound fitted to their
// picture). The output keeps the source's encoder choice: the video encoder of
// GetVideoArgsHW with the source's audio bit rate, or for a sound-only source
// its own codec re-encoded. Progress: the part of the result written.
common::Result<std::string> RenderJoined(const common::Media& media, const std::vector<AskedSpan>& spans,
                                         const RenderProgressFn& onProgress);

// The arguments of a one-pass render of `plan` into `out`, the filter graph
// read from `graphPath`, the input seeked to `seekFrom` (0: not seeked);
// `soundApart`: the file again as input 1, read from its beginning, for the
// sound (see RenderGraph). Exposed for tests that swap the output.
std::vector<std::string> RenderArgs(const common::Media& media, const std::string& graphPath, bool picture,
                                    bool sound, const std::string& out, double seekFrom = 0,
                                    bool soundApart = false);

}  // namespace vellmark::media
