// Strict reading of record fields from parsed JSON (nlohmann::json).
//
// The rules: a missing key or null leaves the field as it is (0 or empty); a
// value of another JSON type fails; an integer field fails for a number with
// a fraction or exponent ("1.5", "1e3") and for one outside the 64-bit range;
// a floating-point field fails for a number that is not finite. Quoted number
// fields (the prober prints some numbers as texts: "duration":"10.5") take a
// text holding the number; any other text ("N/A", "") fails, the text "null"
// leaves the field as it is. Only the first failure is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/common/error.hpp"

namespace vellmark::common::jsonfields {

class Reader {
 public:
  // `value` must be an object or null (null reads as an object without keys).
  explicit Reader(const nlohmann::json& value);

  // The value under `key`, or nullptr when missing or null.
  const nlohmann::json* get(const char* key) const;

  Reader& str(const char* key, std::string& out);
  Reader& i64(const char* key, int64_t& out);
  Reader& f64(const char* key, double& out);
  Reader& boolean(const char* key, bool& out);
  Reader& quoted_i64(const char* key, int64_t& out);
  Reader& quoted_f64(const char* key, double& out);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }

 private:
  const nlohmann::json* obj_ = nullptr;
  std::string error_;
};

// The JSON type name of a value, as the messages name it ("string", "number", ...).
std::string type_name(const nlohmann::json& v);

// Replaces every byte that is not part of valid UTF-8 with U+FFFD, so that text
// from outside (the prober prints tags as they are in the file) always parses.
std::string sanitize_utf8(std::string_view s);

// Parses JSON text; a syntax failure gives the parser's message.
Result<nlohmann::json> parse(std::string_view text);

}  // namespace vellmark::common::jsonfields
