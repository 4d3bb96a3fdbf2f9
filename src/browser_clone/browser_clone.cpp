/*
 * Manages separate Chrome profiles as launcher scripts in the desktop folder. A clone is nothing
 * more than a ".command" file whose command line names a --user-data-dir; no other record is kept,
 * so listing, creating, renaming and deleting all begin by reading the scripts afresh through
 * load_browser_clones. These operations run their bodies inside run(), which turns a thrown
 * Failure or standard exception into a rejecting Answer. What create_browser_clone writes with
 * shell_quote must stay readable to parse_script and split_command_line, or a new clone would not
 * show up in the list. Deleting also removes the profile folder, but only within the profile base
 * and when no other clone names it.
 */
#include "src/browser_clone/browser_clone.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <functional>
#include <system_error>

#include "process/process.hpp"
#include "src/media/answer.hpp"
#include "src/media/json_out.hpp"

namespace morvane::browser_clone {

namespace stdfs = std::filesystem;

namespace {

// Also the answer when an unlisted file already stands under the script's name.
const char* const kNameTaken = "已有同名的快捷方式，请换一个名称";
const char* const kShortcutMissing = "未找到对应的桌面快捷方式，可能已被移除";
const char* const kChromeMissing = "未找到 Chrome 浏览器，请先安装 Google Chrome 再重试";
// Deletion compares profiles with the base built from this name, so after a change the profiles
// made under the old name would be left on disk.
const char* const kProfileFolderName = "浏览器分身";
const char* const kChromeFirstChoice = "/opt/google/chrome/google-chrome";

std::string system_folder_error(const char* word) { return std::string("无法获取系统的") + word + "路径"; }
std::string file_system_error(int errnum, const std::string& path) {
  return "文件系统错误: " + os_error_text(errnum) + ": " + path;
}

// A failure of one of the steps below, carrying the rejection text.
struct Failure {
  // Passed unchanged to Answer::reject, so it must be fit to show to the user.
  std::string text;
};

// HOME wins when it is set and not empty; otherwise the user database is asked.
std::optional<std::string> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    // pw_dir points into the local buffer, so the text has to be copied before returning.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// Follows links, so a link whose target is gone counts as absent. The checks for a free name use
// lstat instead, because such a link still occupies the name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Walks UTF-8 text code point by code point (invalid bytes count as U+FFFD).
template <class Fn>
void for_each_code_point(std::string_view s, Fn fn) {
  int32_t i = 0;
  const int32_t n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past the code point and makes c negative for ill-formed bytes. The callback also
    // gets the byte range, so callers can copy the original bytes instead of the substitute.
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    fn(c, static_cast<size_t>(start), static_cast<size_t>(i));
  }
}

// first is fixed at the first non-space and last moves to the end of each later one: two spaces,
// "a b" and a space give first 2 and last 5. The result points into s and must not outlive it.
std::string_view trim_unicode(std::string_view s) {
  size_t first = s.size(), last = 0;
  bool any = false;
  for_each_code_point(s, [&](UChar32 c, size_t b, size_t e) {
    if (!u_isUWhiteSpace(c)) {
      if (!any) first = b;
      last = e;
      any = true;
    }
  });
  if (!any) return {};
  return s.substr(first, last - first);
}

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the comparison of names the same under every user locale; Turkish rules,
  // for example, lower "I" to a dotless letter.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<std::string> read_script(const std::string& path);

// The value of XDG_DESKTOP_DIR in user-dirs.dirs: "$HOME/..." or an absolute path.
std::optional<std::string> desktop_from_user_dirs(const std::string& home) {
  std::string config;
  // A relative value is ignored, since its meaning would change with the working directory.
  if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && c[0] == '/') {
    config = c;
  } else {
    config = join(home, ".config");
  }
  std::optional<std::string> text;
  // A user-dirs.dirs that cannot be opened is no error here: the caller falls back to the Desktop
  // folder under the home.
  try {
    text = read_script(join(config, "user-dirs.dirs"));  // any regular file, read whole
  } catch (const Failure&) {
  }
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    const std::string_view key = "XDG_DESKTOP_DIR=";
    if (l.substr(0, key.size()) != key) continue;
    l.remove_prefix(key.size());
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.remove_suffix(1);
    // The size test catches a lone quote, which is both front and back and would make size() - 2
    // wrap around.
    if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
    l = l.substr(1, l.size() - 2);
    // The file is shell syntax: "$HOME" stays a marker here; a backslash
    // escapes the next character.
    std::string value;
    // Tested before backslashes are resolved, so an escaped dollar sign does not count as the home
    // marker. With home /home/u, "$HOME/Bureau" gives /home/u/Bureau and "$HOME" alone gives the
    // home itself.
    bool home_prefix = l.substr(0, 5) == "$HOME";
    if (home_prefix) l.remove_prefix(5);
    for (size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '\\' && i + 1 < l.size()) ++i;
      value.push_back(l[i]);
    }
    if (home_prefix) {
      // Something like "$HOMEDIR/x" leaves "DIR/x", which names another variable, so the line is
      // passed over.
      if (!value.empty() && value[0] != '/') continue;
      return home + value;
    }
    if (!value.empty() && value[0] == '/') return value;
  }
  return std::nullopt;
}

