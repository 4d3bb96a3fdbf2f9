// The application context: the read-only record the application is built from.
// Assembled once at start (see configuration/), then only read. The two scopes that
// grow at run time are not part of it: they are plug-in state (App::manage).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework {

struct Version {
  int major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release part after '-', empty if none
  std::string build;  // build metadata after '+', empty if none
  std::string text() const;
  // Semantic-version ordering (build metadata ignored). Negative, zero or positive.
  static int compare(const Version& a, const Version& b);
  // Throws std::invalid_argument with a clear text on a malformed version.
  static Version parse(const std::string& text);
};

struct WindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // page of the compiled-in pages
  std::string title;
  int width = 800, height = 600;           // logical pixels before maximising
  int min_width = 0, min_height = 0;       // 0: none
  int max_width = 0, max_height = 0;       // 0: none
  bool center = false;
  bool maximized = false;
  bool decorations = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, focusable = true;
  // true: the web view handles drops itself. false: drops reach the pages only as
  // native drag-and-drop events with paths and position.
  bool drag_drop_enabled = false;
  bool fullscreen = false, transparent = false, always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
  bool shadow = true;
  bool incognito = false, zoom_hotkeys_enabled = false;
};

struct PackageInfo {
  std::string name, version, crate_name, authors, description;
};

struct Context {
  // Identity.
  std::string product_name;
  std::string version_text;
  Version version;
  std::string identifier;

  std::vector<WindowSettings> windows;

  // Content security policy: directive -> one space-separated text of sources, in emit order.
  std::vector<std::pair<std::string, std::string>> csp;

  std::vector<std::string> capabilities;  // names of the capabilities granted

  std::string dev_url;          // development server; never contacted by a release build
  std::string frontend_dist;    // pages' build folder relative to the configuration

  std::vector<std::string> icons;
  std::vector<std::string> external_bin;  // "binaries/vellmark", ... beside the executable

  // Plug-in settings by plug-in name ("updater": {"endpoints": [...], "pubkey": "..."},
  // "shell": {"open": "..."}).
  nlohmann::json plugins = nlohmann::json::object();

  // Settings that are not part of any plug-in's JSON (web-service hosts, ...), by name.
  nlohmann::json settings = nlohmann::json::object();

  PackageInfo package;

  const WindowSettings* window(const std::string& label) const {
    for (const auto& w : windows)
      if (w.label == label) return &w;
    return nullptr;
  }
  // The policy as one header value: "directive sources; directive sources".
  std::string csp_text() const;
};

// The single-instance socket path: "/tmp/" + identifier with '.' and '-' as '_' + "_si.sock".
std::string single_instance_socket_path(const std::string& identifier);
// The same name in the user's runtime folder (the value of XDG_RUNTIME_DIR) when that is an
// absolute path to a folder of this user that nobody else may enter, where no other user
// can take the name first; else the path above in the shared "/tmp".
std::string single_instance_socket_path(const std::string& identifier, const char* runtime_dir);

}  // namespace framework
