/*
 * Pins the exact text made from doubles, strings and string lists, and how invalid UTF-8 and error
 * numbers become readable text. Results are compared as whole strings, so another spelling of the
 * same JSON value fails too.
 */
#include "src/media/json_out.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/media/answer.hpp"

namespace jo = morvane::json_out;

TEST(JsonOut, Doubles) {
  // Nonzero values keep plain notation from 1e-5 up to just below 1e16 and take an exponent
  // outside that range. JSON has no NaN or infinity, hence null.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {25.0, "25.0"},
      {125000.0, "125000.0"},
      {30000.0 / 1001.0, "29.97002997002997"},
      {0.1, "0.1"},
      {-0.021, "-0.021"},
      {1e-5, "0.00001"},
      {9.99e-6, "9.99e-6"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    jo::append_double(out, v);
    EXPECT_EQ(out, text) << v;
  }
}

TEST(JsonOut, Strings) {
  std::string out;
  // 16 counts bytes: é takes two and 中 three.
  jo::append_string(out, std::string("\"\\\b\f\n\r\t\x01\x1f/é中\x7f", 16));
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/é中\x7f\"");
  out.clear();
  // Without the length the string would end at its NUL.
  jo::append_string(out, std::string("a\0b", 3));
  EXPECT_EQ(out, "\"a\\u0000b\"");
  out.clear();
  jo::append_string(out, "bad\xff\xfe!");
  // Each of the two bad bytes gets its own U+FFFD.
  EXPECT_EQ(out, "\"bad\xEF\xBF\xBD\xEF\xBF\xBD!\"");
  EXPECT_EQ(jo::string_list({}), "[]");
  EXPECT_EQ(jo::string_list({"a", "b"}), "[\"a\",\"b\"]");
}

TEST(Text, LossyUtf8AndOsErrors) {
  EXPECT_EQ(morvane::lossy_utf8("ok é"), "ok é");
  // A truncated sequence is one replacement; a stray continuation byte another.
  EXPECT_EQ(morvane::lossy_utf8("\xE4\xB8x\x80"), "\xEF\xBF\xBDx\xEF\xBF\xBD");
  // Surrogates and overlong forms are invalid.
  EXPECT_FALSE(morvane::is_valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(morvane::is_valid_utf8("\xC0\xAF"));
  EXPECT_TRUE(morvane::is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_EQ(morvane::os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(morvane::os_error_text(21), "Is a directory (os error 21)");
}
