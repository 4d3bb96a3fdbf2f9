/*
 * Exercises the clone commands end to end on real files in a temporary home, and the two text
 * helpers through tables of inputs. The fixture points the environment at that home and puts a
 * stub Chrome on the search path, so the commands read and write scripts there and a launched
 * script leaves its arguments in a file. Most tests then alternate a command with a look at the
 * disk or at the parsed listing. State lives on the disk and in the environment, so the steps
 * inside a test build on each other and their order matters.
 */
#include "src/browser_clone/browser_clone.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "process/process.hpp"
#include "src/media/tests/temp_dir.hpp"

using morvane::testing::read_file;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;
using morvane::testing::write_file;
using nlohmann::json;
namespace bc = morvane::browser_clone;

namespace {

// Rejection texts are compared whole, so rewording one in the commands means changing it here too.
const char* kNameTaken = "已有同名的快捷方式，请换一个名称";
const char* kShortcutMissing = "未找到对应的桌面快捷方式，可能已被移除";

// A home folder of its own, with the desktop named by user-dirs.dirs and a
// stand-in Chrome on the search path that records its arguments.
class Clones : public ::testing::Test {
 protected:
  // Both desktop variables start unset, which leaves user-dirs.dirs as the source of the desktop
  // path. The system folders stay on PATH behind the stub's folder, so a `touch` smuggled into a
  // script would really run and be noticed.
  Clones()
      : home_env("HOME", dir / "home"),
        data_env("XDG_DATA_HOME", dir / "data"),
        config_env("XDG_CONFIG_HOME", std::nullopt),
        desktop_env("XDG_DESKTOP_DIR", std::nullopt),
        path_env("PATH", (dir / "bin") + ":/usr/bin:/bin") {}

  // The desktop has a non-ASCII name and is given relative to $HOME, so each fixture test also
  // covers that expansion. mkdir makes one level only, so the home folder has to exist by then.
  void SetUp() override {
    write_file(dir / "home/.config/user-dirs.dirs",
               "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
               "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    ::mkdir((dir / "home/桌面").c_str(), 0755);
    chrome = dir / "bin/google-chrome-stable";
    // The stub prints one argument per line, so an argument split in two would show up as an extra
    // line.
    write_file(chrome, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$ARGS_FILE\"\n");
    ::chmod(chrome.c_str(), 0755);
  }

  // A failed listing is recorded as a test failure and yields an empty array, since an error text
  // is not JSON and parsing it would throw.
  json list() {
    const auto a = bc::list_browser_clones();
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? json::parse(a.text) : json::array();
  }

  std::string desktop() const { return dir / "home/桌面"; }
  std::string profiles() const { return dir / "data/浏览器分身"; }

  // Must stay the first member: members are initialised in declaration order, and the environment
  // values below are built from this path.
  TempDir dir;
  ScopedEnv home_env, data_env, config_env, desktop_env, path_env;
  std::string chrome;
};

}  // namespace

TEST(CloneNames, Checks) {
  // The literal yields two backslashes in the message, and the comparison expects both.
  const std::string special = "名称不能包含 \\\\ / : * ? \" < > | 等特殊字符";
  // An empty second field means the name is accepted. The long rows are 30 and 31 characters of
  // three bytes each: 90 bytes pass, so the limit counts characters, not bytes. U+3000, the
  // ideographic space, counts as blank. The NUL row needs its explicit length 3, or the string
  // would end after "a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  工作号 1 ", ""},
      {"", "名称不能为空"},
      {" \t\u3000", "名称不能为空"},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", ""},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一", "名称需少于 30 个字符"},
      {"abc.", "名称不能以句点结尾"},
      {"a:b", special},
      {"a/b", special},
      {"a\\b", special},
      {"a|b", special},
      {"a\"b", special},
      {std::string("a\0b", 3), special},
      {".hidden", ""},
  };
  for (const auto& [name, error] : cases) {
    const auto r = bc::validate_clone_name(name);
    if (error.empty()) {
      ASSERT_TRUE(r.name.has_value()) << name << " -> " << r.error;
      // The first row is the one accepted name that trimming alters; the others must come back
      // unchanged.
      EXPECT_EQ(*r.name, name == "  工作号 1 " ? "工作号 1" : name);
    } else {
      EXPECT_FALSE(r.name.has_value()) << name;
      EXPECT_EQ(r.error, error) << name;
    }
  }
}

