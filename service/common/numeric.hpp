// Small numeric helpers shared by the whole service: rounding, fraction texts
// as the prober prints them ("30000/1001"), standard frame rates and time scales.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/common/error.hpp"

namespace vellmark::common {

// Rounds to `places` decimal places, half away from zero. The number is first
// multiplied by 10^places in double precision, so 1.005 to 2 places gives 1
// (the product is 100.49999999999999), 0.125 gives 0.13 and -0.125 gives -0.13.
double RoundTo(double num, int places);

// A number printed with six decimals, as printf's "%f" does (12.5 gives
// "12.500000"); the form of times and levels in messages and ffmpeg arguments.
std::string SixDecimals(double v);

// A progress fraction held within 0 ... 1: ffmpeg may report a processed time
// past a duration that was only estimated, and a fraction that is not a number
// (nothing measured yet) counts as 0.
double ClampFraction(double fraction);

// "n/d" as a number. Failures: "invalid fraction format" (not exactly one "/"),
// "invalid numerator: <reason>", "invalid denominator: <reason>",
// "division by zero". The reasons are the number reader's own texts, such as
// `strconv.ParseFloat: parsing "x": invalid syntax`.
Result<double> FractionToFloat(std::string_view fraction);

// "n/d" turned into "d/n", each side printed in its shortest exact form:
// plain (90000, 0.5) unless its decimal exponent is below -4 or at least 6,
// then with a signed two-digit exponent (1e+06, 1e-05). Same checks and
// messages as FractionToFloat; only the denominator is tested for 0, so "0/5"
// gives "5/0".
Result<std::string> FractionToReciprocal(std::string_view fraction);

// The standard frame rate nearest to an `avg_frame_rate` text: above 120 the
// rate cut to an integer, else the nearest of 1, 2, 10, 15, 20, 24, 25, 30, 45,
// 48, 50, 60, 100, 120 (a tie goes to the smaller entry). Fraction failures are
// passed up unchanged.
Result<int64_t> ComputeStdFPS(std::string_view avgFrameRate);
// The same for a rate already read as a number.
Result<int64_t> NearestStdFPS(double fps);

// Ticks per second of a `time_base` text ("1/90000" gives 90000, "1001/30000"
// gives 30): the reciprocal as a number, rounded half away from zero.
Result<int64_t> ComputeTimeScale(std::string_view timeBase);

// `avg_frame_rate` as a number (FractionToFloat).
Result<double> ComputeFPS(std::string_view avgFrameRate);

// A double printed the way the fraction helpers print it (see FractionToReciprocal);
// infinities print as "+Inf" and "-Inf", not-a-number as "NaN".
std::string FormatFloatV(double v);

}  // namespace vellmark::common
