#include "service/client/media/cut.hpp"

#include <stdio.h>

#include <algorithm>
#include <cmath>

#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/args.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/media/files.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;

namespace {

// The span check of the arms; on success `end` holds the clamped end.
std::optional<Error> checkSpan(const Media& media, double start, double& end, bool audioWording) {
  const double duration = media.info.format.duration;
  if (start < 0 || end < 0) {
    return Error::msg(audioWording ? "start time or end time less than 0" : "invalid start time or end time");
  }
  if (start > end) {
    return Error::msg(audioWording ? "start time " + common::SixDecimals(start) + " is greater than end time " +
                                         common::SixDecimals(end)
                                   : "start time is greater than end time");
  }
  if (end > duration + 1) {
    return Error::msg(audioWording ? "end time " + common::SixDecimals(end) + " is greater than media duration " +
                                         common::SixDecimals(duration)
                                   : "end time is greater than media duration");
  }
  if (end > duration) end = duration;
  return std::nullopt;
}

// Runs a cut, reporting the processed part of the span.
Result<std::string> runCut(const std::vector<std::string>& args, const std::string& out, double start, double end,
                           const ProgressFn& onProgress) {
  const double span = end - start;
  auto err = ffmpeg::RunFFmpeg(args, [&](std::string_view line) {
    if (!onProgress) return;
    if (span > 0) {
      if (auto f = ffmpeg::ProcessedFraction(line, span)) onProgress(common::RoundTo(*f, 2));
    } else if (ffmpeg::ProcessedSeconds(line)) {
      onProgress(1);  // a span of zero length is done as soon as ffmpeg reports anything
    }
  });
  if (err) return *err;
  return out;
}

Result<std::string> newOutput(const std::string& prefix, const std::string& ext) {
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  return CreateTempFile(dir.value(), prefix, ext);
}

}  // namespace

Result<std::string> LoselessCut(const Media& media, double start, double end, const ProgressFn& onProgress) {
  if (media.type == common::MediaTypeAudio) return CutAudio(media, start, end, onProgress);
  if (media.type == common::MediaTypeVideo) return LoselessCutVideo(media, start, end, onProgress);
  return Error::msg("can't perform cut on a non-media");
}

Result<std::string> RoughCut(const Media& media, double start, double end, const ProgressFn& onProgress) {
  if (media.type == common::MediaTypeAudio) return CutAudio(media, start, end, onProgress);
  if (media.type == common::MediaTypeVideo) return RoughCutVideo(media, start, end, onProgress);
  return Error::msg("can't perform cut on a non-media");
}

Result<std::string> AccurateCut(const Media& media, double start, double end, const ProgressFn& onProgress) {
  if (media.type == common::MediaTypeAudio) return CutAudio(media, start, end, onProgress);
  if (media.type == common::MediaTypeVideo) return AccurateCutVideo(media, start, end, onProgress);
  return Error::msg("can't perform cut on a non-media");
}

Result<std::string> CutAudio(const Media& media, double start, double end, const ProgressFn& onProgress) {
  if (auto err = checkSpan(media, start, end, true)) return *err;
  if (media.info.audioStreams.empty()) return Error::msg("can't cut audio: the media has no audio stream");
  const auto& a = media.info.audioStreams.front();
  auto cli = ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, true);
  auto out = newOutput("audio-", cli.Ext);
  if (!out.ok()) return out.error();
  std::vector<std::string> args = {
      "-ss", common::SixDecimals(start), "-to", common::SixDecimals(end), "-i", ffmpeg::PathArg(media.original.absPath),
      "-vn"};
  ffmpeg::AppendGroup(args, cli.CA);
  ffmpeg::AppendGroup(args, cli.SampleFmt);
  ffmpeg::AppendGroup(args, cli.AQ);
  ffmpeg::AppendGroup(args, cli.Profile);
  ffmpeg::AppendGroup(args, {ffmpeg::PathArg(out.value()), "-y"});
  return runCut(args, out.value(), start, end, onProgress);
}

Result<std::string> LoselessCutVideo(const Media& media, double start, double end, const ProgressFn& onProgress) {
  if (auto err = checkSpan(media, start, end, false)) return *err;
  auto out = newOutput("video-", media.original.ext);
  if (!out.ok()) return out.error();
  std::vector<std::string> args = {"-ss",
                                   common::SixDecimals(start),
                                   "-to",
                                   common::SixDecimals(end),
                                   "-i",
                                   ffmpeg::PathArg(media.original.absPath),
                                   "-fps_mode",
                                   "passthrough",
                                   "-c",
                                   "copy",
                                   ffmpeg::PathArg(out.value()),
                                   "-y"};
  return runCut(args, out.value(), start, end, onProgress);
}

Result<std::string> RoughCutVideo(const Media& media, double start, double end, const ProgressFn& onProgress) {
  return cutVideo(media, start, end, false, onProgress);
}

Result<std::string> AccurateCutVideo(const Media& media, double start, double end, const ProgressFn& onProgress) {
  return cutVideo(media, start, end, true, onProgress);
}

Result<std::string> cutVideo(const Media& media, double start, double end, bool isAccurate,
                             const ProgressFn& onProgress) {
  if (!isAccurate) return reencodeCut(media, start, end, CutSeek::Input, onProgress);
  return reencodeCut(media, start, end, SeeksToKeyFrames(media) ? CutSeek::KeyFrame : CutSeek::Output, onProgress);
}