std::string clones_json(const std::vector<BrowserClone>& clones) {
  std::string out = "[";
  for (size_t i = 0; i < clones.size(); ++i) {
    const BrowserClone& c = clones[i];
    if (i) out.push_back(',');
    out += "{\"name\":";
    json_out::append_string(out, c.name);
    out += ",\"shortcutPath\":";
    json_out::append_string(out, c.shortcut_path);
    out += ",\"targetPath\":";
    json_out::append_string(out, c.target_path);
    out += ",\"arguments\":";
    json_out::append_string(out, c.arguments);
    out += ",\"userDataDir\":";
    json_out::append_string(out, c.user_data_dir);
    out += "}";
  }
  out += "]";
  return out;
}

std::string clone_folder_or_fail() {
  auto folder = browser_clone_folder();
  if (!folder) throw Failure{system_folder_error("桌面")};
  return *folder;
}

// Reads a whole regular file; nullopt when it is not one or cannot be read.
// Throws when it cannot be opened.
std::optional<std::string> read_script(const std::string& path) {
  // Non-blocking, so that a pipe under a script's name cannot stall the listing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // A script that cannot be opened thus ends the whole listing with an error, while a folder or
  // pipe of that name is merely skipped.
  if (fd < 0) throw Failure{file_system_error(errno, path)};
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file examined is the one that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The clone a script describes, if any.
std::optional<BrowserClone> parse_script(const std::string& text, const std::string& path,
                                         const std::string& stem) {
  size_t pos = 0;
  // With <= the piece after the last newline gets its turn even when empty; pos then becomes size
  // + 1 and the loop ends. For "a\nb" pos runs 0, 2, 4.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + pos, end - pos);
    if (!raw.empty() && raw.back() == '\r' && end < text.size()) raw.remove_suffix(1);
    pos = end + 1;
    const std::string_view line = trim_unicode(raw);
    if (line.empty() || line[0] == '#') continue;
    // A quick filter before splitting. The words decide: a longer option that merely begins this
    // way matches neither form below, and the next line is tried.
    if (line.find("--user-data-dir") == std::string_view::npos) continue;
    const std::vector<std::string> words = split_command_line(line);
    std::optional<std::string> profile;
    // Takes the first occurrence, written either as two words or with an equals sign. The second
    // form may yield an empty path, which still makes a clone; delete_browser_clone checks for
    // that before it touches a folder.
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "--user-data-dir") {
        if (i + 1 < words.size()) profile = words[i + 1];
        break;
      }
      if (w.rfind("--user-data-dir=", 0) == 0) {
        profile = w.substr(std::string("--user-data-dir=").size());
        break;
      }
    }
    if (!profile) continue;
    BrowserClone c;
    // The name comes from the file name alone, which is why renaming the file renames the clone. A
    // stem that is not UTF-8 is listed with an empty name.
    c.name = is_valid_utf8(stem) ? stem : std::string();
    c.shortcut_path = path;
    c.target_path = words.empty() ? std::string() : words[0];
    // Holds the whole trimmed line, program included, not just what follows it.
    c.arguments = std::string(line);
    c.user_data_dir = *profile;
    return c;
  }
  return std::nullopt;
}

