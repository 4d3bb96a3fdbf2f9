// File-dialog filters match extensions in any letter case.
#pragma once

#include <string>

namespace framework::plugins {

// "mp4" -> "*.[mM][pP]4"; "" and "*" -> "*" (every file). A leading dot is ignored.
std::string case_insensitive_pattern(const std::string& extension);

}  // namespace framework::plugins
