// What the shell's "open" does with an address or path.
//
// Everything must match the configured open pattern. Web, mail and phone
// addresses go to the default handler; folders and files are opened with the
// default application, never executed: a file with an execute bit or a desktop
// entry is refused, except the paths the application allows to run (its own
// browser-clone launchers).
#pragma once

#include <functional>
#include <string>

namespace re2 {
class RE2;
}

namespace framework::plugins {

enum class OpenAction { Refuse, Link, OpenPath, Run };

struct OpenDecision {
  OpenAction action = OpenAction::Refuse;
  std::string target;  // the address, or the path (file:// addresses decoded)
  std::string error;   // why, when refused
};

OpenDecision decide_open(const std::string& target, const re2::RE2& pattern,
                         const std::function<bool(const std::string&)>& may_run);

}  // namespace framework::plugins
