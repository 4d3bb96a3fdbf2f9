// The rate a picture runs at, read from its frame times.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "service/client/modify/dimension/picture_rate.hpp"

namespace vellmark::dimension {
namespace {

// Frames at `rate` from `from` to `to` (not included), each time rounded to a
// multiple of `tick` seconds (0: not rounded), appended to `times`.
void stretch(std::vector<double>& times, double rate, double from, double to, double tick = 0) {
  for (long n = std::lround(from * rate); n < std::lround(to * rate); ++n) {
    double t = static_cast<double>(n) / rate;
    if (tick > 0) t = std::round(t / tick) * tick;
    times.push_back(t);
  }
}

TEST(SteadyRate, TheDensestSteadyStretch) {
  struct Case {
    std::string label;
    std::vector<double> times;
    double want;  // 0: no steady stretch
  };
  std::vector<Case> cases;
  {
    Case c{"even 30 fps", {}, 30};
    stretch(c.times, 30, 0, 4);
    cases.push_back(c);
  }
  {
    Case c{"even 59.94 fps in milliseconds (Matroska)", {}, 60000.0 / 1001};
    stretch(c.times, 60000.0 / 1001, 0, 3, 0.001);
    cases.push_back(c);
  }
  {
    Case c{"phone: 30, 15 from 7 s to 14 s, 30", {}, 30};
    stretch(c.times, 30, 0, 7);
    stretch(c.times, 15, 7, 14);
    stretch(c.times, 30, 14, 20);
    cases.push_back(c);
  }
  {
    Case c{"screen recording: 1 fps for 10 s, then 30", {}, 30};
    stretch(c.times, 1, 0, 10);
    stretch(c.times, 30, 10, 20, 0.001);
    cases.push_back(c);
  }
  {
    Case c{"a burst of 60 fps for half a second in 30", {}, 60};
    stretch(c.times, 30, 0, 2);
    stretch(c.times, 60, 2, 2.5);
    stretch(c.times, 30, 2.5, 4);
    cases.push_back(c);
  }
  {
    Case c{"a burst too short to count", {}, 30};
    stretch(c.times, 30, 0, 2);
    stretch(c.times, 120, 2, 2.1);
    stretch(c.times, 30, 2.1, 4);
    cases.push_back(c);
  }
  {
    Case c{"every third frame left out: no steady stretch", {}, 0};
    for (int n = 0; n < 120; ++n) {
      if (n % 3 != 2) c.times.push_back(n / 30.0);
    }
    cases.push_back(c);
  }
  {
    Case c{"fewer frames than a steady stretch holds", {}, 0};
    stretch(c.times, 30, 0, 0.4);
    cases.push_back(c);
  }
  cases.push_back({"no frame", {}, 0});
  for (const auto& c : cases) EXPECT_NEAR(SteadyRate(c.times), c.want, c.want * 0.002 + 1e-9) << c.label;
}

}  // namespace
}  // namespace vellmark::dimension
