/*
 * Asks update endpoints for a newer version over libcurl and streams a package into a file.
 * check() fills each template, gets a handle from make_easy(), which applies the address and
 * redirect rules, and gives the first completed exchange to read_answer(). download() uses the
 * same make_easy() but receives the body through write_file(), with a DownloadState carrying
 * limits, counters and failure flags between that callback and download(). check() starts no
 * download; the url in its Update has already passed refuse_url(), which download() applies again.
 */
#include <unistd.h>
#include "framework/plugins/update_check.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>

#include "process/cloexec.hpp"

namespace framework::plugins::update {
namespace {

// The search resumes after the inserted text, so a value that contains the placeholder is not
// expanded again in this pass. `from` must not be empty, or the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Scheme and host of an absolute URL; false when it has none.
bool split_url(std::string_view url, std::string& scheme, std::string& host) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  scheme = lower(url.substr(0, colon));
  auto rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // Brackets and port are dropped: "[::1]:8080" has its ']' at index 4, so three characters from
    // index 1 give "::1", the form loopback() compares with.
    host = std::string(authority.substr(1, close - 1));
  } else {
    host = std::string(authority.substr(0, authority.find(':')));
  }
  host = lower(host);
  return !host.empty();
}

bool loopback(const std::string& host) { return host == "127.0.0.1" || host == "::1" || host == "localhost"; }

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
// The function-local static runs the global setup once, even with several threads, and before the
// first easy handle exists.
void ensure_curl() { static CurlInit once; }

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Returns a handle with the options both kinds of request share, or null with *error set. The
// callers add the write callback and the time limits.
Easy make_easy(const std::string& url, std::string* error) {
  ensure_curl();
  if (auto r = refuse_url(url)) {
    *error = *r;
    return Easy(nullptr, curl_easy_cleanup);
  }
  Easy e(curl_easy_init(), curl_easy_cleanup);
  if (!e) {
    *error = "cannot start an HTTP request";
    return e;
  }
  std::string scheme, host;
  // The result needs no test: refuse_url() has already split the same address successfully.
  split_url(url, scheme, host);
  const char* protocols = scheme == "http" ? "http,https" : "https";
  curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(e.get(), CURLOPT_PROTOCOLS_STR, protocols);
  // Stricter than the first request: even an exchange begun over loopback http may be redirected
  // to https alone.
  curl_easy_setopt(e.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e.get(), CURLOPT_MAXREDIRS, 5L);
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.get(), CURLOPT_OPENSOCKETFUNCTION, process::curl_cloexec_socket);
  curl_easy_setopt(e.get(), CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(e.get(), CURLOPT_USERAGENT, "Morvane-updater");
  // A proxy taken from the environment would resolve "localhost" as its own machine, so loopback
  // requests bypass proxies.
  if (loopback(host)) curl_easy_setopt(e.get(), CURLOPT_NOPROXY, "*");
  return e;
}

// Returning a count other than the one delivered makes libcurl abort the transfer with a write
// error. The limit is tested against what is already stored, so the last accepted piece may carry
// the body past 4 MiB.
size_t collect(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<std::string*>(ud);
  if (s->size() > (4u << 20)) return 0;  // an update answer is small
  s->append(p, size * n);
  return size * n;
}

// A missing key and a value that is not a string both give an empty string, so callers need a
// single test for required fields.
std::string text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Values go in unchanged, without percent-encoding. "/{{target}}/{{arch}}" with linux and x86_64
// becomes "/linux/x86_64"; a placeholder the template lacks is simply skipped.
std::string fill_endpoint(std::string_view tmpl, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
  std::string s(tmpl);
  replace_all(s, "{{target}}", target);
  replace_all(s, "{{arch}}", arch);
  replace_all(s, "{{current_version}}", current_version);
  return s;
}

// Returns the reason for a refusal, ready to be appended to an error message. Schemes other than
// http and https are refused too, with the https message.
std::optional<std::string> refuse_url(std::string_view url) {
  std::string scheme, host;
  if (!split_url(url, scheme, host)) return "invalid update address: " + std::string(url);
  if (scheme == "https") return std::nullopt;
  if (scheme == "http" && loopback(host)) return std::nullopt;
  return "update addresses must use https: " + std::string(url);
}

