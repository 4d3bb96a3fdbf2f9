/*
 * Chooses encoders and file extensions that fit together, from fixed lists and name prefixes
 * alone; nothing here runs ffmpeg or opens a file. fitVideoExt settles the container for a video
 * encoder. fitAudio checks a codec against both the encoder list and the container's list, falls
 * back to AAC, and builds the encoder arguments for the outcome.
 */
#include "service/client/media/fit.hpp"

#include <algorithm>

#include "service/client/media/common_args.hpp"

namespace vellmark::media {

namespace {

bool starts_with_any(const std::string& s, std::initializer_list<const char*> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const char* p) { return s.starts_with(p); });
}

bool is_pcm(const std::string& codec) { return codec.starts_with("pcm_"); }

// Containers by the audio codecs ffmpeg 5.1 writes into them.
bool container_takes(const std::string& ext, const std::string& codec) {
  static const std::vector<std::string> mp4 = {"aac", "mp3", "ac3", "eac3", "alac", "opus", "vorbis", "mp2"};
  static const std::vector<std::string> mov = {"aac", "mp3", "ac3", "eac3", "alac", "vorbis", "mp2", "wmav2"};
  static const std::vector<std::string> webm = {"opus", "vorbis"};
  auto in = [&](const std::vector<std::string>& list) { return std::find(list.begin(), list.end(), codec) != list.end(); };
  // Extensions are compared exactly, with the dot and in lower case; another spelling falls
  // through to the final `true`.
  if (ext == ".mp4" || ext == ".m4a") return in(mp4);
  if (ext == ".mov") return in(mov) || codec == "pcm_s16le" || codec == "pcm_s24le" || codec == "pcm_s16be" ||
                            codec == "pcm_s24be";
  if (ext == ".webm") return in(webm);
  // Other containers (".mkv") take every codec we encode.
  return true;
}

}  // namespace

bool encoderFitsWebM(const std::string& videoEncoder) {
  // Matching by prefix lets "libvpx" cover "libvpx-vp9" as well.
  return starts_with_any(videoEncoder, {"av1_", "vp9_", "vp8_", "libvpx", "libaom", "libsvtav1", "librav1e"});
}

std::string fitVideoExt(const std::string& ext, const std::string& videoEncoder) {
  if (ext == ".webm" && !encoderFitsWebM(videoEncoder)) return ".mp4";
  return ext;
}

bool hasAudioEncoder(const std::string& codec) {
  // A codec added here whose encoder has another name also needs a branch in audioEncoderArgs,
  // which otherwise passes the codec name on as the encoder.
  static const std::vector<std::string> known = {"aac",  "mp3",    "ac3",   "eac3",      "alac",     "flac",
                                                 "opus", "vorbis", "wmav2", "pcm_s16le", "pcm_s24le", "pcm_s16be",
                                                 "pcm_s24be"};
  return std::find(known.begin(), known.end(), codec) != known.end();
}

std::vector<std::string> audioEncoderArgs(const std::string& codec) {
  if (codec == "mp3") return {"-c:a", "libmp3lame"};
  if (codec == "vorbis") return {"-c:a", "libvorbis"};
  // The native Opus encoder takes the decoder's planar float samples; it is
  // marked experimental.
  if (codec == "opus") return {"-c:a", "opus", "-strict", "-2"};
  return {"-c:a", codec};
}

AudioFit fitAudio(const std::string& codec, const std::string& sampleFmt, int64_t sampleRate, const std::string& ext) {
  AudioFit fit;
  // Both tests are needed: "flac" has an encoder but is not listed for ".mp4", while ".mkv" takes
  // any name, even "dts", which the encoder list lacks. Both cases end in AAC; "flac" into ".mkv"
  // keeps its codec, format and rate.
  if (hasAudioEncoder(codec) && container_takes(ext, codec)) {
    fit.codec = codec;
    fit.sampleFmt = sampleFmt;
    fit.sampleRate = sampleRate;
  } else {
    fit.codec = "aac";
    auto [fmt, rate] = NormalizeAudioArgs("aac", sampleFmt, sampleRate);
    fit.sampleFmt = fmt;
    fit.sampleRate = rate;
    fit.changed = codec != "aac";
  }
  fit.args = audioEncoderArgs(fit.codec);
  return fit;
}

}  // namespace vellmark::media
