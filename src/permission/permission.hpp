// Scope grants (allow_dir, allow_asset_scope), the two direct file commands
// (file_exists, write_text_file) and open_win_update.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/answer.hpp"

namespace morvane::permission {

// The framework's two run-time scopes, implemented over the framework by
// whoever owns them. Each call admits `path` (and, when `recursive`, every path
// below it). Answers nothing on success, else the framework's error text.
struct ScopeGrants {
  virtual ~ScopeGrants() = default;
  virtual std::optional<std::string> allow_fs_dir(const std::string& path, bool recursive) = 0;
  virtual std::optional<std::string> allow_asset_dir(const std::string& path, bool recursive) = 0;
  // Admits exactly `forms` to the file-system plug-in's scope, each as it is (nothing resolved
  // again, nothing below it): the forms of the one regular file at `path` that one resolution
  // found (framework::acl::resolve_one_file). Answers nothing on success, else the refusal
  // text, which names `path`.
  virtual std::optional<std::string> allow_fs_file(const std::string& path, const std::vector<std::string>& forms) = 0;
  // Whether the commands that touch files directly may touch `path`: when admitted, the form
  // of it to open (absolute, its links resolved as the check saw them; opened without
  // following links, see framework/acl/no_links.hpp), else nullopt with `refusal` set to
  // "forbidden path: <path>". With `entry` the path itself is what is used (written,
  // replaced), not what a link there leads to: only the links of its folder are resolved.
  virtual std::optional<std::string> admitted_form(const std::string& path, bool entry,
                                                   std::string* refusal) const = 0;
  // Nothing when admitted, else the refusal text.
  std::optional<std::string> check_access(const std::string& path) const {
    std::string refusal;
    if (admitted_form(path, false, &refusal)) return std::nullopt;
    return refusal;
  }
};

// Admits `path` recursively to the file-system plug-in's scope. Answers null.
Answer allow_dir(ScopeGrants& scopes, const std::string& path);
// Admits `path` recursively to the asset protocol's scope. Answers null.
Answer allow_asset_scope(ScopeGrants& scopes, const std::string& path);

// Admits the media file at `path` alone (not its folder, not its neighbours) to the file-system
// plug-in's scope: answers true. What the path leads to is found once, through one descriptor
// (its links followed), and that one finding is both checked and admitted: the path as given
// and where the file lies, nothing else, so a link swapped on the path meanwhile can never get
// a folder or another file admitted. Answers false, admitting nothing, when nothing is there;
// rejects, admitting nothing, what is no regular file ("not a regular file: <path>"), a path
// or a file it leads to whose name has no media ending ("not a media file: <path>") and what
// the scopes refuse (system folders).
Answer allow_file(ScopeGrants& scopes, const std::string& path);

// Whether a file name ends in one of the media endings the pages' task tables name (any case).
bool has_media_ending(std::string_view path);

// true when `path` has a status (links followed), else false. Never rejects.
Answer file_exists(const std::string& path);
// The same for a checked path: `open_path` is opened without following links.
Answer file_exists_at(const std::string& open_path);

// Creates the missing folders above `path` and replaces the file with `text`
// (written to a temporary file in the same folder, synced, then renamed over
// it, so a failure never destroys the previous file; a replaced file keeps its
// permissions). A symbolic link at `path` is refused, never written through.
// Answers null or rejects with "failed to write file <path>: " (or "failed to
// create folder <folder>: ") and the system's error text.
Answer write_text_file(const std::string& path, const std::string& text);
// The same for a checked path: `open_path` is the entry form the check admitted (absolute, the
// links of its folder resolved); its folders are created and opened without following links.
// Messages name `path`.
Answer write_text_file(const std::string& path, const std::string& text, const std::string& open_path);

// This build is not Windows: nothing is started; one line
// "Failed to open Windows Update settings: ..." goes to standard error.
// Always answers null.
Answer open_win_update();

}  // namespace morvane::permission
