// The font table and the font cache, filled from a stand-in font store on the
// loopback interface.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/client/overlay/text_shape/fonts.hpp"
#include "service/client/overlay/text_shape/tests/font_store.hpp"

namespace vellmark::textshape {
namespace {

namespace stdfs = std::filesystem;
using fontstoretest::FontStore;
using fontstoretest::kDejaVuSans;
using fontstoretest::readFile;

// The table's file for "思源黑体 CN" at weight 400, the pair that the cache tests ask for. The store
// serves the bytes of DejaVu Sans under this name, so the tests need no copy of the real font.
constexpr const char* kRegular = "SourceHanSansCN-Regular.otf";

// Each test gets its own empty cache folder and its own store, so request counts and folder
// listings start from zero and no test sees a font fetched by another.
class FontCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in store is reached directly, whatever proxy the machine names.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    // mkdtemp writes the folder's name over the six X in place, so it needs this writable string.
    // The pointer it returns points into t, and the assignment to cache copies the text before t
    // is gone.
    std::string t = (stdfs::temp_directory_path() / "textshape-fonts-XXXXXX").string();
    cache = ::mkdtemp(t.data());
    store.put(kRegular, readFile(kDejaVuSans));
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    stdfs::remove_all(cache, ec);
  }
  FontSource source() const { return {cache, store.url()}; }
  // Spelled out by hand rather than through FontsDir, so that the cache tests check the folder
  // independently.
  std::string fontsDir() const { return cache + "/" + MORVANE_APP_IDENTIFIER + "/fonts"; }
  // Everything in the font folder, hidden files included.
  std::set<std::string> files() const {
    std::set<std::string> names;
    // With an error code, a font folder that was never created gives an empty listing instead of
    // an exception. Tests that expect no download rely on this.
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(fontsDir(), ec)) names.insert(e.path().filename().string());
    return names;
  }

  std::string cache;
  FontStore store;
};

TEST(FontTable, ThirtyRowsAndExactLookups) {
  ASSERT_EQ(fonts.size(), 30u);
  // Sets drop duplicates, so sizes of 30 show that no two rows share a family and weight, which
  // would make a lookup ambiguous, or a file name, which would make two fonts share one cache
  // entry.
  std::set<std::pair<std::string, int64_t>> pairs;
  std::set<std::string> names;
  for (const Font& f : fonts) {
    pairs.insert({f.FontFamily, f.FontWeight});
    names.insert(f.LocalFileName);
  }
  EXPECT_EQ(pairs.size(), 30u);
  EXPECT_EQ(names.size(), 30u);
  EXPECT_EQ(fonts.front().LocalFileName, "a_li_ma_ma_dong_fang_da_kai.otf");
  EXPECT_EQ(fonts.back().LocalFileName, "zhu_que_fang_song.ttf");

  struct Case {
    std::string family;
    int64_t weight;
    const char* file;  // nullptr: not in the table
  } cases[] = {
      {"思源黑体 CN", 400, "SourceHanSansCN-Regular.otf"},
      {"思源黑体 CN", 700, "SourceHanSansCN-Heavy.otf"},
      {"思源黑体 CN", 800, nullptr},
      {"思源黑体CN", 400, nullptr},  // the blank belongs to the name
      {"霞鹜文楷", 300, "xia_wu_wen_kai_light.ttf"},
      {"三极行楷简体-粗", 400, "san_ji_xing_kai_jian_ti_cu.ttf"},
      {"朱雀仿宋", 500, nullptr},
      {"", 0, nullptr},
  };
  for (const auto& c : cases) {
    // Neither the name nor the weight is approximated: weight 800 finds nothing although the same
    // family has a row for 700.
    const Font* f = FindFont(fonts, c.family, c.weight);
    if (c.file) {
      // ASSERT ends the test here, before the next line would follow a null pointer.
      ASSERT_NE(f, nullptr) << c.family << " " << c.weight;
      EXPECT_EQ(f->LocalFileName, c.file);
    } else {
      EXPECT_EQ(f, nullptr) << c.family << " " << c.weight;
    }
  }
}

