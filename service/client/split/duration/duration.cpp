#include "service/client/split/duration/duration.hpp"

#include <unistd.h>

#include <utility>

#include "service/client/database/database.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/media/checked_cut.hpp"
#include "service/client/media/cut_in_order.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/output_check.hpp"
#include "service/client/media/source_check.hpp"
#include "service/common/numeric.hpp"
#include "service/client/send/request.hpp"
#include "service/common/parallel.hpp"

namespace vellmark::duration {

using common::Error;
using common::Media;
using common::Result;
using common::Status;

Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message) {
  auto obj = send::ParseRequest(message);
  if (!obj.ok()) return obj.error();
  const auto& o = obj.value();
  DeliverMediaRequest req;
  if (auto err = send::ReadString(o, "outputDirPath", req.outputDirPath)) return *err;
  if (auto err = send::ReadString(o, "assetId", req.assetId)) return *err;
  auto it = o.find("clips");
  if (it == o.end() || it->is_null()) return req;
  if (!it->is_array()) return Error::msg("cannot read \"clips\": expected a list, found " + send::KindName(*it));
  req.clips.reserve(it->size());
  for (size_t i = 0; i < it->size(); ++i) {
    const auto& item = (*it)[i];
    Clip clip;
    if (!item.is_null()) {
      if (!item.is_object()) {
        return Error::msg("cannot read \"clips\": item " + std::to_string(i) + " is not an object but " +
                          send::KindName(item));
      }
      if (auto err = send::ReadNumber(item, "start", clip.start)) {
        return Error::wrap("clip " + std::to_string(i) + ": ", *err);
      }
      if (auto err = send::ReadNumber(item, "end", clip.end)) return Error::wrap("clip " + std::to_string(i) + ": ", *err);
    }
    req.clips.push_back(clip);
  }
  return req;
}


std::string ClipsDirName(const Media& media) {
  std::string name = fs::SafeFileName(media.original.name);
  // "." alone would name the output folder itself.
  if (name.empty() || name == ".") return "media";
  return name;
}


std::string ClipFileName(std::size_t index, std::string_view cutPath) {
  return std::to_string(index + 1) + fs::Ext(cutPath);
}

std::string SpanLabel(double start, double end) {
  return "the clip from " + common::SixDecimals(start) + " s to " + common::SixDecimals(end) + " s";
}

double ClipFraction(std::size_t index, std::size_t count, double fraction) {
  if (count == 0) return 1;
  return (fraction + static_cast<double>(index)) / static_cast<double>(count);
}

Result<std::string> SplitMedia(const Media& media, const DeliverMediaRequest& req, const media::CutFn& cut,
                               const media::ProgressFn& progress, std::size_t width, const media::CheckCutFn& check) {
  const std::size_t count = req.clips.size();
  // The record was imported earlier; its file may have been replaced since.
  // Checked before the folder is made: a refused split leaves nothing behind.
  // The file stays held while the pieces are cut: a piece cut while it was cut
  // short, written anew or renamed over is not what was asked, and is not taken.
  std::optional<media::HeldSource> held;
  if (count > 0) {
    auto hold = media::HeldSource::Hold(media);
    if (!hold) return hold.error();
    held.emplace(std::move(hold.value()));
  }
  auto dir = fs::CreateChildOutputDir(req.outputDirPath, ClipsDirName(media));
  if (!dir.ok()) return Error::wrap("error creating clips directory: ", dir.error());
  const std::string& outputDir = dir.value();
  // Checked before any cut: a folder that takes no file must not cost the cuts first.
  if (auto err = fs::CheckOutputDir(outputDir)) {
    ::rmdir(outputDir.c_str());
    return *err;
  }

  std::vector<media::CutSpan> spans;
  spans.reserve(count);
  for (const Clip& clip : req.clips) spans.push_back({clip.start, clip.end});
  auto stop = media::CutInOrder(
      media, spans, cut, width,
      [&](double done) {
        if (progress) progress(count == 0 ? 1 : done / static_cast<double>(count));
      },
      [&](std::size_t i, const std::string& cutPath) -> Status {
        const std::string target = fs::Join(outputDir, ClipFileName(i, cutPath));
        if (auto err = media::MoveFile(cutPath, target)) return Error::wrap("error moving output file: ", *err);
        return std::nullopt;
      },
      [&](std::size_t i, const std::string& path, const media::OutputFacts* known) -> Status {
        if (auto err = held ? held->StillUnchanged() : std::nullopt) {
          ::unlink(path.c_str());
          return err;
        }
        return check ? check(i, path, known) : std::nullopt;
      });
  if (stop) {
    // A folder that received no piece is not left behind (rmdir removes only
    // an empty one; the pieces delivered before the failure stay).
    ::rmdir(outputDir.c_str());
    // A cut that failed on a file changed under it fails for that change.
    if (auto err = held ? held->StillUnchanged() : std::nullopt) return *err;
    return stop->error;
  }
  return outputDir;
}

void DeliverClips(send::Conn& conn, std::string_view message) {
  auto fail = send::NewErrorSender(conn);
  auto req = ParseDeliverMediaRequest(message);
  if (!req.ok()) return fail(Error::wrap("error unmarshaling upstream message: ", req.error()));
  // An empty folder would put the clips beside the service's working folder.
  if (req->outputDirPath.empty()) return fail(Error::msg("no output folder given (outputDirPath is empty)"));

  auto db = database::GetInstance();
  if (!db.ok()) return fail(Error::wrap("error getting database instance: ", db.error()));
  auto record = db.value()->ReadMedia(req->assetId);
  if (!record.ok()) return fail(Error::wrap("asset not in cache: ", record.error()));
  const Media& media = record.value();

  auto progress = send::NewProgressSender(conn);
  const std::string name = media.original.base;
  // The cuts report from several threads at once; the page sees a rising fraction.
  common::RisingProgress report([&progress, &name](double fraction) { progress(name, 1, 1, fraction); });
  // Every span lasts what it asks for (the one that reaches the source's end,
  // what the source has left); a clip that falls short is an error, not a file.
  const auto& clips = req->clips;
  const media::CheckCutFn check = [&media, &clips](std::size_t i, const std::string& path,
                                                   const media::OutputFacts* known) -> Status {
    // A rough cut may hold a little more sound than its span (sound from
    // before a late-starting stream's first packet, a copied Ogg page), but
    // its picture no more than a frame: a picture stamped on a coarse time
    // base (a frame every 512 s) gives clips of minutes for half a second.
    // Every piece is re-encoded: each stream the source holds over the span
    // lasts the span (filled where the stream begins late or ends early).
    media::OutputPlan plan = media::PlanSpan(media, clips[i].start, clips[i].end, SpanLabel(clips[i].start, clips[i].end),
                                             media::SpanMaking::Reencoded);
    plan.allowLonger = true;
    plan.videoLongerBy = kRoughCutLonger;
    if (auto err = media::CheckOutput(path, plan, known)) {
      ::unlink(path.c_str());
      return *err;
    }
    return std::nullopt;
  };
  auto dir = SplitMedia(media, req.value(), media::CheckedRoughCut, [&report](double fraction) { report(fraction); },
                        env::ParallelRuns(), check);
  if (!dir.ok()) return fail(dir.error());
  if (auto err = send::SendSuccess(conn, send::NewMediaDelivered(dir.value()))) fail(*err);
}

}  // namespace vellmark::duration
