/*
 * Checks the text and data handling around silence detection without running the detector.
 * Hand-written log lines go through SilenceLines, which gathers spans, progress fractions and the
 * last parse error; the argument list is compared word for word. JSON messages are then parsed
 * into the request structs, and the clips such requests carry are checked for range and filtered.
 * Expected error texts are spelled out in full in most places, so rewording a message means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include "service/client/fs/fs.hpp"
#include "service/client/remove/silence/deliver.hpp"
#include "service/client/remove/silence/detect.hpp"
#include "service/client/remove/silence/request.hpp"

using namespace vellmark::silence;

TEST(SilenceLines, SpansFromTheDetectorsReport) {
  std::vector<double> reports;
  SilenceLines lines(10, [&](double f) { reports.push_back(f); });
  for (const char* l : {
           "[silencedetect @ 0x1] silence_end: 0.5 | silence_duration: 0.5",  // end before any start: ignored
           "[silencedetect @ 0x1] silence_start: -0.00133",
           "size=N/A time=00:00:01.00 bitrate=N/A speed= 100x",
           "[silencedetect @ 0x1] silence_end: 1.5 | silence_duration: 1.4",
           "[silencedetect @ 0x1] silence_start: 6",
           "[silencedetect @ 0x1] silence_end: 8 | silence_duration: 2.000000",
           "[silencedetect @ 0x1] silence_start: 9.5",  // still silent when the run ends
       }) {
    // Line order matters: an end closes the start read before it, so these lines form one
    // continuous log.
    lines(l);
  }
  EXPECT_FALSE(lines.lineError());
  // The duration is the detector's figure, not end less start.
  std::vector<Clip> want = {{0, 1.4, false}, {6, 2, false}, {9.5, 0, false}};
  // The slightly negative start is raised to 0, and the start that never gets an end is kept with
  // duration 0.
  EXPECT_EQ(lines.spans(), want);
  // Progress comes from the end times over the total of 10: 0.5, 1.5 and 8 give 0.05, 0.15 and
  // 0.8. The ignored first end still reports, while starts and the time= line don't.
  EXPECT_EQ(reports, (std::vector<double>{0.05, 0.15, 0.8}));
}

TEST(SilenceLines, UnreadableNumbersBecomeTheLineError) {
  SilenceLines lines(0, nullptr);
  lines("silence_start: 1.2.3");
  ASSERT_TRUE(lines.lineError());
  EXPECT_EQ(lines.lineError()->message(), "error converting time string to float64: parsing \"1.2.3\": invalid syntax");
  // Reading goes on after a bad number: this start still opens a span, and the later error
  // replaces the first one.
  lines("silence_start: 2");
  lines("silence_end: 3 | silence_duration: --1");
  EXPECT_EQ(lines.lineError()->message(),
            "error converting duration string to float64: parsing \"--1\": invalid syntax");
  EXPECT_EQ(lines.spans(), (std::vector<Clip>{{2, 0, false}}));
  // A record without a duration reports the silence as the end, never a non-finite fraction.
  double seen = -1;
  SilenceLines noDuration(0, [&](double f) { seen = f; });
  noDuration("silence_start: 0");
  noDuration("silence_end: 1 | silence_duration: 1");
  // With a total of 0 the plain quotient 1/0 would be infinite; starting from -1 shows that the
  // callback did run.
  EXPECT_EQ(seen, 1);
}

TEST(DetectSilence, ArgumentsAndIndexCheck) {
  Args a;
  a.level = -40;
  a.minSilenceDuration = 0.5;
  EXPECT_EQ(detectArgs("/run/soundtrack-1.m4a", a),
            (std::vector<std::string>{"-i", "/run/soundtrack-1.m4a", "-af",
                                      "silencedetect=n=-40.000000dB:d=0.500000", "-f", "null", "-"}));
  vellmark::common::Media m;
  m.info.format.duration = 5;
  // With a single copy only index 0 is valid, so 1 tests the upper bound exactly.
  m.audioCaches.resize(1);
  for (int64_t index : {int64_t{-1}, int64_t{1}, int64_t{99}}) {
    auto r = detectSilence(m, index, a, nullptr);  // fails before any run
    ASSERT_FALSE(r.ok()) << index;
    EXPECT_NE(r.error().message().find("out of range"), std::string::npos);
  }
}

TEST(SilenceRequests, ReadAndRefuse) {
  auto d = ParseDetectSilenceRequest(
      R"({"assetId":"a","soundtrackIndex":1,"args":{"level":-35,"paddingLeft":0.25,"paddingRight":0.5,)"
      R"("minSilenceDuration":0.4,"onlyTrimEnds":true}})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->soundtrackIndex, 1);
  EXPECT_EQ(d->args.level, -35);
  EXPECT_EQ(d->args.paddingRight, 0.5);
  EXPECT_TRUE(d->args.onlyTrimEnds);

  auto m = ParseDeliverMediaRequest(
      R"({"outputDirPath":"/o","assetId":"a","clips":[{"start":0,"duration":2.25,"keep":true},null],"accurate":true})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  // A null item becomes a zeroed clip instead of an error, so later clips keep their positions.
  EXPECT_EQ(m->clips, (std::vector<Clip>{{0, 2.25, true}, {0, 0, false}}));
  EXPECT_TRUE(m->accurate);

  struct Bad {
    const char* message;
    const char* error;
  } bad[] = {
      {R"({"soundtrackIndex":0.5})", "cannot read \"soundtrackIndex\": expected an integer, found number"},
      {R"({"args":[]})", "cannot read \"args\": expected an object, found list"},
      {R"({"args":{"level":"-40"}})", "cannot read \"args\": cannot read \"level\": expected a number, found text"},
  };
  // Errors nest from the outside in, each level adding the field it was reading; 0.5 is refused
  // for an integer, not truncated.
  for (const auto& b : bad) {
    auto r = ParseDetectSilenceRequest(b.message);
    ASSERT_FALSE(r.ok()) << b.message;
    EXPECT_EQ(r.error().message(), b.error);
  }
  auto c = ParseDeliverClipsRequest(R"({"clips":[{"start":0,"duration":1,"keep":"yes"}]})");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "cannot read \"clips\": item 0: cannot read \"keep\": expected a boolean, found text");
  EXPECT_FALSE(ParseDeliverClipsRequest(R"({"clips":{}})").ok());
}

TEST(SilenceDelivery, ClipChecksAndNames) {
  // Dropped and skipped clips are not checked; kept ones must lie within 0 .. D + 1.
  std::vector<Clip> fine = {{0, 2, true}, {2, 20, false}, {9, 0, true}, {8, -1, true}, {9, 1.9, true}};
  // The last clip ends at 10.9, inside the limit of 11. The 20 s clip passes only because it isn't
  // kept.
  EXPECT_FALSE(checkClipRanges(fine, 10));
  auto past = checkClipRanges({{0, 2, true}, {9, 2.5, true}}, 10);
  ASSERT_TRUE(past);
  // The clip number counts from 0, and 9 + 2.5 = 11.5 exceeds 11.
  EXPECT_EQ(past->message(),
            "clip 1 is out of range: start time is 9.000000, duration is 2.500000, media duration is 10.000000");
  EXPECT_TRUE(checkClipRanges({{-0.5, 1, true}}, 10));

  EXPECT_TRUE(skipped({3, 0, true}));
  EXPECT_TRUE(skipped({3, -1, true}));
  EXPECT_FALSE(skipped({3, 0.001, true}));
  EXPECT_EQ(keptClips({{0, 1, true}, {1, 1, false}, {2, 1, true}}), (std::vector<Clip>{{0, 1, true}, {2, 1, true}}));

  // Only a dot after the last slash counts, and of several the last one wins.
  EXPECT_EQ(vellmark::fs::Ext("/run/concat-12.mp4"), ".mp4");
  EXPECT_EQ(vellmark::fs::Ext("/run.d/concat"), "");
  EXPECT_EQ(vellmark::fs::Ext("/run/a.tar.gz"), ".gz");
}
