/*
 * Fetches one http or https address with libcurl and puts the result in a folder under its final
 * name only once it is whole. download_file checks the address, the name and the folder first,
 * then blocks in curl_easy_perform, whose callbacks pass header lines and body chunks to a
 * Transfer on its stack. The first body chunk decides: a status outside 2xx stops the transfer,
 * otherwise the ".part" file is opened and written chunk by chunk. Afterwards the recorded state
 * is turned into an answer in a fixed order, and PartGuard removes the partial file on each
 * failing return.
 */
#include "src/download/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "process/cloexec.hpp"
#include "src/media/answer.hpp"
#include "src/media/json_out.hpp"

namespace morvane::download {

namespace {

// The wording comes from this table and not from the server's status line, so an answer of "599
// Whatever" is reported as "599 <unknown status code>".
const char* reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Downloads may run on several worker threads; call_once makes late arrivals wait until libcurl's
// global setup has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


// Folds A to Z only, independent of the locale, which suits HTTP header names and content codings.
// Other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Line ends are cut at the back only, because libcurl delivers header lines with theirs still
// attached: " gzip\r\n" becomes "gzip". The result is a view into the caller's buffer.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// State of one transfer, shared by download_file and the two callbacks. The callbacks run inside
// curl_easy_perform on the calling thread, so no lock is needed. The handle and the listener are
// borrowed; the descriptor is closed by PartGuard, or by download_file on success.
struct Transfer {
  CURL* curl = nullptr;
  const EmitFn* emit = nullptr;
  std::string session_id;
  std::string part_path;
  int fd = -1;

  // Response state of the response being received (reset per response head).
  bool encoded = false;  // the body is content-encoded: its length is not the decoded length

  // Set before the status is judged, so it is true for a refused body as well. After the transfer
  // it separates a stall from a server that did not answer, and marks an empty body whose file
  // still has to be created.
  bool started = false;  // first body chunk seen
  bool bad_status = false;
  long status = 0;
  // Stays empty when the length is unknown or is that of the encoded body. Its presence chooses
  // between an event per chunk and a single event at the end.
  std::optional<uint64_t> total;
  uint64_t downloaded = 0;
  int write_errno = 0;  // a failure to create or write the file

  void send_progress(double fraction) {
    // Both a missing pointer and an empty function mean that nobody listens.
    if (!emit || !*emit) return;
    std::string payload = "{\"sessionId\":";
    json_out::append_string(payload, session_id);
    payload += ",\"progress\":";
    json_out::append_double(payload, fraction);
    payload += "}";
    // Without the catch, an exception from the listener would reach write_cb, be recorded as EIO
    // and fail the download.
    try {
      (*emit)(kProgressEvent, payload);
    } catch (...) {
      // A lost event does not stop the download.
    }
  }

  bool open_file() {
    // O_TRUNC discards what an earlier run may have left in the ".part" file. errno is saved at
    // once, before another call can change it.
    fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      write_errno = errno;
      return false;
    }
    return true;
  }

  // First chunk: the final response's status and length are known now.
  bool begin() {
    started = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Returning false makes on_body return 0, which libcurl takes as an order to abort, so a long
    // error page is not read to its end. The flag lets download_file report the HTTP status
    // instead of libcurl's write error.
    if (status < 200 || status > 299) {
      bad_status = true;
      return false;
    }
    // libcurl reports -1 when the response announces no length.
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && !encoded) total = static_cast<uint64_t>(length);
    return open_file();
  }

