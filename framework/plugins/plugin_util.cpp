/*
 * Reads typed arguments out of a call's JSON and writes JSON back as text or channel events. The
 * readers look a key up through field and report a wrong value through bad, so their messages
 * share one form. An empty result means the error text is set and the caller can refuse with it.
 */
#include "framework/plugins/plugin_util.hpp"

namespace framework::plugins {

std::string to_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Treats null like a missing key. The pointer refers into the object passed in, so it must not
// outlive it.
const nlohmann::json* field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The type must be named at the call, since no parameter reveals it.
template <class T>
std::optional<T> bad(std::string* error, const char* key, const char* what) {
  if (error) *error = std::string("invalid args: `") + key + "` must be " + what;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> text_arg(const nlohmann::json& args, const char* key, std::string* error) {
  auto* v = field(args, key);
  if (!v || !v->is_string()) return bad<std::string>(error, key, "a string");
  return v->get<std::string>();
}

std::optional<bool> bool_arg(const nlohmann::json& args, const char* key, std::string* error) {
  auto* v = field(args, key);
  if (!v || !v->is_boolean()) return bad<bool>(error, key, "a boolean");
  return v->get<bool>();
}

std::optional<long long> int_arg(const nlohmann::json& args, const char* key, std::string* error) {
  auto* v = field(args, key);
  // A number written with a fraction, such as 3.0, is parsed as floating point and refused.
  if (!v || !v->is_number_integer()) return bad<long long>(error, key, "an integer");
  return v->get<long long>();
}

std::optional<bool> opt_bool(const nlohmann::json& obj, const char* key, bool fallback, std::string* error) {
  auto* v = field(obj, key);
  // Only absence gives the fallback; a present value of the wrong type is an error, so a mistyped
  // option is not silently ignored.
  if (!v) return fallback;
  if (!v->is_boolean()) return bad<bool>(error, key, "a boolean");
  return v->get<bool>();
}

std::optional<std::string> opt_text(const nlohmann::json& obj, const char* key, const std::string& fallback,
                                    std::string* error) {
  auto* v = field(obj, key);
  if (!v) return fallback;
  if (!v->is_string()) return bad<std::string>(error, key, "a string");
  return v->get<std::string>();
}

// The length counts bytes, and the ranges are plain ASCII, so accented letters are refused.
bool valid_channel(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '/' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> channel_arg(const nlohmann::json& args, std::string* error) {
  auto name = text_arg(args, "onEvent", error);
  // text_arg has already filled in the error here.
  if (!name) return std::nullopt;
  if (!valid_channel(*name)) {
    if (error) *error = "invalid args: `onEvent` is not a valid event name";
    return std::nullopt;
  }
  return name;
}

void send_on_channel(App* app, const std::string& channel, const std::string& kind, const nlohmann::json& data) {
  if (!app) return;
  nlohmann::json msg = {{"event", kind}, {"data", data}};
  app->emit(channel, to_json(msg));
}

}  // namespace framework::plugins
