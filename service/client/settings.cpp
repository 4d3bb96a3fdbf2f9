/*
 * Turns start-up input into values for the caller: the argument list selects a mode, and the mode
 * selects name and value pairs for the tool paths and the listen address. The origin list comes
 * from the environment or, failing that, from a build macro, and both pass through the same
 * splitter. Nothing here keeps state or applies a setting.
 */
#include "service/client/settings.hpp"

#include <cstdlib>

#include "service/client/env/run_env.hpp"

#ifndef VELLMARK_ADMITTED_ORIGINS
#error "VELLMARK_ADMITTED_ORIGINS must be defined by the build"
#endif
#ifndef MORVANE_APP_IDENTIFIER
#error "MORVANE_APP_IDENTIFIER must be defined by the build"
#endif

namespace vellmark::client {

StartMode ParseStartMode(const std::vector<std::string>& args) {
  if (args.empty()) return StartMode::Notice;
  if (args.size() == 1) return StartMode::Normal;
  // Only args[1] is compared: {"i", "dev"} gives Dev, while {"dev"} alone has already returned
  // Normal.
  return args[1] == "dev" ? StartMode::Dev : StartMode::Bare;
}

std::vector<std::pair<std::string, std::string>> ModeSettings(StartMode mode, const std::string& binaryDir) {
  auto beside = [&](const char* tool) {
    // An empty folder gives the bare tool name, not "/ffprobe"; "/opt" and "/opt/" both give
    // "/opt/ffprobe".
    return binaryDir.empty() || binaryDir.back() == '/' ? binaryDir + tool : binaryDir + "/" + tool;
  };
  switch (mode) {
    case StartMode::Normal:
      return {{std::string(env::kFFprobePath), beside("ffprobe")},
              {std::string(env::kFFmpegPath), beside("ffmpeg")},
              {std::string(env::kAudioWaveformPath), beside("audiowaveform")},
              {std::string(env::kAddr), ":0"}};
    case StartMode::Dev:
      return {{std::string(env::kFFprobePath), "ffprobe"},
              {std::string(env::kFFmpegPath), "ffmpeg"},
              {std::string(env::kAudioWaveformPath), "audiowaveform"},
              {std::string(env::kAddr), ":13115"}};
    default:
      return {};
  }
}

std::vector<std::string> SplitOrigins(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> AdmittedOrigins() {
  const char* v = std::getenv("VELLMARK_ADMITTED_ORIGINS");
  // A variable set to "" counts as unset.
  if (v && *v) return SplitOrigins(v);
  return SplitOrigins(VELLMARK_ADMITTED_ORIGINS);
}

std::string AppIdentifier() { return MORVANE_APP_IDENTIFIER; }

}  // namespace vellmark::client
