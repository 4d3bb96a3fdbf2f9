// Import checks: every check looks at a whole list at once and, when anything
// fails, returns one typed error record naming every offending path, so that
// the page can show them all in one dialog.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::database {
class DB;
}

namespace vellmark::check {

using DimensionGroup = common::DimensionGroup;

// Accepted file-name endings, lower case, without a dot. "mkv" stands in both.
extern const std::vector<std::string> AudioFormats;
extern const std::vector<std::string> VideoFormats;
// AudioFormats followed by VideoFormats.
extern const std::vector<std::string> AllFormats;

// Every path (lower-cased, folders included) must end with an entry of
// AllFormats; no dot is needed before it. ExtensionError with the others,
// unchanged, in list order.
common::Status CheckExtension(const std::vector<std::string>& filePaths);

// No two records may have the same content. Records are hashed (their
// `contentSum` filled) only when their container facts (`infoSum`) equal
// another's; a record that the store holds gets its sum written back there.
// DuplicateError names the paths of the first group of equal records, in list
// order. Failures to hash or to reach the store are swallowed.
common::Status CheckDuplicate(std::span<common::Media> mediaList);
// The same with a given store (nullptr: no store is written).
common::Status CheckDuplicate(std::span<common::Media> mediaList, database::DB* db);

// Every duration (info.format.duration) must lie from min to max, both
// included. DurationError with the too long and too short paths.
common::Status CheckDuration(std::span<const common::Media> mediaList, long long min, long long max);

// Every record's type must be `mediaType`. MediaTypeError with the others.
common::Status CheckMediaType(std::span<const common::Media> mediaList, const std::string& mediaType);

// Every record must have an audio stream. AudioStreamError with the others.
common::Status CheckAudioStream(std::span<const common::Media> mediaList);

// All records must have one frame size (of their first video stream).
// SameDimensionError with every size found and its paths, in the order the
// sizes were first met. A record without a video stream has no frame size and
// is left out of the comparison.
common::Status CheckSameDimension(std::span<const common::Media> mediaList);

}  // namespace vellmark::check
