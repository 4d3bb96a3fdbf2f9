#include "service/client/media/checked_cut.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/client/media/output_check.hpp"
#include "service/client/media/source_span.hpp"
#include "service/common/log.hpp"
#include "service/common/numeric.hpp"
#include "service/common/probe.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;

namespace {

std::string seconds(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f s", v);
  return buf;
}


// The duration of one frame of the source's video, 0 when unknown.
double frameSeconds(const Media& source) {
  if (source.info.videoStreams.empty()) return 0;
  const double fps = source.info.videoStreams.front().fps;
  return fps > 0 && std::isfinite(fps) ? 1 / fps : 0;
}

// Whether a stream of this duration (0: unknown) still runs at `start`.
bool runsAt(double streamDuration, double start) {
  return !(streamDuration > 0) || start < streamDuration - kStreamEndMargin;
}

// Seconds of priming that ffmpeg's encoder of a codec puts before the first
// sample (AAC: 1,024 samples, AC-3: 256); 0 for others.
double EncoderPriming(const std::string& codec, double sampleRate) {
  if (!(sampleRate > 0)) return 0;
  if (codec == "aac") return 1024 / sampleRate;
  if (codec == "ac3" || codec == "eac3") return 256 / sampleRate;
  return 0;
}

// Progress that never goes back when a span is cut again.
class Forward {
 public:
  explicit Forward(const ProgressFn& to) : to_(to) {}
  ProgressFn fn() {
    return [this](double f) {
      if (!to_) return;
      if (f > shown_) shown_ = f;
      to_(shown_);
    };
  }