TEST(CloneNames, SplitCommandLine) {
  // The splitter follows a small part of shell syntax. Touching pieces join, so 'a'"b"c is one
  // word, and a quote of the other kind inside quotes is plain text. A backslash is an ordinary
  // character, an empty quoted word is dropped, an unclosed quote runs to the end of the line, and
  // "$@" is not expanded.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"("/opt/c h/chrome" --user-data-dir="/p/a b" "$@")", {"/opt/c h/chrome", "--user-data-dir=/p/a b", "$@"}},
      {"a   b\t c", {"a", "b", "c"}},
      {R"(x "" y)", {"x", "y"}},
      {R"('it"s' "it's")", {"it\"s", "it's"}},
      {R"(a\ b)", {"a\\", "b"}},
      {R"('a'"b"c)", {"abc"}},
      {R"("unclosed rest)", {"unclosed rest"}},
      {"中\u3000文", {"中", "文"}},
      {"", {}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(bc::split_command_line(line), words) << line;
}

// Walks down the order of precedence: the variable, then user-dirs.dirs, then ~/Desktop. Several
// of the expected folders are not created, so the lookup must not depend on their existence.
TEST_F(Clones, Places) {
  EXPECT_EQ(bc::browser_clone_folder(), desktop());
  EXPECT_EQ(bc::profile_base_folder(), profiles());
  {
    // The variable wins although user-dirs.dirs still names another folder; the inner scope ends
    // its effect before the next step.
    ScopedEnv d("XDG_DESKTOP_DIR", dir / "elsewhere");
    EXPECT_EQ(bc::browser_clone_folder(), dir / "elsewhere");
  }
  // The file holds My \"Desk\" with backslashes, which the reader has to remove.
  write_file(dir / "home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n");
  EXPECT_EQ(bc::browser_clone_folder(), dir / "home/My \"Desk\"");
  {
    ScopedEnv c("XDG_CONFIG_HOME", dir / "cfg");
    write_file(dir / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
    EXPECT_EQ(bc::browser_clone_folder(), "/srv/desk");
  }
  ::unlink((dir / "home/.config/user-dirs.dirs").c_str());
  EXPECT_EQ(bc::browser_clone_folder(), dir / "home/Desktop");
  ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(bc::profile_base_folder(), dir / "home/.local/share/浏览器分身");
}

TEST_F(Clones, CreateListRenameDelete) {
  EXPECT_EQ(list(), json::array());
  ASSERT_EQ(bc::create_browser_clone("  Work 1  ").text, "null");
  const std::string script = desktop() + "/Work 1.command";
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0755; without the
  // execute bits the script could not be started.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  json clones = list();
  ASSERT_EQ(clones.size(), 1u);
  const json c = clones[0];
  EXPECT_EQ(c["name"], "Work 1");
  EXPECT_EQ(c["shortcutPath"], script);
  EXPECT_EQ(c["targetPath"], chrome);
  const std::string profile = c["userDataDir"];
  ASSERT_EQ(profile.rfind(profiles() + "/", 0), 0u) << profile;
  // One character for the slash and 36 for the folder name, which therefore does not follow the
  // clone's name.
  EXPECT_EQ(profile.size(), profiles().size() + 1 + 36);
  EXPECT_FALSE(std::filesystem::exists(profile));  // Chrome makes it on first start
  // The quoted "$@" hands extra arguments on one by one, unsplit, and expands to nothing when
  // there are none.
  const std::string line = "\"" + chrome + "\" --user-data-dir=\"" + profile + "\" \"$@\"";
  EXPECT_EQ(read_file(script), "#!/bin/bash\n" + line + "\n");
  EXPECT_EQ(c["arguments"], line);

  // The launcher passes its own arguments on.
  {
    ScopedEnv args("ARGS_FILE", dir / "args.txt");
    ASSERT_TRUE(process::run({.argv = {script, "https://example.com"}}).ok());
    EXPECT_EQ(read_file(dir / "args.txt"), "--user-data-dir=" + profile + "\nhttps://example.com\n");
  }

  // Names are unique regardless of letter case.
  EXPECT_EQ(bc::create_browser_clone("work 1").text, kNameTaken);
  ASSERT_EQ(bc::create_browser_clone("alpha").text, "null");
  clones = list();
  ASSERT_EQ(clones.size(), 2u);
  // Plain byte order would put "Work 1" first, because 'W' (0x57) sorts before 'a' (0x61).
  EXPECT_EQ(clones[0]["name"], "alpha");  // sorted by lower-cased name
  EXPECT_NE(clones[0]["userDataDir"], clones[1]["userDataDir"]);

  // Rename: to itself changes nothing; to a taken name is refused; a script
  // that is not a listed clone is not touched.
  EXPECT_EQ(bc::rename_browser_clone(script, " Work 1 ").text, "null");
  EXPECT_EQ(bc::rename_browser_clone(script, "ALPHA").text, kNameTaken);
  // This script has the right suffix but names no profile folder, so it is not a clone. Renaming
  // it gives the same answer as renaming a file that does not exist.
  write_file(desktop() + "/notes.command", "#!/bin/bash\necho hi\n");
  EXPECT_EQ(bc::rename_browser_clone(desktop() + "/notes.command", "renamed").text, kShortcutMissing);
  EXPECT_EQ(bc::rename_browser_clone(desktop() + "/none.command", "renamed").text, kShortcutMissing);
  EXPECT_EQ(bc::rename_browser_clone(script, "a:b").text, "名称不能包含 \\\\ / : * ? \" < > | 等特殊字符");
  ASSERT_EQ(bc::rename_browser_clone(script, "Shop").text, "null");
  EXPECT_FALSE(std::filesystem::exists(script));
  const std::string renamed = desktop() + "/Shop.command";
  EXPECT_EQ(read_file(renamed), "#!/bin/bash\n" + line + "\n");  // same profile

  // Delete removes the script and the profile folder inside our base.
  std::filesystem::create_directories(profile + "/Default");
  // A file two levels down makes the profile a non-empty tree, so the delete has to be recursive.
  write_file(profile + "/Default/Cookies", "c");
  EXPECT_EQ(bc::delete_browser_clone(renamed).text, "null");
  EXPECT_FALSE(std::filesystem::exists(renamed));
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_EQ(bc::delete_browser_clone(renamed).text, kShortcutMissing);
  // "alpha" remains; notes.command is still on the desktop but is not counted.
  EXPECT_EQ(list().size(), 1u);
}

TEST_F(Clones, SharedAndForeignProfileFolders) {
  const std::string shared = profiles() + "/shared";
  std::filesystem::create_directories(shared);
  const std::string line = "\"" + chrome + "\" --user-data-dir=\"" + shared + "\" \"$@\"\n";
  // Two launchers share one profile. Deleting the first must keep the folder because the second
  // still uses it; deleting the second, its last user, removes it.
  write_file(desktop() + "/one.command", "#!/bin/bash\n" + line);
  write_file(desktop() + "/two.command", "#!/bin/bash\n" + line);
  EXPECT_EQ(bc::delete_browser_clone(desktop() + "/one.command").text, "null");
  EXPECT_TRUE(std::filesystem::exists(shared));
  EXPECT_EQ(bc::delete_browser_clone(desktop() + "/two.command").text, "null");
  EXPECT_FALSE(std::filesystem::exists(shared));

  // A hand-written clone naming a folder outside our profile base: only the
  // script goes.
  const std::string foreign = dir / "home/Documents";
  write_file(foreign + "/important.txt", "keep me");
  // The comment and the blank line come before the launcher line and must be passed over. The
  // profile is given as a separate word here, not after an equals sign.
  write_file(desktop() + "/foreign.command",
             "#!/bin/bash\n# by hand\n\nopen -a 'Google Chrome' --args --user-data-dir " + foreign + "\n");
  json clones = list();
  ASSERT_EQ(clones.size(), 1u);
  EXPECT_EQ(clones[0]["targetPath"], "open");
  EXPECT_EQ(clones[0]["userDataDir"], foreign);
  EXPECT_EQ(bc::delete_browser_clone(desktop() + "/foreign.command").text, "null");
  EXPECT_FALSE(std::filesystem::exists(desktop() + "/foreign.command"));
  EXPECT_EQ(read_file(foreign + "/important.txt"), "keep me");

  // A link inside our base that leads out of it does not count as inside.
  std::filesystem::create_directories(profiles());
  ASSERT_EQ(::symlink(foreign.c_str(), (profiles() + "/escape").c_str()), 0);
  // The path begins with the profile base as text but resolves to Documents, so comparing prefixes
  // would not be enough. The check is on the file behind the link; what becomes of the link itself
  // is left open.
  write_file(desktop() + "/escape.command", "#!/bin/bash\nx --user-data-dir=" + profiles() + "/escape\n");
  EXPECT_EQ(bc::delete_browser_clone(desktop() + "/escape.command").text, "null");
  EXPECT_EQ(read_file(foreign + "/important.txt"), "keep me");
}

TEST_F(Clones, ListingRules) {
  // Windows line ends and indentation must not reach the reported line or the profile path.
  write_file(desktop() + "/b.command", "#!/bin/bash\r\n  chrome --user-data-dir=/p/b  \r\n");
  write_file(desktop() + "/A.command", "#!/bin/bash\nchrome --user-data-dir /p/a\n");
  // Left out of the listing: a suffix in capitals, an empty name, a flag without a value, a byte
  // (0xFF) that cannot occur in UTF-8, and a folder with a matching name.
  write_file(desktop() + "/upper.COMMAND", "chrome --user-data-dir=/p/u\n");
  write_file(desktop() + "/.command", "chrome --user-data-dir=/p/dot\n");
  write_file(desktop() + "/no-profile.command", "chrome --user-data-dir\n");
  write_file(desktop() + "/binary.command", "chrome --user-data-dir=/p/\xff\n");
  // The flag on the first line has no word after it, so the search must go on to the second line.
  write_file(desktop() + "/later.command", "echo --user-data-dir\nchrome --user-data-dir=/p/later\n");
  std::filesystem::create_directories(desktop() + "/folder.command");
  const json clones = list();
  std::vector<std::string> names;
  for (const auto& c : clones) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "later"}));
  EXPECT_EQ(clones[0]["userDataDir"], "/p/a");
  EXPECT_EQ(clones[1]["arguments"], "chrome --user-data-dir=/p/b");
  EXPECT_EQ(clones[2]["userDataDir"], "/p/later");
}