TEST(FontSettings, StoreAddressAndCacheFolder) {
  ::setenv("fontStoreURL", "http://127.0.0.1:9/x", 1);
  EXPECT_EQ(FontStoreURL(), "http://127.0.0.1:9/x");
  ::setenv("fontStoreURL", "", 1);
  // A variable that is set but empty counts as unset and not as an address.
  EXPECT_FALSE(FontStoreURL().empty());  // the build's address
  EXPECT_NE(FontStoreURL(), "http://127.0.0.1:9/x");
  ::unsetenv("fontStoreURL");
  EXPECT_EQ(FontsDir("/c"), std::string("/c/") + MORVANE_APP_IDENTIFIER + "/fonts");

  ::setenv("XDG_CACHE_HOME", "/xdg/cache", 1);
  auto src = DefaultFontSource();
  ASSERT_TRUE(src.ok());
  // The source keeps the bare cache root. The application's folder and "fonts" are added by
  // FontsDir, so adding them here as well would double them.
  EXPECT_EQ(src->cacheDir, "/xdg/cache");
  ::unsetenv("XDG_CACHE_HOME");
}

// Without a store named by the build, fonts come from the maker's web service
// that the application's configuration names, never from an address of its own.
TEST(FontSettings, DefaultStoreIsTheConfiguredWebService) {
  const char* source = std::getenv("MORVANE_SOURCE_DIR");
  // The test needs MORVANE_SOURCE_DIR in its environment. It stops here without it, because a
  // std::string must not be built from a null pointer.
  ASSERT_NE(source, nullptr);
  std::ifstream in(std::string(source) + "/configuration/settings.json");
  ASSERT_TRUE(in.good());
  const auto settings = nlohmann::json::parse(in);
  // The macro is fixed when the test is built, while the settings are read when it runs, so a host
  // changed in only one of the two places fails here.
  EXPECT_EQ(std::string(VM_FONT_STORE_FROM_CONFIGURATION),
            "https://" + settings.at("webServiceHost").get<std::string>() + "/api");
  ::unsetenv("fontStoreURL");
  EXPECT_EQ(FontStoreURL(), VM_FONT_STORE_URL);
}

TEST_F(FontCache, FetchedOnceThenReadFromTheCache) {
  auto first = getLocalFontPath(source(), fonts, "思源黑体 CN", 400);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, fontsDir() + "/" + kRegular);
  EXPECT_EQ(readFile(*first), readFile(kDejaVuSans));
  EXPECT_EQ(store.requests(kRegular), 1);
  EXPECT_EQ(files(), std::set<std::string>{kRegular});  // no temporary file left

  auto second = getLocalFontPath(source(), fonts, "思源黑体 CN", 400);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  // The count is still 1, which proves the cache was used: an equal path alone could also come
  // from a second download.
  EXPECT_EQ(store.requests(kRegular), 1);
}

TEST_F(FontCache, RedirectsAreFollowedOnlyToWebAddresses) {
  store.setMode(FontStore::Mode::RedirectToFile);
  auto refused = getLocalFontPath(source(), fonts, "思源黑体 CN", 400);
  EXPECT_FALSE(refused.ok());
  // A file left by the refused attempt could be taken for the cached font by the request below,
  // which would then prove nothing about redirects.
  EXPECT_TRUE(files().empty());

  store.setMode(FontStore::Mode::Redirect);
  auto moved = getLocalFontPath(source(), fonts, "思源黑体 CN", 400);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(readFile(*moved), readFile(kDejaVuSans));
  EXPECT_EQ(files(), std::set<std::string>{kRegular});
}

