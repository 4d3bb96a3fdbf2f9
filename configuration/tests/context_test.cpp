/*
 * Checks how the application context is put together from the compiled-in settings and the
 * environment, along with the shell-open pattern and the proxy exclusion. Assembly reads the
 * environment afresh on each call, so a test sets a variable, assembles again and compares the new
 * context with one taken before or with fixed values. The environment belongs to the whole
 * process: the MORVANE_ variables a test sets are unset at its end, so that a later test starts
 * from the settings alone. ASSERT guards the sizes and pointers that later lines depend on, while
 * EXPECT lets a test go on and reach that clean-up.
 */
#include "configuration/context.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>

namespace {

// Gives the source list of the first directive with this name. The "<absent>" text keeps a missing
// directive from passing for an empty one, and it makes searches for a host in it fail.
std::string directive(const framework::Context& c, const std::string& name) {
  for (const auto& [d, s] : c.csp)
    if (d == name) return s;
  return "<absent>";
}

}  // namespace

TEST(Context, AssemblesIdentityWindowAndSettings) {
  // The runner's own environment may carry these, and the endpoint checks below need the
  // configured value.
  unsetenv("MORVANE_UPDATE_ENDPOINT");
  unsetenv("MORVANE_UPDATE_PUBKEY");
  auto c = morvane::generated_context();
  EXPECT_EQ(c.product_name, "Morvane");
  EXPECT_EQ(c.version_text, "2.23.1");
  EXPECT_EQ(c.version.text(), "2.23.1");
  EXPECT_FALSE(c.identifier.empty());
  ASSERT_EQ(c.windows.size(), 1u);
  const auto* w = c.window("main");
  // Fatal on failure, because the pointer is dereferenced from the next line on.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, c.identifier);
  EXPECT_EQ(w->min_width, 1280);
  EXPECT_EQ(w->min_height, 720);
  EXPECT_TRUE(w->maximized);
  EXPECT_FALSE(w->decorations);
  EXPECT_FALSE(w->drag_drop_enabled);
  EXPECT_EQ(c.capabilities, std::vector<std::string>{"desktop-capability"});
  EXPECT_EQ(c.external_bin, (std::vector<std::string>{"binaries/vellmark", "binaries/ffmpeg", "binaries/ffprobe",
                                                      "binaries/audiowaveform"}));
  EXPECT_EQ(c.package.crate_name, "mrv_client");

  // Nine directives in order; script-src only our own.
  ASSERT_EQ(c.csp.size(), 9u);
  // The order is pinned by its two ends; the size check above keeps index 8 in range.
  EXPECT_EQ(c.csp[0].first, "default-src");
  EXPECT_EQ(c.csp[8].first, "frame-src");
  EXPECT_EQ(directive(c, "script-src"), "'self'");
  EXPECT_EQ(directive(c, "style-src"), "'self' 'unsafe-inline'");
  EXPECT_EQ(directive(c, "worker-src"), "'self' blob:");
  EXPECT_NE(directive(c, "connect-src").find("ws: http://localhost:*"), std::string::npos);
  EXPECT_NE(directive(c, "img-src").find("https://" + c.settings["webServiceHost"].get<std::string>()),
            std::string::npos);

  const auto& up = c.plugins["updater"];
  ASSERT_TRUE(up["endpoints"].is_array());
  ASSERT_EQ(up["endpoints"].size(), 1u);
  std::string endpoint = up["endpoints"][0];
  // rfind with position 0 can match only at the start, so this is a "begins with" test.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_NE(endpoint.find("/api/update/{{target}}/{{arch}}/{{current_version}}"), std::string::npos);
  // A length check notices a cut or padded key without repeating its text here.
  EXPECT_EQ(up["pubkey"].get<std::string>().size(), 152u);
  // 89 is the length of kShellOpenPattern, so a change to the pattern's length has to be made here
  // too.
  EXPECT_EQ(c.plugins["shell"]["open"].get<std::string>().size(), 89u);
}

