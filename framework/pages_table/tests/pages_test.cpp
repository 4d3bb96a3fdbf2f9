// The page request resolver over a small table generated from tests/fixture by the
// same generator that builds the program's table.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "framework/pages_table/pages.hpp"

namespace framework::pages {
// Declared here because the header offers only the program's own table. An entry count of zero
// tells the tests that no fixture table could be generated.
const PageTable& fixture_pages();
}

namespace {

using namespace framework::pages;

std::string fixture_file(const std::string& rel) {
  // __FILE__ is relative to the build folder when the compiler runs through ccache with a
  // base folder, while the test runs in a folder below it: the source folder comes from
  // the test's environment where it is set.
  std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
  // An absolute __FILE__ already locates the fixtures, so the variable matters only for a relative
  // one.
  if (const char* source = std::getenv("MORVANE_SOURCE_DIR"); source && *source && here.is_relative())
    here = std::filesystem::path(source) / "framework/pages_table/tests";
  const auto path = here / "fixture" / rel;
  std::ifstream in(path, std::ios::binary);
  // The ASSERT macros need a function returning void, so a missing file is recorded as a failure
  // and the caller goes on with empty text.
  EXPECT_TRUE(in.good()) << path;
  // Stream buffer iterators copy the bytes as they are, without skipping white space, which exact
  // body and hash comparisons need.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Computed here independently of the generator: "'sha256-" + base64(SHA-256) + "'".
std::string csp_hash(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  // A SHA-256 digest has 32 bytes, which base64 turns into 44 characters plus a closing zero byte,
  // well within this buffer. The returned count leaves out the zero byte.
  unsigned char b64[128];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string inline_script_hash(const std::string& rel) {
  // The match keeps iterators into this text, so it must be a named string that outlives them.
  const std::string html = fixture_file(rel);
  // Finds the first script tag without attributes. The class [\s\S] also matches line breaks,
  // which a dot would not, and the lazy repeat stops at the first closing tag.
  static const std::regex re("<script>([\\s\\S]*?)</script>");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(html, m, re)) << rel;
  // The hash covers exactly the bytes between the tags, white space included, as a browser
  // computes it.
  return csp_hash(m[1].str());
}

class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests of this fixture are
    // reported as skipped, not failed, where the table is empty.
    if (fixture_pages().entry_count == 0) GTEST_SKIP() << "no page generator on this machine";
  }
  const PageTable& table = fixture_pages();
};

// A request path, the table key expected to answer it and the expected content type.
struct Case {
  const char* path;
  const char* key;
  const char* type;
};

TEST_F(PagesTest, ResolvesPathsWithFallbacksAndContentTypes) {
  // Dot segments are not resolved: "/../index.html" matches no key and reaches the index page
  // through the fallback, as "/Index.html" does. The ".bin" file has an unlisted extension and
  // gets its type from its first bytes, while LICENSE has neither an extension nor known bytes.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/clone-browsers", "/clone-browsers.html", "text/html"},
      {"/remove/silence", "/remove/silence.html", "text/html"},
      {"/remove/silence/", "/remove/silence.html", "text/html"},
      {"/remove/silence.html", "/remove/silence.html", "text/html"},
      {"/remove/subtitle", "/remove/subtitle.html", "text/html"},
      {"/remove/subtitle/workspace/", "/remove/subtitle/workspace.html", "text/html"},
      {"/remove%2Fsilence", "/remove/silence.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/%E9%9F%B3%E9%A2%91", "/\xE9\x9F\xB3\xE9\xA2\x91.html", "text/html"},
      {"/no/such/route", "/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},  // keys are case-sensitive
      {"/../index.html", "/index.html", "text/html"},
      {"/favicon.png", "/favicon.png", "image/png"},
      {"/premiere.svg", "/premiere.svg", "image/svg+xml"},
      {"/_app/env.js", "/_app/env.js", "text/javascript"},
      {"/_app/version.json", "/_app/version.json", "application/json"},
      {"/_app/immutable/assets/app.css", "/_app/immutable/assets/app.css", "text/css"},
      {"/_app/immutable/assets/title.bin", "/_app/immutable/assets/title.bin", "font/woff2"},
      {"/LICENSE", "/LICENSE", "application/octet-stream"},
      // The index.html fallback at an unknown deeper path asks for its files relatively,
      // below that path: they are the build's own.
      {"/no/such/_app/immutable/entry/start.js", "/_app/immutable/entry/start.js", "text/javascript"},
      {"/remove/_app/immutable/assets/app.css", "/_app/immutable/assets/app.css", "text/css"},
      {"/no/such/_app/missing.js", "/index.html", "text/html"},
      {"/_app/missing.js", "/index.html", "text/html"},
      {"/no_app/env.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = resolve_page_request(table, c.path, nullptr);
    // Stops the test here on failure, because the lines below read the response.
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.response->key, c.key);
    EXPECT_EQ(r.response->content_type, c.type);
    EXPECT_FALSE(r.response->csp) << "no policy configured";
  }
}

