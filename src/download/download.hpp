// download_file: one file over HTTP(S) into a folder, with progress events.
#pragma once

#include <functional>
#include <string>

#include "src/media/answer.hpp"

namespace morvane::download {

// Sends an event with an already-encoded JSON payload to every page.
using EmitFn = std::function<void(const std::string& event, const std::string& json_payload)>;

inline constexpr const char* kProgressEvent = "download://progress";

// Fetches `url` (http or https only, also across redirects) into
// dest_dir_path / last element of file_name. The body goes to a ".part" file
// beside the target that is renamed over the target once complete; a failed
// download removes it and leaves any earlier file at the target as it was.
// With a body of announced length, one event per chunk; otherwise (also for a
// content-encoded body) one event with progress 1 at the end. While the
// body arrives, emit("download://progress", {"sessionId":..,"progress":..}).
// Answers null, or rejects with: the URL reader's text, "Invalid fileName
// provided", "HTTP error: <code> <reason>", the HTTP client's text, or the
// system's error text. Blocks until done; call it on a worker thread.
Answer download_file(const std::string& url, const std::string& dest_dir_path,
                     const std::string& file_name, const std::string& session_id,
                     const EmitFn& emit);

}  // namespace morvane::download
