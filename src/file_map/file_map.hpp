// Folder listings for the pages: direct files, direct sub-folders, every file
// below a set of paths, and the shared voice-over map. Hidden names (last
// element beginning with ".") are never listed; symbolic links inside a folder
// are never listed nor entered.
//
// Each listing takes the path as the pages named it (the paths answered are built on it)
// and the form of it to open: the form the scope check admitted, absolute with its links
// resolved. That form is opened without following any link (framework/acl/no_links.hpp) and
// everything below it is read through the opened folders, so a link swapped in after the
// check leads nowhere. The one-argument forms resolve the path themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/answer.hpp"

namespace morvane::file_map {

// A path as named, and the checked form of it to open.
struct Place {
  std::string path;
  std::string open;
};

// The place of an unchecked path: its absolute form with links resolved.
Place place_of(const std::string& path);

// Answers a JSON list of file paths in directory order.
Answer list_direct_files(const Place& place);
Answer list_direct_files(const std::string& path);
// Answers a JSON list of {"name","path"} in natural order.
Answer list_direct_folders(const Place& place);
Answer list_direct_folders(const std::string& path);
// Answers a JSON list of file paths, depth first in directory order.
Answer list_deep_files(const std::vector<Place>& places);
Answer list_deep_files(const std::vector<std::string>& paths);
// Answers a JSON list of {"name","files"}: "_direct" first, then sub-folders.
Answer build_shared_dub_map(const Place& place);
Answer build_shared_dub_map(const std::string& path);

// Whether the last element of `path` is valid UTF-8, not empty and begins with ".".
bool is_hidden_name(std::string_view path);

// Natural order of names: case-insensitive, localized, digit runs compared by
// value ("2" < "10"). ICU collation with numeric ordering at secondary strength.
class NaturalOrder {
 public:
  // `locale` is an ICU/POSIX locale name ("en_US", "zh_CN.UTF-8", "C", "").
  explicit NaturalOrder(const std::string& locale);
  ~NaturalOrder();
  NaturalOrder(const NaturalOrder&) = delete;
  NaturalOrder& operator=(const NaturalOrder&) = delete;
  // <0, 0 or >0.
  int compare(std::string_view a, std::string_view b) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The user's collation locale from the environment (LC_ALL, LC_COLLATE, LANG).
std::string user_collation_locale();

// Natural comparison in the user's locale.
int natural_compare(std::string_view a, std::string_view b);

}  // namespace morvane::file_map
