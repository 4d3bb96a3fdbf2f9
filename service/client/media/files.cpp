/*
 * Hashes, creates, copies and moves files, and keeps a record of temporary ones so that they go
 * when a job ends. The record hangs on a thread-local pointer: CreateTempFile adds a path to the
 * JobFiles its thread points at, MoveFile strikes it out once the file has left, and the JobFiles
 * destructor unlinks the rest. MoveFile renames where it can and otherwise uses
 * detail::moveByCopy, which builds on copy_file. An empty Status means success.
 */
#include "service/client/media/files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "service/client/fs/fs.hpp"

namespace vellmark::media {

RemoveOnExit::~RemoveOnExit() {
  for (const auto& path : paths_) ::unlink(path.c_str());
}

namespace {
// Each thread has its own pointer, so a new thread records nothing until a JobFiles or a Share is
// set up on it.
thread_local JobFiles* g_jobFiles = nullptr;
}  // namespace

// Remembers the record that was current before, so jobs on one thread can nest; they must end in
// the reverse order of their making.
JobFiles::JobFiles() : outer_(g_jobFiles) { g_jobFiles = this; }

// Reads the list without taking the mutex, so every Share that points here must have ended by now.
// An unlink that fails, for instance because the file is already gone, is ignored.
JobFiles::~JobFiles() {
  for (const auto& path : paths_) ::unlink(path.c_str());
  g_jobFiles = outer_;
}

void JobFiles::Made(const std::string& path) {
  if (JobFiles* files = g_jobFiles) {
    std::lock_guard lock(files->mu_);
    files->paths_.push_back(path);
  }
}

void JobFiles::MovedAway(const std::string& path) {
  JobFiles* files = g_jobFiles;
  if (!files) return;
  std::lock_guard lock(files->mu_);
  auto& paths = files->paths_;
  // Paths are matched as text, so the caller must pass the very string that Made recorded; another
  // spelling would stay listed and be unlinked at the job's end.
  paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
}

JobFiles* JobFiles::Current() { return g_jobFiles; }

// Must end on the thread that made it, since the destructor puts back that thread's pointer. With
// a null `files` nothing is recorded meanwhile.
JobFiles::Share::Share(JobFiles* files) : outer_(g_jobFiles) { g_jobFiles = files; }

JobFiles::Share::~Share() { g_jobFiles = outer_; }

using common::Error;
using common::Result;
using common::Status;

namespace {

constexpr size_t kBufferSize = 64 * 1024;

// Owns one descriptor; -1 means it holds none. Copying is barred because two owners would close
// the same number twice, perhaps after it was given to another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; the result of close() for a descriptor we wrote to.
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    // Cleared even when close() fails, so a second call or the destructor does nothing.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// write() may take fewer bytes than asked: if 60 of 100 are taken, the next call offers the last
// 40. On false, errno tells why.
bool write_all(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Copies every byte of an open source into an open destination; the failure
// names the side that failed ("read src: ..." / "write dst: ...").
Status copy_bytes(int in, const std::string& src, int out, const std::string& dst) {
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  for (;;) {
    ssize_t r = read_some(in, buf.get(), kBufferSize);
    if (r < 0) return fs::PathError("read", src, errno);
    if (r == 0) return std::nullopt;
    if (!write_all(out, buf.get(), static_cast<size_t>(r))) return fs::PathError("write", dst, errno);
  }
}

// copyFile with the choice of refusing an existing destination (used for the
// temporary name of a move, which must be ours alone).
Status copy_file(const std::string& src, const std::string& dst, bool exclusive, int* create_errno = nullptr) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::wrap("failed to open source file: ", fs::PathError("open", src, errno));
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  Fd out(::open(dst.c_str(), flags, 0666));
  if (out.get() < 0) {
    int e = errno;
    // Set only when dst could not be created, so moveByCopy can tell a taken name from other
    // failures. Nothing is unlinked here, as a file already under that name is not ours.
    if (create_errno) *create_errno = e;
    return Error::wrap("failed to create destination file: ", fs::PathError("open", dst, e));
  }
  Status failure;
  if (auto err = copy_bytes(in.get(), src, out.get(), dst)) {
    failure = Error::wrap("failed to copy file: ", *err);
  } else if (::fsync(out.get()) != 0) {
    failure = Error::wrap("failed to sync destination file: ", fs::PathError("sync", dst, errno));
  } else if (out.close() != 0) {
    // A write that the system reports only at close is a failed copy as well.
    failure = Error::wrap("failed to copy file: ", fs::PathError("close", dst, errno));
  }
  if (failure) {
    out.close();
    ::unlink(dst.c_str());
  }
  return failure;
}

// Uses 64 random bits four at a time, so sixteen hex digits take them all. One generator per
// thread needs no lock.
std::string random_suffix() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  uint64_t v = rng();
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s.push_back(hex[v & 0xf]);
    v >>= 4;
  }
  return s;
}

}  // namespace

