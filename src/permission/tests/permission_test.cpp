/*
 * Checks the permission commands by their exact answers and by what is on disk afterwards. Grants
 * go to a fake that records what it was asked to admit, while existence checks and writes work on
 * real files in a TempDir of the test's own. An answer's text is "null", "true" or "false" on
 * success and the plain error text on failure, so the failure cases also pin Linux error numbers.
 * After a refused write the old file is read again, because the answer alone does not show that it
 * survived.
 */
#include "src/permission/permission.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "src/media/tests/temp_dir.hpp"

using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;
namespace perm = morvane::permission;

namespace {

// Once `refuse` is set, the three grant calls return that text and record nothing.
struct FakeScopes : perm::ScopeGrants {
  std::vector<std::string> fs, asset;
  std::optional<std::string> refuse;
  std::optional<std::string> allow_fs_dir(const std::string& path, bool recursive) override {
    if (refuse) return refuse;
    fs.push_back(path + (recursive ? "/**" : ""));
    return std::nullopt;
  }
  std::optional<std::string> allow_asset_dir(const std::string& path, bool recursive) override {
    if (refuse) return refuse;
    asset.push_back(path + (recursive ? "/**" : ""));
    return std::nullopt;
  }
  std::vector<std::string> files;
  std::optional<std::string> allow_fs_file(const std::string&, const std::vector<std::string>& forms) override {
    if (refuse) return refuse;
    files.insert(files.end(), forms.begin(), forms.end());
    return std::nullopt;
  }
  // Admits any path unchanged and leaves the refusal text alone, so check_access on this fake
  // refuses nothing.
  std::optional<std::string> admitted_form(const std::string& path, bool, std::string*) const override {
    return path;
  }
};

// Sorted because directory order is unspecified. Names with a leading dot are included, so a
// leftover temporary file of write_text_file would show up.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(ScopeGrants, AllowRecursivelyAndPassRefusalsOn) {
  FakeScopes scopes;
  // A repeated grant must succeed and reach the scopes again, hence two equal records below.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(perm::allow_dir(scopes, "/data/export").text, "null");
    EXPECT_EQ(perm::allow_asset_scope(scopes, "/tmp/mrv1").text, "null");
  }
  EXPECT_EQ(scopes.fs, (std::vector<std::string>{"/data/export/**", "/data/export/**"}));
  EXPECT_EQ(scopes.asset, (std::vector<std::string>{"/tmp/mrv1/**", "/tmp/mrv1/**"}));
  scopes.refuse = "bad pattern";
  const auto a = perm::allow_dir(scopes, "[");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "bad pattern");
  EXPECT_EQ(perm::allow_asset_scope(scopes, "[").text, "bad pattern");
}

TEST(MediaEnding, OfTheLastNameOnly) {
  // Only a dot inside the last name counts: "/a.mp4/id_ed25519" has its dot in the folder, ".mp4"
  // starts with it, and "clip." leaves an empty ending.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/a/clip.mp4", true},      {"/a/CLIP.MoV", true},     {"/a/b.m2ts", true},  {"/a/voice.opus", true},
      {"/a/clip.mp4.txt", false}, {"/a/.mp4", false},        {"/a/mp4", false},    {"/a.mp4/id_ed25519", false},
      {"/a/clip.", false},        {"/a/.ssh", false},        {"", false},
  };
  for (const auto& [path, media] : cases) EXPECT_EQ(perm::has_media_ending(path), media) << path;
}

TEST(FileExists, Table) {
  TempDir dir;
  write_file(dir / "f", "x");
  ASSERT_EQ(::symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);
  // The explicit length 5 keeps the NUL inside the string. Passed to stat as a C string it would
  // end after "/" and be found, so the command has to refuse it first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.path(), "true"}, {dir / "f", "true"},        {dir / "link", "true"},
      {dir / "none", "false"}, {dir / "dangling", "false"}, {"", "false"},
      {dir / "f/under-a-file", "false"}, {std::string("/\0tmp", 5), "false"},
  };
  for (const auto& [path, answer] : cases) {
    const auto a = perm::file_exists(path);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, answer) << path;
  }
}

