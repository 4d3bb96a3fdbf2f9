#include "service/client/send/request.hpp"

#include <cmath>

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
