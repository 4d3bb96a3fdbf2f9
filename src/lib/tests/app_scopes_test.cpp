// The pages' file commands against the application's real scopes: only what a dialog, a
// drop or a grant admitted can be listed, tested or written.
#include "src/lib/app_scopes.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "src/lib/dispatcher.hpp"
#include "src/media/tests/temp_dir.hpp"

using morvane::CommandDispatcher;
using morvane::CommandEnv;
using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;
namespace acl = framework::acl;

namespace {

struct Outcome {
  bool ok = false;
  std::string text;
};

struct Fixture {
  TempDir dir;
  std::shared_ptr<acl::Scopes> scopes = std::make_shared<acl::Scopes>();
  std::shared_ptr<morvane::AppScopes> grants;
  CommandDispatcher dispatcher;
  Fixture() { grants = std::make_shared<morvane::AppScopes>(scopes, dir / "home", 1000, "u"); }

  Outcome call(const std::string& name, const nlohmann::json& args) {
    Outcome o;
    framework::Reply r;
    r.ok = [&o](std::string v) { o = {true, std::move(v)}; };
    r.fail = [&o](std::string e) { o = {false, std::move(e)}; };
    auto env = [this] {
      CommandEnv e;
      e.scopes = grants;
      return e;
    };
    EXPECT_TRUE(dispatcher.dispatch(name, args, r, env, nullptr));
    return o;
  }
};

}  // namespace

