// The split tool's delivery: cuts one imported file into the spans the page
// worked out, re-encoding each, and writes them as numbered files ("1.mp4",
// "2.mp4", ...) into a new folder named after the file.
//
// Route "/split/duration/deliver-clips" binds DeliverClips. The import route
// is the shared import step (check::SplitDurationCreateAssets).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/client/media/cut.hpp"
#include "service/client/media/cut_in_order.hpp"
#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::duration {

// One span of the source, in seconds.
struct Clip {
  double start = 0;
  double end = 0;
};

// The delivery request. Missing keys keep their zero values.
struct DeliverMediaRequest {
  std::string outputDirPath;  // folder inside which the file's folder is made
  std::string assetId;        // stored record of the source
  std::vector<Clip> clips;    // the spans, in output order
};

common::Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message);

// The name of the folder that receives the spans: the source's `name` made
// safe; "media" when nothing is left of it.
std::string ClipsDirName(const common::Media& media);

// The file name of span `index` (counted from 0): index + 1 followed by the
// extension of the cut file, "3.mp4".
std::string ClipFileName(std::size_t index, std::string_view cutPath);

// How much longer than its span (beyond a frame) a clip's picture may be: a
// piece is decoded from a key frame before its start and cut on its span, so
// it ends within a frame of its end.
inline constexpr double kRoughCutLonger = 0;

// How a failed check names a span: "the clip from 20.000000 s to 25.000000 s".
std::string SpanLabel(double start, double end);

// The job's fraction while span `index` of `count` is cut and the cut
// reports `fraction`: (fraction + index) / count.
double ClipFraction(std::size_t index, std::size_t count, double fraction);

// The job steps after the record has been read: output folder, one cut per
// span with `cut` (at most `width` at once), each moved into the folder in span
// order as soon as it and the spans before it are done; returns the folder.
// `progress` receives the job's fraction (spans cut so far over their number,
// from any thread, one call at a time). Every failure is returned as the job
// sends it; the first one in span order ends the work, with the files before it
// moved and none after it left anywhere. `check`, when given, looks at each
// clip right after its cut (beside the other cuts); its failure is the clip's.
// The record's file is checked before the folder is made and held while the
// pieces are cut (media::HeldSource): a piece cut while the file changed is not
// taken, and the work ends with the changed-file failure.
common::Result<std::string> SplitMedia(const common::Media& media, const DeliverMediaRequest& req,
                                       const media::CutFn& cut, const media::ProgressFn& progress,
                                       std::size_t width = 1, const media::CheckCutFn& check = {});

// The job handler of "/split/duration/deliver-clips".
void DeliverClips(send::Conn& conn, std::string_view message);

}  // namespace vellmark::duration
