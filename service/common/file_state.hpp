// What tells a file apart from the file it was before: the same path may be
// written anew (a new size or change time) or replaced by another file (a new
// inode). Facts learnt of a file are kept with its state and trusted only while
// the path still has that state.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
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
    return findLocked(path, state, fits);
  }

  void Keep(const std::string& path, const FileState& state, T facts) {
    std::lock_guard lock(mu_);
    keepLocked(path, state, std::move(facts));
  }

  // The facts kept for `path` in `state` (when `fits` accepts them), else the
  // ones `learn` answers (nothing: they could not be learnt), kept when the
  // path still has `state` afterwards. One caller at a time learns the facts
  // of a path: the pieces of one batch ask for the same source at once, and
  // the others wait for its facts rather than reading the file again.
  template <class Learn>
  std::optional<T> FindOrLearn(const std::string& path, const FileState& state, Learn&& learn,
                               const std::function<bool(const T&)>& fits = nullptr) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto known = findLocked(path, state, fits)) return known;
      if (!learning_.contains(path)) break;
      learnt_.wait(lock);
    }
    learning_.insert(path);
    lock.unlock();
    struct Done {
      KnownFiles& files;
      const std::string& path;
      ~Done() {
        std::lock_guard relock(files.mu_);
        files.learning_.erase(path);
        files.learnt_.notify_all();
      }
    } done{*this, path};
    std::optional<T> facts = learn();
    if (facts && FileState::Of(path) == state) Keep(path, state, *facts);
    return facts;
  }

 private:
  std::optional<T> findLocked(const std::string& path, const FileState& state,
                              const std::function<bool(const T&)>& fits) const {
    for (const auto& e : entries_) {
      if (e.path == path) {
        if (e.state == state && (!fits || fits(e.facts))) return e.facts;
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  void keepLocked(const std::string& path, const FileState& state, T facts) {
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

  struct Entry {
    std::string path;
    FileState state;
    T facts;
  };
  const size_t mostEntries_, mostWeight_;
  const std::function<size_t(const T&)> weight_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // newest last
  std::set<std::string> learning_;  // paths whose facts a caller is learning
  std::condition_variable learnt_;
};

}  // namespace vellmark::common
