/*
 * Runs the media file helpers on real files in throwaway folders and checks what is left on disk
 * as well as what comes back. The move and copy helpers return an optional error, so an empty
 * result means success, while hashing and temporary-file creation return a value or an error.
 * Every test works inside a TempDir, fills it with write, calls a helper and then looks at
 * contents, modes, inodes or the folder listing. The copy path of a move is tested twice:
 * directly, so that it runs on one volume, and through MoveFile across two volumes where the
 * machine has them.
 */
#include "service/client/media/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace stdfs = std::filesystem;
using namespace vellmark;

namespace {

// mkdtemp replaces the six X characters in tmpl's own buffer, so the same string holds the created
// path afterwards. A failure gives an empty string, which callers can test.
std::string make_temp_dir(const std::string& base) {
  std::string tmpl = base + "/media-files-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return "";
  return tmpl;
}

// Owns a fresh folder for the length of a scope and deletes it with its contents. The error_code
// overload keeps a failed deletion from throwing out of the destructor, and an empty path, meaning
// that no folder was made, is skipped.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& base = stdfs::temp_directory_path().string()) : path(make_temp_dir(base)) {}
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) stdfs::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next call looks at it. An existing file is truncated.
void write(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Directory iteration has no defined order, so the names are sorted before they are compared.
// Folders are listed too.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ComputeBytes, HashesContentNotNames) {
  TempDir t;
  write(t / "a.mp4", "abc");
  write(t / "b.mov", "abc");
  write(t / "empty", "");
  auto a = media::ComputeBytes(t / "a.mp4");
  auto b = media::ComputeBytes(t / "b.mov");
  ASSERT_TRUE(a.ok() && b.ok());
  // A fixed digest pins the algorithm and its lower-case hex form; comparing a with b alone would
  // accept any function of the content.
  EXPECT_EQ(a.value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(media::ComputeBytes(t / "empty").value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Larger than one buffer.
  std::string big(200000, 'x');
  // The two versions differ in one byte at 150000 of 200000, so a hash that stopped after an early
  // buffer would give the same value twice.
  big[150000] = 'y';
  write(t / "big", big);
  auto h1 = media::ComputeBytes(t / "big");
  big[150000] = 'z';
  write(t / "big", big);
  auto h2 = media::ComputeBytes(t / "big");
  EXPECT_NE(h1.value(), h2.value());

  auto missing = media::ComputeBytes(t / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "failed to open file: open " + (t / "nope") + ": no such file or directory");
}

TEST(MoveFile, SameVolumeRenamesKeepingIdentityAndReplacingTheOutput) {
  TempDir t;
  write(t / "in.mp4", "result");
  write(t / "out.mp4", "old");
  // The inode has to be read before the move, since the input's name is gone afterwards.
  struct stat before;
  ASSERT_EQ(::stat((t / "in.mp4").c_str(), &before), 0);
  ASSERT_FALSE(media::MoveFile(t / "in.mp4", t / "out.mp4").has_value());
  struct stat after;
  ASSERT_EQ(::stat((t / "out.mp4").c_str(), &after), 0);
  // A rename keeps the inode, while a copy would have given the output another one.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(stdfs::exists(t / "in.mp4"));
  EXPECT_EQ(read(t / "out.mp4"), "result");
}

TEST(MoveFile, CopyPathLeavesOnlyTheFinalFile) {
  TempDir src, dst;
  std::string bytes(300000, 'q');
  write(src / "in.mp4", bytes);
  write(dst / "out.mp4", "old");
  // Both folders lie under the same temporary directory, where MoveFile could simply rename, so
  // the copy path is called directly.
  ASSERT_FALSE(media::detail::moveByCopy(src / "in.mp4", dst / "out.mp4").has_value());
  EXPECT_FALSE(stdfs::exists(src / "in.mp4"));
  EXPECT_EQ(read(dst / "out.mp4"), bytes);
  EXPECT_EQ(names_in(dst.path), std::vector<std::string>{"out.mp4"});
}

TEST(MoveFile, CopyPathFailureKeepsInputAndLeavesNoPartialFile) {
  TempDir src, dst;
  write(src / "in.mp4", "data");
  // The output's folder is missing: nothing is created, the input stays.
  auto err = media::detail::moveByCopy(src / "in.mp4", dst / "missing/out.mp4");
  ASSERT_TRUE(err.has_value());
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test. Whatever follows the prefix is left open and printed on failure.
  EXPECT_EQ(err->message().rfind("failed to create destination file: open ", 0), 0u) << err->message();
  EXPECT_TRUE(stdfs::exists(src / "in.mp4"));

  // The rename onto the output fails (a folder stands there): no temporary file stays.
  stdfs::create_directories(dst / "out.mp4/inner");
  err = media::detail::moveByCopy(src / "in.mp4", dst / "out.mp4");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message().rfind("rename ", 0), 0u) << err->message();
  EXPECT_TRUE(stdfs::exists(src / "in.mp4"));
  // The one name left is the folder that blocked the rename; a temporary file beside it would show
  // up here.
  EXPECT_EQ(names_in(dst.path), std::vector<std::string>{"out.mp4"});
}

TEST(MoveFile, AcrossRealVolumes) {
  // /dev/shm is a memory file system of its own on most Linux machines.
  TempDir shm("/dev/shm");
  // An empty path means mkdtemp could not create a folder there.
  if (shm.path.empty()) GTEST_SKIP() << "no writable /dev/shm";
  TempDir t;
  write(t / "in.wav", "payload");
  ASSERT_FALSE(media::MoveFile(t / "in.wav", shm / "out.wav").has_value());
  EXPECT_EQ(read(shm / "out.wav"), "payload");
  EXPECT_FALSE(stdfs::exists(t / "in.wav"));
  EXPECT_EQ(names_in(shm.path), std::vector<std::string>{"out.wav"});
}

TEST(MoveFile, ResultsGetTheModeOfAFileTheUserCreates) {
  // A temporary result is private (0600); moved into the user's folder, on one
  // volume or across two, it is 0666 less the file-creation mask.
  const mode_t saved = ::umask(0);
  TempDir t;
  TempDir shm("/dev/shm");
  // For example, mask 027 turns 0666 into 0640, and 077 leaves 0600. The targets keep their names
  // from one mask to the next, so from the second mask on a mode inherited from the replaced file
  // would be noticed.
  for (mode_t mask : {mode_t(022), mode_t(027), mode_t(077), mode_t(002)}) {
    ::umask(mask);
    EXPECT_EQ(media::CurrentUmask(), mask);
    // An empty target stands for a missing second volume, so the move within one volume is still
    // tested without /dev/shm.
    for (const std::string& target : {t / "out.mp4", shm.path.empty() ? std::string() : shm / "out.mp4"}) {
      if (target.empty()) continue;
      auto tmp = media::CreateTempFile(t.path, "render-", ".mp4");
      ASSERT_TRUE(tmp.ok());
      struct stat st;
      ASSERT_EQ(::stat(tmp->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_FALSE(media::MoveFile(tmp.value(), target).has_value()) << target;
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << target << " with umask " << std::oct << mask;
    }
  }
  ::umask(saved);
}

TEST(MoveFile, StatFailuresNameTheirSide) {
  TempDir t;
  auto err = media::MoveFile(t / "nope", t / "out");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "failed to stat input file: no such file or directory");
  write(t / "in", "x");
  // The input exists now, so the failure has to come from the output's side. What is missing is
  // the output's folder; an output file that does not exist yet is no error, as the moves above
  // show.
  err = media::MoveFile(t / "in", t / "nodir/out");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "failed to stat output file: no such file or directory");
}

TEST(CopyFile, CopiesAndFailsCleanly) {
  TempDir t;
  write(t / "src", "abc");
  write(t / "dst", "longer old content");
  ASSERT_FALSE(media::copyFile(t / "src", t / "dst").has_value());
  // The old content is 18 bytes long, so reading back three proves that the destination was
  // truncated and not just overwritten at its start.
  EXPECT_EQ(read(t / "dst"), "abc");
  EXPECT_EQ(read(t / "src"), "abc");

  auto err = media::copyFile(t / "none", t / "dst2");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "failed to open source file: open " + (t / "none") + ": no such file or directory");
  EXPECT_FALSE(stdfs::exists(t / "dst2"));

  // Reading a folder fails after the destination was made: it must not stay.
  stdfs::create_directories(t / "adir");
  // On Linux a folder can be opened for reading and fails at the first read, which takes the copy
  // past its opening step and into its cleanup.
  err = media::copyFile(t / "adir", t / "dst3");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "failed to copy file: read " + (t / "adir") + ": is a directory");
  EXPECT_FALSE(stdfs::exists(t / "dst3"));
}

