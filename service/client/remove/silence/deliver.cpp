#include "service/client/remove/silence/deliver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "service/client/database/database.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/media/checked_cut.hpp"
#include "service/client/media/cut_in_order.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/join.hpp"
#include "service/client/media/output_check.hpp"
#include "service/client/media/render.hpp"
#include "service/client/media/source_check.hpp"
#include "service/client/media/source_span.hpp"
#include "service/client/remove/silence/request.hpp"
#include "service/client/send/request.hpp"
#include "service/client/remove/silence/result_names.hpp"
#include "service/common/numeric.hpp"
#include "service/common/parallel.hpp"

namespace vellmark::silence {

using common::Error;
using common::Media;
using common::Status;

namespace {

double R6(double x) { return common::RoundTo(x, 6); }

// The record of a delivery request, or the failure the job ends with.
common::Result<Media> readRecord(const std::string& assetId) {
  auto db = database::GetInstance();
  if (!db) return Error::wrap("error getting database instance: ", db.error());
  auto media = db.value()->ReadMedia(assetId);
  if (!media) return Error::wrap("asset not in cache: ", media.error());
  // Every plan of a delivery is made on the record: a file replaced since its
  // import is refused.
  if (auto err = media::CheckSourceUnchanged(media.value())) return *err;
  return std::move(media.value());
}

}  // namespace

std::vector<Clip> keptClips(const std::vector<Clip>& clips) {
  std::vector<Clip> kept;
  for (const auto& c : clips) {
    if (c.keep) kept.push_back(c);
  }
  return kept;
}

bool skipped(const Clip& clip) { return clip.duration == 0 || clip.start > clip.start + clip.duration; }

Status checkClipRanges(const std::vector<Clip>& clips, double duration) {
  for (size_t i = 0; i < clips.size(); ++i) {
    const Clip& c = clips[i];
    if (!c.keep || skipped(c)) continue;
    const double end = R6(c.duration + c.start);
    if (c.start < 0 || end - 1 > duration) {
      return Error::msg("clip " + std::to_string(i) + " is out of range: start time is " +
                        common::SixDecimals(c.start) + ", duration is " + common::SixDecimals(c.duration) +
                        ", media duration is " + common::SixDecimals(duration));
    }
  }
  return std::nullopt;
}


namespace {

// The spans that the deliveries cut: the kept clips that are not skipped, in order,
// each from its start to R6(duration + start).
std::vector<media::CutSpan> cutSpans(const std::vector<Clip>& kept, std::vector<const Clip*>* clipOfSpan) {
  std::vector<media::CutSpan> spans;
  for (const Clip& c : kept) {
    if (skipped(c)) continue;
    spans.push_back({c.start, R6(c.duration + c.start)});
    if (clipOfSpan) clipOfSpan->push_back(&c);
  }
  return spans;
}

// How a failed check names a clip file: "clip 3 (12.000000 s to 14.000000 s)".
std::string clipLabel(size_t i, const media::CutSpan& span) {
  return "clip " + std::to_string(i + 1) + " (" + common::SixDecimals(span.start) + " s to " +
         common::SixDecimals(span.end) + " s)";
}

// The joined result, by the span rule: every kept span lasts its length on
// each stream the source holds in any of them (a re-encoded span fills what a
// stream lacks: silence, the nearest frame held), so each stream lasts the sum
// of the spans as delivered, within one frame of the result; no more, no less.
media::OutputPlan joinedPlan(const Media& m, const media::SourceExtents& extents, const std::vector<Clip>& kept) {
  media::OutputPlan plan;
  plan.source = m.original.absPath;
  plan.what = "the joined result";
  double total = 0;
  bool video = false, audio = false;
  for (const auto& span : cutSpans(kept, nullptr)) {
    const media::SpanParts parts = media::PlanSourceSpan(extents, span.start, span.end);
    if (parts.seconds() <= 0) continue;
    total += parts.seconds();
    video = video || parts.video.held();
    audio = audio || parts.audio.held();
    plan.soundEndLoss = std::max(plan.soundEndLoss, parts.audio.endAllowance);
  }
  if (video && m.type == common::MediaTypeVideo) {
    const media::Rate rate = media::RenderRate(m.info.videoStreams.front());
    plan.frameSeconds = rate.num > 0 ? 1 / rate.value() : extents.frameSeconds;
    plan.videoSeconds = total;
    plan.video = total >= media::PictureSpan(plan.frameSeconds);
  }
  if (audio) {
    plan.audioSeconds = total;
    plan.audio = total >= 0.1;
  }
  plan.anyStream = plan.video || plan.audio;
  return plan;
}

}  // namespace

std::vector<media::AskedSpan> renderSpans(const std::vector<Clip>& kept, const media::SourceExtents& extents) {
  std::vector<media::AskedSpan> spans;
  for (const auto& s : cutSpans(kept, nullptr)) {
    // As the span rule delivers it: an end past the file's end is the file's end.
    const media::SpanParts parts = media::PlanSourceSpan(extents, s.start, s.end);
    if (parts.seconds() > 0) spans.push_back({parts.start, parts.end});
  }
  return spans;
}

common::Result<std::vector<std::string>> cutKeptClips(const Media& m, const std::vector<Clip>& kept,
                                                      const media::CutFn& cut, size_t width,
                                                      const std::function<void(double)>& onProgress) {
  std::vector<const Clip*> clipOf;
  const auto spans = cutSpans(kept, &clipOf);
  const double K = static_cast<double>(kept.size());
  std::vector<std::string> parts(spans.size());
  auto stop = media::CutInOrder(
      m, spans, cut, width, [&](double done) { if (onProgress) onProgress(done * 0.5 / K); },
      [&](size_t i, const std::string& path) -> Status {
        parts[i] = path;
        return std::nullopt;
      });
  if (stop) {
    const Clip& c = *clipOf[stop->index];
    return Error::msg("cut failed: start time is " + common::SixDecimals(c.start) + ", duration is " +
                      common::SixDecimals(c.duration) + ". " + stop->error.message());
  }
  return parts;
}

std::string flatClipName(const Media& m, size_t n, const std::string& ext) {
  return flatClipName(m, m.original.name, n, ext);
}

std::string flatClipName(const Media& m, const std::string& name, size_t n, const std::string& ext) {
  const std::string stem = name + "_" + std::to_string(n);
  if (ext == m.original.ext) return stem + ext;
  // The source's ending as it stands in its file name.
  const std::string& base = m.original.base;
  const std::string own = base.size() > m.original.name.size() ? base.substr(m.original.name.size()) : "";
  return stem + (own.empty() ? "_" : own) + ext;
}

Status deliverClipFiles(const Media& m, const std::vector<Clip>& kept, const std::string& folder, bool flat,
                        size_t width, const std::function<void(double)>& onProgress, const media::CutFn& cut) {
  const auto spans = cutSpans(kept, nullptr);
  const double K = static_cast<double>(kept.size());
  // Every clip is cut from the file by its path: one renamed over or cut short
  // meanwhile would give clips of two files. A clip is taken only while the
  // file is still the one held when the work began.
  auto held = media::HeldSource::Hold(m);
  if (!held) return held.error();
  // In a flat folder the clips of other sources of this name may lie: the
  // source takes the first variant of its name none of whose clip names (as
  // copies name them) another source holds, and moves on to the next variant
  // should another take a name before its clip is moved.
  const std::string identity = SourceIdentity(m);
  const std::string tag = SourceTag(identity);
  int variant = 0;
  auto variantHeld = [&](int v) {
    for (size_t n = 1; n <= spans.size(); ++n) {
      if (HeldByAnother(folder, flatClipName(m, VariantName(m.original.name, tag, v), n, m.original.ext), identity)) {
        return true;
      }
    }
    return false;
  };
  if (flat) {
    while (variant < kMaxVariants && variantHeld(variant)) ++variant;
  }
  auto stop = media::CutInOrder(
      m, spans, cut, width, [&](double done) { if (onProgress) onProgress(done / K); },
      [&](size_t i, const std::string& path) -> Status {
        // Skipped clips take no number: the files count from 1 without a gap.
        const std::string ext = fs::Ext(path);
        std::string name = std::to_string(i + 1) + ext;
        if (flat) {
          for (; variant < kMaxVariants; ++variant) {
            name = flatClipName(m, VariantName(m.original.name, tag, variant), i + 1, ext);
            if (ClaimName(folder, name, identity)) break;
          }
          if (variant >= kMaxVariants) {
            return Error::msg("error moving output file: every name tried for clip " + std::to_string(i + 1) + " of " +
                              m.original.base + " in " + folder + " belongs to another source's clip");
          }
        }
        const std::string target = fs::Join(folder, name);
        if (auto err = media::MoveFile(path, target)) return Error::wrap("error moving output file: ", *err);
        if (flat) MarkDelivered(target, identity);
        return std::nullopt;
      },
      [&](size_t i, const std::string& path, const media::OutputFacts* known) -> Status {
        if (auto err = held->StillUnchanged()) return err;
        // A lossless clip starts at the key frame before its span, so it may be
        // longer; it must not be shorter.
        media::OutputPlan plan = media::PlanSpan(m, spans[i].start, spans[i].end, clipLabel(i, spans[i]));
        plan.allowLonger = true;
        return media::CheckOutput(path, plan, known);
      });
  if (!stop) return std::nullopt;
  // A cut that failed on a file changed under it fails for that change.
  if (auto err = held->StillUnchanged()) return err;
  return stop->error;  // a cut's failure as it is (a typed record stays typed)
}

void DeliverMedia(send::Conn& conn, std::string_view message) {
  auto fail = send::NewErrorSender(conn);
  auto progress = send::NewProgressSender(conn);

  auto req = ParseDeliverMediaRequest(message);
  if (!req) return fail(Error::wrap("error unmarshaling upstream message: ", req.error()));
  auto media = readRecord(req->assetId);
  if (!media) return fail(media.error());
  const Media& m = *media;
  const std::vector<Clip> kept = keptClips(req->clips);

  if (kept.empty()) return fail(Error::msg("no clip to keep: every clip of the list is dropped"));
  const double D = m.info.format.duration;
  if (kept.back().duration + kept.back().start - 1 > D) {
    return fail(Error::msg("last clip end time is greater than media duration"));
  }
  if (auto err = checkClipRanges(req->clips, D)) return fail(*err);
  // The result's folder is made before any work: a folder that cannot be made
  // must not cost a whole render first.
  if (auto err = fs::MkdirAll(req->outputDirPath, 0755)) {
    return fail(Error::wrap("error creating output directory: ", *err));
  }
  if (auto err = fs::CheckOutputDir(req->outputDirPath)) return fail(*err);

  const std::string& name = m.original.base;
  common::RisingProgress report([&](double f) { progress(name, 1, 1, f); });
  // One render cuts and joins the kept clips (both modes): every clip starts on
  // the source's frame grid, its sound is cut to the instants of its picture,
  // and the result lasts the kept total within a frame.
  // Progress keeps the shape the page knows: cutting covers 0 to 0.5 in shares
  // of the kept clips (a skipped clip counts but is never cut), joining the rest.
  auto held = media::HeldSource::Hold(m);
  if (!held) return fail(held.error());
  const media::SourceExtents extents = media::ProbeSourceExtents(m);
  const auto spans = renderSpans(kept, extents);
  if (spans.empty()) return fail(Error::msg("nothing to cut: every kept clip lies past the media's end"));
  const double cutShare = 0.5 * static_cast<double>(spans.size()) / static_cast<double>(kept.size());
  auto joined = media::RenderJoined(m, spans, [&](double f) { report(std::min(f, 1.0) * cutShare); });
  // The render read the file by its path: one changed meanwhile gives no result.
  if (auto err = held->StillUnchanged()) {
    if (joined) ::unlink(joined->c_str());
    return fail(*err);
  }
  if (!joined) return fail(Error::wrap("error concat video: ", joined.error()));
  report(1);

  if (auto err = media::CheckOutput(*joined, joinedPlan(m, extents, kept))) return fail(*err);
  // "mrv_<name><ext>", or the source's own variant of it where another source's result holds that name.
  const std::string identity = SourceIdentity(m);
  const std::string tag = SourceTag(identity);
  std::string output;
  for (int v = 0; v < kMaxVariants && output.empty(); ++v) {
    const std::string candidate = "mrv_" + VariantName(m.original.name, tag, v) + fs::Ext(*joined);
    if (ClaimName(req->outputDirPath, candidate, identity)) output = fs::Join(req->outputDirPath, candidate);
  }
  if (output.empty()) {
    return fail(Error::msg("error moving output file: every name tried for the result of " + m.original.base +
                           " in " + req->outputDirPath + " belongs to another source's result"));
  }
  if (auto err = media::MoveFile(*joined, output)) return fail(Error::wrap("error moving output file: ", *err));
  MarkDelivered(output, identity);

  if (auto err = send::SendSuccess(conn, send::NewMediaDelivered(output))) fail(*err);
}

void DeliverClips(send::Conn& conn, std::string_view message) {
  auto fail = send::NewErrorSender(conn);
  auto progress = send::NewProgressSender(conn);

  auto req = ParseDeliverClipsRequest(message);
  if (!req) return fail(Error::wrap("error unmarshaling upstream message: ", req.error()));
  auto media = readRecord(req->assetId);
  if (!media) return fail(media.error());
  const Media& m = *media;
  const std::vector<Clip> kept = keptClips(req->clips);
  if (auto err = checkClipRanges(req->clips, m.info.format.duration)) return fail(*err);
  // A request that yields no clip file is no delivery: refused before any folder is made.
  if (std::none_of(kept.begin(), kept.end(), [](const Clip& c) { return !skipped(c); })) {
    return fail(Error::msg(kept.empty() ? "no clip to deliver: every clip of the list is dropped"
                                        : "no clip to deliver: every kept clip lasts 0 s or less"));
  }

  std::string folder;
  if (req->flat) {
    if (auto err = fs::MkdirAll(req->outputDirPath, 0777)) {
      return fail(Error::wrap("error creating output directory: ", *err));
    }
    folder = req->outputDirPath;
  } else {
    auto made = fs::CreateChildOutputDir(req->outputDirPath, m.original.name);
    if (!made) return fail(Error::wrap("error creating clips directory: ", made.error()));
    folder = std::move(made.value());
  }
  // Checked before any cut: a folder that takes no file must not cost the cuts first.
  if (auto err = fs::CheckOutputDir(folder)) {
    if (!req->flat) ::rmdir(folder.c_str());
    return fail(*err);
  }

  const std::string& name = m.original.base;
  common::RisingProgress report([&](double f) { progress(name, 1, 1, f); });
  if (auto err = deliverClipFiles(m, kept, folder, req->flat, env::ParallelRuns(), [&](double f) { report(f); })) {
    // A clips folder of its own that received nothing is not left behind (rmdir
    // removes only an empty one; clips delivered before the failure stay).
    if (!req->flat) ::rmdir(folder.c_str());
    return fail(*err);
  }
  if (auto err = send::SendSuccess(conn, send::NewMediaDelivered(folder))) fail(*err);
}

void CheckAssets(send::Conn& conn, std::string_view message) {
  auto fail = send::NewErrorSender(conn);
  auto obj = send::ParseRequest(message);
  if (!obj) return fail(Error::wrap("error unmarshaling upstream message: ", obj.error()));
  std::vector<std::string> ids;
  if (auto err = send::ReadStringList(obj.value(), "assetIds", ids)) {
    return fail(Error::wrap("error unmarshaling upstream message: ", *err));
  }
  for (const auto& id : ids) {
    if (auto media = readRecord(id); !media) return fail(media.error());
  }
  auto err = send::SendSuccess(conn, "checked assets", [&](common::json::Writer& w) {
    w.begin_object().key("assetIds").begin_array();
    for (const auto& id : ids) w.value(id);
    w.end_array().end_object();
  });
  if (err) fail(*err);
}

}  // namespace vellmark::silence
