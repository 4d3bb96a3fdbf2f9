#include "service/client/media/source_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "service/client/fs/fs.hpp"
#include "service/common/file_state.hpp"
#include "service/common/probe.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;

namespace {

// The sums of the container facts of files as they were when they were probed:
// a second delivery from the same file need not wait for the prober again.
common::KnownFiles<std::string> knownSums(64);

Error changed(const std::string& path, const std::string& how) {
  return Error::msg(path + " has changed since it was imported (" + how + "); import it again");
}

}  // namespace

common::Status CheckSourceUnchanged(const Media& media) {
  const std::string& path = media.original.absPath;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    if (path.empty() || errno == ENOENT || errno == ENOTDIR) return common::NewInputNotFoundError();
    return Error::wrap("source cannot be read: ", fs::PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Error::msg("source is not a regular file: " + path);
  if (media.original.size > 0 && static_cast<int64_t>(st.st_size) != media.original.size) {
    return changed(path, std::to_string(media.original.size) + " bytes then, " + std::to_string(st.st_size) +
                             " bytes now");
  }
  if (media.infoSum.empty()) return std::nullopt;
  const auto state = common::FileState::Of(path);
  std::optional<Error> failure;
  auto learn = [&]() -> std::optional<std::string> {
    auto info = common::GetMediaInfo(path);
    if (!info.ok()) {
      failure = info.error();
      return std::nullopt;
    }
    auto sum = common::computeFormat(info->format);
    if (!sum.ok()) {
      failure = sum.error();
      return std::nullopt;
    }
    return sum.value();
  };
  const auto sum = state ? knownSums.FindOrLearn(path, *state, learn) : learn();
  if (!sum) return changed(path, "it can no longer be read as media: " + failure->message());
  if (*sum != media.infoSum) return changed(path, "its length or streams differ from the record's");
  return std::nullopt;
}

}  // namespace vellmark::media
