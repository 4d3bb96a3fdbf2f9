#include "service/client/media/output_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "service/client/media/source_span.hpp"
#include "service/common/numeric.hpp"
#include "service/common/probe.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;
using common::Status;

namespace {

// Rounding of the times that ffmpeg and the prober print (microseconds) and of
// time bases: a length this close to its bound is within it.
constexpr double kEpsilon = 0.002;


std::string text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Seconds of one frame at a rate the prober writes as "30000/1001"; 0 when unknown.
double frameOf(const std::string& rate) {
  const auto slash = rate.find('/');
  if (slash == std::string::npos) return 0;
  const double num = std::strtod(rate.substr(0, slash).c_str(), nullptr);
  const double den = std::strtod(rate.substr(slash + 1).c_str(), nullptr);
  return num > 0 && den > 0 ? den / num : 0;
}

}  // namespace

double SamplesPerPacket(const std::string& codec) {
  if (codec == "aac") return 1024;
  if (codec == "mp3" || codec == "mp2") return 1152;
  if (codec == "ac3" || codec == "eac3") return 1536;
  if (codec == "opus") return 960;
  if (codec == "vorbis") return 2048;
  return 4608;  // FLAC's block, and more than PCM packets hold
}

double PacketSeconds(const std::string& codec, double sampleRate) {
  return sampleRate > 0 ? SamplesPerPacket(codec) / sampleRate : 0.1;
}

double SoundEndLoss(const std::string& codec, double sampleRate) {
  double samples = 0;
  if (codec == "mp3" || codec == "mp2") samples = 2500;
  if (codec == "aac") samples = 2112 + 1024;
  if (codec == "opus") return 0.08;  // the pre-skip, counted at 48 kHz whatever the rate
  if (samples == 0) return 0;
  return samples / (sampleRate > 0 ? sampleRate : 44100);
}

double FrameTolerance(double frameSeconds, double spanSeconds) {
  if (!(frameSeconds > 0) || !std::isfinite(frameSeconds)) return 0;
  const double bound = std::max(kMinFrameTolerance, std::min(kMaxFrameTolerance, spanSeconds / 4));
  return std::min(frameSeconds, bound);
}

double PictureSpan(double frameSeconds) {
  const double two = frameSeconds > 0 && std::isfinite(frameSeconds) ? 2 * frameSeconds : 0;
  return std::max(0.1, std::min(two, kMaxFrameTolerance));
}

namespace {

std::string seconds(double v) { return common::SixDecimals(v) + " s"; }

}  // namespace

double ProbedNumber(const nlohmann::json& object, const char* key, double fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return fallback;
  const std::string& text = it->get_ref<const std::string&>();
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() || !std::isfinite(v) ? fallback : v;
}

OutputPlan PlanSpan(const Media& source, double start, double end, const std::string& what, SpanMaking making) {
  OutputPlan plan;
  plan.source = source.original.absPath;
  plan.what = what;
  const SourceExtents ext = ProbeSourceExtents(source);
  const SpanParts parts = PlanSourceSpan(ext, start, end);
  const bool reencoded = making == SpanMaking::Reencoded;
  if (!source.info.videoStreams.empty()) {
    plan.frameSeconds = ext.frameSeconds;
    if (source.videoCount > 0) {
      const StreamPart& v = parts.video;
      plan.videoSeconds = reencoded ? v.reencodedSeconds : v.copiedSeconds;
      // A span shorter than two frames may rightly hold no picture.
      plan.video = plan.videoSeconds >= PictureSpan(plan.frameSeconds);
      plan.videoEndLoss = v.endAllowance;
    }
  }
  if (source.audioCount > 0 && !source.info.audioStreams.empty()) {
    const StreamPart& a = parts.audio;
    plan.audioSeconds = reencoded ? a.reencodedSeconds : a.copiedSeconds;
    plan.audio = plan.audioSeconds >= 0.1;
    plan.soundEndLoss = a.endAllowance;
  }
  plan.anyStream = plan.video || plan.audio || plan.videoSeconds >= 0.1;
  return plan;
}

OutputPlan PlanWhole(const Media& source, bool withSound, double soundSeconds) {
  OutputPlan plan = PlanSpan(source, 0, source.info.format.duration, "the result");
  // A render may fill the sound up to its picture, and the prober's stream
  // lengths of some containers (MPEG-TS) are estimates: only a shortfall fails.
  plan.allowLonger = true;
  if (!withSound) {
    plan.audio = false;
  } else if (soundSeconds >= 0) {
    plan.audio = soundSeconds >= 0.1;
    plan.audioSeconds = soundSeconds;
  }
  return plan;
}

