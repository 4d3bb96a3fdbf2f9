/*
 * Checks how detected silences become the list of kept and removed stretches of a recording.
 * Silences pass through computeClips, which shrinks them by the paddings, fills in the kept clips
 * between them and tidies the result; handleOnlyTrimEnds and mergeClips are also exercised alone
 * on hand-made lists. Expected and actual lists are compared as the JSON that write_clips gives.
 */
#include <gtest/gtest.h>

#include "service/client/remove/silence/clips.hpp"

using namespace vellmark::silence;

namespace {
// The second number is a duration, not an end: K(2.75, 3.5) runs to 6.25.
Clip K(double s, double d) { return {s, d, true}; }
Clip X(double s, double d) { return {s, d, false}; }

std::string show(const std::vector<Clip>& v) {
  vellmark::common::json::Writer w;
  write_clips(w, v);
  return w.str();
}
}  // namespace

// With 0.25 s of padding, the silence from 2 to 3 is removed only from 2.25 to 2.75. A kept gap of
// 0.125 s is swallowed by its neighbours, while one of 0.2 s survives.
TEST(ComputeClips, WorkedExamples) {
  struct Case {
    const char* what;
    double pL, pR, D;
    std::vector<Clip> spans;
    // When set, inner silences go back into the kept clip, and a padding sliver at an edge joins
    // the removal: 0.25 to 1.25 becomes 0 to 1.25.
    bool trimEnds;
    std::vector<Clip> want;
  } cases[] = {
      {"two inner silences", 0.25, 0.25, 10, {X(2, 1), X(6, 2)}, false,
       {K(0, 2.25), X(2.25, 0.5), K(2.75, 3.5), X(6.25, 1.5), K(7.75, 2.25)}},
      {"inner silences, only ends", 0.25, 0.25, 10, {X(2, 1), X(6, 2)}, true, {K(0, 10)}},
      {"silences at both ends", 0.25, 0.25, 10, {X(0, 1.5), X(4, 1), X(8.5, 1.5)}, false,
       {K(0, 0.25), X(0.25, 1), K(1.25, 3), X(4.25, 0.5), K(4.75, 4), X(8.75, 1), K(9.75, 0.25)}},
      {"silences at both ends, only ends", 0.25, 0.25, 10, {X(0, 1.5), X(4, 1), X(8.5, 1.5)}, true,
       {X(0, 1.25), K(1.25, 7.5), X(8.75, 1.25)}},
      {"no silence", 0.25, 0.25, 7.5, {}, true, {K(0, 7.5)}},
      {"silence exactly as long as both paddings", 0.25, 0.25, 7.5, {X(3, 0.5)}, false, {K(0, 7.5)}},
      {"silence from the very start has no head clip", 0, 0, 5, {X(0, 1)}, false, {X(0, 1), K(1, 4)}},
      {"short gap is dropped and merged", 0, 0, 10, {X(2, 1), X(3.125, 1.875)}, false, {K(0, 2), X(2, 3), K(5, 5)}},
      {"last span reaches the end", 0, 0, 10, {X(2, 1), X(8, 2)}, false, {K(0, 2), X(2, 1), K(3, 5), X(8, 2)}},
      {"two clips are left alone in only-ends mode", 0, 0, 10, {X(0, 2)}, true, {X(0, 2), K(2, 8)}},
      {"open silence is removed by padding", 0, 0, 10, {X(4, 0)}, false, {K(0, 10)}},
      {"kept clip of exactly 0.2 s stays", 0, 0, 3, {X(0, 1), X(1.2, 1.8)}, false, {X(0, 1), K(1, 0.2), X(1.2, 1.8)}},
  };
  for (const auto& c : cases) {
    Args a;
    a.onlyTrimEnds = c.trimEnds;
    auto got = computeClips(c.pL, c.pR, c.D, c.spans, a);
    EXPECT_EQ(show(got), show(c.want)) << c.what;
  }
}

TEST(OnlyTrimEnds, StretchesOverShortKeptClipsAtTheEdges) {
  // A short kept clip before the leading silence and after the trailing one go with them.
  std::vector<Clip> merged = {K(0, 0.3), X(0.3, 1), K(1.3, 5), X(6.3, 1), K(7.3, 2), X(9.3, 0.4), K(9.7, 0.3)};
  auto got = handleOnlyTrimEnds(merged, 10);
  // The tail silence runs to the total length passed in: 10 - 9.3 = 0.7.
  EXPECT_EQ(show(got), show({X(0, 1.3), K(1.3, 8), X(9.3, 0.7)}));

  // Leading only: a head drop, then the rest kept (middle and tail side by side).
  std::vector<Clip> leading = {X(0, 1), K(1, 3), X(4, 1), K(5, 5)};
  // The inner silence joins the clip before it, 3 + 1 = 4, and the touching kept clips stay
  // separate.
  EXPECT_EQ(show(handleOnlyTrimEnds(leading, 10)), show({X(0, 1), K(1, 4), K(5, 5)}));

  // Trailing only: the head is kept up to the first silence.
  std::vector<Clip> trailing = {K(0, 3), X(3, 1), K(4, 5), X(9, 1)};
  // Here the inner silence joins the clip after it: 1 + 5 = 6, starting at 3.
  EXPECT_EQ(show(handleOnlyTrimEnds(trailing, 10)), show({K(0, 3), K(3, 6), X(9, 1)}));
}

TEST(MergeClips, SumsDurationsOfNeighbours) {
  auto got = mergeClips({K(0, 1), K(1, 0.1), X(1.1, 1), X(2.1, 2), K(4.1, 1)});
  // A run of one kind keeps its first start: removed 1 + 2 gives 3 from 1.1.
  EXPECT_EQ(show(got), show({K(0, 1.1), X(1.1, 3), K(4.1, 1)}));
  EXPECT_TRUE(mergeClips({}).empty());
}
