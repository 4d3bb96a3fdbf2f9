#include "service/client/media/audio.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "process/process.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/args.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/media/files.hpp"
#include "service/common/file_state.hpp"
#include "service/common/parallel.hpp"
#include "service/common/probe.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;
using common::Status;

namespace {

// The system's own wording of how a child ended.
std::string exitText(const process::Result& r) {
  if (r.term_signal != 0) {
    const char* name = ::strsignal(r.term_signal);
    std::string text = name ? name : std::to_string(r.term_signal);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "exit status " + std::to_string(r.exit_code);
}

// Cuts one output stream of audiowaveform into texts: a carriage return hands
// the text up, a line feed throws it away.
class CrReader {
 public:
  explicit CrReader(const std::function<void(std::string_view)>& deliver) : deliver_(deliver) {}
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\r') {
        deliver_(text_);
        text_.clear();
      } else if (c == '\n') {
        text_.clear();
      } else {
        text_.push_back(c);
      }
    }
  }

 private:
  const std::function<void(std::string_view)>& deliver_;
  std::string text_;
};

// Hands bytes on to the write end of a pipe. When the reader has gone away the
// rest is dropped, so the writer's own run ends as it would have without the
// reader; the reader's exit tells what went wrong.
class PipeFeed {
 public:
  explicit PipeFeed(int fd) : fd_(fd) {}
  void operator()(std::string_view bytes) {
    if (gone_) return;
    if (!masked_) {
      // A write to a pipe without a reader raises SIGPIPE: this thread takes it
      // as the error EPIPE instead (the signal is taken off again below).
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      masked_ = true;
    }
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        gone_ = true;
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
        }
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool masked_ = false;
  bool gone_ = false;
};

// Runs audiowaveform with `args`; `stdinFd` (or -1 for none) becomes its standard input.
Status runWaveformProgram(const std::vector<std::string>& args, const WaveformLineFn& onLine, int stdinFd) {
  auto program = env::AudioWaveformPath();
  if (!program.ok()) {
    if (stdinFd >= 0) ::close(stdinFd);
    return program.error();
  }

  std::mutex mu;
  std::optional<std::string> callback_failure;
  const std::function<void(std::string_view)> deliver = [&](std::string_view text) {
    std::lock_guard lock(mu);
    if (callback_failure || !onLine) return;
    try {
      onLine(text);
    } catch (const std::exception& e) {
      callback_failure = e.what();
    } catch (...) {
      callback_failure = "unknown exception";
    }
  };
  CrReader out_reader(deliver), err_reader(deliver);

  process::Options opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(program.value());
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.on_stdout_bytes = [&](std::string_view b) { out_reader.feed(b); };
  opts.on_stderr_bytes = [&](std::string_view b) { err_reader.feed(b); };
  opts.stdin_fd = stdinFd;
  process::Result r = process::run(opts);  // both readers have ended when this returns
  if (!r.started) return Error::msg(r.error);
  if (callback_failure) return Error::msg("audiowaveform output handler failed: " + *callback_failure);
  if (r.exit_code != 0 || r.term_signal != 0) return Error::msg(exitText(r));
  return std::nullopt;
}

// The outcome of an ffmpeg run piped into audiowaveform.
struct PipedRun {
  Status ffmpeg;
  Status waveform;
};

// Runs ffmpeg with `ffmpegArgs`, which write a 16-bit PCM or 32-bit float WAV
// stream to "pipe:1" (their last argument), and audiowaveform at the same time,
// reading that stream from its standard input and writing the waveform data to
// `datPath` (and, given `waveformExtra`, what those arguments ask for). No PCM
// copy touches the disk. Returns when both have ended.
//
// The stream goes from ffmpeg to audiowaveform through a named pipe in the
// per-run folder, which ffmpeg writes in place of "pipe:1", so no byte passes
// through this process (pipeThroughThisProcess is the way when no named pipe
// can be made). This process holds a read end too: when audiowaveform ends
// early the rest is read and dropped, so ffmpeg's run ends as it would have
// without the reader, and the reader's exit tells what went wrong.
PipedRun pipeThroughThisProcess(const std::vector<std::string>& ffmpegArgs, const ffmpeg::LineCallback& onFFmpegLine,
                                const std::string& datPath, const WaveformLineFn& onWaveformLine,
                                const std::vector<std::string>& waveformExtra, const ffmpeg::RunOptions& runOptions);

