// The video-on-picture tool: places one imported video, scaled to a chosen
// size, at a chosen position on a background picture and renders the result
// at the frame size the page asks for (the picture scaled to cover it and cut
// around its centre).
//
// Route "/overlay/video-on-image/deliver-media" binds DeliverMedia. The import
// route is the shared import step (check::VideoOnImageCreateAssets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
// frame held. Its frames and the video's both put on the result's grid
// ("fps") lost the frames of a video whose frame times jitter by a few
// milliseconds (two frames rounded onto one instant: a phone's or a screen
// recorder's 30 fps clip ended short, a 120 fps one lost its last frame).
// A picture that plays is therefore sampled at the video's own frames (see
// FilterGraph): the result has the frames it has over a still picture.
struct PictureClock {
  int64_t rate = 25;          // the result's frames per second
  double videoStart = 0;      // the video's first frame, seconds on ffmpeg's clock
  int64_t pictureFrames = 1;  // frames of the picture as ffmpeg reads it
  // A picture that repeats (its input looped): the frames and the length of
  // one play as its file gives them (PictureFile). ffmpeg starts each play one
  // average frame after the last frame's start, not after that frame's own
  // delay; each play is put back at its own time. 0: its times are kept.
  int64_t playFrames = 0;
  double playSeconds = 0;
};

// Whether the picture plays: it has several frames and the result a rate.
bool PlaysPicture(const PictureClock& clock);

// The filters that put the picture on the result's clock.
// A still picture: its one frame, labelled with the result's rate, on a clock
// of microseconds, shown from the video's first frame on (a moment after it,
// so that rounding never puts it before). Empty where the image input already
// is that clock (25 frames a second, a video that starts at 0).
// A picture that plays: made 8-bit 4:2:0 without alpha (as the overlay took
// it as its base), on a clock of microseconds, its frames at their own times
// counted from the video's first frame, play after play (PlayTimes); its
// first frame from the clock's start on, so that the video's first frame
// always has the picture under it.
std::string PictureTiming(const PictureClock& clock);

// The "setpts" expression of a picture that plays (quoted for the graph):
// each frame at its time in the file plus `clock.videoStart`; where the
// picture repeats (playFrames > 1, playSeconds > 0), frame N of the input
// belongs to play k = floor(N / playFrames), which starts k * playSeconds
// after the first: its time is its time on ffmpeg's clock less where ffmpeg
// started that play (read at the play's first frame), plus where the play
// starts. The first frame is put at the clock's start (0) at the latest.
std::string PlayTimes(const PictureClock& clock);

// The filter graph: the picture (input 0) scaled to cover width x height, cut
// to it around its centre, square pixels, on the clock of `clock`; the video
// (input 1) scaled to videoWidth x videoHeight and laid over it at (videoX,
// videoY). The caller passes even frame sides. Numbers only. `rateFilter`,
// when not empty (a slow picture's, dimension::VideoGroups), follows the
// video's scaling.
// Under a picture that plays the video drives the result: a frame of the
// frame's size made from each frame of the video ("pad" of a 2 x 2 copy, on
// the video's clock of microseconds) takes the picture's frame of its instant
// ("blend" with the bottom layer's pixels only, which copies them; the
// picture's last frame is held after its end), and the video is laid over
// it; the video's end ends the result (the overlay's "shortest"). Each frame
// of the result is then made once, at the video's frame's own time, as over a
// still picture, and the output's rate puts it on the grid as there.
std::string FilterGraph(int64_t width, int64_t height, int64_t videoWidth, int64_t videoHeight, int64_t videoX,
                        int64_t videoY, const std::string& rateFilter = {}, const PictureClock& clock = {});

// What the background picture's file holds, read before the render
// (ReadPicture).
struct PictureFile {
  // Frames of its picture (its first video stream) as ffmpeg reads it, counted
  // among the first kPicturePacketsRead packets: more than one for an animated
  // GIF or APNG (or a video saved under a picture's name), which then plays.
  int64_t frames = 1;
  std::string format;  // the prober's format name ("gif", "apng", "png_pipe", ...)
  // How often its frames play (0: without end), as its file says: an APNG's
  // "acTL" chunk; an animated GIF's loop extension (a loop count N: N more
  // times; none: once). 1 for any other picture.
  int64_t plays = 1;
  // Streams besides its picture (the sound of a video saved under a picture's
  // name): the video's sound is then mapped by name, and nothing of the
  // picture but its picture is taken (neither its tags nor its chapters).
  bool otherStreams = false;
  // One play of a picture that repeats (plays != 1), read from all its
  // packets (PlayOf): its frames, and its length from its first frame's start
  // to the end of its last frame's own delay. 0 when not read.
  int64_t playFrames = 0;
  double playSeconds = 0;
};

