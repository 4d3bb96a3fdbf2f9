#include "service/client/ffmpeg/args.hpp"
#include "service/client/mux/soundtrack/soundtrack.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include "service/client/database/database.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/join.hpp"
#include "service/client/media/source_check.hpp"
#include "service/client/media/transcode.hpp"
#include "service/client/send/request.hpp"
#include "service/common/log.hpp"

namespace vellmark::soundtrack {

using common::Error;
using common::Media;
using common::Result;
using common::Status;

using media::RemoveOnExit;

namespace {

// An overlay record must carry the audio it is used for.
Status CheckOverlayRecord(const Media& m) {
  if (m.type != common::MediaTypeAudio) {
    return Error::msg("overlay audio media is not audio: " + m.original.base);
  }
  if (m.info.audioStreams.empty()) {
    return Error::msg("overlay audio media has no audio stream: " + m.original.base);
  }
  return std::nullopt;
}

// The transcode of one overlay record; the output is removed again when the
// run fails.
Result<std::string> TranscodeOverlay(const Media& m, const media::CommonAudioArgs& args, const ProgressFn& progress) {
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  auto out = media::CreateTempFile(dir.value(), "transcode-", media::transcodeAudioExt(args));
  if (!out.ok()) return out.error();
  const double duration = m.info.format.duration;
  auto err = ffmpeg::RunFFmpeg(TranscodeOverlayArgs(m, args, out.value()), [&](std::string_view line) {
    if (!progress) return;
    if (auto f = ffmpeg::ProcessedFraction(line, duration)) progress(*f);
  }, {.mediaSeconds = duration});
  if (err) {
    ::unlink(out->c_str());
    return *err;
  }
  if (progress) progress(1);
  return out.value();
}

}  // namespace

Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message) {
  auto obj = send::ParseRequest(message);
  if (!obj.ok()) return obj.error();
  DeliverMediaRequest req;
  const auto& o = obj.value();
  if (auto err = send::ReadString(o, "outputDirPath", req.outputDirPath)) return *err;
  if (auto err = send::ReadString(o, "assetId", req.assetId)) return *err;
  if (auto err = send::ReadBool(o, "muteOriginal", req.muteOriginal)) return *err;
  if (auto err = send::ReadBool(o, "overlayAudio", req.overlayAudio)) return *err;
  if (auto err = send::ReadStringList(o, "overlayAudioAssetIds", req.overlayAudioAssetIds)) return *err;
  if (auto err = send::ReadBool(o, "loop", req.loop)) return *err;
  if (auto err = send::ReadNumber(o, "volume", req.volume)) return *err;
  return req;
}

Result<Mode> ChooseMode(bool overlayAudio, bool muteOriginal, bool videoHasSound, size_t overlayCount) {
  if (!overlayAudio) {
    if (muteOriginal) return Mode::Mute;
    return Error::msg("no operation specified");
  }
  if (overlayCount == 0) {
    return Error::msg("no overlay audio media: overlayAudio is set but overlayAudioAssetIds is empty");
  }
  if (muteOriginal || !videoHasSound) return Mode::Replace;
  return Mode::Mix;
}

std::string FormatDecimal(double value) {
  // Fixed notation of the largest double needs 309 digits before the point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  if (r.ec != std::errc()) return "0.000000";
  return std::string(buf, r.ptr);
}

std::string PreparationGraph(double videoDuration, double audioDuration, bool loop, double volume) {
  const double padDuration = videoDuration - audioDuration;
  const std::string vol = ",volume=" + FormatDecimal(volume) + "[aud]";
  if (padDuration <= 0) return "[1:0]atrim=duration=" + FormatDecimal(videoDuration) + vol;
  if (loop) return "[1:0]aloop=loop=-1:size=2e+09,atrim=duration=" + FormatDecimal(videoDuration) + vol;
  // Padded up to the video's whole duration rather than by the difference of
  // the two recorded durations: a recorded duration counts the encoder's delay
  // and padding (an MP3 of 1 s is recorded as 1.045 s), so padding by the
  // difference left the sound tens of milliseconds short of the picture.
  return "[1:0]apad=whole_dur=" + FormatDecimal(videoDuration) + vol;
}

