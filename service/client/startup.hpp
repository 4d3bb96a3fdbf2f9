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
//   Running on <address>
// A start-up failure prints one line on standard error and ends with status 1.
#pragma once

#include <string>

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

}  // namespace vellmark::client
