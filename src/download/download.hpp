// download_file: one file over HTTP(S) into a folder, with progress events.
#pragma once

#include <functional>
#include <string>

#include "src/media/answer.hpp"

namespace morvane::download {

// Sends an event with an already-encoded JSON payload to every page.
using EmitFn = std::function<void(const std::string& event, const std::string& json_payload)>;

inline constexpr const char* kProgressEvent = "download://progress";

// How long a download may wait: for its connection, and at a crawl. A body slower than
// `low_speed_bytes` a second for `low_speed_seconds` seconds is a stalled download.
struct Limits {
  long connect_timeout_ms = 20000;
  long low_speed_bytes = 16;
  long low_speed_seconds = 30;
};

// The protocols a download may be redirected to from `scheme`: an https address is
// never followed to plain http.
const char* redirect_protocols(const std::string& scheme);

// Fetches `url` (http or https only, also across redirects; https stays https) into
// dest_dir_path / last element of file_name. The body goes to a ".part" file
// beside the target that is renamed over the target once complete; a failed
// download removes it and leaves any earlier file at the target as it was.
// With a body of announced length, one event per chunk; otherwise (also for a
// content-encoded body) one event with progress 1 at the end. While the
// body arrives, emit("download://progress", {"sessionId":..,"progress":..}).
// Answers null, or rejects with: the URL reader's text, "Invalid fileName
// provided", "HTTP error: <code> <reason>", the HTTP client's text, a stall's or a
// connection time-out's text, or the system's error text naming the file or folder.
// Blocks until done; call it on a worker thread.
Answer download_file(const std::string& url, const std::string& dest_dir_path,
                     const std::string& file_name, const std::string& session_id,
                     const EmitFn& emit, const Limits& limits = Limits{});

}  // namespace morvane::download