std::vector<BrowserClone> load_browser_clones() {
  const std::string folder = clone_folder_or_fail();
  struct stat st {};
  // A desktop folder that does not exist means no clones, but one that exists and cannot be opened
  // is an error.
  if (::stat(folder.c_str(), &st) != 0) return {};
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw Failure{file_system_error(errno, folder)};
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call and saved before closedir can change it.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) throw Failure{file_system_error(err, folder)};
      break;
    }
    const std::string name = e->d_name;
    // The extension is what follows the last dot, unless that dot starts the name.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "command") continue;
    names.push_back(name);
  }
  std::vector<BrowserClone> clones;
  for (const std::string& name : names) {
    const std::string path = join(folder, name);
    const auto text = read_script(path);
    if (!text || !is_valid_utf8(*text)) continue;
    if (auto c = parse_script(*text, path, name.substr(0, name.rfind('.')))) clones.push_back(std::move(*c));
  }
  // Names that differ only in case compare equal and keep the order in which the folder gave them.
  std::stable_sort(clones.begin(), clones.end(), [](const BrowserClone& a, const BrowserClone& b) {
    return lower(a.name) < lower(b.name);
  });
  return clones;
}

// Case is ignored, so "Work" and "work" clash. skip_path leaves out the clone being renamed, which
// lets it change only the case of its own name; creation passes null.
bool find_duplicate_clone(const std::vector<BrowserClone>& clones, const std::string& name,
                          const std::string* skip_path) {
  const std::string wanted = lower(name);
  for (const BrowserClone& c : clones) {
    if (skip_path && c.shortcut_path == *skip_path) continue;
    if (lower(c.name) == wanted) return true;
  }
  return false;
}

std::string chrome_executable() {
  if (exists(kChromeFirstChoice)) return kChromeFirstChoice;
  for (const char* name : {"google-chrome-stable", "google-chrome"}) {
    std::string found = process::find_program(name);
    if (found.empty()) continue;
    // The launcher must not depend on the folder it is started from.
    if (found[0] != '/') {
      std::error_code ec;
      // A relative entry in PATH can yield a relative result, which is resolved against the
      // current folder; if that fails, the next name is tried.
      const auto absolute = stdfs::absolute(found, ec);
      if (ec) continue;
      found = absolute.lexically_normal().string();
    }
    return found;
  }
  throw Failure{kChromeMissing};
}

// A path as one shell word whose characters are all taken literally. Paths
// without characters the shell treats specially inside double quotes keep the
// plain double-quoted form; others are single-quoted (an apostrophe inside is
// written as "'"), which the launcher reader splits the same way.
std::string shell_quote(const std::string& path) {
  if (path.find_first_of("\"$`\\") == std::string::npos) return "\"" + path + "\"";
  std::string out = "'";
  for (const char c : path) {
    if (c == '\'') {
      // Closes the single quotes, adds the apostrophe in double quotes and opens them again.
      // split_command_line joins such adjoining pieces into one word.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// Callers must go on with the returned name, which is trimmed, and not with the raw one.
std::string validated(const std::string& name) {
  NameCheck check = validate_clone_name(name);
  if (!check.name) throw Failure{check.error};
  return *check.name;
}

// Failure does not derive from std::exception, so it needs its own handler. The second one catches
// what the standard library throws.
Answer run(const std::function<Answer()>& body) {
  try {
    return body();
  } catch (const Failure& f) {
    return Answer::reject(f.text);
  } catch (const std::exception& e) {
    return Answer::reject(std::string("文件系统错误: ") + e.what());
  }
}

}  // namespace

// Tries the environment, then user-dirs.dirs, then Desktop under the home. The folder need not
// exist; load_browser_clones treats an absent one as empty.
std::optional<std::string> browser_clone_folder() {
  if (const char* d = std::getenv("XDG_DESKTOP_DIR"); d && d[0] == '/') return std::string(d);
  const auto home = home_folder();
  if (!home) return std::nullopt;
  if (auto from_file = desktop_from_user_dirs(*home)) return from_file;
  return join(*home, "Desktop");
}

std::optional<std::string> profile_base_folder() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && d[0] == '/') return join(d, kProfileFolderName);
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return join(join(*home, ".local/share"), kProfileFolderName);
}

