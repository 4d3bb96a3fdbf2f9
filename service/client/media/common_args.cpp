#include "service/client/media/common_args.hpp"

#include <cmath>

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;

const std::vector<int64_t> aacSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};
const std::vector<int64_t> mp3SampleRates = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

void Tally::add(const std::string& text) {
  for (auto& e : entries_) {
    if (e.first == text) {
      ++e.second;
      return;
    }
  }
  entries_.emplace_back(text, 1);
}

std::string Tally::most() const {
  const std::pair<std::string, int64_t>* best = nullptr;
  for (const auto& e : entries_) {
    if (!best || e.second > best->second) best = &e;
  }
  return best ? best->first : std::string();
}

int64_t findNearestSampleRate(int64_t rate, const std::vector<int64_t>& table) {
  if (table.empty()) return rate;
  int64_t best = table[0];
  double best_dist = std::fabs(static_cast<double>(rate) - static_cast<double>(best));
  for (int64_t entry : table) {
    double d = std::fabs(static_cast<double>(rate) - static_cast<double>(entry));
    if (d < best_dist) {
      best = entry;
      best_dist = d;
    }
  }
  return best;
}

std::pair<std::string, int64_t> NormalizeAudioArgs(const std::string& codecName, const std::string& sampleFmt,
                                                   int64_t sampleRate) {
  if (codecName == "aac") return {"fltp", findNearestSampleRate(sampleRate, aacSampleRates)};
  if (codecName == "mp3") {
    bool keep = sampleFmt == "s32p" || sampleFmt == "s16p" || sampleFmt == "fltp";
    return {keep ? sampleFmt : "fltp", findNearestSampleRate(sampleRate, mp3SampleRates)};
  }
  if (codecName == "flac") {
    bool keep = sampleFmt == "s32" || sampleFmt == "s16";
    return {keep ? sampleFmt : "s32", sampleRate};
  }
  return {sampleFmt, sampleRate};
}

namespace {

// Greatest audio facts over a list, as both computations keep them.
struct AudioMax {
  int64_t sample_rate = 0;
  std::string sample_fmt;
  int64_t bit_rate = 0;
  int64_t channels = 0;

  void add(const common::AudioStream& a) {
    if (a.sample_rate > sample_rate) {
      sample_rate = a.sample_rate;
      sample_fmt = a.sample_fmt;
    }
    if (a.bit_rate > bit_rate) bit_rate = a.bit_rate;
    if (a.channels > channels) channels = a.channels;
  }
};

}  // namespace

Result<CommonAudioArgs> ComputeCommonAudioArgs(std::span<const Media> mediaList) {
  Tally codecs;
  AudioMax max;
  for (const Media& m : mediaList) {
    if (m.type != common::MediaTypeAudio) {
      return Error::msg("can't perform compute common audio args on a non-audio media");
    }
    if (m.info.audioStreams.empty()) return Error::msg("audio media has no audio streams");
    const auto& a = m.info.audioStreams.front();
    codecs.add(a.codec_name);
    max.add(a);
  }
  CommonAudioArgs out;
  out.CodecName = codecs.most();
  auto [fmt, rate] = NormalizeAudioArgs(out.CodecName, max.sample_fmt, max.sample_rate);
  out.BitRate = max.bit_rate;
  out.Channels = max.channels;
  out.SampleRate = rate;
  out.SampleFmt = fmt;
  return out;
}

Result<CommonVideoArgs> ComputeCommonVideoArgs(std::span<const Media> mediaList) {
  Tally codecs, pix_fmts, color_spaces, audio_codecs;
  double max_fps = 0;
  int64_t max_bv = 0;
  bool has_audio = false;
  AudioMax audio;
  for (const Media& m : mediaList) {
    if (m.type != common::MediaTypeVideo) {
      return Error::msg("can't perform compute common video args on a non-video media");
    }
    if (m.info.videoStreams.empty()) return Error::msg("video media has no video streams");
    const auto& v = m.info.videoStreams.front();
    codecs.add(v.codec_name);
    pix_fmts.add(v.pix_fmt);
    color_spaces.add(v.color_space);
    if (v.fps > max_fps) max_fps = v.fps;
    if (v.bit_rate > max_bv) max_bv = v.bit_rate;
    if (!m.info.audioStreams.empty()) {
      has_audio = true;
      const auto& a = m.info.audioStreams.front();
      audio_codecs.add(a.codec_name);
      audio.add(a);
    }
  }

  CommonVideoArgs out;
  out.CodecName = codecs.most();
  // A 10-bit source decides the pixel format (and with it HEVC) whatever the majority.
  bool ten_bit = false;
  for (const auto& [fmt, count] : pix_fmts.entries()) {
    if (fmt.ends_with("10le")) {
      out.PixFmt = fmt;
      ten_bit = true;
      break;
    }
  }
  if (!ten_bit) out.PixFmt = pix_fmts.most();
  if (out.PixFmt.ends_with("10le")) out.CodecName = "hevc";
  out.ColorSpace = color_spaces.most();

  out.Ext = ".mp4";
  for (const Media& m : mediaList) {
    if (m.info.videoStreams.front().codec_name == out.CodecName) {
      out.Ext = m.original.ext;
      break;
    }
  }

  // Rates are small numbers; the bound only keeps a corrupt value from overflowing.
  out.FPS = max_fps < 1e15 ? static_cast<int64_t>(std::trunc(max_fps)) : 0;
  out.BV = max_bv;
  out.HasAudio = has_audio;
  if (has_audio) {
    out.AudioCodecName = audio_codecs.most();
    if (out.CodecName == "hevc" || out.CodecName == "h264") out.AudioCodecName = "aac";
    auto [fmt, rate] = NormalizeAudioArgs(out.AudioCodecName, audio.sample_fmt, audio.sample_rate);
    out.SampleFmt = fmt;
    out.SampleRate = rate;
    out.Channels = audio.channels;
    out.BA = audio.bit_rate;
  }
  return out;
}

}  // namespace vellmark::media
