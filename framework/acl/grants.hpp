// Which plug-in commands the pages may call.
//
// Every plug-in and core command is called from a page under a key
// "plugin:<plugin>|<command>" ("plugin:fs|read_text_file", "plugin:window|close").
// The grant table maps such a key to the grants that allow it. A grant applies
// to a call when the calling window's label matches one of its window patterns
// and the calling page is one of the application's own pages; frames from any
// other origin are granted nothing.
//
// The application's own commands (bare snake_case names) are not in this table:
// the command dispatcher answers them for every page of the window.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::acl {

// The text of a refusal; nullopt means "allowed".
using Rejection = std::optional<std::string>;

struct Grant {
  std::vector<std::string> window_patterns;  // glob patterns over window labels
  std::optional<int> scope_id;               // command scope handed to the plug-in, if any
};

class GrantTable {
 public:
  // The table of the application's one capability ("desktop-capability"):
  // window "main", own pages only.
  static const GrantTable& desktop();

  void add(std::string key, Grant grant);
  // The grants of a key, or nullptr when the key has none.
  const std::vector<Grant>* find(std::string_view key) const;
  std::vector<std::string> keys() const;
  size_t size() const { return table_.size(); }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> table_;
};

// "plugin:" + plugin + "|" + command.
std::string command_key(std::string_view plugin, std::string_view command);

// Checks one call. nullopt when a grant applies, else
// "Command <key> not allowed by ACL".
Rejection check(const GrantTable& table, std::string_view key, std::string_view window_label, bool own_page);
// The same against GrantTable::desktop().
Rejection check(std::string_view key, std::string_view window_label, bool own_page);

// The grant of the key that applies to the call (for its command scope), or nullptr.
const Grant* applying_grant(const GrantTable& table, std::string_view key, std::string_view window_label,
                            bool own_page);

// Glob match of a window label: "*" any run of characters, "?" one character.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace framework::acl
