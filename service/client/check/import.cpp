#include "service/client/check/import.hpp"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "service/client/check/check.hpp"
#include "service/client/database/database.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/media/source_check.hpp"
#include "service/client/send/request.hpp"
#include "service/common/probe.hpp"

namespace vellmark::check {

using common::Error;
using common::Media;

namespace {

// The most streams a file may bring into an import: recorders write a few,
// multi-track recordings a few dozen; every one of them costs a run of its own.
// VELLMARK_MAX_IMPORT_STREAMS in the environment sets another bound.
size_t maxImportStreams() {
  const std::string set = env::Setting("VELLMARK_MAX_IMPORT_STREAMS");
  char* end = nullptr;
  const long long v = set.empty() ? 0 : std::strtoll(set.c_str(), &end, 10);
  return end && *end == '\0' && v > 0 ? static_cast<size_t>(v) : 64;
}

}  // namespace

void CreateAssetsWith(send::Conn& conn, std::string_view message, const ImportRules& rules) {
  auto fail = send::NewErrorSender(conn);
  auto progress = send::NewProgressSender(conn);

  auto req = send::ParseCreateAssetsRequest(message);
  if (!req.ok()) return fail(Error::wrap("error unmarshaling upstream message: ", req.error()));

  std::vector<std::string> files;
  if (rules.walk) {
    auto walked = fs::GetFilePaths(req->paths);
    if (!walked.ok()) return fail(Error::wrap("error getting file paths: ", walked.error()));
    files = std::move(walked.value());
    if (auto err = CheckExtension(files)) return fail(*err);
  } else {
    files = req->paths;
  }

  auto db = database::GetInstance();
  if (!db.ok()) return fail(Error::wrap("error getting database instance: ", db.error()));

  // The joined list: the page's earlier records first, then the new ones.
  std::vector<Media> all;
  all.reserve(req->importedAssetIds.size() + files.size());
  for (const auto& id : req->importedAssetIds) {
    auto m = db.value()->ReadMedia(id);
    if (!m.ok()) return fail(Error::wrap("error reading imported asset from database: ", m.error()));
    all.push_back(std::move(m.value()));
  }
  const size_t first_new = all.size();
  // Probing is the long part of a large import (one ffprobe run per file): each file is
  // announced as its check begins, so the page can show which one and how far along.
  const long long checking = static_cast<long long>(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    progress(file, static_cast<long long>(i) + 1, checking, 0);
    auto m = common::CreateMedia(file);
    if (!m.ok()) return fail(m.error());
    const size_t streams = m->info.audioStreams.size() + m->info.videoStreams.size();
    if (streams > maxImportStreams()) {
      return fail(Error::msg("too many streams in the media: " + std::to_string(streams) + " in " + file + " (at most " +
                             std::to_string(maxImportStreams()) + ")"));
    }
    all.push_back(std::move(m.value()));
  }
  std::span<Media> joined(all);
  std::span<Media> fresh = joined.subspan(first_new);

  {
    // An earlier record whose file has changed since its import no longer
    // describes that file: the changed file dropped again is a new file, not
    // a duplicate of it (its page then replaces the old record by the new one).
    // Only a record whose container facts meet a new record's can be taken for
    // its duplicate, so only those are checked (most often a stat).
    std::set<std::string> freshSums;
    for (const Media& m : fresh) freshSums.insert(m.infoSum);
    std::vector<Media> current;
    current.reserve(joined.size());
    for (size_t i = 0; i < first_new; ++i) {
      if (!freshSums.contains(all[i].infoSum) || !media::CheckSourceUnchanged(all[i])) current.push_back(all[i]);
    }
    const size_t current_new = current.size();
    current.insert(current.end(), fresh.begin(), fresh.end());
    if (auto err = CheckDuplicate(std::span<Media>(current), db.value())) return fail(*err);
    // The content sums the check filled in go with the new records into the store.
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i].contentSum = current[current_new + i].contentSum;
  }
  if (!rules.requiredType.empty()) {
    if (auto err = CheckMediaType(fresh, rules.requiredType)) return fail(*err);
  }
  if (rules.sameDimension) {
    if (auto err = CheckSameDimension(joined)) return fail(*err);
  }
  if (rules.durationAndAudio) {
    if (auto err = CheckDuration(fresh, 0, rules.maxDuration)) return fail(*err);
    if (auto err = CheckAudioStream(fresh)) return fail(*err);
  }

  const long long total = static_cast<long long>(fresh.size());
  std::vector<Media> stored;
  stored.reserve(fresh.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    Media& m = fresh[i];
    const long long count = static_cast<long long>(i) + 1;
    if (rules.prepare) {
      if (auto err = rules.prepare(m, count, total, progress)) return fail(Error::wrap("error creating assets: ", *err));
    } else {
      progress(m.original.absPath, count, total, 1);
    }
    if (auto err = db.value()->CreateMedia(m)) return fail(Error::wrap("error writing media to database: ", *err));
    stored.push_back(m);
  }

  if (auto err = send::SendSuccess(conn, send::NewAssetsCreatedResponse(std::move(stored)))) return fail(*err);
}

ImportRules SplitDurationRules() { return ImportRules{}; }

ImportRules ModifyDimensionRules() {
  ImportRules r;
  r.requiredType = "video";
  return r;
}

ImportRules SoundtrackVideoRules() { return ModifyDimensionRules(); }

ImportRules SoundtrackAudioRules() {
  ImportRules r;
  r.walk = false;
  r.requiredType = "audio";
  return r;
}

ImportRules TextShapeRules() {
  ImportRules r;
  r.requiredType = "video";
  r.sameDimension = true;
  return r;
}

ImportRules VideoOnImageRules() { return TextShapeRules(); }

ImportRules SilenceRules() {
  ImportRules r;
  r.durationAndAudio = true;
  r.maxDuration = env::Setting(env::kHasAudioWaveform) == "false" ? 11600 : 72000;
  return r;
}

void SplitDurationCreateAssets(send::Conn& conn, std::string_view message) {
  CreateAssetsWith(conn, message, SplitDurationRules());
}
void ModifyDimensionCreateAssets(send::Conn& conn, std::string_view message) {
  CreateAssetsWith(conn, message, ModifyDimensionRules());
}
void SoundtrackCreateAssets(send::Conn& conn, std::string_view message) {
  CreateAssetsWith(conn, message, SoundtrackVideoRules());
}
void SoundtrackCreateAudioAssets(send::Conn& conn, std::string_view message) {
  CreateAssetsWith(conn, message, SoundtrackAudioRules());
}
void TextShapeCreateAssets(send::Conn& conn, std::string_view message) {
  CreateAssetsWith(conn, message, TextShapeRules());
}
void VideoOnImageCreateAssets(send::Conn& conn, std::string_view message) {
  CreateAssetsWith(conn, message, VideoOnImageRules());
}

}  // namespace vellmark::check
