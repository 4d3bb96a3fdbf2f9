// What tells a file apart from the file it was before: the same path may be
// written anew (a new size or change time) or replaced by another file (a new
// inode). Facts learnt of a file are kept with its state and trusted only while
// the path still has that state.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace vellmark::common {

struct FileState {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long changedSec = 0;
  long changedNsec = 0;

  // The state of the regular file at `path`; nothing for anything else or no file.
  static std::optional<FileState> Of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileState{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }

  bool operator==(const FileState&) const = default;
};

}  // namespace vellmark::common