std::vector<std::string> waveformArgs(const std::string& datPath, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-i", "-", "--input-format", "wav", "-o", datPath, "-b", "8", "-z", "256"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

PipedRun pipeIntoAudioWaveform(const std::vector<std::string>& ffmpegArgs, const ffmpeg::LineCallback& onFFmpegLine,
                               const std::string& datPath, const WaveformLineFn& onWaveformLine,
                               const std::vector<std::string>& waveformExtra = {},
                               const ffmpeg::RunOptions& runOptions = {}) {
  PipedRun run;
  if (auto program = env::AudioWaveformPath(); !program.ok()) {
    run.waveform = program.error();
    return run;
  }
  // A fresh name in the per-run folder for the named pipe.
  std::string fifo;
  if (auto dir = env::TempDirPath(); dir.ok()) {
    if (auto made = CreateTempFile(dir.value(), "pcm-", ".fifo"); made.ok()) {
      ::unlink(made->c_str());
      if (::mkfifo(made->c_str(), 0600) == 0) fifo = made.value();
    }
  }
  if (fifo.empty() || ffmpegArgs.empty() || ffmpegArgs.back() != "pipe:1") {
    if (!fifo.empty()) ::unlink(fifo.c_str());
    return pipeThroughThisProcess(ffmpegArgs, onFFmpegLine, datPath, onWaveformLine, waveformExtra, runOptions);
  }
  // The read end first (it opens at once without blocking), then a write end held
  // until ffmpeg has opened the pipe itself: audiowaveform sees the end of its input
  // only once ffmpeg's output is closed, never before ffmpeg has opened it.
  const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int holdEnd = readEnd >= 0 ? ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (readEnd < 0 || holdEnd < 0) {
    if (readEnd >= 0) ::close(readEnd);
    ::unlink(fifo.c_str());
    return pipeThroughThisProcess(ffmpegArgs, onFFmpegLine, datPath, onWaveformLine, waveformExtra, runOptions);
  }
  (void)::fcntl(readEnd, F_SETFL, ::fcntl(readEnd, F_GETFL) & ~O_NONBLOCK);
  (void)::fcntl(readEnd, F_SETPIPE_SZ, 1 << 20);  // fewer hand-overs; the default size works too
  std::atomic<int> hold{holdEnd};
  auto releaseHold = [&hold] {
    const int fd = hold.exchange(-1);
    if (fd >= 0) ::close(fd);
  };

  std::thread waveform(process::in_current_group([&run, &datPath, &onWaveformLine, &waveformExtra, readEnd] {
    run.waveform = runWaveformProgram(waveformArgs(datPath, waveformExtra), onWaveformLine,
                                      ::fcntl(readEnd, F_DUPFD_CLOEXEC, 0));
    // Whatever audiowaveform left unread is dropped until ffmpeg closes its output.
    std::vector<char> sink(1 << 16);
    for (;;) {
      const ssize_t n = ::read(readEnd, sink.data(), sink.size());
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
  }));
  std::vector<std::string> args = ffmpegArgs;
  args.back() = "file:" + fifo;
  // ffmpeg would hand a pipe each packet as it is made (a few kilobytes a write);
  // its whole buffer a write takes half the time.
  args.insert(args.end() - 1, {"-flush_packets", "0"});
  args.insert(args.begin(), "-y");  // the named pipe exists: it is written, not refused
  run.ffmpeg = ffmpeg::RunFFmpeg(
      args,
      [&](std::string_view line) {
        // ffmpeg opens every output before it describes them.
        if (line.starts_with("Output #")) releaseHold();
        if (onFFmpegLine) onFFmpegLine(line);
      },
      runOptions);
  releaseHold();  // the end of the stream for audiowaveform, whatever ffmpeg did
  waveform.join();
  ::close(readEnd);
  ::unlink(fifo.c_str());
  return run;
}

PipedRun pipeThroughThisProcess(const std::vector<std::string>& ffmpegArgs, const ffmpeg::LineCallback& onFFmpegLine,
                                const std::string& datPath, const WaveformLineFn& onWaveformLine,
                                const std::vector<std::string>& waveformExtra, const ffmpeg::RunOptions& runOptions) {
  PipedRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.ffmpeg = fs::PathError("pipe", "", errno);
    return run;
  }
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // fewer hand-overs; the default size works too
  std::thread waveform(process::in_current_group([&run, &datPath, &onWaveformLine, &waveformExtra, readEnd = fds[0]] {
    run.waveform = runWaveformProgram(waveformArgs(datPath, waveformExtra), onWaveformLine, readEnd);
  }));
  PipeFeed feed(fds[1]);
  std::vector<std::string> args = ffmpegArgs;
  if (!args.empty()) args.insert(args.end() - 1, {"-flush_packets", "0"});  // whole buffers, not packets
  run.ffmpeg = ffmpeg::RunFFmpegToPipe(args, onFFmpegLine, [&feed](std::string_view b) { feed(b); }, runOptions);
  ::close(fds[1]);  // the end of the stream for audiowaveform
  waveform.join();
  return run;
}

// Empties a file (the waveform data of a run whose input failed half way).
void truncateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// "Done: N%" of audiowaveform as N / 100; nullopt for other texts.
std::optional<double> waveformPercent(std::string_view line) {
  std::string digits;
  if (!re2::RE2::FullMatch(line, PROCESSED_PERCENT(), &digits)) return std::nullopt;
  try {
    return static_cast<double>(std::stoll(digits, nullptr, 10)) / 100;
  } catch (...) {
    return 0.0;  // too many digits to read as a number
  }
}

// Creates the waveform data file (emptied when it exists), mode 0666 before the umask.
Status createEmpty(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fs::PathError("open", path, errno);
  ::close(fd);
  return std::nullopt;
}

// Samples of silence that copy k needs in front so that its first sample stands for the
// container's start, the time 0 of the clip lists and of the cuts (an input seek counts from
// the container's start). ffmpeg writes a copy of one audio stream from that stream's own
// start, so the sound of a source whose picture starts first (a camera file whose sound
// begins 0.4 s after its picture) would come 0.4 s early in the copy.
Result<std::vector<int64_t>> audioLeadIns(const Media& media) {
  const std::string& path = media.original.absPath;
  // The import's prober run told them, unless the file changed since.
  auto starts = common::ProbedStartTimes(path);
  if (!starts) {
    auto out = common::runFFprobe({"-v", "error", "-select_streams", "a", "-show_entries",
                                   "format=start_time:stream=start_time,codec_type", "-print_format", "json=c=1",
                                   common::ffprobeInputArg(path)},
                                  path);
    if (!out.ok()) return out.error();
    starts = common::StartTimesOf(out.value());
  }
  std::vector<int64_t> samples(media.info.audioStreams.size(), 0);
  if (!starts || !starts->format) return samples;
  for (size_t k = 0; k < samples.size() && k < starts->audio.size(); ++k) {
    const auto& start = starts->audio[k];
    const double rate = static_cast<double>(media.info.audioStreams[k].sample_rate);
    if (!start || !(rate > 0)) continue;
    samples[k] = std::max<int64_t>(0, std::llround((*start - *starts->format) * rate));
  }
  return samples;
}

// The arguments of the run that writes copy k of `media` to `out`, without the output.
// `leadIn` samples of silence are put in front (the copy is then encoded, not copied).
std::vector<std::string> copyArgs(const Media& media, size_t k, const ffmpeg::AudioCLIArgs& cli, int64_t leadIn = 0) {
  std::vector<std::string> args = {"-i", ffmpeg::PathArg(media.original.absPath), "-map", "0:a:" + std::to_string(k),
                                   "-vn"};
  // The silence goes in front of the stream's first sample, and the copy counts from there,
  // whatever start ffmpeg gave the stream (its own start for MPEG-TS, the container's for MP4).
  if (leadIn > 0)
    ffmpeg::AppendGroup(args, {"-af", "adelay=delays=" + std::to_string(leadIn) + "S:all=1,asetpts=PTS-STARTPTS"});
  ffmpeg::AppendGroup(args, cli.CA);
  ffmpeg::AppendGroup(args, cli.AQ);
  ffmpeg::AppendGroup(args, cli.Strict);
  ffmpeg::AppendGroup(args, cli.Profile);
  return args;
}

}  // namespace

