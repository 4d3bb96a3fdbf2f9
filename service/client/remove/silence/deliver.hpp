// Silence delivery: the kept clips of a checked clip list, either cut and
// joined into one file without the dropped parts ("/remove/silence/deliver-media")
// or cut losslessly into numbered files of their own
// ("/remove/silence/deliver-clips").
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The jobs, bound to their routes.
void DeliverMedia(send::Conn& conn, std::string_view message);
void DeliverClips(send::Conn& conn, std::string_view message);

}  // namespace vellmark::silence
