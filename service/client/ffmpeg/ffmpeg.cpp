#include "service/client/ffmpeg/ffmpeg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "process/process.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::ffmpeg {

using common::Error;
using common::Status;

namespace {

std::string join_blank(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ' ';
    s += items[i];
  }
  return s;
}

bool contains(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

constexpr std::string_view kNoSpace = "No space left on device";

// Whether `name` is one of the run's inputs (the argument after a "-i").
bool is_input(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-i" && args[i + 1] == name) return true;
  }
  return false;
}

// Removes what a failed run wrote: each announced output that the caller named
// among the arguments, that is not one of the inputs (an input's name, with a
// line break in it, could pose as an output line) and that is a regular file
// (never a device or "-").
void remove_outputs(const std::vector<std::string>& announced, const std::vector<std::string>& args) {
  for (const auto& output : announced) {
    if (std::find(args.begin(), args.end(), output) == args.end() || is_input(args, output)) continue;
    std::string path = output.rfind("file:", 0) == 0 ? output.substr(5) : output;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
  }
}

// A decimal number: digits, dots and minus signs as ffmpeg prints them, with an
// optional exponent ("9.07029e-05").
#define VM_SILENCE_NUMBER R"(([\-\d\.]+(?:[eE][\-+]?\d+)?))"

}  // namespace

void LineWindow::push(std::string_view line) {
  if (capacity_ == 0) return;
  lines_.emplace_back(line);
  while (lines_.size() > capacity_) lines_.pop_front();
}

const re2::RE2& PROCESSED_TIME() {
  static const re2::RE2 re(R"(time=\s*(\d+:\d+:\d+\.\d+(?:[eE][\-+]?\d+)?))");
  return re;
}
const re2::RE2& SILENCE_START() {
  static const re2::RE2 re(R"(silence_start:\s)" VM_SILENCE_NUMBER);
  return re;
}
const re2::RE2& SILENCE_END() {
  static const re2::RE2 re(R"(silence_end:\s)" VM_SILENCE_NUMBER);
  return re;
}
const re2::RE2& SILENCE_DURATION() {
  static const re2::RE2 re(R"(silence_duration:\s)" VM_SILENCE_NUMBER);
  return re;
}

std::optional<std::string> FindFirst(const re2::RE2& re, std::string_view line) {
  std::string value;
  if (!re2::RE2::PartialMatch(line, re, &value)) return std::nullopt;
  return value;
}

std::optional<double> ProcessedSeconds(std::string_view line) {
  auto t = FindFirst(PROCESSED_TIME(), line);
  if (!t) return std::nullopt;
  return TimeStringToSeconds(*t);
}

std::optional<double> ProcessedFraction(std::string_view line, double duration) {
  if (!(duration > 0) || !std::isfinite(duration)) return std::nullopt;
  auto secs = ProcessedSeconds(line);
  if (!secs) return std::nullopt;
  return common::ClampFraction(*secs / duration);
}

std::optional<double> SilenceValue(const re2::RE2& re, std::string_view line) {
  auto v = FindFirst(re, line);
  if (!v) return std::nullopt;
  double d = 0;
  const char* end = v->data() + v->size();
  auto [p, ec] = std::from_chars(v->data(), end, d);
  if (ec != std::errc() || p != end) return std::nullopt;  // "--1", "1.2.3"
  return d;
}

double TimeStringToSeconds(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  auto read_int = [](std::string_view s) -> long long {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return (ec == std::errc() && p == s.data() + s.size()) ? v : 0;
  };
  auto read_double = [](std::string_view s) -> double {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return (ec == std::errc() && p == s.data() + s.size()) ? v : 0;
  };
  long long hours = parts.size() > 0 ? read_int(parts[0]) : 0;
  long long minutes = parts.size() > 1 ? read_int(parts[1]) : 0;
  double seconds = parts.size() > 2 ? read_double(parts[2]) : 0;
  return seconds + 3600.0 * static_cast<double>(hours) + 60.0 * static_cast<double>(minutes);
}

std::optional<std::string> AnnouncedOutput(std::string_view line) {
  // "Output #<n>, <format>, to '<file>':"; the file is printed as given, quotes and all.
  if (!line.starts_with("Output #")) return std::nullopt;
  const size_t open = line.find(", to '");
  if (open == std::string_view::npos || !line.ends_with("':")) return std::nullopt;
  const size_t from = open + 6;
  if (line.size() < from + 2) return std::nullopt;
  return std::string(line.substr(from, line.size() - 2 - from));
}