TEST_F(PagesTest, BodiesAreTheFilesAndInvalidUtf8InPagesIsReplaced) {
  // Without a policy the body is the decompressed file, byte for byte.
  EXPECT_EQ(resolve_page_request(table, "/favicon.png", nullptr).response->body, fixture_file("favicon.png"));
  EXPECT_EQ(resolve_page_request(table, "/remove/silence", nullptr).response->body,
            fixture_file("remove/silence.html"));
  // Replacing invalid UTF-8 in a page happens only when a policy is passed, so this check needs
  // one, whatever its directives are.
  PagePolicy policy{{{"default-src", "'self'"}}, 0};
  EXPECT_EQ(resolve_page_request(table, "/bad-utf8", &policy).response->body,
            "<!doctype html><p>bad \xEF\xBF\xBD byte</p>");
}

// Uses no fixture table, so it runs even where the other tests are skipped.
TEST(PagesNotFound, AnEmptyTableAnswersNotFoundNamingThePath) {
  // Null pointers with zero counts are a valid table: the lookup returns before it touches them.
  // Even the final "/index.html" candidate fails here, which is the only way to reach the error.
  const PageTable empty{nullptr, 0, nullptr, 0, nullptr, 0};
  auto r = resolve_page_request(empty, "/remove/silence", nullptr);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error, "page not found: /remove/silence");
}

TEST(PagesFind, BrokenEntriesGiveNothing) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  static const unsigned char empty_stream[] = {0x3b};  // a complete, empty brotli stream
  // The entries must stay sorted by key, because the lookup is a binary search.
  static const PageEntry entries[] = {{"/a", garbage, sizeof garbage}, {"/b", empty_stream, 1}};
  const PageTable t{entries, 2, nullptr, 0, nullptr, 0};
  EXPECT_FALSE(find_page(t, "/a"));
  // An empty file is a found file: the result holds an empty string, unlike the missing result for
  // the broken and the unknown key.
  ASSERT_TRUE(find_page(t, "/b"));
  EXPECT_EQ(*find_page(t, "/b"), "");
  EXPECT_FALSE(find_page(t, "/c"));
}

TEST_F(PagesTest, ScriptHashesMatchTheFilesAndInlineScriptsByDepth) {
  // The order matters, since whole vectors are compared below: the hashes of the script files come
  // in this sequence, ahead of a page's own.
  const std::vector<std::string> global = {csp_hash(fixture_file("_app/env.js")),
                                           csp_hash(fixture_file("_app/immutable/entry/start.js"))};
  const std::string depth0 = inline_script_hash("index.html");
  const std::string depth1 = inline_script_hash("remove/silence.html");
  const std::string depth2 = inline_script_hash("remove/subtitle/workspace.html");
  // If pages at different depths shared one inline script, the checks below could not tell whether
  // the right page's hashes were returned.
  EXPECT_NE(depth0, depth1);
  EXPECT_NE(depth1, depth2);

  // Builds the expected list from a copy, so the shared hashes stay unchanged between calls.
  auto with = [&](const std::string& h) {
    auto v = global;
    v.push_back(h);
    return v;
  };
  EXPECT_EQ(page_script_hashes(table, "/index.html"), with(depth0));
  // This page lies at the same depth as the index page and is expected to carry the same inline
  // script; the next line does the same one level down.
  EXPECT_EQ(page_script_hashes(table, "/clone-browsers.html"), with(depth0));
  EXPECT_EQ(page_script_hashes(table, "/remove/subtitle.html"), with(depth1));
  EXPECT_EQ(page_script_hashes(table, "/remove/subtitle/workspace.html"), with(depth2));
  EXPECT_EQ(page_script_hashes(table, "/docs/index.html"), global);  // no inline script
  EXPECT_EQ(page_script_hashes(table, "/favicon.png"), global);
}

