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
  // Frames are numbered from time 0, so stretches that meet leave no gap and no double: 30 fps up
  // to 7 s ends with frame 209 at 6.967 s, and 15 fps from 7 s starts with frame 105 at exactly 7
  // s. lround absorbs products that land just beside a whole number.
  for (long n = std::lround(from * rate); n < std::lround(to * rate); ++n) {
    double t = static_cast<double>(n) / rate;
    // Imitates a coarse clock: with a tick of 0.001, 60 fps gives 0, 17, 33 and 50 ms, so the
    // steps switch between 16 and 17 ms.
    if (tick > 0) t = std::round(t / tick) * tick;
    times.push_back(t);
  }
}

// Each block builds frame times and names the rate expected from them. Several sit just on one
// side of a limit in the header, so changing kSteadyFrames, kSteadySeconds, kHighestSteadyRate or
// kClockRounding can turn them over.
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
    // 210 + 105 + 180 frames in 20 s average 24.75, so the 30 has to come from one of the fast
    // stretches.
    Case c{"phone: 30, 15 from 7 s to 14 s, 30", {}, 30};
    stretch(c.times, 30, 0, 7);
    stretch(c.times, 15, 7, 14);
    stretch(c.times, 30, 14, 20);
    cases.push_back(c);
  }
  {
    // The average is 310 frames in 20 s, 15.5. The ten idle frames are too few to be a steady
    // stretch themselves.
    Case c{"screen recording: 1 fps for 10 s, then 30", {}, 30};
    stretch(c.times, 1, 0, 10);
    stretch(c.times, 30, 10, 20, 0.001);
    cases.push_back(c);
  }
  {
    // The fast part has 30 frames, enough for kSteadyFrames, so it is its length of half a second
    // that rules it out.
    Case c{"60 fps for half a second in 30: too short to count", {}, 30};
    stretch(c.times, 30, 0, 2);
    stretch(c.times, 60, 2, 2.5);
    stretch(c.times, 30, 2.5, 4);
    cases.push_back(c);
  }
  {
    // Twelve frames: too few as well as too short.
    Case c{"120 fps for a tenth of a second in 30", {}, 30};
    stretch(c.times, 30, 0, 2);
    stretch(c.times, 120, 2, 2.1);
    stretch(c.times, 30, 2.1, 4);
    cases.push_back(c);
  }
  // Slow motion: a second or more at 120 or 240 fps is kept frame for frame.
  for (double rate : {60.0, 120.0, 240.0}) {
    for (double lasts : {0.95, 1.0, 1.05, 3.0}) {
      // A second exactly still counts: 60 frames with a mean step of 1/60 s last 1.0 s, while 57
      // frames last 0.95 s and do not.
      const bool counts = lasts >= 1.0;
      Case c{std::to_string(static_cast<int>(rate)) + " fps for " + std::to_string(lasts) + " s in 30", {},
             counts ? rate : 30};
      stretch(c.times, 30, 0, 2);
      const long slow = std::lround(lasts * rate);
      // Written out without stretch so that the 30 fps part can resume exactly one fast step after
      // the last fast frame, for every length tried.
      for (long n = 0; n < slow; ++n) c.times.push_back(2 + static_cast<double>(n) / rate);
      // 30 fps again from the slow-motion stretch's end.
      for (int n = 0; n < 60; ++n) c.times.push_back(2 + static_cast<double>(slow) / rate + n / 30.0);
      cases.push_back(c);
    }
  }
  {
    // A step of 4.17 ms reads as 4 or 5 ms. The 5 is off by 0.83 ms, right at a fifth of the step,
    // so the allowance for the clock is what keeps the run together.
    Case c{"240 fps for 2 s in milliseconds (Matroska), 30 around it", {}, 240};
    stretch(c.times, 30, 0, 1, 0.001);
    stretch(c.times, 240, 1, 3, 0.001);
    stretch(c.times, 30, 3, 4, 0.001);
    cases.push_back(c);
  }
  {
    Case c{"120 fps slow motion alone", {}, 120};
    stretch(c.times, 120, 0, 3);
    cases.push_back(c);
  }
  // Bursts: a recorder that hands on each second's 20 frames at once, 2 ms or
  // 1 ms apart, has no steady stretch (its average rate stands).
  for (double gap : {0.002, 0.001}) {
    for (double tick : {0.0, 0.001}) {
      // Twenty frames are enough for kSteadyFrames, but at 2 ms apart they last 0.04 s, and the
      // long gap to the next second ends the run.
      Case c{"20 frames " + std::to_string(gap) + " s apart once a second, clock " + std::to_string(tick), {}, 0};
      for (int second = 0; second < 20; ++second) {
        for (int k = 0; k < 20; ++k) {
          const double t = second + k * gap;
          c.times.push_back(tick > 0 ? std::round(t / tick) * tick : t);
        }
      }
      cases.push_back(c);
    }
  }
  {
    // Each 2 s period holds 45 evenly spaced frames, which last 1.5 s and count, and a burst of
    // 0.04 s, which does not.
    Case c{"bursts of 20 frames 2 ms apart between 1.5 s of 30 fps", {}, 30};
    for (int period = 0; period < 10; ++period) {
      stretch(c.times, 30, 2 * period, 2 * period + 1.5);
      for (int k = 0; k < 20; ++k) c.times.push_back(2 * period + 1.5 + k * 0.002);
    }
    cases.push_back(c);
  }
  {
    Case c{"a hiccup of 16 frames 0.1 ms apart in 30 fps", {}, 30};
    stretch(c.times, 30, 0, 10);
    for (int k = 0; k < 16; ++k) c.times.push_back(10 + k * 0.0001);
    // Starts at 1 because the hiccup already holds the frame at 10 s.
    for (int n = 1; n < 300; ++n) c.times.push_back(10 + n / 30.0);
    cases.push_back(c);
  }
  // Backlogs: a capture that stalls, then flushes the frames it held a few
  // milliseconds apart. However long the flush, it is faster than any
  // recording; a short one at a recording's rate doesn't last.
  for (double gap : {0.001, 0.002, 0.003, 0.004}) {
    // The gaps mean 1000, 500, 333 and 250 fps. Even the slowest is above 240 fps with its 1 %
    // allowance (242.4), so the flush is refused although it can last for seconds.
    Case c{"30 fps, a 30 s stall flushed " + std::to_string(gap) + " s apart, 30 fps", {}, 30};
    stretch(c.times, 30, 0, 5);
    // 900 frames held: they last 0.9 to 3.6 s.
    for (int k = 0; k < 900; ++k) c.times.push_back(35 + k * gap);
    const double resume = c.times.back() + 1 / 30.0;
    for (int n = 0; n < 150; ++n) c.times.push_back(resume + n / 30.0);
    cases.push_back(c);
  }
  {
    // Ninety frames, 3 s at 30 fps. At 200 fps they stay under the highest rate, so only their
    // 0.45 s rules them out.
    Case c{"30 fps, a 3 s stall flushed at 200 fps for half a second, 30 fps", {}, 30};
    stretch(c.times, 30, 0, 5);
    for (int k = 0; k < 90; ++k) c.times.push_back(8 + k * 0.005);
    const double resume = c.times.back() + 1 / 30.0;
    for (int n = 0; n < 150; ++n) c.times.push_back(resume + n / 30.0);
    cases.push_back(c);
  }
  {
    Case c{"idle at 1 fps for 10 s, then 30 fps for just a second (Matroska)", {}, 30};
    stretch(c.times, 1, 0, 10);
    stretch(c.times, 30, 10, 11, 0.001);
    cases.push_back(c);
  }
  {
    // 27 frames last 0.9 s, and the idle part has just 10 frames, so neither stretch counts.
    Case c{"idle at 1 fps for 10 s, then 30 fps for 0.9 s: none", {}, 0};
    stretch(c.times, 1, 0, 10);
    stretch(c.times, 30, 10, 10.9);
    cases.push_back(c);
  }
  {
    // The steps alternate between 1/30 and 2/30 s around a mean of 0.05 s. Each is off by 0.0167
    // s, more than a fifth of the mean (0.01) plus the clock's 0.0015.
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
  {
    Case c{"20 frames of 30 fps: shorter than a second", {}, 0};
    stretch(c.times, 30, 0, 20 / 30.0);
    cases.push_back(c);
  }
  {
    // From first to last frame only 0.967 s pass. The stretch counts because its length is frames
    // times mean step, 30 times 1/30 s.
    Case c{"30 frames of 30 fps: a second", {}, 30};
    stretch(c.times, 30, 0, 1);
    cases.push_back(c);
  }
  cases.push_back({"two frames", {0, 1 / 30.0}, 0});
  cases.push_back({"one frame", {0}, 0});
  cases.push_back({"no frame", {}, 0});
  // The tolerance is 0.2 % of the rate, 0.06 at 30 fps. The tiny constant keeps it above zero
  // where 0 is expected.
  for (const auto& c : cases) EXPECT_NEAR(SteadyRate(c.times), c.want, c.want * 0.002 + 1e-9) << c.label;
}

