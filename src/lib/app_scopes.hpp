// The application's scopes as the pages' own commands see them: the grants of allow_dir
// and allow_asset_scope, and the check of the commands that touch files directly.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/acl/scope.hpp"
#include "src/permission/permission.hpp"

namespace morvane {

class AppScopes : public permission::ScopeGrants {
 public:
  // `home` is the user's home folder, `uid` the user's id (their runtime folder), `user`
  // the user's login name (the folder of their cards and drives under /run/media).
  AppScopes(std::shared_ptr<framework::acl::Scopes> s, std::string home, unsigned uid, std::string user);

  // Both refuse "/" and the system's folders before admitting anything.
  std::optional<std::string> allow_fs_dir(const std::string& path, bool recursive) override;
  std::optional<std::string> allow_asset_dir(const std::string& path, bool recursive) override;
  // The forms of the one file alone; refuses "/" and the system's folders as well.
  std::optional<std::string> allow_fs_file(const std::string& path, const std::vector<std::string>& forms) override;
  // Admitted when the file-system plug-in's scope or the asset scope admits it: what the
  // user chose in a dialog or dropped on the window, and what allow_dir, allow_asset_scope
  // and allow_file granted.
  std::optional<std::string> admitted_form(const std::string& path, bool entry,
                                           std::string* refusal) const override;

 private:
  std::shared_ptr<framework::acl::Scopes> s_;
  std::string home_;
  unsigned uid_;
  std::string user_;
};

// The user's home folder ($HOME, else the account's) and id.
std::string user_home();
// The user's login name, from the account ("" when it has none).
std::string user_name();

}  // namespace morvane