 private:
  const ProgressFn& to_;
  double shown_ = 0;
};

// Makes the cut with each way in turn until one gives a sound clip.
Result<std::string> checkedCut(const Media& media, double start, double end, const ProgressFn& onProgress,
                               bool streamCopyFirst, const std::vector<CutFn>& ways) {
  Forward progress(onProgress);
  const ProgressFn report = progress.fn();
  std::string fault;
  for (size_t i = 0; i < ways.size(); ++i) {
    auto out = ways[i](media, start, end, report);
    if (!out.ok()) return out.error();
    auto facts = ProbeCut(out.value());
    if (!facts.ok()) {
      ::unlink(out->c_str());
      return Error::wrap(
          "error checking the cut from " + common::SixDecimals(start) + " to " + common::SixDecimals(end) + ": ",
          facts.error());
    }
    auto found = CutFault(media, start, end, i == 0 && streamCopyFirst, facts.value());
    if (!found) return out;
    ::unlink(out->c_str());
    fault = *found;
    if (i + 1 < ways.size()) {
      common::log_line("the cut from " + common::SixDecimals(start) + " to " + common::SixDecimals(end) + " of " +
                       media.original.absPath + " " + fault +
                       "; cutting it again by re-encoding from an earlier key frame");
    }
  }
  const char* again = ways.size() < 2             ? ""
                      : SeeksBetweenKeyFrames(media) ? ", also when re-encoded from an earlier key frame"
                                                     : ", also when re-encoded from the beginning of the file";
  return Error::msg("cut from " + common::SixDecimals(start) + " to " + common::SixDecimals(end) + " of " +
                    media.original.absPath + " failed: the clip " + fault + again);
}

// A re-encoding cut that seeks as `seek` says and writes into `container`.
CutFn reencoding(CutSeek seek, CutContainer container) {
  return [seek, container](const Media& media, double start, double end, const ProgressFn& onProgress) {
    return reencodeCut(media, start, end, seek, onProgress, container);
  };
}

// The ways to cut a video span: `first`, then the near cut (when it would not
// decode from the file's beginning anyway), then the cut from the file's
// beginning (in MPEG-TS, the near cut in its place). A copy of a container that shows a copy's lead-in (Matroska,
// MPEG-TS) is cut again from the key frame before the start, frame-exact. The
// re-encoding ways write into `container` (a clip file keeps its source's).
std::vector<CutFn> videoWays(const Media& media, double start, CutFn first, bool copyFirst = false,
                             CutContainer container = CutContainer::Encoder) {
  std::vector<CutFn> ways = {std::move(first)};
  bool near = false;
  if (copyFirst && ShowsCopyLeadIn(media) && (SeeksToKeyFrames(media) || SeeksBetweenKeyFrames(media))) {
    ways.push_back(reencoding(CutSeek::KeyFrame, container));
  } else if (start > PreSeekSeconds(media)) {
    ways.push_back(reencoding(CutSeek::Near, container));
    near = true;
  }
  // Where an input seek may land between key frames (MPEG-TS) the key-frame
  // cut already decodes from the key frame before the start, read from the
  // file's frame list; the last resort is the near cut, which begins its
  // decoding a fixed stretch before the start (PreSeekSeconds), never at the
  // beginning of a long file.
  if (SeeksBetweenKeyFrames(media)) {
    if (!near) ways.push_back(reencoding(CutSeek::Near, container));
    return ways;
  }
  ways.push_back(reencoding(CutSeek::Output, container));
  return ways;
}

// Whether a copy in a container that shows its lead-in (ShowsCopyLeadIn)
// holds its span, however short: a picture wherever the source shows one for
// a frame of the span, beginning with its sound (within a frame or a sound
// packet), and no stream longer than its extent in the span by more than two
// frames (the picture) or a packet (the sound). Sound copied from the key
// frame before the span begins before the span, and a picture that begins at
// the key frame after it begins late.
std::optional<std::string> leadInCopyFault(const SpanParts& parts, double frame, bool wantVideo,
                                           const CutFacts& facts) {
  if (wantVideo && !facts.hasVideo && parts.seconds() + 1e-6 >= frame) {
    return std::string("holds no video, though the source has video there");
  }
  if (facts.hasAudio && facts.audioSeconds >= 0 &&
      facts.audioSeconds > parts.audio.copiedSeconds + facts.packetSeconds + 0.002) {
    return "holds " + seconds(facts.audioSeconds) + " of sound for " + seconds(parts.audio.copiedSeconds) +
           " of the span: sound from before its start";
  }
  const double videoFrame = std::max(frame, facts.frameSeconds);
  if (facts.hasVideo && facts.videoSeconds >= 0 &&
      facts.videoSeconds > parts.video.copiedSeconds + 2 * videoFrame + 0.002) {
    return "holds " + seconds(facts.videoSeconds) + " of picture for " + seconds(parts.video.copiedSeconds) +
           " of the span: picture from before its start";
  }
  if (facts.hasVideo && facts.hasAudio) {
    // Where each stream should begin, on the clip's clock.
    const double apart =
        (facts.videoStart - parts.video.fillBefore) - (facts.audioStart - parts.audio.fillBefore);
    if (std::abs(apart) > std::max(videoFrame, facts.packetSeconds) + 0.01) {
      return "starts its video " + seconds(std::abs(apart)) + (apart > 0 ? " after" : " before") + " its sound";
    }
  }
  return std::nullopt;
}

// Whether a stream of the clip covers less of the span than the source has
// there (lengths the prober could not tell are not judged), or its picture far
// more: a copy starts at the key frame before the span (encoders and cameras
// place one every kMinPreSeekSeconds at most), a re-encoded cut within a
// frame of it. A copy of a frame that lasts minutes is no clip of half a second.
// A copy in a container that shows its lead-in (ShowsCopyLeadIn) holds its
// span only where each stream lasts its extent there: the picture within two
// frames (its key frame's lead-in, or B-frames past the end, make it longer),
// the sound within a packet (it is copied from the key frame's place too).
std::optional<std::string> shortStream(const Media& source, double start, double end, bool streamCopy,
                                       const CutFacts& facts) {
  OutputPlan plan = PlanSpan(source, start, end, "", streamCopy ? SpanMaking::Copied : SpanMaking::Reencoded);
  plan.allowLonger = true;
  plan.videoLongerBy = streamCopy ? kMinPreSeekSeconds : kMaxFrameTolerance;
  if (streamCopy && ShowsCopyLeadIn(source)) {
    plan.videoLongerBy = std::max(plan.frameSeconds, facts.frameSeconds);
    plan.soundLongerBy = facts.packetSeconds;
  }
  plan.video = plan.video && facts.videoSeconds >= 0;
  plan.audio = plan.audio && facts.audioSeconds >= 0;
  OutputFacts got;
  got.video = facts.hasVideo;
  got.audio = facts.hasAudio;
  got.videoSeconds = facts.videoSeconds;
  got.audioSeconds = facts.audioSeconds;
  got.frameSeconds = facts.frameSeconds;
  got.packetSeconds = facts.packetSeconds;
  return OutputFault(plan, got);
}

}  // namespace

double ReencodedLateVideo(double frameSeconds) {
  const double frame = frameSeconds > 0 && std::isfinite(frameSeconds) ? frameSeconds : 0;
  return std::min(frame, kMaxFrameTolerance) + kLateVideoRounding;
}

bool ShowsCopyLeadIn(const Media& media) { return media.info.format.format_name != kMp4FormatName; }

