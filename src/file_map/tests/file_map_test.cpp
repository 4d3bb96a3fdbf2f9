#include "src/file_map/file_map.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "src/media/tests/temp_dir.hpp"

using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;
using morvane::testing::write_file;
using nlohmann::json;
namespace fm = morvane::file_map;

namespace {

std::vector<std::string> sorted_by(const fm::NaturalOrder& order, std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return order.compare(a, b) < 0; });
  return names;
}

json answer_json(const morvane::Answer& a) {
  EXPECT_TRUE(a.ok) << a.text;
  return a.ok ? json::parse(a.text) : json();
}

std::vector<std::string> strings(const json& j) {
  std::vector<std::string> out;
  for (const auto& v : j) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

TEST(NaturalOrder, SortsLikeTheFileBrowser) {
  struct Case {
    const char* locale;
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {"en_US.UTF-8", {"10", "2", "B", "a"}, {"2", "10", "a", "B"}},
      {"en_US", {"clip10.mp4", "Clip2.mp4", "clip1.mp4"}, {"clip1.mp4", "Clip2.mp4", "clip10.mp4"}},
      // Equal up to letter case: the stable sort keeps the given order.
      {"en_US", {"b", "A", "a", "B"}, {"A", "a", "b", "B"}},
      {"C", {"x100", "x20", "x3"}, {"x3", "x20", "x100"}},
      {"zh_CN.UTF-8", {"第10集", "第2集", "第1集"}, {"第1集", "第2集", "第10集"}},
      // Accents differ at the secondary level: not equal, accented after plain.
      {"fr_FR", {"é", "e", "f"}, {"e", "é", "f"}},
  };
  for (const Case& c : cases) {
    fm::NaturalOrder order(c.locale);
    EXPECT_EQ(sorted_by(order, c.in), c.out) << c.locale;
  }
  fm::NaturalOrder order("en_US");
  EXPECT_EQ(order.compare("ABC", "abc"), 0);
  EXPECT_LT(order.compare("9", "10"), 0);
  // Invalid UTF-8 compares as the replacement character.
  EXPECT_EQ(order.compare("a\xff", "a\xEF\xBF\xBD"), 0);
}

TEST(NaturalOrder, UserLocaleComesFromTheEnvironment) {
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv collate("LC_COLLATE", "sv_SE.UTF-8");
  ScopedEnv lang("LANG", "en_US.UTF-8");
  EXPECT_EQ(fm::user_collation_locale(), "sv_SE.UTF-8");
  // Swedish sorts "ö" after "z"; English beside "o".
  EXPECT_GT(fm::natural_compare("ö", "z"), 0);
  ScopedEnv all2("LC_ALL", "en_US.UTF-8");
  EXPECT_LT(fm::natural_compare("ö", "z"), 0);
}

TEST(HiddenName, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".DS_Store", true},      {"a/.git", true},  {"a/.git/", true}, {"/x/.cache/.", true},
      {"a/b", false},           {"b.mp4", false},  {"/", false},      {"", false},
      {"a/..", false},          {".", false},      {"..", false},     {"a/b.", false},
      {"a/.\xff", false},  // not valid text
  };
  for (const auto& [path, hidden] : cases) EXPECT_EQ(fm::is_hidden_name(path), hidden) << path;
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    root = dir / "work";
    write_file(root + "/b.mp4", "b");
    write_file(root + "/A.mp4", "a");
    write_file(root + "/.DS_Store", "x");
    ASSERT_EQ(::symlink((root + "/b.mp4").c_str(), (root + "/c.mp4").c_str()), 0);
    for (const char* d : {"10", "2", "B", "a", ".cache"}) ::mkdir((root + "/" + d).c_str(), 0755);
    ASSERT_EQ(::symlink((root + "/a").c_str(), (root + "/x").c_str()), 0);
    write_file(root + "/10/ten.mp4", "1");
    write_file(root + "/10/deep/two-down.mp4", "1");
    write_file(root + "/2/two.mp4", "1");
    write_file(root + "/2/.hidden.mp4", "1");
    write_file(root + "/.cache/cached.mp4", "1");
    ::mkdir((root + "/B/only-folder").c_str(), 0755);
    write_file(root + "/B/only-folder/deeper.mp4", "1");
  }

  TempDir dir;
  std::string root;
  ScopedEnv locale{"LC_ALL", "en_US.UTF-8"};
};

TEST_F(Listing, DirectFilesSkipHiddenAndLinks) {
  auto files = strings(answer_json(fm::list_direct_files(root)));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{root + "/A.mp4", root + "/b.mp4"}));
  // A trailing "/" is not doubled.
  auto again = strings(answer_json(fm::list_direct_files(root + "/")));
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, files);
}

TEST_F(Listing, DirectFoldersInNaturalOrder) {
  const json folders = answer_json(fm::list_direct_folders(root + "/"));
  EXPECT_EQ(folders, json::parse(R"([{"name":"2","path":")" + root + R"(/2"},{"name":"10","path":")" + root +
                                 R"(/10"},{"name":"a","path":")" + root + R"(/a"},{"name":"B","path":")" + root +
                                 R"(/B"}])"));
}