// Half a frame at 30 fps is 16.7 ms and at 60 fps 8.3 ms; one step shorter than that is enough for
// true.
TEST(ComesInBursts, FramesCloserThanHalfAFrameOfTheResult) {
  struct Case {
    std::string label;
    std::vector<double> times;
    double rate;
    bool want;
  };
  std::vector<Case> cases;
  {
    Case c{"even 30 fps at 30", {}, 30, false};
    stretch(c.times, 30, 0, 2);
    cases.push_back(c);
  }
  {
    Case c{"59.94 fps in milliseconds at 60", {}, 60, false};
    stretch(c.times, 60000.0 / 1001, 0, 2, 0.001);
    cases.push_back(c);
  }
  {
    // The rate changes, but the steps of 33 and 67 ms are both longer than 16.7 ms: uneven does
    // not mean bursts.
    Case c{"phone: 30, then 15, at 30", {}, 30, false};
    stretch(c.times, 30, 0, 2);
    stretch(c.times, 15, 2, 4);
    cases.push_back(c);
  }
  {
    // Unrounded, each step would be exactly half a frame. The millisecond clock turns some steps
    // into 16 ms, which falls below 16.7 ms.
    Case c{"60 fps in milliseconds at 30", {}, 30, true};
    stretch(c.times, 60, 0, 1, 0.001);
    cases.push_back(c);
  }
  {
    Case c{"a burst of two frames 2 ms apart at 30", {}, 30, true};
    stretch(c.times, 30, 0, 1);
    c.times.push_back(c.times.back() + 0.002);
    cases.push_back(c);
  }
  {
    Case c{"a hiccup of 16 frames 0.1 ms apart at 30", {}, 30, true};
    stretch(c.times, 30, 0, 1);
    for (int k = 1; k < 16; ++k) c.times.push_back(1 + k * 0.0001);
    cases.push_back(c);
  }
  {
    // At a rate of 0 there is no frame length to take half of, so the answer has to be false
    // however close the frames are.
    Case c{"frames 2 ms apart at no rate", {0, 0.002, 0.004}, 0, false};
    cases.push_back(c);
  }
  // With fewer than two frames there is no step to compare.
  cases.push_back({"one frame", {0}, 30, false});
  cases.push_back({"no frame", {}, 30, false});
  for (const auto& c : cases) EXPECT_EQ(ComesInBursts(c.times, c.rate), c.want) << c.label;
}

}  // namespace
}  // namespace vellmark::dimension
