// The asset protocol as a plug-in: starts the loopback file server over the
// asset scope, tells the pages its base address, and admits dropped files.
#include <cstdio>

#include "framework/acl/scope.hpp"
#include "framework/asset/asset_server.hpp"
#include "framework/plugins/plugin_util.hpp"
#include "framework/plugins/plugins.hpp"

namespace framework::plugins {
namespace {

class AssetPlugin : public Plugin {
 public:
  std::string name() const override { return "asset"; }

  void setup(App& app) override {
    auto scopes = app.shared<acl::Scopes>();
    asset::AssetServer::Options o;
    o.allowed_origin = "app://localhost";  // the origin of the application's own pages
    auto server = std::make_shared<asset::AssetServer>(std::shared_ptr<const acl::PathScope>(scopes, &scopes->asset),
                                                       o);
    server->start();  // throws when it cannot listen: the application cannot start then
    app.manage(server);
    server_ = server;
    app.set_bridge_property("assetBase", to_json(server->base_url()));
    app.on_drop([scopes](const Drop& drop) {
      for (const auto& p : drop.paths)
        if (auto e = acl::admit_drop(*scopes, p)) std::fprintf(stderr, "drop not admitted: %s\n", e->c_str());
    });
  }

  void shutdown(App&) override {
    if (server_) server_->stop();
  }

  bool invoke(const std::string&, const nlohmann::json&, Reply, const CallContext&) override { return false; }

 private:
  std::shared_ptr<asset::AssetServer> server_;
};

}  // namespace

PluginPtr asset_plugin() { return std::make_unique<AssetPlugin>(); }

}  // namespace framework::plugins
