/*
 * Reads typed fields out of parsed JSON and gathers failures as text instead of throwing. A Reader
 * method looks its key up through get, checks the JSON type and writes the caller's variable only
 * on success, then returns the reader so that calls can be chained. Because fail keeps the first
 * message, one look at ok() after a chain is enough. Beside it stand a UTF-8 repair for raw text
 * and a parse wrapper that turns the parser's exceptions into an Error.
 */
#include "service/common/json_fields.hpp"

#include <cmath>
#include <limits>

#include "service/common/numeric.hpp"

namespace vellmark::common::jsonfields {

namespace {

// A text found under "size" where an integer is wanted gives "json: cannot unmarshal string into
// field size of type int64".
std::string cannot(const nlohmann::json& v, const char* key, const char* type) {
  return "json: cannot unmarshal " + type_name(v) + " into field " + key + " of type " + type;
}

std::string bad_quoted(std::string_view text, const char* key, const char* type) {
  return "json: invalid use of ,string struct tag, trying to unmarshal \"" + std::string(text) + "\" into field " +
         key + " of type " + type;
}

// "-"? digits, as a 64-bit integer.
bool parse_int_text(std::string_view s, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  // Catches both the empty text and a lone "-".
  if (i == s.size()) return false;
  // The negative side reaches one further, so that the lowest 64-bit value can be read.
  uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 922337203685477580 and the positive
    // limit, d = 7 gives (limit - 7) / 10 = v and passes, while d = 8 gives one less and fails.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negating while still unsigned avoids signed overflow for 9223372036854775808, which has no
  // positive int64_t.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

std::string type_name(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

// Keeps a pointer, not a copy, so the JSON value must outlive the reader. For null or a wrong type
// obj_ stays null and get finds nothing; only the wrong type leaves an error.
Reader::Reader(const nlohmann::json& value) {
  if (value.is_object()) {
    obj_ = &value;
  } else if (!value.is_null()) {
    error_ = "json: cannot unmarshal " + type_name(value) + " into an object";
  }
}

// The pointer leads into the caller's document and is valid only as long as that document is
// unchanged.
const nlohmann::json* Reader::get(const char* key) const {
  if (!obj_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

Reader& Reader::str(const char* key, std::string& out) {
  if (auto* v = get(key)) {
    if (v->is_string()) {
      out = v->get_ref<const std::string&>();
    } else {
      fail(cannot(*v, key, "string"));
    }
  }
  return *this;
}

Reader& Reader::i64(const char* key, int64_t& out) {
  if (auto* v = get(key)) {
    // The unsigned test has to come first, because is_number_integer is true for unsigned values
    // too and the range check would be passed over.
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fail(cannot(*v, key, "int64"));
      } else {
        out = static_cast<int64_t>(u);
      }
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      fail(cannot(*v, key, "int64"));
    }
  }
  return *this;
}

Reader& Reader::f64(const char* key, double& out) {
  if (auto* v = get(key)) {
    if (v->is_number()) {
      double d = v->get<double>();
      if (std::isfinite(d)) {
        out = d;
      } else {
        fail(cannot(*v, key, "float64"));
      }
    } else {
      fail(cannot(*v, key, "float64"));
    }
  }
  return *this;
}

Reader& Reader::boolean(const char* key, bool& out) {
  if (auto* v = get(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      fail(cannot(*v, key, "bool"));
    }
  }
  return *this;
}

Reader& Reader::quoted_i64(const char* key, int64_t& out) {
  if (auto* v = get(key)) {
    // A bare number such as 10 fails here as well: these fields accept only a JSON string.
    if (!v->is_string()) {
      fail(bad_quoted(v->dump(), key, "int64"));
      return *this;
    }
    const auto& s = v->get_ref<const std::string&>();
    if (s == "null") return *this;
    int64_t n = 0;
    if (!parse_int_text(s, n)) {
      fail(bad_quoted(s, key, "int64"));
    } else {
      out = n;
    }
  }
  return *this;
}

Reader& Reader::quoted_f64(const char* key, double& out) {
  if (auto* v = get(key)) {
    if (!v->is_string()) {
      fail(bad_quoted(v->dump(), key, "float64"));
      return *this;
    }
    const auto& s = v->get_ref<const std::string&>();
    if (s == "null") return *this;
    // A number's text begins with a digit or a minus sign.
    if (s.empty() || (s[0] != '-' && (s[0] < '0' || s[0] > '9'))) {
      fail(bad_quoted(s, key, "float64"));
      return *this;
    }
    // The same reader as the fraction helpers use ("1/1" is not a number, so any
    // numerator failure or a second part means the text is no number either).
    auto d = FractionToFloat(s + "/1");
    if (!d || !std::isfinite(*d)) {
      fail(bad_quoted(s, key, "float64"));
    } else {
      out = *d;
    }
  }
  return *this;
}

// Each byte that starts no valid sequence is replaced by itself, so a cut-off E2 82 becomes two
// U+FFFD. As one byte turns into three, the result can outgrow the reserved size.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = b(i);
    size_t n = 0;
    size_t rem = s.size() - i;
    auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = rem >= 2 && cont(1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (rem >= 3 && cont(1) && cont(2) && !(c == 0xE0 && b(i + 1) < 0xA0) && !(c == 0xED && b(i + 1) >= 0xA0)) n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (rem >= 4 && cont(1) && cont(2) && cont(3) && !(c == 0xF0 && b(i + 1) < 0x90) &&
          !(c == 0xF4 && b(i + 1) >= 0x90))
        n = 4;
    }
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<nlohmann::json> parse(std::string_view text) {
  // The whole text must be one JSON value; anything but white space after it is a syntax failure
  // too.
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error::msg(e.what());
  }
}

}  // namespace vellmark::common::jsonfields
