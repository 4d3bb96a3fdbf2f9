/*
 * Turns a family and weight into the path of a local font file, fetching the file over HTTP when
 * the cache lacks it. getLocalFontPath makes the cache folder, finds the table row and calls
 * downloadFont if no file has that name. The transfer runs through onBody into a Download, which
 * owns the temporary file and removes it on every early return. Only after the status, the
 * transfer and the FreeType check have passed is the file renamed to its final name, so a name in
 * the cache can serve as the sign of a finished download.
 */
#include "service/client/overlay/text_shape/fonts.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "service/client/env/run_env.hpp"
#include "service/client/fs/fs.hpp"

#ifndef VELLMARK_FONT_STORE_URL
#error "VELLMARK_FONT_STORE_URL must be defined by the build"
#endif
#ifndef MORVANE_APP_IDENTIFIER
#error "MORVANE_APP_IDENTIFIER must be defined by the build"
#endif

namespace vellmark::textshape {

using common::Error;
using common::Result;
using common::Status;

// FindFont takes the first match, so a second row with the same family and weight would never be
// reached. The vector is built during static initialization, so initializers in other source files
// must not rely on it.
const std::vector<Font> fonts = {
    {"阿里妈妈东方大楷", 400, "a_li_ma_ma_dong_fang_da_kai.otf"},
    {"标小智龙珠体", 400, "biao_xiao_zhi_long_zhu_ti.ttf"},
    {"仓耳舒圆体", 200, "cang_er_shu_yuan_ti_w01.ttf"},
    {"仓耳舒圆体", 300, "cang_er_shu_yuan_ti_w02.ttf"},
    {"仓耳舒圆体", 400, "cang_er_shu_yuan_ti_w03.ttf"},
    {"仓耳舒圆体", 500, "cang_er_shu_yuan_ti_w04.ttf"},
    {"仓耳舒圆体", 600, "cang_er_shu_yuan_ti_w05.ttf"},
    {"鸿雷行书简体", 400, "hong_lei_xing_shu_jian_ti.otf"},
    {"江西拙楷", 400, "jiang_xi_zhuo_kai.ttf"},
    {"三极行楷简体-粗", 400, "san_ji_xing_kai_jian_ti_cu.ttf"},
    {"思源黑体 CN", 100, "SourceHanSansCN-ExtraLight.otf"},
    {"思源黑体 CN", 200, "SourceHanSansCN-Light.otf"},
    {"思源黑体 CN", 300, "SourceHanSansCN-Normal.otf"},
    {"思源黑体 CN", 400, "SourceHanSansCN-Regular.otf"},
    {"思源黑体 CN", 500, "SourceHanSansCN-Medium.otf"},
    {"思源黑体 CN", 600, "SourceHanSansCN-Bold.otf"},
    {"思源黑体 CN", 700, "SourceHanSansCN-Heavy.otf"},
    {"素材集市康康体", 400, "su_cai_ji_shi_kang_kang_ti.ttf"},
    {"霞鹜文楷", 300, "xia_wu_wen_kai_light.ttf"},
    {"霞鹜文楷", 400, "xia_wu_wen_kai_regular.ttf"},
    {"霞鹜文楷", 500, "xia_wu_wen_kai_medium.ttf"},
    {"演示秋鸿楷", 400, "yan_shi_qiu_hong_kai.ttf"},
    {"演示夏行楷", 400, "yan_shi_xia_xing_kai.ttf"},
    {"优设标题圆", 400, "you_she_biao_ti_yuan.otf"},
    {"站酷仓耳渔阳体", 200, "zhan_ku_cang_er_yu_yang_ti_w01.ttf"},
    {"站酷仓耳渔阳体", 300, "zhan_ku_cang_er_yu_yang_ti_w02.ttf"},
    {"站酷仓耳渔阳体", 400, "zhan_ku_cang_er_yu_yang_ti_w03.ttf"},
    {"站酷仓耳渔阳体", 500, "zhan_ku_cang_er_yu_yang_ti_w04.ttf"},
    {"站酷仓耳渔阳体", 600, "zhan_ku_cang_er_yu_yang_ti_w05.ttf"},
    {"朱雀仿宋", 400, "zhu_que_fang_song.ttf"},
};

namespace {

// A transfer that cannot connect within this time fails.
constexpr long kConnectTimeoutSeconds = 15;
// A transfer slower than kLowSpeedBytes per second for kLowSpeedSeconds fails.
constexpr long kLowSpeedBytes = 1024;
// There is no limit on the total time: a transfer just above the low-speed limit may go on, and 10
// MiB at 1024 bytes per second takes about 10240 seconds.
constexpr long kLowSpeedSeconds = 30;

void initCurlOnce() {
  // Downloads may start on several threads at once; call_once lets one thread do the global set-up
  // while the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The temporary file of one download and what happened while writing it.
struct Download {
  std::string dir;
  std::string tempPath;
  // Stays -1 until open() succeeds; onBody uses that to create the file with the first accepted
  // bytes, so a refused request creates none.
  int fd = -1;
  // Borrowed for the status query in onBody; downloadFont holds the owning pointer.
  CURL* curl = nullptr;
  std::optional<Error> failure;  // a failure of our own that ended the transfer
  bool refusedStatus = false;    // the answer was not 200: its body is not wanted

  ~Download() {
    if (fd >= 0) ::close(fd);
    // An empty tempPath means there is nothing to remove: either no file was made or it has been
    // renamed.
    if (!tempPath.empty()) ::unlink(tempPath.c_str());
  }

  bool open() {
    // The file sits in the destination's own folder so that the final rename stays within one file
    // system. mkostemp replaces the X's in place with a unique ending, which keeps parallel
    // downloads of one font apart.
    std::string tmpl = fs::Join(dir, ".download-XXXXXX");
    int made = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (made < 0) {
      failure = Error::wrap("error creating font file: ", fs::PathError("open", tmpl, errno));
      return false;
    }
    fd = made;
    // Set only after success, so the destructor never unlinks a name this object did not create.
    tempPath = tmpl;
    return true;
  }

  bool write(const char* data, size_t size) {
    while (size > 0) {
      // write may take fewer bytes than asked, so the loop moves on by what was taken. An
      // interrupted call that wrote nothing is simply repeated.
      ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = Error::wrap("error saving downloaded font: ", fs::PathError("write", tempPath, errno));
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t bytes = size * count;
  long status = 0;
  // The status line is in before the body starts, so the code is known here at the first chunk.
  curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    d->refusedStatus = true;
    return 0;  // stop: the body of a refusal is not kept
  }
  if (d->fd < 0 && !d->open()) return 0;
  // Returning a count other than the one given makes libcurl end the transfer with a write error;
  // the real reason stays in failure or refusedStatus for downloadFont to report.
  return d->write(data, bytes) ? bytes : 0;
}

// Whether FreeType reads the file as a font.
bool readableFont(const std::string& path) {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib)) return false;
  FT_Face face = nullptr;
  // Opens the first face only, which checks that the format is recognized and not that every glyph
  // is intact.
  const bool ok = FT_New_Face(lib, path.c_str(), 0, &face) == 0;
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return ok;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string FontStoreURL() {
  // The string copy gives getenv a terminated name, which a string_view does not promise. The
  // variable is read on each call, so a result is not remembered between calls.
  const char* v = std::getenv(std::string(kFontStoreURL).c_str());
  if (v && *v) return v;
  return VELLMARK_FONT_STORE_URL;
}

std::string AppIdentifier() { return MORVANE_APP_IDENTIFIER; }

std::string FontsDir(const std::string& cacheDir) { return fs::Join(fs::Join(cacheDir, AppIdentifier()), "fonts"); }

Result<FontSource> DefaultFontSource() {
  auto cache = env::UserCacheDir();
  if (!cache) return Error::wrap("error fetching the user config directory: ", cache.error());
  return FontSource{*cache, FontStoreURL()};
}

const Font* FindFont(const std::vector<Font>& table, std::string_view family, int64_t weight) {
  for (const Font& f : table) {
    // The weight must match exactly, with no nearest choice: 霞鹜文楷 at 700 gives nullptr because its
    // rows stop at 500. The pointer refers into table and is valid only while that vector lives
    // unchanged.
    if (f.FontFamily == family && f.FontWeight == weight) return &f;
  }
  return nullptr;
}

Result<std::string> getLocalFontPath(const std::vector<Font>& table, std::string_view family, int64_t weight) {
  auto source = DefaultFontSource();
  if (!source) return source.error();
  return getLocalFontPath(*source, table, family, weight);
}

Result<std::string> getLocalFontPath(const FontSource& source, const std::vector<Font>& table,
                                     std::string_view family, int64_t weight) {
  const std::string fontsDir = FontsDir(source.cacheDir);
  std::error_code ec;
  std::filesystem::create_directories(fontsDir, ec);  // already there (also made meanwhile by another job) is fine
  if (ec) return Error::wrap("error creating fonts directory: ", fs::PathError("mkdir", fontsDir, ec.value()));

  const Font* font = FindFont(table, family, weight);
  if (!font) return Error::msg("font not found");

  const std::string fontPath = fs::Join(fontsDir, font->LocalFileName);
  struct stat st {};
  // Any stat failure counts as missing and leads to a download. An existing file is accepted by
  // name alone, without another FreeType check.
  if (::stat(fontPath.c_str(), &st) != 0) {
    // A Status that holds a value is an error, so this branch is the failure.
    if (auto err = downloadFont(source.storeURL, font->LocalFileName, fontPath)) {
      return Error::wrap("error downloading font: ", *err);
    }
  }
  return fontPath;
}

Status downloadFont(const std::string& fileName, const std::string& destPath) {
  return downloadFont(FontStoreURL(), fileName, destPath);
}

Status downloadFont(const std::string& storeURL, const std::string& fileName, const std::string& destPath) {
  initCurlOnce();
  // Trailing slashes go first, so a base ending in "//" still gives a single slash before "fonts".
  // The file name is not percent-encoded and must already suit a URL, as the table's names do.
  const std::string url = trimTrailingSlashes(storeURL) + "/fonts/" + fileName;

  Download d;
  d.dir = fs::Dir(destPath);
  d.curl = curl_easy_init();
  if (!d.curl) return Error::msg("error downloading font from URL: cannot start the HTTP client");
  // Declared after d, so the handle is released before the Download its callback points to.
  std::unique_ptr<CURL, void (*)(CURL*)> hold(d.curl, curl_easy_cleanup);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(d.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(d.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A store may hand fonts out from elsewhere (a CDN): follow up to ten redirects, web ones only.
  curl_easy_setopt(d.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(d.curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(d.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which matters in a process with several
  // threads.
  curl_easy_setopt(d.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(d.curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(d.curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(d.curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(d.curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(d.curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(d.curl, CURLOPT_WRITEDATA, &d);

  const CURLcode rc = curl_easy_perform(d.curl);
  long status = 0;
  curl_easy_getinfo(d.curl, CURLINFO_RESPONSE_CODE, &status);
  auto curlText = [&]() { return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)); };

  // The order of these checks picks the message. A failed disk write or a refused status also
  // shows up in rc as a write error, so the specific causes come first: a 404 with a body is
  // reported as status 404, not as a failed save.
  if (d.failure) return *d.failure;
  if (status == 0) return Error::msg("error downloading font from URL: " + curlText());
  if (status != 200 || d.refusedStatus) return Error::msg("failed to download font, status code: " + std::to_string(status));
  if (rc != CURLE_OK) return Error::msg("error saving downloaded font: " + curlText());
  if (d.fd < 0 && !d.open()) return *d.failure;  // an empty body still ends in the check below

  // The data is flushed before the rename, so that a crash should not leave the font's name on a
  // partly written file. mkostemp creates files private to the owner; the mode set next lets other
  // users read the font.
  if (::fsync(d.fd) != 0) return Error::wrap("error saving downloaded font: ", fs::PathError("sync", d.tempPath, errno));
  ::fchmod(d.fd, 0644);
  const int fd = d.fd;
  // Cleared before close, so the destructor cannot close the same number again, which might by
  // then belong to another file.
  d.fd = -1;
  if (::close(fd) != 0) return Error::wrap("error saving downloaded font: ", fs::PathError("close", d.tempPath, errno));
  if (!readableFont(d.tempPath)) {
    return Error::msg("error saving downloaded font: the file from " + url + " is not a font");
  }
  // rename replaces the target in one step: if two jobs fetch the same font, the later one wins
  // and readers see one whole file or the other.
  if (::rename(d.tempPath.c_str(), destPath.c_str()) != 0) {
    return Error::wrap("error saving downloaded font: ", fs::PathError("rename", d.tempPath, errno));
  }
  d.tempPath.clear();  // it carries the font's name now
  return std::nullopt;
}

}  // namespace vellmark::textshape
