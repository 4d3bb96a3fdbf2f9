#include "service/client/media/join.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/args.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/transcode.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;

namespace {

// The audio bit rate of a same-source join: the source's own, or "128k" for
// the two HE-AAC profiles.
std::string sameAudioBitRate(const common::AudioStream& a) {
  if (a.profile == "HE-AAC" || a.profile == "HE-AACv2") return "128k";
  return std::to_string(a.bit_rate);
}

// Runs a join, reporting from + span * (the seconds written / duration). A
// source or total of no duration gives no measurable fraction.
common::Status runJoin(const std::vector<std::string>& args, const ProgressFn& onProgress, double duration,
                       double from = 0, double span = 1) {
  return ffmpeg::RunFFmpeg(args, [&](std::string_view line) {
    if (!onProgress) return;
    if (auto f = ffmpeg::ProcessedFraction(line, duration)) onProgress(from + span * *f);
  });
}

}  // namespace

std::string concatListLine(const std::string& path) {
  std::string quoted;
  quoted.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return "file '" + quoted + "'\n";
}

Result<std::string> writeConcatList(const std::string& dir, const std::vector<std::string>& paths) {
  if (paths.empty()) return Error::msg("nothing to join: the list of files is empty");
  std::string text;
  for (const auto& p : paths) {
    // The list is read line by line: a line break cannot be quoted in it.
    if (p.find_first_of("\r\n") != std::string::npos) {
      return Error::msg("can't join a file whose path holds a line break: " + p);
    }
    text += concatListLine(ffmpeg::PathArg(p));
  }
  auto list = CreateTempFile(dir, "concat-script-", ".txt");
  if (!list.ok()) return list.error();
  int fd = ::open(list->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fs::PathError("open", list.value(), errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fs::PathError("write", list.value(), e);
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return fs::PathError("close", list.value(), errno);
  return list;
}

Result<std::string> ConcatSame(const Media& media, const std::vector<std::string>& clipPaths,
                               const ProgressFn& onProgress) {
  if (media.type == common::MediaTypeAudio) return concatSameAudio(media, clipPaths, onProgress);
  if (media.type == common::MediaTypeVideo) return concatSameVideo(media, clipPaths, onProgress);
  return Error::msg("can't perform concat on a non-media");
}

Result<std::string> concatSameAudio(const Media& media, const std::vector<std::string>& clipPaths,
                                    const ProgressFn& onProgress) {
  if (media.info.audioStreams.empty()) return Error::msg("can't join audio: the source has no audio stream");
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  if (onProgress) onProgress(0.2);
  auto list = writeConcatList(dir.value(), clipPaths);
  if (!list.ok()) return list.error();
  RemoveOnExit removeList;
  removeList.add(list.value());

  const auto& a = media.info.audioStreams.front();
  auto cli = ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, false);
  auto out = CreateTempFile(dir.value(), "concat-", cli.Ext);
  if (!out.ok()) return out.error();
  std::vector<std::string> args = {"-f", "concat", "-safe", "0", "-i", ffmpeg::PathArg(list.value())};
  ffmpeg::AppendGroup(args, cli.CA);
  ffmpeg::AppendGroup(args, cli.AQ);
  ffmpeg::AppendGroup(args, cli.Strict);
  ffmpeg::AppendGroup(args, cli.Profile);
  ffmpeg::AppendGroup(args, {"-b:a", sameAudioBitRate(a), ffmpeg::PathArg(out.value()), "-y"});
  if (auto err = runJoin(args, onProgress, media.info.format.duration, 0.2, 0.8)) return *err;
  if (onProgress) onProgress(1);
  return out;
}

Result<std::string> concatSameVideo(const Media& media, const std::vector<std::string>& clipPaths,
                                    const ProgressFn& onProgress) {
  if (media.info.videoStreams.empty()) return Error::msg("can't join video: the source has no video stream");
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  if (onProgress) onProgress(0.2);
  auto list = writeConcatList(dir.value(), clipPaths);
  if (!list.ok()) return list.error();
  RemoveOnExit removeList;
  removeList.add(list.value());

  const auto& v = media.info.videoStreams.front();
  auto fps = common::ComputeStdFPS(v.avg_frame_rate);
  if (!fps.ok()) return fps.error();
  auto hw = ffmpeg::GetVideoArgsHW(media.original.ext, v.codec_name, v.pix_fmt, v.color_space);
  auto out = CreateTempFile(dir.value(), "concat-", hw.ext);
  if (!out.ok()) return out.error();

  std::vector<std::string> args;
  ffmpeg::AppendGroup(args, hw.hw);
  ffmpeg::AppendGroup(args, {"-f", "concat", "-safe", "0", "-i", ffmpeg::PathArg(list.value())});
  ffmpeg::AppendGroup(args, hw.cv);
  ffmpeg::AppendGroup(args, hw.tagv);
  if (!media.info.audioStreams.empty()) ffmpeg::AppendGroup(args, {"-b:a", sameAudioBitRate(media.info.audioStreams.front())});
  if (!hw.quality.empty()) {
    ffmpeg::AppendGroup(args, hw.quality);
  } else {
    ffmpeg::AppendGroup(args, {"-b:v", std::to_string(v.bit_rate)});
  }
  ffmpeg::AppendGroup(args, {"-r", std::to_string(fps.value()), ffmpeg::PathArg(out.value()), "-y"});
  if (auto err = runJoin(args, onProgress, media.info.format.duration, 0.2, 0.8)) return *err;
  if (onProgress) onProgress(1);
  return out;
}

Result<std::string> ConcatDifferentAudio(const CommonAudioArgs& a, const std::vector<std::string>& paths,
                                         double totalDuration, const ProgressFn& onProgress) {
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  auto list = writeConcatList(dir.value(), paths);
  if (!list.ok()) return list.error();
  RemoveOnExit removeList;
  removeList.add(list.value());

  AudioPlan j = PlanAudio(a.CodecName, a.SampleFmt, a.SampleRate, nullptr);
  auto out = CreateTempFile(dir.value(), "concat-", j.cli.Ext);
  if (!out.ok()) return out.error();
  std::vector<std::string> args = {"-f", "concat", "-safe", "0", "-i", ffmpeg::PathArg(list.value())};
  ffmpeg::AppendGroup(args, j.cli.CA);
  ffmpeg::AppendGroup(args, j.cli.AQ);
  ffmpeg::AppendGroup(args, j.cli.Strict);
  ffmpeg::AppendGroup(args, j.cli.Profile);
  ffmpeg::AppendGroup(args, {"-b:a", std::to_string(a.BitRate), "-ac", std::to_string(a.Channels), "-ar",
                std::to_string(j.sampleRate), "-sample_fmt", j.sampleFmt, ffmpeg::PathArg(out.value()), "-y"});
  if (auto err = runJoin(args, onProgress, totalDuration)) return *err;
  if (onProgress) onProgress(1);
  return out;
}

Result<std::string> ConcatDifferentVideo(const CommonVideoArgs& v, const std::vector<std::string>& paths,
                                         double totalDuration, const ProgressFn& onProgress) {
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  auto list = writeConcatList(dir.value(), paths);
  if (!list.ok()) return list.error();
  RemoveOnExit removeList;
  removeList.add(list.value());

  auto hw = ffmpeg::GetVideoArgsHW(v.Ext, v.CodecName, v.PixFmt, v.ColorSpace);
  auto out = CreateTempFile(dir.value(), "concat-", hw.ext);
  if (!out.ok()) return out.error();
  std::vector<std::string> args;
  ffmpeg::AppendGroup(args, hw.hw);
  ffmpeg::AppendGroup(args, {"-f", "concat", "-safe", "0", "-i", ffmpeg::PathArg(list.value())});
  ffmpeg::AppendGroup(args, hw.cv);
  ffmpeg::AppendGroup(args, hw.tagv);
  if (!hw.quality.empty()) {
    ffmpeg::AppendGroup(args, hw.quality);
  } else {
    ffmpeg::AppendGroup(args, {"-b:v", std::to_string(v.BV)});
  }
  ffmpeg::AppendGroup(args, {"-r", std::to_string(v.FPS)});
  if (v.HasAudio) {
    AudioPlan j = PlanAudio(v.AudioCodecName, v.SampleFmt, v.SampleRate, &hw.ext);
    ffmpeg::AppendGroup(args, j.cli.CA);
    ffmpeg::AppendGroup(args, j.cli.Strict);
    ffmpeg::AppendGroup(args, {"-ac", std::to_string(v.Channels), "-ar", std::to_string(j.sampleRate), "-sample_fmt", j.sampleFmt,
                  "-b:a", std::to_string(v.BA)});
  } else {
    args.push_back("-an");
  }
  ffmpeg::AppendGroup(args, {ffmpeg::PathArg(out.value()), "-y"});
  if (auto err = runJoin(args, onProgress, totalDuration)) return *err;
  if (onProgress) onProgress(1);
  return out;
}

}  // namespace vellmark::media