TEST(PageFileCommands, StayInsideWhatWasAdmitted) {
  Fixture f;
  const std::string picked = f.dir / "home/picked", dropped = f.dir / "home/dropped",
                    granted = f.dir / "home/exports", other = f.dir / "home/other";
  for (const auto& d : {picked, dropped, granted, other}) write_file(d + "/sub/a.mp4", "x");
  write_file(other + "/secret.txt", "keep");
  ASSERT_FALSE(acl::admit_pick(*f.scopes, picked, true));
  ASSERT_FALSE(acl::admit_drop(*f.scopes, dropped));
  ASSERT_EQ(f.call("allow_dir", {{"path", granted}}).text, "null");
  // A link inside an admitted folder that leads out of it.
  ASSERT_EQ(::symlink(other.c_str(), (granted + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((other + "/secret.txt").c_str(), (granted + "/secret-link.txt").c_str()), 0);

  // command, path, admitted
  const std::vector<std::pair<std::string, bool>> paths = {
      {picked, true},          {picked + "/sub", true},  {dropped, true},      {dropped + "/sub", true},
      {granted, true},         {granted + "/sub", true}, {other, false},       {other + "/sub", false},
      {granted + "/out", false}, {granted + "/../other", false}, {"/etc", false}, {"relative", false},
  };
  for (const auto& [path, admitted] : paths) {
    const std::string refusal = "forbidden path: " + path;
    for (const char* cmd : {"list_direct_files", "list_direct_folders", "build_shared_dub_map"}) {
      const auto o = f.call(cmd, {{"path", path}});
      EXPECT_EQ(o.ok, admitted) << cmd << " " << path << ": " << o.text;
      if (!admitted) EXPECT_EQ(o.text, refusal) << cmd;
    }
    const auto deep = f.call("list_deep_files", {{"paths", {picked, path}}});
    EXPECT_EQ(deep.ok, admitted) << path << ": " << deep.text;
    if (!admitted) EXPECT_EQ(deep.text, refusal);
    // file_exists never rejects: what lies outside is not there for the pages.
    const std::string file = path + "/sub/a.mp4";
    const bool there = std::filesystem::exists(file);
    const auto exists = f.call("file_exists", {{"path", file}});
    EXPECT_TRUE(exists.ok);
    EXPECT_EQ(exists.text, admitted && there ? "true" : "false") << file;
    if (!admitted && there) EXPECT_EQ(exists.text, "false") << "outside the scopes: " << file;
    const auto write = f.call("write_text_file", {{"path", path + "/new.txt"}, {"text", "t"}});
    EXPECT_EQ(write.ok, admitted) << path << ": " << write.text;
    if (!admitted) EXPECT_EQ(write.text, "forbidden path: " + path + "/new.txt");
    EXPECT_EQ(std::filesystem::exists(path + "/new.txt"), admitted) << path;
  }
  // Writing through a link in an admitted folder leaves the link's target alone.
  const auto through = f.call("write_text_file", {{"path", granted + "/secret-link.txt"}, {"text", "stolen"}});
  EXPECT_FALSE(through.ok);
  EXPECT_EQ(read_file(other + "/secret.txt"), "keep");
  // Nothing is admitted without the scopes.
  CommandDispatcher d;
  Outcome o;
  framework::Reply r;
  r.ok = [&o](std::string v) { o = {true, std::move(v)}; };
  r.fail = [&o](std::string e) { o = {false, std::move(e)}; };
  d.dispatch("list_direct_files", {{"path", picked}}, r, nullptr, nullptr);
  EXPECT_FALSE(o.ok);
}

TEST(PageFileCommands, GrantsRefuseRootAndSystemFolders) {
  Fixture f;
  for (const char* cmd : {"allow_dir", "allow_asset_scope"}) {
    for (const std::string path : {"/", "/etc", "/usr/lib", "/proc/self", "/var", "/root", "/tmp/../etc"}) {
      const auto o = f.call(cmd, {{"path", path}});
      EXPECT_FALSE(o.ok) << cmd << " " << path;
      EXPECT_EQ(o.text, "cannot admit a system folder: " + path);
    }
    EXPECT_EQ(f.call(cmd, {{"path", f.dir / "home/mrv12"}}).text, "null") << cmd;
  }
  EXPECT_FALSE(f.scopes->asset.is_allowed("/etc/hostname"));
  EXPECT_FALSE(f.scopes->fs.is_allowed("/etc/hostname"));
  EXPECT_TRUE(f.scopes->asset.is_allowed(f.dir / "home/mrv12/a.dat"));
  // The user's cards under /run/media are theirs; the rest of /run stays refused.
  EXPECT_EQ(f.call("allow_dir", {{"path", "/run/media/u/CARD"}}).text, "null");
  EXPECT_TRUE(f.scopes->fs.is_allowed("/run/media/u/CARD/DCIM/a.mp4"));
  for (const std::string path : {"/run", "/run/media", "/run/media/other/CARD", "/run/user/1001"})
    EXPECT_EQ(f.call("allow_dir", {{"path", path}}).text, "cannot admit a system folder: " + path);
}

// A link inside an admitted folder swapped, again and again, between a folder inside and one
// outside while the page commands run: whatever the check saw is what is used, so nothing of
// the outside folder is ever listed, found or written, however the swaps fall.
TEST(PageFileCommands, ALinkSwappedAfterTheCheckLeadsNowhereOutside) {
  Fixture f;
  const std::string granted = f.dir / "home/granted", inside = granted + "/inside", outside = f.dir / "home/outside";
  write_file(inside + "/in.txt", "in");
  write_file(inside + "/in-sub/deeper.txt", "in");
  write_file(outside + "/secret.txt", "keep");
  write_file(outside + "/secret-sub/deeper-secret.txt", "keep");
  ASSERT_EQ(f.call("allow_dir", {{"path", granted}}).text, "null");
  const std::string link = granted + "/link", spare = granted + "/.link-next";
  ASSERT_EQ(::symlink(inside.c_str(), link.c_str()), 0);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (bool out = true; !stop; out = !out) {
      ::unlink(spare.c_str());
      if (::symlink((out ? outside : inside).c_str(), spare.c_str()) == 0) ::rename(spare.c_str(), link.c_str());
    }
  });
  int leaks = 0, inside_seen = 0;
  for (int i = 0; i < 400; ++i) {
    for (const char* cmd : {"list_direct_files", "list_direct_folders", "build_shared_dub_map"}) {
      const auto o = f.call(cmd, {{"path", link}});
      if (o.ok && o.text.find("secret") != std::string::npos) ++leaks;
      if (o.ok && o.text.find("in.txt") != std::string::npos) ++inside_seen;
    }
    const auto deep = f.call("list_deep_files", {{"paths", {link}}});
    if (deep.ok && deep.text.find("secret") != std::string::npos) ++leaks;
    if (f.call("file_exists", {{"path", link + "/secret.txt"}}).text == "true") ++leaks;
    f.call("write_text_file", {{"path", link + "/written-" + std::to_string(i) + ".txt"}, {"text", "w"}});
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaks, 0);
  // The loop did meet the link inside as well: the commands are not merely refusing.
  EXPECT_GT(inside_seen, 0);
  std::vector<std::string> written_outside;
  for (const auto& e : std::filesystem::directory_iterator(outside))
    if (e.path().filename().string().rfind("written-", 0) == 0) written_outside.push_back(e.path());
  EXPECT_EQ(written_outside, std::vector<std::string>{});
  EXPECT_EQ(read_file(outside + "/secret.txt"), "keep");
}

