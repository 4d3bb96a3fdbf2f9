// What tells a file apart from the file it was before: the same path may be
// written anew (a new size or change time) or replaced by another file (a new
// inode). Facts learnt of a file are kept with its state and trusted only while
// the path still has that state.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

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

// Facts of files, each kept with the state its file had when they were learnt
// and given back only while the path has that state. One entry per path (a
// newer one replaces it); the oldest go first once there are more than
// `mostEntries`, or once the entries' weights sum above `mostWeight` (the
// newest entry always stays). Safe to use from several threads.
template <class T>
class KnownFiles {
 public:
  explicit KnownFiles(size_t mostEntries, size_t mostWeight = SIZE_MAX,
                      std::function<size_t(const T&)> weight = nullptr)
      : mostEntries_(mostEntries), mostWeight_(mostWeight), weight_(std::move(weight)) {}

  // The facts kept for `path` in `state`, when `fits` accepts them.
  std::optional<T> Find(const std::string& path, const FileState& state,
                        const std::function<bool(const T&)>& fits = nullptr) const {
    std::lock_guard lock(mu_);
    for (const auto& e : entries_) {
      if (e.path == path) {
        if (e.state == state && (!fits || fits(e.facts))) return e.facts;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  void Keep(const std::string& path, const FileState& state, T facts) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    entries_.push_back({path, state, std::move(facts)});
    size_t weight = 0;
    if (weight_) {
      for (const auto& e : entries_) weight += weight_(e.facts);
    }
    while (entries_.size() > 1 && (entries_.size() > mostEntries_ || weight > mostWeight_)) {
      if (weight_) weight -= weight_(entries_.front().facts);
      entries_.pop_front();
    }
  }

 private:
  struct Entry {
    std::string path;
    FileState state;
    T facts;
  };
  const size_t mostEntries_, mostWeight_;
  const std::function<size_t(const T&)> weight_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // newest last
};

}  // namespace vellmark::common
