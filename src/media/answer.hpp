// The answer of a desktop command, shared by every command handler.
//
// A handler answers either with an already-encoded JSON value (ok = true) or
// with the plain text the page's call is rejected with (ok = false).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane {

struct Answer {
  bool ok = false;
  std::string text;  // encoded JSON when ok, the rejection text otherwise

  static Answer value(std::string json) { return Answer{true, std::move(json)}; }
  static Answer null() { return Answer{true, "null"}; }
  static Answer reject(std::string text) { return Answer{false, std::move(text)}; }
};

// The system's error text: the operating system's description of `errnum`
// followed by " (os error N)", e.g. "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// `bytes` as valid UTF-8: every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Creates `path` and every missing folder above it (mode 0777 less the
// file-creation mask); existing folders are fine. Answers 0 or an errno value.
int create_dir_all(const std::string& path);

// The last element of a path as path components see it ("." elements after
// the first are no elements); nullopt for "/", "" and a last element "." or "..".
std::optional<std::string_view> last_path_element(std::string_view path);

// Writes all of `text` to `fd`, going on after interruptions. Answers 0 or an errno value.
int write_all(int fd, std::string_view text);

}  // namespace morvane