TEST(JobFiles, TheJobsIntermediatesGoWhenItEndsTheMovedOnesStay) {
  TempDir t;
  stdfs::create_directories(t / "out");
  std::string outside, moved, kept;
  {
    auto before = media::CreateTempFile(t.path, "before-", ".mp4");  // made outside any job
    ASSERT_TRUE(before.ok());
    outside = before.value();
    // Temporary files created from here until the end of the block belong to this job, whose
    // destructor deletes them.
    media::JobFiles job;
    auto clip = media::CreateTempFile(t.path, "video-", ".mp4");
    auto joined = media::CreateTempFile(t.path, "concat-", ".mp4");
    ASSERT_TRUE(clip.ok() && joined.ok());
    moved = joined.value();
    // A successful move also takes the file off the job's list. The old path is written again
    // below, and it must survive the job's end.
    ASSERT_EQ(media::MoveFile(joined.value(), t / "out/mrv_a.mp4"), std::nullopt);
    {
      // A job inside a job (a nested scope) clears only its own.
      media::JobFiles inner;
      auto failed = media::CreateTempFile(t.path, "video-", ".mov");
      ASSERT_TRUE(failed.ok());
    }
    EXPECT_EQ(names_in(t.path).size(), 3u);  // before, the clip, out
    // The path is copied out because clip itself dies with the block, before the checks that
    // follow it.
    kept = clip.value();
    // A file of the same name made meanwhile by someone else (the moved name reused) stays.
    write(moved, "not the job's any more");
  }
  EXPECT_FALSE(stdfs::exists(kept));
  EXPECT_TRUE(stdfs::exists(outside));
  EXPECT_TRUE(stdfs::exists(t / "out/mrv_a.mp4"));
  EXPECT_TRUE(stdfs::exists(moved));
}
