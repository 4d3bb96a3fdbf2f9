#include "service/common/numeric.hpp"

#include <cstdio>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace vellmark::common {

namespace {

// Quotes a text the way the number reader's messages show it: "..." with
// quotes, backslashes and control characters escaped.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

bool iequals_prefix(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Whether the whole text is a number in the reader's syntax: an optional sign,
// then "inf", "infinity" or (unsigned only) "nan" in any letter case, or
// decimal digits with at most one point and an optional exponent ("e", sign,
// digits), or "0x" with hexadecimal digits, at most one point and a mandatory
// "p" exponent.
bool valid_float_syntax(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  bool sign = false;
  if (s[0] == '+' || s[0] == '-') {
    sign = true;
    i = 1;
  }
  std::string_view rest = s.substr(i);
  if (iequals_prefix(rest, "inf") || iequals_prefix(rest, "infinity")) return true;
  if (!sign && iequals_prefix(rest, "nan")) return true;

  bool hex = false;
  if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    hex = true;
    i += 2;
  }
  auto is_digit = [&](char c) {
    if (c >= '0' && c <= '9') return true;
    return hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  };
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (is_digit(c)) {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return false;
  if (i == s.size()) return !hex;  // a hexadecimal mantissa needs its exponent
  char e = s[i];
  if (hex ? (e != 'p' && e != 'P') : (e != 'e' && e != 'E')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool exp_digits = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    exp_digits = true;
  }
  return exp_digits;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Reads a double the way the rest of the toolchain's number reader does: the
// syntax above; a value too large for a double is "value out of range" (a
// value too small becomes 0 or a subnormal number without a failure).
Result<double> parse_float(std::string_view s) {
  std::string text(s);
  auto fail = [&](const char* why) {
    return Error::msg("strconv.ParseFloat: parsing " + quote(text) + ": " + why);
  };
  if (!valid_float_syntax(s)) return fail("invalid syntax");
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, c_locale());
  if (end != text.c_str() + text.size()) return fail("invalid syntax");
  if (errno == ERANGE && std::isinf(v)) return fail("value out of range");
  return v;
}

// Splits "n/d" into its two parts, or fails with "invalid fraction format".
Result<std::pair<double, double>> parse_fraction(std::string_view fraction) {
  size_t slash = fraction.find('/');
  if (slash == std::string_view::npos || fraction.find('/', slash + 1) != std::string_view::npos) {
    return Error::msg("invalid fraction format");
  }
  auto num = parse_float(fraction.substr(0, slash));
  if (!num) return Error::msg("invalid numerator: " + num.error().message());
  auto den = parse_float(fraction.substr(slash + 1));
  if (!den) return Error::msg("invalid denominator: " + den.error().message());
  if (*den == 0) return Error::msg("division by zero");
  return std::pair<double, double>{*num, *den};
}

// Rounds half away from zero to an integer; fails when the value has no int64 form.
Result<int64_t> round_to_int(double v) {
  double r = std::round(v);
  if (!std::isfinite(r) || r < -9223372036854775808.0 || r >= 9223372036854775808.0) {
    return Error::msg("number out of range: " + FormatFloatV(v));
  }
  return static_cast<int64_t>(r);
}

}  // namespace

std::string SixDecimals(double v) {
  // A large number has as many digits before the point as its size asks for.
  const int n = std::snprintf(nullptr, 0, "%f", v);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%f", v);
  return out;
}

double ClampFraction(double fraction) {
  if (!(fraction > 0)) return 0;  // also not-a-number
  return fraction < 1 ? fraction : 1;
}

double RoundTo(double num, int places) {
  double factor = std::pow(10.0, places);
  return std::round(num * factor) / factor;
}

std::string FormatFloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  int exp = e == std::string::npos ? 0 : std::atoi(sci.c_str() + e + 1);
  if (v != 0 && (exp < -4 || exp >= 6)) return sci;  // "1e+06", "1.5e-05"
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<double> FractionToFloat(std::string_view fraction) {
  auto parts = parse_fraction(fraction);
  if (!parts) return parts.error();
  return parts->first / parts->second;
}

Result<std::string> FractionToReciprocal(std::string_view fraction) {
  auto parts = parse_fraction(fraction);
  if (!parts) return parts.error();
  return FormatFloatV(parts->second) + "/" + FormatFloatV(parts->first);
}

Result<double> ComputeFPS(std::string_view avgFrameRate) { return FractionToFloat(avgFrameRate); }

Result<int64_t> ComputeStdFPS(std::string_view avgFrameRate) {
  auto raw = FractionToFloat(avgFrameRate);
  if (!raw) return raw.error();
  return NearestStdFPS(*raw);
}

Result<int64_t> NearestStdFPS(double fps) {
  if (fps > 120) {
    if (fps >= 9223372036854775808.0) return Error::msg("frame rate out of range: " + FormatFloatV(fps));
    // The nearest whole rate: slow motion written at 240 fps averages 239.9
    // when its frame times jitter, and a result made at 239 fps would drop a
    // frame every second or so.
    return static_cast<int64_t>(std::llround(fps));
  }
  static constexpr int64_t kStandard[] = {1, 2, 10, 15, 20, 24, 25, 30, 45, 48, 50, 60, 100, 120};
  int64_t best = kStandard[0];
  double bestDiff = std::fabs(fps - static_cast<double>(kStandard[0]));
  for (int64_t candidate : kStandard) {
    double diff = std::fabs(fps - static_cast<double>(candidate));
    if (diff < bestDiff) {
      best = candidate;
      bestDiff = diff;
    }
  }
  return best;
}

Result<int64_t> ComputeTimeScale(std::string_view timeBase) {
  auto reciprocal = FractionToReciprocal(timeBase);
  if (!reciprocal) return reciprocal.error();
  auto scale = FractionToFloat(*reciprocal);
  if (!scale) return scale.error();
  return round_to_int(*scale);
}

}  // namespace vellmark::common
