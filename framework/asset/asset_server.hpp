// The asset protocol: local files for the pages' <video>, <audio>, <img> and fetch().
//
// A small HTTP file server inside the application, bound to 127.0.0.1 on a port
// the system chooses. Every address starts with a secret drawn at start (256
// bits, as 64 hex digits), so only pages that were given the base address can
// name files; the Host header must be the server's own address; only GET, HEAD
// and CORS preflights are answered; every request is checked against the asset
// scope in this process before a file is opened. Ranges are answered with 206
// and Content-Range, so media elements can seek.
//
// Addresses: base_url() + the absolute path, percent-encoded (the pages'
// encodeURIComponent); "/" may also be left as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/acl/scope.hpp"

namespace framework::asset {

struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

enum class RangeKind { None, Satisfiable, Unsatisfiable };
struct RangeRequest {
  RangeKind kind = RangeKind::None;
  ByteRange range;
};

// Reads a Range header against a file size. Malformed headers and lists of
// several ranges are treated as absent (the whole file is sent).
RangeRequest parse_range(std::string_view header, uint64_t size);

// Content type by file extension (case-insensitive); application/octet-stream otherwise.
std::string content_type_for(std::string_view path);

// Decodes %XX escapes. nullopt on a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view s);
// Encodes everything but unreserved characters (as encodeURIComponent does).
std::string percent_encode(std::string_view s);

// Opening a file to serve. The scope is checked on the path the request names; the file
// is then opened at its resolved path with no symbolic link followed on the way (a link
// put in place after the check makes the open fail), and the opened descriptor's own
// path must be admitted as well. Only regular files are served: the open never blocks
// (a FIFO or a device is refused, not waited on).
enum class OpenStatus { Opened, NotFound, Forbidden };
struct OpenedFile {
  OpenStatus status = OpenStatus::NotFound;
  int fd = -1;  // close-on-exec; owned by the caller when status is Opened
};
OpenedFile open_admitted(const acl::PathScope& scope, const std::string& path);

// Opens an absolute path for reading without following any symbolic link in it, the last
// component included (openat2 where the kernel has it, else one component at a time).
// Answers a close-on-exec, non-blocking descriptor, or -1 with errno set (ELOOP for a link).
// `use_openat2` = false takes the component-wise way (for tests).
int open_no_links(const std::string& absolute, bool use_openat2 = true);

class AssetServer {
 public:
  struct Options {
    // The origin of the application's pages, sent in Access-Control-Allow-Origin.
    std::string allowed_origin = "app://localhost";
    // Connections served at once. At the cap a new connection takes the place of the
    // connection idle the longest (waiting for a request); when every one is answering,
    // the new connection is closed at once.
    size_t max_connections = 64;
    // A connection that neither brings a whole request nor takes any of its answer for
    // this long is closed.
    std::chrono::milliseconds idle_timeout{30000};
    // Descriptors always left to the rest of the application: a connection is closed at
    // once while fewer than this many are free below the process's limit.
    int descriptor_reserve = 256;
  };

  AssetServer(std::shared_ptr<const acl::PathScope> scope, Options options);
  ~AssetServer();
  AssetServer(const AssetServer&) = delete;
  AssetServer& operator=(const AssetServer&) = delete;

  // Binds and starts serving. Throws std::runtime_error when it cannot.
  void start();
  // Stops accepting, ends open connections and joins every thread. Idempotent.
  void stop();

  uint16_t port() const;
  // "http://127.0.0.1:<port>": the source the content security policy names.
  std::string origin() const;
  // origin() + "/" + secret + "/". Keep it out of logs and command lines.
  std::string base_url() const;
  // The address of one file.
  std::string url_for(std::string_view path) const;

  // Connections open at this moment (for tests and diagnostics).
  size_t open_connections() const;
  // Connections closed at once (cap or reserve) or ended for idleness so far.
  size_t refused_connections() const;
  size_t idle_closed_connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::asset
