// Small plug-ins: process, os, app, path, event, resources.
#include <sys/utsname.h>

#include <clocale>
#include <cstdlib>

#include "framework/plugins/paths.hpp"
#include "framework/plugins/plugin_util.hpp"
#include "framework/plugins/plugins.hpp"

namespace framework::plugins {

// ---- ResourceTable ----

uint32_t ResourceTable::add(std::shared_ptr<Resource> r) {
  // Ids are handed out and entries stored under one lock, so two threads adding at once get
  // different ids.
  std::lock_guard lk(mu_);
  uint32_t rid = next_++;
  items_[rid] = std::move(r);
  return rid;
}

bool ResourceTable::close(uint32_t rid) {
  std::shared_ptr<Resource> r;
  {
    // The entry leaves the table under the lock, but the resource is closed after the lock is
    // released. A slow close() then does not hold up other users of the table, and of two threads
    // closing the same id only one gets the resource; the other is told false.
    std::lock_guard lk(mu_);
    auto it = items_.find(rid);
    if (it == items_.end()) return false;
    r = std::move(it->second);
    items_.erase(it);
  }
  r->close();
  return true;
}

void ResourceTable::close_all() {
  std::map<uint32_t, std::shared_ptr<Resource>> all;
  {
    std::lock_guard lk(mu_);
    // Taking the whole map in one step empties the table at once, and the closing then runs
    // without the lock. next_ is left as it is, so later ids go on counting from where they were.
    all.swap(items_);
  }
  for (auto& [rid, r] : all) {
    // An exception from one resource is swallowed here so that the remaining ones are still
    // closed.
    try {
      r->close();
    } catch (...) {
    }
  }
}

namespace {

// ---- process ----

class ProcessPlugin : public Plugin {
 public:
  std::string name() const override { return "process"; }
  // True means the command belongs to this plug-in, whether it was answered or refused; false
  // means the name is unknown here. The `return refuse(...), true` form relies on the comma
  // operator to do both in one statement.
  bool invoke(const std::string& command, const nlohmann::json& args, Reply reply, const CallContext& ctx) override {
    App* app = ctx.app;
    if (command == "exit") {
      int code = 0;
      // A missing or null `code` means exit code 0; a string or a fraction such as 1.5 is refused
      // before anything is stopped.
      if (auto c = args.find("code"); c != args.end() && !c->is_null()) {
        if (!c->is_number_integer()) return refuse(reply, "invalid args: `code` must be an integer"), true;
        code = static_cast<int>(c->get<long long>());
      }
      // The page is answered before the exit is queued, since afterwards there may be no process
      // left to answer from. The exit itself is handed to run_on_main.
      answer(reply, nullptr);
      if (app) app->run_on_main([app, code] { app->exit(code); });
      return true;
    }
    if (command == "restart") {
      // Same order as for exit: the answer goes out first, then the restart is queued.
      answer(reply, nullptr);
      if (app) app->run_on_main([app] { app->restart(); });
      return true;
    }
    return false;
  }
};

// ---- os ----

class OsPlugin : public Plugin {
 public:
  std::string name() const override { return "os"; }
  bool invoke(const std::string& command, const nlohmann::json&, Reply reply, const CallContext&) override {
    if (command == "platform" || command == "os_type") return answer(reply, "linux"), true;
    if (command == "arch") return answer(reply, "x86_64"), true;
    if (command == "family") return answer(reply, "unix"), true;
    if (command == "exe_extension") return answer(reply, ""), true;
    if (command == "version") {
      utsname u{};
      // This is the kernel release as uname reports it, not the name or version of the
      // distribution. If uname fails, the answer is an empty string rather than a refusal.
      return answer(reply, ::uname(&u) == 0 ? std::string(u.release) : std::string()), true;
    }
    if (command == "locale") {
      const char* l = std::getenv("LC_ALL");
      // LC_ALL wins over LANG, and a variable that is set but empty counts as unset. With neither
      // of them the answer is null.
      if (!l || !*l) l = std::getenv("LANG");
      if (!l || !*l) return answer(reply, nullptr), true;
      std::string s = l;
      // Drops the encoding and turns the separator into a hyphen: "en_US.UTF-8" becomes "en_US"
      // and then "en-US". Without a dot find() gives npos and the whole text is kept.
      s = s.substr(0, s.find('.'));
      for (auto& c : s)
        if (c == '_') c = '-';
      return answer(reply, s), true;
    }
    return false;
  }
};

// ---- app ----

class AppInfoPlugin : public Plugin {
 public:
  std::string name() const override { return "app"; }
  bool invoke(const std::string& command, const nlohmann::json&, Reply reply, const CallContext& ctx) override {
    // This check comes before the command name is looked at, so without an application even an
    // unknown command is refused here instead of being passed over with false.
    if (!ctx.app) return refuse(reply, "no application"), true;
    const auto& c = ctx.app->context();
    if (command == "name") return answer(reply, c.product_name), true;
    if (command == "version") return answer(reply, c.version_text), true;
    if (command == "identifier") return answer(reply, c.identifier), true;
    if (command == "framework_version") return answer(reply, "1.0.0"), true;
    if (command == "bundle_type") return answer(reply, nullptr), true;
    return false;
  }
};

// ---- path ----

class PathPlugin : public Plugin {
 public:
  std::string name() const override { return "path"; }
  // Fills env_ from the application. It has to run before the first resolve_directory, which looks
  // base folders up through env_.
  void setup(App& app) override {
    env_.identifier = app.context().identifier;
    env_.resource_dir = app.exe_dir().string();
  }
  bool invoke(const std::string& command, const nlohmann::json& args, Reply reply, const CallContext&) override {
    std::string err;
    // Reads a list argument, or returns nullopt with `err` set. One element that is not a string
    // rejects the whole list; an empty list is accepted and passed on.
    auto list = [&](const char* key) -> std::optional<std::vector<std::string>> {
      auto it = args.find(key);
      if (it == args.end() || !it->is_array()) {
        err = std::string("invalid args: `") + key + "` must be a list of strings";
        return std::nullopt;
      }
      std::vector<std::string> out;
      for (const auto& v : *it) {
        if (!v.is_string()) {
          err = std::string("invalid args: `") + key + "` must be a list of strings";
          return std::nullopt;
        }
        out.push_back(v.get<std::string>());
      }
      return out;
    };
    if (command == "resolve_directory") {
      // `directory` is handed on as raw JSON, so base_directory decides which values it accepts
      // and fills `err` for the others.
      auto dir = args.find("directory");
      if (dir == args.end()) return refuse(reply, "invalid args: `directory` is missing"), true;
      auto base = paths::base_directory(*dir, env_, &err);
      if (!base) return refuse(reply, err), true;
      auto sub = opt_text(args, "path", "", &err);
      if (!sub) return refuse(reply, err), true;
      // Without `path` the base folder is returned exactly as base_directory gave it; join is used
      // only when there is something to append.
      return answer(reply, sub->empty() ? *base : paths::join({*base, *sub})), true;
    }
    if (command == "resolve" || command == "join") {
      auto parts = list("paths");
      if (!parts) return refuse(reply, err), true;
      return answer(reply, command == "resolve" ? paths::resolve(*parts) : paths::join(*parts)), true;
    }
    // These five commands share the reading of `path`. Four of them return in the lines below, and
    // what falls through is basename, the only one that also reads `ext`.
    if (command == "normalize" || command == "dirname" || command == "basename" || command == "extname" ||
        command == "is_absolute") {
      auto p = text_arg(args, "path", &err);
      if (!p) return refuse(reply, err), true;
      if (command == "normalize") return answer(reply, paths::normalize(*p)), true;
      if (command == "dirname") return answer(reply, paths::dirname(*p)), true;
      if (command == "extname") return answer(reply, paths::extname(*p)), true;
      // Looks at the text alone and does not touch the disk: "/tmp" gives true, while "tmp" and an
      // empty path give false.
      if (command == "is_absolute") return answer(reply, !p->empty() && (*p)[0] == '/'), true;
      auto ext = opt_text(args, "ext", "", &err);
      if (!ext) return refuse(reply, err), true;
      return answer(reply, paths::basename(*p, *ext)), true;
    }
    return false;
  }

