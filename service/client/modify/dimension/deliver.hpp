// The shape shared by the single-file video deliveries (frame size, video on
// picture, and any other render of one stored video into one result file):
//
//   1. the handler reads the stored record, has a render write a temporary
//      file in the per-run folder, moves it into the output folder as
//      "mrv_" + a name + the result's extension and answers "success";
//   2. the render takes its encoder groups from the record's first video
//      stream (and first audio stream), runs ffmpeg once and reports the
//      processed time over the record's duration.
//
// The pieces are pure where they can be, so that the argument lists can be
// checked without running anything.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/media/output_check.hpp"
#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::dimension {

// A fraction of the render, from 0 to 1.
using ProgressFn = std::function<void(double fraction)>;

// The argument groups of one render that come from the stored video.
struct VideoGroups {
  std::string ext;                   // output extension with its dot
  std::vector<std::string> hw;       // hardware decoding (may be empty)
  std::vector<std::string> cv;       // "-c:v", encoder
  std::vector<std::string> quality;  // may be empty
  std::vector<std::string> tagv;     // "-tag:v", "hvc1" or empty
  std::vector<std::string> ba;       // "-b:a", first audio stream's bit rate; empty without audio
  std::vector<std::string> bv;       // "-b:v", video stream's bit rate
  std::vector<std::string> fps;      // "-r", standard frame rate (a slow picture's: media::kSlowPictureRate)
  // The filter that makes a slow picture (media::IsSlowPicture) its output
  // rate, media::SlowPictureFilter(), placed as slow_picture.hpp says; for a
  // picture whose frames come in bursts (PicksFramesByTime),
  // "fps=<rate>:eof_action=pass"; empty for any other picture.
  std::string rateFilter;
};

// The groups of a stored record. Fails with "media type is not video" for a
// record that is not a video (or has no video stream), or with the failure of
// the frame-rate reading, unchanged. A picture of an ordinary rate is made at
// the standard rate nearest its own (StandardRate: the rate it runs at, for a
// picture whose frames come at changing rates); a slow one at
// media::kSlowPictureRate frames a second (or the higher rate of a stretch it
// runs at), each showing the source's frame of its instant.
common::Result<VideoGroups> VideoGroupsOf(const common::Media& media);

// The "-vf" group of a render that filters the source's picture with nothing
// else: the padding of `evenFrame` (ffmpeg::EvenFrameGroup), then the
// groups' rate filter; empty when neither applies.
std::vector<std::string> PictureFilterGroup(const VideoGroups& g, const std::vector<std::string>& evenFrame);

// The encoder part of the argument list, in order: cv, tagv, ba, then quality
// when it is not empty, else bv, then fps.
std::vector<std::string> EncoderArgs(const VideoGroups& g);

// The ffmpeg line callback of a render: every line with a processed time t
// reports t / duration, held within 0 ... 1. Nothing is reported while the
// duration is not a positive number (a fraction of it would mean nothing).
ffmpeg::LineCallback ProgressLines(double duration, ProgressFn progress);

// The largest width or height a render accepts.
inline constexpr int64_t kMaxFrameSide = 16384;

// A requested frame side as the encoders take it: an odd size is rounded to
// the nearest even size, half away from zero (1 -> 2, 1081 -> 1082), as the
// 4:2:0 encoders accept only even frame sizes.
int64_t EvenSide(int64_t side);

// Checks a requested size (what: "frame" or "video"): both sides from 1 to
// kMaxFrameSide, else "invalid <what> size <w>x<h>: ...".
common::Status CheckSize(std::string_view what, int64_t width, int64_t height);

// The delivered file name: "mrv_" + fs::SafeFileName(stem) + the extension of
// the temporary output.
std::string DeliveredName(std::string_view stem, std::string_view tempPath);

// An input of a render must be an existing regular file (links followed).
// A missing path gives InputNotFoundError (what ffmpeg would report), any
// other kind of file "<what> is not a regular file: <path>".
common::Status CheckInputFile(std::string_view what, const std::string& path);

// Creates the temporary output "<prefix><random><ext>" in the per-run folder.
common::Result<std::string> CreateTempOutput(const std::string& prefix, const std::string& ext);

// A render of the record into a temporary file; returns its path.
using RenderFn = std::function<common::Result<std::string>(const common::Media& media, const ProgressFn& progress)>;
// The stem of the delivered name, made after a successful render.
using StemFn = std::function<std::string(const common::Media& media)>;

// What the render of a record must deliver; by default the whole source, its
// picture and, when it has sound, its sound (media::PlanWhole).
using PlanFn = std::function<media::OutputPlan(const common::Media& media)>;

// The handler steps after the request has been read: an empty outputDirPath,
// or one that is not an existing folder (fs::CheckOutputDir), is refused
// before anything runs; then store handle, record,
// render with progress events (name = the record's `base`, 1 of 1), move
// into outputDirPath as DeliveredName(stem, temporary path) and "success"
// with the delivered path. The render's file is checked against `plan` first
// (media::CheckOutput): a result that falls short is an error and is not
// delivered. Every failure goes to the job's error sender.
void DeliverWith(send::Conn& conn, const std::string& outputDirPath, const std::string& assetId,
                 const RenderFn& render, const StemFn& stem, const PlanFn& plan = nullptr);

}  // namespace vellmark::dimension