const re2::RE2& PROCESSED_PERCENT() {
  static const re2::RE2 re(R"(^Done:\s(\d+)%$)");
  return re;
}

std::string waveDataPath(const std::string& dir, const std::string& inputPath) {
  std::string base = inputPath;
  if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
  return fs::Join(dir, base + ".dat");
}

std::string levelIndexPath(const std::string& copyPath) {
  const auto slash = copyPath.rfind('/');
  const auto dot = copyPath.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return copyPath + ".levels";
  return copyPath.substr(0, dot) + ".levels";
}

Result<std::vector<std::string>> ExtractAudio(const Media& media, const SecondsFn& onProgress) {
  if (media.info.audioStreams.empty()) return Error::msg("no audio streams found in the media");
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  auto leadIns = audioLeadIns(media);
  if (!leadIns.ok()) return leadIns.error();
  std::vector<std::string> copies;
  for (size_t k = 0; k < media.info.audioStreams.size(); ++k) {
    const auto& a = media.info.audioStreams[k];
    const int64_t leadIn = leadIns->at(k);
    auto cli = ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, leadIn == 0);
    auto out = CreateTempFile(dir.value(), "soundtrack-", cli.Ext);
    if (!out.ok()) return out.error();
    // Copy k holds audio stream k: the stream is named, not left to ffmpeg's choice.
    std::vector<std::string> args = copyArgs(media, k, cli, leadIn);
    ffmpeg::AppendGroup(args, {ffmpeg::PathArg(out.value()), "-y"});
    auto err = ffmpeg::RunFFmpeg(
        args,
        [&](std::string_view line) {
          if (!onProgress) return;
          if (auto secs = ffmpeg::ProcessedSeconds(line)) onProgress(*secs);
        },
        {.mediaSeconds = media.info.format.duration});
    if (err) return *err;
    copies.push_back(out.value());
  }
  return copies;
}

