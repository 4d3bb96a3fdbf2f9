#include "service/client/modify/dimension/deliver.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "service/client/database/database.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/args.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/slow_picture.hpp"
#include "service/client/media/source_check.hpp"
#include "service/client/modify/dimension/picture_rate.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::dimension {

using common::Error;
using common::Media;
using common::Result;
using common::Status;

Result<VideoGroups> VideoGroupsOf(const Media& media) {
  if (media.type != common::MediaTypeVideo || media.info.videoStreams.empty()) {
    return Error::msg("media type is not video");
  }
  const auto& video = media.info.videoStreams.front();
  auto stdFPS = StandardRate(media);
  if (!stdFPS.ok()) return stdFPS.error();

  auto hw = ffmpeg::GetVideoArgsHW(media.original.ext, video.codec_name, video.pix_fmt, video.color_space);
  VideoGroups g;
  g.ext = std::move(hw.ext);
  g.hw = std::move(hw.hw);
  g.cv = std::move(hw.cv);
  g.quality = std::move(hw.quality);
  g.tagv = std::move(hw.tagv);
  if (!media.info.audioStreams.empty()) {
    g.ba = {"-b:a", std::to_string(media.info.audioStreams.front().bit_rate)};
  }
  g.bv = {"-b:v", std::to_string(video.bit_rate)};
  g.fps = {"-r", std::to_string(stdFPS.value())};
  if (media::IsSlowPicture(video)) {
    // A slow picture that runs faster for a stretch (a screen recording that
    // idles for most of its length) is made at that stretch's rate, where it
    // is the higher.
    const int64_t rate = std::max<int64_t>(media::kSlowPictureRate, stdFPS.value());
    g.fps = {"-r", std::to_string(rate)};
    g.rateFilter = rate == media::kSlowPictureRate ? media::SlowPictureFilter() : "fps=" + std::to_string(rate);
  } else if (PicksFramesByTime(media, stdFPS.value())) {
    // The last frame is passed on: the stream's end, rounded to the grid, cut
    // off a last frame that came just after an instant of the grid.
    g.rateFilter = "fps=" + std::to_string(stdFPS.value()) + ":eof_action=pass";
  }
  return g;
}

std::vector<std::string> PictureFilterGroup(const VideoGroups& g, const std::vector<std::string>& evenFrame) {
  if (g.rateFilter.empty()) return evenFrame;
  return {"-vf", evenFrame.empty() ? g.rateFilter : evenFrame.back() + "," + g.rateFilter};
}

std::vector<std::string> EncoderArgs(const VideoGroups& g) {
  std::vector<std::string> args;
  auto add = [&args](const std::vector<std::string>& group) { args.insert(args.end(), group.begin(), group.end()); };
  add(g.cv);
  add(g.tagv);
  add(g.ba);
  add(g.quality.empty() ? g.bv : g.quality);
  add(g.fps);
  return args;
}

ffmpeg::LineCallback ProgressLines(double duration, ProgressFn progress) {
  return [duration, progress = std::move(progress)](std::string_view line) {
    if (!progress) return;
    if (auto f = ffmpeg::ProcessedFraction(line, duration)) progress(*f);
  };
}

int64_t EvenSide(int64_t side) {
  if (side % 2 == 0) return side;
  return side > 0 ? side + 1 : side - 1;
}

Status CheckSize(std::string_view what, int64_t width, int64_t height) {
  auto ok = [](int64_t side) { return side >= 1 && side <= kMaxFrameSide; };
  if (ok(width) && ok(height)) return std::nullopt;
  return Error::msg("invalid " + std::string(what) + " size " + std::to_string(width) + "x" + std::to_string(height) +
                    ": width and height must be from 1 to " + std::to_string(kMaxFrameSide));
}



std::string DeliveredName(std::string_view stem, std::string_view tempPath) {
  return "mrv_" + fs::SafeFileName(stem) + fs::Ext(tempPath);
}

Status CheckInputFile(std::string_view what, const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    if (path.empty() || errno == ENOENT || errno == ENOTDIR) return common::NewInputNotFoundError();
    return Error::wrap(std::string(what) + " cannot be read: ", fs::PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Error::msg(std::string(what) + " is not a regular file: " + path);
  return std::nullopt;
}

Result<std::string> CreateTempOutput(const std::string& prefix, const std::string& ext) {
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  return media::CreateTempFile(dir.value(), prefix, ext);
}

void DeliverWith(send::Conn& conn, const std::string& outputDirPath, const std::string& assetId,
                 const RenderFn& render, const StemFn& stem, const PlanFn& plan) {
  auto fail = send::NewErrorSender(conn);
  auto progress = send::NewProgressSender(conn);

  // An empty folder would put the result beside the service's working folder.
  if (outputDirPath.empty()) return fail(Error::msg("no output folder given (outputDirPath is empty)"));
  // The folder must exist: checked before the render, not found missing after it.
  if (auto err = fs::CheckOutputDir(outputDirPath)) return fail(*err);

  auto db = database::GetInstance();
  if (!db.ok()) return fail(Error::wrap("error getting database instance: ", db.error()));
  auto record = db.value()->ReadMedia(assetId);
  if (!record.ok()) return fail(Error::wrap("asset not in cache: ", record.error()));
  const Media& media = record.value();
  // Every plan below is made on the record: a file replaced since its import is
  // refused, and so is one that changes while the render reads it.
  auto held = media::HeldSource::Hold(media);
  if (!held) return fail(held.error());

  const std::string name = media.original.base;
  ProgressFn report = [&progress, &name](double p) { progress(name, 1, 1, p); };

  auto rendered = render(media, report);
  if (auto err = held->StillUnchanged()) return fail(*err);
  if (!rendered.ok()) return fail(rendered.error());
  const std::string& outputFilePath = rendered.value();
  // The render's file stays in the per-run folder when it falls short; the
  // job's intermediate files go with the job.
  const media::OutputPlan planned =
      plan ? plan(media) : media::PlanWhole(media, media.audioCount > 0 && !media.info.audioStreams.empty());
  if (auto err = media::CheckOutput(outputFilePath, planned)) return fail(*err);
  const std::string finalOutputFilePath = fs::Join(outputDirPath, DeliveredName(stem(media), outputFilePath));

  if (auto err = media::MoveFile(outputFilePath, finalOutputFilePath)) {
    return fail(Error::wrap("error moving output file: ", *err));
  }
  if (auto err = send::SendSuccess(conn, send::NewMediaDelivered(finalOutputFilePath))) fail(*err);
}

}  // namespace vellmark::dimension
