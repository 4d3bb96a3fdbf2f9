/*
 * Starts side programs for pages and opens addresses, files and folders. A spawn call is checked,
 * resolved against the spawn scope and entered in the shared Children table, then run on a
 * detached thread that answers once and reports output and end on the page's channel. An open call
 * is judged by decide_open before a program is launched for it. setup must run before the first
 * call, because it creates the scope and the pattern; shutdown closes the table to new programs
 * and ends the running ones.
 */
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include "framework/acl/scope.hpp"
#include "framework/asset/asset_server.hpp"
#include "framework/plugins/plugin_util.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/plugins/shell_open.hpp"
#include "process/process.hpp"

namespace framework::plugins {

namespace {

// The suffix must be given in lower case, as only the other text is folded.
bool ends_with_ci(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  return true;
}

}  // namespace

// The checks run from text to disk: the pattern first, then the form of the target, then the
// permission to run, and last the file's type and mode. The action stays Refuse until a branch
// changes it, so an early return refuses by default.
OpenDecision decide_open(const std::string& target, const re2::RE2& pattern,
                         const std::function<bool(const std::string&)>& may_run) {
  OpenDecision d;
  d.target = target;
  // PartialMatch searches anywhere in the target, so a pattern that must cover the whole text
  // needs its own anchors.
  if (!pattern.ok() || !RE2::PartialMatch(target, pattern)) {
    d.error = "not allowed to open: " + target;
    return d;
  }
  std::string path;
  if (target.rfind("file://", 0) == 0) {
    auto decoded = asset::percent_decode(target.substr(7));
    if (!decoded || decoded->empty() || (*decoded)[0] != '/') {
      d.error = "not allowed to open: " + target;
      return d;
    }
    path = *decoded;
  } else if (target[0] == '/') {
    path = target;
  } else if (target.size() > 2 && target[1] == ':' && target[2] == '\\') {
    d.error = "not available on this system: " + target;
    return d;
  } else {
    d.action = OpenAction::Link;
    return d;
  }
  auto norm = acl::normalize_absolute(path);
  if (!norm) {
    d.error = "not allowed to open: " + target;
    return d;
  }
  d.target = *norm;
  // Asked with the normalised path, and before the mode checks, since a launcher has the execute
  // bit that would get it refused below.
  if (may_run && may_run(*norm)) {
    d.action = OpenAction::Run;
    return d;
  }
  struct stat st {};
  if (::stat(norm->c_str(), &st) != 0) {
    d.error = "no such file or folder: " + *norm;
    return d;
  }
  // Folders must be settled before the mode test, as they normally carry execute bits too.
  if (S_ISDIR(st.st_mode)) {
    d.action = OpenAction::OpenPath;
    return d;
  }
  // Any one of the three execute bits is enough: 0755 is refused, 0644 passes.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) || ends_with_ci(*norm, ".desktop")) {
    d.error = "refusing to open a program or special file: " + *norm;
    return d;
  }
  d.action = OpenAction::OpenPath;
  return d;
}

namespace {

// The side programs started for the pages, so they can be ended with the application.
struct Children {
  // Guards the map, the counter and the ending flag.
  std::mutex mu;
  // Signalled after an entry is removed, so that end_children can stop waiting once the map is
  // empty.
  std::condition_variable cv;
  std::map<uint64_t, pid_t> running;  // id -> pid (0 until started)
  uint64_t next = 1;
  bool ending = false;
};

class ShellPlugin : public Plugin {
 public:
  // The table is shared because the detached threads hold it too and may outlive the plug-in.
  explicit ShellPlugin(ShellOptions o) : options_(std::move(o)), children_(std::make_shared<Children>()) {}

  std::string name() const override { return "shell"; }