// allow_file admits one regular file, alone: not its folder, not its neighbours; a folder, a
// pipe, a system folder's file and a missing file admit nothing.
TEST(PageFileCommands, AllowFileAdmitsOneRegularFileAlone) {
  Fixture f;
  const std::string media = f.dir / "home/media", keys = f.dir / "home/.ssh";
  write_file(media + "/clip.mp4", "m");
  write_file(media + "/other.mp4", "o");
  write_file(keys + "/id_ed25519", "key");
  ASSERT_EQ(::mkfifo((media + "/pipe.mp4").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((media + "/clip.mp4").c_str(), (f.dir / "home/link.mp4").c_str()), 0);
  struct Case {
    std::string path;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {keys, false, "not a regular file: " + keys},
      {f.dir / "home", false, "not a regular file: " + (f.dir / "home")},
      {media + "/pipe.mp4", false, "not a regular file: " + media + "/pipe.mp4"},
      {media + "/missing.mp4", true, "false"},
      {"/etc/hostname", false, "not a media file: /etc/hostname"},
      {media + "/clip.mp4", true, "true"},
  };
  for (const auto& c : cases) {
    const auto o = f.call("allow_file", {{"path", c.path}});
    EXPECT_EQ(o.ok, c.ok) << c.path;
    EXPECT_EQ(o.text, c.answer) << c.path;
  }
  // Only the one file is open to the pages now.
  EXPECT_EQ(f.call("file_exists", {{"path", media + "/clip.mp4"}}).text, "true");
  for (const std::string& other : {media + "/other.mp4", keys + "/id_ed25519"})
    EXPECT_EQ(f.call("file_exists", {{"path", other}}).text, "false") << other;
  EXPECT_EQ(f.call("list_direct_files", {{"path", media}}).text, "forbidden path: " + media);
  EXPECT_EQ(f.call("list_direct_files", {{"path", keys}}).text, "forbidden path: " + keys);
  EXPECT_FALSE(f.scopes->fs.is_allowed(media + "/other.mp4"));
  EXPECT_FALSE(f.scopes->fs.is_allowed(keys + "/id_ed25519"));
  EXPECT_FALSE(f.scopes->asset.is_allowed(media + "/clip.mp4"));
  // A link to a media file admits the link and the file it leads to, nothing more.
  EXPECT_EQ(f.call("allow_file", {{"path", f.dir / "home/link.mp4"}}).text, "true");
  EXPECT_EQ(f.call("file_exists", {{"path", f.dir / "home/link.mp4"}}).text, "true");
  EXPECT_FALSE(f.scopes->fs.is_allowed(media + "/other.mp4"));
  // A media file in a system folder is refused as well.
  EXPECT_EQ(f.grants->allow_fs_file("/etc/x.mp4", {"/etc/x.mp4"}), "cannot admit a system folder: /etc/x.mp4");
  EXPECT_FALSE(f.scopes->fs.is_allowed("/etc/x.mp4"));
}

// A link named like a media file that leads to a key file, to a folder or to a file without a
// media ending admits nothing: neither the link nor what it leads to.
TEST(PageFileCommands, AllowFileAdmitsALinkOnlyToAMediaFile) {
  Fixture f;
  const std::string home = f.dir / "home", other = f.dir / "other-user", keys = home + "/.ssh";
  write_file(keys + "/id_ed25519", "PRIVATE KEY");
  write_file(home + "/media/real.mov", "m");
  std::filesystem::create_directories(other);
  struct Case {
    std::string name, target, answer;
  };
  const std::vector<Case> cases = {
      {"clip.mp4", keys + "/id_ed25519", "not a media file: " + other + "/clip.mp4"},
      {"keys.mp4", keys, "not a regular file: " + other + "/keys.mp4"},
      {"home.mkv", home, "not a regular file: " + other + "/home.mkv"},
      {"gone.mp4", home + "/missing.mp4", "false"},
      {"fine.mp4", home + "/media/real.mov", "true"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::symlink(c.target.c_str(), (other + "/" + c.name).c_str()), 0);
    EXPECT_EQ(f.call("allow_file", {{"path", other + "/" + c.name}}).text, c.answer) << c.name;
  }
  for (const std::string& closed : {keys, keys + "/id_ed25519", home, home + "/media", other + "/clip.mp4",
                                    other + "/keys.mp4", other + "/home.mkv", other})
    EXPECT_FALSE(f.scopes->fs.is_allowed(closed)) << closed;
  EXPECT_TRUE(f.scopes->fs.is_allowed(other + "/fine.mp4"));
  EXPECT_TRUE(f.scopes->fs.is_allowed(home + "/media/real.mov"));
  // A path without a media ending is refused even when it leads to a media file.
  ASSERT_EQ(::symlink((home + "/media/real.mov").c_str(), (other + "/plain").c_str()), 0);
  EXPECT_EQ(f.call("allow_file", {{"path", other + "/plain"}}).text, "not a media file: " + other + "/plain");
}

// A path swapped between a media file and a link to the key folder (or the home) while
// allow_file is called on it: nothing but the one media file is ever admitted.
TEST(PageFileCommands, AllowFileUnderASwapAdmitsOnlyTheMediaFile) {
  for (const std::string to : {".ssh", ""}) {
    Fixture f;
    const std::string home = f.dir / "home", keys = home + "/.ssh", swap = f.dir / "other-user";
    write_file(keys + "/id_ed25519", "PRIVATE KEY");
    write_file(swap + "/clip.mp4", "media");
    const std::string target = to.empty() ? home : keys;
    ASSERT_EQ(::symlink(target.c_str(), (swap + "/stash").c_str()), 0);
    struct stat media {};
    ASSERT_EQ(::stat((swap + "/clip.mp4").c_str(), &media), 0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      while (!stop)
        ::renameat2(AT_FDCWD, (swap + "/clip.mp4").c_str(), AT_FDCWD, (swap + "/stash").c_str(), RENAME_EXCHANGE);
    });
    int admitted = 0, refused = 0, leaks = 0;
    // 1,000 tries, and more until both sides of the swap were met (a busy machine may hold
    // the swapper back for a while).
    for (int i = 0; i < 1000 || ((admitted == 0 || refused == 0) && i < 100000); ++i) {
      const auto o = f.call("allow_file", {{"path", swap + "/clip.mp4"}});
      (o.text == "true" ? admitted : refused)++;
      for (const std::string& closed : {target, keys + "/id_ed25519"})
        if (f.scopes->fs.is_allowed(closed)) ++leaks;
      if (f.call("list_deep_files", {{"paths", {target}}}).ok) ++leaks;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(leaks, 0) << target << ": " << admitted << " admitted, " << refused << " refused";
    EXPECT_GT(admitted, 0) << target << ": " << refused << " refused";
    EXPECT_GT(refused, 0) << target << ": " << admitted << " admitted";
    // What is admitted are names of the media file (the swap gave it both), each alone.
    for (const auto& pattern : f.scopes->fs.runtime().allowed_patterns())
      EXPECT_TRUE(pattern == swap + "/clip.mp4" || pattern == swap + "/stash") << pattern;
    // Read through either name, only the media file's bytes ever come out.
    for (const std::string name : {"/clip.mp4", "/stash"}) {
      const auto o = f.call("file_exists", {{"path", swap + name}});
      struct stat now {};
      if (o.text == "true" && ::lstat((swap + name).c_str(), &now) == 0) EXPECT_EQ(now.st_ino, media.st_ino) << name;
    }
  }
}
