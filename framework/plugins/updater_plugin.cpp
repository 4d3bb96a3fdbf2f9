// The updater plug-in: asks the update service for a newer version, downloads the
// package with progress events, verifies its minisign signature against the
// configured key and only then installs it over the application's folder.
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "framework/plugins/plugin_util.hpp"
#include "framework/plugins/plugins.hpp"
#include "framework/plugins/update_check.hpp"
#include "framework/plugins/update_flow.hpp"

namespace framework::plugins {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kTarget = "linux";
constexpr const char* kArch = "x86_64";

// Shared between the plug-in and its background tasks; `mu` guards the other members. Tasks hold
// it by shared_ptr, so it stays alive even when a download outlasts the plug-in object.
struct UpdaterState {
  std::mutex mu;
  uint32_t next = 1;
  // Updates by the id handed to the page. Entries are not removed after an installation, so the
  // same id can be used again after a failed attempt.
  std::map<uint32_t, update::Update> found;
  bool installing = false;
};

class UpdaterPlugin : public Plugin {
 public:
  std::string name() const override { return "updater"; }

  // Copies what later calls need out of the configuration. Endpoints that are not strings are
  // skipped, and a missing or mistyped section leaves the members empty.
  void setup(App& app) override {
    const auto& ctx = app.context();
    if (auto u = ctx.plugins.find("updater"); u != ctx.plugins.end() && u->is_object()) {
      if (auto e = u->find("endpoints"); e != u->end() && e->is_array())
        for (const auto& v : *e)
          if (v.is_string()) endpoints_.push_back(v.get<std::string>());
      if (auto k = u->find("pubkey"); k != u->end() && k->is_string()) pubkey_ = k->get<std::string>();
    }
    current_ = ctx.version;
    app_dir_ = app.exe_dir().string();
    std::error_code ec;
    // The link names the running executable whatever way it was started. If it cannot be read the
    // name stays empty, which download_and_install refuses.
    exe_name_ = stdfs::read_symlink("/proc/self/exe", ec).filename().string();
  }

  // Returns false only for commands that are not the updater's. True means the command was taken,
  // with the reply given here or later from another thread.
  bool invoke(const std::string& command, const nlohmann::json& args, Reply reply, const CallContext& ctx) override {
    App* app = ctx.app;
    if (command != "check" && command != "download_and_install" && command != "download" && command != "install")
      return false;
    if (!app) return refuse(reply, "no application"), true;
    if (command == "download" || command == "install")
      return refuse(reply, "downloading and installing separately is not supported; use download_and_install"), true;
    auto state = state_;
    if (command == "check") {
      // The task gets copies and the shared state rather than `this`, so it does not depend on the
      // plug-in's lifetime.
      auto endpoints = endpoints_;
      auto current = current_;
      app->spawn([state, endpoints, current, reply]() {
        try {
          auto r = update::check(endpoints, kTarget, kArch, current);
          if (!r.ok()) return refuse(reply, r.error);
          // Being up to date is a success answered with null, not an error.
          if (!r.update) return answer(reply, nullptr);
          uint32_t rid;
          {
            // Held just to number and store the result; the check before and the answer after run
            // unlocked.
            std::lock_guard lk(state->mu);
            rid = state->next++;
            state->found[rid] = *r.update;
          }
          answer(reply, {{"rid", rid},
                         {"currentVersion", current.text()},
                         {"version", r.update->version},
                         {"date", r.update->date.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.update->date)},
                         {"body", r.update->notes.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.update->notes)},
                         {"rawJson", r.update->raw}});
        } catch (const std::exception& e) {
          refuse(reply, std::string("update check failed: ") + e.what());
        }
      });
      return true;
    }

    // download_and_install
    std::string err;
    // Checked before `installing` is set, so this early return cannot leave the flag raised.
    auto channel = channel_arg(args, &err);
    if (!channel) return refuse(reply, err), true;
    std::optional<update::Update> chosen;
    {
      std::lock_guard lk(state->mu);
      // An integer rid selects exactly that update, and an unknown one selects nothing. Without
      // one, the highest id wins: after two checks that found ids 1 and 2, no rid picks 2, while
      // rid 7 is refused below.
      if (auto rid = args.find("rid"); rid != args.end() && rid->is_number_integer()) {
        auto it = state->found.find(static_cast<uint32_t>(rid->get<long long>()));
        if (it != state->found.end()) chosen = it->second;
      } else if (!state->found.empty()) {
        chosen = state->found.rbegin()->second;
      }
      // Test and set happen under the same lock, so two calls arriving together cannot both start
      // an installation.
      if (chosen && state->installing) return refuse(reply, "an update is being installed already"), true;
      if (chosen) state->installing = true;
    }
    if (!chosen) return refuse(reply, "no update to install: check for one first"), true;
    std::string pubkey = pubkey_, app_dir = app_dir_, exe = exe_name_, chan = *channel;
    // A download takes long: it gets a thread of its own rather than a worker of the pool.
    std::thread([state, app, reply, chan, pubkey, app_dir, exe, u = *chosen]() {
      // Runs before the reply on both paths, so a page that tries again as soon as it hears of a
      // failure is not told that an installation is still running.
      auto done = [&] {
        std::lock_guard lk(state->mu);
        state->installing = false;
      };
      try {
        auto e = install(app, chan, pubkey, app_dir, exe, u);
        done();
        if (e) return refuse(reply, *e);
        answer(reply, nullptr);
      } catch (const std::exception& ex) {
        // An exception must not leave the thread's function, which would end the process; it
        // becomes a refusal instead.
        done();
        refuse(reply, std::string("update failed: ") + ex.what());
      }
    }).detach();
    return true;
  }

 private:
  static std::optional<std::string> install(App* app, const std::string& chan, const std::string& pubkey,
                                            const std::string& app_dir, const std::string& exe,
                                            const update::Update& u) {
    // These callbacks hold references to this function's arguments, so they are valid only until
    // it returns. They run while download_and_install works, on the installing thread.
    update::InstallEvents ev;
    ev.started = [&](std::optional<uint64_t> len) {
      send_on_channel(app, chan, "Started",
                      {{"contentLength", len ? nlohmann::json(*len) : nlohmann::json(nullptr)}});
    };
    ev.progress = [&](uint64_t n) { send_on_channel(app, chan, "Progress", {{"chunkLength", n}}); };
    ev.finished = [&] { send_on_channel(app, chan, "Finished"); };
    return update::download_and_install(u, pubkey, app_dir, exe, ev);
  }

  std::shared_ptr<UpdaterState> state_ = std::make_shared<UpdaterState>();
  std::vector<std::string> endpoints_;
  std::string pubkey_;
  Version current_;
  std::string app_dir_;
  std::string exe_name_;
};

}  // namespace

// Each call creates its own UpdaterState, so ids and the `installing` flag are not shared between
// instances.
PluginPtr updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace framework::plugins
