// Escaping of request values for ffmpeg filter chains, checked against a model
// of the two readings of a chain (filters, then options), and against the
// real ffmpeg in render_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "service/client/overlay/text_shape/escape.hpp"

namespace vellmark::textshape {
namespace {

// ffmpeg's token reader (libavutil av_get_token): leading blanks skipped,
// "\" takes the next character as it is, '...' takes everything up to the
// next quote, trailing blanks that were not escaped or quoted dropped; ends
// at an unescaped, unquoted character of `term`.
std::string getToken(std::string_view& buf, std::string_view term) {
  const std::string_view blanks = " \n\t\r";
  size_t p = 0;
  while (p < buf.size() && blanks.find(buf[p]) != std::string_view::npos) ++p;
  std::string out;
  size_t end = 0;
  while (p < buf.size() && term.find(buf[p]) == std::string_view::npos) {
    char c = buf[p++];
    if (c == '\\' && p < buf.size()) {
      out.push_back(buf[p++]);
      end = out.size();
    } else if (c == '\'') {
      while (p < buf.size() && buf[p] != '\'') out.push_back(buf[p++]);
      if (p < buf.size()) {
        ++p;
        end = out.size();
      }
    } else {
      out.push_back(c);
    }
  }
  while (out.size() > end && blanks.find(out.back()) != std::string_view::npos) out.pop_back();
  buf.remove_prefix(p);
  return out;
}

struct Parsed {
  std::vector<std::string> filters;               // filter names in order
  std::vector<std::vector<std::string>> options;  // each filter's "key=value" pairs, values read
};

// Reads a chain "name=opts,name=opts" as ffmpeg does: the chain level cuts
// filters at ",", the option level cuts options at ":" and key from value at "=".
Parsed parseChain(std::string_view chain) {
  Parsed out;
  while (!chain.empty()) {
    std::string name = getToken(chain, "=,;[");
    std::string opts;
    if (!chain.empty() && chain.front() == '=') {
      chain.remove_prefix(1);
      opts = getToken(chain, "[],;");
    }
    out.filters.push_back(name);
    std::vector<std::string> pairs;
    std::string_view o = opts;
    while (!o.empty()) {
      std::string key = getToken(o, "=:");
      std::string value;
      if (!o.empty() && o.front() == '=') {
        o.remove_prefix(1);
        value = getToken(o, ":");
      }
      pairs.push_back(key + "=" + value);
      if (!o.empty() && o.front() == ':') o.remove_prefix(1);
    }
    out.options.push_back(pairs);
    if (!chain.empty()) chain.remove_prefix(1);  // the ","
  }
  return out;
}

const std::vector<std::string> kNasty = {
    "",
    "plain",
    "It's 50% off: a,b;c [x] \\ ok",
    "'",
    "''",
    "\\",
    "\\\\'",
    "a:b=c",
    "x',drawtext=text='pwned",
    "end\\",
    "  leading and trailing  ",
    "\t tab \t",
    "[in];[out]",
    "%{pts} %{localtime}",
    "#ff0000",
    "/home/u/.cache/com.morvane/fonts/it's:here,[1].ttf",
    "中文，标点；【括号】",
};

TEST(Escape, ValuesSurviveBothReadingsUnchanged) {
  for (const std::string& v : kNasty) {
    // Outside quotes and between quotes, followed by another option so that
    // an escape that leaks would show up in the next key.
    const std::string chain = "drawtext=a=" + ChainValue(v) + ":b='" + QuotedChainValue(v) +
                              "':c=1,drawbox=color=" + ChainValue(v) + "@1.000000:t=fill";
    Parsed p = parseChain(chain);
    ASSERT_EQ(p.filters, (std::vector<std::string>{"drawtext", "drawbox"})) << chain;
    EXPECT_EQ(p.options[0], (std::vector<std::string>{"a=" + v, "b=" + v, "c=1"})) << chain;
    EXPECT_EQ(p.options[1], (std::vector<std::string>{"color=" + v + "@1.000000", "t=fill"})) << chain;
  }
}

TEST(Escape, Forms) {
  struct Case {
    std::string in, option, chain, quoted;
  } cases[] = {
      {"#00ff00", "#00ff00", "#00ff00", "#00ff00"},
      {"a:b", "a\\:b", "a\\\\:b", "a\\:b"},
      {"it's", "it\\'s", "it\\\\\\'s", "it\\'\\''s"},
      {"a,b;c[d]", "a,b;c[d]", "a\\,b\\;c\\[d\\]", "a,b;c[d]"},
      {" x y ", "\\ x y\\ ", "\\\\ x y\\\\ ", "\\ x y\\ "},
      {"50%", "50%", "50%", "50%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeOptionValue(c.in), c.option) << c.in;
    EXPECT_EQ(ChainValue(c.in), c.chain) << c.in;
    EXPECT_EQ(QuotedChainValue(c.in), c.quoted) << c.in;
  }
}

}  // namespace
}  // namespace vellmark::textshape
