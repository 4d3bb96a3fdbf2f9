#include "service/client/overlay/video_on_image/video_on_image.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/media/source_span.hpp"
#include "service/client/send/request.hpp"
#include "service/common/probe.hpp"

namespace vellmark::videoonimage {

namespace stdfs = std::filesystem;
using common::Error;
using common::Media;
using common::Result;
using dimension::EvenSide;

Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message) {
  auto obj = send::ParseRequest(message);
  if (!obj.ok()) return obj.error();
  DeliverMediaRequest req;
  const auto& o = obj.value();
  if (auto err = send::ReadString(o, "outputDirPath", req.outputDirPath)) return *err;
  if (auto err = send::ReadString(o, "assetId", req.assetId)) return *err;
  if (auto err = send::ReadInt(o, "width", req.width)) return *err;
  if (auto err = send::ReadInt(o, "height", req.height)) return *err;
  if (auto err = send::ReadString(o, "imagePath", req.imagePath)) return *err;
  if (auto err = send::ReadInt(o, "videoWidth", req.videoWidth)) return *err;
  if (auto err = send::ReadInt(o, "videoHeight", req.videoHeight)) return *err;
  if (auto err = send::ReadInt(o, "videoX", req.videoX)) return *err;
  if (auto err = send::ReadInt(o, "videoY", req.videoY)) return *err;
  return req;
}

namespace {

// The video's first frame on ffmpeg's clock; a start before the container's counts as 0.
double StartOf(const PictureClock& clock) {
  return std::isfinite(clock.videoStart) ? std::max(0.0, clock.videoStart) : 0;
}

std::string Seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

}  // namespace

bool PlaysPicture(const PictureClock& clock) { return clock.pictureFrames > 1 && clock.rate > 0; }

std::string PictureTiming(const PictureClock& clock) {
  const double start = StartOf(clock);
  if (PlaysPicture(clock)) {
    // The picture's frames from the video's first frame on, then one frame for
    // every frame of the result (its last held without end); the video's frames
    // are put on the same grid, so that each frame of the result is made once.
    std::string timing = ",settb=AVTB";
    if (start > 0) timing += ",setpts=PTS+" + Seconds(start) + "/TB";
    return timing + ",fps=" + std::to_string(clock.rate) + ",tpad=stop=-1:stop_mode=clone";
  }
  if (clock.rate == 25 && start == 0) return {};
  std::string timing;
  if (clock.rate > 0) timing += ",fps=" + std::to_string(clock.rate) + ":eof_action=pass,trim=end_frame=1";
  timing += ",settb=AVTB";
  if (start > 0) {
    // A moment after the video's first frame (the prober gives its time to the
    // microsecond): the overlay then shows that frame from the picture's first
    // frame on, and none of the picture alone.
    const double step = clock.rate > 0 ? 1.0 / static_cast<double>(clock.rate) : 0.04;
    timing += ",setpts=" + Seconds(start + std::min(0.001, step / 4)) + "/TB";
  }
  return timing;
}

std::string FilterGraph(int64_t width, int64_t height, int64_t videoWidth, int64_t videoHeight, int64_t videoX,
                        int64_t videoY, const std::string& rateFilter, const PictureClock& clock) {
  const std::string W = std::to_string(width), H = std::to_string(height);
  const std::string imageLayer = "[0:v]scale=" + W + ":" + H + ":force_original_aspect_ratio=increase,crop=" + W +
                                 ":" + H + ",setsar=1" + PictureTiming(clock) + "[bg]";
  // A slow picture's rate filter goes before the overlay, where the video's end
  // (its last frame's length) is still known. Under a picture that plays, the
  // video is put on the result's grid there too (a slow picture's rate filter
  // already does that), and its end ends the result.
  const bool plays = PlaysPicture(clock);
  const std::string rate = !rateFilter.empty() ? rateFilter : plays ? "fps=" + std::to_string(clock.rate) : "";
  const std::string videoLayer = "[1:v]scale=" + std::to_string(videoWidth) + ":" + std::to_string(videoHeight) +
                                 (rate.empty() ? "" : "," + rate) + "[vid]";
  const std::string overlay = "[bg][vid]overlay=" + std::to_string(videoX) + ":" + std::to_string(videoY) +
                              (plays ? ":shortest=1" : "");
  return imageLayer + ";" + videoLayer + ";" + overlay;
}

