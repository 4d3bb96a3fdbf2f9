// Installing an update package on Linux.
//
// The package is a tar.gz of the application's folder (the folder of the
// executable with the side programs beside it). It is unpacked into a fresh
// folder beside the application's folder, checked, and swapped in with renames
// (an atomic exchange where the file system offers one), so the installed
// version is either the old one or the new one, never a mix. When the folder
// cannot be written, nothing is touched and the error says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace framework::plugins::update {

// What a package may unpack to: the application with its side programs is a few tens of
// megabytes; this leaves room for it to grow many times over, and no more.
struct ExtractLimits {
  uint64_t max_total_bytes = 1ull << 30;  // all file contents together
  uint64_t max_entries = 20000;
};

// Unpacks a tar.gz into an existing, empty folder. Only regular files, folders
// and symbolic links whose targets stay inside the folder are accepted; absolute
// names and ".." are refused. Returns nullopt on success, else the error text.
std::optional<std::string> extract_tar_gz(const std::string& archive, const std::string& dest,
                                          const ExtractLimits& limits = {});

// nullopt when `app_dir` and the folder holding it can be written (an update can
// be installed), else the error text an install would give.
std::optional<std::string> check_installable(const std::string& app_dir);

// Replaces `app_dir` with the package's content. `required_file` (the executable's
// name) must be in the package's top folder, or in its single top-level folder
// when the package holds just one. Returns nullopt on success, else the error
// text; on failure the installed folder is unchanged.
std::optional<std::string> install_tar_gz(const std::string& archive, const std::string& app_dir,
                                          const std::string& required_file, const ExtractLimits& limits = {});

}  // namespace framework::plugins::update
