// The key-value store plug-in ("store"): JSON files in the application's data folder.
//
//  load {path, options?: {defaults?: object}} -> rid     get_store {path} -> rid | null
//  set {rid, key, value}   get {rid, key} -> [value, exists]   has / delete {rid, key} -> bool
//  clear / reset / reload / save {rid}   keys / values / entries / length {rid}
//
// `path` is a relative file name inside the data folder (no "..", not absolute).
// Saving writes a temporary file beside the store, then renames it over the old one.
#pragma once

#include <filesystem>

#include "framework/core/plugin.hpp"

namespace morvane {

// `base` empty: the application's data folder.
framework::PluginPtr store_plugin(std::filesystem::path base = {});

}  // namespace morvane