Result<OutputFacts> ProbeOutput(const std::string& path) {
  auto out = common::runFFprobe({"-v", "error", "-show_entries",
                                 "stream=index,codec_type,codec_name,sample_rate,avg_frame_rate,start_time,duration:"
                                 "stream_disposition=attached_pic:format=format_name,start_time,duration",
                                 "-of", "json=c=1", common::ffprobeInputArg(path)},
                                path);
  if (!out.ok()) return out.error();
  auto root = nlohmann::json::parse(out.value(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return common::errUnmarshalFFprobe();
  double formatStart = 0, formatDuration = 0;
  std::string formatName;
  if (auto f = root.find("format"); f != root.end() && f->is_object()) {
    formatName = text(*f, "format_name");
    formatStart = ProbedNumber(*f, "start_time", 0);
    formatDuration = ProbedNumber(*f, "duration", 0);
  }
  // The packets' own end, read from the tail when a header gives no stream
  // length (MPEG-TS, Matroska); MPEG-4 and QuickTime headers that ffmpeg has
  // just written tell each stream's length; in other containers a header's
  // length is an estimate (an MP3's counts its padding) and the tail is read.
  std::optional<common::DataEnd> data;
  bool headersTell = formatName.starts_with("mov,");
  if (auto list = root.find("streams"); headersTell && list != root.end() && list->is_array()) {
    for (const auto& s : *list) headersTell = headersTell && s.is_object() && ProbedNumber(s, "duration", -1) >= 0;
  }
  if (!headersTell) data = common::ReadDataEnd(path, formatStart + formatDuration - 3);

  OutputFacts facts;
  auto streams = root.find("streams");
  if (streams == root.end() || !streams->is_array()) return facts;
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    const std::string type = text(s, "codec_type");
    if (type != "video" && type != "audio") continue;
    if (auto d = s.find("disposition"); d != s.end() && d->is_object() && d->value("attached_pic", 0) == 1) continue;
    const int64_t index = static_cast<int64_t>(ProbedNumber(s, "index", -1));
    const double start = ProbedNumber(s, "start_time", formatStart);
    double length = ProbedNumber(s, "duration", -1);
    if (data) {
      auto it = data->streams.find(index);
      // A stream that printed no packet in the tail ended before it.
      if (it != data->streams.end()) {
        length = it->second - start;
      } else if (length < 0) {
        length = 0;
      }
    }
    if (length < 0) length = formatDuration;
    if (type == "video" && !facts.video) {
      facts.video = true;
      facts.videoSeconds = length;
      facts.frameSeconds = frameOf(text(s, "avg_frame_rate"));
    } else if (type == "audio" && !facts.audio) {
      facts.audio = true;
      facts.audioSeconds = length;
      facts.packetSeconds = PacketSeconds(text(s, "codec_name"), ProbedNumber(s, "sample_rate", 0));
    }
  }
  return facts;
}

std::optional<std::string> OutputFault(const OutputPlan& plan, const OutputFacts& facts) {
  if (plan.video && !facts.video) return std::string("holds no video, though the source has video there");
  if (plan.audio && !facts.audio) return std::string("holds no sound, though the source has sound there");
  if (plan.anyStream && !facts.video && !facts.audio) {
    return std::string("holds no stream at all, though the source has ") +
           (plan.videoSeconds >= 0.1 ? "video" : "sound") + " there";
  }
  // `most`: the longest the stream may be (sound filled up to the picture's
  // length, where the source's own sound ends first, is no fault); `shortBy`:
  // what it may lack beyond the tolerance.
  auto compare = [&](const char* kind, double asked, double got, double within, double most,
                     double shortBy) -> std::optional<std::string> {
    if (got < asked - within - shortBy - kEpsilon) {
      return "is short of " + std::string(kind) + ": asked " + seconds(asked) + ", got " + seconds(got);
    }
    const double longer = !plan.allowLonger                  ? 0
                          : std::string_view(kind) == "video" ? plan.videoLongerBy
                                                              : plan.soundLongerBy;
    if (got > most + within + longer + kEpsilon) {
      return "is longer than planned in " + std::string(kind) + ": asked " + seconds(asked) + ", got " + seconds(got);
    }
    return std::nullopt;
  };
  const double frame = FrameTolerance(std::max(plan.frameSeconds, facts.frameSeconds), plan.videoSeconds);
  if (plan.video) {
    if (auto f = compare("video", plan.videoSeconds, facts.videoSeconds, frame, plan.videoSeconds, plan.videoEndLoss)) {
      return f;
    }
  } else if (facts.video && plan.videoSeconds > 0) {
    // A picture the span is too short to ask for may be there; not for much longer.
    if (auto f = compare("video", plan.videoSeconds, facts.videoSeconds, frame, plan.videoSeconds,
                         std::numeric_limits<double>::infinity())) {
      return f;
    }
  }
  if (plan.audio) {
    // Copied or re-encoded sound starts and ends on whole packets.
    const double most = plan.video ? std::max(plan.audioSeconds, plan.videoSeconds) : plan.audioSeconds;
    if (auto f = compare("sound", plan.audioSeconds, facts.audioSeconds, facts.packetSeconds, most,
                         plan.soundEndLoss)) {
      return f;
    }
  }
  return std::nullopt;
}

Status CheckOutput(const std::string& path, const OutputPlan& plan, const OutputFacts* known) {
  OutputFacts probed;
  if (!known) {
    auto facts = ProbeOutput(path);
    if (!facts.ok()) {
      return Error::wrap("error checking " + plan.what + " of " + plan.source + ": ", facts.error());
    }
    probed = facts.value();
    known = &probed;
  }
  if (auto fault = OutputFault(plan, *known)) return Error::msg(plan.what + " of " + plan.source + " " + *fault);
  return std::nullopt;
}

}  // namespace vellmark::media
