/*
 * Joins media files by building ffmpeg command lines, along two routes. Clips of one source and
 * pieces of common audio settings are named in a temporary list file that the concat demuxer
 * reads. Video pieces are probed one by one, their facts gathered in a FittedJoin, and that is
 * turned into a filter graph which cuts or pads each piece to an exact count of frames and samples
 * before the concat filter. Long video lists pass through intermediate group files first. Both
 * routes end in runJoin, which turns ffmpeg's output lines into progress, and temporary inputs are
 * handed to a RemoveOnExit as soon as they exist.
 */
#include "service/client/media/join.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <tuple>

#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/args.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/transcode.hpp"
#include "service/common/numeric.hpp"
#include "service/common/probe.hpp"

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
  // The duration serves twice: as the divisor for progress and as mediaSeconds in the run's
  // options. An empty onProgress is allowed, so callers need not supply one.
  return ffmpeg::RunFFmpeg(args, [&](std::string_view line) {
    if (!onProgress) return;
    // With from 0.2 and span 0.8, a run that is half written reports 0.2 + 0.8 * 0.5 = 0.6. Lines
    // that yield no fraction report nothing.
    if (auto f = ffmpeg::ProcessedFraction(line, duration)) onProgress(from + span * *f);
  }, {.mediaSeconds = duration});
}

}  // namespace