Status runAudioWaveform(const std::vector<std::string>& args, const WaveformLineFn& onLine) {
  return runWaveformProgram(args, onLine, -1);
}

Result<std::string> CreateWaveData(const std::string& inputPath, const std::string& /*outputDir*/,
                                   const ProgressFn& onProgress) {
  if (env::Setting(env::kHasAudioWaveform) == "false") {
    return Error::msg("waveform data generation is not supported on macOS without audiowaveform");
  }
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  const std::string datPath = waveDataPath(dir.value(), inputPath);
  if (auto err = createEmpty(datPath)) return *err;

  auto probed = common::CreateMedia(inputPath);
  if (!probed.ok()) return Error::wrap("error creating media for waveform: ", probed.error());
  if (probed->info.audioStreams.empty()) {
    return Error::msg("can't create waveform data: no audio stream in " + inputPath);
  }

  if (probed->info.audioStreams.front().codec_name == "pcm_s16le") {
    // Already what audiowaveform reads: it takes the file itself (0.5 to 1).
    auto err = runAudioWaveform({"-i", inputPath, "-o", datPath, "-b", "8", "-z", "256"}, [&](std::string_view line) {
      if (!onProgress) return;
      if (auto f = waveformPercent(line)) onProgress(0.5 + 0.5 * *f);
    });
    if (err) return *err;
    return datPath;
  }

  // ffmpeg decodes into a pipe that audiowaveform reads: one pass, no PCM file.
  // Progress is the decoded time over the duration (audiowaveform only says 100% at its end).
  common::RisingProgress progress(onProgress);
  const double duration = probed->info.format.duration;
  auto run = pipeIntoAudioWaveform(
      {"-i", ffmpeg::PathArg(inputPath), "-vn", "-c:a", "pcm_s16le", "-f", "wav", "pipe:1"},
      [&](std::string_view line) {
        if (auto f = ffmpeg::ProcessedFraction(line, duration)) progress(*f);
      },
      datPath,
      [&](std::string_view line) {
        if (auto f = waveformPercent(line)) progress(*f);
      });
  if (run.ffmpeg) {
    truncateFile(datPath);  // audiowaveform saw only part of the audio
    return *run.ffmpeg;
  }
  if (run.waveform) return *run.waveform;
  return datPath;
}

Result<CopyFacts> ProbeCopyFacts(const std::string& path) {
  static common::KnownFiles<CopyFacts> known(64);
  std::optional<Error> failure;
  auto learn = [&]() -> std::optional<CopyFacts> {
    auto probed = common::CreateMedia(path);
    if (!probed.ok()) {
      failure = probed.error();
      return std::nullopt;
    }
    CopyFacts facts;
    facts.audioStreams = probed->info.audioStreams.size();
    facts.videoStreams = probed->info.videoStreams.size();
    facts.startTime = probed->info.format.start_time;
    facts.declared = probed->info.format.duration;
    if (!probed->info.audioStreams.empty()) {
      const auto& a = probed->info.audioStreams.front();
      facts.sampleRate = a.sample_rate;
      facts.channels = a.channels;
      if (a.duration > 0) facts.declared = a.duration;
    }
    return facts;
  };
  // Kept only when the file did not change while it was probed.
  const auto before = common::FileState::Of(path);
  auto facts = before ? known.FindOrLearn(path, *before, learn) : learn();
  if (!facts) return *failure;
  return *facts;
}

