#include "src/lib/plugins.hpp"

#include "framework/core/app.hpp"
#include "framework/plugins/plugins.hpp"
#include "src/lib/store_plugin.hpp"

#include "src/browser_clone/browser_clone.hpp"

namespace morvane {

namespace {

// No commands: hands the context's settings (web-service addresses, ...) to the pages
// as bridge properties of the same names.
class SettingsPlugin : public framework::Plugin {
 public:
  std::string name() const override { return "settings"; }
  void setup(framework::App& app) override {
    for (const auto& [key, value] : app.context().settings.items()) app.set_bridge_property(key, value.dump());
  }
  bool invoke(const std::string&, const nlohmann::json&, framework::Reply, const framework::CallContext&) override {
    return false;
  }
};

}  // namespace

std::vector<framework::PluginPtr> app_plugins(framework::SingleInstanceCallback on_second_launch) {
  namespace fp = framework::plugins;
  std::vector<framework::PluginPtr> list;
  list.push_back(store_plugin());
  list.push_back(fp::process_plugin());
  list.push_back(fp::updater_plugin());
  list.push_back(fp::fs_plugin());
  list.push_back(fp::dialog_plugin());
  list.push_back(framework::single_instance_plugin(std::move(on_second_launch)));
  list.push_back(fp::os_plugin());
  {
    fp::ShellOptions shell;
    // A browser clone's own launcher script is run, not handed to another program.
    shell.may_run = [](const std::string& path) { return browser_clone::is_listed_launcher(path); };
    list.push_back(fp::shell_plugin(std::move(shell)));
  }
  // The framework's own parts that the pages call.
  list.push_back(fp::app_plugin());
  list.push_back(fp::path_plugin());
  list.push_back(fp::event_plugin());
  list.push_back(fp::window_plugin());
  list.push_back(fp::resources_plugin());
  list.push_back(fp::asset_plugin());
  list.push_back(std::make_unique<SettingsPlugin>());
  return list;
}

}  // namespace morvane