TEST(WriteTextFile, CreatesFoldersAndReplacesWhole) {
  TempDir dir;
  const std::string path = dir / "a/b/c/notes.mrvmn";
  EXPECT_EQ(perm::write_text_file(path, "第一行\r\nsecond").text, "null");
  EXPECT_EQ(read_file(path), "第一行\r\nsecond");
  // Shorter than the first text, so overwriting in place without truncating would leave a tail.
  EXPECT_EQ(perm::write_text_file(path, "short").text, "null");
  EXPECT_EQ(read_file(path), "short");
  EXPECT_EQ(perm::write_text_file(path, "").text, "null");
  EXPECT_EQ(read_file(path), "");
  // No temporary file is left beside it.
  EXPECT_EQ(entries(dir / "a/b/c"), std::vector<std::string>{"notes.mrvmn"});
  // New files get 0666 less the creation mask; a replaced file keeps its mode.
  ::chmod(path.c_str(), 0640);
  // The replacement is a new file, so 0640 survives only because the old mode is copied to it; a
  // mask of 022 alone would give 0644.
  EXPECT_EQ(perm::write_text_file(path, "again").text, "null");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(WriteTextFile, BareNameGoesToTheCurrentFolder) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const auto a = perm::write_text_file("plain.txt", "here");
  // The current folder belongs to the whole process, so it is put back before the checks and
  // before TempDir removes the folder.
  std::filesystem::current_path(old);
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(read_file(dir / "plain.txt"), "here");
}

TEST(WriteTextFile, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
  TempDir dir;
  write_file(dir / "real.txt", "old");
  ASSERT_EQ(::symlink((dir / "real.txt").c_str(), (dir / "link.txt").c_str()), 0);
  // A check that followed links would take this name for free, and writing through it would create
  // nowhere.txt.
  ASSERT_EQ(::symlink((dir / "nowhere.txt").c_str(), (dir / "dangling.txt").c_str()), 0);
  for (const char* name : {"link.txt", "dangling.txt"}) {
    const std::string path = dir / name;
    const auto a = perm::write_text_file(path, "new");
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.text, "failed to write file " + path + ": Too many levels of symbolic links (os error 40)");
    struct stat st {};
    // lstat looks at the link itself; stat would fail on the dangling one.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
  }
  EXPECT_EQ(read_file(dir / "real.txt"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.txt"));
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dangling.txt", "link.txt", "real.txt"}));
}

TEST(WriteTextFile, FailuresKeepThePreviousFile) {
  TempDir dir;
  ::mkdir((dir / "folder").c_str(), 0755);
  write_file(dir / "file", "keep");
  // Every failure names the file or the folder it is about.
  EXPECT_EQ(perm::write_text_file(dir / "folder", "x").text,
            "failed to write file " + (dir / "folder") + ": Is a directory (os error 21)");
  // Making the containing folder fails on the file standing in its place.
  EXPECT_EQ(perm::write_text_file(dir / "file/inner.txt", "x").text,
            "failed to create folder " + (dir / "file") + ": File exists (os error 17)");
  // The message names the whole containing folder, not the part of it that failed.
  EXPECT_EQ(perm::write_text_file(dir / "file/deeper/inner.txt", "x").text,
            "failed to create folder " + (dir / "file/deeper") + ": Not a directory (os error 20)");
  EXPECT_EQ(perm::write_text_file("", "x").text, "failed to write file: No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir / "file"), "keep");

  // A folder that cannot be written: the old file stays whole.
  ::mkdir((dir / "ro").c_str(), 0755);
  write_file(dir / "ro/data.txt", "previous");
  ::chmod((dir / "ro").c_str(), 0555);
  // mkdtemp makes the folder 0700; the unprivileged child could not pass through it to reach "ro".
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string ro = dir / "ro/data.txt";
  // Root is not stopped by mode bits, so the write may run in a child process. Only its exit
  // status comes back, which is why the text is compared inside the lambda.
  EXPECT_TRUE(morvane::testing::holds_without_privileges([&ro] {
    return perm::write_text_file(ro, "replacement").text ==
           "failed to write file " + ro + ": Permission denied (os error 13)";
  }));
  EXPECT_EQ(read_file(dir / "ro/data.txt"), "previous");
}
