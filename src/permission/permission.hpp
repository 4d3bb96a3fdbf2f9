// Scope grants (allow_dir, allow_asset_scope), the two direct file commands
// (file_exists, write_text_file) and open_win_update.
#pragma once

#include <optional>
#include <string>

#include "src/media/answer.hpp"

namespace morvane::permission {

// The framework's two run-time scopes, implemented over the framework by
// whoever owns them. Each call admits `path` (and, when `recursive`, every path
// below it). Answers nothing on success, else the framework's error text.
struct ScopeGrants {
  virtual ~ScopeGrants() = default;
  virtual std::optional<std::string> allow_fs_dir(const std::string& path, bool recursive) = 0;
  virtual std::optional<std::string> allow_asset_dir(const std::string& path, bool recursive) = 0;
  // Whether the commands that touch files directly may touch `path`: nothing when
  // admitted, else the refusal text ("forbidden path: <path>").
  virtual std::optional<std::string> check_access(const std::string& path) const = 0;
};

// Admits `path` recursively to the file-system plug-in's scope. Answers null.
Answer allow_dir(ScopeGrants& scopes, const std::string& path);
// Admits `path` recursively to the asset protocol's scope. Answers null.
Answer allow_asset_scope(ScopeGrants& scopes, const std::string& path);

// true when `path` has a status (links followed), else false. Never rejects.
Answer file_exists(const std::string& path);

// Creates the missing folders above `path` and replaces the file with `text`
// (written to a temporary file in the same folder, synced, then renamed over
// it, so a failure never destroys the previous file; a replaced file keeps its
// permissions). A symbolic link at `path` is refused, never written through.
// Answers null or rejects with "failed to write file <path>: " (or "failed to
// create folder <folder>: ") and the system's error text.
Answer write_text_file(const std::string& path, const std::string& text);

// This build is not Windows: nothing is started; one line
// "Failed to open Windows Update settings: ..." goes to standard error.
// Always answers null.
Answer open_win_update();

}  // namespace morvane::permission
