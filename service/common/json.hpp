// The service's JSON output, written the way the pages expect it:
// compact, keys in the order they are written, numbers in their shortest
// form (1, not 1.0; exponent form below 1e-6 and from 1e21 on, as "1e-7" and
// "1e+21"), strings with '<', '>', '&', U+2028 and U+2029 escaped and invalid
// UTF-8 replaced by U+FFFD. A number that is not finite cannot be written: the
// writer then fails with "json: unsupported value: NaN" (or +Inf, -Inf).
//
// Requests are read with nlohmann::json; this writer is for output only.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellmark::common::json {

class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& value(T v) {
    before_value();
    if constexpr (std::is_signed_v<T>) {
      write_int(static_cast<int64_t>(v));
    } else {
      write_uint(static_cast<uint64_t>(v));
    }
    return *this;
  }
  Writer& value(double v);
  Writer& null();
  // A list of texts; an absent list (nullopt) is written as null.
  Writer& value(const std::optional<std::vector<std::string>>& list);
  Writer& value(const std::vector<std::string>& list);
  // Already-encoded JSON, inserted as one value.
  Writer& raw(std::string_view encoded);

  // key(k).value(v) in one call.
  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  // False once a value could not be written (a number that is not finite).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  void write_int(int64_t v);
  void write_uint(uint64_t v);

  std::string out_;
  std::string error_;
  // One entry per open container: true while nothing has been written into it.
  std::vector<bool> first_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with quotes), escaped as described above.
void append_string(std::string& out, std::string_view s);

// The shortest text of a finite double as this writer prints it.
std::string format_number(double v);

}  // namespace vellmark::common::json