// Has three outcomes: error set, update set, or neither, which means nothing newer. The update is
// assigned in the last step, so a half-filled one is not returned.
CheckResult read_answer(long status, std::string_view body, const Version& current, std::string_view platform_key) {
  CheckResult r;
  if (status == 204) return r;
  if (status != 200) {
    r.error = "update check failed: the update service answered with status " + std::to_string(status);
    return r;
  }
  // The false argument makes malformed JSON come back as a discarded value instead of an
  // exception.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    r.error = "update check failed: the update service's answer is not a JSON object";
    return r;
  }
  std::string version = text_of(j, "version");
  if (version.empty()) {
    r.error = "update check failed: the answer names no version";
    return r;
  }
  Version v;
  try {
    // One leading 'v' is dropped for parsing only: "v2.24.0" is compared as 2.24.0 but reported as
    // "v2.24.0".
    v = Version::parse(version[0] == 'v' ? version.substr(1) : version);
  } catch (const std::exception& e) {
    r.error = std::string("update check failed: ") + e.what();
    return r;
  }
  // Comes before the package fields are examined, so an answer naming the running version without
  // url or signature is still a success.
  if (Version::compare(v, current) <= 0) return r;  // nothing newer

  Update u;
  u.version = version;
  u.notes = text_of(j, "notes");
  u.date = text_of(j, "pub_date");
  u.raw = j;
  // Points into j, either at the whole answer or at one platform's entry, so j must stay alive and
  // unchanged until url and signature are read.
  const nlohmann::json* src = &j;
  // Once "platforms" is an object it decides alone: a missing entry is an error even if the top
  // level has a url. Otherwise the top-level fields serve.
  if (auto p = j.find("platforms"); p != j.end() && p->is_object()) {
    auto entry = p->find(std::string(platform_key));
    if (entry == p->end() || !entry->is_object()) {
      r.error = "update check failed: the update offers no package for " + std::string(platform_key);
      return r;
    }
    src = &*entry;
  }
  u.url = text_of(*src, "url");
  u.signature = text_of(*src, "signature");
  // Only presence is tested. The signature is handed on in the Update, and download() does not
  // look at it.
  if (u.url.empty() || u.signature.empty()) {
    r.error = "update check failed: the answer lacks the package's url or signature";
    return r;
  }
  // Refusing the package address here makes the check fail, rather than offering an update that
  // download() would then reject.
  if (auto refused = refuse_url(u.url)) {
    r.error = "update check failed: " + *refused;
    return r;
  }
  r.update = std::move(u);
  return r;
}

// A refused address or a failed transfer moves on to the next endpoint. If none completes an
// exchange, the error of the last one tried is returned.
CheckResult check(const std::vector<std::string>& endpoint_templates, std::string_view target, std::string_view arch,
                  const Version& current, std::chrono::seconds timeout) {
  CheckResult last;
  // This text survives only when the template list is empty; each failed endpoint overwrites it.
  last.error = "update check failed: no update endpoint is configured";
  std::string key = std::string(target) + "-" + std::string(arch);
  for (const auto& tmpl : endpoint_templates) {
    std::string url = fill_endpoint(tmpl, target, arch, current.text());
    // Fresh for each endpoint, so part of a body from a failed transfer cannot mix with the next
    // answer.
    std::string err, body;
    Easy e = make_easy(url, &err);
    if (!e) {
      last.error = "update check failed: " + err;
      continue;
    }
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &body);
    // Applies per endpoint: three that all time out at the default 30 seconds take about 90
    // seconds.
    curl_easy_setopt(e.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    curl_easy_setopt(e.get(), CURLOPT_ACCEPT_ENCODING, "");
    struct curl_slist* hdrs = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, hdrs);
    CURLcode rc = curl_easy_perform(e.get());
    // libcurl does not copy the header list, so it must live until the transfer ends; freeing it
    // here covers both paths below.
    curl_slist_free_all(hdrs);
    if (rc != CURLE_OK) {
      last.error = std::string("update check failed: ") + curl_easy_strerror(rc);
      continue;
    }
    long status = 0;
    curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &status);
    // Any HTTP status ends the loop, so a 500 from the first endpoint is reported without asking
    // the second.
    return read_answer(status, body, current, key);
  }
  return last;
}

namespace {

// The pointers are borrowed from download(). The flags record why write_file() stopped, since
// libcurl reports each such stop as the same write error.
struct DownloadState {
  FILE* f = nullptr;
  CURL* easy = nullptr;
  const DownloadEvents* ev = nullptr;
  bool started = false;
  bool write_failed = false;
  bool callback_failed = false;
  std::string callback_error;
  uint64_t max_bytes = kMaxPackageBytes;
  uint64_t received = 0;
  bool too_large = false;
  uint64_t error_received = 0;
  bool error_too_long = false;

