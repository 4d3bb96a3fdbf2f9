/*
 * Works out one set of audio and video target settings for files about to be joined, and fits
 * sample formats and rates to what a codec or encoder takes. The two compute functions make one
 * pass over the records, counting names in Tally objects and keeping maxima in AudioMax. Only then
 * do they pick the codec, because NormalizeAudioArgs applies that codec's rules to the gathered
 * maxima. EncoderFormats, by contrast, is keyed by encoder name and feeds the two Fit functions.
 * Apart from the constant tables nothing is shared between calls.
 */
#include "service/client/media/common_args.hpp"

#include <algorithm>
#include <cmath>

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;

const std::vector<int64_t> aacSampleRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                             22050, 16000, 12000, 11025, 8000,  7350};
// Order matters on ties, since findNearestSampleRate keeps the earlier entry: 46050 is 1950 away
// from both 44100 and 48000 and gives 44100 here, but 48000 from the AAC table.
const std::vector<int64_t> mp3SampleRates = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

void Tally::add(const std::string& text) {
  // A linear scan keeps the entries in first-met order, which both the tie rule of most() and the
  // 10-bit search in ComputeCommonVideoArgs rely on.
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
    // The comparison must stay strict: with >= a later text of equal count would replace the first
    // one.
    if (!best || e.second > best->second) best = &e;
  }
  return best ? best->first : std::string();
}

int64_t findNearestSampleRate(int64_t rate, const std::vector<int64_t>& table) {
  // An empty table means no restriction, and the guard also protects the read of table[0] below.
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
  // AAC gets fltp whatever the source format was; only the rate depends on the input.
  if (codecName == "aac") return {"fltp", findNearestSampleRate(sampleRate, aacSampleRates)};
  if (codecName == "mp3") {
    bool keep = sampleFmt == "s32p" || sampleFmt == "s16p" || sampleFmt == "fltp";
    return {keep ? sampleFmt : "fltp", findNearestSampleRate(sampleRate, mp3SampleRates)};
  }
  if (codecName == "flac") {
    bool keep = sampleFmt == "s32" || sampleFmt == "s16";
    // FLAC keeps the rate as it is; a format other than s16 or s32, such as fltp, becomes s32.
    return {keep ? sampleFmt : "s32", sampleRate};
  }
  // Other codecs: the encoder that writes them brings these to what it takes (PlanAudio).
  return {sampleFmt, sampleRate};
}

EncoderAudioFormats EncoderFormats(const std::string& encoder) {
  // PCM encoders take one packed (or, for the planar ones, planar) format given by their name.
  if (encoder.starts_with("pcm_")) {
    std::string fmt;
    // Matching by prefix covers the byte-order and planar variants of a name at once. The result
    // is the format handed to the encoder, not the stored width: pcm_s24le takes s32.
    if (encoder.starts_with("pcm_s8") || encoder.starts_with("pcm_u8")) {
      fmt = "u8";
    } else if (encoder.starts_with("pcm_s16") || encoder.starts_with("pcm_u16") || encoder == "pcm_alaw" ||
               encoder == "pcm_mulaw" || encoder == "pcm_vidc") {
      fmt = "s16";
    } else if (encoder.starts_with("pcm_s24") || encoder.starts_with("pcm_u24") || encoder.starts_with("pcm_s32") ||
               encoder.starts_with("pcm_u32")) {
      fmt = "s32";
    } else if (encoder.starts_with("pcm_f32")) {
      fmt = "flt";
    } else if (encoder.starts_with("pcm_f64")) {
      fmt = "dbl";
    } else if (encoder.starts_with("pcm_s64")) {
      fmt = "s64";
    }
    // A PCM name that matched no branch is treated like an unknown encoder, so callers leave
    // format and rate unchanged.
    if (fmt.empty()) return {};
    if (encoder.ends_with("_planar")) fmt += "p";
    return {{fmt}, {}};
  }
  struct Row {
    const char* encoder;
    std::vector<std::string> fmts;
    std::vector<int64_t> rates;
  };
  static const std::vector<Row> rows = {
      {"aac", {"fltp"}, aacSampleRates},
      {"libmp3lame", {"s32p", "fltp", "s16p"}, mp3SampleRates},
      {"flac", {"s16", "s32"}, {}},
      {"alac", {"s32p", "s16p"}, {}},
      {"libvorbis", {"fltp"}, {}},
      {"vorbis", {"fltp"}, {}},
      {"libopus", {"s16", "flt"}, {48000, 24000, 16000, 12000, 8000}},
      {"opus", {"fltp"}, {48000}},
      {"ac3", {"fltp"}, {48000, 44100, 32000}},
      {"ac3_fixed", {"s32p"}, {48000, 44100, 32000}},
      {"eac3", {"fltp"}, {48000, 44100, 32000}},
      {"mp2", {"s16"}, {44100, 48000, 32000, 22050, 24000, 16000}},
      {"mp2fixed", {"s16"}, {44100, 48000, 32000, 22050, 24000, 16000}},
      {"libtwolame", {"flt", "fltp", "s16", "s16p"}, {}},
      {"wmav1", {"fltp"}, {}},
      {"wmav2", {"fltp"}, {}},
      {"adpcm_ms", {"s16"}, {}},
      {"adpcm_ima_wav", {"s16p"}, {}},
  };
  for (const auto& r : rows) {
    // The match is exact, and an empty list in a row means that the encoder sets no limit there.
    if (encoder == r.encoder) return {r.fmts, r.rates};
  }
  return {};
}

