// What an output container can hold. The common settings keep a source's own
// codecs where they can, but a container refuses some of them (H.264 in WebM,
// PCM or WMA in MP4) and some codecs have no usable encoder of their own name
// (the native "vorbis" encoder is experimental). These rules pick the nearest
// combination that ffmpeg writes, so a transcode never fails for that reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vellmark::media {

// Whether a video encoder's output may go into a WebM file (VP8, VP9, AV1).
bool encoderFitsWebM(const std::string& videoEncoder);

// The container a video transcode writes: the wished extension, except that
// a ".webm" wish becomes ".mp4" when the encoder's codec cannot go into WebM.
std::string fitVideoExt(const std::string& ext, const std::string& videoEncoder);

// The audio part of a transcode into a container.
struct AudioFit {
  std::string codec;              // codec name as the prober names it ("aac", "opus", ...)
  std::vector<std::string> args;  // "-c:a", the encoder, and any option the encoder needs
  std::string sampleFmt;
  int64_t sampleRate = 0;
  bool changed = false;  // the codec was replaced by AAC
};

// Keeps the codec when the container takes it and ffmpeg has a working
// encoder for it; otherwise AAC, with the sample format and rate AAC takes.
// `ext` is the output extension with its dot.
AudioFit fitAudio(const std::string& codec, const std::string& sampleFmt, int64_t sampleRate, const std::string& ext);

// Whether ffmpeg has a working, non-experimental encoder for an audio codec
// (possibly under another name, "vorbis" -> "libvorbis").
bool hasAudioEncoder(const std::string& codec);
// The encoder arguments for a codec that hasAudioEncoder: "-c:a" and the
// encoder, plus "-strict" "-2" where the encoder needs it.
std::vector<std::string> audioEncoderArgs(const std::string& codec);

}  // namespace vellmark::media