std::string FilterGraph(Mode mode, double videoDuration, double audioDuration, bool loop, double volume) {
  switch (mode) {
    case Mode::Mute:
      return {};
    case Mode::Replace:
      return PreparationGraph(videoDuration, audioDuration, loop, volume);
    case Mode::Mix:
      break;
  }
  // The video's sound leads the mix (its time stamps place the result), but
  // ffmpeg 5.1's amix drops what it still holds of its first input when that
  // input ends early, and the first input ends early whenever the video
  // encoder buffers frames (libx264's lookahead): the last second or more of
  // the video's own sound went silent. Padded without end, the video's sound
  // never ends; the mix ends with the prepared overlay, which lasts exactly
  // the video's duration: the same length as mixing for the longer of the two.
  return PreparationGraph(videoDuration, audioDuration, loop, volume) +
         ";[0:a]apad[own];[own][aud]amix=duration=shortest[aout]";
}

std::vector<std::string> BuildArgs(const std::string& videoPath, const dimension::VideoGroups& groups,
                                   const RenderPlan& plan, const std::string& outputPath,
                                   const std::vector<std::string>& evenFrame) {
  std::vector<std::string> args = groups.hw;
  ffmpeg::AppendGroup(args, {"-i", ffmpeg::PathArg(videoPath)});

  dimension::VideoGroups enc = groups;
  enc.ba.clear();
  if (plan.mode == Mode::Mute) {
    args.push_back("-an");
  } else {
    ffmpeg::AppendGroup(args, {"-i", ffmpeg::PathArg(plan.audioFilePath)});
    ffmpeg::AppendGroup(args, {"-filter_complex", plan.graph});
    ffmpeg::AppendGroup(args, {"-map", "0:v", "-map", plan.mode == Mode::Mix ? "[aout]" : "[aud]"});
    enc.ba = {"-b:a", std::to_string(plan.audioBitRate)};
  }
  ffmpeg::AppendGroup(args, dimension::PictureFilterGroup(groups, evenFrame));
  ffmpeg::AppendGroup(args, dimension::EncoderArgs(enc));
  if (plan.mode == Mode::Replace) args.push_back("-shortest");
  ffmpeg::AppendGroup(args, {ffmpeg::PathArg(outputPath), "-y"});
  return args;
}

std::vector<std::string> TranscodeOverlayArgs(const Media& m, const media::CommonAudioArgs& args,
                                              const std::string& outputPath) {
  std::vector<std::string> out = media::transcodeAudioArgs(m, args, outputPath);
  // The input is "-i" and its path; "-vn" goes right after them.
  size_t at = 0;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == "-i") {
      at = i + 2;
      break;
    }
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), "-vn");
  return out;
}

Result<std::pair<std::string, media::CommonAudioArgs>> concatAudio(const std::vector<Media>& overlays,
                                                                   const ProgressFn& progress) {
  auto common = media::ComputeCommonAudioArgs(std::span<const Media>(overlays));
  if (!common.ok()) return Error::wrap("error computing common audio args: ", common.error());
  const media::CommonAudioArgs& args = common.value();

  RemoveOnExit transcoded;
  std::vector<std::string> paths;
  const double n = static_cast<double>(overlays.size());
  double totalDuration = 0;
  for (size_t i = 0; i < overlays.size(); ++i) {
    const double at = static_cast<double>(i);
    auto out = TranscodeOverlay(overlays[i], args, [&](double p) {
      if (progress) progress((p + at) / n * 0.5);
    });
    if (!out.ok()) return out.error();
    transcoded.add(out.value());
    paths.push_back(out.value());
    totalDuration += overlays[i].info.format.duration;
  }

  auto joined = media::ConcatDifferentAudio(args, paths, totalDuration, [&](double q) {
    if (progress) progress(0.5 + 0.5 * q);
  });
  if (!joined.ok()) return Error::wrap("error concat audio: ", joined.error());
  return std::make_pair(joined.value(), args);
}