AudioCopiesWithWaveData ExtractAudioWithWaveData(const Media& media, const ProgressFn& onProgress) {
  AudioCopiesWithWaveData made;
  if (media.info.audioStreams.empty()) {
    made.extractError = Error::msg("no audio streams found in the media");
    return made;
  }
  auto dir = env::TempDirPath();
  if (!dir.ok()) {
    made.extractError = dir.error();
    return made;
  }
  auto leadIns = audioLeadIns(media);
  if (!leadIns.ok()) {
    made.extractError = leadIns.error();
    return made;
  }
  const double duration = media.info.format.duration;
  for (size_t k = 0; k < media.info.audioStreams.size(); ++k) {
    const auto& a = media.info.audioStreams[k];
    const int64_t leadIn = leadIns->at(k);
    auto cli = ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, leadIn == 0);
    auto out = CreateTempFile(dir.value(), "soundtrack-", cli.Ext);
    if (!out.ok()) {
      made.extractError = out.error();
      return made;
    }
    std::vector<std::string> args = copyArgs(media, k, cli, leadIn);
    ffmpeg::AppendGroup(args, {ffmpeg::PathArg(out.value()), "-y"});

    // An AAC stream copied as it is decodes to the very samples of the copy: the run
    // that writes the copy also decodes the stream for the waveform data.
    const bool onePass = a.codec_name == "aac" && cli.CA == std::vector<std::string>{"-c:a", "copy"} &&
                         env::Setting(env::kHasAudioWaveform) != "false";
    if (onePass) {
      const std::string datPath = waveDataPath(dir.value(), out.value());
      if (auto err = createEmpty(datPath)) {
        made.waveDataError = *err;
        return made;
      }
      // The decoder's own float samples, which the silence detector reads too: audiowaveform
      // turns them into 16-bit values as ffmpeg would and keeps their level index. The copy
      // is written by a run of its own at the same time (ffmpeg does one thing at a time
      // within a run): both read the same stream of the source.
      const std::string levelsPath = levelIndexPath(out.value());
      Status copyErr;
      std::thread copying(process::in_current_group([&copyErr, &args, &media, copy = out.value()] {
        copyErr = ffmpeg::RunFFmpeg(args, [](std::string_view) {}, {.mediaSeconds = media.info.format.duration});
        // The copy is done long before the decoding: its facts are learnt meanwhile.
        if (!copyErr) (void)ProbeCopyFacts(copy);
      }));
      common::RisingProgress progress(onProgress);
      auto run = pipeIntoAudioWaveform(
          {"-i", ffmpeg::PathArg(media.original.absPath), "-map", "0:a:" + std::to_string(k), "-vn", "-c:a",
           "pcm_f32le", "-f", "wav", "pipe:1"},
          [&](std::string_view line) {
            if (auto f = ffmpeg::ProcessedFraction(line, duration)) progress(*f);
          },
          datPath, nullptr, {"--level-index", levelsPath}, {.mediaSeconds = media.info.format.duration});
      copying.join();
      if (copyErr || run.ffmpeg) {
        // As one run that failed: no copy, so no data beside it.
        ::unlink(out->c_str());
        ::unlink(datPath.c_str());
        ::unlink(levelsPath.c_str());
        made.extractError = copyErr ? *copyErr : *run.ffmpeg;
        return made;
      }
      made.copies.push_back(out.value());
      if (run.waveform) {
        ::unlink(levelsPath.c_str());  // detection decodes the copy itself
        made.waveDataError = *run.waveform;
        return made;
      }
      made.waveData.push_back(datPath);
      continue;
    }

    // Otherwise the copy first (0 to 0.5), then its waveform data (0.5 to 1).
    auto err = ffmpeg::RunFFmpeg(
        args,
        [&](std::string_view line) {
          if (!onProgress) return;
          if (auto f = ffmpeg::ProcessedFraction(line, duration)) onProgress(0.5 * *f);
        },
        {.mediaSeconds = media.info.format.duration});
    if (err) {
      made.extractError = *err;
      return made;
    }
    made.copies.push_back(out.value());
    auto data = CreateWaveData(out.value(), dir.value(), [&](double f) {
      if (onProgress) onProgress(0.5 + 0.5 * f);
    });
    if (!data.ok()) {
      made.waveDataError = data.error();
      return made;
    }
    made.waveData.push_back(data.value());
  }
  return made;
}

}  // namespace vellmark::media
