// Settings of the media service that the start-up fixes: what the command line
// selects, the origins admitted to the job routes and the application
// identifier that names the user's cache folders.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellmark::client {

// What the command line (without the program's own name) asks for.
enum class StartMode {
  Notice,  // no argument: print the helper notice and wait for a line
  Normal,  // one argument (the desktop passes "i"): tools beside the program, listen on ":0"
  Dev,     // second argument "dev": tools from the search path, listen on ":13115"
  Bare,    // any other list: no tool paths and no listen address
};
StartMode ParseStartMode(const std::vector<std::string>& args);

// The settings (name, value) that a start mode sets: the three tool paths and
// `addr`. `binaryDir` is the folder of the running program (Normal only).
std::vector<std::pair<std::string, std::string>> ModeSettings(StartMode mode, const std::string& binaryDir);

// The origins whose WebSocket opening requests are admitted (a request without
// an "Origin" header is admitted too). Read from the environment variable
// VELLMARK_ADMITTED_ORIGINS (origins separated by commas) when it is set and
// not empty, else the build's setting of the same name (by default the origin
// from which the desktop application serves its pages).
std::vector<std::string> AdmittedOrigins();

// Splits "a, b,c" into its non-empty trimmed parts.
std::vector<std::string> SplitOrigins(std::string_view list);

// The desktop application's identifier (a setting of the build).
std::string AppIdentifier();

}  // namespace vellmark::client