  // Must return the full size to go on; a smaller count makes libcurl end the transfer with a
  // write error. The reason is left in bad_status or write_errno.
  size_t on_body(const char* data, size_t size) {
    if (!started && !begin()) return 0;
    downloaded += size;
    size_t done = 0;
    // write may accept fewer bytes than offered, so the rest is offered again; an interrupted call
    // is simply repeated.
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return 0;
      }
      done += static_cast<size_t>(n);
    }
    if (total) {
      // With 1000 bytes announced and chunks of 400, 400 and 200, the events carry 0.4, 0.8 and 1.
      // The zero test avoids a division by zero.
      double fraction = *total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(*total);
      if (fraction > 1) fraction = 1;
      send_progress(fraction);
    }
    return size;
  }

  void on_header(std::string_view line) {
    // A status line opens a new response, for example after a redirect. Resetting here keeps an
    // encoding announced by an earlier hop from hiding the length of the final body.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      encoded = false;
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    if (ascii_iequals(trim(line.substr(0, colon)), "content-encoding")) {
      const std::string_view value = trim(line.substr(colon + 1));
      // "identity" means no encoding, so the announced length still holds. With "gzip" the length
      // counts compressed bytes while on_body counts decoded ones, and the fraction would be
      // wrong.
      encoded = !value.empty() && !ascii_iequals(value, "identity");
    }
  }
};

// Exceptions must not pass through libcurl's C frames, so they end here. EIO stands in for the
// missing errno and makes download_file report a file error.
size_t write_cb(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return t->on_body(data, size * nmemb);
  } catch (...) {
    t->write_errno = EIO;
    return 0;
  }
}

// Returns the full count even after an exception, so trouble with a header does not abort the
// transfer.
size_t header_cb(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    t->on_header(std::string_view(data, size * nmemb));
  } catch (...) {
  }
  return size * nmemb;
}

// Removes the unfinished ".part" file unless the download completed.
struct PartGuard {
  Transfer& t;
  bool keep = false;
  // Runs on each return after its creation, including those before a file exists; unlink then
  // fails and the result is ignored. The descriptor is closed first if it is still open.
  ~PartGuard() {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    if (!keep && !t.part_path.empty()) ::unlink(t.part_path.c_str());
  }
};

}  // namespace

// The result is a libcurl protocol list. The comparison is exact, which is enough because
// download_file passes on just "http" or "https".
const char* redirect_protocols(const std::string& scheme) { return scheme == "https" ? "https" : "http,https"; }

