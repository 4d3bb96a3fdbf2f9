// Probing a media file with ffprobe into the service's `Media` record.
//
// The prober is the program named by the environment variable `ffprobePath`
// (a path, or a bare name looked up on PATH), set once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::common {

// Probes the file and builds a new record: id, infoSum, `original` (the file
// examined again: a file removed meanwhile gives FileNotExistsError), empty
// `contentSum` and `audioCaches`, the stream counts and the type.
// The only way the service makes a record.
Result<Media> CreateMedia(const std::string& path);

// What the prober says of the file at `path` as it is now: the record's
// `infoSum` (computeFormat of the format GetMediaInfo gives) and the streams
// and format themselves. Kept per state of the file (FileState), so the
// prober runs once per state; CreateMedia keeps the facts of the file it
// probed, so a delivery right after its import finds them without the prober.
struct CurrentFacts {
  std::string infoSum;
  MediaInfo info;
};
// Shared, not copied: a delivery's check right after its import costs a stat
// and a look-up.
Result<std::shared_ptr<const CurrentFacts>> CurrentFileFacts(const std::string& path);

// Probes the file. Failures, in the order they can occur: FileNotExistsError;
// FFprobeError with "not a regular file: <path>" for anything but a regular
// file (a named pipe would never answer); "ffprobePath is not set in the
// environment variables"; FFprobeError;
// "error unmarshaling ffprobe output"; "duration is 0, probably an image";
// the fraction messages of the time base; "error computing fps of <path>: <cause>".
Result<MediaInfo> GetMediaInfo(const std::string& path);

// The start times the prober gave at the last GetMediaInfo of `path`, while the file
// stays as it was then (same file, size and change time): the container's, and each
// audio stream's in the order of the prober's audio streams ("-select_streams a").
// Unknown values are nullopt; nothing when the file was not probed or changed since.
struct StartTimes {
  std::optional<double> format;
  std::vector<std::optional<double>> audio;
};
std::optional<StartTimes> ProbedStartTimes(const std::string& path);

// The start times of the prober's JSON output (its "format" and the streams whose
// "codec_type" is "audio"); nothing when the output is not an object.
std::optional<StartTimes> StartTimesOf(std::string_view proberJson);

// Where a file's packets really end: the greatest packet end (time plus
// duration) of all streams and of each stream by its index, in the file's own
// time (start time included). Read from `from` seconds on (the prober seeks
// there; a file cut short is read from an earlier point). Nothing when no
// packet could be read.
struct DataEnd {
  double end = 0;
  std::map<int64_t, double> streams;
};
std::optional<DataEnd> ReadDataEnd(const std::string& path, double from);

// When the data ends well before the length the header claims (more than half
// a second), the record takes the length the data has: the container's
// duration and every stream's duration are brought down to their data's end.
// A file whose header tells the truth is left as it is.
void ApplyDataEnd(MediaInfo& info, const DataEnd& data, const std::string& path);

// Steps of GetMediaInfo after the prober ran: reads its JSON output and derives
// the record's facts. `path` names the file in messages.
Result<MediaInfo> parseFFprobeOutput(std::string_view output, const std::string& path);

// Runs the prober with these arguments (no shell) and returns its standard
// output. A failed run is tried once more with standard output and error
// collected together; when that fails too, the result is an FFprobeError whose
// message is the prober's path, a blank, the arguments joined by blanks and
// directly after them the combined output, and whose path is `path` (the
// probed file). When the second run succeeds, the first run's output is returned.
// Each run is ended after `timeLimit`; a run that timed out is not tried
// again, and the FFprobeError's message ends with probeTimeoutText().
// How long one prober run may take.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{std::chrono::seconds(60)};

Result<std::string> runFFprobe(const std::vector<std::string>& args, const std::string& path,
                               std::chrono::milliseconds timeLimit = kProbeTimeLimit);
// "ffprobe did not finish within 60 seconds" (the limit in whole seconds, or
// in milliseconds below one second).
std::string probeTimeoutText(std::chrono::milliseconds timeLimit = kProbeTimeLimit);
// "not a regular file: <path>".
std::string notRegularFileText(const std::string& path);

// The form in which a path is handed to the prober: an absolute path as it is,
// anything else with "file:" in front, so that a path such as "-x.mp4" or
// "concat:a|b" is always read as a plain file, never as an option or protocol.
std::string ffprobeInputArg(const std::string& path);

// The one failure for prober output that cannot be read.
const Error& errUnmarshalFFprobe();

// Steps of the derivation, usable on their own.
// Index of the first side-data item whose `side_data_type` is "Display Matrix", or -1.
int findDisplayMatrix(const nlohmann::json& sideDataList);
// Whether the absolute value of a rotation is 90 or 270.
bool isRotated(int64_t rotation);

// A `File` of an absolute path.
// Failures: FileNotExistsError; "failed to get file info, stat <path>: <reason>";
// "unable to CreateReal on <path> since it's a directory".
Result<File> CreateReal(const std::string& absPath);

// The parts of a path: folder (cleaned, no trailing "/"), last element, the
// extension from the last element's last dot on (case kept; empty when none)
// and the last element without that extension.
struct parsedPath {
  std::string dir, base, ext, name;
};
parsedPath parsePath(std::string_view path);

}  // namespace vellmark::common