Result<std::string> ComputeBytes(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Error::wrap("failed to open file: ", fs::PathError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error::msg("failed to hash file: sha256 unavailable");
  }
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  for (;;) {
    ssize_t r = read_some(in.get(), buf.get(), kBufferSize);
    if (r < 0) return Error::wrap("failed to hash file: ", fs::PathError("read", path, errno));
    if (r == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(r));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

Result<std::string> CreateTempFile(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  std::string path = fs::Join(dir, prefix + "XXXXXX" + suffix);
  // mkstemps overwrites the six X in place, so `path` then holds the real name; the suffix length
  // (4 for ".mp4") tells it where they end.
  int fd = ::mkstemps(path.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return fs::PathError("open", fs::Join(dir, prefix + "*" + suffix), errno);
  ::close(fd);
  JobFiles::Made(path);
  return path;
}

// A failure after the file was made returns only the error and leaves the file in place; within a
// job, the record still removes it.
Result<std::string> WriteTempFile(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                  const std::string& text) {
  auto path = CreateTempFile(dir, prefix, suffix);
  if (!path.ok()) return path.error();
  int fd = ::open(path->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return fs::PathError("open", path.value(), errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fs::PathError("write", path.value(), e);
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return fs::PathError("close", path.value(), errno);
  return path;
}

Status copyFile(const std::string& src, const std::string& dst) { return copy_file(src, dst, false); }

namespace detail {

Status moveByCopy(const std::string& inputFilePath, const std::string& outputFilePath) {
  // The temporary file sits in the output's own directory so that the final rename can replace the
  // output in one step.
  const std::string dir = fs::Dir(outputFilePath);
  std::string tmp;
  Status copied;
  // A fresh hidden name beside the output; a taken name (never expected) is drawn again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    tmp = fs::Join(dir, ".mrv-move-" + random_suffix() + ".part");
    int create_errno = 0;
    copied = copy_file(inputFilePath, tmp, true, &create_errno);
    // Only a taken name is worth another draw; success or another error ends the loop, and after
    // eight taken names the last failure is returned.
    if (!copied || create_errno != EEXIST) break;
  }
  if (copied) return copied;
  if (::rename(tmp.c_str(), outputFilePath.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::msg("rename " + tmp + " " + outputFilePath + ": " + fs::ErrnoText(e));
  }
  // The output is complete by now. If this fails, both files exist and MoveFile keeps the input in
  // the job's record.
  if (::unlink(inputFilePath.c_str()) != 0) return fs::PathError("remove", inputFilePath, errno);
  return std::nullopt;
}

}  // namespace detail

mode_t CurrentUmask() {
  // The kernel tells the mask without changing it; umask() would have to set
  // it to read it, which races with files other threads create meanwhile.
  FILE* f = std::fopen("/proc/self/status", "re");
  if (f) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned mask = 0;
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        std::fclose(f);
        return static_cast<mode_t>(mask & 0777);
      }
    }
    std::fclose(f);
  }
  // Reached when /proc gives no mask. It is then read by setting it and putting it back, once per
  // process; later calls reuse that value.
  static const mode_t atStart = [] {
    const mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return atStart;
}

Status MoveFile(const std::string& inputFilePath, const std::string& outputFilePath) {
  struct statfs in_st, out_st;
  if (::statfs(inputFilePath.c_str(), &in_st) != 0) {
    return Error::wrap("failed to stat input file: ", Error::msg(fs::ErrnoText(errno)));
  }
  // The output may not exist yet, so its directory is asked instead.
  if (::statfs(fs::Dir(outputFilePath).c_str(), &out_st) != 0) {
    return Error::wrap("failed to stat output file: ", Error::msg(fs::ErrnoText(errno)));
  }
  // Equal ids mean a rename is tried first. With a mask of 022 the mode becomes 0666 & ~022 =
  // 0644, set before the rename so the file already has it when it appears under the output name.
  if (std::memcmp(&in_st.f_fsid, &out_st.f_fsid, sizeof in_st.f_fsid) == 0) {
    // Results are made as private temporary files (0600); the user's copy gets
    // the mode of a file the user creates, as the copy across volumes does.
    if (::chmod(inputFilePath.c_str(), 0666 & ~CurrentUmask()) != 0) {
      return Error::msg("chmod " + inputFilePath + ": " + fs::ErrnoText(errno));
    }
    if (::rename(inputFilePath.c_str(), outputFilePath.c_str()) == 0) {
      JobFiles::MovedAway(inputFilePath);
      return std::nullopt;
    }
    int e = errno;
    // Some file systems report no identity of their own; the system then tells
    // us here that the paths lie on different volumes after all.
    if (e != EXDEV) return Error::msg("rename " + inputFilePath + " " + outputFilePath + ": " + fs::ErrnoText(e));
  }
  // Reached when the ids differ or the rename was refused with EXDEV.
  auto err = detail::moveByCopy(inputFilePath, outputFilePath);
  if (!err) JobFiles::MovedAway(inputFilePath);
  return err;
}

}  // namespace vellmark::media
