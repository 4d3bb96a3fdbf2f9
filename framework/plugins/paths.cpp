/*
 * Maps folder names or numbers to Linux folders and does arithmetic on path text. base_directory
 * reads the environment afresh on each call and picks from XDG variables, user-dirs.dirs (through
 * user_dir) and the folders in Environment. The path functions never check that a path exists:
 * join and resolve build one string and leave "." and ".." to normalize. Nothing is cached between
 * calls.
 */
#include "framework/plugins/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "framework/plugins/fs_ops.hpp"

namespace framework::plugins::paths {
namespace {

// Accepts absolute values only: an unset, empty or relative variable gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v == '/' ? std::string(v) : fallback;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The index is the folder's number, so the order is fixed. Slot 0 is empty because numbering
// starts at 1.
const char* const kNames[] = {"",          "audio",   "cache",    "config",       "data",     "localdata",
                              "document",  "download", "picture", "public",       "video",    "resource",
                              "temp",      "appconfig", "appdata", "applocaldata", "appcache", "applog",
                              "desktop",   "executable", "font",   "home",         "runtime",  "template"};

}  // namespace

std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string user_dir(std::string_view xdg_name, std::string_view fallback) {
  std::string home = home_dir();
  std::string cfg = env_or("XDG_CONFIG_HOME", home + "/.config");
  std::string text;
  // A failed read leaves the text empty, so the loop finds nothing and the fallback under home is
  // used.
  if (fsops::read_text_file(cfg + "/user-dirs.dirs", text)) text.clear();
  std::istringstream in(text);
  std::string key = "XDG_" + std::string(xdg_name) + "_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // With home /home/u, the line XDG_MUSIC_DIR="$HOME/Tunes" loses its quotes here and becomes
    // /home/u/Tunes. A value that is still relative is passed over and the search goes on.
    if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
    if (!v.empty() && v[0] == '/') return normalize(v);
  }
  return home + "/" + std::string(fallback);
}

std::optional<std::string> base_directory(const nlohmann::json& which, const Environment& env, std::string* error) {
  std::string name;
  if (which.is_number_integer()) {
    auto n = which.get<long long>();
    // 7 becomes "download". Numbers outside the table, like values of other types, leave the name
    // empty, which matches no branch and ends in the unknown-folder error.
    if (n >= 1 && n < static_cast<long long>(std::size(kNames))) name = kNames[n];
  } else if (which.is_string()) {
    name = lower(which.get<std::string>());
  }
  std::string home = home_dir();
  std::string cache = env_or("XDG_CACHE_HOME", home + "/.cache");
  std::string config = env_or("XDG_CONFIG_HOME", home + "/.config");
  std::string data = env_or("XDG_DATA_HOME", home + "/.local/share");
  auto app = [&](const std::string& base) { return base + "/" + env.identifier; };

  if (name == "home") return home;
  if (name == "cache") return cache;
  if (name == "config") return config;
  if (name == "data" || name == "localdata") return data;
  if (name == "audio") return user_dir("MUSIC", "Music");
  if (name == "document") return user_dir("DOCUMENTS", "Documents");
  if (name == "download") return user_dir("DOWNLOAD", "Downloads");
  if (name == "picture") return user_dir("PICTURES", "Pictures");
  if (name == "public") return user_dir("PUBLICSHARE", "Public");
  if (name == "video") return user_dir("VIDEOS", "Videos");
  if (name == "desktop") return user_dir("DESKTOP", "Desktop");
  if (name == "template") return user_dir("TEMPLATES", "Templates");
  if (name == "resource") return env.resource_dir;
  if (name == "temp") return env_or("TMPDIR", "/tmp");
  if (name == "appconfig") return app(config);
  if (name == "appdata" || name == "applocaldata") return app(data);
  if (name == "appcache") return app(cache);
  if (name == "applog") return app(data) + "/logs";
  if (name == "executable") return env_or("XDG_BIN_HOME", home + "/.local/bin");
  if (name == "font") return data + "/fonts";
  if (name == "runtime") {
    // Unlike the other variables this one has no fallback, so an unset or relative value is an
    // error.
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r == '/') return std::string(r);
    if (error) *error = "the runtime folder is not available";
    return std::nullopt;
  }
  if (error) *error = "unknown base folder: " + which.dump();
  return std::nullopt;
}

// A ".." removes the part before it. With nothing to remove it is dropped in an absolute path
// ("/../a" gives "/a") but kept in a relative one ("../x/../../y" gives "../../y").
std::string normalize(std::string_view path) {
  bool abs = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string c(path.substr(i, j - i));
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back(c);
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  if (out.empty()) out = ".";
  return out;
}

// A later absolute part does not restart the path as it does in resolve: {"a", "/b"} gives "a/b".
// If all parts are empty the result is ".".
std::string join(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += "/";
    s += p;
  }
  return normalize(s);
}

std::string resolve(const std::vector<std::string>& parts) {
  std::string s;
  // Walks backwards so that the last absolute part ends the search: {"/x", "/a", "b"} gives "b",
  // then "/a/b", and "/x" is never looked at.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (it->empty()) continue;
    s = s.empty() ? *it : *it + "/" + s;
    if ((*it)[0] == '/') return normalize(s);
  }
  char cwd[4096];
  std::string base = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
  return normalize(s.empty() ? base : base + "/" + s);
}

std::string dirname(std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// The extension is cut only when something remains before it: "a.txt" with ".txt" gives "a", while
// ".txt" stays whole. The root folder gives an empty name.
std::string basename(std::string_view path, std::string_view ext) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  std::string b = slash == std::string::npos ? p : p.substr(slash + 1);
  if (!ext.empty() && b.size() > ext.size() && b.compare(b.size() - ext.size(), ext.size(), ext) == 0)
    b.resize(b.size() - ext.size());
  return b;
}

std::string extname(std::string_view path) {
  std::string b = basename(path);
  auto dot = b.find_last_of('.');
  // A leading dot marks a hidden file, not an extension: ".bashrc" gives "", "a.tar.gz" gives
  // ".gz".
  if (dot == std::string::npos || dot == 0) return "";
  return b.substr(dot);
}

}  // namespace framework::plugins::paths
