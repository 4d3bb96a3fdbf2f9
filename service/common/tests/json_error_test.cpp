/*
 * Pins down the exact text of the JSON writer and of the error records built on it. Numbers and
 * strings are checked first through their own formatting functions, then whole documents through
 * Writer, and last the errors, which write themselves into a Writer and also give a plain message.
 * The comparisons are of exact text, so a change in key order, spacing or escaping fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "service/common/error.hpp"
#include "service/common/json.hpp"

using namespace vellmark::common;

TEST(JsonNumbers, ShortestFormLikeThePagesExpect) {
  // The cases sit on both sides of the switch to exponents: 1e-6 is written out but 1e-7 is not,
  // and 1e20 is written out but 1e21 is not. Whole values carry no decimal point.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1"},          {0.0, "0"},          {-2.0, "-2"},           {0.5, "0.5"},
      {0.38, "0.38"},      {29.97002997002997, "29.97002997002997"},    {125000.0, "125000"},
      {1e-7, "1e-7"},      {1.5e-7, "1.5e-7"},  {1e-6, "0.000001"},     {1e20, "100000000000000000000"},
      {1e21, "1e+21"},     {123456789.125, "123456789.125"},             {-1e-10, "-1e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_number(c.v), c.text) << c.v;
}

TEST(JsonWriter, CompactOrderedAndNonFiniteRefused) {
  json::Writer w;
  w.begin_object().field("a", 1).field("b", 2.5).key("c").begin_array().value("x").value(true).null().end_array();
  // An empty optional becomes null, while an empty vector becomes [], so a reader can tell an
  // absent list from one without entries.
  w.field("d", std::optional<std::vector<std::string>>{}).field("e", std::vector<std::string>{}).end_object();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.str(), R"({"a":1,"b":2.5,"c":["x",true,null],"d":null,"e":[]})");

  // NaN and infinity have no JSON form. The writer records an error instead of throwing, so a
  // caller has to ask ok() before using the text. Infinity gets a writer of its own, which keeps
  // the two errors apart.
  json::Writer bad;
  bad.begin_object().field("p", std::nan("")).end_object();
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "json: unsupported value: NaN");
  json::Writer inf;
  inf.value(std::numeric_limits<double>::infinity());
  EXPECT_EQ(inf.error(), "json: unsupported value: +Inf");
}

TEST(JsonStrings, EscapesAndInvalidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"中文/路径", "\"中文/路径\""},
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"trunc\xe4\xb8", R"("trunc\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::append_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The two forms can differ in what they carry. The driver error's message joins its arguments with
// blanks, so "a b" looks like two, whereas the JSON array keeps it as one; the dimension groups
// appear in the JSON alone.
TEST(ErrorRecords, JsonKeysAndMessages) {
  struct Case {
    Error err;
    const char* json;
    const char* message;
  } cases[] = {
      {NewDuplicateError({"/a", "/b"}), R"({"name":"DuplicateError","duplicatePaths":["/a","/b"]})",
       "duplicate files:\n/a\n/b"},
      {NewDurationError({"/long"}, {}, 1, 7200),
       R"({"name":"DurationError","tooLongPaths":["/long"],"tooShortPaths":[],"min":1,"max":7200})",
       "only supports duration between 1 - 7200, below paths are too long /long, below paths are too short "},
      {NewMediaTypeError({"/x.mp3"}, "video"),
       R"({"name":"MediaTypeError","invalidPaths":["/x.mp3"],"supportedType":"video"})",
       "only supports video, below paths are audio, unable to import\n/x.mp3"},
      {NewNVDriverError({"-i", "a b"}, "out"), R"({"name":"NVDriverError","args":["-i","a b"],"output":"out"})",
       "nvidia gpu driver failed using command [-i a b] with output out"},
      {NewNoSpaceError(), R"({"name":"NoSpaceError"})", "no space left on temporary volume or destination volume"},
      {NewSameDimensionError({{1920, 1080, {"/a"}}, {720, 1280, {"/b", "/c"}}}),
       R"({"name":"SameDimensionError","dimensionGroups":[{"width":1920,"height":1080,"paths":["/a"]},{"width":720,"height":1280,"paths":["/b","/c"]}]})",
       "all assets should have the same dimension"},
      {NewFFprobeError("exit status 1", "/p"), R"({"name":"FFprobeError","message":"exit status 1","path":"/p"})",
       "ffprobe error: exit status 1\npath: /p"},
  };
  for (const auto& c : cases) {
    // ASSERT rather than EXPECT, because the next lines dereference the record and a null one has
    // to end the test first.
    ASSERT_NE(c.err.record(), nullptr);
    json::Writer w;
    c.err.record()->write_json(w);
    EXPECT_EQ(w.str(), c.json);
    EXPECT_EQ(c.err.message(), c.message);
  }
}

// Wrapping puts the prefix directly before the cause's message, so the prefix brings its own colon
// and blank. Code that needs the cause's type has to ask is<T>(), since record() is null after
// wrapping.
TEST(ErrorRecords, WrappingKeepsTheCauseButIsNoLongerARecord) {
  Error wrapped = Error::wrap("error concat video: ", NewNoSpaceError());
  EXPECT_EQ(wrapped.record(), nullptr);
  EXPECT_EQ(wrapped.kind(), Error::Kind::Plain);
  EXPECT_TRUE(wrapped.is<NoSpaceError>());
  EXPECT_EQ(wrapped.message(), "error concat video: no space left on temporary volume or destination volume");
}
