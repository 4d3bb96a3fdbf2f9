// File operations of the file-system plug-in, without scope checks (the plug-in
// checks the scope before calling these). Errors are the system's text followed
// by " (os error N)", or a plain description where no system call failed.
//
// Writes that replace a file go to a temporary file in the same folder, which is
// then renamed over the target: a failure never destroys the previous content.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::plugins::fsops {

// "<description> (os error N)"
std::string os_error(int err);

// Whether the path exists, following links; false on any failure.
bool exists(const std::string& path);

std::optional<std::string> read_text_file(const std::string& path, std::string& out);

struct WriteOptions {
  bool append = false;  // keep the current content and add to it
  bool create = true;   // false: the file must exist already
};
std::optional<std::string> write_text_file(const std::string& path, std::string_view data, WriteOptions options = {});

struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;
};
// The entries of a folder in the order the file system lists them ("." and ".." left out).
std::optional<std::string> read_dir(const std::string& path, std::vector<DirEntry>& out);

// Creates a folder; with `recursive` also the missing folders above it, and an
// existing folder is fine.
std::optional<std::string> make_dir(const std::string& path, bool recursive, mode_t mode = 0777);

// Copies a regular file (content and permission bits), replacing the target atomically.
std::optional<std::string> copy_file(const std::string& from, const std::string& to);

}  // namespace framework::plugins::fsops
