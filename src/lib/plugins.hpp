// The plug-ins of Morvane, in the order they are registered.
#pragma once

#include <vector>

#include "framework/core/plugin.hpp"
#include "framework/core/single_instance.hpp"

namespace morvane {

// key-value store, process, updater, file system, dialog, single instance (with
// `on_second_launch`), operating-system information, shell; then the framework's own
// parts the pages call (app, path, event, window, resources, asset protocol).
std::vector<framework::PluginPtr> app_plugins(framework::SingleInstanceCallback on_second_launch);

}  // namespace morvane