 private:
  paths::Environment env_;
};

// ---- event ----
// Subscriptions live in the page (the bridge keeps them); these commands acknowledge
// them and carry page-to-page events.

class EventPlugin : public Plugin {
 public:
  std::string name() const override { return "event"; }
  bool invoke(const std::string& command, const nlohmann::json& args, Reply reply, const CallContext& ctx) override {
    std::string err;
    if (command == "listen") {
      auto ev = text_arg(args, "event", &err);
      if (!ev) return refuse(reply, err), true;
      auto h = args.find("handler");
      // The handler number is handed back as the answer. A missing or non-integer handler gives 0
      // instead of a refusal.
      return answer(reply, h != args.end() && h->is_number_integer() ? *h : nlohmann::json(0)), true;
    }
    if (command == "unlisten") return answer(reply, nullptr), true;
    if (command == "emit" || command == "emit_to") {
      auto ev = text_arg(args, "event", &err);
      if (!ev) return refuse(reply, err), true;
      // The name is checked before anything is sent, so a refused event reaches no page.
      if (!valid_channel(*ev)) return refuse(reply, "invalid args: `event` is not a valid event name"), true;
      auto p = args.find("payload");
      // An absent payload is sent as JSON null, so the emitted text is valid JSON either way.
      if (ctx.app) ctx.app->emit(*ev, to_json(p != args.end() ? *p : nlohmann::json(nullptr)));
      return answer(reply, nullptr), true;
    }
    return false;
  }
};

// ---- resources ----

class ResourcesPlugin : public Plugin {
 public:
  std::string name() const override { return "resources"; }
  // Closes what the pages left open, so resources do not depend on a `close` command having come
  // for them.
  void shutdown(App& app) override { app.shared<ResourceTable>()->close_all(); }
  bool invoke(const std::string& command, const nlohmann::json& args, Reply reply, const CallContext& ctx) override {
    if (command != "close") return false;
    std::string err;
    auto rid = int_arg(args, "rid", &err);
    if (!rid) return refuse(reply, err), true;
    if (!ctx.app) return refuse(reply, "no application"), true;
    auto table = ctx.app->shared<ResourceTable>();
    // The range is tested before the cast and before the lookup. Without it 4294967297 would be
    // cut down to 1 and close somebody else's resource. An id that was already closed gets the
    // same refusal as one that was not handed out.
    if (*rid <= 0 || *rid > UINT32_MAX || !table->close(static_cast<uint32_t>(*rid)))
      return refuse(reply, "resource id " + std::to_string(*rid) + " is invalid"), true;
    return answer(reply, nullptr), true;
  }
};

}  // namespace

PluginPtr process_plugin() { return std::make_unique<ProcessPlugin>(); }
PluginPtr os_plugin() { return std::make_unique<OsPlugin>(); }
PluginPtr app_plugin() { return std::make_unique<AppInfoPlugin>(); }
PluginPtr path_plugin() { return std::make_unique<PathPlugin>(); }
PluginPtr event_plugin() { return std::make_unique<EventPlugin>(); }
PluginPtr resources_plugin() { return std::make_unique<ResourcesPlugin>(); }

}  // namespace framework::plugins
