// Single instance: the first launch listens on a local socket; a later launch hands its
// arguments and working folder over to it and ends with status 0.
//
// Protocol: the later launch sends one line of JSON {"args": [...], "cwd": "..."}; the
// running instance answers "ok\n" and hands both to its callback.
//
// A socket file that nobody answers on (left by a crashed run) is removed and replaced.
// A file at the path that belongs to another user, or that cannot be replaced, never
// blocks a start: the launch goes on without the hand-over.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "framework/core/plugin.hpp"

namespace framework {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstanceListener {
 public:
  ~SingleInstanceListener();  // stops listening and removes the socket file it created
  SingleInstanceListener(const SingleInstanceListener&) = delete;
  SingleInstanceListener& operator=(const SingleInstanceListener&) = delete;
  const std::string& path() const { return path_; }

 private:
  friend struct SingleInstance;
  SingleInstanceListener() = default;
  void serve();
  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::function<void(Launch)> on_launch_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct SingleInstance {
  enum class Outcome {
    HandedOver,   // another instance took the launch: end this process with status 0
    Primary,      // this process listens: `listener` is set
    Unavailable,  // the path cannot be used (foreign or unusable file): go on without
  };
  struct Result {
    Outcome outcome = Outcome::Unavailable;
    std::unique_ptr<SingleInstanceListener> listener;
    std::string detail;  // why Unavailable
  };

  // Hands `launch` over to the instance listening at `path`, or becomes that instance.
  // on_launch runs on the listener's thread, once per later launch.
  static Result claim(const std::string& path, const Launch& launch, std::function<void(Launch)> on_launch,
                      std::chrono::milliseconds answer_timeout = std::chrono::milliseconds(3000));
};

class App;
using SingleInstanceCallback = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;

// The plug-in "single-instance": claims the socket of the context's identifier (in the
// user's runtime folder when XDG_RUNTIME_DIR names a usable one, else in /tmp) in its
// set-up (a later launch ends there with status 0, before any window opens) and calls
// `callback` on the main thread for every later launch.
PluginPtr single_instance_plugin(SingleInstanceCallback callback);

}  // namespace framework
