/*
 * Turns inotify events into batches of create, remove and modify notices and hands them to a
 * callback on a thread of its own. `start` registers the given paths before it launches that
 * thread; from then on only the thread touches the descriptor map, which is why there is no lock.
 * The loop sleeps in poll on two descriptors, the inotify queue and an eventfd that `stop` writes
 * to end it. `Impl` owns both descriptors and must outlive the loop.
 */
#include "framework/plugins/fs_watch.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "framework/plugins/fs_ops.hpp"

namespace framework::plugins {
namespace {
// Closes the folder on every way out of `add_below`, which recurses while its own handle is still
// open.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
}  // namespace

struct DirWatcher::Impl {
  int ifd = -1;
  int stop_fd = -1;
  bool recursive = false;
  Callback cb;
  std::map<int, std::string> wd_paths;  // watch descriptor -> watched path
  std::set<std::string> roots;
  std::thread thread;
  std::once_flag stopped;

  // Closes whatever was opened, so a `start` that fails halfway leaks no descriptor. A launched
  // thread must be joined or detached before this runs, as destroying a joinable std::thread ends
  // the process.
  ~Impl() {
    if (ifd >= 0) ::close(ifd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  static constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

  // inotify returns the same descriptor for an object it already watches, so the map keeps the
  // path added last.
  bool add(const std::string& path, std::string* error) {
    int wd = ::inotify_add_watch(ifd, path.c_str(), kMask);
    if (wd < 0) {
      if (error) *error = "cannot watch " + path + ": " + fsops::os_error(errno);
      return false;
    }
    wd_paths[wd] = path;
    return true;
  }

  // Watches the folders below `dir` (best effort: folders may vanish meanwhile).
  void add_below(const std::string& dir) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return;
    while (dirent* e = ::readdir(d.get())) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string p = dir + "/" + name;
      struct stat st {};
      // lstat keeps links to folders from being followed, which could lead round in a circle. The
      // watch is added before the folder is listed, so a subfolder made in between is either
      // listed or reported.
      if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (add(p, nullptr)) add_below(p);
      }
    }
  }

  void loop() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{ifd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before reading, so events still queued at a stop are dropped.
      if (fds[1].revents) return;
      ssize_t n = ::read(ifd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      std::vector<WatchEvent> batch;
      auto push = [&](std::string kind, bool is_dir, std::string path) {
        // Writes come as many events: one "modify" per path and batch is enough.
        if (kind == "modify")
          for (const auto& e : batch)
            if (e.kind == "modify" && e.path == path) return;
        batch.push_back({std::move(kind), is_dir, std::move(path)});
      };
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + off);
        // Advances before any `continue`, or a skipped event would be read forever. `len` counts
        // the padding after the name, which ends at its first NUL.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        auto it = wd_paths.find(ev->wd);
        if (it == wd_paths.end()) continue;
        std::string base = it->second;
        std::string path = ev->len ? base + "/" + std::string(ev->name) : base;
        bool is_dir = ev->mask & IN_ISDIR;
        // The kernel has dropped this watch, so its descriptor no longer stands for a path.
        if (ev->mask & IN_IGNORED) {
          wd_paths.erase(it);
          continue;
        }
        if (ev->mask & (IN_CREATE | IN_MOVED_TO)) {
          push("create", is_dir, path);
          // A folder moved in may already hold others, so those below it are watched too.
          if (is_dir && recursive && add(path, nullptr)) add_below(path);
        } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          push("remove", is_dir, path);
        } else if (ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
          push("modify", false, path);
        } else if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          // Only a watched root is reported here; folders below were reported by their parent.
          if (roots.count(base)) push("remove", false, base);
          if (ev->mask & IN_MOVE_SELF) {
            ::inotify_rm_watch(ifd, ev->wd);
            wd_paths.erase(ev->wd);
          }
        }
      }
      if (!batch.empty()) {
        try {
          cb(batch);
        } catch (...) {
          // A failing receiver must not end the watcher.
        }
      }
    }
  }
};

DirWatcher::DirWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DirWatcher::~DirWatcher() { stop(); }

std::unique_ptr<DirWatcher> DirWatcher::start(const std::vector<std::string>& paths, bool recursive, Callback cb,
                                              std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->recursive = recursive;
  impl->cb = std::move(cb);
  impl->ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->ifd < 0 || impl->stop_fd < 0) {
    if (error) *error = "cannot start watching: " + fsops::os_error(errno);
    return nullptr;
  }
  if (paths.empty()) {
    if (error) *error = "nothing to watch";
    return nullptr;
  }
  for (auto p : paths) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (!impl->add(p, error)) return nullptr;
    impl->roots.insert(p);
    struct stat st {};
    if (recursive && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) impl->add_below(p);
  }
  // Moving the unique_ptr into the DirWatcher leaves the Impl at the same address, so the thread's
  // pointer stays valid.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    try {
      raw->loop();
    } catch (...) {
    }
  });
  return std::unique_ptr<DirWatcher>(new DirWatcher(std::move(impl)));
}

// call_once makes a second caller wait until the first has finished. The loop never reads the
// eventfd, so it stays readable and the signal cannot be missed.
void DirWatcher::stop() {
  if (!impl_) return;
  std::call_once(impl_->stopped, [this] {
    uint64_t one = 1;
    (void)!::write(impl_->stop_fd, &one, sizeof one);
    if (!impl_->thread.joinable()) return;
    if (impl_->thread.get_id() == std::this_thread::get_id())
      impl_->thread.detach();  // stopped from its own callback: the loop ends after it
    else
      impl_->thread.join();
  });
}

}  // namespace framework::plugins