std::vector<std::string> BuildArgs(const Media& video, const DeliverMediaRequest& req,
                                   const dimension::VideoGroups& groups, const std::string& picturePath,
                                   const std::string& outputPath, double videoStart, int64_t pictureFrames) {
  std::vector<std::string> args = groups.hw;
  args.insert(args.end(), {"-i", ffmpeg::PathArg(picturePath)});
  args.insert(args.end(), {"-i", ffmpeg::PathArg(video.original.absPath)});
  PictureClock clock{.rate = 0, .videoStart = videoStart, .pictureFrames = pictureFrames};
  if (groups.fps.size() == 2) {
    const std::string& r = groups.fps.back();
    std::from_chars(r.data(), r.data() + r.size(), clock.rate);
  }
  args.insert(args.end(), {"-filter_complex", FilterGraph(EvenSide(req.width), EvenSide(req.height), req.videoWidth,
                                                          req.videoHeight, req.videoX, req.videoY,
                                                          groups.rateFilter, clock)});
  auto enc = dimension::EncoderArgs(groups);
  args.insert(args.end(), enc.begin(), enc.end());
  args.insert(args.end(), {ffmpeg::PathArg(outputPath), "-y"});
  return args;
}

std::string ImageName(std::string_view imagePath) {
  std::string name = fs::Base(imagePath);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

std::string PictureExt(std::string_view imagePath) {
  std::string ext = fs::Ext(fs::Base(imagePath));
  if (ext.size() < 2 || ext.size() > 9) return {};
  std::string out = ".";
  for (char c : ext.substr(1)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
    out.push_back(c);
  }
  return out;
}

namespace {

// A symbolic link "overlay-image-<random><ext>" in the per-run folder that
// points at the picture's absolute path. The name is first reserved as an
// empty file, then the link is renamed over it.
Result<std::string> LinkPicture(const std::string& imagePath) {
  std::error_code ec;
  stdfs::path target = stdfs::absolute(imagePath, ec);
  if (ec) return Error::msg("error resolving background picture path " + imagePath + ": " + ec.message());
  auto reserved = dimension::CreateTempOutput("overlay-image-", PictureExt(imagePath));
  if (!reserved.ok()) return reserved.error();
  const std::string link = reserved.value() + ".link";
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    int e = errno;
    ::unlink(reserved.value().c_str());
    return fs::PathError("symlink", link, e);
  }
  if (::rename(link.c_str(), reserved.value().c_str()) != 0) {
    int e = errno;
    ::unlink(link.c_str());
    ::unlink(reserved.value().c_str());
    return fs::PathError("rename", link, e);
  }
  return reserved.value();
}

}  // namespace

int64_t PictureFrames(const std::string& picturePath) {
  auto out = common::runFFprobe({"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                                 "stream=nb_read_packets", "-of", "csv=p=0", common::ffprobeInputArg(picturePath)},
                                picturePath);
  if (!out.ok()) return 1;
  int64_t frames = 0;
  const std::string& text = out.value();
  std::from_chars(text.data(), text.data() + text.size(), frames);
  return std::max<int64_t>(frames, 1);
}

Result<std::string> DeliverVideo(const Media& video, const DeliverMediaRequest& req,
                                 const dimension::ProgressFn& progress) {
  auto groups = dimension::VideoGroupsOf(video);
  if (!groups.ok()) return groups.error();
  if (auto err = dimension::CheckSize("frame", req.width, req.height)) return *err;
  if (auto err = dimension::CheckSize("video", req.videoWidth, req.videoHeight)) return *err;
  if (auto err = dimension::CheckInputFile("background picture", req.imagePath)) return *err;
  if (auto err = dimension::CheckInputFile("source video", video.original.absPath)) return *err;

  auto picture = LinkPicture(req.imagePath);
  if (!picture.ok()) return picture.error();
  auto out = dimension::CreateTempOutput("overlay-video-on-image-", groups->ext);
  if (!out.ok()) {
    ::unlink(picture.value().c_str());
    return out.error();
  }

  // The video's first frame on ffmpeg's clock, which starts at the container's start.
  const double videoStart = media::ProbeSourceExtents(video).video.start;
  auto args =
      BuildArgs(video, req, groups.value(), picture.value(), out.value(), videoStart, PictureFrames(picture.value()));
  auto failed = ffmpeg::RunFFmpeg(args, dimension::ProgressLines(video.info.format.duration, progress),
                                   {.mediaSeconds = video.info.format.duration});
  ::unlink(picture.value().c_str());
  if (failed) return *failed;
  if (progress) progress(1);
  return out.value();
}

void DeliverMedia(send::Conn& conn, std::string_view message) {
  auto req = ParseDeliverMediaRequest(message);
  if (!req.ok()) {
    return send::NewErrorSender(conn)(Error::wrap("error unmarshaling upstream message: ", req.error()));
  }
  const DeliverMediaRequest& r = req.value();
  dimension::DeliverWith(
      conn, r.outputDirPath, r.assetId,
      [&r](const Media& video, const dimension::ProgressFn& progress) { return DeliverVideo(video, r, progress); },
      [&r](const Media& video) { return ImageName(r.imagePath) + "+" + video.original.name; });
}

}  // namespace vellmark::videoonimage