TEST(Context, EnvironmentOverridesTheUpdaterForTests) {
  setenv("MORVANE_UPDATE_ENDPOINT", "https://127.0.0.1:8443/api/update/{{target}}/{{arch}}/{{current_version}}", 1);
  setenv("MORVANE_UPDATE_PUBKEY", "dGVzdA==", 1);
  // Passing true admits the key from the environment whatever the build setting is, so this test
  // gives the same result in each build.
  auto c = morvane::assemble_context(morvane::compiled_settings(), true);
  EXPECT_EQ(c.plugins["updater"]["endpoints"][0], "https://127.0.0.1:8443/api/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(c.plugins["updater"]["pubkey"], "dGVzdA==");
  unsetenv("MORVANE_UPDATE_ENDPOINT");
  unsetenv("MORVANE_UPDATE_PUBKEY");
}

// Outside a test build the update key comes from the configuration alone; the endpoint
// may still be pointed elsewhere, since every package is checked against that key.
TEST(Context, UpdateKeyFromTheEnvironmentOnlyInATestBuild) {
  // Taken from the settings themselves, which the environment does not touch, so it can serve as
  // the expected key below.
  const std::string configured = morvane::compiled_settings()["updaterPubkey"];
  setenv("MORVANE_UPDATE_ENDPOINT", "http://127.0.0.1:9/api/update/{{target}}/{{arch}}/{{current_version}}", 1);
  setenv("MORVANE_UPDATE_PUBKEY", "dGVzdA==", 1);
  auto c = morvane::assemble_context(morvane::compiled_settings(), false);
  EXPECT_EQ(c.plugins["updater"]["pubkey"], configured);
  EXPECT_EQ(c.plugins["updater"]["endpoints"][0], "http://127.0.0.1:9/api/update/{{target}}/{{arch}}/{{current_version}}");
  // The program itself follows its build setting (off unless configured for tests).
  EXPECT_EQ(morvane::update_key_from_environment_allowed(), MORVANE_TEST_BUILD_EXPECTED != 0);
  // Both variables are still set here, so the key that comes out shows which way the build setting
  // decided.
  auto g = morvane::generated_context();
  EXPECT_EQ(g.plugins["updater"]["pubkey"], MORVANE_TEST_BUILD_EXPECTED ? std::string("dGVzdA==") : configured);
  unsetenv("MORVANE_UPDATE_ENDPOINT");
  unsetenv("MORVANE_UPDATE_PUBKEY");
}

TEST(Context, WebServiceAddressesForThePagesFollowTheEnvironment) {
  unsetenv("MORVANE_WEB_SERVICE_BASE");
  unsetenv("MORVANE_PREVIEW_WEB_SERVICE_BASE");
  auto c = morvane::generated_context();
  EXPECT_EQ(c.settings["webServiceBase"], "https://" + c.settings["webServiceHost"].get<std::string>());
  EXPECT_EQ(c.settings["previewWebServiceBase"], "https://" + c.settings["previewWebServiceHost"].get<std::string>());

  // Kept as the baseline: the overrides below must add their origins after the configured frame
  // sources and leave those as they were.
  const std::string frames = directive(c, "frame-src");

  setenv("MORVANE_WEB_SERVICE_BASE", "http://localhost:4567", 1);
  setenv("MORVANE_PREVIEW_WEB_SERVICE_BASE", "http://localhost:4568", 1);
  c = morvane::generated_context();
  EXPECT_EQ(c.settings["webServiceBase"], "http://localhost:4567");
  EXPECT_EQ(c.settings["previewWebServiceBase"], "http://localhost:4568");
  // The announcements' frames may show pages of the web service wherever it is.
  EXPECT_EQ(directive(c, "frame-src"), frames + " http://localhost:4567 http://localhost:4568");

  // A base with a path is framed by its origin, and once.
  setenv("MORVANE_WEB_SERVICE_BASE", "http://127.0.0.1:4567/prefix/", 1);
  setenv("MORVANE_PREVIEW_WEB_SERVICE_BASE", "http://127.0.0.1:4567", 1);
  c = morvane::generated_context();
  EXPECT_EQ(directive(c, "frame-src"), frames + " http://127.0.0.1:4567");

  setenv("MORVANE_WEB_SERVICE_BASE", "localhost:4567", 1);
  EXPECT_THROW(morvane::generated_context(), std::runtime_error);
  unsetenv("MORVANE_WEB_SERVICE_BASE");
  unsetenv("MORVANE_PREVIEW_WEB_SERVICE_BASE");
}

TEST(Context, PassPhraseAndAccountTokenForThePagesFollowTheEnvironment) {
  unsetenv("MORVANE_CIPHER_PASS_PHRASE");
  unsetenv("MORVANE_ACCOUNT_TOKEN");
  auto c = morvane::generated_context();
  EXPECT_FALSE(c.settings["cipherPassPhrase"].get<std::string>().empty());
  EXPECT_EQ(c.settings["accountToken"], "");

  // Both values must reach the settings unchanged, the space in the phrase included.
  setenv("MORVANE_CIPHER_PASS_PHRASE", "test phrase", 1);
  setenv("MORVANE_ACCOUNT_TOKEN", "tok-123", 1);
  c = morvane::generated_context();
  EXPECT_EQ(c.settings["cipherPassPhrase"], "test phrase");
  EXPECT_EQ(c.settings["accountToken"], "tok-123");
  unsetenv("MORVANE_CIPHER_PASS_PHRASE");
  unsetenv("MORVANE_ACCOUNT_TOKEN");
}

TEST(Context, ObjectStorageHostFollowsTheEnvironment) {
  unsetenv("MORVANE_OBJECT_STORAGE_HOST");
  auto c = morvane::generated_context();
  // The settings hold a bare domain, and the policy names it with https in front.
  const std::string configured = "https://" + c.settings["objectStorageDomain"].get<std::string>();
  for (const char* d : {"img-src", "font-src", "connect-src"})
    EXPECT_NE(directive(c, d).find(configured), std::string::npos) << d;

  // A local stand-in's storage takes the configured host's place in the same directives.
  setenv("MORVANE_OBJECT_STORAGE_HOST", "http://127.0.0.1:4569", 1);
  c = morvane::generated_context();
  for (const char* d : {"img-src", "font-src", "connect-src"}) {
    EXPECT_NE(directive(c, d).find("http://127.0.0.1:4569"), std::string::npos) << d;
    // The override replaces the configured host; if both stayed, the pages could still reach the
    // configured storage.
    EXPECT_EQ(directive(c, d).find(configured), std::string::npos) << d;
  }
  setenv("MORVANE_OBJECT_STORAGE_HOST", "*.other-oss.example", 1);
  EXPECT_NE(directive(morvane::generated_context(), "connect-src").find(" https://*.other-oss.example"), std::string::npos);
  // An IPv6 loopback origin, with brackets and a port, must get through the host checks.
  setenv("MORVANE_OBJECT_STORAGE_HOST", "https://[::1]:9", 1);
  EXPECT_NO_THROW(morvane::generated_context());

  // Plain http elsewhere, and anything that would end the source or the directive, stop assembly.
  for (const char* bad : {"http://oss.example.com", "http://127.0.0.1:80@evil.example", "x.example; script-src *",
                          "a.example b.example", "http://", "ftp://127.0.0.1"}) {
    // In turn: plain http to a host that is not loopback; a loopback address that is only the user
    // part, the real host following the "@"; a ";" that would open a second directive; a space
    // that would make two sources; no host at all; and a scheme other than http or https.
    setenv("MORVANE_OBJECT_STORAGE_HOST", bad, 1);
    EXPECT_THROW(morvane::generated_context(), std::runtime_error) << bad;
  }
  unsetenv("MORVANE_OBJECT_STORAGE_HOST");
}

TEST(Context, BadSettingsStopAssemblyWithTheSettingsName) {
  // One setting to spoil, the bad value, and a text the error message must contain. That text need
  // not be the key: devUrl is reported as "development server".
  struct Case {
    const char* key;
    nlohmann::json value;
    const char* needle;
  } cases[] = {
      {"version", "2.23", "version"},
      {"identifier", "", "identifier"},
      {"devUrl", "not a url", "development server"},
      {"videoSiteHosts", "x", "videoSiteHosts"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so the bad value of one case cannot cause the failure of the
    // next.
    nlohmann::json s = morvane::compiled_settings();
    s[c.key] = c.value;
    try {
      morvane::assemble_context(s);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << c.key << " should be refused";
    } catch (const std::runtime_error& e) {
      // Only std::runtime_error is caught. An error of the JSON library's own type is not derived
      // from it and would escape and fail the test.
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << e.what();
    }
  }
}

TEST(Context, ShellOpenPatternAcceptsAndRefusesAsConfigured) {
  RE2 re(morvane::kShellOpenPattern);
  ASSERT_TRUE(re.ok());
  for (const char* yes : {"https://example.com", "http://a.b/c", "mailto:ab", "tel:12", "file://ab",
                          "/home/user/file name.txt", "C:\\x", "/tmp/x"})
    EXPECT_TRUE(RE2::PartialMatch(yes, re)) << yes;
  for (const char* no : {"word", "relative/path", "ftp://host/x", "https://a", "javascript:alert(1)", "/"})
    EXPECT_FALSE(RE2::PartialMatch(no, re)) << no;
}

TEST(Context, LoopbackIsKeptOffTheProxy) {
  // localhost is already listed, after a space, and must be recognised: only the two missing
  // entries are appended.
  setenv("no_proxy", "example.org, localhost", 1);
  unsetenv("NO_PROXY");
  morvane::keep_loopback_off_proxy();
  EXPECT_STREQ(std::getenv("no_proxy"), "example.org, localhost,127.0.0.1,::1");
  EXPECT_STREQ(std::getenv("NO_PROXY"), "127.0.0.1,localhost,::1");
  morvane::keep_loopback_off_proxy();  // idempotent
  EXPECT_STREQ(std::getenv("NO_PROXY"), "127.0.0.1,localhost,::1");
}