Result<std::string> deliverVideo(const Media& video, bool muteOriginal, bool overlayAudio,
                                 const std::vector<Media>& overlayAudioMediaList, bool loop, double volume,
                                 const ProgressFn& progress) {
  auto groups = dimension::VideoGroupsOf(video);
  if (!groups.ok()) return groups.error();

  auto mode = ChooseMode(overlayAudio, muteOriginal, video.audioCount > 0 && !video.info.audioStreams.empty(),
                         overlayAudioMediaList.size());
  if (!mode.ok()) {
    if (overlayAudio && overlayAudioMediaList.empty()) common::print_line("no overlay audio media");
    return mode.error();
  }

  // Every input is checked before anything runs.
  if (auto err = dimension::CheckInputFile("source video", video.original.absPath)) return *err;
  if (mode.value() != Mode::Mute) {
    if (!std::isfinite(volume)) return Error::msg("invalid volume: not a finite number");
    // The prepared overlay is cut at the video's duration; without a positive
    // one nothing would end it (atrim takes 0 as "no limit").
    const double d = video.info.format.duration;
    if (!(d > 0) || !std::isfinite(d)) return Error::msg("video duration is not a positive number: " + FormatDecimal(d));
    for (const auto& m : overlayAudioMediaList) {
      if (auto err = CheckOverlayRecord(m)) return *err;
      if (auto err = dimension::CheckInputFile("overlay audio", m.original.absPath)) return *err;
    }
  }

  const double videoDuration = video.info.format.duration;
  double audioDuration = 0;
  for (const auto& m : overlayAudioMediaList) audioDuration += m.info.format.duration;

  auto out = dimension::CreateTempOutput("mux-soundtrack-", groups->ext);
  if (!out.ok()) return out.error();

  RenderPlan plan;
  plan.mode = mode.value();
  RemoveOnExit joinedFile;
  if (plan.mode != Mode::Mute) {
    if (overlayAudioMediaList.size() > 1) {
      auto joined = concatAudio(overlayAudioMediaList, [&](double f) {
        if (progress) progress(f * 0.5);
      });
      if (!joined.ok()) return Error::wrap("error concat audio: ", joined.error());
      joinedFile.add(joined->first);
      plan.audioFilePath = joined->first;
      plan.audioBitRate = joined->second.BitRate;
    } else {
      // One record (ChooseMode refused none, CheckOverlayRecord a record
      // without audio stream); checked again here, where they are read.
      if (overlayAudioMediaList.empty() || overlayAudioMediaList.front().info.audioStreams.empty()) {
        return Error::msg("no overlay audio stream to lay under the video");
      }
      const Media& only = overlayAudioMediaList.front();
      plan.audioFilePath = only.original.absPath;
      plan.audioBitRate = only.info.audioStreams.front().bit_rate;
    }
    plan.graph = FilterGraph(plan.mode, videoDuration, audioDuration, loop, volume);
  }

  const auto& firstVideo = video.info.videoStreams.front();
  auto args = BuildArgs(video.original.absPath, groups.value(), plan, out.value(),
                        ffmpeg::EvenFrameGroup(firstVideo.width, firstVideo.height));
  auto lines = dimension::ProgressLines(videoDuration, [&](double f) {
    if (progress) progress(0.5 + 0.5 * f);
  });
  if (auto err = ffmpeg::RunFFmpeg(args, lines, {.mediaSeconds = videoDuration})) return *err;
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
      [&r](const Media& video, const ProgressFn& progress) -> Result<std::string> {
        // The overlay records, read only in overlay mode, in playing order.
        std::vector<Media> overlays;
        if (r.overlayAudio) {
          auto db = database::GetInstance();
          if (!db.ok()) return Error::wrap("error getting database instance: ", db.error());
          for (const auto& id : r.overlayAudioAssetIds) {
            auto m = db.value()->ReadMedia(id);
            if (!m.ok()) return Error::wrap("overlay audio media not in cache: ", m.error());
            if (auto err = media::CheckSourceUnchanged(m.value())) return *err;
            overlays.push_back(std::move(m.value()));
          }
        }
        return deliverVideo(video, r.muteOriginal, r.overlayAudio, overlays, r.loop, r.volume, progress);
      },
      [](const Media& video) { return video.original.name; },
      [&r](const Media& video) {
        // Muted: the picture alone. Otherwise the prepared overlay lasts the
        // video's duration; replacing ends it with the picture ("-shortest").
        const bool muted = !r.overlayAudio;
        media::OutputPlan plan = media::PlanWhole(video, !muted, video.info.format.duration);
        if (!muted && (r.muteOriginal || !(video.audioCount > 0 && !video.info.audioStreams.empty()))) {
          if (plan.video) plan.audioSeconds = std::min(plan.audioSeconds, plan.videoSeconds);
        }
        return plan;
      });
}

}  // namespace vellmark::soundtrack
