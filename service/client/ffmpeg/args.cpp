/*
 * Chooses the ffmpeg argument groups for encoding audio and video. For sound, getAudioCLIArgs
 * picks groups from the source codec, and FitAudioToContainer replaces them when the target
 * container cannot hold the result. For pictures, GetVideoArgsHW picks an encoder by the hardware
 * brand registered for the codec and derives the extension from it, and InSourceContainer may then
 * switch back to the source's ending. Audio must therefore be fitted after the final video
 * extension is known. Extensions are compared with their dot and in lower case.
 */
#include "service/client/ffmpeg/args.hpp"

#include <algorithm>
#include <array>

#include "service/client/env/hardware.hpp"

namespace vellmark::ffmpeg {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Audio codecs that ffmpeg writes (without experimental flags) with an encoder of the
// codec's own name.
constexpr std::array kOwnNameEncoders = {
    "aac",          "ac3",          "adpcm_adx",    "adpcm_argo",   "adpcm_ima_alp", "adpcm_ima_amv",
    "adpcm_ima_apm", "adpcm_ima_qt", "adpcm_ima_ssi", "adpcm_ima_wav", "adpcm_ima_ws", "adpcm_ms",
    "adpcm_swf",    "adpcm_yamaha", "alac",         "aptx",         "aptx_hd",       "comfortnoise",
    "dfpwm",        "eac3",         "flac",         "g723_1",       "mp2",           "nellymoser",
    "opus",         "pcm_alaw",     "pcm_bluray",   "pcm_dvd",      "pcm_f32be",     "pcm_f32le",
    "pcm_f64be",    "pcm_f64le",    "pcm_mulaw",    "pcm_s16be",    "pcm_s16be_planar", "pcm_s16le",
    "pcm_s16le_planar", "pcm_s24be", "pcm_s24daud", "pcm_s24le",    "pcm_s24le_planar", "pcm_s32be",
    "pcm_s32le",    "pcm_s32le_planar", "pcm_s64be", "pcm_s64le",   "pcm_s8",        "pcm_s8_planar",
    "pcm_u16be",    "pcm_u16le",    "pcm_u24be",    "pcm_u24le",    "pcm_u32be",     "pcm_u32le",
    "pcm_u8",       "pcm_vidc",     "roq_dpcm",     "tta",          "wavpack",       "wmav1",
    "wmav2",
};

// Codecs whose usable encoder has another name.
struct Renamed {
  // The views point at string literals, so they stay valid for the whole program.
  std::string_view codec, encoder;
};
// Read in both directions: getAudioCLIArgs goes from codec to encoder, written_codec from encoder
// back to codec. An encoder listed twice would be traced back to its first codec.
constexpr std::array kRenamedEncoders = {
    Renamed{"vorbis", "libvorbis"},   Renamed{"adpcm_g722", "g722"},     Renamed{"adpcm_g726", "g726"},
    Renamed{"adpcm_g726le", "g726le"}, Renamed{"gsm", "libgsm"},          Renamed{"gsm_ms", "libgsm_ms"},
    Renamed{"ra_144", "real_144"},    Renamed{"speex", "libspeex"},
};

// The common fallback for both audio functions. It is a fresh set, so options meant for another
// encoder, such as a sample format, cannot slip into it.
AudioCLIArgs aac_args() {
  AudioCLIArgs a;
  a.Ext = InferAudioExt("aac");
  a.CA = {"-c:a", "aac"};
  a.Profile = {"-profile:a", "aac_low"};
  return a;
}

// The codec that `args` writes, in ffmpeg's codec names.
std::string written_codec(const AudioCLIArgs& args, std::string_view source_codec) {
  // Groups without an encoder entry are treated as a stream copy.
  std::string_view enc = args.CA.size() > 1 ? std::string_view(args.CA[1]) : std::string_view("copy");
  if (enc == "copy") return std::string(source_codec);
  // These two encoders are absent from the rename table, so they are mapped by hand. Other names
  // go through it: "libvorbis" gives "vorbis", while "ac3" is not found and stands for itself.
  if (enc == "libmp3lame") return "mp3";
  if (enc == "libopus") return "opus";
  for (const auto& r : kRenamedEncoders) {
    if (r.encoder == enc) return std::string(r.codec);
  }
  return std::string(enc);
}

// Which codec each encoder of the table writes, for the container check.
std::string_view video_codec_of(std::string_view encoder) {
  if (starts_with(encoder, "av1_")) return "av1";
  if (starts_with(encoder, "vp9_")) return "vp9";
  if (starts_with(encoder, "hevc_") || encoder == "libx265") return "hevc";
  // Whatever matches no test above counts as H.264, so an encoder for a further codec needs its
  // own line here or it gets the wrong container.
  return "h264";
}

}  // namespace