TEST_F(PagesTest, PolicyOfHtmlPages) {
  const std::string g = csp_hash(fixture_file("_app/env.js")) + " " +
                        csp_hash(fixture_file("_app/immutable/entry/start.js"));
  const std::string depth0 = inline_script_hash("index.html");
  const std::string depth1 = inline_script_hash("remove/silence.html");

  const PagePolicy configured{{{"default-src", "'self' asset:"},
                               {"script-src", "'self'"},
                               {"style-src", "'self' 'unsafe-inline'"},
                               {"img-src", "'self' asset: data: http://asset.localhost"},
                               {"media-src", "'self' asset: http://asset.localhost"},
                               {"connect-src", "'self' ipc: ws: http://localhost:*"},
                               {"upgrade-insecure-requests", ""}},
                              4711};
  // Starts with a space because the origin is appended to sources that are already there.
  const std::string assets = " http://127.0.0.1:4711";

  auto r = resolve_page_request(table, "/clone-browsers", &configured);
  ASSERT_TRUE(r);
  // The configured order is kept. The origin follows default-src, img-src and media-src, the
  // hashes follow the 'self' of script-src without a second 'self', and the last directive is a
  // bare name.
  EXPECT_EQ(*r.response->csp,
            "default-src 'self' asset:" + assets + "; script-src 'self' " + g + " " + depth0 +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' asset: data: http://asset.localhost" +
                assets + "; media-src 'self' asset: http://asset.localhost" + assets +
                "; connect-src 'self' ipc: ws: http://localhost:*; upgrade-insecure-requests");

  // Each case brings its own directives and port, with the complete header text expected for the
  // path.
  struct PolicyCase {
    const char* name;
    CspDirectives directives;
    std::uint16_t port;
    const char* path;
    std::string want;
  };
  // The last case sets a port on purpose: with port 0 no origin would be added anyway, and the
  // whole-word comparison would go untested. The page without inline scripts still receives the
  // hashes of the script files.
  const PolicyCase cases[] = {
      {"'self' added once, after what is configured",
       {{"script-src", "https://cdn.example 'self'"}}, 0, "/remove/silence",
       "script-src https://cdn.example 'self' " + g + " " + depth1},
      {"'self' added when missing", {{"script-src", "https://cdn.example"}}, 0, "/remove/silence",
       "script-src https://cdn.example 'self' " + g + " " + depth1},
      {"script-src created when absent", {{"default-src", "'self'"}}, 0, "/",
       "default-src 'self'; script-src 'self' " + g + " " + depth0},
      {"page without inline scripts", {{"script-src", "'self'"}}, 0, "/docs", "script-src 'self' " + g},
      {"no asset server, no origin", {{"media-src", "'self' asset:"}}, 0, "/",
       "media-src 'self' asset:; script-src 'self' " + g + " " + depth0},
      {"asset: only as a whole word", {{"media-src", "'self' myasset:"}}, 80, "/",
       "media-src 'self' myasset:; script-src 'self' " + g + " " + depth0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PagePolicy p{c.directives, c.port};
    auto res = resolve_page_request(table, c.path, &p);
    ASSERT_TRUE(res);
    // The header is optional, so its presence is checked before its text is read.
    ASSERT_TRUE(res.response->csp);
    EXPECT_EQ(*res.response->csp, c.want);
  }

  // Files other than pages never carry a policy.
  for (const char* path : {"/favicon.png", "/_app/env.js", "/premiere.svg"}) {
    // The same policy gave a header for a page above, so its absence here comes from the kind of
    // file.
    auto res = resolve_page_request(table, path, &configured);
    ASSERT_TRUE(res) << path;
    EXPECT_FALSE(res.response->csp) << path;
  }
}

TEST(PagesPath, PercentDecoding) {
  // The number of replacements follows from where a sequence breaks. E9 9F is a valid beginning,
  // so both bytes share one U+FFFD. C0 can start nothing and AF is then a stray byte, which makes
  // two. After ED the byte A0 is out of range, so ED, A0 and 80 are each replaced, which makes
  // three.
  const std::pair<const char*, const char*> cases[] = {
      {"/a%20b", "/a b"},
      {"/%41%62", "/Ab"},
      {"/%zz%4", "/%zz%4"},  // not an escape: kept as it is
      {"/%E9%9F%B3", "/\xE9\x9F\xB3"},
      {"/%ff", "/\xEF\xBF\xBD"},
      {"/%E9%9Fx", "/\xEF\xBF\xBDx"},                 // truncated sequence
      {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},       // overlong "/"
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"/%F0%9F%8E%AC", "/\xF0\x9F\x8E\xAC"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_decode_path(in), want) << in;
}

TEST(PagesContentType, ByExtensionThenByContent) {
  // The extension is compared in lower case, and empty content shows that the bytes play no part.
  EXPECT_EQ(content_type_for("/a.HTML", ""), "text/html");
  EXPECT_EQ(content_type_for("/a.mjs", ""), "text/javascript");
  EXPECT_EQ(content_type_for("/favicon.ico", ""), "image/vnd.microsoft.icon");
  EXPECT_EQ(content_type_for("/x", "\xFF\xD8\xFF\xE0"), "image/jpeg");
  // An unlisted extension does not settle the type; the first bytes do. The same holds for the
  // ".woff" and ".ttf" names below.
  EXPECT_EQ(content_type_for("/x.dat", "GIF89a.."), "image/gif");
  EXPECT_EQ(content_type_for("/f.woff", "wOFF...."), "font/woff");
  // The explicit length keeps the zero bytes, at the first of which a plain literal would end.
  EXPECT_EQ(content_type_for("/f.ttf", std::string("\x00\x01\x00\x00", 4)), "font/ttf");
  // The only dot belongs to the folder, and the text matches no known signature, so the general
  // type remains.
  EXPECT_EQ(content_type_for("/f.dir/noext", "hello"), "application/octet-stream");
}

}  // namespace
