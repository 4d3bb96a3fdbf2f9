// The file-system plug-in: every path is checked against the file-system scope
// (configured resource folder + run-time admissions) before anything touches it,
// and the form the check admitted (links resolved as the check saw them) is the one
// used, opened without following any link, so a link swapped in after the check
// leads nowhere. Messages name the normalised path.
#include <sys/stat.h>

#include "framework/acl/scope.hpp"
#include "framework/plugins/fs_args.hpp"
#include "framework/plugins/fs_ops.hpp"
#include "framework/plugins/fs_watch.hpp"
#include "framework/plugins/paths.hpp"
#include "framework/plugins/plugin_util.hpp"
#include "framework/plugins/plugins.hpp"

namespace framework::plugins {
namespace {

// Lets the shared ResourceTable own a running watcher. Closing stops it, and the DirWatcher
// destructor may stop it again without harm because stopping happens once.
class WatchResource : public ResourceTable::Resource {
 public:
  explicit WatchResource(std::unique_ptr<DirWatcher> w) : w_(std::move(w)) {}
  // Waits for the watcher's thread to finish, unless it is called from that thread's own callback.
  void close() override { w_->stop(); }

 private:
  std::unique_ptr<DirWatcher> w_;
};

// Times are whole milliseconds since the epoch with the rest of the nanoseconds cut off: 5 s and
// 250000000 ns give 5250. `birthtime` is null because `struct stat` has no such field. `readonly`
// means that nobody has a write bit: 0444 & 0222 is 0, so true, while 0644 & 0222 leaves 0200, so
// false. It says nothing about what this process may do.
nlohmann::json stat_json(const struct stat& st) {
  auto ms = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000; };
  return {{"isFile", S_ISREG(st.st_mode)},
          {"isDirectory", S_ISDIR(st.st_mode)},
          {"isSymlink", S_ISLNK(st.st_mode)},
          {"size", static_cast<long long>(st.st_size)},
          {"mtime", ms(st.st_mtim)},
          {"atime", ms(st.st_atim)},
          {"birthtime", nullptr},
          {"readonly", (st.st_mode & 0222) == 0},
          {"mode", st.st_mode},
          {"uid", st.st_uid},
          {"gid", st.st_gid}};
}

class FsPlugin : public Plugin {
 public:
  std::string name() const override { return "fs"; }

  // Must succeed before any command runs: `checked` dereferences `scopes_` and hands `env_` to the
  // path resolution. A scope that cannot be configured throws, so the plug-in does not start with
  // a half-built scope.
  void setup(App& app) override {
    scopes_ = app.shared<acl::Scopes>();
    env_.identifier = app.context().identifier;
    env_.resource_dir = app.exe_dir().string();
    if (auto e = acl::configure_fs_global(scopes_->fs, env_.resource_dir))
      throw std::runtime_error("fs: cannot configure the resource folder: " + *e);
  }

  // Closes the whole shared table, not just the watchers. A watcher's callback holds a plain App
  // pointer, so its thread has to end while the app still exists.
  void shutdown(App& app) override { app.shared<ResourceTable>()->close_all(); }

  // Returns false, without replying, for a name not in `known`. In the other cases it returns true
  // and the outcome, good or bad, goes through `reply`.
  bool invoke(const std::string& command, const nlohmann::json& args, Reply reply, const CallContext& ctx) override {
    // Has to list the same names as the branches of `run`: a command added only there would never
    // be reached.
    static const char* const known[] = {"exists", "read_text_file", "write_text_file", "read_dir", "mkdir",
                                        "copy_file", "stat", "lstat", "watch", "unwatch"};
    if (std::find(std::begin(known), std::end(known), command) == std::end(known)) return false;
    App* app = ctx.app;
    if (!app) return refuse(reply, "no application"), true;
    // Command, arguments and reply are captured by value, so the work does not depend on the
    // caller's objects once `invoke` has returned. `this` and `app` are plain pointers and must
    // outlive it.
    auto work = [this, command, args, reply, app]() {
      try {
        run(command, args, reply, app);
      } catch (const std::exception& e) {
        // Turns an exception from JSON handling or memory allocation into a refusal, so the caller
        // still gets an answer and nothing is thrown out of the spawned work.
        refuse(reply, e.what());
      }
    };
    app->spawn(std::move(work));
    return true;
  }

 private:
  // The checked place: `path` for messages, `open` to be opened without following links.
  std::optional<ScopedPlace> checked(const nlohmann::json& args, const char* key, std::string* error,
                                     bool entry = false) {
    return scoped_place(scopes_->fs, args, key, env_, error, entry);
  }

