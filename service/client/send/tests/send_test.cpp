/*
 * Pins down the exact frames the send helpers write and the way the request readers accept or
 * refuse a job message. The send tests bind a sender, or call SendSuccess, on a fake connection
 * that records each frame, then compare whole strings, so the order of keys, number format and
 * escaping are all part of what is checked. The request tests need no connection: they parse
 * literal JSON and look at the parsed fields or the exact failure text. Statuses read inversely to
 * results here: a status that tests true holds a failure, a result that tests true holds a value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "service/client/send/request.hpp"
#include "service/client/send/send.hpp"

using namespace vellmark;
using common::Error;

namespace {

// Records every frame; can be told to fail its writes.
class FakeConn : public send::Conn {
 public:
  // The frame is recorded before the failure is decided, so a test can count attempted writes even
  // when each one fails.
  common::Status WriteText(std::string_view frame) override {
    // Copies the text, because the view may point into a string that ends with the sender's call.
    frames.emplace_back(frame);
    if (fail) return Error::msg("broken pipe");
    return std::nullopt;
  }
  std::vector<std::string> frames;
  bool fail = false;
};

}  // namespace

// The third call closes the job: ((3 - 1) + 1) / 3 = 1, which must be written as 1 without
// decimals.
TEST(SendProgress, RoundsBothFractionsFromTheUnroundedValue) {
  FakeConn conn;
  auto progress = send::NewProgressSender(conn);
  progress("a.mp4", 2, 4, 0.5);
  // 1.5 / 4 = 0.375, half away from zero -> 0.38
  progress("b.mp4", 1, 3, 0.996);
  // progress 0.996 -> 1; total (0 + 0.996) / 3 = 0.332 -> 0.33 (not 1/3 of the rounded 1)
  progress("c", 3, 3, 1);
  ASSERT_EQ(conn.frames.size(), 3u);
  EXPECT_EQ(conn.frames[0],
            R"({"event":"progress","payload":{"name":"a.mp4","count":2,"progress":0.5,"totalCount":4,"totalProgress":0.38}})");
  EXPECT_EQ(conn.frames[1],
            R"({"event":"progress","payload":{"name":"b.mp4","count":1,"progress":1,"totalCount":3,"totalProgress":0.33}})");
  EXPECT_EQ(conn.frames[2],
            R"({"event":"progress","payload":{"name":"c","count":3,"progress":1,"totalCount":3,"totalProgress":1}})");
}

// The clamp has to come before the total is computed. For item 1 of 2 at 1.4 the total is (0 + 1)
// / 2 = 0.5; with the raw fraction it would be 0.7 and claim part of the second item.
TEST(SendProgress, FractionsStayWithinZeroAndOne) {
  // A processed time past an estimated duration, or a job that counts from before its start.
  struct Case {
    long long count, totalCount;
    double progress, want, wantTotal;
  } cases[] = {
      {1, 1, 3.01, 1, 1},      // detection over a duration recorded too short
      {2, 2, 1.4, 1, 1},       // the last item cannot pass the whole job
      {1, 2, 1.4, 1, 0.5},     // nor an earlier item reach into the next
      {1, 1, -0.2, 0, 0},      // nor go below nothing
      {2, 4, 0.5, 0.5, 0.38},  // inside the range nothing changes
  };
  for (const auto& c : cases) {
    // Builds the event directly, so the numbers are checked before any encoding.
    auto p = send::NewProgress("x", c.count, c.totalCount, c.progress);
    EXPECT_EQ(p.progress, c.want) << c.progress;
    EXPECT_EQ(p.totalProgress, c.wantTotal) << c.progress;
  }
}

// The division is done in floating point, so a totalCount of 0 gives an infinity or NaN instead of
// a crash. The clamp leaves such values alone and the encoder then refuses them, which is what
// leads to the bare text.
TEST(SendProgress, NonFiniteFractionSendsTheBareMarshalText) {
  FakeConn conn;
  auto progress = send::NewProgressSender(conn);
  progress("x", 2, 0, 0.5);  // 1.5 / 0 -> +Inf
  progress("x", 1, 0, 0);    // 0 / 0 -> NaN
  progress("x", 1, 1, std::numeric_limits<double>::quiet_NaN());
  // Three calls still give three frames: an event that cannot be encoded is replaced, not dropped.
  ASSERT_EQ(conn.frames.size(), 3u);
  EXPECT_EQ(conn.frames[0], "error marshaling error message: json: unsupported value: +Inf");
  EXPECT_EQ(conn.frames[1], "error marshaling error message: json: unsupported value: NaN");
  EXPECT_EQ(conn.frames[2], "error marshaling error message: json: unsupported value: NaN");
}

// The sender returns nothing, so a caller cannot see a failed write. The two recorded frames show
// that the second call still reached the connection after the first had failed.
TEST(SendProgress, FailedWriteDoesNotStopTheSender) {
  FakeConn conn;
  conn.fail = true;
  auto progress = send::NewProgressSender(conn);
  progress("x", 1, 2, 0.25);
  progress("x", 2, 2, 0.25);
  EXPECT_EQ(conn.frames.size(), 2u);
}

// The kind of failure decides the shape, not its text: the same no-space record is sent with its
// name when unwrapped, but only as a message once a prefix is wrapped around it.
TEST(SendError, ShapesByKindOfFailure) {
  struct Case {
    const char* what;
    Error failure;
    std::string frame;
  } cases[] = {
      {"typed record goes as itself", common::NewDuplicateError({"/a/x.mp4", "/b/x.mp4"}),
       R"({"event":"error","payload":{"name":"DuplicateError","duplicatePaths":["/a/x.mp4","/b/x.mp4"]}})"},
      {"record without facts", common::NewNoSpaceError(), R"({"event":"error","payload":{"name":"NoSpaceError"}})"},
      {"wrapped record becomes a plain message", Error::wrap("error concat video: ", common::NewNoSpaceError()),
       R"({"event":"error","payload":{"message":"error concat video: no space left on temporary volume or destination volume"}})"},
      {"plain failure", Error::wrap("asset not in cache: ", Error::msg("Key not found")),
       R"({"event":"error","payload":{"message":"asset not in cache: Key not found"}})"},
      {"not a record at all", Error::bare("no such file or directory"),
       "error composing error message as JSON: no such file or directory"},
      {"message text is escaped", Error::msg("bad \"quote\" <tag>\n"),
       R"({"event":"error","payload":{"message":"bad \"quote\" \u003ctag\u003e\n"}})"},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case keeps frames[0] the frame of this case.
    FakeConn conn;
    send::NewErrorSender(conn)(c.failure);
    ASSERT_EQ(conn.frames.size(), 1u) << c.what;
    EXPECT_EQ(conn.frames[0], c.frame) << c.what;
  }
}

TEST(SendSuccessEvent, RecordsAndTheirFailures) {
  FakeConn conn;
  EXPECT_FALSE(send::SendSuccess(conn, send::NewMediaDelivered("/out/mrv_a.mp4")));
  EXPECT_FALSE(send::SendSuccess(conn, send::NewAssetsCreatedResponse({})));
  // The callback writes the payload value only; the surrounding event object is added by
  // SendSuccess.
  EXPECT_FALSE(send::SendSuccess(conn, "detect silence result", [](common::json::Writer& w) {
    w.begin_object().key("clips").begin_array().end_array().end_object();
  }));
  ASSERT_EQ(conn.frames.size(), 3u);
  EXPECT_EQ(conn.frames[0], R"({"event":"success","payload":{"outputPath":"/out/mrv_a.mp4"}})");
  EXPECT_EQ(conn.frames[1], R"({"event":"success","payload":{"assets":[]}})");
  EXPECT_EQ(conn.frames[2], R"({"event":"success","payload":{"clips":[]}})");

  // A record with a number that is not finite cannot be encoded; nothing is written.
  common::Media m;
  m.id = "x";
  // One infinite number deep inside a record is enough to make the whole event fail.
  m.info.format.duration = std::numeric_limits<double>::infinity();
  FakeConn conn2;
  auto err = send::SendSuccess(conn2, send::NewAssetsCreatedResponse({m}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "error marshaling final media list: json: unsupported value: +Inf");
  EXPECT_TRUE(conn2.frames.empty());

  FakeConn broken;
  broken.fail = true;
  // Both record overloads name the "final media list" in their failures, even for a delivery; only
  // the overload with a callback uses the caller's own name for the result.
  err = send::SendSuccess(broken, send::NewMediaDelivered("/o"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "error sending final media list: broken pipe");
  err = send::SendSuccess(broken, "detect silence result", [](common::json::Writer& w) { w.begin_object().end_object(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "error sending detect silence result: broken pipe");
}

// Unknown keys such as "other" are ignored, and a missing key, a null, an empty list and a message
// that is just null all come out as empty lists.
TEST(SendRequest, CreateAssetsRequestFields) {
  auto r = send::ParseCreateAssetsRequest(R"({"paths":["/a","/b"],"importedAssetIds":["id1"],"other":1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(r->importedAssetIds, (std::vector<std::string>{"id1"}));

  for (const char* empty : {"{}", R"({"paths":null,"importedAssetIds":null})", "null", R"({"paths":[]})"}) {
    auto e = send::ParseCreateAssetsRequest(empty);
    ASSERT_TRUE(e) << empty << ": " << e.error().message();
    EXPECT_TRUE(e->paths.empty()) << empty;
    EXPECT_TRUE(e->importedAssetIds.empty()) << empty;
  }
}

// A wrong type is refused rather than converted, and the failure names the field and, inside a
// list, the item counted from 0.
TEST(SendRequest, WrongShapesAreFailures) {
  struct Case {
    const char* message;
    const char* text;
  } cases[] = {
      {R"({"paths":"/a"})", R"(cannot read "paths": expected a list of texts, found text)"},
      {R"({"paths":[1]})", R"(cannot read "paths": item 0 is not a text but integer)"},
      {R"({"importedAssetIds":{}})", R"(cannot read "importedAssetIds": expected a list of texts, found object)"},
      {R"([])", "expected a JSON object, found list"},
      {R"("x")", "expected a JSON object, found text"},
  };
  for (const auto& c : cases) {
    auto r = send::ParseCreateAssetsRequest(c.message);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.text) << c.message;
  }
  for (const char* broken : {"", "{", R"({"paths":[)", "{x}"}) {
    auto r = send::ParseCreateAssetsRequest(broken);
    ASSERT_FALSE(r) << broken;
    // rfind with position 0 is a prefix test: the parser's own detail after the prefix is left
    // open.
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
  }
}

// The place is given as a JSON Pointer: list items count from 0, and in a key "~" becomes "~0" and
// "/" becomes "~1", so "a/b~c" reads "a~1b~0c". Keys are checked as well as values.
TEST(SendRequest, NulInAnyTextIsRefused) {
  struct Case {
    const char* message;
    const char* text;  // nullptr: accepted
  } cases[] = {
      {R"({"outputDirPath":"/out\u0000x","assetId":"a"})", "a text holds a NUL character at /outputDirPath"},
      {R"({"paths":["/a.mp4","/b.mp4\u0000.txt"]})", "a text holds a NUL character at /paths/1"},
      {R"({"assetPathOrders":[["/a"],["/b","\u0000"]]})", "a text holds a NUL character at /assetPathOrders/1/1"},
      {R"({"items":[{"text":"hi\u0000"}]})", "a text holds a NUL character at /items/0/text"},
      {R"({"a/b~c\u0000":1})", "a text holds a NUL character at /a~1b~0c\\u0000"},
      {R"({"outputDirPath":"/out\\u0000x","text":"\u00e4\n"})", nullptr},  // an escaped backslash is no NUL
  };
  for (const auto& c : cases) {
    auto r = send::ParseRequest(c.message);
    if (!c.text) {
      EXPECT_TRUE(r) << c.message << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.text) << c.message;
  }
  // The import reader must apply the same check, so a path cannot be silently shortened where it
  // is later used as a C string.
  auto assets = send::ParseCreateAssetsRequest(R"({"paths":["/media/clip.mp4\u0000 trailing"]})");
  ASSERT_FALSE(assets);
  EXPECT_EQ(assets.error().message(), "a text holds a NUL character at /paths/0");

  // Nesting deeper than a thread's stack would allow for a recursive walk.
  std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // Parsing, checking and destroying the value must all cope with this depth. The nesting limit
  // for job messages is applied by the router while it reads, not here.
  EXPECT_TRUE(send::ParseRequest(deep));
}

// Each reader returns a failure or nothing and delivers the value through its last argument, so a
// caller can set a default first and read over it.
TEST(SendRequest, FieldReaders) {
  auto obj = send::ParseRequest(R"({"n":3,"f":1.5,"whole":1.0,"b":true,"s":"t","z":null,"big":18446744073709551615})");
  ASSERT_TRUE(obj);
  int64_t n = -1;
  EXPECT_FALSE(send::ReadInt(*obj, "n", n));
  EXPECT_EQ(n, 3);
  // An integer field given a fraction is a wrong type, even when the fraction is .0.
  auto err = send::ReadInt(*obj, "f", n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), R"(cannot read "f": expected an integer, found number)");
  EXPECT_TRUE(send::ReadInt(*obj, "whole", n));
  // 18446744073709551615 is 2^64 - 1, beyond the int64_t maximum of 9223372036854775807; it is
  // refused instead of wrapping to -1.
  EXPECT_TRUE(send::ReadInt(*obj, "big", n));
  // Missing and null keep the value.
  n = 7;
  EXPECT_FALSE(send::ReadInt(*obj, "z", n));
  EXPECT_FALSE(send::ReadInt(*obj, "missing", n));
  EXPECT_EQ(n, 7);
  double f = 0;
  // The conversion goes one way: a number field takes an integer, while an integer field refuses a
  // fraction.
  EXPECT_FALSE(send::ReadNumber(*obj, "n", f));
  EXPECT_EQ(f, 3);
  bool b = false;
  EXPECT_FALSE(send::ReadBool(*obj, "b", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(send::ReadBool(*obj, "s", b));
  std::string s;
  EXPECT_FALSE(send::ReadString(*obj, "s", s));
  EXPECT_EQ(s, "t");
  // A number is not turned into text for a string field.
  EXPECT_TRUE(send::ReadString(*obj, "n", s));
}
