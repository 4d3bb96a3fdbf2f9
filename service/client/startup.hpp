// Start-up, single instance and stop of the media service.
//
// Standard output of a normal start, one flushed line each, in this order:
//   清理旧的临时文件夹
//   删除旧的临时文件夹: <path>            (per removed folder of an earlier run)
//   初始化缓存
//   Using cache <per-run folder>
//   检查暂存盘空间
//   初始化数据库
//   检测显卡 ... GPU Models: [...]         (hardware detection)
//   Removed old cache directory <path>    (per removed obsolete cache folder)
//   启动服务
//   Secret <hex>                          (this run's secret, see server.hpp)
//   Running on <address>
// A second start, while a service of this user runs, prints
//   Another instance of the program is already running.
//   Secret <hex>
//   Running on <address>
// with the running service's secret and address and ends with status 0.
// A start-up failure or refusal prints one log line on standard error and ends
// with status 1 (never a "Running on" line).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "service/common/error.hpp"

namespace vellmark::client {

// The entry: runs the service (or the notice, or the second-start answer) and
// returns the exit status, or does not return while the service serves.
int Main(int argc, char** argv);

// Removes the per-run folders of earlier runs from the temporary folder.
void cleanOldTempDirs();

// Removes the obsolete cache folders of older versions.
void clearOldVersionCache();

// Opens the media store in the per-run folder (the setting `tempDirPath`).
// Prints "初始化数据库"; a failure ends the process with status 1.
void initDB();

// Detects the graphics hardware and prints what the pages read
// ("检测显卡", "GPU Models: [...]", and "nv driver too low" where it applies).
void detectHardware();

// Starts the signal task: on the first SIGINT or SIGTERM it prints
// "Signal received: Exiting gracefully", ends the child processes still
// running, closes the media store, removes the per-run folder and ends the
// process with status 0. Call while no other thread runs: it blocks the two
// signals for the calling thread, and every thread started later inherits that.
void StartSignalTask();

// Tells the signal task the per-run folder to remove at a stop.
void SetRunDirForStop(const std::string& runDir);

// Tells the signal task the address file to remove at a stop.
void SetAddressFileForStop(const std::string& addressFile);

// The folder of the lock file "vellmark.lock" and the address file
// "vellmark_address": the user's runtime folder `runtimeDir` (the value of
// XDG_RUNTIME_DIR) when it is an absolute path to a folder of this user that
// nobody else may enter; else the folder "vellmark-<uid>" in `tempDir` (the
// temporary folder), made for this user alone when missing. That folder must
// be a folder (not a link) of this user that nobody else may enter; when it is
// not, the start is refused (the error says why).
common::Result<std::string> ServiceFilesDir(const char* runtimeDir, const std::string& tempDir);

// Whether `text` is one listening address as the service prints it after
// "Running on ": a host ("[" IPv6 "]", dotted IPv4, or a name of letters,
// digits, '.' and '-'; empty for every interface), ":" and a port of 1 to 5
// digits (at most 65535). Nothing else: no blank, no line break.
bool IsListenAddressText(std::string_view text);

// Whether a well-formed listening address (IsListenAddressText) can be reached
// on this machine: every interface ("[::]", "0.0.0.0", empty), a loopback
// address ("[::1]", 127.x.x.x) or "localhost".
bool IsLocalListenAddress(std::string_view text);

// What the address file tells a second start about the running service.
struct RunningService {
  std::string address;  // as after "Running on "
  std::string secret;   // as after "Secret "
  // Whether its writer still runs: it holds the file's lock as long as it runs.
  // The file of a service that ended without a stop (a kill, a power cut) stays
  // behind until the next start clears it; nobody listens at its address.
  bool live = false;
};

// Reads the address file of a running service. It must be a regular file (a
// link is not followed) owned by this user that no other user may read or
// write, holding exactly two lines: one well-formed address on this machine
// (IsListenAddressText, IsLocalListenAddress) and one secret (IsSecretText),
// each ended by a line break. Anything else is an error (which never quotes
// the file's text). nullopt: there is no such file. `live` tells whether the
// service that wrote it still runs.
common::Result<std::optional<RunningService>> ReadAddressFile(const std::string& path);

// Writes the address file: a new file only this user may read and write,
// holding the address and the secret (one line each), put in place of the old
// one in one step. The file stays open and locked until the process ends (or
// writes another), so a second start can tell it from a dead service's file.
common::Status WriteAddressFile(const std::string& path, std::string_view address, std::string_view secret);

// The run file, beside the address file: it names the service's per-run folder
// ("<folder>\n") while the service runs, and goes at a stop, before the folder.
// A start that finds it (the lock being free, its writer has ended without a
// stop: killed, out of memory) keeps that folder, with the media records of
// the jobs the pages have imported, instead of removing it with the other old
// folders, so the pages' records still name media the service knows.
inline constexpr const char* kRunFileName = "vellmark_run";
// Writes the run file (0600, put in place whole).
common::Status WriteRunFile(const std::string& path, const std::string& runDir);
// The folder a run file names, when it is one to keep: the file is a regular
// file of this user that only this user may read and write, of one line that
// is a folder directly in `tempDir` with a per-run folder's name, a folder (not
// a link) of this user that only this user may enter. Else nullopt and the
// reason in `why` (the folder is then not kept).
std::optional<std::string> KeptRunDir(const std::string& runFile, const std::string& tempDir, std::string* why = nullptr);
// Tells the signal task the run file to remove at a stop.
void SetRunFileForStop(const std::string& runFile);

// How long a second start waits for the address file of a service that holds
// the lock but has not written it yet (two starts at nearly the same time).
inline constexpr int kAddressFileWaitSeconds = 8;

}  // namespace vellmark::client
