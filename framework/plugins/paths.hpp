// Base folders of the path plug-in on Linux (XDG) and path arithmetic.
//
// Base folders are named as the pages name them ("home", "desktop", "resource",
// "appData", ...; case-insensitive) or by their numbers (1 audio, 2 cache,
// 3 config, 4 data, 5 localData, 6 document, 7 download, 8 picture, 9 public,
// 10 video, 11 resource, 12 temp, 13 appConfig, 14 appData, 15 appLocalData,
// 16 appCache, 17 appLog, 18 desktop, 19 executable, 20 font, 21 home,
// 22 runtime, 23 template).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework::plugins::paths {

struct Environment {
  std::string identifier;    // the application identifier: app-specific folders
  std::string resource_dir;  // the application's resource folder (beside the executable)
};

// The base folder for a name or number; nullopt with `error` set when unknown or unavailable.
std::optional<std::string> base_directory(const nlohmann::json& which, const Environment& env, std::string* error);

// The user's home folder ($HOME, else the password database).
std::string home_dir();
// One of the user folders of user-dirs.dirs ("DESKTOP", "DOWNLOAD", "MUSIC", ...),
// with the usual English name under home as fallback.
std::string user_dir(std::string_view xdg_name, std::string_view fallback);

// Lexical normalisation of any path ("a/./b/../c" -> "a/c"; "" -> ".").
std::string normalize(std::string_view path);
// Resolves like a shell would: from the last absolute part on, joined and normalised;
// relative input is taken from the current folder.
std::string resolve(const std::vector<std::string>& parts);
std::string join(const std::vector<std::string>& parts);
std::string dirname(std::string_view path);
std::string basename(std::string_view path, std::string_view ext = {});
std::string extname(std::string_view path);

}  // namespace framework::plugins::paths
