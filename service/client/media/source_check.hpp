// Whether the file of a stored record is still the file that was imported.
//
// A record keeps what the import learnt of its file (its size, its streams,
// its length); every plan of a delivery is made on it. A file replaced since
// (a re-recorded take of the same name, a file cut short or written anew)
// would be cut by the old plan into pieces that are not what was asked, so a
// delivery from a stored record checks the file first and refuses a changed one.
#pragma once

#include <string>

#include "service/common/error.hpp"
#include "service/common/file_state.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// Nothing when the record's file is the one imported: a regular file of the
// record's size whose container facts hash to the record's `infoSum` and whose
// streams are the record's (as many pictures and sounds, each picture of the
// record's size, rate and length, each sound of its sample rate, channels and
// length). The prober runs only when the size matches, at most once for a file
// in a given state, and not at all for the file an import has just probed
// (common::CurrentFileFacts). A missing file gives InputNotFoundError (what
// ffmpeg would report), any other kind of file "source is not a regular file:
// <path>", and a changed one "<path> has changed since it was imported (<how>);
// import it again". A record without a size or a sum (made by hand, not by an
// import) is judged by what it has.
common::Status CheckSourceUnchanged(const common::Media& media);

// The first way the streams or length of `now` differ from `then`, in words
// ("its picture is 320x180 at 50 fps, 640x360 at 25 fps when imported");
// empty when they agree.
std::string StreamChange(const common::MediaInfo& then, const common::MediaInfo& now);

// A record's file held for the length of a job: its state when the job's check
// passed. The job's ffmpeg runs open the file by its path later, one after
// another or side by side; a file cut short, written anew or renamed over while
// they run gives pieces of two files or of none. A job asks StillUnchanged once
// a run has read the file and before it hands on what the run made.
class HeldSource {
 public:
  // The state of the record's file, taken before CheckSourceUnchanged passes
  // on it (so a change during the check is seen by the next StillUnchanged).
  static common::Result<HeldSource> Hold(const common::Media& media);

  // Nothing while the file keeps the state held; else "<path> has changed since
  // it was imported (it changed while it was being read); import it again".
  common::Status StillUnchanged() const;

 private:
  HeldSource(std::string path, common::FileState state) : path_(std::move(path)), state_(state) {}
  std::string path_;
  common::FileState state_;
};

}  // namespace vellmark::media
