/*
 * Checks the fs functions against real files and folders below the system's temporary directory,
 * mostly by comparing exact paths and error texts. A case that touches the disk builds its tree
 * inside its own TempDir, whose destructor removes it, so cases share no state. Checks that expect
 * a permission failure run through a helper that gives up root first, and the modes they changed
 * are put back before the tree is removed. The name formatting and path text cases at the end need
 * no disk.
 */
#include "service/client/fs/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace stdfs = std::filesystem;
using namespace vellmark;

namespace {

// Runs `check` where file permissions apply: directly, or, when the tests run
// as root, in a forked child switched to the unprivileged user 65534.
template <class Fn>
bool holds_without_privileges(Fn check) {
  // Root is not held back by permission bits, so a check for "permission denied" would see success
  // if it ran directly as root.
  if (::geteuid() != 0) return check();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The group is changed first, because the right to change it is gone once the user is
    // switched. A failed switch exits with 2, which the parent reads as false. Only the exit
    // status comes back from the child, so `check` must return its verdict: a gtest expectation
    // failing inside it would not reach the parent.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // A child ended by a signal has no exit status and counts as a failed check.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "fs-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so it needs writable text. It creates the
    // folder with mode 0700, which would shut out user 65534.
    path_ = ::mkdtemp(tmpl.data());
    ::chmod(path_.c_str(), 0755);  // searchable by the unprivileged checks
  }
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing, which would end the
    // program from inside a destructor.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void touch(const std::string& p) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  // The unnamed stream is closed at the end of the statement, so the byte is written before the
  // caller goes on.
  std::ofstream(p) << "x";
}

std::vector<std::string> must_walk(const std::vector<std::string>& paths) {
  auto r = fs::GetFilePaths(paths);
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. A
  // failed walk is recorded and then gives an empty list.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : std::vector<std::string>{};
}

}  // namespace

TEST(GetFilePaths, WalksInByteOrderSkippingHiddenFilesButEnteringHiddenFolders) {
  TempDir t;
  touch(t / "b.mp4");
  touch(t / "a.mp4");
  touch(t / ".hidden.mp4");
  touch(t / ".cache/c.mp4");
  touch(t / ".cache/.d.mp4");
  touch(t / "B.mp4");
  touch(t / "1.mp4");
  touch(t / "sub/z.mp4");
  touch(t / "sub/deeper/y.mp4");
  touch(t / "sub0.mp4");
  touch(t / "视频.mp4");  // bytes above 0x7f sort after every ASCII name
  stdfs::create_directories(t / "empty");
  // By first byte "." (0x2e) comes before "1" (0x31), "B" (0x42) and "a" (0x61), so .cache leads
  // and upper case precedes lower case. "sub" is a prefix of "sub0.mp4" and is walked completely
  // before it. The empty folder adds nothing.
  EXPECT_EQ(must_walk({t.path()}),
            (std::vector<std::string>{t / ".cache/c.mp4", t / "1.mp4", t / "B.mp4", t / "a.mp4", t / "b.mp4",
                                      t / "sub/deeper/y.mp4", t / "sub/z.mp4", t / "sub0.mp4", t / "视频.mp4"}));
}

TEST(GetFilePaths, GivenPathsKeepTheirOrderAndTextAndRepeatsStay) {
  TempDir t;
  touch(t / "dir/a.mp4");
  touch(t / "z.mp3");
  // A file given directly keeps its own text; entries below a given folder are cleaned joins.
  std::string file_with_dot = t.path() + "/./z.mp3";
  // The same a.mp4 is reached through the folder and then directly, hence twice in the result. The
  // trailing slash of "dir/" must not turn into a doubled one.
  EXPECT_EQ(must_walk({file_with_dot, t.path() + "/dir/", t / "dir/a.mp4"}),
            (std::vector<std::string>{file_with_dot, t / "dir/a.mp4", t / "dir/a.mp4"}));
}

