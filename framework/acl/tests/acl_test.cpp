#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "framework/acl/grants.hpp"
#include "framework/acl/no_links.hpp"
#include "framework/acl/scope.hpp"

namespace acl = framework::acl;
namespace stdfs = std::filesystem;

namespace {

struct TempDir {
  stdfs::path path;
  TempDir() {
    char tmpl[] = "/tmp/acl-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return (path / rel).string(); }
};

void touch(const std::string& p) {
  stdfs::create_directories(stdfs::path(p).parent_path());
  std::ofstream(p) << "x";
}

}  // namespace

TEST(GrantTable, CallsFromTheMainWindowOfOwnPages) {
  struct Case {
    const char* key;
    const char* window;
    bool own;
    bool allowed;
  } cases[] = {
      {"plugin:shell|spawn", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      {"plugin:fs|read_text_file", "main", true, true},
      {"plugin:fs|write_text_file", "main", true, true},
      {"plugin:fs|watch", "main", true, true},
      {"plugin:resources|close", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:path|resolve_directory", "main", true, true},
      {"plugin:os|platform", "main", true, true},
      {"plugin:process|restart", "main", true, true},
      // not granted
      {"plugin:fs|remove", "main", true, false},
      {"plugin:fs|write_file", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|kill", "main", true, false},
      {"plugin:os|arch", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:fs|read_text_file|x", "main", true, false},
      {"probe_media", "main", true, false},
      // frames of other origins and other windows get nothing
      {"plugin:fs|exists", "main", false, false},
      {"plugin:app|version", "main", false, false},
      {"plugin:fs|exists", "other", true, false},
      {"plugin:fs|exists", "mainx", true, false},
  };
  for (const auto& c : cases) {
    auto r = acl::check(c.key, c.window, c.own);
    EXPECT_EQ(!r.has_value(), c.allowed) << c.key << " " << c.window << " " << c.own;
    if (r) {
      EXPECT_EQ(*r, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(GrantTable, ShapeOfTheDesktopCapability) {
  const auto& t = acl::GrantTable::desktop();
  EXPECT_EQ(t.size(), 138u);
  // Six reading commands are granted twice, everything else once.
  for (const auto& k : t.keys()) {
    bool doubled = k == "plugin:fs|exists" || k == "plugin:fs|read_dir" || k == "plugin:fs|read_file" ||
                   k == "plugin:fs|read_text_file" || k == "plugin:fs|read_text_file_lines" ||
                   k == "plugin:fs|read_text_file_lines_next";
    EXPECT_EQ(t.find(k)->size(), doubled ? 2u : 1u) << k;
    for (const auto& g : *t.find(k)) EXPECT_EQ(g.window_patterns, std::vector<std::string>{"main"});
  }
  auto* spawn = acl::applying_grant(t, "plugin:shell|spawn", "main", true);
  ASSERT_NE(spawn, nullptr);
  EXPECT_EQ(spawn->scope_id, 1);
  EXPECT_FALSE(acl::applying_grant(t, "plugin:shell|open", "main", true)->scope_id.has_value());
}

TEST(Paths, LexicalNormalisation) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"/a/b/c", "/a/b/c"},       {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"},
      {"/../../etc/passwd", "/etc/passwd"}, {"/", "/"},     {"/a/..", "/"},
      {"a/b", nullptr},           {"", nullptr},            {"./a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = acl::normalize_absolute(c.in);
    if (c.out)
      EXPECT_EQ(r.value_or("<none>"), c.out) << c.in;
    else
      EXPECT_FALSE(r.has_value()) << c.in;
  }
}

TEST(Paths, PatternMatchingPerComponent) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/r/*", "/r/utils.lua", true},
      {"/r/*", "/r/sub/utils.lua", false},  // "*" never crosses a separator
      {"/r/*", "/r", false},
      {"/r/**", "/r", true},
      {"/r/**", "/r/a/b/c/d.txt", true},
      {"/r/**/x.txt", "/r/x.txt", true},
      {"/r/**/x.txt", "/r/a/b/x.txt", true},
      {"/r/**/x.txt", "/r/a/b/y.txt", false},
      {"/r/*.mp4", "/r/clip.mp4", true},
      {"/r/*.mp4", "/r/clip.mp4.txt", false},
      {"/r/?.txt", "/r/a.txt", true},
      {"/r/?.txt", "/r/ab.txt", false},
      {"/r/a*b*c", "/r/aXXbYYc", true},
      {"/r/a*b*c", "/r/aXXbYY", false},
      {"/r/*", "/rr/a", false},
  };
  for (const auto& c : cases) {
    auto p = acl::PathPattern::parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.path), c.match) << c.pattern << " vs " << c.path;
  }
  // Admitted paths are literal: a "*" in a folder name matches only itself.
  auto lit = acl::PathPattern::literal("/data/my*folder", "**");
  EXPECT_TRUE(lit->matches("/data/my*folder/x"));
  EXPECT_FALSE(lit->matches("/data/myXfolder/x"));
}

TEST(FsScope, ResourceFolderAndRuntimeAdmissions) {
  TempDir t;
  std::string res = t / "app";
  touch(res + "/utils.lua");
  touch(res + "/deeper/secret.lua");
  acl::FsScope scope;
  ASSERT_FALSE(acl::configure_fs_global(scope, res));

  EXPECT_FALSE(scope.check(res + "/utils.lua"));
  EXPECT_EQ(scope.check(res + "/deeper/secret.lua").value_or(""), "forbidden path: " + res + "/deeper/secret.lua");
  // ".." cannot climb out of an admitted pattern, nor "." hide a deeper level.
  EXPECT_TRUE(scope.check(res + "/../app/deeper/./secret.lua"));
  EXPECT_FALSE(scope.check(res + "/deeper/../utils.lua"));
  EXPECT_TRUE(scope.check(res + "/../outside.txt"));
  EXPECT_TRUE(scope.check("relative/utils.lua"));

  std::string out = t / "export";
  std::string deep = out + "/a/b/c/file.txt";
  EXPECT_TRUE(scope.check(deep));
  ASSERT_FALSE(scope.runtime().allow_directory(out, true));
  ASSERT_FALSE(scope.runtime().allow_directory(out, true));  // twice is fine
  EXPECT_FALSE(scope.check(deep));
  EXPECT_FALSE(scope.check(out));
  EXPECT_TRUE(scope.check(out + "x/file.txt"));

  // A file admitted before it exists.
  std::string later = t / "later/new.txt";
  ASSERT_FALSE(scope.runtime().allow_file(later));
  EXPECT_FALSE(scope.check(later));
  EXPECT_TRUE(scope.check(t / "later/other.txt"));

  EXPECT_TRUE(scope.runtime().allow_directory("", true));
  EXPECT_TRUE(scope.runtime().allow_directory("rel/dir", true));
}

TEST(FsScope, DenyWinsOverAllow) {
  acl::FsScope scope;
  ASSERT_FALSE(scope.runtime().allow_directory("/data", true));
  ASSERT_FALSE(scope.global().deny_pattern("/data/private/**"));
  EXPECT_FALSE(scope.check("/data/ok.txt"));
  EXPECT_TRUE(scope.check("/data/private/key"));
}

TEST(FsScope, LinksInsideAnAdmittedFolderCannotLeadOutside) {
  TempDir t;
  touch(t / "outside/secret.txt");
  touch(t / "inside/plain.txt");
  stdfs::create_directory_symlink(t / "outside", t / "inside/link");
  acl::FsScope scope;
  ASSERT_FALSE(scope.runtime().allow_directory(t / "inside", true));
  EXPECT_FALSE(scope.check(t / "inside/plain.txt"));
  EXPECT_TRUE(scope.check(t / "inside/link/secret.txt"));
  EXPECT_TRUE(scope.check(t / "inside/link/new-file.txt"));

  // Admitting a folder through a link admits where it leads, too.
  acl::FsScope scope2;
  ASSERT_FALSE(scope2.runtime().allow_directory(t / "inside/link", true));
  EXPECT_FALSE(scope2.check(t / "inside/link/secret.txt"));
}

TEST(Scopes, PicksAndDrops) {
  TempDir t;
  touch(t / "picked/a.txt");
  touch(t / "picked/sub/b.txt");
  touch(t / "dropped/c.mp4");
  touch(t / "dropped/sub/d.mp4");
  touch(t / "single.mp4");
  acl::Scopes s;

  ASSERT_FALSE(acl::admit_pick(s, t / "picked", true));
  EXPECT_FALSE(s.fs.check(t / "picked/a.txt"));
  EXPECT_TRUE(s.fs.check(t / "picked/sub/b.txt"));
  EXPECT_TRUE(s.asset.is_allowed(t / "picked/sub/b.txt"));

  ASSERT_FALSE(acl::admit_pick(s, t / "single.mp4", false));
  EXPECT_FALSE(s.fs.check(t / "single.mp4"));
  EXPECT_TRUE(s.asset.is_allowed(t / "single.mp4"));

  ASSERT_FALSE(acl::admit_drop(s, t / "dropped"));
  EXPECT_TRUE(s.asset.is_allowed(t / "dropped/c.mp4"));
  EXPECT_TRUE(s.asset.is_allowed(t / "dropped/sub/d.mp4"));  // the whole tree a page imports
  EXPECT_FALSE(s.asset.is_allowed(t / "single-other.mp4"));
  EXPECT_TRUE(s.fs.check(t / "dropped/c.mp4"));  // drops never widen the file-system scope
}

TEST(SpawnScope, OnlyTheMediaServiceWithTheFixedArgument) {
  std::vector<std::string> side{"binaries/vellmark", "binaries/ffmpeg", "binaries/ffprobe",
                                "binaries/audiowaveform"};
  auto scope = acl::SpawnScope::desktop(side);
  for (bool sidecar : {true, false}) {
    for (const char* program : {"binaries/vellmark", "binaries/ffmpeg", "binaries/ffprobe", "vellmark",
                                "/usr/bin/vellmark", "sh"}) {
      std::string err;
      auto plan = scope.resolve(program, sidecar, "/opt/morvane/", &err);
      bool expect = sidecar && std::string(program) == "binaries/vellmark";
      ASSERT_EQ(plan.has_value(), expect) << program << " " << sidecar;
      if (plan)
        EXPECT_EQ(plan->argv, (std::vector<std::string>{"/opt/morvane/vellmark", "i"}));
      else
        EXPECT_FALSE(err.empty());
    }
  }
  // Not listed among the side programs: refused even though the scope names it.
  auto bare = acl::SpawnScope::desktop({"binaries/ffmpeg"});
  std::string err;
  EXPECT_FALSE(bare.resolve("binaries/vellmark", true, "/opt/m", &err));
}

TEST(SystemFolders, RootAndTheSystemsFoldersAreNeverAdmitted) {
  TempDir t;
  stdfs::create_directory(t / "home");
  stdfs::create_directory_symlink("/etc", t / "home/etc-link");
  const std::string home = t / "home";
  const unsigned uid = 1000;
  // path, admissible
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", false},
      {"//", false},
      {"/tmp/..", false},
      {"/etc", false},
      {"/etc/ssl", false},
      {"/usr", false},
      {"/usr/share/fonts", false},
      {"/proc/self", false},
      {"/sys", false},
      {"/dev", false},
      {"/bin", false},
      {"/boot", false},
      {"/lib", false},
      {"/lib64", false},
      {"/libexec", false},
      {"/sbin", false},
      {"/var", false},
      {"/var/log", false},
      {"/root", false},
      {"/run", false},
      {"/run/user/1001/x", false},  // another user's runtime folder
      {"/run/user/1000", false},    // the runtime folder itself holds the user's sockets
      {"/run/user/1000/mrv1", true},
      // Cards and drives the system mounts for the user (udisks2).
      {"/run/media/u", true},
      {"/run/media/u/CARD", true},
      {"/run/media/u/CARD/DCIM/100MEDIA/DJI_0001.MP4", true},
      {"/run/media/u/CARD/../../other/CARD", false},  // another user's card
      {"/run/media/other/CARD", false},
      {"/run/media/u2/CARD", false},
      {"/run/media", false},
      {"/run/mediaX/u", false},
      {"/run/lock", false},
      {"/var/tmp/mrv2", true},
      {"/tmp/mrv3", true},
      {"/tmp/导出 文件夹", true},
      {"/media/usb/素材", true},
      {home, true},
      {home + "/exports", true},
      {home + "/etc-link", false},         // a link in the home to a system folder
      {home + "/etc-link/hostname", false},
      {t.path.string(), false},            // an ancestor of the home holds other homes
  };
  for (const auto& [path, admissible] : cases) {
    auto r = acl::refuse_system_folder(path, home, uid, "u");
    EXPECT_EQ(!r.has_value(), admissible) << path;
    if (r) EXPECT_EQ(*r, "cannot admit a system folder: " + path);
  }
  // A home that lies in a system folder (root's) is the user's own, its parent is not.
  EXPECT_FALSE(acl::refuse_system_folder("/root/视频", "/root", 0, "root"));
  EXPECT_FALSE(acl::refuse_system_folder("/root", "/root", 0, "root"));
  EXPECT_TRUE(acl::refuse_system_folder("/root", "/home/u", 1000, "u"));
  EXPECT_TRUE(acl::refuse_system_folder("/home", "/home/u", 1000, "u"));
  // Without a name, or with one that is no single path element, nothing under /run/media.
  for (const char* user : {"", ".", "..", "u/CARD"})
    EXPECT_TRUE(acl::refuse_system_folder("/run/media/u/CARD/a.mp4", "/home/u", 1000, user)) << user;
}

// Opening a checked path: no link is followed anywhere on it, by openat2 or by the walk.
TEST(NoLinks, OpensWithoutFollowingAnyLink) {
  TempDir t;
  const std::string real = stdfs::canonical(t.path).string();
  touch(real + "/d/sub/f.txt");
  stdfs::create_symlink(real + "/d/sub", real + "/d/link-dir");
  stdfs::create_symlink(real + "/d/sub/f.txt", real + "/d/link-file");
  stdfs::create_directories(real + "/made");
  struct Case {
    std::string path;
    int flags;
    int error;  // 0: opens
  };
  const std::vector<Case> cases = {
      {real + "/d/sub/f.txt", O_RDONLY, 0},
      {real + "/d/sub", O_RDONLY | O_DIRECTORY, 0},
      {real + "/d/sub", O_PATH, 0},
      {"/", O_PATH, 0},
      {real + "/d/link-dir/f.txt", O_RDONLY, ELOOP},  // a link on the way
      {real + "/d/link-file", O_RDONLY, ELOOP},       // a link at the end
      {real + "/d/link-file", O_PATH, ELOOP},         // not even as a descriptor of the link
      {real + "/d/sub/f.txt/x", O_RDONLY, ENOTDIR},
      {real + "/d/missing", O_RDONLY, ENOENT},
      {real + "/d/../d/sub/f.txt", O_RDONLY, EXDEV},
      {"relative/f.txt", O_RDONLY, EINVAL},
  };
  for (int way = 0; way < 2; ++way) {
    // The second round takes the component walk of kernels without openat2.
    if (way == 1) acl::no_links_detail::openat2_state().store(0);
    for (const auto& c : cases) {
      const int fd = acl::open_no_links(c.path, c.flags);
      if (c.error == 0) {
        EXPECT_GE(fd, 0) << c.path << " way " << way << ": " << std::strerror(-fd);
      } else {
        EXPECT_EQ(fd, -c.error) << c.path << " way " << way;
      }
      if (fd >= 0) ::close(fd);
    }
    // Folders are made one by one below what exists; a link or a file in the way stops it.
    const std::string made = real + "/made/w" + std::to_string(way) + "/a/b";
    const int fd = acl::make_dirs_no_links(made);
    EXPECT_GE(fd, 0) << made;
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(stdfs::is_directory(made));
    EXPECT_EQ(acl::make_dirs_no_links(real + "/d/link-dir/new" + std::to_string(way)), -ELOOP);
    EXPECT_FALSE(stdfs::exists(real + "/d/sub/new" + std::to_string(way)));
    EXPECT_EQ(acl::make_dirs_no_links(real + "/d/sub/f.txt"), -EEXIST);
    EXPECT_EQ(acl::make_dirs_no_links(real + "/d/sub/f.txt/deeper"), -ENOTDIR);
    std::string name;
    const int parent = acl::open_parent_no_links(real + "/d/link-file", &name);
    EXPECT_GE(parent, 0);
    EXPECT_EQ(name, "link-file");
    if (parent >= 0) ::close(parent);
  }
  acl::no_links_detail::openat2_state().store(-1);
}

// What a command opens is the form with links resolved that the check admitted; a written entry
// keeps its own name (only the links of its folder are resolved).
TEST(NoLinks, CheckFormsOfAnEntry) {
  TempDir t;
  const std::string real = stdfs::canonical(t.path).string();
  touch(real + "/a/f.txt");
  stdfs::create_symlink(real + "/a", real + "/to-a");
  stdfs::create_symlink(real + "/a/f.txt", real + "/a/to-f");
  EXPECT_EQ(acl::form_to_open(*acl::check_forms(real + "/to-a/to-f")), real + "/a/f.txt");
  EXPECT_EQ(*acl::entry_check_forms(real + "/to-a/to-f"),
            (std::vector<std::string>{real + "/to-a/to-f", real + "/a/to-f"}));
  EXPECT_EQ(*acl::entry_check_forms(real + "/a/new.txt"), std::vector<std::string>{real + "/a/new.txt"});
  EXPECT_EQ(*acl::entry_check_forms("/"), std::vector<std::string>{"/"});
  EXPECT_FALSE(acl::entry_check_forms("a/b"));
}

// One file, one resolution: what a path leads to and where that lies come from one descriptor.
TEST(OneFile, WhatThePathLeadsToAndWhereItLies) {
  TempDir t;
  const std::string real = stdfs::canonical(t.path).string();
  touch(real + "/media/clip.mp4");
  stdfs::create_directories(real + "/keys");
  stdfs::create_symlink(real + "/media/clip.mp4", real + "/link.mp4");
  stdfs::create_directory_symlink(real + "/keys", real + "/folder.mp4");
  stdfs::create_directory_symlink(real + "/media", real + "/to-media");
  stdfs::create_symlink(real + "/none", real + "/dangling.mp4");
  struct Case {
    std::string path;
    int error;
    std::string resolved;
    bool regular;
  };
  const std::vector<Case> cases = {
      {real + "/media/clip.mp4", 0, real + "/media/clip.mp4", true},
      {real + "/media/./x/../clip.mp4", 0, real + "/media/clip.mp4", true},
      {real + "/link.mp4", 0, real + "/media/clip.mp4", true},
      {real + "/to-media/clip.mp4", 0, real + "/media/clip.mp4", true},
      {real + "/folder.mp4", 0, real + "/keys", false},
      {real + "/dangling.mp4", ENOENT, "", false},
      {real + "/media/clip.mp4/x", ENOTDIR, "", false},
      {"media/clip.mp4", EINVAL, "", false},
  };
  for (const auto& c : cases) {
    acl::OneFile f;
    EXPECT_EQ(acl::resolve_one_file(c.path, f), c.error) << c.path;
    if (c.error != 0) continue;
    EXPECT_EQ(f.lexical, *acl::normalize_absolute(c.path)) << c.path;
    EXPECT_EQ(f.resolved, c.resolved) << c.path;
    EXPECT_EQ(S_ISREG(f.st.st_mode), c.regular) << c.path;
  }
}

// A path swapped again and again between a regular file and a link to a folder: each finding
// is one thing, never the file's kind with the folder's place (or the other way round).
TEST(OneFile, ASwappedPathNeverMixesTwoFiles) {
  TempDir t;
  const std::string real = stdfs::canonical(t.path).string();
  touch(real + "/d/clip.mp4");
  stdfs::create_directories(real + "/keys");
  stdfs::create_directory_symlink(real + "/keys", real + "/d/other");
  struct stat media {};
  ASSERT_EQ(::stat((real + "/d/clip.mp4").c_str(), &media), 0);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop)
      ::syscall(SYS_renameat2, AT_FDCWD, (real + "/d/clip.mp4").c_str(), AT_FDCWD, (real + "/d/other").c_str(),
                RENAME_EXCHANGE);
  });
  int regular = 0, folder = 0, mixed = 0;
  // 1,000 tries, and more until both sides of the swap were met.
  for (int i = 0; i < 1000 || ((regular == 0 || folder == 0) && i < 100000); ++i) {
    acl::OneFile f;
    if (acl::resolve_one_file(real + "/d/clip.mp4", f) != 0) continue;
    if (S_ISREG(f.st.st_mode)) {
      ++regular;
      // The media file, under one of the two names it has had.
      if (f.st.st_ino != media.st_ino || (f.resolved != real + "/d/clip.mp4" && f.resolved != real + "/d/other"))
        ++mixed;
    } else if (S_ISDIR(f.st.st_mode)) {
      ++folder;
      if (f.resolved != real + "/keys") ++mixed;
    } else {
      ++mixed;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(mixed, 0);
  // The loop met both: the swap did happen under it.
  EXPECT_GT(regular, 0);
  EXPECT_GT(folder, 0);
}
