// Watching files and folders for changes (inotify).
//
// Each watcher has a thread of its own that reports events until stop() or the
// destructor. Events name what happened to which path:
//   "create"  a file or folder appeared (created, or moved in)
//   "modify"  a file's content changed (reported once per batch of writes)
//   "remove"  a file or folder went away (deleted, or moved out)
// With `recursive`, folders below the watched ones are watched too, including
// folders created later.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace framework::plugins {

struct WatchEvent {
  std::string kind;  // "create", "modify", "remove"
  bool is_dir = false;
  std::string path;
};

class DirWatcher {
 public:
  using Callback = std::function<void(const std::vector<WatchEvent>& batch)>;

  // Starts watching. Returns nullptr and sets `error` when a path cannot be watched.
  static std::unique_ptr<DirWatcher> start(const std::vector<std::string>& paths, bool recursive, Callback cb,
                                           std::string* error);
  ~DirWatcher();
  DirWatcher(const DirWatcher&) = delete;
  DirWatcher& operator=(const DirWatcher&) = delete;

  // Stops and joins the thread. Idempotent; no callback runs after it returns.
  void stop();

  struct Impl;

 private:
  explicit DirWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::plugins