std::string InferAudioExt(std::string_view codec) {
  if (codec == "aac" || codec == "alac") return ".m4a";
  if (starts_with(codec, "pcm_") || starts_with(codec, "adpcm_")) return ".wav";
  if (codec == "wmav2") return ".wma";
  if (codec == "vorbis") return ".ogg";
  // For example, "mp3" gives ".mp3" and "ac3" gives ".ac3".
  return "." + std::string(codec);
}

AudioCLIArgs getAudioCLIArgs(std::string_view codecName, std::string_view sampleFmt, std::string_view /*profile*/,
                             bool preferCopy) {
  AudioCLIArgs a;
  a.Ext = InferAudioExt(codecName);
  a.CA = {"-c:a", preferCopy ? std::string("copy") : std::string(codecName)};
  // Overwrites the second entry of CA, which exists because CA was just filled with two.
  auto encoder = [&](std::string_view e) { a.CA[1] = std::string(e); };

  if (codecName == "aac") {
    // Profile and sample format are encoder options, so a copied stream gets none.
    if (!preferCopy) {
      encoder("aac");
      a.Profile = {"-profile:a", "aac_low"};
    }
  } else if (codecName == "mp3") {
    // MP3 is encoded anew even when a copy is preferred; -aq 0 is the best variable bit rate
    // setting of LAME.
    encoder("libmp3lame");
    a.AQ = {"-aq", "0"};
  } else if (codecName == "alac") {
    if (!preferCopy) {
      encoder("alac");
      a.SampleFmt = {"-sample_fmt", std::string(sampleFmt)};
    }
  } else if (codecName == "flac") {
    // Also encoded in both modes; FLAC is lossless, so this costs no quality.
    encoder("flac");
  } else if (codecName == "opus") {
    // ffmpeg marks its own Opus encoder as experimental and refuses it without this option.
    a.Strict = {"-strict", "-2"};
  } else if (codecName == "pcm_s16be") {
    // The extension is ".wav", whose samples are little-endian, so big-endian sound is rewritten
    // at the same width even when a copy is preferred.
    encoder("pcm_s16le");
  } else if (codecName == "pcm_s24be") {
    encoder("pcm_s24le");
  } else if (preferCopy) {
    encoder("copy");
  } else {
    // Re-encoding under the codec's own name works only where ffmpeg has such an encoder.
    bool own = std::find(kOwnNameEncoders.begin(), kOwnNameEncoders.end(), codecName) != kOwnNameEncoders.end();
    // For example, "vorbis" is not an encoder name in the first list and becomes "libvorbis"; a
    // codec found in neither list ends as AAC.
    if (!own) {
      auto r = std::find_if(kRenamedEncoders.begin(), kRenamedEncoders.end(),
                            [&](const Renamed& x) { return x.codec == codecName; });
      if (r != kRenamedEncoders.end()) {
        encoder(r->encoder);
      } else {
        // Replaces the whole result, because the extension has to change to ".m4a" along with the
        // encoder.
        return aac_args();
      }
    }
  }
  return a;
}

AudioCLIArgs FitAudioToContainer(const AudioCLIArgs& args, std::string_view codecName, std::string_view containerExt) {
  // What counts is the codec that will be written, not the source's: a PCM source already set to
  // become AAC passes for ".mp4".
  std::string codec = written_codec(args, codecName);
  bool pcm_like = starts_with(codec, "pcm_") || starts_with(codec, "adpcm_");
  bool refused = false;
  if (containerExt == ".mp4") {
    refused = pcm_like || starts_with(codec, "wma") || codec == "flac";
  } else if (containerExt == ".mov") {
    refused = codec == "flac" || codec == "opus";
  } else if (containerExt == ".webm") {
    refused = codec != "opus" && codec != "vorbis";
  } else if (IsMpegTsExt(containerExt)) {
    // The sound kinds that cameras and broadcasts put into MPEG-TS.
    refused = codec != "aac" && codec != "ac3" && codec != "eac3" && codec != "mp2" && codec != "mp3";
  }
  // Containers without a branch above, such as ".mkv", arrive here with nothing refused.
  if (!refused) return args;
  if (containerExt == ".webm") {
    // WebM takes no AAC: Opus is its usual audio.
    AudioCLIArgs opus;
    opus.Ext = InferAudioExt("opus");
    opus.CA = {"-c:a", "libopus"};
    return opus;
  }
  return aac_args();
}

