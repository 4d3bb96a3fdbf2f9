// Reading a job's request message.
//
// Requests are JSON objects. A key that is missing or null leaves the field at
// its zero value (empty text, 0, false, empty list); a value of the wrong type
// is a failure, and so is a number with a fraction where an integer is wanted.
// The failure texts are what a workflow puts after
// "error unmarshaling upstream message: ".
//
//   auto req = send::ParseCreateAssetsRequest(message);
//   if (!req) return fail(common::Error::wrap("error unmarshaling upstream message: ", req.error()));
//
// Workflows with requests of their own build on ParseRequest and the Read* helpers:
//
//   auto obj = send::ParseRequest(message);
//   if (!obj) ...;
//   std::string assetId;
//   if (auto err = send::ReadString(*obj, "assetId", assetId)) ...;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/common/error.hpp"

namespace vellmark::send {

// The request of every import route.
struct CreateAssetsRequest {
  std::vector<std::string> paths;             // files and folders to import
  std::vector<std::string> importedAssetIds;  // ids of records the page imported earlier
};

common::Result<CreateAssetsRequest> ParseCreateAssetsRequest(std::string_view message);

// Parses the message as JSON. The result is an object; a message that is just
// null gives an empty object (every field keeps its zero value). Anything else
// that is not an object fails, and so does a request with a NUL character in
// any of its texts ("a text holds a NUL character at /outputDirPath"): the
// texts name files and folders, and the system would cut such a name short.
common::Result<nlohmann::json> ParseRequest(std::string_view message);

// Field readers. `obj` is an object from ParseRequest (or an object nested in it).
// A missing or null key leaves `out` as the reader found it; a wrong type
// returns a failure naming the key.
common::Status ReadString(const nlohmann::json& obj, std::string_view key, std::string& out);
common::Status ReadStringList(const nlohmann::json& obj, std::string_view key, std::vector<std::string>& out);
common::Status ReadBool(const nlohmann::json& obj, std::string_view key, bool& out);
common::Status ReadInt(const nlohmann::json& obj, std::string_view key, int64_t& out);
common::Status ReadNumber(const nlohmann::json& obj, std::string_view key, double& out);

// The JSON kind of a value as the failures name it: "text", "number", "list", ...
std::string KindName(const nlohmann::json& v);

}  // namespace vellmark::send
