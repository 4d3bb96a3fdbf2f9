/*
 * Takes one update from download to installed folder as a chain of steps, where the first error
 * text ends the run. Whatever can be checked without the package comes first; the archive is then
 * fetched into a private temporary folder, verified there, and only then handed to install_tar_gz.
 */
#include "framework/plugins/update_flow.hpp"

#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "framework/plugins/minisign.hpp"
#include "framework/plugins/update_install.hpp"

namespace framework::plugins::update {

std::optional<std::string> download_and_install(const Update& u, const std::string& pubkey,
                                                const std::string& app_dir, const std::string& exe_name,
                                                const InstallEvents& events) {
  std::string err;
  auto key = minisign::parse_public_key(pubkey, &err);
  if (!key) return "the update key of this application is not usable: " + err;
  auto sig = minisign::parse_signature(u.signature, &err);
  if (!sig) return "the update's signature is not usable: " + err;
  if (exe_name.empty()) return std::string("cannot install the update: the program's own name is unknown");
  // Refuse early, before a long download, when the folder cannot be replaced.
  if (auto e = check_installable(app_dir)) return e;

  const char* tmp_env = std::getenv("TMPDIR");
  // TMPDIR counts only as an absolute path; unset, empty or relative values fall back to /tmp.
  std::string tmpl = std::string(tmp_env && *tmp_env == '/' ? tmp_env : "/tmp") + "/morvane-update-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return std::string("cannot install the update: no temporary folder");
  // Removes the download on every way out below; the error_code form keeps a failed removal from
  // throwing out of the destructor.
  struct Cleanup {
    std::string d;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  } cleanup{buf.data()};
  std::string archive = cleanup.d + "/update.tar.gz";

  DownloadEvents ev;
  ev.started = events.started;
  ev.chunk = events.progress;
  if (auto e = download(u.url, archive, ev)) return e;
  // Fires before verification, so it does not mean that the package was accepted.
  if (events.finished) events.finished();

  if (auto e = minisign::verify_file(archive, *key, *sig))
    return "the update was not installed: its signature is not valid (" + *e + ")";
  return install_tar_gz(archive, app_dir, exe_name);
}

}  // namespace framework::plugins::update
