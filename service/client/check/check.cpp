/*
 * Judges lists of file paths or media records and answers with a Status: nullopt when nothing
 * offends, otherwise an error built from the offending paths in list order. CheckDuplicate is the
 * one check that changes its records. It groups them by infoSum, fills contentSum where that
 * groups two or more, then groups the whole list again by contentSum. The other checks read the
 * records in one pass and keep no state between calls.
 */
#include "service/client/check/check.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "service/client/database/database.hpp"
#include "service/client/media/files.hpp"

namespace vellmark::check {

using common::Error;
using common::Media;
using common::Status;

const std::vector<std::string> AudioFormats = {"aac", "ac3", "alac", "flac", "m4a",
                                               "mkv", "mp3", "ogg",  "wav",  "weba"};
const std::vector<std::string> VideoFormats = {"avi", "dav", "flv", "m4v", "mkv", "mov",
                                               "mp4", "mts", "mxf", "webm", "wmv"};
// Built from the two lists above, so it must stay below them: objects in one source file are
// initialised from top to bottom.
const std::vector<std::string> AllFormats = [] {
  std::vector<std::string> all = AudioFormats;
  all.insert(all.end(), VideoFormats.begin(), VideoFormats.end());
  return all;
}();

namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold in a UTF-8 path,
  // hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Groups of indices with equal keys, in the order each key was first met.
template <class KeyFn>
std::vector<std::vector<size_t>> group_by(std::span<Media> list, KeyFn key) {
  std::vector<std::vector<size_t>> groups;
  std::map<std::string, size_t> where;
  for (size_t i = 0; i < list.size(); ++i) {
    auto k = key(list[i]);
    // A key of nullopt keeps the record out of every group.
    if (!k) continue;
    // groups.size() is the index a new group will get, and emplace leaves a known key as it was.
    // Keys A, B, A give the groups {0, 2} and {1}.
    auto [it, fresh] = where.emplace(*k, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

}  // namespace

Status CheckExtension(const std::vector<std::string>& filePaths) {
  std::vector<std::string> invalid;
  for (const auto& path : filePaths) {
    const std::string l = lower(path);
    bool ok = std::any_of(AllFormats.begin(), AllFormats.end(), [&](const std::string& f) { return l.ends_with(f); });
    if (!ok) invalid.push_back(path);
  }
  if (invalid.empty()) return std::nullopt;
  return common::NewExtensionError(std::move(invalid));
}

Status CheckDuplicate(std::span<Media> mediaList) {
  auto db = database::GetInstance();
  // Without a store the check still runs; only the writing back of sums is dropped.
  return CheckDuplicate(mediaList, db.ok() ? db.value() : nullptr);
}

Status CheckDuplicate(std::span<Media> mediaList, database::DB* db) {
  // Only records whose container facts collide are worth reading in full.
  auto by_info = group_by(mediaList, [](const Media& m) { return std::optional<std::string>(m.infoSum); });
  for (const auto& group : by_info) {
    if (group.size() < 2) continue;
    for (size_t i : group) {
      Media& m = mediaList[i];
      // A sum the record already carries is kept, which saves reading the file again.
      if (m.contentSum.empty()) {
        auto sum = media::ComputeBytes(m.original.absPath);
        if (sum.ok()) m.contentSum = sum.value();
      }
      if (db && !m.contentSum.empty()) {
        auto stored = db->ReadMedia(m.id);
        // A record the store does not hold fails the read and is passed over. Only contentSum is
        // changed in the stored copy, so its other fields stay as stored.
        if (stored.ok() && stored->contentSum != m.contentSum) {
          stored->contentSum = m.contentSum;
          (void)db->UpdateMedia(stored.value());
        }
      }
    }
  }
  auto by_content = group_by(mediaList, [](const Media& m) {
    // Files that could not be hashed have empty sums; used as a key, the empty string would make
    // them duplicates of each other.
    return m.contentSum.empty() ? std::nullopt : std::optional<std::string>(m.contentSum);
  });
  for (const auto& group : by_content) {
    if (group.size() < 2) continue;
    std::vector<std::string> paths;
    for (size_t i : group) paths.push_back(mediaList[i].original.absPath);
    return common::NewDuplicateError(std::move(paths));
  }
  return std::nullopt;
}

Status CheckDuration(std::span<const Media> mediaList, long long min, long long max) {
  std::vector<std::string> too_long, too_short;
  for (const Media& m : mediaList) {
    const double d = m.info.format.duration;
    if (d > static_cast<double>(max)) {
      too_long.push_back(m.original.absPath);
    } else if (d < static_cast<double>(min)) {
      too_short.push_back(m.original.absPath);
    }
  }
  if (too_long.empty() && too_short.empty()) return std::nullopt;
  return common::NewDurationError(std::move(too_long), std::move(too_short), min, max);
}

Status CheckMediaType(std::span<const Media> mediaList, const std::string& mediaType) {
  std::vector<std::string> invalid;
  for (const Media& m : mediaList) {
    if (m.type != mediaType) invalid.push_back(m.original.absPath);
  }
  if (invalid.empty()) return std::nullopt;
  return common::NewMediaTypeError(std::move(invalid), mediaType);
}

Status CheckAudioStream(std::span<const Media> mediaList) {
  std::vector<std::string> invalid;
  for (const Media& m : mediaList) {
    if (m.audioCount <= 0) invalid.push_back(m.original.absPath);
  }
  if (invalid.empty()) return std::nullopt;
  return common::NewAudioStreamError(std::move(invalid));
}

Status CheckSameDimension(std::span<const Media> mediaList) {
  std::vector<DimensionGroup> groups;
  std::map<std::string, size_t> where;
  for (const Media& m : mediaList) {
    if (m.info.videoStreams.empty()) continue;
    const auto& v = m.info.videoStreams.front();
    // The separator keeps sizes such as 1x11 and 11x1 apart.
    std::string key = std::to_string(v.width) + "x" + std::to_string(v.height);
    auto [it, fresh] = where.emplace(key, groups.size());
    if (fresh) groups.push_back(DimensionGroup{v.width, v.height, {}});
    groups[it->second].paths.push_back(m.original.absPath);
  }
  // No groups at all, as in a list of audio files, passes just like a single one.
  if (groups.size() < 2) return std::nullopt;
  return common::NewSameDimensionError(std::move(groups));
}

}  // namespace vellmark::check
