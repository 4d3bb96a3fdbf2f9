// The video-on-picture tool: places one imported video, scaled to a chosen
// size, at a chosen position on a background picture and renders the result
// at the frame size the page asks for (the picture scaled to cover it and cut
// around its centre).
//
// Route "/overlay/video-on-image/deliver-media" binds DeliverMedia. The import
// route is the shared import step (check::VideoOnImageCreateAssets).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/client/modify/dimension/deliver.hpp"
#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::videoonimage {

// The delivery request; sizes and positions in pixels. Missing keys keep
// their zero values.
struct DeliverMediaRequest {
  std::string outputDirPath;  // folder that receives the result
  std::string assetId;        // stored record of the video
  int64_t width = 0;          // output frame
  int64_t height = 0;
  std::string imagePath;  // background picture (not imported)
  int64_t videoWidth = 0;  // size of the video layer
  int64_t videoHeight = 0;
  int64_t videoX = 0;  // top-left corner of the video layer in the frame
  int64_t videoY = 0;
};

common::Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message);

// When the picture's frames are shown, on ffmpeg's clock of the inputs: the
// overlay makes one frame of the result for each frame of the picture and,
// once the picture has ended, for each frame of the video, and stamps it on
// the picture's clock, at the picture's rate. The image input is one frame at
// 0 on a clock of 25 ticks a second: a video faster than that had its frames'
// times rounded to 40 ms, so that frames were shown twice and others never
// (60 fps: one in every 12); the result, labelled 25 frames a second, had its
// first frame written twice (the picture ran a frame late); and a video
// starting after 0 (a camera's .mts) began with frames of the picture alone.
// A picture of several frames (an animated GIF) made the result's frames
// alone while it played: the video stood still until the picture's end, and a
// picture longer than the video made the result as long, the video's last
// frame held. Its frames on the result's grid with the video's between them
// showed each video frame a moment late (29.97 fps under a 30 fps grid: the
// first frame twice).
struct PictureClock {
  int64_t rate = 25;          // the result's frames per second
  double videoStart = 0;      // the video's first frame, seconds on ffmpeg's clock
  int64_t pictureFrames = 1;  // frames of the picture as ffmpeg reads it
};

// Whether the picture plays: it has several frames and the result a rate.
bool PlaysPicture(const PictureClock& clock);

// The filters that put the picture on the result's clock.
// A still picture: its one frame, labelled with the result's rate, on a clock
// of microseconds, shown from the video's first frame on (a moment after it,
// so that rounding never puts it before). Empty where the image input already
// is that clock (25 frames a second, a video that starts at 0).
// A picture that plays: its frames at their own times counted from the
// video's first frame, one frame on each frame of the result (rounded to the
// nearest), its last frame held without end.
std::string PictureTiming(const PictureClock& clock);

// The filter graph: the picture (input 0) scaled to cover width x height, cut
// to it around its centre, square pixels, on the clock of `clock`; the video
// (input 1) scaled to videoWidth x videoHeight and laid over it at (videoX,
// videoY). The caller passes even frame sides. Numbers only. `rateFilter`,
// when not empty (a slow picture's, dimension::VideoGroups), follows the
// video's scaling. Under a picture that plays, the video is put on the
// result's frame grid there ("fps", when there is no rate filter) and ends the
// result (the overlay's "shortest"): each frame of the result is then made
// once, from the video's frame of that instant and the picture's.
std::string FilterGraph(int64_t width, int64_t height, int64_t videoWidth, int64_t videoHeight, int64_t videoX,
                        int64_t videoY, const std::string& rateFilter = {}, const PictureClock& clock = {});

// The whole ffmpeg argument list (without "-hide_banner"): hw, "-i" picture,
// "-i" video, "-filter_complex" graph, cv, tagv, ba, quality or bv, fps,
// output, "-y". `picturePath` is the path ffmpeg reads the picture from;
// `videoStart` the video's first frame on ffmpeg's clock (the picture is
// shown from it on, at the rate of the "-r" group); `pictureFrames` the
// picture's frames (PictureFrames).
std::vector<std::string> BuildArgs(const common::Media& video, const DeliverMediaRequest& req,
                                   const dimension::VideoGroups& groups, const std::string& picturePath,
                                   const std::string& outputPath, double videoStart = 0, int64_t pictureFrames = 1);

// The frames of the picture's first stream as ffmpeg reads it (its packets
// counted, nothing decoded): more than one for an animated GIF or APNG; 1 for
// a still picture and where the prober cannot read it (ffmpeg then reports why).
int64_t PictureFrames(const std::string& picturePath);

// The picture's part of the delivered name: the last element of imagePath
// with every "." replaced by "_".
std::string ImageName(std::string_view imagePath);

// The extension under which the picture is handed to ffmpeg: the picture's
// own, lower case, letters and digits only (at most 8), with its dot; empty
// when it has none.
std::string PictureExt(std::string_view imagePath);

// Renders into a new temporary file "overlay-video-on-image-*<ext>" in the
// per-run folder. The picture must be an existing regular file; ffmpeg reads
// it through a link of a plain name in the per-run folder (removed after the
// run), so that nothing in its name is taken as a protocol, an option or an
// image-sequence pattern.
common::Result<std::string> DeliverVideo(const common::Media& video, const DeliverMediaRequest& req,
                                         const dimension::ProgressFn& progress);

// The job handler of "/overlay/video-on-image/deliver-media".
void DeliverMedia(send::Conn& conn, std::string_view message);

}  // namespace vellmark::videoonimage
