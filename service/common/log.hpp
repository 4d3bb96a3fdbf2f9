// Log lines of the media service: standard error, "YYYY/MM/DD HH:MM:SS message" in local time.
#pragma once

#include <string_view>

namespace vellmark::common {

// Writes one log line (a newline is added unless the message ends with one).
void log_line(std::string_view message);
// Writes one log line and ends the process with status 1.
[[noreturn]] void log_fatal(std::string_view message);
// Writes one line to standard output and flushes it at once (the pages read it from a pipe).
void print_line(std::string_view line);

}  // namespace vellmark::common
