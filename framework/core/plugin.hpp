// The plug-in interface of the framework.
//
// Pages call plug-in commands as "plugin:<plugin>|<command>" with a JSON object of
// camelCase arguments. The invoke handler checks the call against the grant table and
// hands it to the plug-in registered under <plugin>. A plug-in answers exactly once
// through its Reply, from any thread: the answer is carried to the main loop for it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace framework {

class App;

// One pending call of a page. Call exactly one of ok/fail, exactly once, from any thread.
// Calls after the first are ignored.
struct Reply {
  std::function<void(std::string json_value)> ok;    // an already-encoded JSON value ("null", "true", "{...}")
  std::function<void(std::string error_text)> fail;  // the page's promise rejects with this text
};

// Who is calling.
struct CallContext {
  std::string window_label;  // "main"
  bool own_page = false;     // the top frame of one of our app://localhost pages
  App* app = nullptr;
};

class Plugin {
 public:
  virtual ~Plugin() = default;

  // The <plugin> part of the command key: "shell", "fs", "window", ...
  virtual std::string name() const = 0;

  // Runs on the main thread, once, after the web context exists and before the
  // window "main" loads its first page. Start servers, register state
  // (App::manage), add bridge properties (App::set_bridge_property) here.
  virtual void setup(App& app) {}

  // Runs on the main thread when the application ends (exit, restart, last window closed).
  // End child processes, close watchers here. Must not throw.
  virtual void shutdown(App& app) {}

  // Called on the main thread. Returns false when the command is unknown to this
  // plug-in (the framework then rejects the call); true means `reply` will be answered.
  // Long work belongs on another thread (App::spawn or a thread of your own).
  virtual bool invoke(const std::string& command, const nlohmann::json& args, Reply reply,
                      const CallContext& ctx) = 0;
};

using PluginPtr = std::unique_ptr<Plugin>;

}  // namespace framework
