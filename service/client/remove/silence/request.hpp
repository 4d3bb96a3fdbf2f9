// The requests of the silence-removal jobs, read from their one JSON message.
//
// A key that is missing or null keeps its zero value; a value of the wrong
// type makes the whole request unreadable (the failure names the key).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/client/remove/silence/clips.hpp"
#include "service/common/error.hpp"

namespace vellmark::silence {

// "/remove/silence/detect-silence".
struct DetectSilenceRequest {
  std::string assetId;
  int64_t soundtrackIndex = 0;  // entry of the record's `audioCaches`, from 0
  Args args;
};

// "/remove/silence/deliver-media".
struct DeliverMediaRequest {
  std::string outputDirPath;
  std::string assetId;
  std::vector<Clip> clips;
  bool accurate = false;  // frame-exact seeking (AccurateCut) instead of RoughCut
};

// "/remove/silence/deliver-clips".
struct DeliverClipsRequest {
  std::string outputDirPath;
  std::string assetId;
  std::vector<Clip> clips;
  bool flat = false;  // clip files straight into outputDirPath, not into a folder per file
};

common::Result<DetectSilenceRequest> ParseDetectSilenceRequest(std::string_view message);
common::Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message);
common::Result<DeliverClipsRequest> ParseDeliverClipsRequest(std::string_view message);

}  // namespace vellmark::silence
