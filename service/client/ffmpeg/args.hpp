// Encoder arguments for every ffmpeg run that writes audio or video.
//
// Pure functions: the video choice reads the encoder table that the start-up filled
// (env::CodecGPUMap) and nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellmark::ffmpeg {

// Appends one group of arguments to an argument list.
inline void AppendGroup(std::vector<std::string>& out, const std::vector<std::string>& group) {
  out.insert(out.end(), group.begin(), group.end());
}

struct AudioCLIArgs {
  std::string Ext;                 // output extension for the codec, with its dot
  std::vector<std::string> CA;     // always "-c:a" and the encoder (or "copy")
  std::vector<std::string> AQ;     // quality
  std::vector<std::string> Strict; // strictness
  std::vector<std::string> SampleFmt;
  std::vector<std::string> Profile;
};

// The extension of an audio-only file holding `codec`: ".m4a" for aac/alac, ".wav"
// for PCM and ADPCM, ".wma" for wmav2, ".ogg" for vorbis, else "." + codec.
std::string InferAudioExt(std::string_view codec);

// The audio encoder and its options for a source codec. `profile` is not used.
// With `preferCopy` the stream is copied wherever that is sound; a codec that
// ffmpeg cannot write under its own name is written with its usual encoder
// (vorbis with libvorbis) or, when there is none, as AAC in ".m4a".
AudioCLIArgs getAudioCLIArgs(std::string_view codecName, std::string_view sampleFmt, std::string_view profile,
                             bool preferCopy);

// The audio groups for writing into a container with extension `containerExt`
// (".mp4", ".mov", ".webm", ".mkv", ".mts", ...). When that container refuses the codec
// that `args` would write (PCM, ADPCM, WMA or FLAC into .mp4; FLAC or Opus into .mov;
// anything but Opus and Vorbis into .webm; anything but AAC, AC-3, E-AC-3, MP2 and MP3
// into MPEG-TS), the audio is re-encoded to AAC instead (Opus for .webm). Matroska
// refuses nothing.
// `codecName` is the source codec the groups were made for.
AudioCLIArgs FitAudioToContainer(const AudioCLIArgs& args, std::string_view codecName, std::string_view containerExt);

struct VideoArgsHW {
  std::string ext;                  // output extension: ".mov", ".webm" or ".mp4"
  std::vector<std::string> hw;      // hardware decoding, placed before the input
  std::vector<std::string> cv;      // "-c:v" and the encoder
  std::vector<std::string> quality; // quantizer / rate-factor options
  std::vector<std::string> tagv;    // "-tag:v", "hvc1" for HEVC, else empty
};

// The video encoder for a source (its lower-cased extension, codec name, pixel
// format and colour space) on the graphics hardware found at start. The extension
// stays ".mov" or ".webm" only where the chosen encoder's codec can go into that
// container; otherwise (and for every other extension) it is ".mp4".
VideoArgsHW GetVideoArgsHW(std::string_view ext, std::string_view codecName, std::string_view pixFmt,
                           std::string_view colorSpace);

// Whether a file ending names an MPEG-TS file (".ts", ".mts", ".m2ts", ".m2t").
bool IsMpegTsExt(std::string_view ext);

// `hw` writing into the source's own container where that container holds the
// encoder's picture: a Matroska source (".mkv", format "matroska,webm") takes
// every encoder's, an MPEG-TS one (an ending of IsMpegTsExt, format "mpegts")
// H.264 and HEVC; the extension is then the source's (lower-cased) ending and
// the MP4 tag is dropped. Any other source gets `hw` as it is.
VideoArgsHW InSourceContainer(VideoArgsHW hw, std::string_view sourceExt, std::string_view formatName);

// The filter group that re-encodes a picture of an odd width or height (an
// MPEG-2 recording 405 lines high): the 4:2:0 encoders refuse odd sizes, so one
// black line or column is added ("-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"); no
// source pixel is lost or resampled. Empty for an even size.
std::vector<std::string> EvenFrameGroup(int64_t width, int64_t height);

}  // namespace vellmark::ffmpeg
