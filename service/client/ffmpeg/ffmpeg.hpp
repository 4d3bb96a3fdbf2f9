// Running ffmpeg and reading what it prints.
//
// Every ffmpeg run of the service goes through RunFFmpeg: "-hide_banner" is put
// in front of the caller's arguments, both output streams are cut into lines at
// '\r' and '\n' and handed to the caller's callback one line at a time, and a
// failed run is turned into a typed record (NVDriverError, FileCorruptionError,
// NoSpaceError, OutOfMemoryError, InputNotFoundError) or a plain message that
// carries the last lines of ffmpeg's error stream. A failed run leaves no
// partial output behind: the files it wrote as its outputs are removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "service/common/error.hpp"

namespace vellmark::ffmpeg {

// Receives one output line of ffmpeg (without its terminator). It runs on one of the
// run's two reader threads, never twice at the same time, and never after RunFFmpeg
// has returned.
using LineCallback = std::function<void(std::string_view line)>;

// What a run may be told besides its arguments.
struct RunOptions {
  // The length in seconds of the media the run works through (for a run over a
  // whole file: the file's duration). The run is ended when it takes longer than
  // RunDeadline(mediaSeconds). Unknown, or not a positive number: the run has no
  // time limit of its own (a cancelled job still ends it).
  std::optional<double> mediaSeconds;
};

// How long a run over `mediaSeconds` of media may take: a generous floor of 10
// minutes plus 10 times the length (ffmpeg decodes far faster than real time and
// the slowest encodes of the service stay well under a tenth of it).
// VELLMARK_RUN_DEADLINE_FLOOR_MS and VELLMARK_RUN_DEADLINE_FACTOR in the
// environment replace the two figures (tests set small ones).
std::chrono::milliseconds RunDeadline(double mediaSeconds);

// Runs ffmpeg (the program named by the environment setting "ffmpegPath") with
// "-hide_banner" followed by `args`. Returns nullopt when ffmpeg ended with status 0.
// The callback is required. When the run fails, every regular file that ffmpeg
// announced as one of its outputs ("Output #0, mp4, to '<file>':") and that is
// one of `args` (and none of its inputs) is removed, so a run that filled the
// disk gives the space back.
//
// Inputs: every "-i" file (not one read through an explicit "-f" format, such as
// a concat list, nor a protocol or pipe) is opened here without waiting and must
// be a regular file, else the run fails at once ("input is not a regular file:
// <path>") and ffmpeg never starts; ffmpeg then reads that very file as
// "/dev/fd/<n>", never the name again (a name swapped for a FIFO or another file
// after the check changes nothing). A name that cannot be opened is left to
// ffmpeg, which reports it as before.
//
// A run ends early when its deadline passes (see RunOptions) or its job is
// cancelled (the job's client went away); both are failures with their own message.
common::Status RunFFmpeg(const std::vector<std::string>& args, const LineCallback& on_line);
common::Status RunFFmpeg(const std::vector<std::string>& args, const LineCallback& on_line, const RunOptions& options);

// Receives bytes of ffmpeg's standard output as they were read, on the run's reader
// thread for that stream.
using OutputCallback = std::function<void(std::string_view bytes)>;

// As RunFFmpeg, for a run that writes media to its standard output ("pipe:1"):
// those bytes go to `on_output` as read, and only the error stream is cut into
// lines for `on_line`. Both callbacks are required.
common::Status RunFFmpegToPipe(const std::vector<std::string>& args, const LineCallback& on_line,
                               const OutputCallback& on_output, const RunOptions& options = {});

// How many lines of ffmpeg's error stream a run keeps for its failure report.
inline constexpr size_t kKeptErrorLines = 20;

// The last `capacity` lines appended, the newest last.
class LineWindow {
 public:
  explicit LineWindow(size_t capacity = kKeptErrorLines) : capacity_(capacity) {}
  void push(std::string_view line);
  std::vector<std::string> lines() const { return {lines_.begin(), lines_.end()}; }

 private:
  size_t capacity_;
  std::deque<std::string> lines_;
};

// Classifies a failed run (exit code, -1 for a signal) from the run's whole argument
// list ("-hide_banner" first) and the kept error lines, oldest first.
// `saw_no_space`: some line of the run, kept or not, said "No space left on
// device" (a full disk is reported early and followed by many more lines).
common::Error ClassifyFailure(int exit_code, const std::vector<std::string>& run_args,
                              const std::vector<std::string>& kept_lines, bool saw_no_space = false);

// The file an output line of ffmpeg names ("Output #0, mp4, to 'out.mp4':" ->
// "out.mp4"), as it was given on the command line; nullopt for other lines.
std::optional<std::string> AnnouncedOutput(std::string_view line);

// Patterns for ffmpeg's output lines; the first group is the value. Compiled once,
// shared read-only.
//   PROCESSED_TIME:   "time=00:01:02.50" -> "00:01:02.50" (needs the fraction; negative
//                     and N/A times do not match)
//   SILENCE_START/END/DURATION: "silence_start: -0.01" -> "-0.01"; numbers in exponent
//                     notation ("9.07029e-05") are read whole.
const re2::RE2& PROCESSED_TIME();
const re2::RE2& SILENCE_START();
const re2::RE2& SILENCE_END();
const re2::RE2& SILENCE_DURATION();

// The first group of `re` found anywhere in `line`.
std::optional<std::string> FindFirst(const re2::RE2& re, std::string_view line);
// The processed time of a progress line in seconds, when the line carries one.
std::optional<double> ProcessedSeconds(std::string_view line);
// The processed time of a progress line over `duration`, held within 0 ... 1:
// ffmpeg writes past a duration that was only estimated. Nothing when the line
// carries no time or the duration is not a positive number.
std::optional<double> ProcessedFraction(std::string_view line, double duration);
// The number captured by one of the silence patterns, when the line carries it.
std::optional<double> SilenceValue(const re2::RE2& re, std::string_view line);

// "HH:MM:SS.frac" to seconds: hours and minutes as decimal integers, seconds as a
// floating-point number; a part that does not read counts as 0, parts after the
// third are ignored.
double TimeStringToSeconds(std::string_view text);

// A file path as an ffmpeg/ffprobe input or output argument. ffmpeg reads an
// argument starting with "-" as an option and one starting with a protocol name
// ("http:", "concat:", "subfile,", ...) as a URL; such paths get the "file:" form,
// which names the same file. Every other path is returned unchanged.
std::string PathArg(std::string_view path);

}  // namespace vellmark::ffmpeg
