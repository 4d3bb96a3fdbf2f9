/*
 * Re-encodes one medium to given common settings, or rewrites a bare AAC file as M4A, by building
 * an ffmpeg argument list and running it into a new temporary file. The output's extension is
 * settled first, from the same codec choice the arguments are built from, so the container and the
 * encoders in it agree. Sound settings pass through one plan that fits sample format and rate to
 * the encoder really used. The two transcodes return the new file's path and leave the record
 * alone, while the AAC fix makes the record describe the new file.
 */
#include "service/client/media/transcode.hpp"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/args.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/media/files.hpp"
#include "service/common/probe.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;
using common::Status;

// Picks the encoder first, then bends the sample format and rate to it. A null containerExt means
// a sound-only file, whose extension follows from the codec; otherwise the codec may be replaced
// by one the container takes.
AudioPlan PlanAudio(const std::string& codec, const std::string& sampleFmt, int64_t sampleRate,
                    const std::string* containerExt) {
  AudioPlan p;
  p.cli = ffmpeg::getAudioCLIArgs(codec, sampleFmt, "", false);
  if (containerExt) p.cli = ffmpeg::FitAudioToContainer(p.cli, codec, *containerExt);
  p.sampleFmt = sampleFmt;
  p.sampleRate = sampleRate;
  // The codec group is an option and its value, such as -c:a and aac. A shorter group gives an
  // empty name, which matches none of the cases below.
  const std::string encoder = p.cli.CA.size() > 1 ? p.cli.CA[1] : "";
  // Sound that was AAC from the start skips this and keeps its settings until the final fitting
  // below.
  if (encoder == "aac" && codec != "aac") {
    // The codec could not be written: AAC takes planar floats at its own rates.
    auto [fmt, rate] = NormalizeAudioArgs("aac", sampleFmt, sampleRate);
    p.sampleFmt = fmt;
    p.sampleRate = rate;
  } else if (encoder == "libopus") {
    // WebM's replacement codec: libopus takes packed samples at five rates.
    p.sampleFmt = sampleFmt == "s16" || sampleFmt == "s16p" ? "s16" : "flt";
    // For example 44100 becomes 48000, and 22050 becomes 24000.
    p.sampleRate = findNearestSampleRate(sampleRate, {48000, 24000, 16000, 12000, 8000});
  } else if (encoder == "mp2") {
    // MPEG audio layer II (the sound of MPEG-2 recordings) takes 16-bit samples at six rates.
    p.sampleFmt = "s16";
    // For example 8000, below all six, becomes 16000.
    p.sampleRate = findNearestSampleRate(sampleRate, {44100, 48000, 32000, 22050, 24000, 16000});
  }
  // Whatever the sources were, the encoder gets a format and rate it takes: a
  // list whose majority is 16-bit WAV and whose highest rate came from AAC
  // (planar floats) is written as s16, not refused for "fltp".
  p.sampleFmt = FitSampleFormat(encoder, p.sampleFmt);
  p.sampleRate = FitSampleRate(encoder, p.sampleRate);
  return p;
}

namespace {

// Fits the sound to the container that will be written, not the one asked for: where .avi turns
// into .mp4, PCM has to give way to AAC.
AudioPlan plan_video_audio(const CommonVideoArgs& v) {
  const std::string ext = transcodeVideoExt(v);
  return PlanAudio(v.AudioCodecName, v.SampleFmt, v.SampleRate, &ext);
}

// Runs ffmpeg, reporting time= progress over `duration`, and 1 at the end.
Status run_with_progress(const std::vector<std::string>& args, double duration, const ProgressFn& onProgress) {
  auto err = ffmpeg::RunFFmpeg(args, [&](std::string_view line) {
    if (!onProgress) return;
    // Lines from which no fraction can be read are passed over.
    if (auto f = ffmpeg::ProcessedFraction(line, duration)) onProgress(*f);
  }, {.mediaSeconds = duration});
  return err;
}

}  // namespace

std::string transcodeAudioExt(const CommonAudioArgs& args) {
  return PlanAudio(args.CodecName, args.SampleFmt, args.SampleRate, nullptr).cli.Ext;
}

