// Browser clones: launcher scripts "<name>.command" in the user's desktop
// folder, each starting Google Chrome with a profile folder of its own under
// the user's data folder ("浏览器分身").
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/answer.hpp"

namespace morvane::browser_clone {

struct BrowserClone {
  std::string name;           // script file name without ".command"
  std::string shortcut_path;  // "shortcutPath"
  std::string target_path;    // "targetPath": first word of the launcher line
  std::string arguments;      // the launcher line, trimmed
  std::string user_data_dir;  // "userDataDir"
};

// The four commands. Rejections are the Chinese messages of the clone checks.
Answer list_browser_clones();
Answer create_browser_clone(const std::string& name);
Answer rename_browser_clone(const std::string& shortcut_path, const std::string& new_name);
Answer delete_browser_clone(const std::string& shortcut_path);

// Whether `path` is the launcher script of a listed clone (for the shell's
// open, which may run exactly these).
bool is_listed_launcher(const std::string& path);

// Helpers, exposed for tests.
struct NameCheck {
  std::optional<std::string> name;  // the trimmed name when valid
  std::string error;                // the message otherwise
};
NameCheck validate_clone_name(std::string_view name);
std::vector<std::string> split_command_line(std::string_view line);
// The desktop folder (XDG_DESKTOP_DIR, ~/.config/user-dirs.dirs, ~/Desktop) or nullopt.
std::optional<std::string> browser_clone_folder();
// The profile base (XDG_DATA_HOME or ~/.local/share, + "/浏览器分身") or nullopt.
std::optional<std::string> profile_base_folder();

}  // namespace morvane::browser_clone
