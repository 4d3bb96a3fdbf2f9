/*
 * Turns the JSON text of a silence job into a typed request, or into the first error met on the
 * way. The three parsers share one path: send::ParseRequest yields the object, then the fields are
 * read in a fixed order into a local request that is returned only when all reads succeed. That
 * order decides which key an error names when several are bad. Nested parts go through two
 * helpers, one for the settings object and one for the clip list.
 */
#include "service/client/remove/silence/request.hpp"

#include <nlohmann/json.hpp>

#include "service/client/send/request.hpp"

namespace vellmark::silence {

using common::Error;
using common::Result;
using common::Status;

namespace {

// The value under `key` when it is an object; nullptr when missing or null.
Result<const nlohmann::json*> nestedObject(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  if (!it->is_object()) {
    return Error::msg("cannot read \"" + std::string(key) + "\": expected an object, found " + send::KindName(*it));
  }
  // Points into `obj` rather than copying, so the parsed message must outlive the use of the
  // result.
  return &*it;
}

// Fills a local list and moves it to `out` only after the last item has been read, so a bad item
// leaves `out` as it was.
Status readClips(const nlohmann::json& obj, std::vector<Clip>& out) {
  auto it = obj.find("clips");
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return Error::msg("cannot read \"clips\": expected a list, found " + send::KindName(*it));
  std::vector<Clip> clips;
  clips.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const auto& item = (*it)[i];
    Clip c;
    // A null item still takes its place as a default Clip: [null, {"start": 2}] gives two clips,
    // the second starting at 2.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Error::msg("cannot read \"clips\": item " + std::to_string(i) + " is not an object but " +
                          send::KindName(item));
      }
      Status err;
      if (!err) err = send::ReadNumber(item, "start", c.start);
      if (!err) err = send::ReadNumber(item, "duration", c.duration);
      if (!err) err = send::ReadBool(item, "keep", c.keep);
      if (err) return Error::wrap("cannot read \"clips\": item " + std::to_string(i) + ": ", *err);
    }
    clips.push_back(c);
  }
  out = std::move(clips);
  return std::nullopt;
}

}  // namespace

Result<DetectSilenceRequest> ParseDetectSilenceRequest(std::string_view message) {
  auto obj = send::ParseRequest(message);
  if (!obj) return obj.error();
  DetectSilenceRequest req;
  if (auto err = send::ReadString(*obj, "assetId", req.assetId)) return *err;
  if (auto err = send::ReadInt(*obj, "soundtrackIndex", req.soundtrackIndex)) return *err;
  auto args = nestedObject(*obj, "args");
  if (!args) return args.error();
  if (const nlohmann::json* a = *args) {
    Args& s = req.args;
    // The braced list needs a single pair type, so only fields of the same type fit here; the bool
    // is read on its own below.
    for (auto [key, field] : {std::pair{"level", &s.level}, std::pair{"paddingLeft", &s.paddingLeft},
                              std::pair{"paddingRight", &s.paddingRight},
                              std::pair{"minSilenceDuration", &s.minSilenceDuration}}) {
      if (auto err = send::ReadNumber(*a, key, *field)) return Error::wrap("cannot read \"args\": ", *err);
    }
    if (auto err = send::ReadBool(*a, "onlyTrimEnds", s.onlyTrimEnds)) return Error::wrap("cannot read \"args\": ", *err);
  }
  return req;
}

Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message) {
  auto obj = send::ParseRequest(message);
  if (!obj) return obj.error();
  DeliverMediaRequest req;
  if (auto err = send::ReadString(*obj, "outputDirPath", req.outputDirPath)) return *err;
  if (auto err = send::ReadString(*obj, "assetId", req.assetId)) return *err;
  if (auto err = readClips(*obj, req.clips)) return *err;
  if (auto err = send::ReadBool(*obj, "accurate", req.accurate)) return *err;
  return req;
}

Result<DeliverClipsRequest> ParseDeliverClipsRequest(std::string_view message) {
  auto obj = send::ParseRequest(message);
  if (!obj) return obj.error();
  DeliverClipsRequest req;
  if (auto err = send::ReadString(*obj, "outputDirPath", req.outputDirPath)) return *err;
  if (auto err = send::ReadString(*obj, "assetId", req.assetId)) return *err;
  if (auto err = readClips(*obj, req.clips)) return *err;
  // A flag that fails to read discards the clips already collected, since only the error is
  // returned.
  if (auto err = send::ReadBool(*obj, "flat", req.flat)) return *err;
  return req;
}

}  // namespace vellmark::silence