  // Each branch checks its paths first, then calls fsops with the `open` form and uses `path` in
  // messages. A branch ends by returning right after its single answer or refusal; falling through
  // would reply twice.
  void run(const std::string& command, const nlohmann::json& args, const Reply& reply, App* app) {
    std::string err;
    // Missing options, or options that are not an object, count as an empty object, so the
    // defaults apply. The path check reads `baseDir` from `args` itself, not from this copy.
    nlohmann::json opts = args.contains("options") && args["options"].is_object() ? args["options"]
                                                                                    : nlohmann::json::object();
    if (command == "exists") {
      auto p = checked(args, "path", &err);
      if (!p) return refuse(reply, err);
      return answer(reply, fsops::exists_at(p->open));
    }
    if (command == "read_text_file") {
      auto p = checked(args, "path", &err);
      if (!p) return refuse(reply, err);
      // A task table's text is hundreds of megabytes: the answer's JSON text is made straight
      // from the file's bytes, which go before it is sent, and what is no text is refused
      // rather than escaped at six bytes for one.
      std::string json;
      {
        std::string text;
        if (auto e = fsops::read_text_file_at(p->open, text))
          return refuse(reply, "failed to read file " + p->path + ": " + *e);
        if (auto e = fsops::text_file_json(text, json))
          return refuse(reply, "failed to read file " + p->path + ": " + *e);
      }
      // `json` already is JSON text, so it goes to the reply directly; passing it through `answer`
      // as a string value would quote and escape it a second time.
      return reply.ok(std::move(json));
    }
    if (command == "write_text_file") {
      auto p = checked(args, "path", &err);
      if (!p) return refuse(reply, err);
      const nlohmann::json* data = nullptr;
      // The loop does not stop at the first match, so when both keys hold strings `contents` wins
      // over `data`.
      for (const char* k : {"data", "contents"})
        if (auto it = args.find(k); it != args.end() && it->is_string()) data = &*it;
      if (!data) return refuse(reply, "invalid args: `data` must be a string");
      auto append = opt_bool(opts, "append", false, &err);
      auto create = opt_bool(opts, "create", true, &err);
      if (!append || !create) return refuse(reply, err);
      const std::string& text = data->get_ref<const std::string&>();
      // The braces fill WriteOptions in the order of its fields, append then create. Both are
      // bool, so swapping them would still compile.
      if (auto e = fsops::write_text_file_at(p->open, text, {*append, *create}))
        return refuse(reply, "failed to write file " + p->path + ": " + *e);
      return answer(reply, nullptr);
    }
    if (command == "read_dir") {
      auto p = checked(args, "path", &err);
      if (!p) return refuse(reply, err);
      std::vector<fsops::DirEntry> entries;
      if (auto e = fsops::read_dir_at(p->open, entries))
        return refuse(reply, "failed to read folder " + p->path + ": " + *e);
      nlohmann::json out = nlohmann::json::array();
      for (const auto& en : entries)
        out.push_back({{"name", en.name},
                       {"isDirectory", en.is_directory},
                       {"isFile", en.is_file},
                       {"isSymlink", en.is_symlink}});
      return answer(reply, out);
    }
    if (command == "mkdir") {
      auto p = checked(args, "path", &err);
      if (!p) return refuse(reply, err);
      auto recursive = opt_bool(opts, "recursive", false, &err);
      if (!recursive) return refuse(reply, err);
      mode_t mode = 0777;
      // A mode that is absent or not an integer leaves 0777. The mask keeps only the permission
      // bits: 493 is 0755 and stays so, while 01755 loses its sticky bit and becomes 0755.
      if (auto m = opts.find("mode"); m != opts.end() && m->is_number_integer())
        mode = static_cast<mode_t>(m->get<long long>() & 0777);
      if (auto e = fsops::make_dir_at(p->open, *recursive, mode))
        return refuse(reply, "failed to create folder " + p->path + ": " + *e);
      return answer(reply, nullptr);
    }
    if (command == "copy_file") {
      // Both ends are checked before anything is copied. They share one `options` object, so a
      // `baseDir` applies to each of them that is relative.
      auto from = checked(args, "fromPath", &err);
      if (!from) return refuse(reply, err);
      auto to = checked(args, "toPath", &err);
      if (!to) return refuse(reply, err);
      if (auto e = fsops::copy_file_at(from->open, to->open))
        return refuse(reply, "failed to copy " + from->path + " to " + to->path + ": " + *e);
      return answer(reply, nullptr);
    }
    if (command == "stat" || command == "lstat") {
      // lstat looks at a link itself: only the links of its folder are resolved.
      auto p = checked(args, "path", &err, command == "lstat");
      if (!p) return refuse(reply, err);
      struct stat st {};
      // The `own` flag has to match the `entry` flag given to `checked` above: the form made for
      // the entry itself goes with a stat of the entry itself.
      if (auto e = fsops::status_at(p->open, command == "lstat", st))
        return refuse(reply, "failed to get information on " + p->path + ": " + *e);
      return answer(reply, stat_json(st));
    }
    if (command == "watch") {
      std::vector<std::string> list;
      auto pv = args.find("paths");
      // A single string is taken as a list of one. An empty array passes here and is refused later
      // by DirWatcher::start with "nothing to watch".
      if (pv != args.end() && pv->is_string()) {
        list.push_back(pv->get<std::string>());
      } else if (pv != args.end() && pv->is_array()) {
        for (const auto& v : *pv) {
          if (!v.is_string()) return refuse(reply, "invalid args: `paths` must be a list of strings");
          list.push_back(v.get<std::string>());
        }
      } else {
        return refuse(reply, "invalid args: `paths` must be a list of strings");
      }
      std::vector<std::string> checked_paths;
      for (const auto& raw : list) {
        // Each path is wrapped as if it were the argument of a single-path command, options
        // included, so the same check and the same `baseDir` handling apply. One refused path
        // refuses the whole watch.
        nlohmann::json one = {{"path", raw}, {"options", opts}};
        auto p = checked(one, "path", &err);
        if (!p) return refuse(reply, err);
        checked_paths.push_back(p->path);
      }
      auto recursive = opt_bool(opts, "recursive", false, &err);
      if (!recursive) return refuse(reply, err);
      auto channel = channel_arg(args, &err);
      if (!channel) return refuse(reply, err);
      std::string chan = *channel;
      // The callback runs on the watcher's thread, after `run` has returned, so it captures the
      // channel name by value and no local by reference. Each batch is sent as one "Change"
      // message holding a list.
      auto watcher = DirWatcher::start(
          checked_paths, *recursive,
          [app, chan](const std::vector<WatchEvent>& batch) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& e : batch) list.push_back({{"kind", e.kind}, {"isDir", e.is_dir}, {"path", e.path}});
            send_on_channel(app, chan, "Change", list);
          },
          &err);
      if (!watcher) return refuse(reply, err);
      // The table now owns the watcher, and the id is what the page passes to `unwatch`. The
      // thread is already running, so a first message may be sent before this answer.
      uint32_t rid = app->shared<ResourceTable>()->add(std::make_shared<WatchResource>(std::move(watcher)));
      return answer(reply, rid);
    }
    if (command == "unwatch") {
      auto rid = int_arg(args, "rid", &err);
      if (!rid) return refuse(reply, err);
      // The range is tested before the cast: 4294967297 would otherwise narrow to 1 and close some
      // other resource. An id the table cannot close gets the same refusal.
      if (*rid <= 0 || *rid > UINT32_MAX || !app->shared<ResourceTable>()->close(static_cast<uint32_t>(*rid)))
        return refuse(reply, "resource id " + std::to_string(*rid) + " is invalid");
      return answer(reply, nullptr);
    }
    refuse(reply, "unknown command " + command);
  }

  std::shared_ptr<acl::Scopes> scopes_;
  paths::Environment env_;
};

}  // namespace