// Inside single quotes the list syntax takes every character literally, backslashes and spaces
// included, so the quote itself is the one character that needs treatment.
std::string concatListLine(const std::string& path) {
  std::string quoted;
  quoted.reserve(path.size() + 8);
  for (char c : path) {
    if (c == '\'') {
      // Closes the quoted part, adds an escaped quote, then opens a new quoted part: it's becomes
      // 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return "file '" + quoted + "'\n";
}

// The whole text is built in memory before the file is written, so a refused path leaves no list
// file behind.
Result<std::string> writeConcatList(const std::string& dir, const std::vector<std::string>& paths) {
  // Refused here with a clear message, since ffmpeg would otherwise be started on a list without
  // entries.
  if (paths.empty()) return Error::msg("nothing to join: the list of files is empty");
  std::string text;
  for (const auto& p : paths) {
    // The list is read line by line: a line break cannot be quoted in it.
    if (p.find_first_of("\r\n") != std::string::npos) {
      return Error::msg("can't join a file whose path holds a line break: " + p);
    }
    // The path goes through PathArg first and is quoted afterwards, so the quoting covers whatever
    // text PathArg returns.
    text += concatListLine(ffmpeg::PathArg(p));
  }
  return WriteTempFile(dir, "concat-script-", ".txt", text);
}

Result<std::string> ConcatSame(const Media& media, const std::vector<std::string>& clipPaths,
                               const ProgressFn& onProgress) {
  // Only the record's type decides the route; the streams themselves are checked inside the chosen
  // function.
  if (media.type == common::MediaTypeAudio) return concatSameAudio(media, clipPaths, onProgress);
  if (media.type == common::MediaTypeVideo) return concatSameVideo(media, clipPaths, onProgress);
  return Error::msg("can't perform concat on a non-media");
}

Result<std::string> concatSameAudio(const Media& media, const std::vector<std::string>& clipPaths,
                                    const ProgressFn& onProgress) {
  // Guards the front() call below, which is undefined on an empty vector.
  if (media.info.audioStreams.empty()) return Error::msg("can't join audio: the source has no audio stream");
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  if (onProgress) onProgress(0.2);
  auto list = writeConcatList(dir.value(), clipPaths);
  if (!list.ok()) return list.error();
  // Lives until the function returns, so the list is still there while ffmpeg reads it and goes
  // away on the error returns as well.
  RemoveOnExit removeList;
  removeList.add(list.value());

  const auto& a = media.info.audioStreams.front();
  // Chosen before the output is created, because the codec arguments also decide the file's
  // extension, and ffmpeg picks the container from that.
  auto cli = ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, false);
  auto out = CreateTempFile(dir.value(), "concat-", cli.Ext);
  if (!out.ok()) return out.error();
  // The demuxer refuses absolute paths and unusual characters in a list by default; "-safe 0"
  // turns that check off. Options placed before "-i" apply to the input, those after it to the
  // output.
  std::vector<std::string> args = {"-f", "concat", "-safe", "0", "-i", ffmpeg::PathArg(list.value())};
  ffmpeg::AppendGroup(args, cli.CA);
  ffmpeg::AppendGroup(args, cli.AQ);
  ffmpeg::AppendGroup(args, cli.Strict);
  ffmpeg::AppendGroup(args, cli.Profile);
  // "-y" is required: the output file already exists, created empty, and ffmpeg would otherwise
  // stop to ask about overwriting it.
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
  // Worked out before the output file is created, so an unusable frame rate fails without leaving
  // an empty file.
  auto fps = common::ComputeStdFPS(v.avg_frame_rate);
  if (!fps.ok()) return fps.error();
  auto hw = ffmpeg::GetVideoArgsHW(media.original.ext, v.codec_name, v.pix_fmt, v.color_space);
  auto out = CreateTempFile(dir.value(), "concat-", hw.ext);
  if (!out.ok()) return out.error();

  std::vector<std::string> args;
  // These options must come before "-i" because they concern how the input is read; the encoder
  // choice and its tag follow the input.
  ffmpeg::AppendGroup(args, hw.hw);
  ffmpeg::AppendGroup(args, {"-f", "concat", "-safe", "0", "-i", ffmpeg::PathArg(list.value())});
  ffmpeg::AppendGroup(args, hw.cv);
  ffmpeg::AppendGroup(args, hw.tagv);
  // The bit rate is taken from the first audio stream. No audio codec is named here, so ffmpeg
  // uses the default one of the output container.
  if (!media.info.audioStreams.empty()) ffmpeg::AppendGroup(args, {"-b:a", sameAudioBitRate(media.info.audioStreams.front())});
  // Either the encoder's own quality settings or the source's bit rate is given, not both, so the
  // two ways of rate control do not compete.
  if (!hw.quality.empty()) {
    ffmpeg::AppendGroup(args, hw.quality);
  } else {
    ffmpeg::AppendGroup(args, {"-b:v", std::to_string(v.bit_rate)});
  }
  // As an output option, "-r" makes ffmpeg repeat or drop frames to hold this constant rate across
  // the joined clips.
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

  // Sample rate and sample format are taken from the plan further down, not from the common
  // settings directly, since the plan may settle on other values than those asked for.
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
  // Without from and span the run fills the whole range from 0 to 1, unlike the same-source joins,
  // which start at 0.2.
  if (auto err = runJoin(args, onProgress, totalDuration)) return *err;
  if (onProgress) onProgress(1);
  return out;
}

namespace {

// The layout for generated silence. A count other than 1 or 6 falls back to stereo, so 4 channels
// give "stereo"; the join's output channel count is set separately with "-ac".
std::string layoutOf(int64_t channels) {
  switch (channels) {
    case 1: return "mono";
    case 6: return "5.1";
    default: return "stereo";
  }
}


// Halves, rounds to the nearest whole number and doubles: 607.5 gives 303.75, then 304, then 608.
// An odd 5 goes up to 6, as llround rounds halves away from zero. Zero and tiny values give 2.
// Even sides are needed by pixel formats that store colour at half resolution.
int64_t evenAtLeast2(long double v) {
  const int64_t n = static_cast<int64_t>(std::llround(v / 2)) * 2;
  return std::max<int64_t>(2, n);
}

// The filters of piece i's picture, from its decoded frames to the join.
std::string pictureChain(const FittedJoin& join, size_t i) {
  // From the piece's own zero: its frames keep their times (never renumbered),
  // so a change of rate in the piece is followed.
  std::string c = "setpts=PTS-STARTPTS";
  // The order of these filters matters. tpad with stop=-1 repeats the last frame without end, so
  // the trim after it is what ends the stream; trimming first would leave short pieces short.
  if (join.rate > 0) {
    // A missing or non-positive count becomes one frame, so no piece reaches the concat filter
    // with an empty picture.
    const int64_t frames = i < join.frames.size() ? std::max<int64_t>(1, join.frames[i]) : 1;
    // At each instant of the common rate, the frame the piece shows then; the
    // last frame held where the piece falls short of its share, which is cut
    // to the exact count.
    c += ",fps=" + std::to_string(join.rate) + ",tpad=stop_mode=clone:stop=-1,trim=end_frame=" +
         std::to_string(frames) + ",setpts=PTS-STARTPTS";
  }
  if (join.width > 0 && join.height > 0) {
    // Without a shape the piece is taken to be of the target size with square pixels, so it is
    // scaled to fill the frame.
    const FittedJoin::Shape shape = i < join.shapes.size() ? join.shapes[i] : FittedJoin::Shape{join.width, join.height};
    const auto [w, h] = FitInside(shape, join.width, join.height);
    // Dividing by 4 and doubling centres the picture on an even offset, which keeps the halved
    // colour planes aligned. A 608 wide picture in a 1920 wide frame gets x = 1312 / 4 * 2 = 656.
    const int64_t x = (join.width - w) / 4 * 2, y = (join.height - h) / 4 * 2;
    // The concat filter demands the same size and pixel aspect ratio from all its segments, hence
    // setsar=1 even where the size already fits.
    c += ",scale=" + std::to_string(w) + ":" + std::to_string(h) + ",setsar=1";
    // Bars are added only when the fitted size leaves room on a side; an exact fit needs no pad
    // filter.
    if (w != join.width || h != join.height) {
      c += ",pad=" + std::to_string(join.width) + ":" + std::to_string(join.height) + ":" + std::to_string(x) + ":" +
           std::to_string(y) + ":black";
    }
  }
  if (!join.pixFmt.empty()) c += ",format=" + join.pixFmt;
  return c;
}

}  // namespace

// Only the width is stretched by the pixel aspect ratio: 1440x1080 with 4:3 pixels is shown at
// 1920x1080. A ratio with a zero or negative part counts as square.
std::pair<int64_t, int64_t> DisplayedSize(const FittedJoin::Shape& shape) {
  const long double sar = shape.sarNum > 0 && shape.sarDen > 0
                              ? static_cast<long double>(shape.sarNum) / static_cast<long double>(shape.sarDen)
                              : 1.0L;
  return {evenAtLeast2(static_cast<long double>(shape.width) * sar), evenAtLeast2(static_cast<long double>(shape.height))};
}

// Takes the smaller of the two scale factors so that neither side overflows. An upright 1080x1920
// picture in 1920x1080 has factors 1.78 and 0.5625; the second wins and gives 608x1080. Small
// pictures are enlarged by the same rule.
std::pair<int64_t, int64_t> FitInside(const FittedJoin::Shape& shape, int64_t width, int64_t height) {
  const long double sar = shape.sarNum > 0 && shape.sarDen > 0
                              ? static_cast<long double>(shape.sarNum) / static_cast<long double>(shape.sarDen)
                              : 1.0L;
  // At least 1, so that an unknown size of zero does not divide by zero below.
  const long double dw = std::max<long double>(1, static_cast<long double>(shape.width) * sar);
  const long double dh = std::max<long double>(1, static_cast<long double>(shape.height));
  const long double f = std::min(static_cast<long double>(width) / dw, static_cast<long double>(height) / dh);
  // Rounded to even sides, never past the frame.
  const int64_t w = std::min(evenAtLeast2(dw * f), std::max<int64_t>(2, width / 2 * 2));
  // The cap matters for odd frames: in a height of 1079, rounding alone would give 1080, which pad
  // could not hold; 1079 / 2 * 2 limits it to 1078.
  const int64_t h = std::min(evenAtLeast2(dh * f), std::max<int64_t>(2, height / 2 * 2));
  return {w, h};
}

// Writes one chain per stream of each piece into g and collects their labels in tail. The concat
// filter takes its inputs segment by segment, picture before sound, so the labels must run
// [v0][a0][v1][a1] and so on.
std::string FittedJoinGraph(const FittedJoin& join) {
  std::string g, tail;
  const size_t n = join.paths.size();
  long double total = 0;
  int64_t done = 0;
  const long double sr = static_cast<long double>(join.sampleRate);
  for (size_t i = 0; i < n; ++i) {
    const std::string k = std::to_string(i);
    const double seconds = i < join.seconds.size() ? std::max(0.0, join.seconds[i]) : 0;
    if (join.picture) {
      g += "[" + k + ":v:0]" + pictureChain(join, i) + "[v" + k + "];\n";
      tail += "[v" + k + "]";
    }
    if (join.sound) {
      total += seconds;
      // The piece's end is rounded on the running total and its sample count is the difference
      // from the previous end. At 48000 Hz, three pieces of 1.00001 s end at 48000, 96001 and
      // 144001, so they get 48000, 48001 and 48000 samples. Rounding each alone would lose one.
      const int64_t upTo = static_cast<int64_t>(std::llround(total * sr));
      const std::string samples = std::to_string(std::max<int64_t>(0, upTo - done));
      done = upTo;
      // A piece with no entry in hasSound counts as silent, since naming an audio stream that does
      // not exist would make ffmpeg reject the graph.
      const bool has = i < join.hasSound.size() && join.hasSound[i];
      if (has) {
        // Timestamps rule: a gap in the sound is silence, sound before the
        // piece's start is dropped; then the length is made exact.
        g += "[" + k + ":a:0]aresample=async=1:min_hard_comp=0.01:first_pts=0,apad=whole_len=" + samples +
             ",atrim=end_sample=" + samples + ",asetpts=PTS-STARTPTS[a" + k + "];\n";
      } else {
        // anullsrc runs without end, so atrim gives the silence its length. The concat filter
        // needs a sound input from each segment once a=1 is set.
        g += "anullsrc=r=" + std::to_string(join.sampleRate) + ":cl=" + layoutOf(join.channels) +
             ",atrim=end_sample=" + samples + "[a" + k + "];\n";
      }
      tail += "[a" + k + "]";
    }
  }
  g += tail + "concat=n=" + std::to_string(n) + ":v=" + (join.picture ? "1" : "0") + ":a=" + (join.sound ? "1" : "0");
  if (join.picture) g += "[v]";
  if (join.sound) g += "[a]";
  return g;
}

// Each path becomes one ffmpeg input in the order of join.paths, which is what the input numbers
// in the graph refer to.
common::Status RunFittedJoin(const FittedJoin& join, const std::vector<std::string>& inputOptions,
                             const std::vector<std::string>& outputOptions, const std::string& out,
                             const ProgressFn& onProgress) {
  if (join.paths.empty()) return Error::msg("nothing to join: the list of files is empty");
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  // Passing the graph as a file keeps the command line short; with many pieces the text grows by
  // two chains each.
  auto script = WriteTempFile(dir.value(), "join-graph-", ".txt", FittedJoinGraph(join));
  if (!script.ok()) return script.error();
  RemoveOnExit removeScript;
  removeScript.add(script.value());
  std::vector<std::string> args;
  for (const auto& p : join.paths) {
    // Repeated for each piece because ffmpeg applies input options only to the next "-i".
    ffmpeg::AppendGroup(args, inputOptions);
    ffmpeg::AppendGroup(args, {"-i", ffmpeg::PathArg(p)});
  }
  ffmpeg::AppendGroup(args, {"-filter_complex_script", ffmpeg::PathArg(script.value())});
  // The labels mapped here must match those FittedJoinGraph writes; a labelled output that is
  // mapped nowhere makes ffmpeg fail.
  if (join.picture) ffmpeg::AppendGroup(args, {"-map", "[v]"});
  if (join.sound) ffmpeg::AppendGroup(args, {"-map", "[a]"});
  ffmpeg::AppendGroup(args, outputOptions);
  ffmpeg::AppendGroup(args, {ffmpeg::PathArg(out), "-y"});
  double total = 0;
  // Negative lengths count as zero, as they do in the graph, so progress is measured against what
  // is really written.
  for (double s : join.seconds) total += std::max(0.0, s);
  return runJoin(args, onProgress, total);
}

namespace {

// ffmpeg opens every input of a run at once: a long list is joined in groups of
// kMaxJoinInputs first (each group keeping its pieces' lengths, so the sum is
// unchanged), then the groups.
constexpr size_t kMaxJoinInputs = 32;

// Calls itself on the group files until at most kMaxJoinInputs remain. 70 pieces make groups of
// 32, 32 and 6, then one join of 3. Above 1024 pieces there are more than 32 groups, so a further
// level follows. Each level encodes once more with the same output options.
common::Status runFittedInGroups(const FittedJoin& join, const std::vector<std::string>& inputOptions,
                                 const std::vector<std::string>& outputOptions, const std::string& out,
                                 const std::string& ext, const ProgressFn& onProgress) {
  const size_t n = join.paths.size();
  if (n <= kMaxJoinInputs) return RunFittedJoin(join, inputOptions, outputOptions, out, onProgress);
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  // Belongs to this call and so outlives the recursive one below, which still reads the group
  // files.
  RemoveOnExit groups;
  // Copied for its common settings (rate, size, sample rate, pixel format); the lists per piece
  // are emptied and refilled with one entry per group.
  FittedJoin outer = join;
  outer.paths.clear(), outer.seconds.clear(), outer.hasSound.clear(), outer.frames.clear(), outer.shapes.clear();
  // Division rounded up, so a remainder gets a group of its own: (70 + 31) / 32 = 3.
  const size_t count = (n + kMaxJoinInputs - 1) / kMaxJoinInputs;
  for (size_t g = 0; g < count; ++g) {
    FittedJoin part = join;
    const size_t from = g * kMaxJoinInputs, to = std::min(n, from + kMaxJoinInputs);
    part.paths.assign(join.paths.begin() + from, join.paths.begin() + to);
    // paths, seconds and hasSound must be equally long, as these ranges are taken without a check.
    // frames and shapes may be shorter or empty, which is why they go through slice instead.
    part.seconds.assign(join.seconds.begin() + from, join.seconds.begin() + to);
    part.hasSound.assign(join.hasSound.begin() + from, join.hasSound.begin() + to);
    auto slice = [&](const auto& all, auto& into) {
      into.clear();
      for (size_t i = from; i < to && i < all.size(); ++i) into.push_back(all[i]);
    };
    slice(join.frames, part.frames);
    slice(join.shapes, part.shapes);
    auto groupOut = CreateTempFile(dir.value(), "concat-group-", ext);
    if (!groupOut.ok()) return groupOut.error();
    // Registered before the run, so a group whose join fails is covered too.
    groups.add(groupOut.value());
    auto err = RunFittedJoin(part, inputOptions, outputOptions, groupOut.value(), [&](double f) {
      // The groups share the first half of the progress by number, not by length: with 3 groups,
      // the second one half done reports (1 + 0.5) / 3 * 0.5 = 0.25.
      if (onProgress) onProgress((static_cast<double>(g) + f) / static_cast<double>(count) * 0.5);
    });
    if (err) return err;
    double seconds = 0;
    for (double s : part.seconds) seconds += std::max(0.0, s);
    outer.paths.push_back(groupOut.value());
    outer.seconds.push_back(seconds);
    // Every group has a sound track when sound is asked for, even if all its pieces were silent,
    // because the graph fills them with silence.
    outer.hasSound.push_back(join.sound);
    // A group comes out at the common rate and size already.
    int64_t frames = 0;
    for (int64_t f : part.frames) frames += f;
    outer.frames.push_back(frames);
    // Square pixels at the target size, so the outer join does not scale a second time or add
    // bars.
    outer.shapes.push_back({join.width, join.height, 1, 1});
  }
  return runFittedInGroups(outer, inputOptions, outputOptions, out, ext, [&](double f) {
    if (onProgress) onProgress(0.5 + 0.5 * f);
  });
}

}  // namespace

// Counts packets, which means reading through the file but not decoding it. The compact format
// prints one line per stream, with "|" between the fields.
Result<PieceFacts> ProbePiece(const std::string& path) {
  auto out = common::runFFprobe({"-v", "error", "-count_packets", "-show_entries",
                                 "stream=codec_type,width,height,sample_aspect_ratio,nb_read_packets:stream_side_data=rotation", "-of",
                                 "compact=p=0", common::ffprobeInputArg(path)},
                                path);
  if (!out.ok()) return out.error();
  PieceFacts facts;
  bool video = false;
  std::istringstream lines(out.value());
  for (std::string line; std::getline(lines, line);) {
    // "codec_type=video|width=320|height=180|sample_aspect_ratio=1:1|nb_read_packets=75|rotation=-90"
    std::map<std::string, std::string> field;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '|');) {
      const auto eq = part.find('=');
      if (eq != std::string::npos) field[part.substr(0, eq)] = part.substr(eq + 1);
    }
    // Reading a missing field through the map yields an empty string, which atoll turns into 0, so
    // absent values need no separate check.
    const std::string type = field["codec_type"];
    if (type == "audio") facts.hasSound = true;
    // Only the first video stream counts, matching the ":v:0" the graph picks; later ones, such as
    // a cover image, must not overwrite its facts.
    if (type == "video" && !video) {
      video = true;
      // A count that is not a number becomes 0, which ConcatDifferentVideo refuses as a piece
      // without picture.
      facts.frames = std::atoll(field["nb_read_packets"].c_str());
      facts.shape.width = std::atoll(field["width"].c_str());
      facts.shape.height = std::atoll(field["height"].c_str());
      const std::string sar = field["sample_aspect_ratio"];
      const auto colon = sar.find(':');
      if (colon != std::string::npos) {
        const int64_t num = std::atoll(sar.c_str()), den = std::atoll(sar.c_str() + colon + 1);
        // "0:1" (not known) and "N/A" count as square.
        if (num > 0 && den > 0) facts.shape.sarNum = num, facts.shape.sarDen = den;
      }
      // Decoded, a picture stored sideways is turned upright by its rotation.
      const int64_t turn = std::llabs(std::atoll(field["rotation"].c_str())) % 360;
      // The sign does not matter for the shape, so -90 and 270 are treated alike: 1920x1080
      // becomes 1080x1920. The pixel ratio is swapped too, as a pixel wider than high is higher
      // than wide after the turn. A half turn changes neither.
      if (turn == 90 || turn == 270) {
        std::swap(facts.shape.width, facts.shape.height);
        std::swap(facts.shape.sarNum, facts.shape.sarDen);
      }
    }
  }
  return facts;
}

