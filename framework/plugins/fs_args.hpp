// How the file-system plug-in reads a path argument: optionally relative to a base
// folder (options.baseDir), normalised, and checked against the file-system scope.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/acl/scope.hpp"
#include "framework/plugins/paths.hpp"

namespace framework::plugins {

// The normalised absolute path, or nullopt with `error` set: an argument
// error, or "forbidden path: <path as given>" when the scope does not open it.
std::optional<std::string> scoped_path(const acl::FsScope& scope, const nlohmann::json& args, const char* key,
                                       const paths::Environment& env, std::string* error);

// A checked path: the normalised absolute path (named in messages) and the form of it that
// the check admitted, to be opened without following links (framework/acl/no_links.hpp).
struct ScopedPlace {
  std::string path;
  std::string open;
};
// As scoped_path. With `entry` the path itself is used (looked at without following a link
// there): only the links of its folder are resolved in `open`.
std::optional<ScopedPlace> scoped_place(const acl::FsScope& scope, const nlohmann::json& args, const char* key,
                                        const paths::Environment& env, std::string* error, bool entry = false);

}  // namespace framework::plugins