std::vector<std::string> EvenFrameGroup(int64_t width, int64_t height) {
  if (width % 2 == 0 && height % 2 == 0) return {};
  // Worked for 719x405: ceil(719/2)*2 is 720 and ceil(405/2)*2 is 406. An even side comes out
  // unchanged, and the picture stays at the top left.
  return {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"};
}

VideoArgsHW GetVideoArgsHW(std::string_view ext, std::string_view codecName, std::string_view pixFmt,
                           std::string_view colorSpace) {
  VideoArgsHW r;
  std::string key;
  // Bit depth goes before codec: a 10-bit AV1 source with "yuv420p10le" is handled as 10-bit HEVC.
  if (ends_with(pixFmt, "10le")) {
    key = "hevc_10";
  } else if (codecName == "av1" || codecName == "vp9" || codecName == "hevc") {
    key = std::string(codecName);
  } else {
    key = "h264";
  }
  // The brand is looked up per key, so two codecs on one machine may be served by different
  // hardware.
  std::string brand = env::CodecBrand(key);

  std::string encoder;
  bool tag = false;
  if (brand == env::kBrandNVIDIA) {
    // This is the one branch that also asks for hardware decoding; elsewhere hw stays empty.
    r.hw = {"-hwaccel", "cuda"};
    r.quality = {"-rc", "constqp", "-qp", "17"};
    if (key == "hevc" || key == "hevc_10") {
      encoder = "hevc_nvenc";
      tag = true;
    } else if (key == "av1") {
      encoder = "av1_nvenc";
    } else {
      // VP9 lands here too, as NVENC has no VP9 encoder.
      encoder = "h264_nvenc";
    }
  } else if (brand == env::kBrandAMD) {
    r.quality = {"-qp_p", "17", "-qp_i", "17", "-rc", "cqp"};
    if (key == "hevc" || key == "hevc_10") {
      encoder = "hevc_amf";
      tag = true;
    } else if (key == "av1") {
      encoder = "av1_amf";
    } else {
      encoder = "h264_amf";
    }
  } else if (brand == env::kBrandIntel) {
    if (key == "hevc" || key == "hevc_10") {
      encoder = "hevc_qsv";
      tag = true;
    } else if (key == "av1") {
      encoder = "av1_qsv";
    } else if (key == "vp9") {
      encoder = "vp9_qsv";
    } else {
      encoder = "h264_qsv";
    }
    // The quantizer limits go to these two encoders; for AV1 and VP9 the quality group stays empty
    // and the encoder's defaults apply.
    if (encoder == "h264_qsv" || encoder == "hevc_qsv") {
      r.quality = {"-min_qp_i", "14", "-max_qp_i", "17", "-min_qp_p", "14",
                   "-max_qp_p", "17", "-min_qp_b", "14", "-max_qp_b", "17"};
    }
  } else if (brand == env::kBrandApple) {
    if (key == "hevc") {
      encoder = "hevc_videotoolbox";
      tag = true;
    } else if (key == "hevc_10") {
      // 10-bit HEVC in the BT.2020 colour space goes to the software encoder; other 10-bit sources
      // stay on VideoToolbox.
      encoder = (codecName == "hevc" && colorSpace == "bt2020nc") ? "libx265" : "hevc_videotoolbox";
      tag = true;
    } else {
      encoder = "h264_videotoolbox";
    }
  } else {
    // Software encoding for a brand not matched above. AV1 and VP9 sources become H.264 here.
    r.quality = {"-crf", "17"};
    if (key == "hevc" || key == "hevc_10") {
      encoder = "libx265";
      tag = true;
    } else {
      encoder = "libx264";
    }
  }
  // Both entries are set together; InSourceContainer reads the encoder from the second.
  r.cv = {"-c:v", encoder};
  // Apple players expect HEVC in MP4 and MOV under "hvc1" and may refuse ffmpeg's default tag.
  if (tag) r.tagv = {"-tag:v", "hvc1"};

  // The container keeps the source's kind where the encoder's codec fits in it:
  // .mov takes H.264 and HEVC, .webm takes AV1 and VP9; everything else goes to .mp4.
  std::string_view vcodec = video_codec_of(encoder);
  if (ext == ".mov" && (vcodec == "h264" || vcodec == "hevc")) {
    r.ext = ".mov";
  } else if (ext == ".webm" && (vcodec == "av1" || vcodec == "vp9")) {
    r.ext = ".webm";
  } else {
    r.ext = ".mp4";
  }
  return r;
}

bool IsMpegTsExt(std::string_view ext) { return ext == ".ts" || ext == ".mts" || ext == ".m2ts" || ext == ".m2t"; }

VideoArgsHW InSourceContainer(VideoArgsHW hw, std::string_view sourceExt, std::string_view formatName) {
  // Without a complete encoder group the codec stays empty, no container matches it, and hw is
  // returned unchanged.
  const std::string_view vcodec = hw.cv.size() == 2 ? video_codec_of(hw.cv[1]) : std::string_view();
  bool kept = false;
  // Ending and detected format must both agree, because ffmpeg reports this same format name for
  // WebM files.
  if (sourceExt == ".mkv" && formatName == "matroska,webm") {
    kept = !vcodec.empty();
  } else if (IsMpegTsExt(sourceExt) && formatName == "mpegts") {
    kept = vcodec == "h264" || vcodec == "hevc";
  }
  if (!kept) return hw;
  // For example, an ".mkv" source encoded with hevc_nvenc arrives as ".mp4" with a tag and leaves
  // as ".mkv" without one.
  hw.ext = std::string(sourceExt);
  // "hvc1" names an MP4 sample entry; Matroska and MPEG-TS have none.
  hw.tagv.clear();
  return hw;
}

}  // namespace vellmark::ffmpeg
