// Compact JSON output for the desktop commands' answers and events.
//
// Strings: '"' and '\\' escaped with a backslash; \b \f \n \r \t by their
// letters; any other control character as \u00XX (lower-case hex); all other
// characters, '/' and non-ASCII included, as they are (invalid UTF-8 becomes
// U+FFFD). Doubles: the shortest decimal form that reads back to the same
// value, in plain notation with at least one digit after the point when the
// magnitude is at least 1e-5 and below 1e16 (0.0, 29.97002997002997,
// 125000.0), otherwise in exponent notation without a plus sign (1e16,
// 1.5e-7); a value that is not finite is written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::json_out {

void append_string(std::string& out, std::string_view s);
void append_double(std::string& out, double v);
void append_uint(std::string& out, uint64_t v);
void append_int(std::string& out, int64_t v);

// ["a","b",...]
std::string string_list(const std::vector<std::string>& items);

}  // namespace morvane::json_out