Error ClassifyFailure(int exit_code, const std::vector<std::string>& run_args,
                      const std::vector<std::string>& kept_lines, bool saw_no_space) {
  if (exit_code == -28) return common::NewNoSpaceError();
  for (const auto& line : kept_lines) {
    if (contains(line, "Driver does not support the required nvenc API version")) {
      return common::NewNVDriverError(run_args, common::join_lines(kept_lines));
    }
    if (contains(line, "Invalid NAL unit size") || contains(line, "missing picture in access unit")) {
      return common::NewFileCorruptionError(run_args);
    }
    if (contains(line, "CreateBitstreamBuffer failed: out of memory (10):")) return common::NewOutOfMemoryError();
    if (contains(line, "No such file or directory")) return common::NewInputNotFoundError();
  }
  // A full disk: ffmpeg ends with status 1 and says so in its own words, often
  // long before its last lines.
  if (saw_no_space) return common::NewNoSpaceError();
  for (const auto& line : kept_lines) {
    if (contains(line, kNoSpace)) return common::NewNoSpaceError();
  }
  return Error::msg("ffmpeg failed with code: " + std::to_string(exit_code) + "\nargs: " + join_blank(run_args) +
                    "\n" + common::join_lines(kept_lines));
}

std::chrono::milliseconds RunDeadline(double mediaSeconds) {
  auto setting = [](const char* name, double fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    return end && *end == '\0' && d >= 0 && std::isfinite(d) ? d : fallback;
  };
  const double floor_ms = setting("VELLMARK_RUN_DEADLINE_FLOOR_MS", 10 * 60 * 1000.0);
  const double factor = setting("VELLMARK_RUN_DEADLINE_FACTOR", 10.0);
  const double length = std::isfinite(mediaSeconds) && mediaSeconds > 0 ? mediaSeconds : 0;
  const double ms = std::min(floor_ms + factor * length * 1000.0, 1e12);
  return std::chrono::milliseconds(static_cast<long long>(ms));
}

namespace {

// The files of a run's inputs, opened by this process for the run.
struct OpenedInputs {
  std::vector<int> fds;
  OpenedInputs() = default;
  OpenedInputs(const OpenedInputs&) = delete;
  OpenedInputs& operator=(const OpenedInputs&) = delete;
  ~OpenedInputs() {
    for (int fd : fds) ::close(fd);
  }
};

// The local file an input argument names: "file:<path>", or a plain path (one
// that PathArg leaves as it is); nullopt for "-", protocols and pipes.
std::optional<std::string> input_file(const std::string& arg) {
  if (arg.rfind("file:", 0) == 0) return arg.substr(5);
  if (arg.empty() || arg == "-" || PathArg(arg) != arg) return std::nullopt;
  return arg;
}

// Opens the run's input files and puts "/dev/fd/<n>" in their place in `child_args`
// (the arguments after "-hide_banner", as `args`). Inputs with an explicit
// format ("-f" among their options: concat lists name files relative to their
// own place, lavfi sources are no files) keep their names.
Status open_inputs(const std::vector<std::string>& args, std::vector<std::string>& child_args, OpenedInputs& opened) {
  size_t options_from = 0;  // where the current input's options begin
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-i") continue;
    const bool explicit_format =
        std::find(args.begin() + static_cast<std::ptrdiff_t>(options_from), args.begin() + static_cast<std::ptrdiff_t>(i),
                  "-f") != args.begin() + static_cast<std::ptrdiff_t>(i);
    options_from = i + 2;
    auto file = input_file(args[i + 1]);
    if (explicit_format || !file) continue;
    // Without waiting: a FIFO must not hold the run before it is even checked.
    int fd = ::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;  // ffmpeg names the problem itself (a missing input is a typed failure)
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Error::msg("input is not a regular file: " + *file);
    }
    opened.fds.push_back(fd);
    child_args[i + 1] = "/dev/fd/" + std::to_string(fd);
  }
  return std::nullopt;
}