namespace {

// The format without its planar mark ("fltp" -> "flt").
std::string packedOf(const std::string& fmt) { return fmt.ends_with("p") ? fmt.substr(0, fmt.size() - 1) : fmt; }

// Bits of a sample, floats ranked above integers of their width.
int depthOf(const std::string& fmt) {
  const std::string base = packedOf(fmt);
  if (base == "u8") return 8;
  if (base == "s16") return 16;
  if (base == "s32") return 32;
  // These are ranks, not bit counts: 33 places flt just above s32, so a request for flt is not met
  // by s32, while a request for s32 may be met by flt.
  if (base == "flt") return 33;
  if (base == "s64") return 64;
  if (base == "dbl") return 65;
  // An unknown format ranks lowest, so every format passes the depth test in FitSampleFormat and
  // the shallowest is chosen.
  return 0;
}

}  // namespace

std::string FitSampleFormat(const std::string& encoder, const std::string& sampleFmt) {
  const auto taken = EncoderFormats(encoder).sampleFmts;
  if (taken.empty() || std::find(taken.begin(), taken.end(), sampleFmt) != taken.end()) return sampleFmt;
  for (const auto& f : taken) {
    // Only the sample layout differs here, so no depth is lost: s16p for libopus gives s16.
    if (packedOf(f) == packedOf(sampleFmt)) return f;
  }
  // The smallest depth that holds the samples, else the deepest there is.
  const int want = depthOf(sampleFmt);
  const std::string* best = nullptr;
  for (const auto& f : taken) {
    // Takes the shallowest format that is deep enough, whatever the list order: u8 for alac first
    // meets s32p, then settles on s16p.
    if (depthOf(f) >= want && (!best || depthOf(f) < depthOf(*best))) best = &f;
  }
  if (best) return *best;
  for (const auto& f : taken) {
    // Reached when every format is shallower than the samples: dbl for libmp3lame gives fltp, rank
    // 33, over s32p and s16p.
    if (!best || depthOf(f) > depthOf(*best)) best = &f;
  }
  return best ? *best : taken.front();
}

int64_t FitSampleRate(const std::string& encoder, int64_t sampleRate) {
  const auto rates = EncoderFormats(encoder).sampleRates;
  if (rates.empty()) return sampleRate;
  // For libopus, 44100 becomes 48000, which is 3900 away against 20100 for 24000.
  return findNearestSampleRate(sampleRate, rates);
}

namespace {

// Greatest audio facts over a list, as both computations keep them.
struct AudioMax {
  int64_t sample_rate = 0;
  std::string sample_fmt;
  int64_t bit_rate = 0;
  int64_t channels = 0;

  void add(const common::AudioStream& a) {
    // The format travels with the highest rate, and the first stream at that rate decides it. Bit
    // rate and channels are maximised separately, so the result may mix facts of several files.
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
  // The majority codec may differ from the one that supplied the format: two FLAC files at 44100
  // s16 and one AAC file at 48000 fltp give flac, s32 and 48000.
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
    // A NaN rate fails this comparison and is passed over. The maximum is later truncated to a
    // whole number, so 29.97 becomes 29.
    if (v.fps > max_fps) max_fps = v.fps;
    if (v.bit_rate > max_bv) max_bv = v.bit_rate;
    // Files without sound are accepted and simply have no vote on the audio settings; one file
    // with sound is enough to set HasAudio.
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
  // The first 10-bit format met wins, even over a more frequent one: three yuv420p files and one
  // yuv420p10le give yuv420p10le.
  for (const auto& [fmt, count] : pix_fmts.entries()) {
    if (fmt.ends_with("10le")) {
      out.PixFmt = fmt;
      ten_bit = true;
      break;
    }
  }
  if (!ten_bit) out.PixFmt = pix_fmts.most();
  // This must come before the extension is chosen, which compares each file's codec with the final
  // one.
  if (out.PixFmt.ends_with("10le")) out.CodecName = "hevc";
  out.ColorSpace = color_spaces.most();

  out.Ext = ".mp4";
  for (const Media& m : mediaList) {
    // The first file already in the target codec lends its extension. If 10-bit input forces hevc
    // and no file is hevc, .mp4 stays. Reading front() relies on the loop above having rejected
    // records without a video stream.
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
    // The override precedes normalisation so that the AAC rules apply: a PCM majority at 192000
    // s16 beside h264 video ends as aac, fltp and 96000.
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
