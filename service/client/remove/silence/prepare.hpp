// The silence tool's import: the shared import step with the duration and
// audio checks, and a preparation of every new record before it is stored:
// a raw AAC file is repaired, one audio copy per audio stream is written into
// the per-run folder and, when audiowaveform ran at start, the waveform data
// of each copy beside it. The copies are listed in `audioCaches`, in stream
// order, only once every file of the record has been written.
#pragma once

#include <functional>
#include <string_view>

#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::silence {

// Prepares one record in place; `onProgress` gets the fraction of this
// record's work: 0-0.1 repair, then 0.1-0.9 per audio stream for its copy and
// waveform data (0.1-0.5 copy and 0.5-0.9 waveform data where they take two
// passes; 0.1-0.9 copies alone when no waveform data is made), then 1 per
// listed copy; each operation's fraction is held within its phase.
// Failures: "error fixing aac: ", "error extracting audio: ",
// "error creating wave data: ", "error performing CreateReal on audio cache: ",
// each followed by the cause.
common::Status createAssets(common::Media& media, const std::function<void(double fraction)>& onProgress);

// The job of "/remove/silence/create-assets".
void CreateAssets(send::Conn& conn, std::string_view message);

}  // namespace vellmark::silence
