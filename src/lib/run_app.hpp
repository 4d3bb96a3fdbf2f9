// The native entry of Morvane.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace framework {
class App;
struct Call;
}

namespace morvane {

// Assembles the application on the framework and runs its event loop on this (the main)
// thread until the application exits; then ends the process with the application's exit
// code. Failures before the loop: one line on standard error and status 101.
// "--automation" (given only by WebKitWebDriver) lets a WebDriver session drive the window.
[[noreturn]] void run_app(int argc, char** argv);

// The same with commands of the pages' own that come before the command table: `extra`
// answers a call and returns true, or returns false to leave it to the table. Only the
// end-to-end tests' own build of the program gives any (commands the product never has).
using ExtraCommands = std::function<bool(framework::Call& call)>;
[[noreturn]] void run_app(int argc, char** argv, ExtraCommands extra);

// Called in the running instance when another launch hands over: brings the window
// "main" to the front (a minimised or hidden window stays so). Arguments and working
// folder of the other launch are ignored.
void focus_main_window(framework::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace morvane
