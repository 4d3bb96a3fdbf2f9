#include "src/lib/plugins.hpp"

#include "framework/plugins/plugins.hpp"
#include "src/lib/store_plugin.hpp"

#if MORVANE_HAVE_BROWSER_CLONE
#include "src/browser_clone/browser_clone.hpp"
#endif

namespace morvane {

std::vector<framework::PluginPtr> app_plugins(framework::SingleInstanceCallback on_second_launch) {
  namespace fp = framework::plugins;
  std::vector<framework::PluginPtr> list;
  list.push_back(store_plugin());
#if MORVANE_HAVE_PLUGIN_PROCESS
  list.push_back(fp::process_plugin());
#endif
#if MORVANE_HAVE_PLUGIN_UPDATER
  list.push_back(fp::updater_plugin());
#endif
#if MORVANE_HAVE_PLUGIN_FS
  list.push_back(fp::fs_plugin());
#endif
#if MORVANE_HAVE_PLUGIN_DIALOG
  list.push_back(fp::dialog_plugin());
#endif
  list.push_back(framework::single_instance_plugin(std::move(on_second_launch)));
#if MORVANE_HAVE_PLUGIN_OS
  list.push_back(fp::os_plugin());
#endif
#if MORVANE_HAVE_PLUGIN_SHELL
  {
    fp::ShellOptions shell;
#if MORVANE_HAVE_BROWSER_CLONE
    // A browser clone's own launcher script is run, not handed to another program.
    shell.may_run = [](const std::string& path) { return browser_clone::is_listed_launcher(path); };
#endif
    list.push_back(fp::shell_plugin(std::move(shell)));
  }
#endif
  // The framework's own parts that the pages call.
#if MORVANE_HAVE_PLUGIN_APP
  list.push_back(fp::app_plugin());
#endif
#if MORVANE_HAVE_PLUGIN_PATH
  list.push_back(fp::path_plugin());
#endif
#if MORVANE_HAVE_PLUGIN_EVENT
  list.push_back(fp::event_plugin());
#endif
#if MORVANE_HAVE_PLUGIN_WINDOW
  list.push_back(fp::window_plugin());
#endif
#if MORVANE_HAVE_PLUGIN_RESOURCES
  list.push_back(fp::resources_plugin());
#endif
#if MORVANE_HAVE_PLUGIN_ASSET
  list.push_back(fp::asset_plugin());
#endif
  return list;
}

}  // namespace morvane