TEST(GetFilePaths, EdgeCases) {
  TempDir t;
  touch(t / ".clip.mp4");
  stdfs::create_directories(t / "empty");
  // The rule for hidden names also covers a file that was asked for directly.
  EXPECT_TRUE(must_walk({t / ".clip.mp4"}).empty());
  EXPECT_TRUE(must_walk({t / "empty"}).empty());
  EXPECT_TRUE(must_walk({}).empty());

  // The first path walks without trouble, yet the missing second one makes the whole call fail.
  auto missing = fs::GetFilePaths({t / "empty", t / "nope.mp4"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "lstat " + (t / "nope.mp4") + ": no such file or directory");
}

TEST(GetFilePaths, SymbolicLinksAreListedNotFollowed) {
  TempDir t;
  touch(t / "real/in.mp4");
  touch(t / "target.mp4");
  stdfs::create_directories(t / "walk");
  stdfs::create_directory_symlink(t / "real", t / "walk/linkdir");
  stdfs::create_symlink(t / "target.mp4", t / "walk/link.mp4");
  stdfs::create_symlink(t / "target.mp4", t / "walk/.hiddenlink.mp4");
  stdfs::create_symlink(t / "gone.mp4", t / "walk/dangling.mp4");
  // real/in.mp4 must not show up through linkdir, and the dangling link is no failure because its
  // target is never needed. The hidden link is dropped for its own name, though its target is
  // visible.
  EXPECT_EQ(must_walk({t / "walk"}),
            (std::vector<std::string>{t / "walk/dangling.mp4", t / "walk/link.mp4", t / "walk/linkdir"}));
}

TEST(GetFilePaths, UnreadableFolderFailsTheWholeWalk) {
  TempDir t;
  touch(t / "a.mp4");
  touch(t / "locked/b.mp4");
  ::chmod((t / "locked").c_str(), 0);
  std::string root = t.path();
  // a.mp4 sorts before the locked folder and can be listed, but the result must still be the
  // failure, not a partial list.
  EXPECT_TRUE(holds_without_privileges([&] {
    auto r = fs::GetFilePaths({root});
    return !r.ok() && r.error().message() == "open " + root + "/locked: permission denied";
  }));
  ::chmod((t / "locked").c_str(), 0755);
}

TEST(CreateChildOutputDir, AppendsCounterToTheNameTriedLast) {
  TempDir t;
  // With clip and clip(1) taken, the search tries clip, then clip(1), then appends (2) to that
  // last name and gets clip(1)(2). A lone clip(1) doesn't matter, since clip itself is free.
  struct Case {
    std::vector<std::string> existing;
    std::string want;
  } cases[] = {
      {{}, "clip"},
      {{"clip(1)"}, "clip"},
      {{"clip"}, "clip(1)"},
      {{"clip", "clip(1)"}, "clip(1)(2)"},
      {{"clip", "clip(1)", "clip(1)(2)"}, "clip(1)(2)(3)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case has its own parent, so folders made by an earlier case never count as taken. In
    // the first case that parent doesn't exist yet and the call has to create it.
    std::string out = t / ("case" + std::to_string(i++));
    for (const auto& e : c.existing) stdfs::create_directories(out + "/" + e);
    auto r = fs::CreateChildOutputDir(out, "clip");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), out + "/" + c.want);
    EXPECT_TRUE(stdfs::is_directory(r.value()));
  }
}

TEST(CreateChildOutputDir, AFileInTheWayCountsAsTakenAndMissingParentsAreMade) {
  TempDir t;
  touch(t / "out/clip");
  auto r = fs::CreateChildOutputDir(t / "out", "clip");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), t / "out/clip(1)");

  auto deep = fs::CreateChildOutputDir(t / "new/deeper", "x");
  ASSERT_TRUE(deep.ok());
  EXPECT_TRUE(stdfs::is_directory(t / "new/deeper/x"));
}

TEST(CreateChildOutputDir, ConcurrentCallersNeverShareAFolder) {
  TempDir t;
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::string> errors(kThreads);
  // The threads spin on this flag until all are started, so that their calls overlap. The parent
  // "out" is missing too, so they also compete to create it.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes only its own slot, and the slots are read after the joins, so no lock
      // is needed.
      auto r = fs::CreateChildOutputDir(t / "out", "clip");
      if (r.ok()) got[i] = r.value();
      else errors[i] = r.error().message();
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::set<std::string> unique;
  for (int i = 0; i < kThreads; ++i) {
    // The size check alone could miss one failed call: seven folders and one empty name still make
    // eight distinct values.
    EXPECT_EQ(errors[i], "");
    unique.insert(got[i]);
  }
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads));
}

TEST(CreateChildOutputDir, ReadOnlyOrUnsearchableOutputFolderFails) {
  TempDir t;
  stdfs::create_directories(t / "ro");
  ::chmod((t / "ro").c_str(), 0555);
  std::string ro = t / "ro";
  // Mode 0555 allows looking names up but not adding any, so "clip" is found free and the creation
  // itself is refused.
  EXPECT_TRUE(holds_without_privileges([&] {
    auto r = fs::CreateChildOutputDir(ro, "clip");
    return !r.ok() && r.error().message() == "mkdir " + ro + "/clip: permission denied";
  }));
  // A folder that cannot even be searched: every candidate counts as present,
  // and the search still ends with a failure.
  ::chmod((t / "ro").c_str(), 0);
  EXPECT_TRUE(holds_without_privileges([&] { return !fs::CreateChildOutputDir(ro, "clip").ok(); }));
  ::chmod((t / "ro").c_str(), 0755);
}

