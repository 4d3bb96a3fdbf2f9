/*
 * Compares the file on disk with what its record says, going from cheap checks to dear ones, and
 * words the first difference found as an error for the user. CheckSourceUnchanged asks stat for
 * the kind and size, then takes the current container facts, lets StreamChange describe a
 * difference, and compares the sums last. HeldSource wraps that check for a longer job: Hold notes
 * the file's state and runs the check, and StillUnchanged later compares the file with that state
 * without looking at its streams again.
 */
#include "service/client/media/source_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "service/client/fs/fs.hpp"
#include "service/common/probe.hpp"

namespace vellmark::media {

using common::AudioStream;
using common::Error;
using common::Media;
using common::MediaInfo;
using common::VideoStream;

namespace {

Error changed(const std::string& path, const std::string& how) {
  return Error::msg(path + " has changed since it was imported (" + how + "); import it again");
}

std::string number(double x, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, x);
  return text;
}

// Lengths as the prober writes them (six decimals); a record read back from
// the store may carry them rounded.
bool sameLength(double a, double b) { return std::fabs(a - b) <= 5e-4; }

std::string seconds(double s) { return number(s, "%.3f") + " s"; }

std::string picture(const VideoStream& v) {
  // Six significant digits keep fractional rates short: 30000/1001 reads "29.97" and 25 reads
  // "25".
  return v.codec_name + " " + std::to_string(v.width) + "x" + std::to_string(v.height) + " at " +
         number(v.fps, "%.6g") + " fps";
}

std::string sound(const AudioStream& a) {
  return a.codec_name + " " + std::to_string(a.sample_rate) + " Hz, " + std::to_string(a.channels) +
         (a.channels == 1 ? " channel" : " channels");
}

// A lone stream gets no number ("its picture is"); with two, index 1 gives " 2" ("its picture 2
// is").
std::string ordinal(size_t i, size_t count) { return count > 1 ? " " + std::to_string(i + 1) : ""; }

}  // namespace

std::string StreamChange(const MediaInfo& then, const MediaInfo& now) {
  const auto kinds = [](const MediaInfo& m) {
    return std::to_string(m.videoStreams.size()) + " picture and " + std::to_string(m.audioStreams.size()) +
           " sound streams";
  };
  // The counts must agree before the loops below, which use one index for both lists and pair the
  // streams by position.
  if (then.videoStreams.size() != now.videoStreams.size() || then.audioStreams.size() != now.audioStreams.size()) {
    return "it holds " + kinds(now) + ", " + kinds(then) + " when imported";
  }
  const size_t pictures = now.videoStreams.size(), sounds = now.audioStreams.size();
  for (size_t i = 0; i < pictures; ++i) {
    const VideoStream &a = then.videoStreams[i], &b = now.videoStreams[i];
    if (a.codec_name != b.codec_name || a.width != b.width || a.height != b.height ||
        a.avg_frame_rate != b.avg_frame_rate || a.r_frame_rate != b.r_frame_rate) {
      return "its picture" + ordinal(i, pictures) + " is " + picture(b) + ", " + picture(a) + " when imported";
    }
    // A recorded 10 s still matches a probed 10.0004 s, while 10.001 s counts as a change.
    if (!sameLength(a.duration, b.duration)) {
      return "its picture" + ordinal(i, pictures) + " lasts " + seconds(b.duration) + ", " + seconds(a.duration) +
             " when imported";
    }
  }
  for (size_t i = 0; i < sounds; ++i) {
    const AudioStream &a = then.audioStreams[i], &b = now.audioStreams[i];
    if (a.codec_name != b.codec_name || a.sample_rate != b.sample_rate || a.channels != b.channels) {
      return "its sound" + ordinal(i, sounds) + " is " + sound(b) + ", " + sound(a) + " when imported";
    }
    if (!sameLength(a.duration, b.duration)) {
      return "its sound" + ordinal(i, sounds) + " lasts " + seconds(b.duration) + ", " + seconds(a.duration) +
             " when imported";
    }
  }
  // Compared last, so that a stream whose length changed is named rather than the container alone.
  if (!sameLength(then.format.duration, now.format.duration)) {
    return "it lasts " + seconds(now.format.duration) + ", " + seconds(then.format.duration) + " when imported";
  }
  return "";
}

common::Status CheckSourceUnchanged(const Media& media) {
  const std::string& path = media.original.absPath;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    // The empty path is tested first because stat was not called for it, so errno says nothing
    // about it.
    if (path.empty() || errno == ENOENT || errno == ENOTDIR) return common::NewInputNotFoundError();
    return Error::wrap("source cannot be read: ", fs::PathError("stat", path, errno));
  }
  // stat follows symbolic links, so a link to a regular file passes.
  if (!S_ISREG(st.st_mode)) return Error::msg("source is not a regular file: " + path);
  if (media.original.size > 0 && static_cast<int64_t>(st.st_size) != media.original.size) {
    return changed(path, std::to_string(media.original.size) + " bytes then, " + std::to_string(st.st_size) +
                             " bytes now");
  }
  // With no sum to compare against, a matching size (or no recorded size) is enough and the prober
  // is not run.
  if (media.infoSum.empty()) return std::nullopt;
  auto facts = common::CurrentFileFacts(path);
  if (!facts.ok()) return changed(path, "it can no longer be read as media: " + facts.error().message());
  // The streams first: they say in words what the sum of the container facts cannot.
  const common::CurrentFacts& now = *facts.value();
  if (auto how = StreamChange(media.info, now.info); !how.empty()) return changed(path, how);
  // Catches what StreamChange does not compare or lets pass as rounding.
  if (now.infoSum != media.infoSum) return changed(path, "its container facts differ from the record's");
  return std::nullopt;
}

common::Result<HeldSource> HeldSource::Hold(const Media& media) {
  const std::string& path = media.original.absPath;
  const auto state = common::FileState::Of(path);
  // The check's own error goes first, so a file missing from the outset is reported as not found,
  // not as changed.
  if (auto err = CheckSourceUnchanged(media)) return *err;
  // Passed, so the path named a regular file a moment ago; gone since is a change too.
  if (!state) return changed(path, "it changed while it was being checked");
  return HeldSource(path, *state);
}

common::Status HeldSource::StillUnchanged() const {
  // A file that has gone yields no state, which never equals the held one, so it counts as
  // changed.
  if (common::FileState::Of(path_) == state_) return std::nullopt;
  return changed(path_, "it changed while it was being read");
}

}  // namespace vellmark::media
