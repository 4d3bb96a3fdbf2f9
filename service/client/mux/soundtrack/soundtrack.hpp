// The soundtrack tool: changes the sound of one imported video. It mutes it,
// replaces its sound with overlay audio, or mixes overlay audio into it.
//
// The overlay audio is one or more imported audio records, in playing order.
// Several are first transcoded to common settings (any cover picture dropped)
// and joined into one file; the result is then trimmed to the video's length
// when it is at least as long, else looped or padded with silence up to it,
// and set to the requested volume, all inside the render's filter graph.
//
// Route "/mux/soundtrack/deliver-media" binds DeliverMedia. The import routes
// are the shared import step (check::SoundtrackCreateAssets for the videos,
// check::SoundtrackCreateAudioAssets for the overlay audio).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/client/media/common_args.hpp"
#include "service/client/modify/dimension/deliver.hpp"
#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::soundtrack {

using dimension::ProgressFn;

// The delivery request. Missing keys keep their zero values (so a request
// without `volume` lays the overlay audio silent, as it asks for gain 0).
struct DeliverMediaRequest {
  std::string outputDirPath;                      // folder that receives the result
  std::string assetId;                            // stored record of the video
  bool muteOriginal = false;                      // drop the video's own sound
  bool overlayAudio = false;                      // lay overlay audio under the video
  std::vector<std::string> overlayAudioAssetIds;  // stored audio records, playing order
  bool loop = false;                              // repeat short overlay audio instead of padding it
  double volume = 0;                              // linear gain of the overlay audio
};

common::Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message);

enum class Mode {
  Mute,     // the video without any audio stream
  Replace,  // the video's picture with the prepared overlay audio alone
  Mix,      // the video's sound and the prepared overlay audio together
};

// The mode of a request on a video:
//   overlay off, mute on                         -> Mute
//   overlay off, mute off                        -> "no operation specified"
//   overlay on, mute on (or video without sound) -> Replace
//   overlay on, mute off, video with sound       -> Mix
// Overlay on without any overlay record is refused ("no overlay audio media:
// ..."), so that nothing runs on a missing input.
common::Result<Mode> ChooseMode(bool overlayAudio, bool muteOriginal, bool videoHasSound, size_t overlayCount);

// A number as C's "%f" prints it in the "C" locale: fixed, six digits after
// the point ("15.000000"). Independent of the process locale.
std::string FormatDecimal(double value);

// The preparation of the overlay audio (the render's second input, first
// stream "[1:0]"), labelled "[aud]":
//   audio at least as long as the video:  [1:0]atrim=duration=<video>,volume=<v>[aud]
//   shorter, loop:   [1:0]aloop=loop=-1:size=2e+09,atrim=duration=<video>,volume=<v>[aud]
//   shorter, no loop: [1:0]apad=whole_dur=<video>,volume=<v>[aud]
// Every number is formatted here (FormatDecimal); nothing enters as text.
std::string PreparationGraph(double videoDuration, double audioDuration, bool loop, double volume);

// The whole graph of a mode: Replace is the preparation alone; Mix appends
// ";[0:a]apad[own];[own][aud]amix=duration=shortest[aout]": the video's sound
// and the prepared overlay mixed for the video's whole duration (the overlay
// lasts exactly that long; the video's sound, padded with silence, never ends
// before it). Mute has no graph (empty).
std::string FilterGraph(Mode mode, double videoDuration, double audioDuration, bool loop, double volume);

// What one render needs beyond the video's own groups.
struct RenderPlan {
  Mode mode = Mode::Mute;
  std::string audioFilePath;  // overlay input (joined file or the one record's file); empty for Mute
  std::string graph;          // FilterGraph of the mode; empty for Mute
  int64_t audioBitRate = 0;   // "-b:a" of the overlay settings; unused for Mute
};

// The ffmpeg argument list of a render (without "-hide_banner"), in order:
// hw, "-i" video, ["-an"] (Mute), ["-i" overlay], ["-filter_complex" graph],
// ["-map" "0:v" "-map" "[aud]"|"[aout]"], ["-vf" picture filters], cv, tagv,
// ["-b:a" overlay bit rate], quality or bv, fps, ["-shortest"] (Replace),
// output, "-y". The video's own "-b:a" in `groups` is not used. `evenFrame`
// pads a frame of odd width or height to even sides, which the video encoders
// need (ffmpeg::EvenFrameGroup); a slow picture's rate filter follows it
// (dimension::PictureFilterGroup).
std::vector<std::string> BuildArgs(const std::string& videoPath, const dimension::VideoGroups& groups,
                                   const RenderPlan& plan, const std::string& outputPath,
                                   const std::vector<std::string>& evenFrame = {});

// The transcode of one overlay record to the join's settings: the shared audio
// transcode with "-vn" right after the input, so that a cover picture (an MP3's
// APIC frame, an M4A's cover) never enters the audio-only copy.
std::vector<std::string> TranscodeOverlayArgs(const common::Media& media, const media::CommonAudioArgs& args,
                                              const std::string& outputPath);

// Joins two or more overlay records, in order, into one new file of the
// per-run folder ("concat-*"), each first transcoded to the common settings
// ("transcode-*", removed before this returns, whatever the outcome).
// Progress: ((p + i) / n) * 0.5 while transcoding record i of n, then
// 0.5 + 0.5 * q while joining. Failures: "error computing common audio args:
// %w", a transcode's failure unchanged, "error concat audio: %w" for the join.
common::Result<std::pair<std::string, media::CommonAudioArgs>> concatAudio(
    const std::vector<common::Media>& overlays, const ProgressFn& progress);

// Renders the video with the request's sound into a new temporary file
// "mux-soundtrack-*<ext>" of the per-run folder and returns its path.
// Progress over the whole job: joining (several overlay records) 0 to 0.5,
// the render 0.5 + 0.5 * t / video duration, then 1.
// Nothing runs when the record is not a video ("media type is not video"),
// overlay mode meets a video without a positive duration,
// the mode is refused, an input is not an existing regular file, an overlay
// record is not audio or lists no audio stream, or the volume is not a
// finite number.
common::Result<std::string> deliverVideo(const common::Media& video, bool muteOriginal, bool overlayAudio,
                                         const std::vector<common::Media>& overlayAudioMediaList, bool loop,
                                         double volume, const ProgressFn& progress);

// The job handler of "/mux/soundtrack/deliver-media".
void DeliverMedia(send::Conn& conn, std::string_view message);

}  // namespace vellmark::soundtrack