// Must be asked with the same four values as in transcodeVideoArgs, or the file's ending could
// disagree with the encoder.
std::string transcodeVideoExt(const CommonVideoArgs& args) {
  return ffmpeg::GetVideoArgsHW(args.Ext, args.CodecName, args.PixFmt, args.ColorSpace).ext;
}

std::vector<std::string> transcodeAudioArgs(const Media& media, const CommonAudioArgs& a, const std::string& out) {
  AudioPlan p = PlanAudio(a.CodecName, a.SampleFmt, a.SampleRate, nullptr);
  std::vector<std::string> args = {"-i", ffmpeg::PathArg(media.original.absPath)};
  ffmpeg::AppendGroup(args, p.cli.CA);
  ffmpeg::AppendGroup(args, p.cli.AQ);
  ffmpeg::AppendGroup(args, p.cli.Strict);
  ffmpeg::AppendGroup(args, p.cli.Profile);
  // Rate and sample format come from the plan, bit rate and channels straight from the settings.
  // The path follows the options because ffmpeg applies options to the next file named; -y lets it
  // write over a file already there.
  ffmpeg::AppendGroup(args, {"-b:a", std::to_string(a.BitRate), "-ac", std::to_string(a.Channels), "-ar",
                std::to_string(p.sampleRate), "-sample_fmt", p.sampleFmt, ffmpeg::PathArg(out), "-y"});
  return args;
}

std::vector<std::string> transcodeVideoArgs(const Media& media, const CommonVideoArgs& v, const std::string& out) {
  auto hw = ffmpeg::GetVideoArgsHW(v.Ext, v.CodecName, v.PixFmt, v.ColorSpace);
  // Used only when the encoder has no quality group; 0 if the record has no picture stream.
  const int64_t own_bit_rate = media.info.videoStreams.empty() ? 0 : media.info.videoStreams.front().bit_rate;
  std::vector<std::string> args;
  // These go before -i, which makes them options of the input rather than of the output.
  ffmpeg::AppendGroup(args, hw.hw);
  ffmpeg::AppendGroup(args, {"-i", ffmpeg::PathArg(media.original.absPath), "-fps_mode", "cfr"});
  // The common rate is reached by the frames' own times (the fps filter shows at
  // each output instant the frame the source shows then), not by the output's
  // frame-rate conversion, which repeats frames at a piece's end and follows a
  // change of rate in the source only loosely.
  std::string filters;
  if (v.FPS > 0) filters = "fps=" + std::to_string(v.FPS);
  if (!media.info.videoStreams.empty()) {
    const auto& video = media.info.videoStreams.front();
    const auto even = ffmpeg::EvenFrameGroup(video.width, video.height);
    // Only the value of the padding group is taken and joined by a comma, since a second -vf would
    // replace the first and lose the fps filter.
    if (even.size() == 2) filters += (filters.empty() ? "" : ",") + even[1];
  }
  if (!filters.empty()) ffmpeg::AppendGroup(args, {"-vf", filters});
  ffmpeg::AppendGroup(args, hw.cv);
  ffmpeg::AppendGroup(args, hw.tagv);
  if (!hw.quality.empty()) {
    ffmpeg::AppendGroup(args, hw.quality);
  } else {
    ffmpeg::AppendGroup(args, {"-b:v", std::to_string(own_bit_rate)});
  }
  // Each output gets the same track clock whatever its rate: a frame lasts 3000 ticks at 30 fps
  // and 3600 at 25.
  ffmpeg::AppendGroup(args, {"-video_track_timescale", "90000", "-r", std::to_string(v.FPS)});
  if (v.HasAudio) {
    AudioPlan p = plan_video_audio(v);
    ffmpeg::AppendGroup(args, p.cli.CA);
    ffmpeg::AppendGroup(args, p.cli.Strict);
    ffmpeg::AppendGroup(args, {"-ac", std::to_string(v.Channels), "-ar", std::to_string(p.sampleRate), "-sample_fmt", p.sampleFmt,
                  "-b:a", std::to_string(v.BA)});
  } else {
    // Without this ffmpeg would take up the source's sound by itself.
    args.push_back("-an");
  }
  ffmpeg::AppendGroup(args, {ffmpeg::PathArg(out), "-y"});
  return args;
}