  void setup(App& app) override {
    const auto& ctx = app.context();
    std::string pattern;
    if (auto s = ctx.plugins.find("shell"); s != ctx.plugins.end() && s->is_object()) {
      if (auto o = s->find("open"); o != s->end() && o->is_string()) pattern = o->get<std::string>();
    }
    // Without a configured pattern nothing may be opened.
    if (!pattern.empty()) {
      open_pattern_ = std::make_shared<re2::RE2>(pattern);
      // Fails at startup, so a mistyped pattern is noticed then and not at the first open.
      if (!open_pattern_->ok()) throw std::runtime_error("shell: invalid open pattern: " + open_pattern_->error());
    }
    spawn_scope_ = std::make_shared<acl::SpawnScope>(acl::SpawnScope::desktop(ctx.external_bin));
    exe_dir_ = app.exe_dir().string();
  }

  void shutdown(App&) override { end_children(children_); }

  bool invoke(const std::string& command, const nlohmann::json& args, Reply reply, const CallContext& ctx) override {
    if (command == "spawn") {
      spawn(args, std::move(reply), ctx);
      return true;
    }
    if (command == "open") {
      open(args, std::move(reply), ctx);
      return true;
    }
    return false;
  }

 private:
  void spawn(const nlohmann::json& args, Reply reply, const CallContext& ctx) {
    std::string err;
    auto program = text_arg(args, "program", &err);
    if (!program) return refuse(reply, err);
    if (auto a = args.find("args"); a != args.end() && !a->is_null() && !a->is_array() && !a->is_string())
      return refuse(reply, "invalid args: `args` must be a list or a string");
    nlohmann::json opts = args.contains("options") && args["options"].is_object() ? args["options"]
                                                                                    : nlohmann::json::object();
    auto sidecar = opt_bool(opts, "sidecar", false, &err);
    if (!sidecar) return refuse(reply, err);
    auto channel = channel_arg(args, &err);
    if (!channel) return refuse(reply, err);
    auto plan = spawn_scope_->resolve(*program, *sidecar, exe_dir_, &err);
    if (!plan) return refuse(reply, err);
    // Looked up early so that a missing program is answered at once, before an entry or a thread
    // exists.
    if (process::find_program(plan->argv[0]).empty())
      return refuse(reply, "failed to start " + *program + ": " + plan->argv[0] + " was not found");

    uint64_t id;
    {
      // The flag is tested and the entry made under one lock. A program is thus either in the
      // table before shutdown begins or refused.
      std::lock_guard lk(children_->mu);
      if (children_->ending) return refuse(reply, "the application is ending");
      id = children_->next++;
      children_->running[id] = 0;
    }
    App* app = ctx.app;
    auto children = children_;
    std::string chan = *channel;
    auto argv = plan->argv;
    // The thread lives as long as the side program (the media service: the application's
    // whole run); the call's reply is held only until the start is answered.
    std::thread([app, children, chan, argv, id, reply = std::move(reply)]() mutable {
      // Emptied once the call is answered, so the later failure paths can tell whether an answer
      // is still owed.
      std::optional<Reply> pending(std::move(reply));
      reply = Reply{};
      try {
        process::Options o;
        o.argv = argv;
        // Ended by the kernel should this process die without shutting down (a crash, a
        // kill): a side program never stays behind. This thread waits in run() until
        // the child ends, so the child is not ended early by the thread's end.
        o.end_with_parent = true;
        // The pid is stored before the page gets its answer, so shutdown can already reach a
        // program the page knows of.
        o.on_start = [&](pid_t pid) {
          {
            std::lock_guard lk(children->mu);
            children->running[id] = pid;
          }
          pending->ok(to_json({{"pid", pid}}));
          pending.reset();
        };
        o.on_stdout_line = [&](std::string_view line) { send_on_channel(app, chan, "Stdout", std::string(line)); };
        o.on_stderr_line = [&](std::string_view line) { send_on_channel(app, chan, "Stderr", std::string(line)); };
        // Blocks until the program has ended; the callbacks above use this thread's locals by
        // reference.
        process::Result r = process::run(o);
        {
          std::lock_guard lk(children->mu);
          children->running.erase(id);
        }
        children->cv.notify_all();
        if (!r.started) {
          if (pending) pending->fail("failed to start " + argv[0] + ": " + r.error);
          pending.reset();
          // The page gets the failure twice: as the call's answer and as an event on its channel.
          send_on_channel(app, chan, "Error", r.error);
          return;
        }
        // The field that does not apply is sent as null: a normal exit with code 0 and no signal
        // gives {"code": 0, "signal": null}.
        nlohmann::json code = r.exit_code >= 0 ? nlohmann::json(r.exit_code) : nlohmann::json(nullptr);
        nlohmann::json sig = r.term_signal ? nlohmann::json(r.term_signal) : nlohmann::json(nullptr);
        send_on_channel(app, chan, "Terminated", {{"code", code}, {"signal", sig}});
      } catch (const std::exception& e) {
        std::fprintf(stderr, "side program: %s\n", e.what());
        if (pending) pending->fail(std::string("failed to start ") + argv[0] + ": " + e.what());
        pending.reset();
        std::lock_guard lk(children->mu);
        // The entry has to go on this path too, or shutdown would wait its full time for a program
        // that is gone.
        children->running.erase(id);
        children->cv.notify_all();
      }
    }).detach();
  }

