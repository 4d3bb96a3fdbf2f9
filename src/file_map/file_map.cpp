#include "src/file_map/file_map.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "src/media/answer.hpp"
#include "src/media/json_out.hpp"

namespace morvane::file_map {

namespace {

// A failure carrying an errno value and what it is about ("folder /a", "file /a/b").
struct OsError {
  int code;
  std::string about;
  std::string text() const { return "failed to read " + about + ": " + os_error_text(code); }
};

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Status following links; nullopt when it cannot be read.
std::optional<struct stat> status_of(const std::string& path) {
  struct stat st {};
  if (path.empty() || has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_folder(const std::string& path) {
  auto st = status_of(path);
  return st && S_ISDIR(st->st_mode);
}

// The entry names of a folder in directory order ("." and ".." left out).
// With `skip_bad_entries` a failure while reading ends the listing quietly;
// otherwise it is returned.
std::vector<std::string> read_names(const std::string& folder, bool skip_bad_entries) {
  if (has_nul(folder)) throw OsError{EINVAL, "folder " + folder};
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) throw OsError{errno, "folder " + folder};
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0 && !skip_bad_entries) throw OsError{err, "folder " + folder};
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  return names;
}

// The entry's own status (links not followed).
struct stat own_status(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw OsError{errno, path};
  return st;
}

std::vector<std::string> direct_files(const std::string& folder) {
  std::vector<std::string> out;
  if (!is_folder(folder)) return out;
  for (const std::string& name : read_names(folder, false)) {
    const std::string path = join(folder, name);
    const struct stat st = own_status(path);
    if (!is_hidden_name(path) && S_ISREG(st.st_mode)) out.push_back(path);
  }
  return out;
}

struct Folder {
  std::string name;
  std::string path;
};

std::vector<Folder> direct_folders(const std::string& folder) {
  std::vector<Folder> out;
  if (!is_folder(folder)) return out;
  std::vector<std::string> names = read_names(folder, true);
  NaturalOrder order(user_collation_locale());
  std::stable_sort(names.begin(), names.end(), [&order](const std::string& a, const std::string& b) {
    return order.compare(a, b) < 0;
  });
  for (const std::string& name : names) {
    const std::string path = join(folder, name);
    const struct stat st = own_status(path);
    if (is_hidden_name(path) || !S_ISDIR(st.st_mode)) continue;
    out.push_back(Folder{is_valid_utf8(name) ? name : std::string("unknown"), path});
  }
  return out;
}

void collect_files_recursive(const std::string& folder, std::vector<std::string>& out) {
  // The names are read whole first so that a deep tree does not hold one
  // open folder per level.
  for (const std::string& name : read_names(folder, false)) {
    const std::string path = join(folder, name);
    const struct stat st = own_status(path);
    if (is_hidden_name(path)) continue;
    if (S_ISREG(st.st_mode)) {
      out.push_back(path);
    } else if (S_ISDIR(st.st_mode)) {
      collect_files_recursive(path, out);
    }
  }
}

std::string folders_json(const std::vector<Folder>& folders) {
  std::string out = "[";
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i) out.push_back(',');
    out += "{\"name\":";
    json_out::append_string(out, folders[i].name);
    out += ",\"path\":";
    json_out::append_string(out, folders[i].path);
    out += "}";
  }
  out += "]";
  return out;
}


// ICU locale id from a POSIX locale name: "zh_CN.UTF-8@mod" gives "zh_CN".
std::string icu_locale_id(const std::string& posix) {
  std::string id = posix.substr(0, posix.find_first_of(".@"));
  if (id == "C" || id == "POSIX") return "";
  return id;
}

}  // namespace

struct NaturalOrder::Impl {
  std::unique_ptr<icu::Collator> collator;
};

NaturalOrder::NaturalOrder(const std::string& locale) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  const std::string id = icu_locale_id(locale);
  impl_->collator.reset(icu::Collator::createInstance(icu::Locale(id.c_str()), status));
  if (U_FAILURE(status) || !impl_->collator) {
    status = U_ZERO_ERROR;
    impl_->collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  }
  if (impl_->collator) {
    // Secondary strength ignores letter case but keeps accents apart; numeric
    // collation compares digit runs by value.
    impl_->collator->setStrength(icu::Collator::SECONDARY);
    UErrorCode s2 = U_ZERO_ERROR;
    impl_->collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, s2);
  }
}

NaturalOrder::~NaturalOrder() = default;

int NaturalOrder::compare(std::string_view a, std::string_view b) const {
  if (!impl_->collator) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  // Invalid UTF-8 compares as U+FFFD.
  const UCollationResult r = impl_->collator->compareUTF8(
      icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b);
  return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

std::string user_collation_locale() {
  for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return v;
  }
  return "";
}

int natural_compare(std::string_view a, std::string_view b) {
  const std::string locale = user_collation_locale();
  thread_local std::string cached_locale;
  thread_local std::unique_ptr<NaturalOrder> cached;
  if (!cached || cached_locale != locale) {
    cached = std::make_unique<NaturalOrder>(locale);
    cached_locale = locale;
  }
  return cached->compare(a, b);
}

bool is_hidden_name(std::string_view path) {
  const auto last = last_path_element(path);
  return last && !last->empty() && is_valid_utf8(*last) && (*last)[0] == '.';
}

Answer list_direct_files(const std::string& path) {
  try {
    return Answer::value(json_out::string_list(direct_files(path)));
  } catch (const OsError& e) {
    return Answer::reject(e.text());
  }
}

Answer list_direct_folders(const std::string& path) {
  try {
    return Answer::value(folders_json(direct_folders(path)));
  } catch (const OsError& e) {
    return Answer::reject(e.text());
  }
}

Answer list_deep_files(const std::vector<std::string>& paths) {
  try {
    std::vector<std::string> out;
    for (const std::string& path : paths) {
      const auto st = status_of(path);
      if (!st) continue;
      if (S_ISREG(st->st_mode)) {
        struct stat again {};
        if (::stat(path.c_str(), &again) != 0) throw OsError{errno, path};
        if (!is_hidden_name(path)) out.push_back(path);
      } else if (S_ISDIR(st->st_mode)) {
        collect_files_recursive(path, out);
      }
    }
    return Answer::value(json_out::string_list(out));
  } catch (const OsError& e) {
    return Answer::reject(e.text());
  }
}

Answer build_shared_dub_map(const std::string& path) {
  try {
    std::string out = "[";
    bool first = true;
    auto add_group = [&](const std::string& name, const std::vector<std::string>& files) {
      if (!first) out.push_back(',');
      first = false;
      out += "{\"name\":";
      json_out::append_string(out, name);
      out += ",\"files\":";
      out += json_out::string_list(files);
      out += "}";
    };
    const std::vector<std::string> direct = direct_files(path);
    if (!direct.empty()) add_group("_direct", direct);
    for (const Folder& sub : direct_folders(path)) {
      const std::vector<std::string> files = direct_files(sub.path);
      if (!files.empty()) add_group(sub.name, files);
    }
    out += "]";
    return Answer::value(out);
  } catch (const OsError& e) {
    return Answer::reject(e.text());
  }
}

}  // namespace morvane::file_map
