// The application: one GTK main loop, the window "main" with its web view, the plug-ins,
// the bridge between pages and native code, and a pool of worker threads.
//
// Threads: everything GTK/WebKit runs on the main thread. run_on_main(), emit(),
// spawn(), exit() and restart() may be called from any thread.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/core/context.hpp"
#include "framework/core/plugin.hpp"

namespace framework {

// One call of a page's own (non plug-in) command.
struct Call {
  std::string name;        // "probe_media"
  nlohmann::json args;     // always an object
  std::string window_label;
  Reply reply;             // answer exactly once, from any thread
  App* app = nullptr;
};

// Handles the pages' own commands. Returns false when it does not know the name
// (the framework then rejects the call). Must return at once.
using CommandHandler = std::function<bool(Call call)>;

// Checks a plug-in command key ("plugin:fs|exists") for a window. Returns the
// rejection text, or nothing when the call is allowed.
using CommandGuard = std::function<std::optional<std::string>(
    const std::string& key, const std::string& window_label, bool own_page)>;

// The answer to a request for a compiled-in page ("/index.html", "/clone-browsers", ...).
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Security-Policy, ...
  std::string body;
};
using PageResolver = std::function<PageResponse(const std::string& path)>;

// A file drop on the window: absolute paths and the position in view coordinates.
// The pages receive drags as events (the web view never navigates to a dropped file):
//   "morvane://drag-enter" {paths, position: {x, y}}   "morvane://drag-over" {position}
//   "morvane://drag-drop"  {paths, position: {x, y}}   "morvane://drag-leave" null
struct Drop {
  std::vector<std::string> paths;
  double x = 0, y = 0;
};

// The last mouse-button press on the web view (for a window move-drag); no longer valid
// once that button is released.
struct PointerPress {
  bool valid = false;
  guint button = 0;
  int x_root = 0, y_root = 0;
  guint32 time = 0;
};

class App;

class Builder {
 public:
  // Draws the per-run invoke key from the system's entropy source.
  // Throws std::system_error when the entropy source fails.
  Builder();

  Builder& plugin(PluginPtr p);                  // registration order is kept
  Builder& invoke_handler(CommandHandler h);     // the pages' own commands
  Builder& command_guard(CommandGuard g);        // checks every "plugin:" key
  Builder& page_resolver(PageResolver r);        // serves app://localhost/...
  Builder& automation(bool on);                  // only under WebKitWebDriver

  // Builds the application: web context, plug-in set-up (in registration order), then
  // the windows of the context. Must run on the main thread after gtk_init.
  // Throws std::runtime_error with details on failure.
  std::unique_ptr<App> build(Context ctx);

 private:
  friend class App;
  std::string invoke_key_;
  std::vector<PluginPtr> plugins_;
  CommandHandler handler_;
  CommandGuard guard_;
  PageResolver resolver_;
  bool automation_ = false;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the GTK main loop until the application exits; returns the exit code.
  int run();

  const Context& context() const { return ctx_; }

  // Main thread only. nullptr when the window does not exist (yet / any more).
  GtkWindow* window(const std::string& label = "main") const;
  WebKitWebView* web_view(const std::string& label = "main") const;

  // Focuses the window "main" and brings it to the front; a minimised or hidden
  // window stays so. Main thread only. Returns false when there is no such window.
  bool focus_main();

  // Closes a window the way its page's own close control does, without asking the page
  // (the page has made its checks). A close request of the window manager (a click on its
  // close button, Alt+F4) asks the page first: see "morvane://close-requested" in
  // bridge_script.hpp. Main thread only. Returns false when there is no such window.
  bool close_window(const std::string& label);

  PointerPress last_press() const { return last_press_; }  // main thread only
  void record_press(guint button, int x_root, int y_root, guint32 time);  // main thread only
  void record_release(guint button);                                     // main thread only

  // Any thread.
  void run_on_main(std::function<void()> fn);
  void spawn(std::function<void()> fn);   // on the worker pool
  // Delivers an event to every page: payload is already-encoded JSON.
  void emit(const std::string& event, const std::string& payload_json);
  // Ends the application: plug-in shutdown (reverse order), then the process ends with code.
  void exit(int code);
  // Plug-in shutdown, then the program starts again with the same arguments.
  void restart();

  // The arguments this process was started with (without the program name).
  std::vector<std::string> launch_args() const;
  bool automation() const;

  // The folder of the running executable.
  std::filesystem::path exe_dir() const;
  // Folders for persistent data of this application (XDG), created on demand.
  std::filesystem::path data_dir() const;

  // --- for plug-ins' setup() (main thread, before the first page loads) ---
  // Adds a property of window.__MORVANE__ (value is encoded JSON), e.g. "assetBase".
  void set_bridge_property(const std::string& name, const std::string& json_value);
  // Adds a script run at document start in our own pages (top frame only), after the bridge.
  void add_init_script(const std::string& js);
  // Called on the main thread for each file drop, before the pages get the event.
  void on_drop(std::function<void(const Drop&)> fn);

  // Shared state by type (the scopes, the asset server, ...). manage() keeps the first
  // value of a type; shared() returns the value of a type, creating it (default-
  // constructed) when there is none yet, so every user of a type gets the same object:
  // prefer shared<acl::Scopes>() to making your own. The asset plug-in registers its
  // server with manage(std::shared_ptr<asset::AssetServer>) in setup(): the pages'
  // security policy names that server's port.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lk(state_mu_);
    state_.try_emplace(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> shared() {
    std::lock_guard lk(state_mu_);
    auto [it, inserted] = state_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::make_shared<T>();
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lk(state_mu_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // The plug-in registered under a name, or nullptr.
  Plugin* plugin(const std::string& name) const;

  struct Impl;  // internal

 private:
  friend class Builder;
  explicit App(Context ctx);
  Context ctx_;
  PointerPress last_press_;
  mutable std::mutex state_mu_;
  std::map<std::type_index, std::any> state_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework
