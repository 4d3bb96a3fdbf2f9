#include "configuration/context.hpp"

#include <cstdlib>
#include <stdexcept>

#include "configuration/settings_text.hpp"

#ifndef MORVANE_TEST_BUILD
#define MORVANE_TEST_BUILD 0
#endif

namespace morvane {

namespace {

std::string text_setting(const nlohmann::json& s, const char* name) {
  auto it = s.find(name);
  if (it == s.end() || !it->is_string() || it->get<std::string>().empty())
    throw std::runtime_error(std::string("setting \"") + name + "\" is missing or not a text");
  return it->get<std::string>();
}

// A text setting that may be absent (empty then).
std::string optional_text_setting(const nlohmann::json& s, const char* name) {
  auto it = s.find(name);
  if (it == s.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::runtime_error(std::string("setting \"") + name + "\" is not a text");
  return it->get<std::string>();
}

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

// Minimal check of an absolute URL: scheme "://" host.
void check_url(const std::string& url, const char* what) {
  auto p = url.find("://");
  bool ok = p != std::string::npos && p > 0 && p + 3 < url.size();
  for (std::size_t i = 0; ok && i < p; ++i) {
    char c = url[i];
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
  }
  if (!ok) throw std::runtime_error(std::string(what) + " is not a URL: " + url);
}

bool loopback_host(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// The security-policy source of the object storage: a host pattern ("*.example-oss.com",
// over https) or a whole origin. A plain-http origin is admitted for the loopback host only
// (a local stand-in). Characters that would end the source or the directive are refused.
std::string storage_source(const std::string& value, const char* what) {
  for (char c : value)
    if (static_cast<unsigned char>(c) <= ' ' || c == ';' || c == ',' || c == '\'' || c == '"' || c == '@' || c == 0x7f)
      throw std::runtime_error(std::string(what) + " holds a character a security-policy source cannot: " + value);
  auto p = value.find("://");
  if (p == std::string::npos) return "https://" + value;
  check_url(value, what);
  const std::string scheme = value.substr(0, p);
  const std::string authority = value.substr(p + 3, value.find_first_of("/?#", p + 3) - (p + 3));
  const std::string host =
      !authority.empty() && authority.front() == '[' ? authority.substr(0, authority.find(']') + 1)
                                                      : authority.substr(0, authority.find(':'));
  if (!host.empty() && (scheme == "https" || (scheme == "http" && loopback_host(host)))) return value;
  throw std::runtime_error(std::string(what) + " must use https (plain http only on the loopback host): " + value);
}

// The origin of an absolute URL (scheme, host and port): the part before the first "/"
// after "://".
std::string origin_of(const std::string& url) {
  const auto host = url.find("://");
  return url.substr(0, url.find('/', host == std::string::npos ? 0 : host + 3));
}

// Adds a source to a directive's list unless the list holds it already.
void add_source(std::string& sources, const std::string& source) {
  std::size_t start = 0;
  while (start <= sources.size()) {
    std::size_t end = sources.find(' ', start);
    if (end == std::string::npos) end = sources.size();
    if (sources.compare(start, end - start, source) == 0) return;
    start = end + 1;
  }
  sources += (sources.empty() ? "" : " ") + source;
}

}  // namespace

const nlohmann::json& compiled_settings() {
  static const nlohmann::json settings = nlohmann::json::parse(kSettingsText);
  return settings;
}

bool update_key_from_environment_allowed() { return MORVANE_TEST_BUILD != 0; }

framework::Context assemble_context(const nlohmann::json& s, bool update_key_from_environment) {
  if (!s.is_object()) throw std::runtime_error("the settings are not a JSON object");
  framework::Context c;

  // 1. Identity.
  c.product_name = text_setting(s, "productName");
  c.version_text = text_setting(s, "version");
  c.identifier = text_setting(s, "identifier");

  // 2. The one window.
  framework::WindowSettings w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = c.identifier;
  w.width = 800;
  w.height = 600;
  w.min_width = 1280;
  w.min_height = 720;
  w.max_width = 0;
  w.max_height = 0;
  w.center = false;
  w.maximized = true;
  w.decorations = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.visible = w.focus = w.focusable = true;
  w.drag_drop_enabled = false;  // drops reach the pages as events with paths and position
  w.fullscreen = w.transparent = w.always_on_top = w.always_on_bottom = false;
  w.visible_on_all_workspaces = w.content_protected = w.skip_taskbar = false;
  w.shadow = true;
  w.incognito = w.zoom_hotkeys_enabled = false;
  c.windows = {w};

  // 3. The pages' security policy.
  const std::string web = text_setting(s, "webServiceHost");
  const std::string preview = text_setting(s, "previewWebServiceHost");
  const std::string second = text_setting(s, "secondWebHost");
  const std::string storage = text_setting(s, "objectStorageDomain");
  // MORVANE_OBJECT_STORAGE_HOST replaces the storage host (a local stand-in for tests).
  const std::string storage_src =
      storage_source(env_or("MORVANE_OBJECT_STORAGE_HOST", storage), "the object-storage host");
  std::string video_hosts;
  if (auto it = s.find("videoSiteHosts"); it != s.end() && it->is_array()) {
    for (const auto& h : *it) {
      if (!h.is_string()) throw std::runtime_error("setting \"videoSiteHosts\" holds a value that is not a text");
      video_hosts += (video_hosts.empty() ? "" : " ") + h.get<std::string>();
    }
  } else {
    throw std::runtime_error("setting \"videoSiteHosts\" is missing or not a list");
  }
  const std::string https_web = "https://" + web, https_preview = "https://" + preview,
                    https_second = "https://" + second;
  c.csp = {
      {"default-src", "'self' asset:"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", "'self' asset: data: http://asset.localhost " + https_web + " " + https_preview + " " +
                      storage_src + " " + https_second},
      {"media-src", "'self' asset: http://asset.localhost"},
      {"font-src", "'self' " + storage_src},
      {"connect-src", "'self' asset: ipc: http://ipc.localhost http://asset.localhost ws: http://localhost:* " +
                          https_web + " " + https_preview + " " + https_second + " " + storage_src},
      {"worker-src", "'self' blob:"},
      {"frame-src", video_hosts + " " + https_web + " " + https_preview + " " + https_second},
  };

  // 4. Capabilities.
  c.capabilities = {"desktop-capability"};

  // 5. Development server (never contacted by a release build).
  c.dev_url = text_setting(s, "devUrl");
  check_url(c.dev_url, "the development server address");
  c.frontend_dist = text_setting(s, "frontendDist");

  // 6. Packaging.
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.external_bin = {"binaries/vellmark", "binaries/ffmpeg", "binaries/ffprobe", "binaries/audiowaveform"};

  // 7. Plug-in settings.
  std::string endpoint = env_or("MORVANE_UPDATE_ENDPOINT", "https://" + web + kUpdatePath);
  check_url(endpoint, "the update endpoint");
  std::string pubkey = text_setting(s, "updaterPubkey");
  if (update_key_from_environment) pubkey = env_or("MORVANE_UPDATE_PUBKEY", pubkey);
  c.plugins = nlohmann::json::object();
  c.plugins["updater"] = {{"endpoints", nlohmann::json::array({endpoint})}, {"pubkey", pubkey}};
  c.plugins["shell"] = {{"open", kShellOpenPattern}};

  // 8. The version as a semantic version.
  try {
    c.version = framework::Version::parse(c.version_text);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("setting \"version\": ") + e.what());
  }

  // 9. Package information and the other settings the pages' services use.
  c.package = {c.product_name, c.version_text, text_setting(s, "packageName"), text_setting(s, "packageAuthors"),
               text_setting(s, "packageDescription")};
  // The pages' web-service addresses; MORVANE_WEB_SERVICE_BASE and
  // MORVANE_PREVIEW_WEB_SERVICE_BASE point them elsewhere (a local stand-in).
  std::string web_base = env_or("MORVANE_WEB_SERVICE_BASE", https_web);
  check_url(web_base, "the web service address");
  std::string preview_base = env_or("MORVANE_PREVIEW_WEB_SERVICE_BASE", https_preview);
  check_url(preview_base, "the preview web service address");
  // The announcements are pages of the web service shown in a frame: a web service
  // elsewhere (a local stand-in) may be framed as well.
  for (auto& [name, sources] : c.csp)
    if (name == "frame-src")
      for (const auto* base : {&web_base, &preview_base}) add_source(sources, origin_of(*base));
  c.settings = {{"webServiceHost", web},
                {"previewWebServiceHost", preview},
                {"secondWebHost", second},
                {"objectStorageDomain", storage},
                {"webServiceBase", web_base},
                {"previewWebServiceBase", preview_base}};
  // The pass phrase of the task-table and media-notation files. The configured value is a
  // development one; a release build carries the real one (MORVANE_CIPHER_PASS_PHRASE
  // replaces it, for tests).
  std::string pass_phrase = env_or("MORVANE_CIPHER_PASS_PHRASE", text_setting(s, "cipherPassPhrase"));
  if (pass_phrase.empty()) throw std::runtime_error("setting \"cipherPassPhrase\" is empty");
  c.settings["cipherPassPhrase"] = pass_phrase;
  // The user's account token for the web service's account calls (compose timelines, cloud
  // subtitle removal); empty when the user has none. MORVANE_ACCOUNT_TOKEN sets it.
  c.settings["accountToken"] = env_or("MORVANE_ACCOUNT_TOKEN", optional_text_setting(s, "accountToken"));
  return c;
}

framework::Context generated_context() { return assemble_context(compiled_settings()); }

void keep_loopback_off_proxy() {
  for (const char* var : {"no_proxy", "NO_PROXY"}) {
    const char* old = std::getenv(var);
    std::string value = old ? old : "";
    for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
      // Add each loopback name unless the list already holds it as an entry.
      bool present = false;
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        std::string entry = value.substr(start, end - start);
        while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
        while (!entry.empty() && entry.back() == ' ') entry.pop_back();
        if (entry == host) present = true;
        start = end + 1;
      }
      if (!present) value += (value.empty() ? "" : ",") + std::string(host);
    }
    setenv(var, value.c_str(), 1);
  }
}

}  // namespace morvane
