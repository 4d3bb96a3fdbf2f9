/*
 * Turns a request for a new frame size into one ffmpeg run over a stored video. DeliverMedia
 * parses the message and hands DeliverWith two callbacks, one that renders and one that names the
 * result. The render reads the encoder groups from the record, checks size and source, and only
 * then builds the argument list around the filter graph. No state is kept between calls.
 */
#include "service/client/modify/dimension/dimension.hpp"

#include <utility>

#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/send/request.hpp"

namespace vellmark::dimension {

using common::Error;
using common::Media;
using common::Result;

// Stops at the first key that cannot be read. Ranges are not checked here: a missing width stays 0
// and is refused later by CheckSize.
Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message) {
  auto obj = send::ParseRequest(message);
  if (!obj.ok()) return obj.error();
  DeliverMediaRequest req;
  const auto& o = obj.value();
  if (auto err = send::ReadString(o, "outputDirPath", req.outputDirPath)) return *err;
  if (auto err = send::ReadString(o, "assetId", req.assetId)) return *err;
  if (auto err = send::ReadInt(o, "width", req.width)) return *err;
  if (auto err = send::ReadInt(o, "height", req.height)) return *err;
  if (auto err = send::ReadBool(o, "blur", req.blur)) return *err;
  if (auto err = send::ReadBool(o, "crop", req.crop)) return *err;
  return req;
}

Mode ChooseMode(const DeliverMediaRequest& req) {
  if (req.crop) return Mode::Crop;
  if (req.blur) return Mode::Blur;
  return Mode::Pad;
}

std::string FilterGraph(Mode mode, int64_t width, int64_t height, const std::string& rateFilter) {
  const std::string W = std::to_string(width);
  const std::string H = std::to_string(height);
  // A slow picture's rate filter ends each chain of one frame at a time, before the overlay.
  const std::string rate = rateFilter.empty() ? "" : "," + rateFilter;
  // scale keeps the picture's shape by giving the output a sample aspect ratio
  // that makes up for the rounding of its sides (5120:5121 for 1280x720 into
  // 720x1280); players would then stretch the frame by that much. Every
  // delivered frame has square pixels.
  const std::string square = ",setsar=1";
  switch (mode) {
    // 1280x720 into 720x1280: the larger factor, 1280/720, gives a picture about 2276 wide and
    // 1280 high, and the crop keeps the middle 720 columns.
    case Mode::Crop:
      return "[0:v]scale=" + W + ":" + H + ":force_original_aspect_ratio=increase,crop=" + W + ":" + H + square +
             rate;
    case Mode::Blur:
      // Both branches need the source, so it is split first. For 1280x720 into 720x1280 the
      // foreground becomes 720x405 and lies about 437 rows down. In the overlay expression the
      // capitals are already numbers, while "w" and "h" are the foreground's size, known to ffmpeg
      // only after scaling.
      return "[0:v]split=2[bg][fg];[bg]scale=" + W + ":" + H +
             ":force_original_aspect_ratio=increase,gblur=sigma=20,crop=" + W + ":" + H + rate +
             "[bgblurred];[fg]scale=" + W + ":" + H + ":force_original_aspect_ratio=decrease" + rate +
             "[scaled_fg];[bgblurred][scaled_fg]overlay=(" + W + "-w)/2:(" + H + "-h)/2" + square;
    case Mode::Pad:
      break;
  }
  return "[0:v]scale=" + W + ":" + H + ":force_original_aspect_ratio=decrease,pad=" + W + ":" + H +
         ":(ow-iw)/2:(oh-ih)/2:black" + square + rate;
}

std::vector<std::string> BuildArgs(const Media& media, const DeliverMediaRequest& req, const VideoGroups& groups,
                                   const std::string& outputPath) {
  // ffmpeg applies an option to the next file named, so the decoding group must stand before "-i"
  // and the encoder group between the input and the output.
  std::vector<std::string> args = groups.hw;
  args.insert(args.end(), {"-i", ffmpeg::PathArg(media.original.absPath)});
  args.insert(args.end(),
              {"-filter_complex",
               FilterGraph(ChooseMode(req), EvenSide(req.width), EvenSide(req.height), groups.rateFilter)});
  auto enc = EncoderArgs(groups);
  args.insert(args.end(), enc.begin(), enc.end());
  // The output file already exists, created empty to reserve its name; without "-y" ffmpeg would
  // not overwrite it.
  args.insert(args.end(), {ffmpeg::PathArg(outputPath), "-y"});
  return args;
}

Result<std::string> DeliverVideo(const Media& media, const DeliverMediaRequest& req, const ProgressFn& progress) {
  auto groups = VideoGroupsOf(media);
  if (!groups.ok()) return groups.error();
  // Checked before EvenSide rounds up: the limit is itself even, so 16383 becomes 16384 and still
  // fits. Refusals here also come before a temporary file is made.
  if (auto err = CheckSize("frame", req.width, req.height)) return *err;
  if (auto err = CheckInputFile("source video", media.original.absPath)) return *err;

  auto out = CreateTempOutput("modify-dimension-", groups->ext);
  if (!out.ok()) return out.error();

  auto args = BuildArgs(media, req, groups.value(), out.value());
  if (auto err = ffmpeg::RunFFmpeg(args, ProgressLines(media.info.format.duration, progress),
                                   {.mediaSeconds = media.info.format.duration})) return *err;
  // The last time ffmpeg prints may fall short of the duration, and without a positive duration no
  // line reports at all, so the end is reported here.
  if (progress) progress(1);
  return out.value();
}

void DeliverMedia(send::Conn& conn, std::string_view message) {
  auto req = ParseDeliverMediaRequest(message);
  if (!req.ok()) {
    return send::NewErrorSender(conn)(Error::wrap("error unmarshaling upstream message: ", req.error()));
  }
  const DeliverMediaRequest& r = req.value();
  // The render callback holds the request by reference, which works because DeliverWith calls it
  // before returning.
  DeliverWith(
      conn, r.outputDirPath, r.assetId,
      [&r](const Media& media, const ProgressFn& progress) { return DeliverVideo(media, r, progress); },
      [](const Media& media) { return media.original.name; });
}

}  // namespace vellmark::dimension