Result<CutFacts> ProbeCut(const std::string& path) {
  auto out = common::runFFprobe(
      {"-v", "error", "-count_packets", "-show_entries",
       "stream=index,codec_type,codec_name,sample_rate,avg_frame_rate,start_time,duration,nb_read_packets:"
       "format=format_name,start_time,duration",
       "-of", "json=c=1", common::ffprobeInputArg(path)},
      path);
  if (!out.ok()) return out.error();
  auto root = nlohmann::json::parse(out.value(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return common::errUnmarshalFFprobe();
  CutFacts facts;
  if (auto f = root.find("format"); f != root.end() && f->is_object()) {
    if (auto n = f->find("format_name"); n != f->end() && n->is_string()) facts.formatName = n->get<std::string>();
    facts.formatStart = ProbedNumber(*f, "start_time", 0);
  }
  double formatDuration = 0;
  if (auto f = root.find("format"); f != root.end() && f->is_object()) formatDuration = ProbedNumber(*f, "duration", 0);
  // Stream lengths: the header's, else (Matroska writes none) where the
  // stream's packets end, read from the clip's tail. MPEG-TS has no header of
  // lengths: the prober's figure is an estimate from timestamps that can leave
  // out the last sound packets, so its tail is always read.
  std::optional<std::optional<common::DataEnd>> tail;
  const bool estimated = facts.formatName == "mpegts";
  auto lengthOf = [&](const nlohmann::json& s, double streamStart) {
    const double own = estimated ? -1 : ProbedNumber(s, "duration", -1);
    if (own >= 0) return own;
    if (!tail) tail = common::ReadDataEnd(path, facts.formatStart + formatDuration - 3);
    if (!*tail) return -1.0;
    auto it = (*tail)->streams.find(static_cast<int64_t>(ProbedNumber(s, "index", -1)));
    return it == (*tail)->streams.end() ? -1.0 : std::max(0.0, it->second - streamStart);
  };
  auto textOf = [](const nlohmann::json& s, const char* key) {
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto list = root.find("streams"); list != root.end() && list->is_array()) {
    for (const auto& s : *list) {
      if (!s.is_object() || !(ProbedNumber(s, "nb_read_packets", 0) > 0)) continue;
      auto type = s.find("codec_type");
      if (type == s.end() || !type->is_string()) continue;
      const double streamStart = ProbedNumber(s, "start_time", facts.formatStart);
      if (*type == "video" && !facts.hasVideo) {
        facts.hasVideo = true;
        facts.videoStart = streamStart;
        facts.videoSeconds = lengthOf(s, streamStart);
        const std::string rate = textOf(s, "avg_frame_rate");
        const auto slash = rate.find('/');
        if (slash != std::string::npos) {
          const double num = std::strtod(rate.substr(0, slash).c_str(), nullptr);
          const double den = std::strtod(rate.substr(slash + 1).c_str(), nullptr);
          if (num > 0 && den > 0) facts.frameSeconds = den / num;
        }
      } else if (*type == "audio" && !facts.hasAudio) {
        facts.hasAudio = true;
        facts.audioStart = streamStart;
        facts.audioSeconds = lengthOf(s, streamStart);
        facts.audioCodec = textOf(s, "codec_name");
        facts.sampleRate = ProbedNumber(s, "sample_rate", 0);
        facts.packetSeconds = PacketSeconds(facts.audioCodec, facts.sampleRate);
      }
    }
  }
  return facts;
}

std::optional<std::string> CutFault(const Media& source, double start, double end, bool streamCopy,
                                    const CutFacts& facts) {
  end = std::min(end, source.info.format.duration);
  const double frame = frameSeconds(source);
  // Each stream on its own extent (source_span.hpp): a stream that ends
  // kStreamEndMargin after the span's start, or begins that late in it, is
  // not expected.
  const SourceExtents ext = ProbeSourceExtents(source);
  const SpanParts parts = PlanSourceSpan(ext, start, end);
  // A stream that lasts to the span's end is expected however soon after the
  // start it ends (a short clip at the file's end).
  auto runs = [&](const StreamPart& p, const StreamExtent& e) {
    const bool toSpanEnd = p.held() && p.heldEnd >= parts.end - 0.002 && !(e.start > start);
    return p.present && (runsAt(e.end, start) || toSpanEnd) &&
           (parts.end - e.start > kStreamEndMargin || !(e.start > start));
  };
  const bool wantVideo = source.videoCount > 0 && !source.info.videoStreams.empty() && runs(parts.video, ext.video);
  const bool wantAudio = source.audioCount > 0 && !source.info.audioStreams.empty() && runs(parts.audio, ext.audio);
  // What is left to judge: each stream's length, and for a copy that shows
  // its lead-in whether it holds its span, however short the span.
  auto lengthsAndLeadIn = [&]() -> std::optional<std::string> {
    if (auto fault = shortStream(source, start, end, streamCopy, facts)) return fault;
    if (streamCopy && ShowsCopyLeadIn(source)) return leadInCopyFault(parts, frame, wantVideo, facts);
    return std::nullopt;
  };
  // A span shorter than two frames (bounded: a declared frame of minutes is no
  // reason to expect nothing) may rightly hold no picture, but not nothing.
  // Spans are compared with a margin for the clock's rounding: [4.46, 4.56]
  // lasts 0.1 s.
  constexpr double kRounding = 1e-6;
  if (end - start + kRounding < PictureSpan(frame)) {
    if (end - start + kRounding >= 0.1 && (wantVideo || wantAudio) && !facts.hasVideo && !facts.hasAudio) {
      return std::string("holds no stream at all, though the source has ") + (wantVideo ? "video" : "sound") +
             " there";
    }
    return lengthsAndLeadIn();
  }
  if (wantVideo && !facts.hasVideo) return std::string("holds no video, though the source has video there");
  if (wantAudio && !facts.hasAudio) return std::string("holds no sound, though the source has sound there");
  if (!wantVideo || !facts.hasVideo) return lengthsAndLeadIn();

  // The asked start: where the sound begins (every audio frame can start a
  // clip); without sound, the beginning of a time line that counts from zero.
  // A video-only clip in another container (a copied MPEG-TS) gives no measure.
  double asked = facts.formatStart;
  if (facts.hasAudio) {
    asked = facts.audioStart - (streamCopy ? parts.audio.fillBefore : 0);
    // Sound encoded anew into MPEG-TS begins with its encoder's priming, which
    // that container keeps (as cameras write it): its first packet lies that
    // much before the span's start.
    if (!streamCopy && facts.formatName == "mpegts" && FillsSound(source, start, end)) {
      asked += EncoderPriming(facts.audioCodec, facts.sampleRate);
    }
  } else if (common::DurationCountsFromZero(facts.formatName)) {
    asked = 0;
  }
  // A copy keeps a picture that begins after the span's start where it
  // begins; a re-encoded cut shows its first frame from the start.
  const double late = facts.videoStart - asked - (streamCopy ? parts.video.fillBefore : 0);
  // A copy in MPEG-4 may start at the key frame after the start: two and a
  // half frames of a slow picture, but never more than half the span (or
  // kMaxFrameTolerance, when that is more). A copy whose container shows what
  // it holds may start its picture no later than a frame (or a sound packet)
  // after its sound: an MPEG-TS copy begins its picture at the key frame
  // after the start. A re-encoded cut shows the frame of its start from its
  // first instant, give or take a frame (ReencodedLateVideo).
  double allowed = ReencodedLateVideo(frame);
  if (streamCopy) {
    allowed = std::max(kCopiedLateVideo, std::min(2.5 * frame, std::max(kMaxFrameTolerance, (end - start) / 2)));
    if (ShowsCopyLeadIn(source)) allowed = std::max(frame, facts.packetSeconds) + 0.01;
  }
  if (late > allowed) return "starts its video " + seconds(late) + " after the asked start";
  return lengthsAndLeadIn();
}

Result<std::string> CheckedLoselessCut(const Media& media, double start, double end, const ProgressFn& onProgress) {
  if (media.type != common::MediaTypeVideo) return checkedCut(media, start, end, onProgress, false, {LoselessCut});
  // A copy cannot show a span over which a frame lasts longer than a slow
  // picture's: such a span is re-encoded at once.
  constexpr CutContainer kOwn = CutContainer::Source;
  if (SparseOver(media, start, end)) {
    const CutFn accurate = [](const Media& m, double s, double e, const ProgressFn& p) {
      return cutVideo(m, s, e, true, p, CutContainer::Source);
    };
    return checkedCut(media, start, end, onProgress, false, videoWays(media, start, accurate, false, kOwn));
  }
  return checkedCut(media, start, end, onProgress, true, videoWays(media, start, LoselessCut, true, kOwn));
}

Result<std::string> CheckedRoughCut(const Media& media, double start, double end, const ProgressFn& onProgress) {
  if (media.type != common::MediaTypeVideo) return checkedCut(media, start, end, onProgress, false, {RoughCut});
  return checkedCut(media, start, end, onProgress, false, videoWays(media, start, RoughCut));
}

Result<std::string> CheckedAccurateCut(const Media& media, double start, double end, const ProgressFn& onProgress) {
  // An accurate cut that seeks in the input is checked like the others; the last
  // resort decodes from the file's beginning.
  if (media.type != common::MediaTypeVideo || !(SeeksToKeyFrames(media) || SeeksBetweenKeyFrames(media))) {
    return checkedCut(media, start, end, onProgress, false, {AccurateCut});
  }
  if (SeeksBetweenKeyFrames(media)) return checkedCut(media, start, end, onProgress, false, {AccurateCut, NearCutVideo});
  return checkedCut(media, start, end, onProgress, false, {AccurateCut, FromStartCutVideo});
}

}  // namespace vellmark::media
