// Set-up shared by the benchmarks that call the service's media code in their
// own process: a fresh work folder with a per-run folder inside it, and the
// service's tool settings pointing at the system's ffmpeg and ffprobe.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vellmark::bench {

// The work folder ("/tmp/<prefix>-XXXXXX"), or nothing when it can't be made.
// Its sub-folder "run" is the per-run folder of the service's settings.
inline std::optional<std::string> MakeWorkFolder(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return std::nullopt;
  const std::string run = tmpl + "/run";
  std::filesystem::create_directories(run);
  ::setenv("tempDirPath", run.c_str(), 1);
  ::setenv("ffprobePath", "ffprobe", 1);
  ::setenv("ffmpegPath", "ffmpeg", 1);
  return tmpl;
}

}  // namespace vellmark::bench