// Returns either name or error filled in. The empty check has to come first, because back() on an
// empty view is undefined. The length 10 given with the forbidden characters keeps the NUL among
// them.
NameCheck validate_clone_name(std::string_view raw) {
  NameCheck r;
  const std::string_view name = trim_unicode(raw);
  if (name.empty()) {
    r.error = "名称不能为空";
    return r;
  }
  size_t count = 0;
  for_each_code_point(name, [&count](UChar32, size_t, size_t) { ++count; });
  // Counts code points, not bytes: 30 Chinese characters take 90 bytes and pass, 31 do not.
  if (count > 30) {
    r.error = "名称需少于 30 个字符";
    return r;
  }
  if (name.back() == '.') {
    r.error = "名称不能以句点结尾";
    return r;
  }
  // A NUL cannot be part of a file name either.
  if (name.find_first_of(std::string_view("\\/:*?\"<>|\0", 10)) != std::string_view::npos) {
    r.error = "名称不能包含 \\\\ / : * ? \" < > | 等特殊字符";
    return r;
  }
  r.name = std::string(name);
  return r;
}

// Quotes group text and vanish, adjoining pieces join, and backslashes and variables stay as they
// are. So --user-data-dir="/p q" "$@" gives the words --user-data-dir=/p q and $@. A word left
// empty is dropped, and an unclosed quote runs to the end.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  char quote = 0;
  for_each_code_point(line, [&](UChar32 c, size_t b, size_t e) {
    const std::string_view bytes = line.substr(b, e - b);
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        current += bytes;
      }
      return;
    }
    if (c == '\'' || c == '"') {
      quote = static_cast<char>(c);
    } else if (u_isUWhiteSpace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current += bytes;
    }
  });
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

Answer list_browser_clones() {
  return run([] { return Answer::value(clones_json(load_browser_clones())); });
}

Answer create_browser_clone(const std::string& raw_name) {
  return run([&] {
    const std::string name = validated(raw_name);
    const std::vector<BrowserClone> clones = load_browser_clones();
    if (find_duplicate_clone(clones, name, nullptr)) throw Failure{kNameTaken};
    const std::string folder = clone_folder_or_fail();
    const std::string script = join(folder, name + ".command");
    struct stat st {};
    // The listing shows only scripts that name a profile folder, so any other file or dangling
    // link under this name has to be caught here.
    if (::lstat(script.c_str(), &st) == 0) throw Failure{kNameTaken};
    const std::string chrome = chrome_executable();
    const auto base = profile_base_folder();
    if (!base) throw Failure{system_folder_error("家目录")};
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of UUID text and the terminating NUL.
    char id_text[37];
    uuid_unparse_lower(id, id_text);
    // The folder name is random and independent of the clone's name, so a rename leaves the
    // profile where it is. The folder itself is not created here.
    const std::string profile = join(*base, id_text);
    // parse_script reads line by line, so a line break inside either path would split the command
    // and hide the clone from the list.
    if (chrome.find_first_of("\n\r") != std::string::npos || profile.find_first_of("\n\r") != std::string::npos) {
      throw Failure{file_system_error(EINVAL, script)};
    }
    const std::string text =
        "#!/bin/bash\n" + shell_quote(chrome) + " --user-data-dir=" + shell_quote(profile) + " \"$@\"\n";

    // Checked above that nothing is there; a file that appeared meanwhile is
    // not overwritten (nor is a link followed).
    const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) throw Failure{kNameTaken};
    if (fd < 0) throw Failure{file_system_error(errno, script)};
    if (const int e = write_all(fd, text)) {
      ::close(fd);
      throw Failure{file_system_error(e, script)};
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (::close(fd) != 0) throw Failure{file_system_error(errno, script)};
    // open() asked for no execute bits and the umask may have removed others; the launcher cannot
    // be started without them.
    if (::chmod(script.c_str(), 0755) != 0) throw Failure{file_system_error(errno, script)};
    return Answer::null();
  });
}

