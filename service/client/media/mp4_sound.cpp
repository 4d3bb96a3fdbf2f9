#include "service/client/media/mp4_sound.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace vellmark::media {

namespace {

// A clip's headers are a few kilobytes; a long recording's index a few megabytes.
constexpr uint64_t kMaxMoov = 32u << 20;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }

struct Box {
  std::string_view type;
  std::span<const uint8_t> body;
};

// The boxes of `data`, in order; nothing when one does not fit.
std::optional<std::vector<Box>> children(std::span<const uint8_t> data) {
  std::vector<Box> out;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 8) return std::nullopt;
    uint64_t size = be32(data.data() + at);
    size_t head = 8;
    if (size == 1) {
      if (data.size() - at < 16) return std::nullopt;
      size = be64(data.data() + at + 8);
      head = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    if (size < head || size > data.size() - at) return std::nullopt;
    out.push_back({std::string_view(reinterpret_cast<const char*>(data.data() + at + 4), 4),
                   data.subspan(at + head, static_cast<size_t>(size) - head)});
    at += static_cast<size_t>(size);
  }
  return out;
}

// The only box of `type` among `boxes`; nothing when there is none or more than one.
const Box* only(const std::vector<Box>& boxes, std::string_view type) {
  const Box* found = nullptr;
  for (const auto& b : boxes) {
    if (b.type != type) continue;
    if (found) return nullptr;
    found = &b;
  }
  return found;
}

size_t count(const std::vector<Box>& boxes, std::string_view type) {
  size_t n = 0;
  for (const auto& b : boxes) n += b.type == type;
  return n;
}

// Time scale and duration of an "mvhd" or "mdhd" box.
struct Header {
  uint32_t timescale = 0;
  uint64_t duration = 0;
};
std::optional<Header> header(std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  const uint8_t version = b[0];
  if (version == 1 && b.size() >= 4 + 8 + 8 + 4 + 8) return Header{be32(&b[20]), be64(&b[24])};
  if (version == 0 && b.size() >= 4 + 4 + 4 + 4 + 4) return Header{be32(&b[12]), be32(&b[16])};
  return std::nullopt;
}

// The rounding of ffmpeg's av_rescale (to the nearest, halves away from zero)
// for the values a header holds.
std::optional<uint64_t> rescale(uint64_t a, uint64_t b, uint64_t c) {
  if (c == 0) return std::nullopt;
  const unsigned __int128 v = (static_cast<unsigned __int128>(a) * b + c / 2) / c;
  if (v > INT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(v);
}

bool readAt(int fd, uint64_t offset, void* into, size_t n) {
  auto* p = static_cast<uint8_t*>(into);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (got <= 0) return false;
    p += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The "moov" box's body, read from the top-level boxes of the file; nothing
// for a fragmented file, a damaged one or one with two.
std::optional<std::vector<uint8_t>> readMoov(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto fileSize = static_cast<uint64_t>(st.st_size);
  std::optional<std::vector<uint8_t>> moov;
  uint64_t at = 0;
  while (at < fileSize) {
    if (fileSize - at < 8) return std::nullopt;
    uint8_t head[16];
    if (!readAt(fd, at, head, 8)) return std::nullopt;
    uint64_t size = be32(head);
    uint64_t headSize = 8;
    if (size == 1) {
      if (fileSize - at < 16 || !readAt(fd, at + 8, head + 8, 8)) return std::nullopt;
      size = be64(head + 8);
      headSize = 16;
    } else if (size == 0) {
      size = fileSize - at;
    }
    if (size < headSize || size > fileSize - at) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "moof" || type == "mfra") return std::nullopt;
    if (type == "moov") {
      if (moov || size - headSize > kMaxMoov) return std::nullopt;
      moov.emplace(static_cast<size_t>(size - headSize));
      if (!readAt(fd, at + headSize, moov->data(), moov->size())) return std::nullopt;
    }
    at += size;
  }
  return moov;
}

}  // namespace

std::optional<double> Mp4SoundSeconds(const std::string& path) {
  const auto moovBody = readMoov(path);
  if (!moovBody) return std::nullopt;
  const auto moov = children(*moovBody);
  if (!moov || count(*moov, "mvex") || count(*moov, "trak") != 1) return std::nullopt;
  const Box* mvhdBox = only(*moov, "mvhd");
  const Box* trakBox = only(*moov, "trak");
  if (!mvhdBox || !trakBox) return std::nullopt;
  const auto mvhd = header(mvhdBox->body);
  const auto trak = children(trakBox->body);
  if (!mvhd || !trak) return std::nullopt;
  const Box* mdiaBox = only(*trak, "mdia");
  if (!mdiaBox) return std::nullopt;
  const auto mdia = children(mdiaBox->body);
  if (!mdia) return std::nullopt;
  const Box* mdhdBox = only(*mdia, "mdhd");
  const Box* hdlrBox = only(*mdia, "hdlr");
  if (!mdhdBox || !hdlrBox || hdlrBox->body.size() < 12) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(&hdlrBox->body[8]), 4) != "soun") return std::nullopt;
  const auto mdhd = header(mdhdBox->body);
  if (!mdhd || mdhd->timescale == 0 || mdhd->duration > INT64_MAX) return std::nullopt;

  // The track's length: the media's, cut to its one edit when it has one.
  uint64_t length = mdhd->duration;
  if (count(*trak, "edts")) {
    const Box* edtsBox = only(*trak, "edts");
    if (!edtsBox) return std::nullopt;
    const auto edts = children(edtsBox->body);
    if (!edts || edts->size() != 1 || (*edts)[0].type != "elst") return std::nullopt;
    const auto e = (*edts)[0].body;
    if (e.size() < 8 || be32(&e[4]) != 1) return std::nullopt;
    const uint8_t version = e[0];
    uint64_t segment = 0;
    int64_t mediaTime = 0;
    uint32_t rate = 0;
    if (version == 1 && e.size() >= 8 + 20) {
      segment = be64(&e[8]);
      mediaTime = static_cast<int64_t>(be64(&e[16]));
      rate = be32(&e[24]);
    } else if (version == 0 && e.size() >= 8 + 12) {
      segment = be32(&e[8]);
      mediaTime = static_cast<int32_t>(be32(&e[12]));
      rate = be32(&e[16]);
    } else {
      return std::nullopt;
    }
    // An empty edit (a delay) or a played rate other than 1 is left to the prober.
    if (mediaTime < 0 || rate != 0x00010000 || static_cast<uint64_t>(mediaTime) >= mdhd->duration) {
      return std::nullopt;
    }
    const auto edit = rescale(segment, mdhd->timescale, mvhd->timescale);
    if (!edit) return std::nullopt;
    length = std::min(length, *edit);
  }
  // As the prober prints it: ticks times the time base, to six decimals.
  char text[64];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(length) * (1 / static_cast<double>(mdhd->timescale)));
  return std::strtod(text, nullptr);
}

}  // namespace vellmark::media
