// Events of a job, and the connection they travel on.
//
// Every message from the service to a page is one WebSocket text frame holding
// {"event": "progress" | "error" | "success", "payload": {...}}. A workflow gets
// a `Conn` for its job and sends everything through the helpers below:
//
//   auto progress = send::NewProgressSender(conn);
//   auto fail = send::NewErrorSender(conn);
//   progress(name, 1, 3, 0.5);
//   if (auto err = send::SendSuccess(conn, send::NewMediaDelivered(path))) fail(*err);
//
// A connection takes one writer at a time: the senders of one job must not be
// called from two threads at once. (The service's own connection also guards
// its writes with a lock, so a slip here garbles nothing, but the order of
// events then depends on timing.)
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/common/error.hpp"
#include "service/common/json.hpp"
#include "service/common/media.hpp"

namespace vellmark::send {

// The open WebSocket of one job, as the workflows see it. Tests use a fake.
class Conn {
 public:
  virtual ~Conn() = default;
  // Writes one whole text frame. Returns the failure (for example the peer has
  // gone away), or nullopt when the frame was written.
  virtual common::Status WriteText(std::string_view frame) = 0;
};

// ---- progress ---------------------------------------------------------------------------

// The "progress" event: payload {name, count, progress, totalCount, totalProgress}.
struct Progress {
  std::string name;
  long long count = 0;       // 1-based number of the current item
  double progress = 0;       // fraction of the current item, rounded to 2 decimals
  long long totalCount = 0;  // number of items
  double totalProgress = 0;  // fraction of the whole job, rounded to 2 decimals
};

// Builds the event from the unrounded fraction of the current item, each
// fraction held within 0 ... 1 (ClampFraction) before it is rounded:
// progress = RoundTo(progress, 2);
// totalProgress = RoundTo(((count - 1) + progress) / totalCount, 2).
// A fraction that is not finite is left as it is (the encoder refuses it).
Progress NewProgress(std::string_view name, long long count, long long totalCount, double progress);

// The whole event as JSON, or the encoder's failure (a fraction that is not a
// finite number, as after a totalCount of 0).
common::Result<std::string> Encode(const Progress& p);

// Sends one "progress" event: (name, count, totalCount, progress).
using ProgressSender = std::function<void(std::string_view name, long long count, long long totalCount, double progress)>;

// The progress sender bound to `conn` (which must outlive it). When the event
// cannot be encoded it sends the bare text "error marshaling error message: "
// + the encoder's failure instead; a failed write is logged
// ("failed to send progress downstream: ...") and the job goes on.
ProgressSender NewProgressSender(Conn& conn);

// ---- errors -----------------------------------------------------------------------------

// Sends one "error" event for a failure:
//  - a typed record (unwrapped)       -> {"event":"error","payload":<the record>}   (CompoundError)
//  - a plain failure (wrapped or not) -> {"event":"error","payload":{"message":...}} (SimpleError)
//  - a bare value                     -> the text "error composing error message as JSON: " + its message
// A failed write is logged ("failed to send error downstream: ...").
using ErrorSender = std::function<void(const common::Error& failure)>;

// The error sender bound to `conn` (which must outlive it).
ErrorSender NewErrorSender(Conn& conn);

// ---- success ----------------------------------------------------------------------------

// "success" of the import routes: {"assets": [<Media>, ...]}, the new records in
// import order; an empty list is written as [].
struct AssetsCreatedResponse {
  std::vector<common::Media> assets;
};
AssetsCreatedResponse NewAssetsCreatedResponse(std::vector<common::Media> assets);

// "success" of the deliveries: {"outputPath": ...}.
struct MediaDelivered {
  std::string outputPath;
};
MediaDelivered NewMediaDelivered(std::string outputPath);

// The whole "success" event as JSON.
common::Result<std::string> Encode(const AssetsCreatedResponse& r);
common::Result<std::string> Encode(const MediaDelivered& r);

// Writes a success record as one text frame. On failure returns
// "error marshaling final media list: <cause>" or
// "error sending final media list: <cause>", which the workflow hands to its
// error sender.
common::Status SendSuccess(Conn& conn, const AssetsCreatedResponse& r);
common::Status SendSuccess(Conn& conn, const MediaDelivered& r);

// The same for a success record of a workflow's own: `writePayload` writes the
// payload value (an object); `what` names it in the failures
// ("error marshaling <what>: ...", "error sending <what>: ..."), for example
// "detect silence result".
common::Status SendSuccess(Conn& conn, std::string_view what,
                           const std::function<void(common::json::Writer&)>& writePayload);

}  // namespace vellmark::send
