#include "src/file_map/file_map.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "framework/acl/no_links.hpp"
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

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The checked form opened without following links (O_PATH); -1 when there is nothing to open
// there (missing, in the way of a link, not reachable), like a path without a status.
int open_place(const Place& place) {
  if (place.path.empty() || has_nul(place.path) || place.open.empty()) return -1;
  const int fd = framework::acl::open_no_links(place.open, O_PATH);
  return fd < 0 ? -1 : fd;
}

// The folder at the place opened for reading, or -1 when the place is no folder. A folder
// that cannot be read is an error about it.
int open_folder(const Place& place) {
  Fd at(open_place(place));
  if (at.fd < 0) return -1;
  struct stat st {};
  if (::fstat(at.fd, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  const int fd = ::openat(at.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw OsError{errno, "folder " + place.path};
  return fd;
}

struct Entry {
  std::string name;
  struct stat st;
};

// The entries of an opened folder in directory order ("." and ".." left out), each with its
// own status (links not followed). With `skip_bad_entries` a failure while reading ends the
// listing quietly; otherwise it is returned. Takes the descriptor over.
std::vector<Entry> read_entries(int fd, const Place& place, bool skip_bad_entries) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    throw OsError{err, "folder " + place.path};
  }
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      const int err = errno;
      if (err != 0 && !skip_bad_entries) {
        ::closedir(dir);
        throw OsError{err, "folder " + place.path};
      }
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back(Entry{name, {}});
  }
  for (Entry& entry : entries) {
    if (::fstatat(::dirfd(dir), entry.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::closedir(dir);
      throw OsError{err, join(place.path, entry.name)};
    }
  }
  ::closedir(dir);
  return entries;
}

Place below(const Place& place, const std::string& name) { return Place{join(place.path, name), join(place.open, name)}; }

std::vector<std::string> direct_files(const Place& folder) {
  std::vector<std::string> out;
  const int fd = open_folder(folder);
  if (fd < 0) return out;
  for (const Entry& e : read_entries(fd, folder, false)) {
    const std::string path = join(folder.path, e.name);
    if (!is_hidden_name(path) && S_ISREG(e.st.st_mode)) out.push_back(path);
  }
  return out;
}

struct Folder {
  std::string name;
  Place place;
};

std::vector<Folder> direct_folders(const Place& folder) {
  std::vector<Folder> out;
  const int fd = open_folder(folder);
  if (fd < 0) return out;
  std::vector<Entry> entries = read_entries(fd, folder, true);
  NaturalOrder order(user_collation_locale());
  std::stable_sort(entries.begin(), entries.end(), [&order](const Entry& a, const Entry& b) {
    return order.compare(a.name, b.name) < 0;
  });
  for (const Entry& e : entries) {
    const Place sub = below(folder, e.name);
    if (is_hidden_name(sub.path) || !S_ISDIR(e.st.st_mode)) continue;
    out.push_back(Folder{is_valid_utf8(e.name) ? e.name : std::string("unknown"), sub});
  }
  return out;
}

void collect_files_recursive(const Place& folder, std::vector<std::string>& out) {
  // The entries are read whole and the folder closed before going deeper, so that a deep
  // tree does not hold one open folder per level; each sub-folder is opened from its
  // checked form again, without links.
  const int fd = open_folder(folder);
  if (fd < 0) throw OsError{ENOENT, "folder " + folder.path};
  for (const Entry& e : read_entries(fd, folder, false)) {
    const Place sub = below(folder, e.name);
    if (is_hidden_name(sub.path)) continue;
    if (S_ISREG(e.st.st_mode)) {
      out.push_back(sub.path);
    } else if (S_ISDIR(e.st.st_mode)) {
      collect_files_recursive(sub, out);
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
    json_out::append_string(out, folders[i].place.path);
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

Place place_of(const std::string& path) {
  Place p{path, {}};
  if (path.empty() || has_nul(path)) return p;
  std::error_code ec;
  const auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return p;
  const auto resolved = std::filesystem::weakly_canonical(abs, ec);
  p.open = (ec ? abs.lexically_normal() : resolved).string();
  return p;
}

Answer list_direct_files(const std::string& path) { return list_direct_files(place_of(path)); }
Answer list_direct_folders(const std::string& path) { return list_direct_folders(place_of(path)); }
Answer build_shared_dub_map(const std::string& path) { return build_shared_dub_map(place_of(path)); }
Answer list_deep_files(const std::vector<std::string>& paths) {
  std::vector<Place> places;
  for (const auto& p : paths) places.push_back(place_of(p));
  return list_deep_files(places);
}

Answer list_direct_files(const Place& place) {
  try {
    return Answer::value(json_out::string_list(direct_files(place)));
  } catch (const OsError& e) {
    return Answer::reject(e.text());
  }
}

Answer list_direct_folders(const Place& place) {
  try {
    return Answer::value(folders_json(direct_folders(place)));
  } catch (const OsError& e) {
    return Answer::reject(e.text());
  }
}

Answer list_deep_files(const std::vector<Place>& places) {
  try {
    std::vector<std::string> out;
    for (const Place& place : places) {
      Fd at(open_place(place));
      struct stat st {};
      if (at.fd < 0 || ::fstat(at.fd, &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        if (!is_hidden_name(place.path)) out.push_back(place.path);
      } else if (S_ISDIR(st.st_mode)) {
        collect_files_recursive(place, out);
      }
    }
    return Answer::value(json_out::string_list(out));
  } catch (const OsError& e) {
    return Answer::reject(e.text());
  }
}

Answer build_shared_dub_map(const Place& place) {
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
    const std::vector<std::string> direct = direct_files(place);
    if (!direct.empty()) add_group("_direct", direct);
    for (const Folder& sub : direct_folders(place)) {
      const std::vector<std::string> files = direct_files(sub.place);
      if (!files.empty()) add_group(sub.name, files);
    }
    out += "]";
    return Answer::value(out);
  } catch (const OsError& e) {
    return Answer::reject(e.text());
  }
}

}  // namespace morvane::file_map
