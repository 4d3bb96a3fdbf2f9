// How the file-system plug-in reads a path argument: optionally relative to a base
// folder (options.baseDir), normalised, and checked against the file-system scope.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/acl/scope.hpp"
#include "framework/plugins/paths.hpp"

namespace framework::plugins {

// The normalised absolute path to use, or nullopt with `error` set: an argument
// error, or "forbidden path: <path as given>" when the scope does not open it.
std::optional<std::string> scoped_path(const acl::FsScope& scope, const nlohmann::json& args, const char* key,
                                       const paths::Environment& env, std::string* error);

}  // namespace framework::plugins
