#include "service/client/media/audio.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <mutex>
#include <optional>

#include "process/process.hpp"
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

Result<std::vector<std::string>> ExtractAudio(const Media& media, const SecondsFn& onProgress) {
  if (media.info.audioStreams.empty()) return Error::msg("no audio streams found in the media");
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  std::vector<std::string> copies;
  for (size_t k = 0; k < media.info.audioStreams.size(); ++k) {
    const auto& a = media.info.audioStreams[k];
    auto cli = ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, true);
    auto out = CreateTempFile(dir.value(), "soundtrack-", cli.Ext);
    if (!out.ok()) return out.error();
    // Copy k holds audio stream k: the stream is named, not left to ffmpeg's choice.
    std::vector<std::string> args = {"-i", ffmpeg::PathArg(media.original.absPath), "-map", "0:a:" + std::to_string(k),
                                     "-vn"};
    ffmpeg::AppendGroup(args, cli.CA);
    ffmpeg::AppendGroup(args, cli.AQ);
    ffmpeg::AppendGroup(args, cli.Strict);
    ffmpeg::AppendGroup(args, cli.Profile);
    ffmpeg::AppendGroup(args, {ffmpeg::PathArg(out.value()), "-y"});
    auto err = ffmpeg::RunFFmpeg(args, [&](std::string_view line) {
      if (!onProgress) return;
      if (auto secs = ffmpeg::ProcessedSeconds(line)) onProgress(*secs);
    });
    if (err) return *err;
    copies.push_back(out.value());
  }
  return copies;
}

Status runAudioWaveform(const std::vector<std::string>& args, const WaveformLineFn& onLine) {
  auto program = env::AudioWaveformPath();
  if (!program.ok()) return program.error();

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
  process::Result r = process::run(opts);  // both readers have ended when this returns
  if (!r.started) return Error::msg(r.error);
  if (callback_failure) return Error::msg("audiowaveform output handler failed: " + *callback_failure);
  if (r.exit_code != 0 || r.term_signal != 0) return Error::msg(exitText(r));
  return std::nullopt;
}

Result<std::string> CreateWaveData(const std::string& inputPath, const std::string& /*outputDir*/,
                                   const ProgressFn& onProgress) {
  if (env::Setting(env::kHasAudioWaveform) == "false") {
    return Error::msg("waveform data generation is not supported on macOS without audiowaveform");
  }
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  const std::string datPath = waveDataPath(dir.value(), inputPath);
  int fd = ::open(datPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fs::PathError("open", datPath, errno);
  ::close(fd);

  auto probed = common::CreateMedia(inputPath);
  if (!probed.ok()) return Error::wrap("error creating media for waveform: ", probed.error());
  if (probed->info.audioStreams.empty()) {
    return Error::msg("can't create waveform data: no audio stream in " + inputPath);
  }

  std::string wavPath;
  if (probed->info.audioStreams.front().codec_name != "pcm_s16le") {
    auto wav = CreateTempFile(dir.value(), "soundtrack-for-waveform-", ".wav");
    if (!wav.ok()) return wav.error();
    wavPath = wav.value();
    const double duration = probed->info.format.duration;
    auto err = ffmpeg::RunFFmpeg({"-i", ffmpeg::PathArg(inputPath), "-vn", "-c:a", "pcm_s16le",
                                  ffmpeg::PathArg(wavPath), "-y"},
                                 [&](std::string_view line) {
                                   if (!onProgress) return;
                                   if (auto f = ffmpeg::ProcessedFraction(line, duration)) onProgress(0.5 * *f);
                                 });
    if (err) {
      ::unlink(wavPath.c_str());
      return *err;
    }
  }

  const std::string& waveInput = wavPath.empty() ? inputPath : wavPath;
  auto err = runAudioWaveform({"-i", waveInput, "-o", datPath, "-b", "8", "-z", "256"}, [&](std::string_view line) {
    if (!onProgress) return;
    std::string digits;
    if (!re2::RE2::FullMatch(line, PROCESSED_PERCENT(), &digits)) return;
    int64_t percent = 0;
    try {
      percent = std::stoll(digits, nullptr, 10);
    } catch (...) {
      onProgress(0);  // too many digits to read as a number
      return;
    }
    onProgress(0.5 + 0.5 * (static_cast<double>(percent) / 100));
  });
  if (!wavPath.empty()) ::unlink(wavPath.c_str());
  if (err) return *err;
  return datPath;
}

}  // namespace vellmark::media
