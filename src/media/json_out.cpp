/*
 * Turns single values into JSON text by appending to a string the caller owns, so that larger
 * objects can be built piece by piece. Each append writes one complete value and leaves the commas
 * and brackets around it to the caller; string_list supplies its own.
 */
#include "src/media/json_out.hpp"

#include <charconv>
#include <cmath>

#include "src/media/answer.hpp"

namespace morvane::json_out {

void append_string(std::string& out, std::string_view raw) {
  const std::string s = is_valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative
    // and pass the test for control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const double mag = std::fabs(v);
  // Zero is named apart because its magnitude lies below 1e-5; negative zero comes out as -0.0.
  if (v == 0 || (mag >= 1e-5 && mag < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    out += text;
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  out += text.substr(0, e);
  out.push_back('e');
  std::string_view exp = text.substr(e + 1);
  // to_chars writes a sign and at least two exponent digits, so 1e+16 becomes 1e16 and 1.5e-07
  // becomes 1.5e-7.
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  if (!exp.empty() && exp[0] == '-') {
    out.push_back('-');
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += exp;
}

void append_uint(std::string& out, uint64_t v) { out += std::to_string(v); }
void append_int(std::string& out, int64_t v) { out += std::to_string(v); }

std::string string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    append_string(out, items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace morvane::json_out
