// Download, verification and installation of one update, in that order: the
// package's signature is checked before anything of the installed version is
// touched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framework/plugins/update_check.hpp"

namespace framework::plugins::update {

struct InstallEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(uint64_t chunk_length)> progress;
  std::function<void()> finished;  // the download is complete
};

// `pubkey`: the configured update key (minisign public key, file text or Base64 of it).
// `app_dir`: the application's folder; `exe_name`: the executable that must be in the package.
// nullopt on success, else the error text (the installed version is then unchanged).
std::optional<std::string> download_and_install(const Update& u, const std::string& pubkey,
                                                const std::string& app_dir, const std::string& exe_name,
                                                const InstallEvents& events);

}  // namespace framework::plugins::update
