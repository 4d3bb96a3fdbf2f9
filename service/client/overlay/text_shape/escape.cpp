/*
 * Makes a value survive two readings of a filter chain by escaping it twice, option rules first
 * and chain rules on top. ChainValue and QuotedChainValue compose the passes and differ only in
 * the outer one. The order matters: the chain reading peels off the outer layer before the option
 * reading sees the rest.
 */
#include "service/client/overlay/text_shape/escape.hpp"

namespace vellmark::textshape {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string EscapeOptionValue(std::string_view value) {
  size_t first = 0;
  while (first < value.size() && isBlank(value[first])) ++first;
  // For a value of blanks alone, first is already the size, so each blank counts as leading and
  // gets a backslash.
  size_t last = value.size();  // one past the last character that is not a blank
  while (last > first && isBlank(value[last - 1])) --last;

  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\\' || c == '\'' || c == ':' || (isBlank(c) && (i < first || i >= last))) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string EscapeChainText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '\'' || c == '[' || c == ']' || c == ',' || c == ';') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string EscapeChainQuoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\'') {
      // Backslashes are literal between quotes, so it's arrives from the option pass as it\'s and
      // leaves as it\'\''s.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string ChainValue(std::string_view value) { return EscapeChainText(EscapeOptionValue(value)); }

std::string QuotedChainValue(std::string_view value) { return EscapeChainQuoted(EscapeOptionValue(value)); }

}  // namespace vellmark::textshape
