// Cutting one span out of a stored media file into a new file of the per-run
// folder (setting `tempDirPath`).
//
// Three modes share one signature, so a caller can hold any of them as a
// `CutFn`:
//   LoselessCut  stream copy, no re-encoding;
//   RoughCut     re-encoding, the span given before "-i" (ffmpeg seeks in the
//                input); in containers whose input seek may land between key
//                frames (SeeksBetweenKeyFrames: MPEG-TS) decoded from the key
//                frame before the start (CutSeek::KeyFrame);
//   AccurateCut  re-encoding, frame-exact: in containers whose input seek lands
//                on the key frame before the asked time (MPEG-4/QuickTime,
//                Matroska) ffmpeg seeks there a little before the start and
//                the span is then cut on the output, so a cut costs its span
//                whatever its place, with the same frames and the same copied
//                sound packets as a cut of the whole file on the output; in
//                containers whose input seek may land between key frames
//                (MPEG-TS) decoded likewise from the key frame before the
//                start, found in the file's frame list; in other containers
//                the span is given after "-i" (decoded from the file's
//                beginning, only the span kept).
// Each dispatches on the record's `type` to an audio arm (the same in all three
// modes) or a video arm. The output file is created empty before ffmpeg writes
// over it; a failed run leaves it in the per-run folder, where the job's
// JobFiles removes it when the job ends. The workflows cut through the checked
// forms of the modes (checked_cut.hpp).
//
// Span check, in this order, before anything is made:
//   start or end below 0, start greater than end, end more than 1 second past
//   the record's duration -> refused (the audio arm words its messages with the
//   numbers, the video arms without);
//   end past the duration by 1 second or less -> the end becomes the duration.
//
// Progress: for every "time=" line of the run, RoundTo(seconds / (end - start), 2)
// with the clamped end; not capped, nothing before the first such line, no
// final 1. A span of zero length reports 1 for such lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/client/media/slow_picture.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// Receives a fraction of the operation (from 0 to 1 in the normal course).
using ProgressFn = std::function<void(double fraction)>;

// One cutting mode: record, start and end in seconds, progress; the output path.
// LoselessCut, RoughCut and AccurateCut convert to it.
using CutFn = std::function<common::Result<std::string>(const common::Media& media, double start, double end,
                                                         const ProgressFn& onProgress)>;

// The three modes. A `type` other than "audio" or "video" fails with
// "can't perform cut on a non-media".
common::Result<std::string> LoselessCut(const common::Media& media, double start, double end,
                                        const ProgressFn& onProgress);
common::Result<std::string> RoughCut(const common::Media& media, double start, double end,
                                     const ProgressFn& onProgress);
common::Result<std::string> AccurateCut(const common::Media& media, double start, double end,
                                        const ProgressFn& onProgress);

// The audio arm of all three modes: "audio-*" + the extension of the first
// audio stream's codec; the audio is copied where the encoder rules allow.
common::Result<std::string> CutAudio(const common::Media& media, double start, double end,
                                     const ProgressFn& onProgress);

// The video arm of LoselessCut: "video-*" + the source's extension, stream copy.
common::Result<std::string> LoselessCutVideo(const common::Media& media, double start, double end,
                                             const ProgressFn& onProgress);

// The video arms of RoughCut and AccurateCut.
common::Result<std::string> RoughCutVideo(const common::Media& media, double start, double end,
                                          const ProgressFn& onProgress);
common::Result<std::string> AccurateCutVideo(const common::Media& media, double start, double end,
                                             const ProgressFn& onProgress);

// What a re-encoding cut writes into: the container the encoder choice gives
// (GetVideoArgsHW), or the source's own where it holds the re-encode
// (InSourceContainer: a Matroska or MPEG-TS source keeps its ending; the
// silence tool's clip files, whose copies keep the source's container).
enum class CutContainer { Encoder, Source };

// The re-encoding video cut: "video-*" + the extension the encoder choice gives
// (".mov", ".webm" or ".mp4"), or the source's own with CutContainer::Source.
// With `isAccurate` the span is frame-exact (CutSeek::KeyFrame where
// SeeksToKeyFrames or SeeksBetweenKeyFrames, else CutSeek::Output); without,
// it seeks in the input (CutSeek::KeyFrame where SeeksBetweenKeyFrames).
// Where SeeksBetweenKeyFrames, a span that begins a moment after a frame
// begins opens on that frame (moved to the span's start), not on the next.
common::Result<std::string> cutVideo(const common::Media& media, double start, double end, bool isAccurate,
                                     const ProgressFn& onProgress, CutContainer container = CutContainer::Encoder);

