// Putting outside text into an ffmpeg filter chain.
//
// A chain given after "-vf" is read twice: the chain parser cuts it into
// filters (at ",", ";", "[" and "]", with quotes and backslashes), and each
// filter's option parser cuts the filter's part into options (at ":" and "=",
// with the same quote and backslash rules, and leading and trailing blanks
// dropped). A value from a request is escaped for both readings, so that it
// arrives in its option exactly as given and can neither end the option nor
// add one, nor add a filter.
//
// drawtext's own expansion of "%{...}" sequences is switched off by the chain
// that uses these functions ("expansion=none"), so nothing further applies to
// the text.
#pragma once

#include <string>
#include <string_view>

namespace vellmark::textshape {

// The value as an option parser reads it: every "\", "'" and ":" gets a
// backslash, and so does every blank (space, tab, line break, form feed,
// vertical tab) before the first or after the last other character.
std::string EscapeOptionValue(std::string_view value);

// An already option-escaped text for a place of the chain outside quotes:
// every "\", "'", "[", "]", "," and ";" gets a backslash.
std::string EscapeChainText(std::string_view text);

// An already option-escaped text for a place of the chain between single
// quotes (option='...'): every "'" becomes '\'' (close, escaped quote, reopen).
std::string EscapeChainQuoted(std::string_view text);

// A value for `name=<value>` outside quotes in a -vf chain: both levels.
std::string ChainValue(std::string_view value);
// A value for `name='<value>'` in a -vf chain: both levels.
std::string QuotedChainValue(std::string_view value);

}  // namespace vellmark::textshape