TEST_F(Listing, PathsThatAreNotFoldersGiveEmptyLists) {
  // A link to a folder given as the argument is listed like the folder.
  EXPECT_EQ(answer_json(fm::list_direct_files(root + "/x")), json::array());
  EXPECT_EQ(strings(answer_json(fm::list_direct_files(root + "/2"))).size(), 1u);
  EXPECT_EQ(strings(answer_json(fm::list_direct_files(root + "/x/../2"))).size(), 1u);
  for (const std::string& p : {root + "/missing", root + "/A.mp4", std::string()}) {
    EXPECT_EQ(answer_json(fm::list_direct_files(p)), json::array()) << p;
    EXPECT_EQ(answer_json(fm::list_direct_folders(p)), json::array()) << p;
    EXPECT_EQ(answer_json(fm::build_shared_dub_map(p)), json::array()) << p;
  }
}

TEST_F(Listing, DeepFilesDepthFirstWithoutHiddenOrLinks) {
  auto files = strings(answer_json(
      fm::list_deep_files({root + "/A.mp4", root + "/missing.mp4", root + "/10", root + "/2/.hidden.mp4"})));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], root + "/A.mp4");
  std::vector<std::string> rest(files.begin() + 1, files.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{root + "/10/deep/two-down.mp4", root + "/10/ten.mp4"}));

  // A hidden folder given explicitly is walked; one found inside is not.
  EXPECT_EQ(strings(answer_json(fm::list_deep_files({root + "/.cache"}))),
            std::vector<std::string>{root + "/.cache/cached.mp4"});
  auto all = strings(answer_json(fm::list_deep_files({root})));
  EXPECT_EQ(all.size(), 6u);  // A, b, ten, two-down, two, deeper
  for (const auto& f : all) {
    EXPECT_EQ(f.find("/."), std::string::npos) << f;
    EXPECT_NE(f, root + "/c.mp4");
    EXPECT_EQ(f.find("/x/"), std::string::npos) << f;
  }
  // Paths are not made unique.
  EXPECT_EQ(strings(answer_json(fm::list_deep_files({root + "/A.mp4", root + "/A.mp4"}))).size(), 2u);
}

TEST_F(Listing, DeepFilesAreDepthFirstInDirectoryOrder) {
  const std::string t = dir / "order";
  write_file(t + "/s/1.mp4", "");
  write_file(t + "/s/2.mp4", "");
  write_file(t + "/f.mp4", "");
  auto files = strings(answer_json(fm::list_deep_files({t})));
  ASSERT_EQ(files.size(), 3u);
  // The files of the sub-folder appear together, where the sub-folder was met.
  const auto f = std::find(files.begin(), files.end(), t + "/f.mp4") - files.begin();
  EXPECT_TRUE(f == 0 || f == 2) << f;
}

TEST_F(Listing, SharedDubMap) {
  const json map = answer_json(fm::build_shared_dub_map(root));
  ASSERT_EQ(map.size(), 3u) << map.dump();
  EXPECT_EQ(map[0]["name"], "_direct");
  auto direct = strings(map[0]["files"]);
  std::sort(direct.begin(), direct.end());
  EXPECT_EQ(direct, (std::vector<std::string>{root + "/A.mp4", root + "/b.mp4"}));
  EXPECT_EQ(map[1], json::parse(R"({"name":"2","files":[")" + root + R"(/2/two.mp4"]})"));
  EXPECT_EQ(map[2], json::parse(R"({"name":"10","files":[")" + root + R"(/10/ten.mp4"]})"));
  // A folder without own files has no "_direct" group.
  const json sub = answer_json(fm::build_shared_dub_map(root + "/B"));
  EXPECT_EQ(sub, json::parse(R"([{"name":"only-folder","files":[")" + root + R"(/B/only-folder/deeper.mp4"]}])"));
}

TEST_F(Listing, NamesThatAreNotText) {
  const std::string bad = root + "/a/bad\xff";
  ASSERT_EQ(::mkdir(bad.c_str(), 0755), 0);
  write_file(bad + "/f.mp4", "");
  const json folders = answer_json(fm::list_direct_folders(root + "/a"));
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["name"], "unknown");
  EXPECT_EQ(folders[0]["path"], root + "/a/bad\xEF\xBF\xBD");
  const json map = answer_json(fm::build_shared_dub_map(root + "/a"));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0]["name"], "unknown");
}

TEST_F(Listing, UnreadableFolderRejectsWithTheSystemTextNamingTheFolder) {
  ASSERT_EQ(::chmod((root + "/2").c_str(), 0), 0);
  auto check = [this] {
    const std::string denied = "failed to read folder " + root + "/2: Permission denied (os error 13)";
    return fm::list_direct_files(root + "/2").text == denied &&
           fm::list_direct_folders(root + "/2").text == denied && fm::list_deep_files({root}).text == denied &&
           fm::build_shared_dub_map(root).text == denied && !fm::build_shared_dub_map(root).ok;
  };
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_TRUE(morvane::testing::holds_without_privileges(check));
}