// Keeps the source's own bit rate, channels, rate and sample format. The record must have an audio
// stream, which FixAAC checks before calling.
std::vector<std::string> fixAACArgs(const Media& media, const std::string& out) {
  const auto& a = media.info.audioStreams.front();
  return {"-i",
          ffmpeg::PathArg(media.original.absPath),
          "-c:a",
          "aac",
          "-profile:a",
          "aac_low",
          "-b:a",
          std::to_string(a.bit_rate),
          "-ac",
          std::to_string(a.channels),
          "-ar",
          std::to_string(a.sample_rate),
          "-sample_fmt",
          a.sample_fmt,
          ffmpeg::PathArg(out),
          "-y"};
}

Result<std::string> TranscodeAudio(const Media& media, const CommonAudioArgs& args, const ProgressFn& onProgress) {
  if (media.type != common::MediaTypeAudio) return Error::msg("can't perform audio transcode on a non-audio media");
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  auto out = CreateTempFile(dir.value(), "transcode-", transcodeAudioExt(args));
  if (!out.ok()) return out.error();
  // A status that holds something is an error, so this branch is the failed run, and the closing 1
  // is then not reported.
  if (auto err = run_with_progress(transcodeAudioArgs(media, args, out.value()), media.info.format.duration, onProgress)) {
    return *err;
  }
  if (onProgress) onProgress(1);
  return out.value();
}

Result<std::string> TranscodeVideo(const Media& media, const CommonVideoArgs& args, const ProgressFn& onProgress) {
  if (media.type != common::MediaTypeVideo) return Error::msg("can't perform video transcode on a non-video media");
  if (media.info.videoStreams.empty()) return Error::msg("video media has no video streams");
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  auto out = CreateTempFile(dir.value(), "transcode-", transcodeVideoExt(args));
  if (!out.ok()) return out.error();
  if (auto err = run_with_progress(transcodeVideoArgs(media, args, out.value()), media.info.format.duration, onProgress)) {
    return *err;
  }
  if (onProgress) onProgress(1);
  return out.value();
}

// The record is changed only after the last step that can fail, so an error leaves it as it was.
// The source file is read and never written.
Status FixAAC(Media& media, const ProgressFn& onProgress) {
  if (media.info.format.format_name != "aac") return Error::msg("can't perform aac fix on a non-aac media");
  if (media.info.audioStreams.empty()) return Error::msg("fixing aac but no audio streams found in the media");
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  auto out = CreateTempFile(dir.value(), "fix-aac-", ".m4a");
  if (!out.ok()) return out.error();
  const double duration = media.info.format.duration;
  if (auto err = run_with_progress(fixAACArgs(media, out.value()), duration, onProgress)) return *err;

  // A folder of this record's own keeps the copy apart from those of other
  // sources with the same name.
  const std::string own_dir = fs::Join(dir.value(), media.id.empty() ? "fix-aac" : media.id);
  // A folder left by an earlier fix of the same record is used again.
  if (::mkdir(own_dir.c_str(), 0777) != 0 && errno != EEXIST) return fs::PathError("mkdir", own_dir, errno);
  const std::string fixed = fs::Join(own_dir, media.original.name + ".m4a");
  // The copy gets its final name only once ffmpeg has finished, and replaces an earlier copy of
  // that name. Both paths lie under the same temporary folder, as rename cannot move a file
  // between file systems.
  if (::rename(out.value().c_str(), fixed.c_str()) != 0) {
    return Error::msg("rename " + out.value() + " " + fixed + ": " + fs::ErrnoText(errno));
  }
  // Probed under its final name, so that the paths taken over below point to where the file stays.
  auto probed = common::CreateMedia(fixed);
  if (!probed.ok()) return probed.error();
  // The id is left out on purpose of these replacements: callers keep finding the record by it,
  // and it names the folder above.
  media.info = std::move(probed->info);
  media.infoSum = std::move(probed->infoSum);
  media.contentSum = std::move(probed->contentSum);
  media.original = std::move(probed->original);
  if (onProgress) onProgress(1);
  return std::nullopt;
}

}  // namespace vellmark::media
