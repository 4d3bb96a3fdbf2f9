/*
 * Checks the number helpers against tables of inputs with their exact results or exact error
 * messages. The helpers cover decimal rounding, fraction strings such as 30000/1001, frame rates
 * and time scales derived from those strings, fixed six-decimal printing and clamping. The rate
 * and time scale tests expect the same messages as the fraction tests, so rewording one means
 * changing the tables together.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "service/common/numeric.hpp"

using namespace vellmark::common;

// The value is scaled by a power of ten, rounded and scaled back. 0.125 becomes exactly 12.5, then
// 13, then 0.13, while 1.005 lands just below the half and drops to 1.0. A negative place count
// rounds left of the point: 125 becomes 12.5, then 13, then 130.
TEST(RoundTo, HalfAwayFromZeroAfterMultiplyingInDouble) {
  struct Case {
    double num;
    int places;
    double want;
  } cases[] = {
      {1.005, 2, 1.0},     // 1.005 * 100 = 100.49999999999999
      {0.125, 2, 0.13},    {-0.125, 2, -0.13}, {0.375, 2, 0.38},
      {2.5, 0, 3.0},       {-2.5, 0, -3.0},    {0.0, 2, 0.0},
      {8.6000001, 6, 8.6}, {1.2345675, 6, 1.234568}, {29.97002997, 3, 29.97},
      {125, -1, 130},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(RoundTo(c.num, c.places), c.want) << c.num << " to " << c.places;
  // Exact results, not merely close ones: these go into JSON as they are.
  EXPECT_EQ(RoundTo(10.0 - 1.4, 6), 8.6);
  EXPECT_EQ(RoundTo(1.5 / 4, 2), 0.38);
}

TEST(Fractions, ToFloatValuesAndMessages) {
  // The text must split into exactly two parts before either is parsed, so 1/N/A fails on its
  // format and not on its denominator. Spaces are not trimmed, 1e400 is an error and not infinity,
  // and -0 counts as a zero denominator.
  struct Case {
    const char* in;
    double want;
    const char* err;  // nullptr: success
  } cases[] = {
      {"30000/1001", 30000.0 / 1001.0, nullptr},
      {"25/1", 25, nullptr},
      {"1e3/2", 500, nullptr},
      {"-3/2", -1.5, nullptr},
      {"0/1", 0, nullptr},
      {"25", 0, "invalid fraction format"},
      {"1/2/3", 0, "invalid fraction format"},
      {"", 0, "invalid fraction format"},
      {"x/1", 0, "invalid numerator: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"/1", 0, "invalid numerator: strconv.ParseFloat: parsing \"\": invalid syntax"},
      {" 1/2", 0, "invalid numerator: strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1/N/A", 0, "invalid fraction format"},
      {"1/abc", 0, "invalid denominator: strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"1e400/1", 0, "invalid numerator: strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"25/0", 0, "division by zero"},
      {"0/0", 0, "division by zero"},
      {"1/-0", 0, "division by zero"},
  };
  for (const auto& c : cases) {
    auto r = FractionToFloat(c.in);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(Fractions, ReciprocalPrintsShortestForms) {
  // Both parts are parsed, swapped and printed again, which is why 2.50/1.0 loses its trailing
  // zeros. Exponents appear from a million up and below 0.0001. A zero numerator is allowed and
  // gives 5/0; only a zero denominator in the input is refused.
  struct Case {
    const char* in;
    const char* want;  // the reciprocal text, or the failure's message
    bool ok;
  } cases[] = {
      {"1/90000", "90000/1", true},
      {"1001/30000", "30000/1001", true},
      {"1/1000000", "1e+06/1", true},
      {"1/1234567", "1.234567e+06/1", true},
      {"1/123456", "123456/1", true},
      {"1/0.5", "0.5/1", true},
      {"1/0.0001", "0.0001/1", true},
      {"1/0.00001", "1e-05/1", true},
      {"0/5", "5/0", true},
      {"2.50/1.0", "1/2.5", true},
      {"1/0", "division by zero", false},
      {"90000", "invalid fraction format", false},
      {"a/1", "invalid numerator: strconv.ParseFloat: parsing \"a\": invalid syntax", false},
  };
  for (const auto& c : cases) {
    auto r = FractionToReciprocal(c.in);
    // Has to stop the test on a mismatch, because the next line reads either the value or the
    // error according to c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error().message(), c.want) << c.in;
  }
}

TEST(FrameRates, StandardRateAndTimeScale) {
  // Low rates do not simply go to the nearest whole number: 12.5 gives 10 and 17.5 gives 15. Above
  // 120 they do, with 121.4 giving 121. A rate of 0 gives 1.
  struct Case {
    const char* in;
    int64_t want;
  } fps[] = {
      {"30000/1001", 30}, {"24000/1001", 24}, {"12.5/1", 10}, {"17.5/1", 15},  {"119.9/1", 120},
      {"120/1", 120},     {"240/1", 240},     {"121.4/1", 121}, {"239.9/1", 240}, {"0/1", 1},     {"50/1", 50},
  };
  for (const auto& c : fps) {
    auto r = ComputeStdFPS(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_EQ(ComputeStdFPS("25").error().message(), "invalid fraction format");
  EXPECT_EQ(ComputeStdFPS("25/0").error().message(), "division by zero");

  // The time base is inverted and rounded to a whole number: 1001/30000 becomes 30000/1001, about
  // 29.97, and so 30.
  struct Case2 {
    const char* in;
    int64_t want;
  } scales[] = {{"1/90000", 90000}, {"1001/30000", 30}, {"1/1000000", 1000000}, {"1/12800", 12800}, {"1/44100", 44100}};
  for (const auto& c : scales) {
    auto r = ComputeTimeScale(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_EQ(ComputeTimeScale("").error().message(), "invalid fraction format");
  EXPECT_EQ(ComputeTimeScale("1/0").error().message(), "division by zero");
  // 0/1 turns into 1/0 on the way.
  EXPECT_EQ(ComputeTimeScale("0/1").error().message(), "division by zero");
}

TEST(SixDecimals, PrintsLikePercentF) {
  EXPECT_EQ(SixDecimals(12.5), "12.500000");
  // Rounds to zero but keeps its minus sign, as printf does.
  EXPECT_EQ(SixDecimals(-0.0000004), "-0.000000");
  EXPECT_EQ(SixDecimals(601.39), "601.390000");
  EXPECT_EQ(SixDecimals(1e300).size(), 301u + 7u);  // every digit, not cut at a buffer's end
}

TEST(ClampFraction, HoldsWithinZeroAndOne) {
  EXPECT_EQ(ClampFraction(0.25), 0.25);
  EXPECT_EQ(ClampFraction(3.01), 1);
  EXPECT_EQ(ClampFraction(-0.5), 0);
  // NaN compares false with both bounds, so a plain pair of comparisons would let it through.
  EXPECT_EQ(ClampFraction(std::nan("")), 0);
}
