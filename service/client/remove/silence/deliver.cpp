#include "service/client/remove/silence/deliver.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "service/client/database/database.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/media/checked_cut.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/join.hpp"
#include "service/client/remove/silence/request.hpp"
#include "service/common/numeric.hpp"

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

  const std::string& name = m.original.base;
  const double K = static_cast<double>(kept.size());
  const media::CutFn cut =
      req->accurate ? media::CutFn(media::CheckedAccurateCut) : media::CutFn(media::CheckedRoughCut);
  std::vector<std::string> parts;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Clip& c = kept[i];
    if (skipped(c)) continue;
    const double place = static_cast<double>(i);
    auto path = cut(m, c.start, R6(c.duration + c.start),
                    [&](double p) { progress(name, 1, 1, (p + place) * 0.5 / K); });
    if (!path) {
      return fail(Error::msg("cut failed: start time is " + common::SixDecimals(c.start) + ", duration is " +
                             common::SixDecimals(c.duration) + ". " + path.error().message()));
    }
    parts.push_back(std::move(path.value()));
  }

  auto joined = media::ConcatSame(m, parts, [&](double p) { progress(name, 1, 1, p * 0.5 + 0.5); });
  if (!joined) return fail(Error::wrap("error concat video: ", joined.error()));

  const std::string output = fs::Join(req->outputDirPath, "mrv_" + m.original.name + fs::Ext(*joined));
  if (auto err = media::MoveFile(*joined, output)) return fail(Error::wrap("error moving output file: ", *err));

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

  const std::string& name = m.original.base;
  const double K = static_cast<double>(kept.size());
  int written = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Clip& c = kept[i];
    if (skipped(c)) continue;
    const double place = static_cast<double>(i);
    auto path = media::CheckedLoselessCut(m, c.start, R6(c.duration + c.start),
                                          [&](double p) { progress(name, 1, 1, (p + place) / K); });
    if (!path) return fail(path.error());
    const int n = ++written;
    const std::string ext = fs::Ext(*path);
    const std::string file = req->flat ? m.original.name + "_" + std::to_string(n) + ext : std::to_string(n) + ext;
    const std::string target = fs::Join(folder, file);
    if (auto err = media::MoveFile(*path, target)) return fail(Error::wrap("error moving output file: ", *err));
  }

  if (auto err = send::SendSuccess(conn, send::NewMediaDelivered(folder))) fail(*err);
}

}  // namespace vellmark::silence
