#include "process.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace process {
namespace {

std::mutex g_children_mu;
std::set<pid_t> g_children;
std::atomic<int> g_death_signal{0};

thread_local std::shared_ptr<Group> t_group;

// Reads a pipe to its end, cutting lines or collecting everything.
void drain(int fd, const BytesFn& on_bytes, const LineFn& on_line, bool split_at_cr, std::string* sink) {
  char buf[65536];  // large reads: media piped through the callbacks pass in few calls
  std::string line;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    if (on_bytes) {
      on_bytes(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (!on_line) {
      sink->append(buf, static_cast<size_t>(n));
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n' || (split_at_cr && c == '\r')) {
        if (!line.empty()) on_line(line);
        line.clear();
      } else if (c != '\r') {
        line.push_back(c);
      }
    }
  }
  if (!on_bytes && on_line && !line.empty()) on_line(line);
  ::close(fd);
}

// Closes every descriptor from 3 up, except those in `keep` (sorted, each above 2).
void close_all_but(const int* keep, size_t count) {
  unsigned from = 3;
  for (size_t i = 0; i < count; ++i) {
    const unsigned k = static_cast<unsigned>(keep[i]);
    if (k < from) continue;
    if (k > from) ::close_range(from, k - 1, 0);
    from = k + 1;
  }
  ::close_range(from, ~0U, 0);
}

// Starts a child with fork and exec, for what posix_spawn cannot set up: the child asks the
// kernel for `death_signal` (0: nothing) when its parent ends, and may keep `keep_fd`.
// Between fork and exec only async-signal-safe calls are made. Answers 0 and the child's
// id, or the error number.
int fork_exec(const std::string& program, char* const* argv, char* const* envp, int in_fd, int out_fd, int err_fd,
              const std::string& cwd, const sigset_t& defaults, int death_signal, std::vector<int> keep_fds,
              pid_t* pid_out) {
  int report[2];  // the child writes its errno here when exec fails; exec closes it
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const std::vector<int> handed = keep_fds;  // before the report pipe joins the kept ones
  keep_fds.push_back(report[1]);
  std::sort(keep_fds.begin(), keep_fds.end());
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  if (pid == 0) {
    auto fail = [&](int e) {
      while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    };
    if (death_signal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);  // the parent ended before the request took effect
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sigismember(&defaults, sig) == 1) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
    if (in < 0) fail(errno);
    if (::dup2(in, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
    // Everything else stays here; the report pipe closes on exec by itself.
    close_all_but(keep_fds.data(), keep_fds.size());
    for (int fd : handed)
      if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail(errno);
    ::execve(program.c_str(), argv, envp);
    fail(errno);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return child_errno;
  }
  *pid_out = pid;
  return 0;
}

std::vector<char*> c_argv(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

struct GroupAccess {
  // Counts a started child in the group; false (and nothing counted) when the group
  // has been cancelled. Called with the group's lock held by `lock`.
  static std::mutex& mu(Group& g) { return g.mu_; }
  static bool cancelled(const Group& g) { return g.cancelled_; }
  static void add(Group& g, pid_t pid) { g.children_.insert(pid); }
  static void remove(Group& g, pid_t pid) {
    std::lock_guard lock(g.mu_);
    g.children_.erase(pid);
  }
};

void Group::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (pid_t pid : children_) ::kill(pid, SIGKILL);
}

bool Group::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::shared_ptr<Group> current_group() { return t_group; }

GroupScope::GroupScope(std::shared_ptr<Group> group) : previous_(std::move(t_group)) { t_group = std::move(group); }

GroupScope::~GroupScope() { t_group = std::move(previous_); }

void end_children_with_parent(int signal) { g_death_signal = signal; }

std::string find_program(std::string_view name) {
  if (name.empty()) return {};
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return executable(p) ? p : std::string{};
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
    if (executable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return {};
}

Result run(const Options& options) {
  Result res;
  // The caller's input descriptor is ours from here on, whatever happens.
  struct InputGuard {
    int fd;
    ~InputGuard() {
      if (fd >= 0) ::close(fd);
    }
  } input{options.stdin_fd};
  if (options.argv.empty()) {
    res.error = "no program given";
    return res;
  }
  for (int fd : options.inherit_fds) {
    if (fd <= 2) {
      res.error = "a descriptor handed to a child must be above 2";
      return res;
    }
  }
  const std::shared_ptr<Group> group = options.group ? options.group : current_group();
  if (group && group->cancelled()) {
    res.cancelled = true;
    res.error = "cancelled";
    return res;
  }
  std::string program = find_program(options.argv[0]);
  if (program.empty()) {
    res.error = "exec: \"" + options.argv[0] + "\": executable file not found";
    return res;
  }

  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    res.error = std::strerror(errno);
    return res;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    res.error = std::strerror(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return res;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (input.fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, input.fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // Whatever else is open in this process (sockets, the store, lock files) stays here.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGHUP);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = options.argv;
  args[0] = program;
  auto argv = c_argv(args);

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) env_store.emplace_back(*e);
  for (const auto& extra : options.env) {
    auto eq = extra.find('=');
    std::string prefix = extra.substr(0, eq + 1);
    std::erase_if(env_store, [&](const std::string& s) { return s.rfind(prefix, 0) == 0; });
    env_store.push_back(extra);
  }
  auto envp = c_argv(env_store);

  pid_t pid = -1;
  int rc;
  const int death_signal = g_death_signal != 0 ? g_death_signal.load() : options.end_with_parent ? SIGTERM : 0;
  bool cancelled_before = false;
  {
    // Hold the registry lock across the spawn so kill_all_children() never misses a child,
    // and the group's so that a cancel either sees the child or comes before its start.
    std::lock_guard lock(g_children_mu);
    std::unique_lock<std::mutex> group_lock;
    if (group) group_lock = std::unique_lock<std::mutex>(GroupAccess::mu(*group));
    if (group && GroupAccess::cancelled(*group)) {
      cancelled_before = true;
      rc = ECANCELED;
    } else if (death_signal != 0 || !options.inherit_fds.empty()) {
      rc = fork_exec(program, argv.data(), envp.data(), input.fd, out_pipe[1], err_pipe[1], options.cwd, def,
                     death_signal, options.inherit_fds, &pid);
    } else {
      rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    }
    if (rc == 0) {
      g_children.insert(pid);
      if (group) GroupAccess::add(*group, pid);
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (input.fd >= 0) {
    ::close(input.fd);
    input.fd = -1;
  }
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    res.cancelled = cancelled_before;
    res.error = cancelled_before ? std::string("cancelled") : "fork/exec " + program + ": " + std::strerror(rc);
    return res;
  }
  res.started = true;
  if (options.on_start) {
    try {
      options.on_start(pid);
    } catch (...) {
    }
  }

  std::thread out_reader(drain, out_pipe[0], std::cref(options.on_stdout_bytes), std::cref(options.on_stdout_line),
                         options.split_at_cr, &res.out);
  std::thread err_reader(drain, err_pipe[0], std::cref(options.on_stderr_bytes), std::cref(options.on_stderr_line),
                         options.split_at_cr, &res.err);

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool timed_out = false;
  std::thread watchdog;
  if (options.deadline) {
    watchdog = std::thread([&] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, *options.deadline, [&] { return done; })) {
        timed_out = true;
        ::kill(pid, SIGKILL);
      }
    });
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(g_children_mu);
    g_children.erase(pid);
  }
  if (group) {
    GroupAccess::remove(*group, pid);
    res.cancelled = group->cancelled();
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  // The child is gone; a grandchild that kept the pipes open would hold the readers,
  // so they are joined only after the child itself has been reaped.
  out_reader.join();
  err_reader.join();

  res.timed_out = timed_out;
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    res.term_signal = WTERMSIG(status);
  }
  return res;
}

void kill_all_children() {
  std::lock_guard lock(g_children_mu);
  for (pid_t pid : g_children) ::kill(pid, SIGKILL);
}

size_t running_children() {
  std::lock_guard lock(g_children_mu);
  return g_children.size();
}

}  // namespace process
