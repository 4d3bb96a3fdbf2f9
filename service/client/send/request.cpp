#include "service/client/send/request.hpp"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace vellmark::send {

using common::Error;
using common::Result;
using common::Status;

std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::string: return "text";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "number";
    default: return "value";
  }
}

namespace {

Error wrong_type(std::string_view key, std::string_view wanted, const nlohmann::json& found) {
  return Error::msg("cannot read \"" + std::string(key) + "\": expected " + std::string(wanted) + ", found " +
                    KindName(found));
}

// The value under `key`, or nullptr when it is missing or null.
const nlohmann::json* lookup(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A key as one step of a JSON pointer ("~" and "/" escaped), with a NUL shown as "\u0000".
std::string pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else if (c == '\0') {
      out += "\\u0000";
    } else {
      out += c;
    }
  }
  return out;
}

// The place of the first text (value or key) that holds a NUL character, as a
// JSON pointer ("/outputDirPath", "/paths/2"); nullopt when there is none.
// Paths go to the system as C strings, which end at a NUL: "/out\u0000x"
// would quietly become "/out". Walked depth first with a stack of its own (a
// request may nest deeper than a thread's stack would allow); the place is
// spelled out only when a NUL is found.
std::optional<std::string> find_nul(const nlohmann::json& root) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (root.is_string()) return has_nul(root.get_ref<const std::string&>()) ? std::optional<std::string>("/") : std::nullopt;
  if (!root.is_structured()) return std::nullopt;

  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator it;
    size_t index = 0;
  };
  std::vector<Frame> stack;
  auto place = [&stack] {
    std::string at;
    for (const Frame& f : stack) {
      at += "/" + (f.container->is_object() ? pointer_token(f.it.key()) : std::to_string(f.index));
    }
    return at;
  };
  stack.push_back({&root, root.cbegin()});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.container->cend()) {
      stack.pop_back();
      if (!stack.empty()) {
        ++stack.back().it;
        ++stack.back().index;
      }
      continue;
    }
    if (f.container->is_object() && has_nul(f.it.key())) return place();
    const nlohmann::json& item = *f.it;
    if (item.is_string() && has_nul(item.get_ref<const std::string&>())) return place();
    if (item.is_structured() && !item.empty()) {
      stack.push_back({&item, item.cbegin()});
      continue;
    }
    ++f.it;
    ++f.index;
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::json> ParseRequest(std::string_view message) {
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(message.begin(), message.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    std::string what = e.what();
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return Error::msg("invalid JSON: " + what);
  }
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return Error::msg("expected a JSON object, found " + KindName(v));
  // Refused before anything runs: no folder is made and no file is read under a cut-off name.
  if (auto at = find_nul(v)) return Error::msg("a text holds a NUL character at " + *at);
  return v;
}

Status ReadString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return wrong_type(key, "a text", *v);
  out = v->get<std::string>();
  return std::nullopt;
}

Status ReadStringList(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out) {
  const auto* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_array()) return wrong_type(key, "a list of texts", *v);
  std::vector<std::string> items;
  items.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const auto& item = (*v)[i];
    if (item.is_null()) {
      items.emplace_back();  // a null item reads as an empty text
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return Error::msg("cannot read \"" + std::string(key) + "\": item " + std::to_string(i) +
                        " is not a text but " + KindName(item));
    }
  }
  out = std::move(items);
  return std::nullopt;
}

Status ReadBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const auto* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) return wrong_type(key, "a boolean", *v);
  out = v->get<bool>();
  return std::nullopt;
}

Status ReadInt(const nlohmann::json& obj, std::string_view key, int64_t& out) {
  const auto* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return std::nullopt;
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return std::nullopt;
    }
    return Error::msg("cannot read \"" + std::string(key) + "\": " + std::to_string(u) + " is out of range");
  }
  // 1.5 (and 1.0, written as a fraction) is not an integer.
  return wrong_type(key, "an integer", *v);
}

Status ReadNumber(const nlohmann::json& obj, std::string_view key, double& out) {
  const auto* v = lookup(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) return wrong_type(key, "a number", *v);
  out = v->get<double>();
  return std::nullopt;
}

Result<CreateAssetsRequest> ParseCreateAssetsRequest(std::string_view message) {
  auto obj = ParseRequest(message);
  if (!obj) return obj.error();
  CreateAssetsRequest req;
  if (auto err = ReadStringList(*obj, "paths", req.paths)) return *err;
  if (auto err = ReadStringList(*obj, "importedAssetIds", req.importedAssetIds)) return *err;
  return req;
}

}  // namespace vellmark::send
