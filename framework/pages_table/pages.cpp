/*
 * Answers a URL path with a file from a sorted table of brotli-compressed entries. The path is
 * decoded and turned into an ordered list of candidate keys; the first one that is found and
 * decompresses supplies the body, and the content type follows from its key or bytes. When a
 * policy is given, an HTML answer also has its text repaired to valid UTF-8 and gets a policy
 * header built from the configured directives, the table's script hashes and the asset port. The
 * table is only read, and each call works on its own buffers.
 */
#include "framework/pages_table/pages.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace framework::pages {
namespace {

template <class T>
const T* find_sorted(const T* items, std::size_t count, std::string_view key) {
  if (!items || count == 0) return nullptr;
  const T* end = items + count;
  // The search yields the first key not less than the wanted one, which may be a different key or
  // the end, hence the check for equality below.
  const T* it = std::lower_bound(items, end, key, [](const T& e, std::string_view k) { return e.key < k; });
  return (it != end && it->key == key) ? it : nullptr;
}

// The folder of the pages' build that holds its scripts, styles and data files.
constexpr std::string_view kBuildFolder = "/_app/";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 names pass through
// unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    const unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The narrowed ranges below keep out what is well-formed by length alone: after E0 or F0 a low
    // second byte would be an overlong form, after ED a high one would be a surrogate, and after
    // F4 a high one would exceed U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // No sequence can start with this byte: it is a stray continuation byte, C0, C1 or above F4.
    // It is replaced alone.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char b = byte(i + k);
      const bool ok = (k == 1) ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
    }
    if (k == len) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Only the bytes accepted so far are skipped. The byte that broke the sequence is read again
    // as a possible start, so E9 9F 78 gives one U+FFFD followed by "x".
    i += k;
  }
  return out;
}

std::string_view extension_type(std::string_view key) {
  const auto slash = key.rfind('/');
  // Only the last path segment counts, so the dot in "/f.dir/noext" is not taken for an extension.
  const auto name = key.substr(slash == std::string_view::npos ? 0 : slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = lower(name.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  return {};
}

std::string_view sniffed_type(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // The size is tested first because substr throws when its start lies beyond the end.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp" &&
      (b.substr(8, 4) == "avif" || b.substr(8, 4) == "avis"))
    return "image/avif";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  // The length is given explicitly: read as a C string, this literal would end at its first zero
  // byte and the empty prefix would match any file.
  if (starts(std::string_view("\x00\x01\x00\x00", 4)) || starts("true")) return "font/ttf";
  if (starts("OTTO")) return "font/otf";
  return {};
}

// Sources are compared as whole words, so a prefix never counts as present.
bool has_source(std::string_view sources, std::string_view source) {
  std::size_t pos = 0;
  while (pos < sources.size()) {
    while (pos < sources.size() && sources[pos] == ' ') ++pos;
    std::size_t end = sources.find(' ', pos);
    if (end == std::string_view::npos) end = sources.size();
    if (sources.substr(pos, end - pos) == source) return true;
    pos = end;
  }
  return false;
}

void append_source(std::string& sources, std::string_view source) {
  if (has_source(sources, source)) return;
  // The separator is added only where needed, so an empty text gets no leading space.
  if (!sources.empty() && sources.back() != ' ') sources.push_back(' ');
  sources.append(source);
}

}  // namespace

std::optional<std::string> find_page(const PageTable& table, std::string_view key) {
  const PageEntry* e = find_sorted(table.entries, table.entry_count, key);
  if (!e) return std::nullopt;

  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::size_t avail_in = e->size;
  const std::uint8_t* next_in = e->data;
  // This start value only lets the loop run its first round.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    // The decoder advances next_in and avail_in itself. The whole input is offered at once, so a
    // request for more input means a truncated entry; it ends the loop and fails the check below.
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // What the decoder left of avail_out is unused space; the rest of the chunk was written in
    // this round.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // Anything but a complete stream that used all input is a broken entry.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::vector<std::string> page_script_hashes(const PageTable& table, std::string_view key) {
  std::vector<std::string> out;
  if (table.script_hashes)
    for (std::size_t i = 0; i < table.script_hash_count; ++i) out.emplace_back(table.script_hashes[i]);
  if (const PageHashes* p = find_sorted(table.page_hashes, table.page_hash_count, key); p && p->hashes)
    for (std::size_t i = 0; i < p->count; ++i) out.emplace_back(p->hashes[i]);
  return out;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
  if (auto t = extension_type(key); !t.empty()) return std::string(t);
  if (auto t = sniffed_type(bytes); !t.empty()) return std::string(t);
  return "application/octet-stream";
}