TEST_F(Clones, MissingDesktopAndMissingChrome) {
  // Without a desktop folder the listing is empty rather than an error, while creating a clone
  // fails and does not make the folder.
  std::filesystem::remove_all(desktop());
  EXPECT_EQ(list(), json::array());
  // The failure names the file it is about.
  EXPECT_EQ(bc::create_browser_clone("x").text,
            "文件系统错误: No such file or directory (os error 2): " + desktop() + "/x.command");
  ::mkdir(desktop().c_str(), 0755);
  ::unlink(chrome.c_str());
  // Removing the stub is not enough on a machine with a real Chrome, so the check runs only where
  // none would be found.
  if (!std::filesystem::exists("/opt/google/chrome/google-chrome") && process::find_program("google-chrome").empty()) {
    EXPECT_EQ(bc::create_browser_clone("x").text, "未找到 Chrome 浏览器，请先安装 Google Chrome 再重试");
  }
}

TEST_F(Clones, PathsInTheScriptCannotRunCommands) {
  // A data folder whose name the shell would expand inside double quotes.
  const std::string odd = dir / "d$(touch pwned)`touch pwned2`it's";
  // The path holds $(...), backticks and a single quote, so neither plain double nor plain single
  // quotes would protect it.
  ScopedEnv data("XDG_DATA_HOME", odd);
  ASSERT_EQ(bc::create_browser_clone("odd").text, "null");
  const json clones = list();
  ASSERT_EQ(clones.size(), 1u);
  const std::string profile = clones[0]["userDataDir"];
  // The listing must give back the real path, so the script's quoting has to read the same to bash
  // and to the splitter.
  EXPECT_EQ(profile.rfind(odd + "/浏览器分身/", 0), 0u) << profile;
  ScopedEnv args("ARGS_FILE", dir / "args.txt");
  // The script runs inside the temporary folder, so an expanded `touch` would leave its file
  // exactly where the checks below look.
  const auto r = process::run({.argv = {desktop() + "/odd.command"}, .cwd = dir.path()});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(read_file(dir / "args.txt"), "--user-data-dir=" + profile + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned2"));
  EXPECT_TRUE(bc::is_listed_launcher(desktop() + "/odd.command"));
  EXPECT_FALSE(bc::is_listed_launcher(desktop() + "/other.command"));
}