// Turns an argument into a checked place: join with `baseDir` if relative, normalise, build the
// forms, ask the scope. On failure it returns nullopt and writes the reason to `error`, which must
// not be null.
std::optional<ScopedPlace> scoped_place(const acl::FsScope& scope, const nlohmann::json& args, const char* key,
                                        const paths::Environment& env, std::string* error, bool entry) {
  auto raw = text_arg(args, key, error);
  if (!raw) return std::nullopt;
  std::string p = *raw;
  auto opts = args.find("options");
  if (opts != args.end() && opts->is_object()) {
    // A `baseDir` grants nothing by itself, since the joined path is normalised and checked like
    // any other. With base "/data", "a/b" becomes "/data/a/b" and "/etc/x" stays as it is. The
    // base is resolved first, so a bad one fails even for an absolute path.
    if (auto b = opts->find("baseDir"); b != opts->end() && !b->is_null()) {
      auto base = paths::base_directory(*b, env, error);
      if (!base) return std::nullopt;
      if (p.empty() || p[0] != '/') p = *base + "/" + p;
    }
  }
  auto norm = acl::normalize_absolute(p);
  // The forms are made once: the one checked is the one opened.
  auto forms = norm ? (entry ? acl::entry_check_forms(*norm) : acl::check_forms(*norm)) : std::nullopt;
  // A path that cannot be normalised or given forms is refused with the same message as one
  // outside the scope. The message quotes the caller's own text, not the joined path.
  if (!forms || !scope.allows_forms(*forms)) {
    *error = acl::forbidden(*raw);
    return std::nullopt;
  }
  return ScopedPlace{*norm, acl::form_to_open(*forms)};
}

// For callers that need only the normalised path: the check is the same, but the form to open is
// dropped.
std::optional<std::string> scoped_path(const acl::FsScope& scope, const nlohmann::json& args, const char* key,
                                       const paths::Environment& env, std::string* error) {
  auto place = scoped_place(scope, args, key, env, error);
  if (!place) return std::nullopt;
  return place->path;
}

PluginPtr fs_plugin() { return std::make_unique<FsPlugin>(); }

}  // namespace framework::plugins
