#include "src/lib/plugins.hpp"

namespace morvane {

std::vector<framework::PluginPtr> app_plugins(framework::SingleInstanceCallback on_second_launch) {
  std::vector<framework::PluginPtr> list;
  list.push_back(framework::single_instance_plugin(std::move(on_second_launch)));
  return list;
}

}  // namespace morvane