std::string percent_decode_path(std::string_view path) {
  std::string raw;
  raw.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path, so a trailing "%4" is copied as it stands.
    if (path[i] == '%' && i + 2 < path.size()) {
      const int h = hex_value(path[i + 1]);
      const int l = hex_value(path[i + 2]);
      if (h >= 0 && l >= 0) {
        raw.push_back(static_cast<char>(h * 16 + l));
        // Skips the two digits; the loop's own step skips the "%".
        i += 2;
        continue;
      }
    }
    raw.push_back(path[i]);
  }
  // Repair has to wait until all escapes are decoded, since one character may be spread over
  // several of them, as in "%E9%9F%B3".
  return utf8_lossy(raw);
}

std::string page_policy(const PageTable& table, std::string_view key, const PagePolicy& policy) {
  // Works on a copy, so the configured policy stays the same for the next request.
  CspDirectives directives = policy.directives;

  const auto hashes = page_script_hashes(table, key);
  // Without any hash, script-src is neither created nor extended.
  if (!hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const auto& d) { return d.first == "script-src"; });
    if (it == directives.end()) {
      directives.emplace_back("script-src", "");
      // Adding an element may move the vector's storage, so the iterator is taken anew.
      it = std::prev(directives.end());
    }
    // A script-src directive replaces default-src for scripts. A newly created one with hashes
    // alone would shut out the page's own script files, so 'self' goes in first.
    append_source(it->second, "'self'");
    for (const auto& h : hashes) append_source(it->second, h);
  }

  if (policy.asset_port != 0) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(policy.asset_port);
    for (auto& [name, sources] : directives)
      if (has_source(sources, "asset:")) append_source(sources, origin);
  }

  std::string text;
  for (const auto& [name, sources] : directives) {
    if (!text.empty()) text += "; ";
    text += name;
    // A directive without sources is written as its bare name, with no space after it.
    if (!sources.empty()) {
      text += ' ';
      text += sources;
    }
  }
  return text;
}

PageResult resolve_page_request(const PageTable& table, std::string_view path,
                                const PagePolicy* policy) {
  // Turns "/" into an empty path, which then stands for index.html. Only one slash is dropped.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string decoded = percent_decode_path(path);
  // The name is the path without its leading "/".
  std::string name = decoded.empty() ? "index.html" : decoded;
  if (!decoded.empty() && name.front() == '/') name.erase(0, 1);

  // Our shells refer to the build's files from the root ("/_app/..."). A shell built
  // with relative references and loaded through the index.html fallback at an unknown
  // deeper path asks for them under that path: they are still the build's own files,
  // found from their "_app/" folder on.
  std::string below_route;
  // The leading slash is already gone from the name, so "_app/env.js" does not match here and is
  // found by the first candidate. "no/such/_app/x.js" gives "/_app/x.js", while "no_app/env.js"
  // gives nothing.
  if (const auto at = name.find(kBuildFolder); at != std::string::npos) below_route = name.substr(at);

  // The order decides which file wins: an exact key comes before a page name, and the index page
  // answers only when the others fail.
  const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html",
                                    below_route, "/index.html"};
  for (const auto& key : candidates) {
    if (key.empty()) continue;
    auto bytes = find_page(table, key);
    // An entry that fails to decompress is passed over just like an unknown key.
    if (!bytes) continue;
    PageResponse r;
    r.key = key;
    r.content_type = content_type_for(key, *bytes);
    if (ends_with(key, ".html") && policy) {
      r.body = utf8_lossy(*bytes);
      r.csp = page_policy(table, key, *policy);
    } else {
      r.body = std::move(*bytes);
    }
    PageResult result;
    result.response = std::move(r);
    return result;
  }
  PageResult result;
  // The path appears here without its trailing slash but still percent-encoded.
  result.error = "page not found: " + std::string(path);
  return result;
}

PageResult resolve_page_request(std::string_view path, const PagePolicy* policy) {
  return resolve_page_request(compiled_pages(), path, policy);
}

}  // namespace framework::pages
