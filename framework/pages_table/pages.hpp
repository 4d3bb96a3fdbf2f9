// Pages compiled into the program and the resolver that answers the web view's
// requests for them ("app://localhost/<path>").
//
// The table is generated at build time from the pages' build output: every file
// brotli-compressed on its own, keyed by "/" + its path relative to the build folder
// ("/index.html", "/_app/version.json"), plus the SHA-256 hashes of the script files
// and of each HTML file's inline scripts, in the form "'sha256-<base64>'".
//
// Everything here is read-only and thread-safe: each request decompresses into a
// buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framework::pages {

// One compiled-in file: its key and its brotli-compressed bytes.
struct PageEntry {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

// The inline-script hashes of one HTML file.
struct PageHashes {
  std::string_view key;
  const std::string_view* hashes;
  std::size_t count;
};

// The table. `entries` and `page_hashes` are sorted by key (byte order) so lookups
// are binary searches over constant data: nothing is built at start.
struct PageTable {
  const PageEntry* entries;
  std::size_t entry_count;
  const std::string_view* script_hashes;  // one per script file of the table
  std::size_t script_hash_count;
  const PageHashes* page_hashes;  // one per HTML file with inline scripts
  std::size_t page_hash_count;
};

// The table generated from the pages' build output (empty when the pages could not
// be built on this machine).
const PageTable& compiled_pages();

// The decompressed bytes of the entry with exactly this key, or nothing (unknown key
// or an entry that does not decompress). Decompresses on every call.
std::optional<std::string> find_page(const PageTable& table, std::string_view key);

// The script hashes of the table followed by the inline-script hashes of the HTML
// file `key` (only the former when the file has none).
std::vector<std::string> page_script_hashes(const PageTable& table, std::string_view key);

// The configured content security policy: directive name -> its sources as one
// space-separated text, in the order in which the header lists them.
using CspDirectives = std::vector<std::pair<std::string, std::string>>;

// What the resolver needs to write an HTML page's policy header.
struct PagePolicy {
  CspDirectives directives;
  // Port of the loopback asset server (127.0.0.1 only); 0 when it is not running.
  // "http://127.0.0.1:<port>" is added to every directive that admits "asset:", so
  // the pages may load asset addresses from that exact origin.
  std::uint16_t asset_port = 0;
};

// The answer to one page request.
struct PageResponse {
  std::string key;           // the table key that answered ("/index.html")
  std::string body;          // the file's bytes
  std::string content_type;  // "text/html", "image/png", ...
  std::optional<std::string> csp;  // "Content-Security-Policy" header value, HTML only
};

struct PageResult {
  std::optional<PageResponse> response;  // set on success
  std::string error;                     // "page not found: <path>" otherwise
  explicit operator bool() const { return response.has_value(); }
};

// Resolves the path of a request for the application's own pages:
//  1. drop one trailing "/", percent-decode (invalid UTF-8 becomes U+FFFD);
//  2. empty -> "index.html", else the path without its leading "/";
//  3. try, in order: name, name + ".html", name + "/index.html", then, for a name with
//     a "_app/" folder below an unknown route ("a/b/_app/x.js"), the build's own file
//     from "_app/" on ("_app/x.js"), and last "index.html";
//  4. nothing found -> error naming the path;
//  5. content type from the extension (html, js/mjs, css, json, svg, ico), else from
//     the bytes (pictures, fonts), else "application/octet-stream";
//  6. HTML files get the completed policy when `policy` is given (see page_policy).
// `path` is the URL path only (no scheme, host, query or fragment).
PageResult resolve_page_request(const PageTable& table, std::string_view path,
                                const PagePolicy* policy);
// Same over compiled_pages().
PageResult resolve_page_request(std::string_view path, const PagePolicy* policy);

// The policy text of the HTML file `key`: the configured directives with "'self'"
// (once) and the page's script hashes added to "script-src", the asset origin added
// where "asset:" is admitted; directives written as "name sources" joined by "; ".
std::string page_policy(const PageTable& table, std::string_view key, const PagePolicy& policy);

// Content type of a file by its key's extension, else by its first bytes.
std::string content_type_for(std::string_view key, std::string_view bytes);

// Percent-decodes a URL path; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_path(std::string_view path);

}  // namespace framework::pages
