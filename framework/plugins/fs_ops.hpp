// File operations of the file-system plug-in, without scope checks (the plug-in
// checks the scope before calling these). Errors are the system's text followed
// by " (os error N)", or a plain description where no system call failed.
//
// Writes that replace a file go to a temporary file in the same folder, which is
// then renamed over the target: a failure never destroys the previous content.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework::plugins::fsops {

// "<description> (os error N)"
std::string os_error(int err);

// Whether the path exists, following links; false on any failure.
bool exists(const std::string& path);

// The largest text file read: above the largest task table the pages open (600 MB, refused
// by them with their own message before reading), far below what a reply can carry.
constexpr uint64_t kMaxTextFileBytes = uint64_t{640} << 20;

// Reads a regular file whole (links followed). What is not a regular file (a folder, a pipe,
// a device) is refused without waiting for it, as is a file larger than kMaxTextFileBytes.
std::optional<std::string> read_text_file(const std::string& path, std::string& out);

// The answer of read_text_file for a file's bytes: `json` becomes the JSON text of the string
// (quotes included), made in storage of exactly its size. A text file is UTF-8 and holds no
// control characters other than tab, line feed, form feed and carriage return: anything else
// (a file of NULs, a binary file, text in another encoding) is refused as not a text file,
// naming the first byte that makes it so and where it lies, rather than sent escaped at up to
// six bytes for one. The answer is thus the text's own size, plus one byte for each quote,
// backslash, tab, line feed, form feed and carriage return.
std::optional<std::string> text_file_json(std::string_view bytes, std::string& json);

struct WriteOptions {
  bool append = false;  // keep the current content and add to it
  bool create = true;   // false: the file must exist already
};
std::optional<std::string> write_text_file(const std::string& path, std::string_view data, WriteOptions options = {});

struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;
};
// The entries of a folder in the order the file system lists them ("." and ".." left out).
std::optional<std::string> read_dir(const std::string& path, std::vector<DirEntry>& out);

// Creates a folder; with `recursive` also the missing folders above it, and an
// existing folder is fine.
std::optional<std::string> make_dir(const std::string& path, bool recursive, mode_t mode = 0777);

// Copies a regular file (content and permission bits), replacing the target atomically.
std::optional<std::string> copy_file(const std::string& from, const std::string& to);

// The same operations on checked paths: `open` is the absolute form the scope check admitted
// (links resolved as the check saw them), opened without following any link, so that a link
// swapped in after the check fails (ELOOP) instead of leading elsewhere. Writes replace the
// entry at `open` itself; a link standing there is replaced, never followed.
bool exists_at(const std::string& open);
std::optional<std::string> read_text_file_at(const std::string& open, std::string& out);
std::optional<std::string> write_text_file_at(const std::string& open, std::string_view data,
                                              WriteOptions options = {});
std::optional<std::string> read_dir_at(const std::string& open, std::vector<DirEntry>& out);
std::optional<std::string> make_dir_at(const std::string& open, bool recursive, mode_t mode = 0777);
std::optional<std::string> copy_file_at(const std::string& from_open, const std::string& to_open);
// stat (links at the end followed as resolved by the check) or, with `own`, the entry itself.
std::optional<std::string> status_at(const std::string& open, bool own, struct stat& st);

}  // namespace framework::plugins::fsops
