/*
 * Holds the list of plug-in commands the pages may call and decides single calls against it. A
 * call's key is looked up in a table of grants, and the first grant with a pattern fitting the
 * window's label allows it; a key without a grant is refused, as is a page that is not the
 * application's own. The desktop table is built on first use and is only read after that. The
 * check functions turn the outcome into a refusal text, while applying_grant gives the grant
 * itself to callers that need its scope.
 */
#include "framework/acl/grants.hpp"

#include <initializer_list>

namespace framework::acl {
namespace {

constexpr int kSpawnScope = 1;

// Each command gets a grant for window "main" without a scope. Naming a command again adds a
// second grant beside the first and replaces nothing.
void grant_all(GrantTable& t, std::string_view plugin, std::initializer_list<std::string_view> commands) {
  for (auto c : commands) t.add(command_key(plugin, c), Grant{{"main"}, std::nullopt});
}

// This is an allow list: a plug-in command missing here is refused on every call, so a newly used
// one has to be added.
GrantTable build_desktop() {
  GrantTable t;
  grant_all(t, "app", {"bundle_type", "identifier", "name", "version", "framework_version"});
  grant_all(t, "dialog", {"ask", "confirm", "message", "open", "save"});
  grant_all(t, "event", {"emit", "emit_to", "listen", "unlisten"});
  grant_all(t, "fs",
            {"copy_file", "exists", "fstat", "lstat", "mkdir", "open", "read", "read_dir", "read_file",
             "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "seek", "stat", "unwatch",
             "watch", "write_text_file"});
  // The reading commands are granted both by the file-system default set and by "read-all".
  grant_all(t, "fs",
            {"exists", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
             "read_text_file_lines_next"});
  grant_all(t, "image", {"from_bytes", "from_path", "new", "rgba", "size"});
  grant_all(t, "menu",
            {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
             "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
             "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
             "set_text", "text"});
  grant_all(t, "os", {"platform"});
  grant_all(t, "path",
            {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"});
  grant_all(t, "process", {"exit", "restart"});
  grant_all(t, "resources", {"close"});
  grant_all(t, "shell", {"open"});
  // Added directly because grant_all gives no scope, and this grant has to carry one.
  t.add(command_key("shell", "spawn"), Grant{{"main"}, kSpawnScope});
  grant_all(t, "store",
            {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
             "save", "set", "values"});
  grant_all(t, "tray",
            {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
             "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"});
  grant_all(t, "updater", {"check", "download", "download_and_install", "install"});
  grant_all(t, "webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"});
  grant_all(t, "window",
            {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
             "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
             "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
             "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
             "theme", "title", "internal_toggle_maximize", "close", "maximize", "minimize", "set_fullscreen",
             "set_size", "start_dragging", "unmaximize"});
  return t;
}

// Only the last "*" needs remembering. With "a*b" against "acbb", the star first stands for
// nothing; "c" is not "b", so it grows to "c" and the first "b" matches. A character is then left
// over, so the star grows to "cb" and the last "b" ends both texts.
bool glob(std::string_view p, std::string_view s) {
  // Iterative matcher with backtracking to the last '*'.
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Stars left at the end have matched nothing and were skipped, so "main*" fits "main", while
  // "main?" does not, its "?" being unused.
  return pi == p.size();
}

}  // namespace

// The language makes this initialisation happen once even when threads race for it, and the const
// table can then be read without a lock.
const GrantTable& GrantTable::desktop() {
  static const GrantTable table = build_desktop();
  return table;
}

void GrantTable::add(std::string key, Grant grant) { table_[std::move(key)].push_back(std::move(grant)); }

// The pointer leads into the table. Adding to the same key may move the grants, so pointers to
// single ones do not outlast an add.
const std::vector<Grant>* GrantTable::find(std::string_view key) const {
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second;
}

// Sorted, and each key once however many grants it has.
std::vector<std::string> GrantTable::keys() const {
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& [k, v] : table_) out.push_back(k);
  return out;
}

std::string command_key(std::string_view plugin, std::string_view command) {
  std::string k = "plugin:";
  k.append(plugin).append("|").append(command);
  return k;
}

bool label_matches(std::string_view pattern, std::string_view label) { return glob(pattern, label); }

// Grants are tried in the order they were added. If two fit, the earlier one wins, and its scope
// is the one the caller sees.
const Grant* applying_grant(const GrantTable& table, std::string_view key, std::string_view window_label,
                            bool own_page) {
  if (!own_page) return nullptr;
  const auto* grants = table.find(key);
  if (!grants) return nullptr;
  for (const auto& g : *grants)
    for (const auto& w : g.window_patterns)
      if (label_matches(w, window_label)) return &g;
  return nullptr;
}

// Mind the sense: an empty result means allowed, so a Rejection that tests true is a refusal.
Rejection check(const GrantTable& table, std::string_view key, std::string_view window_label, bool own_page) {
  if (applying_grant(table, key, window_label, own_page)) return std::nullopt;
  return "Command " + std::string(key) + " not allowed by ACL";
}

Rejection check(std::string_view key, std::string_view window_label, bool own_page) {
  return check(GrantTable::desktop(), key, window_label, own_page);
}

}  // namespace framework::acl