Result<std::string> FromStartCutVideo(const Media& media, double start, double end, const ProgressFn& onProgress) {
  return reencodeCut(media, start, end, CutSeek::Output, onProgress);
}

bool SeeksToKeyFrames(const Media& media) {
  const std::string& format = media.info.format.format_name;
  return format == "mov,mp4,m4a,3gp,3g2,mj2" || format == "matroska,webm";
}

Result<std::string> NearCutVideo(const Media& media, double start, double end, const ProgressFn& onProgress) {
  return reencodeCut(media, start, end, CutSeek::Near, onProgress);
}

double PreSeekSeconds(const Media& media) {
  // x264 places a key frame every 250 frames unless told otherwise; cameras far more often.
  double seconds = kMinPreSeekSeconds;
  if (!media.info.videoStreams.empty()) {
    const double fps = media.info.videoStreams.front().fps;
    if (fps > 0 && std::isfinite(fps)) seconds = std::max(seconds, 250 / fps);
  }
  return seconds;
}

Result<std::string> reencodeCut(const Media& media, double start, double end, CutSeek seek,
                                const ProgressFn& onProgress) {
  if (auto err = checkSpan(media, start, end, false)) return *err;
  if (media.info.videoStreams.empty()) return Error::msg("can't cut video: the media has no video stream");
  const bool withAudio = media.audioCount > 0;
  if (withAudio && media.info.audioStreams.empty()) {
    return Error::msg("can't cut video: the media counts audio but lists no audio stream");
  }
  const auto& v = media.info.videoStreams.front();
  auto hw = ffmpeg::GetVideoArgsHW(media.original.ext, v.codec_name, v.pix_fmt, v.color_space);
  ffmpeg::AudioCLIArgs cli;
  if (withAudio) {
    const auto& a = media.info.audioStreams.front();
    // A copied stream that the output container refuses is re-encoded instead.
    cli = ffmpeg::FitAudioToContainer(ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, true),
                                      a.codec_name, hw.ext);
  }
  auto out = newOutput("video-", hw.ext);
  if (!out.ok()) return out.error();

  const std::string in = ffmpeg::PathArg(media.original.absPath);
  std::vector<std::string> args;
  ffmpeg::AppendGroup(args, hw.hw);
  const double frame = FrameSeconds(v);
  const bool slow = IsSlowPicture(v);
  if (slow) {
    // A slow picture (a slideshow, a track whose frames are minutes apart):
    // the frame shown at the span's start began before it, so an input seek
    // (which keeps frames from the asked time on) would lose it, and frames
    // stamped at the source's rate would last whole source frames. Decoding
    // starts a frame and a margin before the span (from the file's beginning
    // where an input seek may land between key frames), every output instant
    // shows the frame the source shows then, and the span is cut on the output.
    const double from = SeeksToKeyFrames(media) ? std::max(0.0, start - frame - kKeyFrameSeekMargin) : 0;
    ffmpeg::AppendGroup(args, {"-ss", common::SixDecimals(from), "-i", in, "-ss", common::SixDecimals(start - from),
                               "-to", common::SixDecimals(end - from)});
  }
  switch (slow ? CutSeek::Slow : seek) {
    case CutSeek::Slow:
      break;
    case CutSeek::Output:
      ffmpeg::AppendGroup(args, {"-i", in, "-fps_mode", "passthrough", "-ss", common::SixDecimals(start), "-to",
                                 common::SixDecimals(end)});
      break;
    case CutSeek::Input:
      ffmpeg::AppendGroup(args, {"-ss", common::SixDecimals(start), "-to", common::SixDecimals(end), "-i", in,
                                 "-fps_mode", "passthrough"});
      break;
    case CutSeek::Near:
    case CutSeek::KeyFrame: {
      // The output's time line begins at the input seek point.
      const double margin = seek == CutSeek::Near ? PreSeekSeconds(media) : kKeyFrameSeekMargin;
      const double from = std::max(0.0, start - margin);
      ffmpeg::AppendGroup(args, {"-ss", common::SixDecimals(from), "-i", in, "-fps_mode", "passthrough", "-ss",
                                 common::SixDecimals(start - from), "-to", common::SixDecimals(end - from)});
      break;
    }
  }
  if (withAudio) {
    ffmpeg::AppendGroup(args, cli.CA);
    ffmpeg::AppendGroup(args, cli.SampleFmt);
    ffmpeg::AppendGroup(args, cli.AQ);
    ffmpeg::AppendGroup(args, cli.Profile);
  }
  if (slow) {
    auto even = ffmpeg::EvenFrameGroup(v.width, v.height);
    ffmpeg::AppendGroup(args, {"-vf", SlowPictureFilter() + (even.empty() ? "" : "," + even[1])});
  } else {
    ffmpeg::AppendGroup(args, ffmpeg::EvenFrameGroup(v.width, v.height));
  }
  ffmpeg::AppendGroup(args, hw.cv);
  if (!hw.quality.empty()) {
    ffmpeg::AppendGroup(args, hw.quality);
  } else {
    ffmpeg::AppendGroup(args, {"-b:v", std::to_string(v.bit_rate)});
  }
  ffmpeg::AppendGroup(args, hw.tagv);
  ffmpeg::AppendGroup(args, {ffmpeg::PathArg(out.value()), "-y"});
  return runCut(args, out.value(), start, end, onProgress);
}

}  // namespace vellmark::media