Answer rename_browser_clone(const std::string& shortcut_path, const std::string& new_name) {
  return run([&] {
    const std::string name = validated(new_name);
    const std::vector<BrowserClone> clones = load_browser_clones();
    if (find_duplicate_clone(clones, name, &shortcut_path)) throw Failure{kNameTaken};
    const std::string folder = clone_folder_or_fail();
    // Only a listed clone's script is renamed.
    const bool listed = std::any_of(clones.begin(), clones.end(),
                                    [&](const BrowserClone& c) { return c.shortcut_path == shortcut_path; });
    if (!listed || !exists(shortcut_path)) throw Failure{kShortcutMissing};
    const std::string target = join(folder, name + ".command");
    // Must come before the lstat below, which would find the clone's own script and report the
    // name as taken.
    if (target == shortcut_path) return Answer::null();
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) throw Failure{kNameTaken};
    // Never over an existing file, also when one appears meanwhile; file
    // systems without that guarantee get a plain rename after the check above.
    int rc = ::renameat2(AT_FDCWD, shortcut_path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) rc = ::rename(shortcut_path.c_str(), target.c_str());
    if (rc != 0) {
      if (errno == EEXIST) throw Failure{kNameTaken};
      throw Failure{file_system_error(errno, shortcut_path)};
    }
    return Answer::null();
  });
}

Answer delete_browser_clone(const std::string& shortcut_path) {
  return run([&] {
    const std::vector<BrowserClone> clones = load_browser_clones();
    const auto it = std::find_if(clones.begin(), clones.end(),
                                 [&](const BrowserClone& c) { return c.shortcut_path == shortcut_path; });
    // The list was read before the unlink because the profile path stands only in the script; the
    // in-memory entry is still needed afterwards.
    if (it == clones.end()) throw Failure{kShortcutMissing};
    if (::unlink(shortcut_path.c_str()) != 0 && errno != ENOENT) throw Failure{file_system_error(errno, shortcut_path)};

    // A profile folder that another clone names stays.
    for (const BrowserClone& c : clones) {
      // The deleted clone is still in the list, so it is skipped by its path. Profile folders are
      // compared as written, without resolving links.
      if (c.shortcut_path != it->shortcut_path && c.user_data_dir == it->user_data_dir) return Answer::null();
    }
    // Only a profile that really lies inside our profile base is removed; a
    // hand-written script may name any folder, which is not ours to delete.
    const auto base = profile_base_folder();
    if (!base || it->user_data_dir.empty()) return Answer::null();
    // Resolving both paths means that links and ".." are judged by where they lead. If either path
    // does not exist there is nothing to remove, and the deletion still succeeds.
    char* real_base = ::realpath(base->c_str(), nullptr);
    if (!real_base) return Answer::null();
    const std::string base_path = real_base;
    std::free(real_base);
    char* real_profile = ::realpath(it->user_data_dir.c_str(), nullptr);
    if (!real_profile) return Answer::null();
    const std::string profile = real_profile;
    std::free(real_profile);
    // With base /d/p, the base itself is too short, /d/pq/x has no slash at index 4, and /d/p/x
    // passes. Without the slash test a sibling folder sharing the prefix would be deleted.
    if (profile.size() <= base_path.size() + 1 || profile.compare(0, base_path.size(), base_path) != 0 ||
        profile[base_path.size()] != '/') {
      return Answer::null();
    }
    struct stat st {};
    if (::lstat(profile.c_str(), &st) != 0) return Answer::null();
    if (S_ISDIR(st.st_mode)) {
      std::error_code ec;
      // remove_all deletes links inside the profile without following them, so their targets stay.
      stdfs::remove_all(profile, ec);
      if (ec && ec.value() != ENOENT) throw Failure{file_system_error(ec.value(), profile)};
    } else if (S_ISREG(st.st_mode)) {
      if (::unlink(profile.c_str()) != 0 && errno != ENOENT) throw Failure{file_system_error(errno, profile)};
    }
    return Answer::null();
  });
}

// The path must match the listed spelling exactly. Any failure to read the folder answers false,
// so the caller gets no exception.
bool is_listed_launcher(const std::string& path) {
  try {
    for (const BrowserClone& c : load_browser_clones()) {
      if (c.shortcut_path == path) return true;
    }
  } catch (...) {
  }
  return false;
}

}  // namespace morvane::browser_clone