// Where a re-encoding cut seeks: in the input (fast; exact only where the
// container seeks to key frames), on the output (every frame from the file's
// beginning is decoded), or near: in the input to PreSeekSeconds before the
// start, then on the output for the rest, so that decoding begins at a key
// frame before the start even when the input seek lands between key frames
// (MPEG-TS seeks to any frame).
// KeyFrame: like Near, from KeyFrameSeekFrom: kKeyFrameSeekMargin before the
// start where the input seek lands on the key frame at or before the asked
// time; where it may land between key frames (SeeksBetweenKeyFrames),
// kKeyFrameLead before the key frame at or before the start, read from the
// file's frames. The decoder reaches every frame of the span,
// and the output seek keeps exactly the frames and packets that a cut on the
// output keeps.
// Slow: chosen by the cut itself for a picture slower than kSlowFrameSeconds a
// frame, whatever was asked: decoded from a frame and kKeyFrameSeekMargin
// before the start (from the beginning where SeeksToKeyFrames is false) and
// made kSlowPictureRate frames a second, each showing the source's frame of
// its instant, then cut on the output (slow_picture.hpp). Also chosen for a
// span over which an uneven picture holds a frame that long (SparseOver), and
// decoded from before the frame shown at the start.
// Every way fills a span whose streams do not line up (source_span.hpp):
// silence before a late sound and after an early end of it (the sound is then
// re-encoded), the first frame before a late picture (the fps filter from the
// span's start), the last frame after an early end (tpad), and for an uneven
// picture the last frame before the span's end up to the end; the output is
// then bound to the span. Spans whose streams line up over an even picture
// are cut with the very arguments they always had.
enum class CutSeek { Input, Output, Near, KeyFrame, Slow };
// Whether the re-encoding cuts of [start, end) of a video record re-encode its
// sound to fill the span (silence before a late sound, after an early end).
bool FillsSound(const common::Media& media, double start, double end);
common::Result<std::string> reencodeCut(const common::Media& media, double start, double end, CutSeek seek,
                                        const ProgressFn& onProgress,
                                        CutContainer container = CutContainer::Encoder);

// The prober's format name of MPEG-4 and QuickTime files.
inline constexpr std::string_view kMp4FormatName = "mov,mp4,m4a,3gp,3g2,mj2";

// Whether an input seek in the record's container lands on the key frame at or
// before the asked time (MPEG-4/QuickTime and Matroska/WebM, by the prober's
// format name), so that decoding from there reaches every frame of a span.
bool SeeksToKeyFrames(const common::Media& media);

// Whether an input seek in the record's container may land between key frames
// (MPEG-TS and MPEG program streams, by the prober's format name: ffmpeg finds
// the asked time there by the packets' time stamps, not by an index of key
// frames), so that decoding from there begins at the next key frame.
bool SeeksBetweenKeyFrames(const common::Media& media);

// Whether a picture's frames come at changing rates (a phone's, a screen
// recording's): its average rate differs from its nominal one by more than 1 %.
bool UnevenPicture(const common::VideoStream& video);

// Whether the picture shown over [start, end) has a frame that lasts longer
// than kSlowFrameSeconds (a slow picture always; an uneven one by its frame
// times, which are read for it): a stream copy cannot show such a span (it
// would begin at the frame after the start and end on a frame that runs on),
// and a re-encoded cut lays it on the slow picture's grid.
bool SparseOver(const common::Media& media, double start, double end);

// The time of the frame the picture shows at `start` (at most `start`; `start`
// itself where the frame times cannot be read).
double ShownSince(const common::Media& media, double start);

// The frame-exact cut that decodes the file from its beginning (CutSeek::Output):
// the last resort of the checked cuts.
common::Result<std::string> FromStartCutVideo(const common::Media& media, double start, double end,
                                              const ProgressFn& onProgress);

// The near re-encoding cut (CutSeek::Near) of a video record.
common::Result<std::string> NearCutVideo(const common::Media& media, double start, double end,
                                         const ProgressFn& onProgress);

// How far before the start the near cut seeks in the input: at least
// kMinPreSeekSeconds, and 250 frames of the source's frame rate (x264's default
// key frame interval) when that is longer.
inline constexpr double kMinPreSeekSeconds = 20;
double PreSeekSeconds(const common::Media& media);

// How far before the start the accurate cut seeks in the input of a container
// that seeks to key frames: the sound packets of the span then lie after the
// landing point in any file whose streams are interleaved closer than that.
inline constexpr double kKeyFrameSeekMargin = 2;

// How far before the key frame at or before the start a key-frame seek lands
// in a container whose input seek lands on any packet (MPEG-TS): the seek
// goes by decoding times, which B-frames place a few frames before the key
// frame's presentation.
inline constexpr double kKeyFrameLead = 0.5;

// Where a key-frame seek (CutSeek::KeyFrame) lands in the input: the start
// less kKeyFrameSeekMargin; in a container whose input seek may land between
// key frames (SeeksBetweenKeyFrames) kKeyFrameLead before the key frame at or
// before the start (0 before the first one; PreSeekSeconds before the start
// where the key frames cannot be read).
double KeyFrameSeekFrom(const common::Media& media, double start);

}  // namespace vellmark::media
