// Silence delivery: the kept clips of a checked clip list, either cut and
// joined into one file without the dropped parts ("/remove/silence/deliver-media")
// or cut losslessly into numbered files of their own
// ("/remove/silence/deliver-clips").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/client/media/checked_cut.hpp"
#include "service/client/media/cut.hpp"
#include "service/client/media/render.hpp"
#include "service/client/media/source_span.hpp"
#include "service/client/remove/silence/clips.hpp"
#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::silence {

// The clips whose `keep` is set, in the request's order.
std::vector<Clip> keptClips(const std::vector<Clip>& clips);

// Whether a kept clip is skipped by the deliveries: a duration of 0 or below.
bool skipped(const Clip& clip);

// Checks every kept clip that will be cut against the record before anything
// runs: a start below 0, or an end (start + duration) more than 1 s past the
// record's duration, is refused naming the clip's place in the request.
common::Status checkClipRanges(const std::vector<Clip>& clips, double duration);

// The spans that deliver-media renders: the kept clips that are not skipped,
// in order, each from its start to R6(duration + start), as the span rule
// delivers them on `extents` (an end past the file's end is the file's end;
// spans that lie wholly past it give none).
std::vector<media::AskedSpan> renderSpans(const std::vector<Clip>& kept, const media::SourceExtents& extents);

// Cuts the kept clips that are not skipped with `cut`, at most `width` at once,
// and returns the cut files in clip order. `onProgress` gets the fraction of a
// joined delivery's cutting phase (0 to 0.5: (spans cut so far) x 0.5 / the
// number of kept clips). A failure names the first failing clip as one cut after
// another would meet it: "cut failed: start time is %f, duration is %f. <cause>".
common::Result<std::vector<std::string>> cutKeptClips(const common::Media& m, const std::vector<Clip>& kept,
                                                      const media::CutFn& cut, size_t width,
                                                      const std::function<void(double)>& onProgress);

// The name of clip file `n` (from 1) of `m` in a flat folder, whose cut file
// ends in `ext`: "<name>_<n><ext>" where `ext` is the source's own ending (a
// copy; a re-encode kept in the source's container). A clip in another
// container (a re-encoded AVI or WebM clip, an ADTS sound copied into ".m4a")
// keeps the source's ending before its own, "<name>_<n>.avi.mp4" ("_" in its
// place for a source without one, "<name>_<n>_.mp4"): another source of the
// same name (clip.mp4 beside clip.avi) never gets the same name, and a second
// delivery of the same source replaces its own files.
std::string flatClipName(const common::Media& m, size_t n, const std::string& ext);
// The same with `name` in place of the source's name (a variant of it, result_names.hpp).
std::string flatClipName(const common::Media& m, const std::string& name, size_t n, const std::string& ext);

// Cuts the kept clips that are not skipped losslessly, at most `width` at once,
// and moves them into `folder` in clip order as they are done, numbered from 1
// (flatClipName when `flat`, of the first variant of the source's name whose
// names no other source holds (result_names.hpp), else "<n><ext>"). `onProgress` gets the job's
// fraction (spans cut so far over the number of kept clips). The first failure
// in clip order ends the work with the files before it moved and none after it
// left anywhere: a cut's failure as it is, or "error moving output file: ...".
// The record's file is checked first and held (media::HeldSource): a clip cut
// while the file was renamed over, cut short or written anew is not taken, and
// the work ends with the changed-file failure.
common::Status deliverClipFiles(const common::Media& m, const std::vector<Clip>& kept, const std::string& folder,
                                bool flat, size_t width, const std::function<void(double)>& onProgress,
                                const media::CutFn& cut = media::CheckedLoselessCut);

// The jobs, bound to their routes.
void DeliverMedia(send::Conn& conn, std::string_view message);
void DeliverClips(send::Conn& conn, std::string_view message);

// "/remove/silence/check-assets": {"assetIds": [...]}. Whether the files of
// the stored records are still the ones imported, before a page builds
// anything of its own on the records (project files, notations): "success"
// with the same {"assetIds"} when every one is, else the failure of the first
// that is not ("<path> has changed since it was imported (...); import it
// again", the missing-file record, "asset not in cache: ..."). Reads no more
// than a delivery's own check; writes nothing.
void CheckAssets(send::Conn& conn, std::string_view message);

}  // namespace vellmark::silence
