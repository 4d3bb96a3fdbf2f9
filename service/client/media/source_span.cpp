#include "service/client/media/source_span.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "service/client/media/output_check.hpp"
#include "service/common/file_state.hpp"
#include "service/common/probe.hpp"

namespace vellmark::media {

using common::Media;

namespace {

// Rounding of the times the prober prints (microseconds) and of time bases.
constexpr double kEpsilon = 0.002;

// A stream's length as the record declares it: its own when known and shorter
// than the container's, else the container's.
double declared(double own, double container) { return own > 0 && own < container ? own : container; }

bool hasVideo(const Media& m) { return m.videoCount > 0 && !m.info.videoStreams.empty(); }
bool hasAudio(const Media& m) { return m.audioCount > 0 && !m.info.audioStreams.empty(); }

// The starts and ends the prober gives (its clock; NaN when not given).
struct ProbedEnds {
  double videoStart = NAN, videoEnd = NAN, audioStart = NAN, audioEnd = NAN;
};

common::KnownFiles<ProbedEnds> knownEnds(64);

// A stream's "DURATION" tag as seconds on the prober's clock; NaN without one.
double taggedEnd(const nlohmann::json& stream) {
  auto tags = stream.find("tags");
  if (tags == stream.end() || !tags->is_object()) return NAN;
  auto tag = tags->find("DURATION");
  if (tag == tags->end() || !tag->is_string()) return NAN;
  int h = 0, m = 0;
  double sec = 0;
  char rest = 0;
  if (std::sscanf(tag->get_ref<const std::string&>().c_str(), "%d:%d:%lf%c", &h, &m, &sec, &rest) != 3) return NAN;
  const double end = h * 3600.0 + m * 60.0 + sec;
  return h >= 0 && m >= 0 && sec >= 0 && end > 0 ? end : NAN;
}

ProbedEnds readEnds(const std::string& path) {
  ProbedEnds ends;
  auto out = common::runFFprobe({"-v", "error", "-show_entries",
                                 "stream=codec_type,start_time,duration:stream_disposition=attached_pic:"
                                 "stream_tags=DURATION",
                                 "-of",
                                 "json=c=1", common::ffprobeInputArg(path)},
                                path);
  if (!out.ok()) return ends;
  auto root = nlohmann::json::parse(out.value(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return ends;
  auto list = root.find("streams");
  if (list == root.end() || !list->is_array()) return ends;
  bool video = false, audio = false;
  for (const auto& s : *list) {
    if (!s.is_object()) continue;
    if (auto d = s.find("disposition"); d != s.end() && d->is_object() && d->value("attached_pic", 0) == 1) continue;
    auto type = s.find("codec_type");
    if (type == s.end() || !type->is_string()) continue;
    const double start = ProbedNumber(s, "start_time", NAN);
    const double length = ProbedNumber(s, "duration", NAN);
    double end = std::isfinite(start) && std::isfinite(length) && length > 0 ? start + length : NAN;
    // Matroska gives no stream lengths; its muxers write where each stream's
    // packets end as a tag instead ("00:00:10.000000000").
    if (!std::isfinite(end)) end = taggedEnd(s);
    if (*type == "video" && !video) {
      video = true;
      ends.videoStart = start, ends.videoEnd = end;
    } else if (*type == "audio" && !audio) {
      audio = true;
      ends.audioStart = start, ends.audioEnd = end;
    }
  }
  return ends;
}

}  // namespace

SourceExtents RecordExtents(const Media& media) {
  SourceExtents ext;
  ext.fileEnd = std::max(0.0, media.info.format.duration);
  if (hasVideo(media)) {
    const auto& v = media.info.videoStreams.front();
    ext.video = {true, 0, declared(v.duration, ext.fileEnd)};
    ext.frameSeconds = v.fps > 0 && std::isfinite(v.fps) ? 1 / v.fps : 0;
  }
  if (hasAudio(media)) {
    const auto& a = media.info.audioStreams.front();
    ext.audio = {true, 0, declared(a.duration, ext.fileEnd)};
    ext.soundEndLoss = SoundEndLoss(a.codec_name, static_cast<double>(a.sample_rate));
  }
  return ext;
}

SourceExtents ExtentsFromProbe(const Media& media, double videoStart, double videoEnd, double audioStart,
                               double audioEnd) {
  SourceExtents ext = RecordExtents(media);
  const double zero = media.info.format.start_time;
  // A stream's own start and end on the container's time line, kept inside
  // the file; what the prober did not give stays as the record declares it.
  auto place = [&](StreamExtent& s, double start, double end) {
    if (!s.present) return;
    if (std::isfinite(start)) s.start = std::clamp(start - zero, 0.0, ext.fileEnd);
    if (std::isfinite(end) && end >= 0) s.end = std::clamp(end - zero, s.start, ext.fileEnd);
    // A start within the prober's rounding of the container's counts as it.
    if (s.start < kEpsilon) s.start = 0;
    if (s.end > ext.fileEnd - kEpsilon) s.end = ext.fileEnd;
  };
  place(ext.video, videoStart, videoEnd);
  place(ext.audio, audioStart, audioEnd);
  return ext;
}

SourceExtents ProbeSourceExtents(const Media& media) {
  if (!hasVideo(media) && !hasAudio(media)) return RecordExtents(media);
  const std::string& path = media.original.absPath;
  const auto before = common::FileState::Of(path);
  if (!before) return RecordExtents(media);
  const auto ends = knownEnds.FindOrLearn(path, *before, [&] { return std::optional(readEnds(path)); });
  return ExtentsFromProbe(media, ends->videoStart, ends->videoEnd, ends->audioStart, ends->audioEnd);
}

double FileEndReach(const SourceExtents& source) {
  const double frame = source.frameSeconds > 0 ? std::min(source.frameSeconds, kMaxFrameTolerance) : 0.05;
  return frame + kEpsilon;
}

SpanParts PlanSourceSpan(const SourceExtents& source, double start, double end) {
  SpanParts parts;
  parts.start = std::clamp(start, 0.0, source.fileEnd);
  parts.end = std::clamp(end, parts.start, source.fileEnd);
  // The span keeps its asked end (a cut that stops a moment before the end
  // stops there); it only counts as reaching the end.
  parts.toFileEnd = end >= source.fileEnd - FileEndReach(source);
  const double frame = source.frameSeconds > 0 ? std::min(source.frameSeconds, kMaxFrameTolerance) : 0;
  auto part = [&](const StreamExtent& s, double endAllowance) {
    StreamPart p;
    p.present = s.present;
    if (!s.present) return p;
    p.heldStart = std::max(parts.start, s.start);
    p.heldEnd = std::min(parts.end, s.end);
    if (!p.held()) {
      p.heldEnd = p.heldStart;
      return p;
    }
    p.fillBefore = p.heldStart - parts.start;
    p.fillAfter = parts.end - p.heldEnd;
    p.reencodedSeconds = parts.seconds();
    p.copiedSeconds = p.heldEnd - p.heldStart;
    // Where the span reaches the stream's own end: what its encoder left off
    // there is not asked for (a filled piece has it as filling anyway).
    if (parts.end >= s.end - FileEndReach(source)) p.endAllowance = endAllowance;
    return p;
  };
  parts.video = part(source.video, frame);
  parts.audio = part(source.audio, source.soundEndLoss);
  return parts;
}

bool StreamsLineUp(const SourceExtents& source, const SpanParts& parts) {
  const double reach = FileEndReach(source);
  auto linesUp = [&](const StreamPart& p) {
    if (!p.present || !p.held()) return true;
    if (p.fillBefore > kEpsilon) return false;
    return parts.toFileEnd ? p.fillAfter < reach : p.fillAfter <= kEpsilon;
  };
  return linesUp(parts.video) && linesUp(parts.audio);
}

}  // namespace vellmark::media
