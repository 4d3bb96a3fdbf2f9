/*
 * Runs the env functions against real folders, locks, environment variables and captured console
 * text, and compares the results word for word. Tests that touch the disk build a small tree
 * inside a TempDir, call the function and then look at what is left. Output is captured just
 * before a call and fetched right after it, so the expected text covers that call alone. Locks and
 * environment variables belong to the whole process, which is why the order of steps within a test
 * matters.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/client/env/run_env.hpp"

using namespace vellmark;
namespace stdfs = std::filesystem;

namespace {

// Owns one uniquely named folder for the length of a test. The folder goes with its contents when
// the object leaves scope, also when an ASSERT ends the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string of our own.
    std::string tmpl = (stdfs::temp_directory_path() / "run-env-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code, a file system error during removal does not throw out of the destructor.
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

TEST(RunEnvRunDir, NamesOfPerRunFolders) {
  // A matching name is "mrv", then one or more ASCII digits, then nothing. Leading zeros are fine
  // ("mrv0012"), while the last case ends in a digit from another script and must be refused.
  struct Case {
    const char* name;
    bool run_dir;
  } cases[] = {
      {"mrv1", true},      {"mrv4294967295", true}, {"mrv0012", true}, {"mrv", false},   {"mrvx1", false},
      {"mrv1x", false},    {"xmrv1", false},        {"mrv1 2", false}, {"MRV1", false},  {"mrv١", false},
  };
  for (const auto& c : cases) EXPECT_EQ(env::IsRunDirName(c.name), c.run_dir) << c.name;
}

TEST(RunEnvRunDir, CreatedOwnerOnlyWithDigitsName) {
  TempDir t;
  // The mask belongs to the process, so it is put back before the first ASSERT, which could leave
  // the test early.
  mode_t old = ::umask(0);  // even with no mask the folder stays owner-only
  auto a = env::CreateRunDir(t.path());
  // The same parent with a trailing slash must also give a direct child of that folder.
  auto b = env::CreateRunDir(t.path() + "/");
  ::umask(old);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  for (const auto& p : {*a, *b}) {
    EXPECT_EQ(stdfs::path(p).parent_path(), stdfs::path(t.path()));
    EXPECT_TRUE(env::IsRunDirName(stdfs::path(p).filename().string())) << p;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so these
    // must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Missing parents are not created along the way: the call fails and passes on the system's own
  // text.
  auto missing = env::CreateRunDir(t.path() + "/no/such");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos) << missing.error().message();
}

TEST(RunEnvCleanOld, RemovesOnlyOwnRunFolders) {
  TempDir t;
  const std::string& d = t.path();
  // Of these six names just mrv12 and mrv7 have the full form; the others each break it in one
  // place.
  for (const char* name : {"mrv12", "mrv7", "mrv", "mrvx1", "amrv3", "mrv9z"}) stdfs::create_directories(d + "/" + name);
  // Nested content shows that the removal is recursive and not a plain rmdir, which would fail
  // here.
  stdfs::create_directories(d + "/mrv12/deep/er");
  std::ofstream(d + "/mrv12/deep/file") << "x";
  std::ofstream(d + "/mrv55") << "a plain file named like a per-run folder";
  stdfs::create_directory(d + "/target");
  // A link with a matching name must be neither followed nor deleted, so both the link and its
  // target are checked below.
  stdfs::create_directory_symlink(d + "/target", d + "/mrv66");
  bool foreign = ::geteuid() == 0;  // only root can make a folder of another user here
  if (foreign) {
    stdfs::create_directory(d + "/mrv99");
    ASSERT_EQ(::chown((d + "/mrv99").c_str(), 65534, 65534), 0);
  }

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  env::CleanOldTempDirs(d);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();

  // The comparison also fixes the order, which is by text and not by number: "mrv12" comes before
  // "mrv7".
  EXPECT_EQ(out, "清理旧的临时文件夹\n删除旧的临时文件夹: " + d + "/mrv12\n删除旧的临时文件夹: " + d + "/mrv7\n");
  EXPECT_EQ(err, "");  // other users' folders are left alone without a word
  EXPECT_FALSE(stdfs::exists(d + "/mrv12"));
  EXPECT_FALSE(stdfs::exists(d + "/mrv7"));
  for (const char* kept : {"mrv", "mrvx1", "amrv3", "mrv9z", "mrv55", "mrv66", "target"}) {
    // symlink_status looks at the entry itself, so mrv66 is judged as a link and not by its
    // target.
    EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(d + "/" + kept))) << kept;
  }
  if (foreign) EXPECT_TRUE(stdfs::exists(d + "/mrv99"));
}

namespace {

// Locks `path` as a running service holds its per-run folder: the descriptor (-1 when
// the lock is held elsewhere).
int lock_like_a_run(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return -1;
  // An flock lock belongs to the open file description, so a second open of the folder conflicts
  // even within one process. That lets this test play the other run itself. LOCK_NB makes a held
  // lock fail at once instead of blocking the test.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  // The caller keeps the descriptor, since closing it gives up the lock.
  return fd;
}

}  // namespace

// A per-run folder of a run that goes on (another service of this user, whose lock
// file lies elsewhere) is held: the clean-up leaves it and its files without a word.
// The folders this process makes or takes over are held from the start.
TEST(RunEnvCleanOld, HeldFoldersOfRunsThatGoOnStay) {
  TempDir t;
  const std::string& d = t.path();
  for (const char* name : {"mrv1", "mrv2", "mrv3"}) stdfs::create_directories(d + "/" + name + "/data");
  std::ofstream(d + "/mrv2/video-1.mp4") << "imported";
  // This descriptor stands for the other run and stays open across the first clean-up.
  const int live = lock_like_a_run(d + "/mrv2");
  ASSERT_GE(live, 0);
  auto made = env::CreateRunDir(d);
  ASSERT_TRUE(made) << made.error().message();
  // Held by this process: nobody else can take it.
  EXPECT_EQ(lock_like_a_run(*made), -1);
  // mrv3 already exists and is free, so it can be taken over; the next line proves that the lock
  // is really held.
  ASSERT_TRUE(env::HoldRunDir(d + "/mrv3"));
  EXPECT_EQ(lock_like_a_run(d + "/mrv3"), -1);
  EXPECT_FALSE(env::HoldRunDir(d + "/mrv2"));  // held by its run
  EXPECT_FALSE(env::HoldRunDir(d + "/mrv9"));  // not there

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Four matching folders exist now: mrv2, mrv3 and the new one are locked, which leaves mrv1 to
  // be removed.
  env::CleanOldTempDirs(d);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(out, "清理旧的临时文件夹\n删除旧的临时文件夹: " + d + "/mrv1\n");
  EXPECT_FALSE(stdfs::exists(d + "/mrv1"));
  EXPECT_TRUE(stdfs::exists(d + "/mrv2/video-1.mp4"));
  EXPECT_TRUE(stdfs::is_directory(d + "/mrv3/data"));
  EXPECT_TRUE(stdfs::is_directory(*made));

  // Once its run has ended, the folder goes at the next clean-up.
  ::close(live);
  testing::internal::CaptureStdout();
  // mrv3 and the new folder are still held by this process, so mrv2 alone is reported this time.
  env::CleanOldTempDirs(d);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "清理旧的临时文件夹\n删除旧的临时文件夹: " + d + "/mrv2\n");
  EXPECT_FALSE(stdfs::exists(d + "/mrv2"));
}

TEST(RunEnvCleanOld, UnreadableFolderIsReportedAndStartGoesOn) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  env::CleanOldTempDirs("/no/such/folder");
  // The heading is printed before the folder is read, so it appears even when reading fails.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "清理旧的临时文件夹\n");
  std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 tests for a prefix; the system's text after it is left open.
  EXPECT_EQ(err.rfind("读取临时目录失败: ", 0), 0u) << err;
}

TEST(RunEnvSpace, BoundIsStrictlyMoreThan4GiB) {
  const uint64_t gib = 1073741824ULL;
  // Builds the answer of a disk query from a chosen byte count, so the bound can be tested without
  // a disk of that size.
  auto free_of = [](uint64_t bytes) {
    env::FreeSpace f;
    f.bytes = bytes;
    f.moreThan4GiB = bytes > 4294967296ULL;
    return common::Result<env::FreeSpace>(f);
  };
  const std::string tail = "GB（本软件退出后，自动清理自身缓存，不会永久占用4GB）";
  // 4 * gib is 4294967296, exactly the bound; the comparison is strict, so this still counts as
  // too little.
  EXPECT_EQ(env::SpaceProblem("/tmp/mrv1", free_of(4 * gib)),
            "暂存盘/tmp/mrv1的剩余空间不足，至少需要4GB，当前只有4" + tail);
  EXPECT_EQ(env::SpaceProblem("/tmp/mrv1", free_of(4 * gib + 1)), "");
  // 3.9 GiB is shown as 3: the message rounds down to whole units.
  EXPECT_EQ(env::SpaceProblem("/v", free_of(static_cast<uint64_t>(3.9 * gib))),
            "暂存盘/v的剩余空间不足，至少需要4GB，当前只有3" + tail);
  // When the query itself failed, its error text is put into the message in place of a size.
  EXPECT_EQ(env::SpaceProblem("/v", common::Result<env::FreeSpace>(common::Error::msg("statfs /v: denied"))),
            "无法获取暂存盘/v的剩余空间：statfs /v: denied");

  auto here = env::HasMoreThan4GBFree("/");
  ASSERT_TRUE(here);
  // The free space of the test machine is unknown, so this checks just that flag and byte count
  // agree.
  EXPECT_EQ(here->moreThan4GiB, here->bytes > 4294967296ULL);
  EXPECT_FALSE(env::HasMoreThan4GBFree("/no/such/folder"));
}

TEST(RunEnvSettings, MissingSettingsNameThemselves) {
  ::unsetenv("ffmpegPath");
  auto missing = env::FFmpegPath();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ffmpegPath is not set in the environment variables");
  env::SetSetting(env::kFFmpegPath, "/opt/ffmpeg");
  EXPECT_EQ(*env::FFmpegPath(), "/opt/ffmpeg");
  env::SetSetting(env::kFFmpegPath, "");
  EXPECT_FALSE(env::FFmpegPath());

  env::SetSetting(env::kHasAudioWaveform, "true");
  EXPECT_TRUE(env::HasAudioWaveform());
  // The comparison is case-sensitive: "True" does not switch the setting on.
  env::SetSetting(env::kHasAudioWaveform, "True");
  EXPECT_FALSE(env::HasAudioWaveform());

  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(env::SystemTempDir(), "/tmp");
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(env::SystemTempDir(), "/var/tmp");
  ::unsetenv("TMPDIR");
}

TEST(RunEnvExecutable, FolderOfTheRunningProgram) {
  auto dir = env::GetBinaryDirPath();
  ASSERT_TRUE(dir) << dir.error().message();
  // canonical resolves the /proc link, so the expected folder is where the program file really
  // lies.
  EXPECT_EQ(stdfs::path(*dir), stdfs::canonical("/proc/self/exe").parent_path());
}

TEST(RunEnvOldCache, BothFoldersRemovedOthersKept) {
  TempDir t;
  const std::string& c = t.path();
  // Two folder names, with their parts in opposite order, each hold a media-proxies folder. Just
  // that subfolder may go, so fonts beside it must survive.
  stdfs::create_directories(c + "/com.morvane/media-proxies/x");
  stdfs::create_directories(c + "/morvane.com/media-proxies");
  stdfs::create_directories(c + "/com.morvane/fonts");
  testing::internal::CaptureStdout();
  auto err = env::ClearOldVersionCache(c, "com.morvane");
  std::string out = testing::internal::GetCapturedStdout();
  // The returned value is an optional error, so false means success.
  EXPECT_FALSE(err);
  EXPECT_EQ(out, "Removed old cache directory " + c + "/com.morvane/media-proxies\nRemoved old cache directory " + c +
                     "/morvane.com/media-proxies\n");
  EXPECT_TRUE(stdfs::exists(c + "/com.morvane/fonts"));
  EXPECT_FALSE(stdfs::exists(c + "/morvane.com/media-proxies"));

  // Nothing there: nothing printed.
  testing::internal::CaptureStdout();
  // A second run finds both folders gone, and that is no error.
  EXPECT_FALSE(env::ClearOldVersionCache(c, "com.morvane"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(RunEnvOldCache, CacheFolderFollowsXdg) {
  ::setenv("XDG_CACHE_HOME", "/x/cache", 1);
  // The path is returned as set, although nothing here creates such a folder.
  EXPECT_EQ(*env::UserCacheDir(), "/x/cache");
  ::setenv("XDG_CACHE_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  // The XDG rules call for an absolute path, so a relative value is ignored and the folder under
  // HOME is used.
  EXPECT_EQ(*env::UserCacheDir(), "/home/u/.cache");
  ::unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(*env::UserCacheDir(), "/home/u/.cache");
}