Status runFFmpeg(const std::vector<std::string>& args, const LineCallback& on_line, const OutputCallback* on_output,
                 const RunOptions& options) {
  const char* path = std::getenv("ffmpegPath");
  if (path == nullptr || *path == '\0') return Error::msg("ffmpegPath is not set in the environment variables");
  if (!on_line) return Error::msg("ffmpeg run needs a line callback");

  std::vector<std::string> child_args = args;
  OpenedInputs opened;
  if (auto err = open_inputs(args, child_args, opened)) return err;

  std::vector<std::string> run_args;
  run_args.reserve(args.size() + 1);
  run_args.emplace_back("-hide_banner");
  run_args.insert(run_args.end(), args.begin(), args.end());

  // One lock per run: the two readers take turns, so the callback never runs twice at
  // once and the window is changed by one reader at a time.
  std::mutex mu;
  LineWindow kept;
  bool saw_no_space = false;
  std::vector<std::string> outputs;  // the files ffmpeg announced as its outputs
  std::optional<std::string> callback_failure;
  auto deliver = [&](std::string_view line, bool keep) {
    std::lock_guard lock(mu);
    if (keep) kept.push(line);
    if (!saw_no_space && contains(line, kNoSpace)) saw_no_space = true;
    if (auto output = AnnouncedOutput(line)) outputs.push_back(std::move(*output));
    if (callback_failure) return;  // the caller's state is broken; keep draining the pipes only
    try {
      on_line(line);
    } catch (const std::exception& e) {
      callback_failure = e.what();
    } catch (...) {
      callback_failure = "unknown exception";
    }
  };

  process::Options opts;
  opts.argv.reserve(run_args.size() + 1);
  opts.argv.emplace_back(path);
  opts.argv.emplace_back("-hide_banner");
  opts.argv.insert(opts.argv.end(), child_args.begin(), child_args.end());
  opts.inherit_fds = opened.fds;
  if (options.mediaSeconds) opts.deadline = RunDeadline(*options.mediaSeconds);
  opts.split_at_cr = true;
  if (on_output) {
    opts.on_stdout_bytes = *on_output;
  } else {
    opts.on_stdout_line = [&](std::string_view line) { deliver(line, false); };
  }
  opts.on_stderr_line = [&](std::string_view line) { deliver(line, true); };

  process::Result res = process::run(opts);  // both readers have ended when this returns
  if (res.cancelled && !res.ok()) {
    remove_outputs(outputs, args);
    return Error::msg("ffmpeg run cancelled: the job's client went away");
  }
  if (!res.started) return Error::msg(res.error);
  if (res.exit_code != 0) remove_outputs(outputs, args);
  if (res.timed_out) {
    return Error::msg("ffmpeg took longer than its time limit of " +
                      std::to_string(opts.deadline->count() / 1000) + " s for " + std::to_string(*options.mediaSeconds) +
                      " s of media and was stopped\nargs: " + join_blank(run_args));
  }
  if (callback_failure) return Error::msg("ffmpeg output handler failed: " + *callback_failure);
  if (res.exit_code == 0) return std::nullopt;
  return ClassifyFailure(res.exit_code, run_args, kept.lines(), saw_no_space);
}

}  // namespace

Status RunFFmpeg(const std::vector<std::string>& args, const LineCallback& on_line) {
  return runFFmpeg(args, on_line, nullptr, {});
}

Status RunFFmpeg(const std::vector<std::string>& args, const LineCallback& on_line, const RunOptions& options) {
  return runFFmpeg(args, on_line, nullptr, options);
}

Status RunFFmpegToPipe(const std::vector<std::string>& args, const LineCallback& on_line,
                       const OutputCallback& on_output, const RunOptions& options) {
  if (!on_output) return Error::msg("ffmpeg run to a pipe needs an output callback");
  return runFFmpeg(args, on_line, &on_output, options);
}

std::string PathArg(std::string_view path) {
  static constexpr std::string_view kSchemeChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
  if (path.empty()) return {};
  bool as_file = path.front() == '-';
  size_t scheme_len = path.find_first_not_of(kSchemeChars);
  if (scheme_len != std::string_view::npos && (path[scheme_len] == ':' || path[scheme_len] == ',')) as_file = true;
  if (!as_file) return std::string(path);
  return "file:" + std::string(path);
}

}  // namespace vellmark::ffmpeg
