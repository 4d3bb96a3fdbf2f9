#include "service/client/media/source_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "service/client/fs/fs.hpp"
#include "service/common/probe.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;

namespace {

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
  auto sum = common::CurrentInfoSum(path);
  if (!sum.ok()) return changed(path, "it can no longer be read as media: " + sum.error().message());
  if (sum.value() != media.infoSum) return changed(path, "its length or streams differ from the record's");
  return std::nullopt;
}

}  // namespace vellmark::media
