// File services of the media operations: the content hash of a file and moving
// a finished result out of the per-run folder.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "service/common/error.hpp"

namespace vellmark::media {

// SHA-256 of a file's bytes as 64 lower-case hexadecimal digits, streamed
// through a small buffer.
common::Result<std::string> ComputeBytes(const std::string& path);

// The process's file-creation mask, read without changing it.
mode_t CurrentUmask();

// Moves a file; the output has the mode of a file the user creates (0666 less
// the file-creation mask), whatever the input's was (temporary files are 0600).
// On one volume it is a rename (an existing output is replaced).
// Across volumes the bytes are copied into a hidden temporary file beside the
// output, flushed, renamed over the output and only then is the input removed,
// so the output name never shows a half-written file.
common::Status MoveFile(const std::string& inputFilePath, const std::string& outputFilePath);

// Copies src into dst (created or emptied, mode 0666 before the umask) and
// flushes it to stable storage. A copy that fails leaves no dst behind.
common::Status copyFile(const std::string& src, const std::string& dst);

// Creates an empty file named prefix + random part + suffix in `dir`, closes
// it and returns its path ("transcode-Ab12Cd.mp4"). The file is new: an
// existing name is never reused.
common::Result<std::string> CreateTempFile(const std::string& dir, const std::string& prefix,
                                           const std::string& suffix);

// CreateTempFile, then writes `text` into it (a list or a filter graph for ffmpeg).
common::Result<std::string> WriteTempFile(const std::string& dir, const std::string& prefix,
                                          const std::string& suffix, const std::string& text);

// Removes the files it holds when it goes out of scope (intermediate files of one operation).
class RemoveOnExit {
 public:
  RemoveOnExit() = default;
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();
  void add(std::string path) { paths_.push_back(std::move(path)); }

 private:
  std::vector<std::string> paths_;
};

// The intermediate files of one job. While an instance lives, every file that
// CreateTempFile makes on this thread (cut clips, joins, transcodes, renders,
// outputs of failed runs) is recorded; when it goes, at the end of the job
// whichever way the job ends, every recorded file still in place is removed,
// except the files MoveFile has moved out. So the per-run folder does not grow
// with the jobs. The job's operations run on the job's thread, or on threads
// that work for it under a JobFiles::Share.
class JobFiles {
 public:
  JobFiles();
  ~JobFiles();
  JobFiles(const JobFiles&) = delete;
  JobFiles& operator=(const JobFiles&) = delete;

  // Called by CreateTempFile and MoveFile; nothing happens outside a job.
  static void Made(const std::string& path);
  static void MovedAway(const std::string& path);

  // The record of the job this thread works for; nullptr outside a job.
  static JobFiles* Current();

  // Makes `files` (may be nullptr) the record of the calling thread while it
  // lives, so that a thread working for a job (one of several cuts at once)
  // records what it makes into the job's files.
  class Share {
   public:
    explicit Share(JobFiles* files);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

   private:
    JobFiles* outer_;
  };

 private:
  std::mutex mu_;  // threads of one job record at once
  std::vector<std::string> paths_;
  JobFiles* outer_;
};

namespace detail {
// The cross-volume branch of MoveFile, callable on its own so that it can be
// exercised where both paths share a volume.
common::Status moveByCopy(const std::string& inputFilePath, const std::string& outputFilePath);
}  // namespace detail

}  // namespace vellmark::media