// One play of a picture, read from the prober's JSON of its first picture
// stream's packets ("streams": its "time_base"; "packets": "pts" and
// "duration" in ticks of it): the number of packets, and the time from the
// earliest start to the latest end of a packet. A packet without a duration
// lasts the average step of the others (what ffmpeg gives it when looping).
// Nothing when the text cannot be read, holds fewer than two packets, a
// packet without a time, or no length.
struct Play {
  int64_t frames = 0;
  double seconds = 0;
};
std::optional<Play> PlayOf(std::string_view probeJson);

// Packets the prober reads of the picture to tell a still from one that plays
// and to decode its first frames.
inline constexpr int64_t kPicturePacketsRead = 64;

// The input options of a picture that plays, so that it repeats as its file
// says: the input looped ("-stream_loop", plays - 1, or -1 without end), which
// keeps every play's frames at their times. (ffmpeg's GIF reader, asked to
// loop, puts a frame of its own between the plays, 10 ms long and at times a
// whole frame; its APNG reader loops a picture of one play too, and does not
// end after a count.) A still picture, and one that plays once: none.
std::vector<std::string> PictureInputArgs(const PictureFile& picture);

// The whole ffmpeg argument list (without "-hide_banner"): hw, the picture's
// input options (PictureInputArgs), "-i" picture, "-i" video,
// "-filter_complex" graph, when the picture has other streams the sound's
// choice ("-map" "1:a:0", the video's first sound, or "-an" for a video
// without sound) and "-map_metadata:g" "-1" "-map_chapters" "1" (no file's
// tags, the video's chapters), cv, tagv, ba, quality or bv, fps, output, "-y".
// `picturePath` is the path ffmpeg reads the picture from; `videoStart` the
// video's first frame on ffmpeg's clock (the picture is shown from it on, at
// the rate of the "-r" group).
std::vector<std::string> BuildArgs(const common::Media& video, const DeliverMediaRequest& req,
                                   const dimension::VideoGroups& groups, const std::string& picturePath,
                                   const std::string& outputPath, double videoStart = 0,
                                   const PictureFile& picture = {});

// Reads the picture at `picturePath` (the path ffmpeg reads; `shownPath` is
// the one messages name) with the prober, decoding its first packets, and the
// plays its file gives (ApngPlays, GifLoops); a picture that repeats has all
// its packets read for the length of one play (PlayOf; where they cannot be
// read, its plays keep ffmpeg's times). A file that is no picture ffmpeg can read fails with
// "background picture cannot be read: <shownPath> (<why>)": one the prober
// cannot open, one without a picture stream, one whose picture decodes to no
// frame (an empty or cut GIF; an animated WebP, which ffmpeg's WebP decoder
// does not read, is named as such). Other failures of the prober are returned
// unchanged.
common::Result<PictureFile> ReadPicture(const std::string& picturePath, const std::string& shownPath);

// How much of a picture's file its loop count is looked for in.
inline constexpr size_t kPictureHeadRead = 64 * 1024;

// The plays an APNG's "acTL" chunk gives (0: without end), read from the
// file's first kPictureHeadRead bytes (each chunk passed by its length);
// nothing for a file that is no APNG, has no such chunk before its image data,
// or is cut before it.
std::optional<int64_t> ApngPlays(const std::string& path);

// The loop count of a GIF's "NETSCAPE2.0" (or "ANIMEXTS1.0") application
// extension (0: without end), looked for among the file's blocks in its first
// kPictureHeadRead bytes (each block passed by its sizes); nothing for a file
// that is no GIF, has no such extension there, or is cut before it.
std::optional<int64_t> GifLoops(const std::string& path);

// Whether the file is a WebP whose header marks it animated (the "VP8X"
// chunk's animation flag).
bool IsAnimatedWebp(const std::string& path);

// The picture's part of the delivered name: the last element of imagePath
// with every "." replaced by "_".
std::string ImageName(std::string_view imagePath);

// The extension under which the picture is handed to ffmpeg: the picture's
// own, lower case, letters and digits only (at most 8), with its dot; empty
// when it has none.
std::string PictureExt(std::string_view imagePath);

// Whether frames at `times` (in order) hold one of them longer than one and a
// half frames at `rate` somewhere: a phone's stretch at half its rate, a
// screen recording that idles. Under a picture that plays, such a video
// (without a rate filter of its own) is put on the grid of the result's rate
// ("fps") by DeliverVideo, so that the picture goes on playing where the
// video holds a frame; a video whose frame times only jitter keeps them.
bool HoldsFrames(const std::vector<double>& times, int64_t rate);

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