TEST_F(FontCache, UnknownPairAsksNobody) {
  auto r = getLocalFontPath(source(), fonts, "思源黑体 CN", 800);
  ASSERT_FALSE(r.ok());
  // The bare message, without the "error downloading font: " prefix, shows that the table lookup
  // failed before any download began.
  EXPECT_EQ(r.error().message(), "font not found");
  EXPECT_EQ(store.requests(kRegular), 0);
}

TEST_F(FontCache, FailedDownloadsLeaveNoFile) {
  struct Case {
    FontStore::Mode mode;
    // What the store holds during the case. In the last case the transfer itself goes well and
    // only the content is wrong: a web page must not be kept as a font.
    std::string body;
    std::string want;  // beginning of the message
  } cases[] = {
      {FontStore::Mode::NotFound, readFile(kDejaVuSans), "error downloading font: failed to download font, status code: 404"},
      {FontStore::Mode::Cut, readFile(kDejaVuSans), "error downloading font: error saving downloaded font: "},
      {FontStore::Mode::Serve, "<html>maintenance</html>", "error downloading font: error saving downloaded font: "},
  };
  // The rounds share one cache folder, so each relies on the one before having left nothing: a
  // leftover file could turn the next failure into a cache hit.
  for (const auto& c : cases) {
    store.setMode(c.mode);
    store.put(kRegular, c.body);
    auto r = getLocalFontPath(source(), fonts, "思源黑体 CN", 400);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the very start, so this tests a prefix and leaves
    // the rest of the message free.
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
    EXPECT_TRUE(files().empty()) << r.error().message();
  }
  // The next attempt fetches again and succeeds.
  store.setMode(FontStore::Mode::Serve);
  store.put(kRegular, readFile(kDejaVuSans));
  auto ok = getLocalFontPath(source(), fonts, "思源黑体 CN", 400);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(readFile(*ok), readFile(kDejaVuSans));
}

TEST_F(FontCache, NoAnswerAndUnusableFolders) {
  // Nothing listens on the port of a store that has gone away.
  std::string gone;
  {
    FontStore other;
    gone = other.url();
  }
  auto r = getLocalFontPath({cache, gone}, fonts, "思源黑体 CN", 400);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("error downloading font: error downloading font from URL: ", 0), 0u)
      << r.error().message();

  // Only http and https are spoken.
  auto file = getLocalFontPath({cache, "file:///usr/share/fonts/truetype/dejavu"}, fonts, "思源黑体 CN", 400);
  ASSERT_FALSE(file.ok());
  EXPECT_TRUE(files().empty());

  // A file where the cache folder should be.
  const std::string blocked = cache + "/blocked";
  stdfs::create_directories(blocked);
  // A plain file takes the name of a folder on the way to "fonts", so creating the folder fails
  // whatever rights the user running the test has.
  std::ofstream(blocked + "/" + MORVANE_APP_IDENTIFIER) << "x";
  auto dir = getLocalFontPath({blocked, store.url()}, fonts, "思源黑体 CN", 400);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message().rfind("error creating fonts directory: ", 0), 0u) << dir.error().message();
}

TEST_F(FontCache, ConcurrentFetchesBothEndWithTheFont) {
  std::vector<std::thread> jobs;
  // Every slot starts as an error, so a job that never stored its result fails the checks below.
  // Each thread writes only its own element and the vector keeps its size, so no lock is needed.
  std::vector<common::Result<std::string>> results(4, common::Error::msg("not run"));
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    jobs.emplace_back([&, i] { results[i] = getLocalFontPath(source(), fonts, "思源黑体 CN", 400); });
  }
  // The results may be read only after every thread has ended, and the threads use the fixture,
  // which must outlive them.
  for (auto& j : jobs) j.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(readFile(*r), readFile(kDejaVuSans));
  }
  // Four fetches of the same font end as one file, with no temporary file of any of them beside
  // it.
  EXPECT_EQ(files(), std::set<std::string>{kRegular});
}

}  // namespace
}  // namespace vellmark::textshape
