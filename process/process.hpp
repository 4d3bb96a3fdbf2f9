// Child processes for the whole repository.
//
// A child is started from an argument vector (never through a shell), with
// standard input from /dev/null (or a descriptor the caller hands over) and only
// its three standard descriptors open.
// Standard output and standard error are pipes, each drained by a thread of
// its own; callers either collect them whole or receive them line by line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace process {

// The runs of one piece of work (a job of a service) that end together. A thread
// takes part through GroupScope; run() counts every child it starts on that
// thread in the group. cancel() kills (SIGKILL) the group's running children, and
// run() starts no new child in a cancelled group (its result says `cancelled`).
class Group {
 public:
  void cancel();
  bool cancelled() const;

 private:
  friend struct GroupAccess;
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::set<pid_t> children_;
};

// The group of the calling thread; null when it takes part in none.
std::shared_ptr<Group> current_group();

// Makes `group` the calling thread's group until the scope ends.
class GroupScope {
 public:
  explicit GroupScope(std::shared_ptr<Group> group);
  ~GroupScope();
  GroupScope(const GroupScope&) = delete;
  GroupScope& operator=(const GroupScope&) = delete;

 private:
  std::shared_ptr<Group> previous_;
};

// `fn`, to be run on another thread in the calling thread's group (for work that
// a job hands to threads of its own).
template <typename Fn>
auto in_current_group(Fn fn) {
  return [group = current_group(), fn = std::move(fn)]() mutable {
    GroupScope scope(group);
    return fn();
  };
}

// Receives one line, without its terminator. Called from a reader thread.
using LineFn = std::function<void(std::string_view line)>;
// Receives bytes of a stream as they were read, unchanged. Called from a reader thread.
using BytesFn = std::function<void(std::string_view bytes)>;

struct Options {
  // argv[0] is the program: a path, or a bare name looked up on PATH.
  std::vector<std::string> argv;
  // Kill the child (SIGKILL) when it runs longer than this.
  std::optional<std::chrono::milliseconds> deadline;
  // Line callbacks. When one is set, that stream is not collected.
  LineFn on_stdout_line;
  LineFn on_stderr_line;
  // Lines end at '\r' as well as at '\n' (ffmpeg rewrites its status line with '\r').
  // Empty lines are not reported.
  bool split_at_cr = false;
  // Extra environment entries ("NAME=value") on top of the current environment.
  std::vector<std::string> env;
  // Working folder of the child; empty keeps ours.
  std::string cwd;
  // Called once with the child's id right after it started (from the calling thread),
  // for callers that must signal a long-running child themselves.
  std::function<void(pid_t pid)> on_start;
  // Raw callbacks, for callers with line rules of their own: when one is set, that
  // stream's bytes are handed over as read (no cutting, nothing dropped) and its line
  // callback is not used; the stream is not collected.
  BytesFn on_stdout_bytes;
  BytesFn on_stderr_bytes;
  // A descriptor that becomes the child's standard input in place of /dev/null (the
  // read end of a pipe that the caller feeds, for example). run() takes it over: it
  // is closed in this process once the child has started or could not be started,
  // so the child sees the end of its input when the caller closes its write end.
  int stdin_fd = -1;
  // The kernel ends the child (SIGTERM) when the thread that started it ends, which for a
  // caller that waits in run() is the end of this process however it ends (a crash, a
  // kill): a side program never outlives the program it serves.
  bool end_with_parent = false;
  // Descriptors of this process that the child keeps open under the same numbers
  // (files handed over as "/dev/fd/<n>"). Each must be above 2; they stay open
  // here: the caller closes them.
  std::vector<int> inherit_fds;
  // The group the child counts in; null: the calling thread's (current_group()).
  std::shared_ptr<Group> group;
};

struct Result {
  bool started = false;     // false: the program could not be started (see `error`)
  std::string error;        // why it could not be started
  int exit_code = -1;       // exit status; -1 when ended by a signal or not started
  int term_signal = 0;      // the signal that ended it, if any
  bool timed_out = false;   // the deadline killed it
  bool cancelled = false;   // its group was cancelled (before the start, or while it ran)
  std::string out;          // collected standard output (when no line callback was given)
  std::string err;          // collected standard error (when no line callback was given)

  bool ok() const { return started && exit_code == 0; }
};

// Runs a child to its end. Line callbacks have returned before this returns.
Result run(const Options& options);

// Looks a program name up on PATH the way execvp would; empty when not found.
// A name with a '/' is returned unchanged when it is executable.
std::string find_program(std::string_view name);

// From now on the kernel ends every child that run() starts with `signal` when the
// thread that started it ends; for a caller that waits in run() that is the end of
// this process however it ends (a crash, SIGKILL). For a service: nothing it has
// started outlives it. (Options::end_with_parent asks the same for one child, with SIGTERM.)
void end_children_with_parent(int signal);

// Kills (SIGKILL) every child that run() has started and that is still running.
// Meant for a service that is stopping: nothing it started keeps writing.
void kill_all_children();

// Number of children currently running under run().
size_t running_children();

}  // namespace process
