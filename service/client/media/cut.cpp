#include "service/client/media/cut.hpp"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/args.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/frame_times.hpp"
#include "service/client/media/slow_picture.hpp"
#include "service/client/media/source_span.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;

namespace {

// How far below a frame's time (on the filters' clock) the cut that moves the
// frame shown at a span's start to the start looks for it: the clocks'
// rounding, well under any frame's length.
constexpr double kShownMargin = 0.0005;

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
  if (err) {
    // What a failed run wrote is no clip: nothing of it is left behind.
    ::unlink(out.c_str());
    return *err;
  }
  return out;
}

// A rate as the prober writes it ("30000/1001"); 0 when it cannot be read.
double rateOf(const std::string& text) {
  const auto slash = text.find('/');
  const double num = std::strtod(text.c_str(), nullptr);
  const double den = slash == std::string::npos ? 1 : std::strtod(text.c_str() + slash + 1, nullptr);
  return num > 0 && den > 0 ? num / den : 0;
}

// What a re-encoding cut adds where the span rule fills (source_span.hpp):
// filters for each stream (empty: none) and whether the output must be bound
// to the span's length (padding filters run on without end).
struct SpanFill {
  std::string video, audio;
  bool bound = false;
};

// `zero`: the span's start on the filters' clock (0 where the input is
// sought to the span's start; the start itself where decoding begins at the
// file's beginning). Nothing for spans whose streams line up over an even
// picture, so their runs stay as they were.
SpanFill spanFill(const Media& media, const common::VideoStream& v, double start, double end, double zero,
                  bool withAudio) {
  SpanFill fill;
  const SourceExtents ext = ProbeSourceExtents(media);
  const SpanParts parts = PlanSourceSpan(ext, start, end);
  // A picture whose rate changes: the last frame before the span's end is
  // shown until the next frame's time, which may lie well after the time
  // an encoder gives that frame (one frame at the stream's rate).
  const bool uneven = UnevenPicture(v) && ShownSince(media, parts.end - 0.001) < parts.end - 1.5 * FrameSeconds(v);
  constexpr double kEps = 0.002;
  // A camera's MPEG-TS sound ends up to a block before its picture. A piece
  // that reaches the file's end, cut on the output, copies the sound from the
  // first whole packet after its start: a short last piece would lack up to a
  // packet at its start and that block at its end. Its sound is re-encoded
  // from its start and filled up to the span's end.
  const bool soundEndsFirst =
      parts.toFileEnd && SeeksBetweenKeyFrames(media) && parts.audio.held() && parts.audio.fillAfter > kEps;
  if (StreamsLineUp(ext, parts) && !uneven && !(withAudio && soundEndsFirst)) return fill;
  std::vector<std::string> video;
  if (parts.video.held()) {
    // Before a late picture: its first frame, on its own rate from the span's start.
    // A picture on MPEG-TS's 90 kHz clock (a camera's) may begin a fraction
    // of a frame after the span's start; its frames are laid on the grid
    // without moving any later than it is due, so that none is pushed past
    // the span's end.
    if (parts.video.fillBefore > kEps) {
      const std::string rate = rateOf(v.avg_frame_rate) > 0 ? v.avg_frame_rate : v.r_frame_rate;
      if (rateOf(rate) > 0) {
        video.push_back("fps=fps=" + rate + ":start_time=" + common::SixDecimals(zero) +
                        (SeeksBetweenKeyFrames(media) ? ":round=down" : ""));
      }
    }
    // After its last frame (and, for a picture whose rate changes, after the
    // last frame before the span's end, which is shown until the next
    // frame's time): that frame, up to the span's end.
    if (parts.video.fillAfter > kEps || uneven) {
      video.push_back("tpad=stop_mode=clone:stop_duration=" +
                      common::SixDecimals(parts.video.fillAfter + 1));
      fill.bound = true;
    }
  }
  std::vector<std::string> audio;
  if (withAudio && parts.audio.held() && !media.info.audioStreams.empty()) {
    const double rate = static_cast<double>(media.info.audioStreams.front().sample_rate);
    if (parts.audio.fillBefore > kEps && rate > 0) {
      audio.push_back("aresample=async=1:first_pts=" + std::to_string(std::llround(zero * rate)));
    }
    if (parts.audio.fillAfter > kEps) {
      audio.push_back("apad");
      fill.bound = true;
    }
  }
  auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& f : list) out += (out.empty() ? "" : ",") + f;
    return out;
  };
  fill.video = join(video);
  fill.audio = join(audio);
  return fill;
}