TEST(OutputFolders, CheckedBeforeAnyWork) {
  TempDir t;
  std::ofstream(t / "file") << "x";
  stdfs::create_directories(t / "ro");
  ::chmod((t / "ro").c_str(), 0555);
  // The last case has a file where a parent folder should be; it is reported as not existing, just
  // like a missing path.
  struct Case {
    std::string path, want;  // want empty: fine
  } cases[] = {
      {t.path(), ""},
      {t / "missing", "output folder does not exist: " + (t / "missing")},
      {t / "missing/deeper", "output folder does not exist: " + (t / "missing/deeper")},
      {t / "file", "output folder is not a folder: " + (t / "file")},
      {t / "file/below", "output folder does not exist: " + (t / "file/below")},
  };
  for (const auto& c : cases) {
    auto err = fs::CheckOutputDir(c.path);
    EXPECT_EQ(err ? err->message() : "", c.want) << c.path;
  }
  const std::string ro = t / "ro";
  EXPECT_TRUE(holds_without_privileges([&] {
    auto err = fs::CheckOutputDir(ro);
    return err && err->message() == "output folder is not writable: access " + ro + ": permission denied";
  }));
  ::chmod(ro.c_str(), 0755);

  // A folder that takes no file whoever asks (immutable: not even a privileged
  // process can add to it) is refused, naming it.
  const std::string locked = t / "immutable";
  stdfs::create_directories(locked);
  int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  // The current flags are read first so that only the immutable bit is added. Setting it takes
  // privileges and a file system that supports it; elsewhere the block below is skipped.
  const bool immutable = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (immutable) {
    auto err = fs::CheckOutputDir(locked);
    const std::string message = err ? err->message() : "";
    // The middle of the text is left open, so a refusal by the access check and one by the trial
    // file both pass.
    EXPECT_TRUE(message.starts_with("output folder is not writable: ") &&
                message.ends_with(" " + locked + ": operation not permitted"))
        << message;
    // The flag has to go again, or the check below would fail and TempDir could not remove the
    // folder.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(fs::CheckOutputDir(locked), std::nullopt);
  EXPECT_TRUE(stdfs::is_empty(locked)) << "the probe file is gone";

  // Made with every missing parent; a folder already there is fine; a file in the way is not.
  EXPECT_EQ(fs::MkdirAll(t / "a/b/c", 0755), std::nullopt);
  EXPECT_TRUE(stdfs::is_directory(t / "a/b/c"));
  EXPECT_EQ(fs::MkdirAll(t / "a/b", 0755), std::nullopt);
  // The error names the element that blocks the way, "file", not the longer path that was asked
  // for.
  auto blocked = fs::MkdirAll(t / "file/below", 0755);
  ASSERT_TRUE(blocked.has_value());
  EXPECT_EQ(blocked->message(), "mkdir " + (t / "file") + ": not a directory");
}

TEST(GetChildOutputDirName, FormatsMonthDayHourMinuteWithoutLeadingZeros) {
  std::tm a{};
  // tm_mon counts from 0, so 11 is printed as month 12, while the day is used as it stands.
  a.tm_mon = 11, a.tm_mday = 31, a.tm_hour = 23, a.tm_min = 59;
  EXPECT_EQ(fs::GetChildOutputDirName("旧版原创混剪", a), "旧版原创混剪_12月31日23时59分");
  std::tm b{};
  b.tm_mon = 0, b.tm_mday = 1, b.tm_hour = 0, b.tm_min = 0;
  EXPECT_EQ(fs::GetChildOutputDirName("旧版原创混剪", b), "旧版原创混剪_1月1日0时0分");
  std::tm c{};
  c.tm_mon = 2, c.tm_mday = 5, c.tm_hour = 9, c.tm_min = 7;
  EXPECT_EQ(fs::GetChildOutputDirName("p", c), "p_3月5日9时7分");
  // This form reads the clock, so only the fixed start of the name can be compared.
  EXPECT_EQ(fs::GetChildOutputDirName("p").rfind("p_", 0), 0u);
}

TEST(LockFile, SecondDescriptionFailsUntilTheFirstIsClosed) {
  TempDir t;
  std::string p = t / "vellmark.lock";
  int a = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A second open gives a separate open file description, so the two compete for the lock even
  // within one process.
  int b = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_FALSE(fs::LockFile(a).has_value());
  auto err = fs::LockFile(b);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "resource temporarily unavailable");
  ::close(a);
  // Closing the only descriptor of the first description released its lock, so the same call now
  // succeeds.
  EXPECT_FALSE(fs::LockFile(b).has_value());
  EXPECT_FALSE(fs::UnlockFile(b).has_value());
  ::close(b);
}

TEST(Paths, CleanJoinBaseDir) {
  // In "/a/./b/../c" the "." is dropped and ".." takes b away, leaving "/a/c". At the root ".."
  // has nothing to remove and vanishes, but at the start of a relative path it must stay.
  struct {
    const char* in;
    const char* want;
  } clean[] = {{"", "."},        {"/", "/"},       {"a//b/", "a/b"},   {"/a/./b/../c", "/a/c"},
               {"/..", "/"},     {"../../a", "../../a"}, {"a/..", "."}, {"/a/b/..", "/a"}};
  for (auto& c : clean) EXPECT_EQ(fs::Clean(c.in), c.want) << c.in;
  EXPECT_EQ(fs::Join("/a/", "b"), "/a/b");
  EXPECT_EQ(fs::Base("/a/b/"), "b");
  EXPECT_EQ(fs::Base("/"), "/");
  EXPECT_EQ(fs::Dir("/a/b"), "/a");
  EXPECT_EQ(fs::Dir("b"), ".");
  EXPECT_TRUE(fs::isHidden(".x"));
  EXPECT_FALSE(fs::isHidden(""));
  EXPECT_FALSE(fs::isHidden("x."));
}