  // Safe to call repeatedly: the flag is set before the callback runs, so even a callback that
  // throws is not called twice. An unknown length, -1 in libcurl, is passed on as nullopt.
  void start() {
    if (started) return;
    started = true;
    std::optional<uint64_t> len;
    curl_off_t cl = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
      len = static_cast<uint64_t>(cl);
    if (ev->started) ev->started(len);
  }
};

// Returning 0 for a non-empty piece aborts the transfer. Exceptions from the callbacks are caught
// here because they must not unwind through libcurl's C code.
size_t write_file(char* p, size_t size, size_t n, void* ud) {
  auto* st = static_cast<DownloadState*>(ud);
  size_t len = size * n;
  try {
    long status = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      // An error body: not the package, read only as far as a reason goes.
      st->error_received += len;
      // With pieces of 16 KiB, the fourth reaches exactly 65536 bytes and passes; the fifth stops
      // the transfer. Accepted pieces are discarded, not written to the file.
      if (st->error_received > kMaxErrorBodyBytes) {
        st->error_too_long = true;
        return 0;
      }
      return len;
    }
    // Tested before start(), so an oversized package is refused without a started event. Without
    // an announced length, the running count below decides.
    if (!st->started) {
      curl_off_t cl = -1;
      if (curl_easy_getinfo(st->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0 &&
          static_cast<uint64_t>(cl) > st->max_bytes) {
        st->too_large = true;
        return 0;
      }
    }
    // Counted before writing, so the file cannot exceed the limit: with a limit of 100 and pieces
    // of 60, the second makes 120 and is refused, leaving 60 written.
    st->received += len;
    if (st->received > st->max_bytes) {
      st->too_large = true;
      return 0;
    }
    st->start();
    if (std::fwrite(p, 1, len, st->f) != len) {
      st->write_failed = true;
      return 0;
    }
    if (st->ev->chunk) st->ev->chunk(len);
  } catch (const std::exception& e) {
    st->callback_failed = true;
    st->callback_error = e.what();
    return 0;
  }
  return len;
}

}  // namespace

std::optional<std::string> download(const std::string& url, const std::string& dest_file, const DownloadEvents& ev,
                                    uint64_t max_bytes, const DownloadTimes& times) {
  std::string err;
  // Done before the file is opened, so a refused address leaves an existing dest_file untouched.
  // After the open, its old content is gone whatever the outcome.
  Easy e = make_easy(url, &err);
  if (!e) return "update download failed: " + err;
  FILE* f = std::fopen(dest_file.c_str(), "wbe");  // "e": close-on-exec
  if (!f) return "update download failed: cannot create " + dest_file;
  // Whatever ends the download early, no partial package stays behind.
  struct Partial {
    const std::string& path;
    bool keep = false;
    ~Partial() {
      if (!keep) ::unlink(path.c_str());
    }
  } partial{dest_file};
  DownloadState st;
  st.f = f;
  st.easy = e.get();
  st.ev = &ev;
  st.max_bytes = max_bytes;
  curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, write_file);
  curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &st);
  // A total time limit fit for the largest package on a slow line, and an earlier end for a
  // transfer that stalls or trickles.
  curl_easy_setopt(e.get(), CURLOPT_TIMEOUT, static_cast<long>(times.total.count()));
  curl_easy_setopt(e.get(), CURLOPT_LOW_SPEED_LIMIT, times.low_speed_bytes);
  curl_easy_setopt(e.get(), CURLOPT_LOW_SPEED_TIME, times.low_speed_seconds);
  // With this on, libcurl would fail by itself on statuses of 400 and above; off, the body goes to
  // write_file() and the status is reported below.
  curl_easy_setopt(e.get(), CURLOPT_FAILONERROR, 0L);
  CURLcode rc = curl_easy_perform(e.get());
  // Closing flushes buffered data, so a full disk may show only here. It also comes before every
  // later return, so Partial unlinks a closed file.
  bool closed = std::fclose(f) == 0;
  // The flags are examined before rc, which would give just a general write error. The shift turns
  // bytes into the number shown: 536870912 becomes 512.
  if (st.too_large)
    return "update download failed: the package is larger than " + std::to_string(max_bytes >> 20) +
           " MB, the most an update may be";
  long answered = 0;
  curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &answered);
  if (st.error_too_long)
    return "update download failed: the server answered with status " + std::to_string(answered) +
           " (its answer, longer than " + std::to_string(kMaxErrorBodyBytes >> 10) + " KiB, was not read further)";
  if (st.write_failed || !closed) return "update download failed: cannot write " + dest_file;
  if (st.callback_failed) return "update download failed: " + st.callback_error;
  // libcurl uses this one code for both the total limit and the low-speed limit, so the message
  // names both.
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return "update download failed: the transfer took too long (more than " +
           std::to_string(times.total.count()) + " s in all, or less than " + std::to_string(times.low_speed_bytes) +
           " bytes a second for " + std::to_string(times.low_speed_seconds) + " s)";
  if (rc != CURLE_OK) return std::string("update download failed: ") + curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &status);
  // Reached by an error answer with a short body, such as a 404, because the transfer itself
  // succeeded.
  if (status != 200) return "update download failed: the server answered with status " + std::to_string(status);
  st.start();  // an empty body still reports its start
  // Set last, so the file is still removed if the started callback throws in the line above.
  partial.keep = true;
  return std::nullopt;
}

}  // namespace framework::plugins::update