bool slowOver(const Media& media, double start, double end) {
  return IsSlowPicture(media.info.videoStreams.front()) || SparseOver(media, start, end);
}

Result<std::string> newOutput(const std::string& prefix, const std::string& ext) {
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  return CreateTempFile(dir.value(), prefix, ext);
}

}  // namespace

bool FillsSound(const Media& media, double start, double end) {
  if (media.info.videoStreams.empty() || media.audioCount <= 0 || media.info.audioStreams.empty()) return false;
  if (end > media.info.format.duration) end = media.info.format.duration;
  if (slowOver(media, start, end)) return false;
  return !spanFill(media, media.info.videoStreams.front(), start, end, 0, true).audio.empty();
}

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
                             const ProgressFn& onProgress, CutContainer container) {
  // An input seek where it lands between key frames (MPEG-TS) would begin the
  // picture at the key frame after the start: decoding begins at the one before.
  if (!isAccurate) {
    return reencodeCut(media, start, end, SeeksBetweenKeyFrames(media) ? CutSeek::KeyFrame : CutSeek::Input,
                       onProgress, container);
  }
  // Decoded from the key frame before the start where the container's key
  // frames can be found (by seeking to them, or from the file's frame list):
  // frame-exact without decoding the file from its beginning.
  const bool keyFrame = SeeksToKeyFrames(media) || SeeksBetweenKeyFrames(media);
  return reencodeCut(media, start, end, keyFrame ? CutSeek::KeyFrame : CutSeek::Output, onProgress, container);
}

Result<std::string> FromStartCutVideo(const Media& media, double start, double end, const ProgressFn& onProgress) {
  return reencodeCut(media, start, end, CutSeek::Output, onProgress);
}

bool UnevenPicture(const common::VideoStream& video) {
  const double nominal = rateOf(video.r_frame_rate), average = rateOf(video.avg_frame_rate);
  return nominal > 0 && average > 0 && std::abs(nominal - average) > 0.01 * nominal;
}

bool SparseOver(const Media& media, double start, double end) {
  if (media.info.videoStreams.empty()) return false;
  const auto& v = media.info.videoStreams.front();
  if (IsSlowPicture(v)) return true;
  if (!UnevenPicture(v)) return false;
  auto times = ProbeFrameTimes(media);
  if (!times.ok() || times->empty()) return false;
  const auto& t = times.value();
  const double pictureEnd = ProbeSourceExtents(media).video.end;
  // From the frame shown at the span's start to the last one before its end.
  size_t k = static_cast<size_t>(std::upper_bound(t.begin(), t.end(), start) - t.begin());
  k = k > 0 ? k - 1 : 0;
  for (; k < t.size() && t[k] < end; ++k) {
    const double next = k + 1 < t.size() ? t[k + 1] : std::max(pictureEnd, t[k]);
    if (next - t[k] > kSlowFrameSeconds + 0.002) return true;
  }
  return false;
}

double ShownSince(const Media& media, double start) {
  auto times = ProbeFrameTimes(media);
  if (!times.ok() || times->empty()) return start;
  const auto& t = times.value();
  const auto after = std::upper_bound(t.begin(), t.end(), start);
  return after == t.begin() ? start : std::min(start, *(after - 1));
}

bool SeeksToKeyFrames(const Media& media) {
  const std::string& format = media.info.format.format_name;
  return format == kMp4FormatName || format == "matroska,webm";
}

