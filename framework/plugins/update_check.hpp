// Asking the update service for a newer version, and downloading the package.
//
// The endpoint is a URL template with "{{target}}", "{{arch}}" and
// "{{current_version}}" ("/api/update/{{target}}/{{arch}}/{{current_version}}").
// Only HTTPS is used, also on redirects; plain HTTP is accepted for loopback
// addresses only (local stand-ins of the service).
//
// The service answers 204 when there is nothing newer, or 200 with JSON:
//   {"version": "2.24.0", "notes": "...", "pub_date": "...", "url": "https://...", "signature": "..."}
// or the same per platform: {"version": ..., "platforms": {"linux-x86_64": {"url": ..., "signature": ...}}}.
// "signature" is the minisign signature of the package (its file text or Base64 of it).
// Only a version strictly newer than the running one counts as an update.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/context.hpp"

namespace framework::plugins::update {

struct Update {
  std::string version;  // as the service wrote it
  std::string url;
  std::string signature;
  std::string notes;
  std::string date;
  nlohmann::json raw;
};

struct CheckResult {
  std::string error;             // non-empty: the check failed
  std::optional<Update> update;  // empty: nothing newer
  bool ok() const { return error.empty(); }
};

std::string fill_endpoint(std::string_view tmpl, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// nullopt when the address may be used: https, or http to 127.0.0.1 / ::1 / localhost.
std::optional<std::string> refuse_url(std::string_view url);

// Reads the service's answer (status and body).
CheckResult read_answer(long status, std::string_view body, const Version& current, std::string_view platform_key);

// One check against the endpoints in order; the first that answers decides.
CheckResult check(const std::vector<std::string>& endpoint_templates, std::string_view target, std::string_view arch,
                  const Version& current, std::chrono::seconds timeout = std::chrono::seconds(30));

struct DownloadEvents {
  std::function<void(std::optional<uint64_t> content_length)> started;  // once, before any chunk
  std::function<void(uint64_t chunk_length)> chunk;
};

// Downloads the address into `dest_file` (created or replaced). nullopt on success.
// The largest update package taken: far above the application's own size (a few tens
// of megabytes with its side programs), far below what would fill a disk.
inline constexpr uint64_t kMaxPackageBytes = 512ull << 20;

// An answer other than the package (any status but 200) is only a reason: at most this much
// of its body is read before the exchange ends with the status.
inline constexpr uint64_t kMaxErrorBodyBytes = 64u << 10;

// How long a download may take. The whole exchange ends after `total` (three hours: the
// largest package, 512 MiB, then still arrives at 50 kB/s, a slow mobile line), and earlier
// when fewer than `low_speed_bytes` a second arrive for `low_speed_seconds` (a stalled or
// trickling server).
struct DownloadTimes {
  std::chrono::seconds total{3 * 3600};
  long low_speed_bytes = 1024;
  long low_speed_seconds = 60;
};

// Refused before the body when the announced length is above `max_bytes`, stopped as
// soon as the body goes past it; the partial file is removed on every failure.
std::optional<std::string> download(const std::string& url, const std::string& dest_file, const DownloadEvents& ev,
                                    uint64_t max_bytes = kMaxPackageBytes, const DownloadTimes& times = {});

}  // namespace framework::plugins::update
