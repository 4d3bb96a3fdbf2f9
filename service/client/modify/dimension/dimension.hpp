// The frame-size tool: renders one imported video at a new width and height,
// either scaled up and cropped to fill the frame, scaled down onto a blurred,
// enlarged copy of itself, or scaled down and padded with black.
//
// Route "/modify/dimension/deliver-media" binds DeliverMedia. The import route
// is the shared import step (check::ModifyDimensionCreateAssets).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/client/modify/dimension/deliver.hpp"
#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::dimension {

// The delivery request. Missing keys keep their zero values.
struct DeliverMediaRequest {
  std::string outputDirPath;  // folder that receives the result
  std::string assetId;        // stored record of the source video
  int64_t width = 0;          // output frame, pixels
  int64_t height = 0;
  bool blur = false;  // fill the free area with a blurred, enlarged copy
  bool crop = false;  // fill the frame and cut off what sticks out; wins over blur
};

common::Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message);

enum class Mode { Crop, Blur, Pad };

// crop when `crop` is set (whatever `blur` says), else blur when `blur` is
// set, else padding.
Mode ChooseMode(const DeliverMediaRequest& req);

// The filter graph of a mode for a W x H frame (W and H as given; the caller
// passes even sides), ending in square pixels ("setsar=1"). Numbers only:
// nothing from the request enters as text. `rateFilter`, when not empty (a
// slow picture's, VideoGroups), ends every chain that takes one frame at a
// time: the whole graph of crop and padding, each branch before the overlay
// of the backdrop.
std::string FilterGraph(Mode mode, int64_t width, int64_t height, const std::string& rateFilter = {});

// The whole ffmpeg argument list of a render (without "-hide_banner"):
// hw, "-i" source, "-filter_complex" graph (with the groups' rate filter), cv,
// tagv, ba, quality or bv, fps, output, "-y". The frame is the request's size
// with odd sides made even.
std::vector<std::string> BuildArgs(const common::Media& media, const DeliverMediaRequest& req,
                                   const VideoGroups& groups, const std::string& outputPath);

// Renders the record into a new temporary file "modify-dimension-*<ext>" in
// the per-run folder and returns its path. Failures: "media type is not
// video", a refused frame size, the frame-rate reading's failure, a missing
// source (InputNotFoundError), the temporary file's failure, RunFFmpeg's
// failure (all unchanged).
common::Result<std::string> DeliverVideo(const common::Media& media, const DeliverMediaRequest& req,
                                         const ProgressFn& progress);

// The job handler of "/modify/dimension/deliver-media".
void DeliverMedia(send::Conn& conn, std::string_view message);

}  // namespace vellmark::dimension