bool SeeksBetweenKeyFrames(const Media& media) {
  const std::string& format = media.info.format.format_name;
  return format == "mpegts" || format == "mpeg";
}

double KeyFrameSeekFrom(const Media& media, double start) {
  if (!SeeksBetweenKeyFrames(media)) return std::max(0.0, start - kKeyFrameSeekMargin);
  auto keys = ProbeKeyFrameTimes(media);
  if (!keys.ok() || keys->empty()) return std::max(0.0, start - PreSeekSeconds(media));
  const auto after = std::upper_bound(keys->begin(), keys->end(), start + 1e-6);
  if (after == keys->begin()) return 0;
  return std::max(0.0, *(after - 1) - kKeyFrameLead);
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
                                const ProgressFn& onProgress, CutContainer container) {
  if (auto err = checkSpan(media, start, end, false)) return *err;
  if (media.info.videoStreams.empty()) return Error::msg("can't cut video: the media has no video stream");
  const bool withAudio = media.audioCount > 0;
  if (withAudio && media.info.audioStreams.empty()) {
    return Error::msg("can't cut video: the media counts audio but lists no audio stream");
  }
  const auto& v = media.info.videoStreams.front();
  auto hw = ffmpeg::GetVideoArgsHW(media.original.ext, v.codec_name, v.pix_fmt, v.color_space);
  if (container == CutContainer::Source) hw = ffmpeg::InSourceContainer(hw, media.original.ext, media.info.format.format_name);
  const double frame = FrameSeconds(v);
  // A picture whose frames lie more than kSlowFrameSeconds apart over the
  // span (a slideshow; a screen recording's sparse frames) is laid on a grid.
  const bool slow = IsSlowPicture(v) || SparseOver(media, start, end);
  // The span's start on the filters' clock, by where decoding begins.
  double zero = 0;
  if (!slow && seek == CutSeek::Output) zero = start;
  // Where the near and key-frame seeks land in the input.
  double from = 0;
  if (seek == CutSeek::Near) from = std::max(0.0, start - PreSeekSeconds(media));
  if (seek == CutSeek::KeyFrame) from = KeyFrameSeekFrom(media, start);
  if (!slow && (seek == CutSeek::Near || seek == CutSeek::KeyFrame)) zero = start - from;
  SpanFill fill = slow ? SpanFill{} : spanFill(media, v, start, end, zero, withAudio);
  // Where the input seek may land between key frames (a camera's MPEG-TS) the
  // span is cut on the output, which keeps the frames due from its start on:
  // a piece whose start falls a moment after a frame began would open on the
  // next frame, a fraction of a frame late. The frame shown at the start is
  // moved to the start, so the piece opens on it (two pieces that meet there
  // share that one frame).
  if (!slow && seek != CutSeek::Input && SeeksBetweenKeyFrames(media)) {
    const double shown = ShownSince(media, start);
    if (shown < start - 1e-6) {
      const double at = shown - start + zero;  // the frame's time on the filters' clock
      // Rounded up to the filters' clock: the output's seek drops a frame a tick before it.
      const std::string lift = "setpts='if(gte(T," + common::SixDecimals(at - kShownMargin) +
                               "),max(PTS,ceil(" + common::SixDecimals(zero) + "/TB)),PTS)'";
      fill.video = fill.video.empty() ? lift : lift + "," + fill.video;
    }
  }
  ffmpeg::AudioCLIArgs cli;
  if (withAudio) {
    const auto& a = media.info.audioStreams.front();
    // A copied stream that the output container refuses is re-encoded instead;
    // sound that is filled is re-encoded.
    cli = ffmpeg::FitAudioToContainer(
        ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, fill.audio.empty()), a.codec_name, hw.ext);
  }
  auto out = newOutput("video-", hw.ext);
  if (!out.ok()) return out.error();

  const std::string in = ffmpeg::PathArg(media.original.absPath);
  std::vector<std::string> args;
  ffmpeg::AppendGroup(args, hw.hw);
  if (slow) {
    // A slow picture (a slideshow, a track whose frames are minutes apart):
    // the frame shown at the span's start began before it, so an input seek
    // (which keeps frames from the asked time on) would lose it, and frames
    // stamped at the source's rate would last whole source frames. Decoding
    // starts a frame and a margin before the span (from the file's beginning
    // where an input seek may land between key frames), every output instant
    // shows the frame the source shows then, and the span is cut on the output.
    // The frame shown at the start may have begun long before it.
    const double shown = UnevenPicture(v) ? std::min(start - frame, ShownSince(media, start)) : start - frame;
    const double slowFrom = SeeksToKeyFrames(media) ? std::max(0.0, shown - kKeyFrameSeekMargin) : 0;
    ffmpeg::AppendGroup(args, {"-ss", common::SixDecimals(slowFrom), "-i", in, "-ss",
                               common::SixDecimals(start - slowFrom), "-to", common::SixDecimals(end - slowFrom)});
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
      ffmpeg::AppendGroup(args, {"-ss", common::SixDecimals(from), "-i", in, "-fps_mode", "passthrough", "-ss",
                                 common::SixDecimals(start - from), "-to", common::SixDecimals(end - from)});
      break;
    }
  }
  if (withAudio) {
    if (!fill.audio.empty()) ffmpeg::AppendGroup(args, {"-af", fill.audio});
    ffmpeg::AppendGroup(args, cli.CA);
    // ffmpeg's own Opus encoder runs only when experimental codecs are allowed.
    if (cli.CA.size() == 2 && cli.CA[1] != "copy") ffmpeg::AppendGroup(args, cli.Strict);
    ffmpeg::AppendGroup(args, cli.SampleFmt);
    ffmpeg::AppendGroup(args, cli.AQ);
    ffmpeg::AppendGroup(args, cli.Profile);
  }
  if (slow) {
    auto even = ffmpeg::EvenFrameGroup(v.width, v.height);
    ffmpeg::AppendGroup(args, {"-vf", SlowPictureFilter() + (even.empty() ? "" : "," + even[1])});
  } else if (!fill.video.empty()) {
    auto even = ffmpeg::EvenFrameGroup(v.width, v.height);
    ffmpeg::AppendGroup(args, {"-vf", fill.video + (even.empty() ? "" : "," + even[1])});
  } else {
    ffmpeg::AppendGroup(args, ffmpeg::EvenFrameGroup(v.width, v.height));
  }
  // Padding runs on without end: the output ends at the span's end.
  if (fill.bound && seek == CutSeek::Input) ffmpeg::AppendGroup(args, {"-t", common::SixDecimals(end - start)});
  ffmpeg::AppendGroup(args, hw.cv);
  // A picture whose rate changes is encoded without B-frames: an MP4 track's
  // length is counted on decoding times, which B-frames place a few frames
  // before their presentation: where the frames lie further apart at the
  // piece's end than at its start (a phone's 15 fps stretch after 30 fps), the
  // track and its edit list end that much early and the last frames go unseen.
  // Its frames keep the source's own clock: the encoder's default ticks at the
  // stream's nominal rate (what the prober reads from its first frames: 30 for
  // a phone that starts at 30 fps), which stamps every other frame of a later
  // 60 fps stretch an instant after the one before it, where it is never seen.
  if (!slow && UnevenPicture(v)) {
    ffmpeg::AppendGroup(args, {"-bf", "0", "-enc_time_base", "-1"});
  } else if (!slow && SeeksBetweenKeyFrames(media)) {
    // Frames on MPEG-TS's 90 kHz clock keep their instants: ticks of the
    // nominal rate from the piece's start would move a frame due a fraction
    // of a frame before the span's end past it, and the piece would lose it.
    ffmpeg::AppendGroup(args, {"-enc_time_base", "-1"});
  }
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
