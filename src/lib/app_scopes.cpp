#include "src/lib/app_scopes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace morvane {

AppScopes::AppScopes(std::shared_ptr<framework::acl::Scopes> s, std::string home, unsigned uid)
    : s_(std::move(s)), home_(std::move(home)), uid_(uid) {}

std::optional<std::string> AppScopes::allow_fs_dir(const std::string& path, bool recursive) {
  if (auto r = framework::acl::refuse_system_folder(path, home_, uid_)) return r;
  return s_->fs.runtime().allow_directory(path, recursive);
}

std::optional<std::string> AppScopes::allow_asset_dir(const std::string& path, bool recursive) {
  if (auto r = framework::acl::refuse_system_folder(path, home_, uid_)) return r;
  return s_->asset.allow_directory(path, recursive);
}

std::optional<std::string> AppScopes::check_access(const std::string& path) const {
  if (s_->fs.is_allowed(path) || s_->asset.is_allowed(path)) return std::nullopt;
  return framework::acl::forbidden(path);
}

std::string user_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace morvane
