/*
 * Covers the rules that decide what the shell may open, the patterns for file dialogs, path
 * arithmetic, base folders and the reading of call arguments. Values come back as optionals, with
 * the reason for a refusal in a separate error string. The last test joins these parts:
 * scoped_path reads the argument, places it under a base folder, normalises it and only then asks
 * the scope. One test also changes environment variables, which the whole process shares, and
 * another starts a real child process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <re2/re2.h>

#include "framework/plugins/dialog_filters.hpp"
#include "framework/plugins/fs_args.hpp"
#include "framework/plugins/paths.hpp"
#include "framework/plugins/plugin_util.hpp"
#include "framework/plugins/shell_open.hpp"
#include "framework/plugins/tests/test_util.hpp"
#include "process/process.hpp"

#include <signal.h>

#include <atomic>

using namespace framework::plugins;
using testutil::TempDir;

namespace {
// The open pattern as the application configures it.
const char* kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)|(file://\w+)|([A-Za-z]:\\)|(/[A-Za-z0-9_.-]+)+).+)";
}  // namespace

// A target has to pass the pattern and, if it is a path, further checks on the file itself, so a
// match alone does not open it.
TEST(ShellOpen, AddressesAndPaths) {
  TempDir t;
  testutil::write_file(t / "video.mp4", "v");
  testutil::write_file(t / "tool.sh", "#!/bin/sh\n");
  ::chmod((t / "tool.sh").c_str(), 0755);
  // This file gets no execute right, so its refusal has to come from what kind of file it is,
  // unlike that of tool.sh.
  testutil::write_file(t / "app.desktop", "[Desktop Entry]");
  testutil::write_file(t / "clone.command", "#!/bin/sh\n");
  ::chmod((t / "clone.command").c_str(), 0755);
  std::string launcher = t / "clone.command";
  // Stands in for the application's list of programs: only the launcher's exact path may run,
  // though tool.sh is just as executable.
  auto may_run = [&](const std::string& p) { return p == launcher; };
  re2::RE2 pattern(kOpenPattern);
  ASSERT_TRUE(pattern.ok());

  // "C:\Users\x" matches the pattern and is still refused, so that refusal comes from a later
  // step. The folder "sub" does not exist: "sub/.." is resolved in the text, without asking the
  // file system, and the launcher is found all the same.
  struct Case {
    std::string target;
    OpenAction action;
  } cases[] = {
      {"https://example.com/help", OpenAction::Link},
      {"http://example.com", OpenAction::Link},
      {"mailto:someone@example.com", OpenAction::Link},
      {"tel:12345", OpenAction::Link},
      {"https://a", OpenAction::Refuse},  // nothing after the first word character
      {"ftp://example.com/x", OpenAction::Refuse},
      {"javascript:alert(1)", OpenAction::Refuse},
      {"word", OpenAction::Refuse},
      {"relative/path", OpenAction::Refuse},
      {"C:\\Users\\x", OpenAction::Refuse},
      {t.path.string(), OpenAction::OpenPath},
      {t / "video.mp4", OpenAction::OpenPath},
      {"file://" + (t / "video.mp4"), OpenAction::Refuse},  // "file://" must be followed by a word character
      {t / "tool.sh", OpenAction::Refuse},                 // never executed
      {t / "app.desktop", OpenAction::Refuse},
      {t / "missing.mp4", OpenAction::Refuse},
      {launcher, OpenAction::Run},
      {t / "sub/../clone.command", OpenAction::Run},
  };
  for (const auto& c : cases) {
    auto d = decide_open(c.target, pattern, may_run);
    EXPECT_EQ(d.action, c.action) << c.target << " " << d.error;
    // A refusal must carry a reason that can be shown.
    if (d.action == OpenAction::Refuse) {
      EXPECT_FALSE(d.error.empty()) << c.target;
    }
  }
  // The decision hands back the normalised path, the same one that may_run approved, not the
  // spelling the caller used.
  EXPECT_EQ(decide_open(t / "sub/../clone.command", pattern, may_run).target, launcher);
  // A pattern that does not compile opens nothing.
  re2::RE2 broken("(");
  EXPECT_EQ(decide_open("https://example.com/x", broken, may_run).action, OpenAction::Refuse);
}

// A letter becomes a class of both cases and a digit stays: "mp4" gives "*.[mM][pP]4". One leading
// dot is dropped, and an empty extension means any file. A "[" is put into a class of its own,
// "[[]", so that it matches itself instead of opening a class.
TEST(DialogFilters, ExtensionsInAnyCase) {
  EXPECT_EQ(case_insensitive_pattern("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(case_insensitive_pattern(".MOV"), "*.[mM][oO][vV]");
  EXPECT_EQ(case_insensitive_pattern("mrvtl"), "*.[mM][rR][vV][tT][lL]");
  EXPECT_EQ(case_insensitive_pattern("*"), "*");
  EXPECT_EQ(case_insensitive_pattern(""), "*");
  EXPECT_EQ(case_insensitive_pattern("a[b"), "*.[aA][[][bB]");
}

TEST(PluginPaths, ArithmeticAndBaseFolders) {
  // This is arithmetic on text alone. Above the root there is nothing, so "/../x" is "/x", while a
  // leading ".." of a relative path is kept because its parent is unknown.
  EXPECT_EQ(paths::normalize("a/./b/../c"), "a/c");
  EXPECT_EQ(paths::normalize("/../x"), "/x");
  EXPECT_EQ(paths::normalize("../x"), "../x");
  EXPECT_EQ(paths::normalize(""), ".");
  // An absolute part discards what stands before it: "/ignored" is dropped once "/abs" follows. In
  // the first case "/base/sub/../file.lua" shrinks to "/base/file.lua".
  EXPECT_EQ(paths::resolve({"/base", "sub", "../file.lua"}), "/base/file.lua");
  EXPECT_EQ(paths::resolve({"/ignored", "/abs", "x"}), "/abs/x");
  EXPECT_EQ(paths::join({"/a", "", "b/", "c"}), "/a/b/c");
  EXPECT_EQ(paths::dirname("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(paths::dirname("/a"), "/");
  EXPECT_EQ(paths::basename("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(paths::basename("/a/b/c.txt", ".txt"), "c");
  // Only the part after the last dot counts, and a dot that starts the name makes a hidden file,
  // not an extension.
  EXPECT_EQ(paths::extname("/a/b.tar.gz"), ".gz");
  EXPECT_EQ(paths::extname("/a/.hidden"), "");

  TempDir t;
  // A home folder of the test's own makes the results independent of the user who runs it.
  std::string home = t / "home";
  testutil::write_file(home + "/.config/user-dirs.dirs",
                       "# comment\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n");
  const char* old_home = std::getenv("HOME");
  // The text is copied because setenv may invalidate the pointer from getenv; later the pointer is
  // only compared with null.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  paths::Environment env{"app.example.id", "/opt/app"};
  std::string err;
  // Folders are found by name or by number: 21 is "home" and 11 is "resource". The desktop and
  // download folders come from user-dirs.dirs, one with $HOME filled in and one absolute. The file
  // has no entry for videos, so that one falls back to "Videos" in the home folder. "appData" is
  // "localData" with the application's id appended.
  EXPECT_EQ(paths::base_directory("home", env, &err).value_or(""), home);
  EXPECT_EQ(paths::base_directory(21, env, &err).value_or(""), home);
  EXPECT_EQ(paths::base_directory("desktop", env, &err).value_or(""), home + "/桌面");
  EXPECT_EQ(paths::base_directory("download", env, &err).value_or(""), "/data/dl");
  EXPECT_EQ(paths::base_directory("video", env, &err).value_or(""), home + "/Videos");
  EXPECT_EQ(paths::base_directory("resource", env, &err).value_or(""), "/opt/app");
  EXPECT_EQ(paths::base_directory(11, env, &err).value_or(""), "/opt/app");
  EXPECT_EQ(paths::base_directory("localData", env, &err).value_or(""), home + "/.local/share");
  EXPECT_EQ(paths::base_directory("appData", env, &err).value_or(""), home + "/.local/share/app.example.id");
  EXPECT_FALSE(paths::base_directory("nowhere", env, &err));
  EXPECT_FALSE(paths::base_directory(99, env, &err));
  // The environment outlives this test, so HOME is put back, or removed if it was not set before.
  if (old_home)
    ::setenv("HOME", saved.c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST(PluginArgs, TypesAndChannels) {
  nlohmann::json args = {{"path", "/x"}, {"n", 3}, {"flag", true}, {"onEvent", "spawn:1/out"}};
  std::string err;
  EXPECT_EQ(text_arg(args, "path", &err).value_or(""), "/x");
  EXPECT_FALSE(text_arg(args, "n", &err));
  EXPECT_EQ(err, "invalid args: `n` must be a string");
  EXPECT_FALSE(text_arg(args, "missing", &err));
  EXPECT_EQ(int_arg(args, "n", &err).value_or(0), 3);
  // The default applies only when the key is absent. A value of the wrong type is an error and is
  // not replaced by the default.
  EXPECT_EQ(opt_bool(args, "absent", true, &err).value_or(false), true);
  EXPECT_FALSE(opt_bool(args, "path", true, &err));
  EXPECT_EQ(channel_arg(args, &err).value_or(""), "spawn:1/out");
  // A channel name with quotes, brackets or spaces is refused, and so is an empty one.
  EXPECT_FALSE(channel_arg({{"onEvent", "x\"); alert(1); //"}}, &err));
  EXPECT_FALSE(channel_arg({{"onEvent", ""}}, &err));
  // The byte 0xFF, which is no UTF-8, becomes U+FFFD, the bytes EF BF BD. The JSON library's
  // default would be to throw on it.
  EXPECT_EQ(to_json(std::string("bad \xff utf8")), "\"bad \xEF\xBF\xBD utf8\"");
}

TEST(SideProgram, StartedChildCanBeAskedToEnd) {
  // The shell ends side programs by their id, which process::run reports when they start.
  std::atomic<pid_t> pid{0};
  std::thread runner;
  process::Result result;
  process::Options o;
  o.argv = {"sleep", "30"};
  // Called while run() is still busy on the runner thread, which is why the id is an atomic.
  o.on_start = [&](pid_t p) { pid = p; };
  runner = std::thread([&] { result = process::run(o); });
  // Waits for the id for about a second, 200 times 5 ms.
  for (int i = 0; i < 200 && pid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT(pid.load(), 0);
  ::kill(pid, SIGTERM);
  runner.join();
  // The runner writes the result, so it may be read only after the join. A recorded signal shows
  // that the child was ended and did not sleep out its 30 seconds.
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.term_signal, SIGTERM);
}

TEST(FsPluginPaths, BaseFoldersNormalisationAndScope) {
  TempDir t;
  std::string res = t / "app";
  testutil::write_file(res + "/utils.lua", "lua");
  framework::acl::FsScope scope;
  // An empty answer means that the scope was set up for this resource folder.
  ASSERT_FALSE(framework::acl::configure_fs_global(scope, res));
  paths::Environment env{"id.example", res};
  // The calls below use value_or(err), so a failed comparison prints the reason for the refusal.
  std::string err;
  // Relative to the resource folder, by name or number.
  EXPECT_EQ(scoped_path(scope, {{"path", "utils.lua"}, {"options", {{"baseDir", "resource"}}}}, "path", env, &err)
                .value_or(err),
            res + "/utils.lua");
  EXPECT_EQ(scoped_path(scope, {{"path", "utils.lua"}, {"options", {{"baseDir", 11}}}}, "path", env, &err)
                .value_or(err),
            res + "/utils.lua");
  // The checked form is the one used.
  EXPECT_EQ(scoped_path(scope, {{"path", res + "/x/../utils.lua"}}, "path", env, &err).value_or(err),
            res + "/utils.lua");
  // Refusals.
  EXPECT_FALSE(scoped_path(scope, {{"path", res + "/deeper/utils.lua"}}, "path", env, &err));
  // A file in a deeper folder is refused although it lies below the resource folder. The message
  // names the resolved path; for a relative path without a base folder it is the text as given.
  EXPECT_EQ(err, "forbidden path: " + res + "/deeper/utils.lua");
  EXPECT_FALSE(scoped_path(scope, {{"path", "utils.lua"}}, "path", env, &err));
  EXPECT_EQ(err, "forbidden path: utils.lua");
  EXPECT_FALSE(scoped_path(scope, {{"path", 3}}, "path", env, &err));
  EXPECT_EQ(err, "invalid args: `path` must be a string");
  EXPECT_FALSE(scoped_path(scope, {{"path", "x"}, {"options", {{"baseDir", "nowhere"}}}}, "path", env, &err));
}
