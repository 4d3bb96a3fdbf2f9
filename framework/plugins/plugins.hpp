// The framework's plug-ins that the pages call, and the state they share.
//
// Commands and arguments (camelCase keys; "?" marks optional ones). Events of a
// long-running call go to the event name the page passes as `onEvent` (letters,
// digits and "_:/.-"), each as {"event": <kind>, "data": <value>}; the page
// listens to that name before it calls.
//
//  shell      spawn {program, args?, options?: {sidecar}, onEvent} -> {"pid": n}
//               events "Stdout" / "Stderr" (data: the line), "Terminated"
//               (data: {code, signal}), "Error" (data: text)
//             open {path, with?} -> null
//  process    exit {code?}, restart
//  fs         exists {path}, read_text_file {path}, write_text_file {path, data, options?: {append, create}},
//             read_dir {path} -> [{name, isDirectory, isFile, isSymlink}], mkdir {path, options?: {recursive}},
//             copy_file {fromPath, toPath}, stat / lstat {path},
//             watch {paths, options?: {recursive}, onEvent} -> rid (events "Change", data: [{kind, isDir, path}]),
//             unwatch {rid}. Every path may be given relative to options.baseDir (a base folder name
//             or number, see paths.hpp); it must end up absolute.
//  resources  close {rid}
//  dialog     open {options?: {directory, multiple, title, defaultPath, filters: [{name, extensions}]}}
//               -> null | path | [paths];  save {options?: {title, defaultPath, filters}} -> null | path
//  path       resolve {paths}, resolve_directory {directory, path?}, join {paths}, normalize {path},
//             dirname {path}, basename {path, ext?}, extname {path}, is_absolute {path}
//  os         platform -> "linux" (also arch, family, os_type, version, locale, exe_extension)
//  app        name, version, identifier, framework_version, bundle_type
//  window     close, minimize, maximize, unmaximize, is_maximized, set_fullscreen {value},
//             start_dragging, internal_toggle_maximize, set_size {value: {width, height}}, and queries
//  event      listen {event, handler} -> handler, unlisten, emit {event, payload?}, emit_to {target?, event, payload?}
//  updater    check -> null | {rid, currentVersion, version, date, body, rawJson}
//             download_and_install {rid?, onEvent} -> null; events "Started" (data: {contentLength}),
//             "Progress" (data: {chunkLength}), "Finished"
//  asset      no commands: serves the asset scope (window.__MORVANE__.assetBase), admits drops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/core/plugin.hpp"

namespace framework::plugins {

// Long-lived objects the pages hold by a number (file watchers).
class ResourceTable {
 public:
  struct Resource {
    virtual ~Resource() = default;
    virtual void close() = 0;
  };
  uint32_t add(std::shared_ptr<Resource> r);
  // false when there is no such resource.
  bool close(uint32_t rid);
  void close_all();

 private:
  std::mutex mu_;
  uint32_t next_ = 1;
  std::map<uint32_t, std::shared_ptr<Resource>> items_;
};

struct ShellOptions {
  // Paths that "open" may run rather than hand to the default application
  // (the launcher scripts of the browser clones). Unset: none.
  std::function<bool(const std::string& path)> may_run;
};

PluginPtr shell_plugin(ShellOptions options = {});
PluginPtr process_plugin();
PluginPtr updater_plugin();
PluginPtr fs_plugin();
PluginPtr resources_plugin();
PluginPtr dialog_plugin();
PluginPtr os_plugin();
PluginPtr app_plugin();
PluginPtr path_plugin();
PluginPtr event_plugin();
PluginPtr window_plugin();
PluginPtr asset_plugin();

}  // namespace framework::plugins