Answer download_file(const std::string& url, const std::string& dest_dir_path,
                     const std::string& file_name, const std::string& session_id,
                     const EmitFn& emit, const Limits& limits) {
  global_init();

  // 1. An absolute http or https address.
  std::string scheme_name;
  {
    CURLU* u = curl_url();
    if (!u) return Answer::reject("out of memory");
    // With flags 0 no scheme is guessed, so "relative/path" is refused. c_str() ends at the first
    // NUL, so libcurl would accept the part before it; the separate search catches that case.
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK || url.find('\0') != std::string::npos) {
      curl_url_cleanup(u);
      return Answer::reject(std::string("invalid URL: ") +
                            (rc != CURLUE_OK ? curl_url_strerror(rc) : "contains a NUL character"));
    }
    char* scheme = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    const std::string s = scheme ? scheme : "";
    // libcurl allocated the string, so it must be released with curl_free, after the copy above is
    // made.
    curl_free(scheme);
    curl_url_cleanup(u);
    if (s != "http" && s != "https") {
      return Answer::reject("invalid URL: only http and https addresses can be downloaded, not " + s);
    }
    scheme_name = s;
  }

  // 2. Only the last element of the name: the file lands directly in the folder.
  std::optional<std::string> name;
  if (file_name.find('\0') == std::string::npos) {
    // "sub/clip.mp4" gives "clip.mp4", while names such as "", ".." or "a/.." give nothing and are
    // rejected before any folder is made.
    if (auto last = last_path_element(file_name)) name = std::string(*last);
  }
  if (!name) return Answer::reject("Invalid fileName provided");

  // 3. The folder, created when it has no status.
  struct stat st {};
  const auto folder_error = [&dest_dir_path](int e) {
    return Answer::reject("failed to create folder " + dest_dir_path + ": " + os_error_text(e));
  };
  // A NUL would cut the path short in the system calls and lead to another folder.
  if (dest_dir_path.find('\0') != std::string::npos) return folder_error(EINVAL);
  // Anything that exists passes, even a plain file; in that case opening the ".part" file fails
  // later with "Not a directory".
  if (::stat(dest_dir_path.c_str(), &st) != 0) {
    if (int e = create_dir_all(dest_dir_path); e != 0) return folder_error(e);
  }

  // 4. The target, and the ".part" file the body goes to until it is whole.
  std::string target = dest_dir_path;
  if (!target.empty() && target.back() != '/') target.push_back('/');
  target += *name;

  Transfer t;
  t.emit = &emit;
  t.session_id = session_id;
  // Being in the same folder as the target lets rename replace the target in one step, so an
  // earlier file stays intact until then.
  t.part_path = target + ".part";
  PartGuard guard{t};

  CURL* curl = curl_easy_init();
  if (!curl) return Answer::reject("could not start the HTTP client");
  t.curl = curl;
  // libcurl keeps this pointer, so the buffer must outlive the transfer. An empty first byte
  // afterwards means that no detailed text was written.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");  // gzip, brotli, deflate, decoded
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(scheme_name));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms);
  // These two work together: the transfer ends when its speed stays below the limit for that many
  // seconds. No limit is set on the total time, so a large file may take as long as it needs while
  // data flows.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
  // Keeps libcurl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, process::curl_cloexec_socket);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);

  const CURLcode rc = curl_easy_perform(curl);
  if (!t.started) {
    // No body arrived: the status and length are read here instead.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // For an empty body with "Content-Length: 0" the total becomes 0, not empty, so the closing
    // progress event further down is not sent.
    if (length >= 0 && !t.encoded) t.total = static_cast<uint64_t>(length);
  }
  // The status and length are read from the handle, so it can be released only after those reads.
  curl_easy_cleanup(curl);
  t.curl = nullptr;

  const auto status_error = [&t] {
    return Answer::reject("HTTP error: " + std::to_string(t.status) + " " + reason_phrase(t.status));
  };
  // The order of these checks matters: a refused status and a failed write both make libcurl
  // return a write error, so their own causes are reported before rc is looked at.
  if (t.bad_status) return status_error();
  const auto file_error = [&target](int e) {
    return Answer::reject("failed to write file " + target + ": " + os_error_text(e));
  };
  if (t.write_errno != 0) return file_error(t.write_errno);
  // libcurl uses this one code for the connect time-out and for the low-speed limit; whether a
  // body had started tells them apart.
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (t.started || t.downloaded > 0)
      return Answer::reject("the download stalled: less than " + std::to_string(limits.low_speed_bytes) +
                            " bytes a second for " + std::to_string(limits.low_speed_seconds) + " seconds (" +
                            std::to_string(t.downloaded) + " bytes received); the partial file was removed");
    return Answer::reject("the download's server did not answer in time (" + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)) + ")");
  }
  if (rc != CURLE_OK) {
    const std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Answer::reject(text);
  }
  // Needed for error answers without a body, such as a 404 of length 0: no chunk arrived, so begin
  // did not run and bad_status was not set.
  if (t.status < 200 || t.status > 299) return status_error();

  // An empty body: the file is created now.
  if (!t.started) {
    t.started = true;
    if (!t.open_file()) return file_error(t.write_errno);
  }
  // Sent before the close and the rename, so it is the null answer, not this event, that tells the
  // caller the file is in place.
  if (!t.total) t.send_progress(1.0);

  const int fd = t.fd;
  // Takes the descriptor away from PartGuard, which would otherwise close the same number a second
  // time.
  t.fd = -1;
  // close can report a write error that the system had delayed, so its result is checked before
  // the target is replaced.
  if (::close(fd) != 0) return file_error(errno);
  if (::rename(t.part_path.c_str(), target.c_str()) != 0) return file_error(errno);
  // Set only after the rename succeeds; a failed close or rename still has the partial file
  // removed.
  guard.keep = true;
  return Answer::null();
}

}  // namespace morvane::download
