// The run environment of the media service: its process-wide settings, the
// folder of the running program, the per-run folder and the free-space check.
//
// Settings are environment variables of the service's own process, each set
// once during start-up, before the listener accepts a connection (and before
// any thread but the signal task exists), and only read afterwards:
//
//   ffprobePath, ffmpegPath, audioWaveformPath  tool paths ("ffprobe" etc. in a "dev" start)
//   hasAudioWaveform                            "true" when audiowaveform ran at start, else "false"
//   tempDirPath                                 the per-run folder
//   addr                                        the listen address (":0", ":13115")
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/common/error.hpp"

namespace vellmark::env {

// Writes one line on standard error (a line feed is added) and flushes it.
// Start-up failures are reported this way, without the log line's time stamp.
void PrintErrorLine(std::string_view line);

// Names of the settings.
inline constexpr std::string_view kFFprobePath = "ffprobePath";
inline constexpr std::string_view kFFmpegPath = "ffmpegPath";
inline constexpr std::string_view kAudioWaveformPath = "audioWaveformPath";
inline constexpr std::string_view kHasAudioWaveform = "hasAudioWaveform";
inline constexpr std::string_view kTempDirPath = "tempDirPath";
inline constexpr std::string_view kAddr = "addr";

// The value of a setting; empty when it is not set.
std::string Setting(std::string_view name);
// The value of a setting, or "<name> is not set in the environment variables"
// when it is unset or empty.
common::Result<std::string> RequireSetting(std::string_view name);
// Sets a setting. Only the start-up calls this, before other threads read settings.
void SetSetting(std::string_view name, std::string_view value);

common::Result<std::string> FFprobePath();
common::Result<std::string> FFmpegPath();
common::Result<std::string> AudioWaveformPath();
common::Result<std::string> TempDirPath();
// True only when the setting is exactly "true".
bool HasAudioWaveform();

// How many ffmpeg runs one job may have going at once: the machine's processor
// cores, at most the cap VELLMARK_MAX_PARALLEL_RUNS (the environment variable
// when it holds a positive number, else the build's setting of that name), and
// at least 1.
size_t ParallelRuns();

// The system's temporary folder: TMPDIR, or "/tmp" when that is unset or empty.
std::string SystemTempDir();

// The folder that holds the running program (from /proc/self/exe), or
// "get executable failed: <cause>".
common::Result<std::string> GetBinaryDirPath();

// Whether `name` is the name of a per-run folder: "mrv" followed by one or more ASCII digits.
bool IsRunDirName(std::string_view name);

// Creates a new per-run folder "mrv<random 32-bit number>" in `parent` with
// mode 0700 (another name is drawn when one exists) and holds it (HoldRunDir).
// Returns its path.
common::Result<std::string> CreateRunDir(const std::string& parent);

// Takes the lock of the per-run folder `path` (a folder, not a link) without
// waiting and keeps it until the process ends: the clean-up of every other start
// leaves a held folder alone. False when another process holds it, or the folder
// is gone or cannot be opened.
bool HoldRunDir(const std::string& path);

// Start-up step: prints "初始化缓存", creates the per-run folder in the system's
// temporary folder and prints "Using cache <path>". On failure prints
// "初始化缓存失败：<cause>" on standard error and ends the process with status 1.
std::string InitTempDir();
// The same with a per-run folder kept from the service that ran before (see
// KeptRunDir), which the caller holds already (HoldRunDir): announced ("Using
// cache <kept>") and used as it is.
std::string InitTempDir(const std::string& kept);

// Free space of the volume that holds `path`: free blocks times block size.
struct FreeSpace {
  bool moreThan4GiB = false;
  uint64_t bytes = 0;
};
common::Result<FreeSpace> HasMoreThan4GBFree(const std::string& path);

// Start-up step: prints "检查暂存盘空间" and checks that the volume holding
// `runDir` (the per-run folder) has more than 4 GiB free. Otherwise prints the
// reason on standard error and ends the process with status 1.
void CheckSpace(const std::string& runDir);

// The decision of CheckSpace for `free` on `volume`: empty when the start may go
// on, else the line to print on standard error (without its line feed).
std::string SpaceProblem(const std::string& volume, const common::Result<FreeSpace>& free);

// Start-up step: removes the per-run folders of earlier runs from `tempDir`.
// Prints "清理旧的临时文件夹", then "删除旧的临时文件夹: <path>" for each folder
// directly in `tempDir` whose name IsRunDirName (a symbolic link does not
// count) and removes it. Folders of other users, and folders a running service
// holds (HoldRunDir), are left alone without a word (the temporary folder may be
// shared, and a service of this user may run with its lock file elsewhere). Failures are printed on standard error
// ("读取临时目录失败: ...", "删除临时文件夹失败 <path>: ...") and the start goes on.
void CleanOldTempDirs(const std::string& tempDir);
// The same, leaving the folder `keep` (a full path; empty: none) in place.
void CleanOldTempDirs(const std::string& tempDir, const std::string& keep);

// The user's home folder: HOME, else the account's home folder.
common::Result<std::string> UserHomeDir();
// The user's cache folder: XDG_CACHE_HOME when it is an absolute path, else
// <home>/.cache.
common::Result<std::string> UserCacheDir();

// Start-up step: removes the two obsolete cache folders "media-proxies" inside
// <cacheDir>/<identifier> and <cacheDir>/<identifier with its two parts swapped>,
// printing "Removed old cache directory <path>" for each removed one. A path
// whose status cannot be read is left alone. Returns the failure of a removal
// ("Failed to remove old cache directory <path>: <cause>"), which ends the start.
common::Status ClearOldVersionCache(const std::string& cacheDir, std::string_view identifier);

}  // namespace vellmark::env
