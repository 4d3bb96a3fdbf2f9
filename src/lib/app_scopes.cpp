/*
 * Guards the paths that page commands may be granted or may open, on top of a shared set of
 * scopes. A grant passes a refusal check against the system's folders first and only then reaches
 * the file-system or the asset scope. A check asks both scopes and hands back the form to open.
 * Mind the two meanings of the returned optional: from the grants it carries an error text, so
 * empty means success, while from admitted_form it carries the path, so empty means refusal.
 */
#include "src/lib/app_scopes.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace morvane {

AppScopes::AppScopes(std::shared_ptr<framework::acl::Scopes> s, std::string home, unsigned uid, std::string user)
    : s_(std::move(s)), home_(std::move(home)), uid_(uid), user_(std::move(user)) {}

std::optional<std::string> AppScopes::allow_fs_dir(const std::string& path, bool recursive) {
  if (auto r = framework::acl::refuse_system_folder(path, home_, uid_, user_)) return r;
  return s_->fs.runtime().allow_directory(path, recursive);
}

std::optional<std::string> AppScopes::allow_asset_dir(const std::string& path, bool recursive) {
  if (auto r = framework::acl::refuse_system_folder(path, home_, uid_, user_)) return r;
  return s_->asset.allow_directory(path, recursive);
}

std::optional<std::string> AppScopes::allow_fs_file(const std::string& path, const std::vector<std::string>& forms) {
  if (auto r = framework::acl::refuse_system_forms(path, forms, home_, uid_, user_)) return r;
  return s_->fs.runtime().allow_exact(forms);
}

std::optional<std::string> AppScopes::admitted_form(const std::string& path, bool entry,
                                                    std::string* refusal) const {
  // The forms are made once: the one checked is the one opened.
  auto forms = entry ? framework::acl::entry_check_forms(path) : framework::acl::check_forms(path);
  // A path that yields no forms ends in the same refusal as one that neither scope admits.
  if (forms && (s_->fs.allows_forms(*forms) || s_->asset.allows_forms(*forms)))
    return framework::acl::form_to_open(*forms);
  if (refusal) *refusal = framework::acl::forbidden(path);
  return std::nullopt;
}

std::string user_home() {
  // An empty HOME counts as unset and falls through to the account's entry.
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string user_name() {
  // Looked up once: the account's name does not change while the application runs.
  static const std::string name = [] {
    // Copied into a string at once, because getpwuid returns storage that a later call may
    // overwrite.
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return std::string(pw->pw_name);
    return std::string();
  }();
  return name;
}

}  // namespace morvane