  // Ends every side program: a termination request first (so it can clean up), then a kill.
  static void end_children(const std::shared_ptr<Children>& c) {
    // The waits below release this lock, which the program threads need to remove their entries.
    std::unique_lock lk(c->mu);
    c->ending = true;
    for (auto& [id, pid] : c->running)
      if (pid > 0) ::kill(pid, SIGTERM);
    // Returns as soon as the table is empty. Otherwise what is left after 3 seconds is killed and
    // given 1 more, so shutdown waits here for about 4 seconds at most.
    if (!c->cv.wait_for(lk, std::chrono::seconds(3), [&] { return c->running.empty(); })) {
      for (auto& [id, pid] : c->running)
        if (pid > 0) ::kill(pid, SIGKILL);
      c->cv.wait_for(lk, std::chrono::seconds(1), [&] { return c->running.empty(); });
    }
  }

  void open(const nlohmann::json& args, Reply reply, const CallContext&) {
    std::string err;
    auto target = text_arg(args, "path", &err);
    if (!target) return refuse(reply, err);
    if (auto w = args.find("with"); w != args.end() && !w->is_null())
      return refuse(reply, "opening with a named program is not supported");
    // Handles the empty target here, as well as the case where no pattern was configured.
    if (target->empty() || !open_pattern_) return refuse(reply, "not allowed to open: " + *target);
    OpenDecision d = decide_open(*target, *open_pattern_, options_.may_run);
    if (d.action == OpenAction::Refuse) return refuse(reply, d.error);
    std::vector<std::string> argv;
    if (d.action == OpenAction::Run) {
      argv = {d.target};
    } else {
      if (process::find_program("xdg-open").empty())
        return refuse(reply, "cannot open " + d.target + ": xdg-open is not installed");
      // The target is passed as one argument without a shell, so spaces or quotes in it need no
      // escaping.
      argv = {"xdg-open", d.target};
    }
    // The opener may stay until the program it started ends: it runs on a thread of its own.
    std::thread([argv]() {
      try {
        process::Options o;
        o.argv = argv;
        // The opener's output is discarded.
        o.on_stdout_line = [](std::string_view) {};
        o.on_stderr_line = [](std::string_view) {};
        auto r = process::run(o);
        if (!r.started) std::fprintf(stderr, "open failed: %s\n", r.error.c_str());
      } catch (...) {
      }
    }).detach();
    // Sent without waiting for the opener, so null means the request was accepted; a failed start
    // shows up on stderr only.
    answer(reply, nullptr);
  }

  ShellOptions options_;
  std::shared_ptr<Children> children_;
  // Null when no pattern is configured, which makes open refuse everything.
  std::shared_ptr<re2::RE2> open_pattern_;
  std::shared_ptr<acl::SpawnScope> spawn_scope_;
  std::string exe_dir_;
};

}  // namespace

PluginPtr shell_plugin(ShellOptions options) { return std::make_unique<ShellPlugin>(std::move(options)); }

}  // namespace framework::plugins
