/*
 * Turns a job's progress, failures and results into JSON events of one shape, an event name and a
 * payload, and writes them as text to the job's connection. Progress and error senders are
 * closures over that connection, so it must outlive them; they return nothing, and a failed write
 * is at most logged. Success goes the other way: encoding and write failures come back as a Status
 * for the caller to handle. Events are encoded whole before the write, so a value the encoder
 * refuses never leaves half an event on the wire.
 */
#include "service/client/send/send.hpp"

#include <cmath>

#include "service/common/log.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::send {

using common::Error;
using common::Result;
using common::Status;
namespace json = common::json;

namespace {

// Both prefixes start plain text messages, sent in place of a JSON event when none can be made.
constexpr std::string_view kMarshalFailure = "error marshaling error message: ";
constexpr std::string_view kComposeFailure = "error composing error message as JSON: ";

// {"event":<event>,"payload":<written by fill>}
template <class Fill>
Result<std::string> encode_event(std::string_view event, Fill&& fill) {
  // `fill` runs right after the "payload" key, so it must write exactly one complete value. The
  // writer's error state is read only once the object is closed, which also catches a value
  // refused inside `fill`.
  json::Writer w;
  w.begin_object().field("event", event).key("payload");
  fill(w);
  w.end_object();
  if (!w.ok()) return Error::msg(w.error());
  return w.take();
}

}  // namespace

// ---- progress ---------------------------------------------------------------------------

namespace {
// Both fractions stay within 0 ... 1 whatever a job computed (a processed time
// past an estimated duration); a value that is not finite is left for the
// encoder to refuse.
double heldFraction(double f) { return std::isfinite(f) ? common::ClampFraction(f) : f; }
}  // namespace

// `count` is 1-based: the items before it count as done and the current one adds its fraction.
// Item 3 of 4 at 0.2 gives (2 + 0.2) / 4 = 0.55.
Progress NewProgress(std::string_view name, long long count, long long totalCount, double progress) {
  Progress p;
  p.name = std::string(name);
  p.count = count;
  p.totalCount = totalCount;
  // Held before the total is computed, so an overrun cannot spill into the next item's share: item
  // 2 of 4 at 1.3 counts as 1 and gives 0.5, not 0.575.
  progress = heldFraction(progress);
  p.progress = common::RoundTo(progress, 2);
  // From the unrounded fraction; a totalCount of 0 gives a value that is not finite,
  // which the encoder refuses.
  p.totalProgress =
      common::RoundTo(heldFraction((static_cast<double>(count - 1) + progress) / static_cast<double>(totalCount)), 2);
  return p;
}

Result<std::string> Encode(const Progress& p) {
  return encode_event("progress", [&](json::Writer& w) {
    w.begin_object()
        .field("name", p.name)
        .field("count", p.count)
        .field("progress", p.progress)
        .field("totalCount", p.totalCount)
        .field("totalProgress", p.totalProgress)
        .end_object();
  });
}

ProgressSender NewProgressSender(Conn& conn) {
  return [&conn](std::string_view name, long long count, long long totalCount, double progress) {
    auto encoded = Encode(NewProgress(name, count, totalCount, progress));
    if (!encoded) {
      (void)conn.WriteText(std::string(kMarshalFailure) + encoded.error().message());
      return;
    }
    // A lost progress message does not stop the job; the caller is not told.
    if (auto err = conn.WriteText(*encoded)) {
      common::log_line("failed to send progress downstream: " + err->message());
    }
  };
}

// ---- errors -----------------------------------------------------------------------------

ErrorSender NewErrorSender(Conn& conn) {
  return [&conn](const Error& failure) {
    if (failure.kind() == Error::Kind::Bare) {
      // Not a record at all: nothing to put into a payload.
      (void)conn.WriteText(std::string(kComposeFailure) + failure.message());
      return;
    }
    // A placeholder: both branches below overwrite it.
    Result<std::string> encoded = Error::msg("");
    if (const common::Record* record = failure.record()) {
      // CompoundError: the typed record itself is the payload.
      encoded = encode_event("error", [&](json::Writer& w) { record->write_json(w); });
    } else {
      // SimpleError, also for a typed record wrapped in a message of the workflow's own.
      encoded = encode_event("error", [&](json::Writer& w) {
        w.begin_object().field("message", failure.message()).end_object();
      });
    }
    if (!encoded) {
      (void)conn.WriteText(std::string(kMarshalFailure) + encoded.error().message());
      return;
    }
    if (auto err = conn.WriteText(*encoded)) {
      common::log_line("failed to send error downstream: " + err->message());
    }
  };
}

// ---- success ----------------------------------------------------------------------------

AssetsCreatedResponse NewAssetsCreatedResponse(std::vector<common::Media> assets) {
  return AssetsCreatedResponse{std::move(assets)};
}

MediaDelivered NewMediaDelivered(std::string outputPath) { return MediaDelivered{std::move(outputPath)}; }

Result<std::string> Encode(const AssetsCreatedResponse& r) {
  return encode_event("success", [&](json::Writer& w) {
    w.begin_object().key("assets");
    common::WriteJSON(w, r.assets);
    w.end_object();
  });
}

Result<std::string> Encode(const MediaDelivered& r) {
  return encode_event("success",
                      [&](json::Writer& w) { w.begin_object().field("outputPath", r.outputPath).end_object(); });
}

namespace {
// `what` appears only in the failure texts, never in the event. The two prefixes tell a payload
// that could not be encoded, where nothing was written, from a failed write.
Status send_encoded(Conn& conn, std::string_view what, const Result<std::string>& encoded) {
  if (!encoded) return Error::wrap("error marshaling " + std::string(what) + ": ", encoded.error());
  if (auto err = conn.WriteText(*encoded)) return Error::wrap("error sending " + std::string(what) + ": ", *err);
  return std::nullopt;
}
}  // namespace

Status SendSuccess(Conn& conn, const AssetsCreatedResponse& r) {
  return send_encoded(conn, "final media list", Encode(r));
}

Status SendSuccess(Conn& conn, const MediaDelivered& r) { return send_encoded(conn, "final media list", Encode(r)); }

// For payloads without a type here. `writePayload` is called once, before this returns, so it may
// capture the caller's locals by reference; it must not be empty, since calling an empty
// std::function throws.
Status SendSuccess(Conn& conn, std::string_view what, const std::function<void(json::Writer&)>& writePayload) {
  return send_encoded(conn, what, encode_event("success", writePayload));
}

}  // namespace vellmark::send