// First gives each piece its frames, sound length and shape, then picks the encoder, then runs the
// join. Everything that can be refused is checked before the output file is created.
Result<std::string> ConcatDifferentVideo(const CommonVideoArgs& v, const std::vector<std::string>& paths,
                                         double totalDuration, const ProgressFn& onProgress,
                                         const std::vector<double>& lengths) {
  if (paths.empty()) return Error::msg("nothing to join: the list of files is empty");
  // The rate is a divisor below, and a FittedJoin with rate 0 would skip the constant-rate step.
  if (v.FPS <= 0) return Error::msg("can't join video: the common frame rate is not set");
  if (!lengths.empty() && lengths.size() != paths.size()) {
    return Error::msg("can't join video: " + std::to_string(lengths.size()) + " lengths for " +
                      std::to_string(paths.size()) + " pieces");
  }
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  FittedJoin join;
  join.paths = paths;
  join.sound = v.HasAudio;
  // The graph needs a real rate to turn seconds into samples, hence the fallback.
  join.sampleRate = v.SampleRate > 0 ? v.SampleRate : 48000;
  join.channels = v.Channels;
  join.rate = v.FPS;
  // A 10-bit choice (HEVC) stays 10-bit through the join's filters.
  if (v.PixFmt.ends_with("10le")) join.pixFmt = v.PixFmt;
  std::map<std::string, PieceFacts> known;  // a piece may come back many times in one list
  long double sum = 0;  // of the pieces' own lengths so far
  int64_t made = 0;     // frames given so far
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& p = paths[i];
    auto it = known.find(p);
    // Probing reads the whole file, so a path that comes again reuses its facts.
    if (it == known.end()) {
      auto facts = ProbePiece(p);
      if (!facts.ok()) return facts.error();
      if (facts->frames <= 0) return Error::msg("can't join video: no picture in " + p);
      it = known.emplace(p, facts.value()).first;
    }
    // The piece's share of frames: where its end falls on the common rate's
    // grid, so that rounding never adds up over the pieces.
    int64_t frames = it->second.frames;
    // A length that is zero, negative or not finite is passed over, and the piece keeps its own
    // frame count.
    if (!lengths.empty() && std::isfinite(lengths[i]) && lengths[i] > 0) {
      sum += lengths[i];
      // At 30 frames a second, three pieces of 1.01 s end at round(30.3) = 30, round(60.6) = 61
      // and round(90.9) = 91, so they get 30, 31 and 30 frames. made + 1 grants even a 0.01 s
      // piece one frame.
      const int64_t upTo = std::max<int64_t>(made + 1, std::llround(sum * static_cast<long double>(v.FPS)));
      frames = upTo - made;
    } else {
      // The sum must advance here too, or the next piece with a given length would be measured
      // from too early a point.
      sum += static_cast<long double>(frames) / static_cast<long double>(v.FPS);
    }
    made += frames;
    join.frames.push_back(frames);
    // Taken from the frames granted, not from the given length, so that sound and picture end
    // together at each boundary.
    join.seconds.push_back(static_cast<double>(frames) / static_cast<double>(v.FPS));
    join.hasSound.push_back(it->second.hasSound);
    join.shapes.push_back(it->second.shape);
  }
  // The first piece's displayed size is everyone's.
  std::tie(join.width, join.height) = DisplayedSize(join.shapes.front());

  auto hw = ffmpeg::GetVideoArgsHW(v.Ext, v.CodecName, v.PixFmt, v.ColorSpace);
  auto out = CreateTempFile(dir.value(), "concat-", hw.ext);
  if (!out.ok()) return out.error();
  std::vector<std::string> args;
  // These are output options only; hw.hw is handed over separately because it belongs before each
  // input.
  ffmpeg::AppendGroup(args, hw.cv);
  ffmpeg::AppendGroup(args, hw.tagv);
  if (!hw.quality.empty()) {
    ffmpeg::AppendGroup(args, hw.quality);
  } else {
    ffmpeg::AppendGroup(args, {"-b:v", std::to_string(v.BV)});
  }
  ffmpeg::AppendGroup(args, {"-r", std::to_string(v.FPS)});
  if (v.HasAudio) {
    // The plan is also given the container's extension, as this sound has to share a file with the
    // picture.
    AudioPlan j = PlanAudio(v.AudioCodecName, v.SampleFmt, v.SampleRate, &hw.ext);
    ffmpeg::AppendGroup(args, j.cli.CA);
    ffmpeg::AppendGroup(args, j.cli.Strict);
    ffmpeg::AppendGroup(args, {"-ac", std::to_string(v.Channels), "-ar", std::to_string(j.sampleRate), "-sample_fmt", j.sampleFmt,
                  "-b:a", std::to_string(v.BA)});
  } else {
    args.push_back("-an");
  }
  (void)totalDuration;  // the pieces' own pictures give the length that progress is measured by
  // Group files use the same extension as the final output, since they are written with the same
  // encoder options.
  if (auto err = runFittedInGroups(join, hw.hw, args, out.value(), hw.ext, onProgress)) return *err;
  if (onProgress) onProgress(1);
  return out;
}

}  // namespace vellmark::media
