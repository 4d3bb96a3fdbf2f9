#include "level_index.hpp"

#include <algorithm>
#include <bit>
#include <emmintrin.h>
#include <cmath>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <cstdio>
#include <cstring>
#include <limits>

namespace levelindex {

// Records are copied as the machine holds its numbers: the file is little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr char kMagic[8] = {'V', 'L', 'L', 'E', 'V', 'E', 'L', '1'};
constexpr size_t kHeader = 8 + 16 + 16;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint64_t get64(const uint8_t* p) { return get32(p) | (uint64_t(get32(p + 4)) << 32); }

// |x| as the bits of a float: for values that are not NaN their order as unsigned
// numbers is their order as floats. A NaN is never silent: it counts as +infinity.
inline uint32_t levelKey(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  bits &= 0x7fffffffu;
  return bits > 0x7f800000u ? 0x7f800000u : bits;
}

// A time as the filter prints it: "%.6g" of the time stamp times the time base (1 / rate).
std::string timeText(int64_t ts, int rate) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", (1.0 / static_cast<double>(rate)) * static_cast<double>(ts));
  return buf;
}

}  // namespace

Writer::Writer(int channels, int sampleRate)
    : channels_(channels < 1 ? 1 : channels), sampleRate_(sampleRate), keys_(kLevelBlock) {}

void Writer::add(const float* samples, size_t frames) {
  const size_t n = frames * static_cast<size_t>(channels_);
  frames_ += frames;
  size_t i = 0;
  while (i < n) {
    const size_t take = std::min(n - i, kLevelBlock - filled_);
    uint32_t* keys = keys_.data() + filled_;
    for (size_t j = 0; j < take; ++j) keys[j] = levelKey(samples[i + j]);
    i += take;
    filled_ += take;
    if (filled_ == kLevelBlock) closeBlock();
  }
}

// The records are few (about eight per direction in a block of speech): stretches of
// kStride keys that stay at or below the record so far are passed over in one step.
void Writer::closeBlock() {
  constexpr size_t kStride = 16;
  const uint32_t* keys = keys_.data();
  const size_t n = filled_;
  // Whether keys [from, from + kStride) hold one above `best` (keys are at most
  // +infinity's bits, so they compare as signed numbers too).
  auto stretchAbove = [keys](size_t from, uint32_t best) {
    static_assert(kStride == 16);
    const __m128i b = _mm_set1_epi32(static_cast<int>(best));
    const auto* p = reinterpret_cast<const __m128i*>(keys + from);
    const __m128i above = _mm_or_si128(
        _mm_or_si128(_mm_cmpgt_epi32(_mm_loadu_si128(p), b), _mm_cmpgt_epi32(_mm_loadu_si128(p + 1), b)),
        _mm_or_si128(_mm_cmpgt_epi32(_mm_loadu_si128(p + 2), b), _mm_cmpgt_epi32(_mm_loadu_si128(p + 3), b)));
    return _mm_movemask_epi8(above) != 0;
  };
  // A record as the file holds it: its position in the block, then the float's bits.
  // The records go in pieces of a few megabytes: a long recording's are never moved.
  auto record = [this, keys](size_t i) {
    if (records_.empty() || lastUsed_ == kRecordPiece) {
      records_.emplace_back(new uint8_t[kRecordPiece]);  // left unset: written before it is read
      lastUsed_ = 0;
    }
    uint8_t* r = records_.back().get() + lastUsed_;
    lastUsed_ += kRecord;
    r[0] = uint8_t(i);
    r[1] = uint8_t(i >> 8);
    std::memcpy(r + 2, &keys[i], 4);  // little-endian, as the machine holds its numbers
  };

  // From the start: the first key is always a record.
  uint16_t forward = 1;
  uint32_t best = keys[0];
  record(0);
  for (size_t i = 1; i < n;) {
    if (i + kStride <= n && !stretchAbove(i, best)) {
      i += kStride;
      continue;
    }
    const size_t end = std::min(n, i + kStride);
    for (; i < end; ++i) {
      if (keys[i] > best) {
        best = keys[i];
        record(i);
        ++forward;
      }
    }
  }
  // From the end, the same backwards.
  uint16_t backward = 1;
  best = keys[n - 1];
  record(n - 1);
  for (size_t i = n - 1; i > 0;) {  // keys [0, i) are left
    if (i >= kStride && !stretchAbove(i - kStride, best)) {
      i -= kStride;
      continue;
    }
    const size_t end = i >= kStride ? i - kStride : 0;
    for (; i > end; --i) {
      if (keys[i - 1] > best) {
        best = keys[i - 1];
        record(i - 1);
        ++backward;
      }
    }
  }
  for (uint16_t c : {forward, backward}) {
    counts_.push_back(uint8_t(c));
    counts_.push_back(uint8_t(c >> 8));
  }
  filled_ = 0;
}

std::vector<std::span<const uint8_t>> Writer::finish() {
  if (filled_ > 0) closeBlock();
  head_.assign(kMagic, kMagic + 8);
  put32(head_, static_cast<uint32_t>(channels_));
  put32(head_, static_cast<uint32_t>(sampleRate_));
  put32(head_, static_cast<uint32_t>(kLevelBlock));
  put32(head_, 0);
  put64(head_, frames_);
  put64(head_, counts_.size() / 4);
  std::vector<std::span<const uint8_t>> parts = {head_, counts_};
  for (size_t k = 0; k < records_.size(); ++k) {
    parts.emplace_back(records_[k].get(), k + 1 < records_.size() ? kRecordPiece : lastUsed_);
  }
  return parts;
}

Index::Index(Index&& o) noexcept { *this = std::move(o); }

Index& Index::operator=(Index&& o) noexcept {
  if (this != &o) {
    if (map_) ::munmap(map_, mapSize_);
    channels = o.channels;
    sampleRate = o.sampleRate;
    frames = o.frames;
    blocks = o.blocks;
    map_ = std::exchange(o.map_, nullptr);
    mapSize_ = std::exchange(o.mapSize_, 0);
    counts_ = o.counts_;
    records_ = o.records_;
  }
  return *this;
}

Index::~Index() {
  if (map_) ::munmap(map_, mapSize_);
}

std::optional<Index> read(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Index> {
    if (error) *error = why + ": " + path;
    return std::nullopt;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open level index");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("cannot read level index");
  }
  const auto size = static_cast<size_t>(st.st_size);
  if (size < kHeader) {
    ::close(fd);
    return fail("not a level index");
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return fail("cannot read level index");
  Index ix;
  ix.map_ = map;
  ix.mapSize_ = size;
  const auto* bytes = static_cast<const uint8_t*>(map);
  if (std::memcmp(bytes, kMagic, 8) != 0) return fail("not a level index");
  ix.channels = static_cast<int>(get32(bytes + 8));
  ix.sampleRate = static_cast<int>(get32(bytes + 12));
  const uint32_t block = get32(bytes + 16);
  ix.frames = get64(bytes + 24);
  ix.blocks = get64(bytes + 32);
  if (ix.channels < 1 || ix.sampleRate < 1 || block != kLevelBlock) return fail("unsupported level index");
  const uint64_t samples = ix.frames * static_cast<uint64_t>(ix.channels);
  if (ix.frames > (uint64_t(1) << 40) || ix.blocks != (samples + kLevelBlock - 1) / kLevelBlock ||
      size < kHeader + ix.blocks * 4) {
    return fail("level index cut short");
  }
  ix.counts_ = bytes + kHeader;
  ix.records_ = ix.counts_ + ix.blocks * 4;
  // Every count and position within its block, and the records filling the rest exactly.
  uint64_t total = 0;
  const uint64_t room = (size - kHeader - ix.blocks * 4) / kRecord;
  for (uint64_t k = 0; k < ix.blocks; ++k) {
    const uint64_t len = std::min<uint64_t>(kLevelBlock, samples - k * kLevelBlock);
    const uint64_t nf = ix.forwardCount(k), nb = ix.backwardCount(k);
    if (nf == 0 || nb == 0 || nf > len || nb > len || total + nf + nb > room) return fail("level index damaged");
    for (uint64_t r = total; r < total + nf + nb; ++r) {
      if (ix.pos(r) >= len) return fail("level index damaged");
    }
    total += nf + nb;
  }
  if (size != kHeader + ix.blocks * 4 + total * kRecord) return fail("level index cut short");
  return ix;
}

double noiseRatio(double decibels) {
  // ffmpeg reads "<x>dB" as 10^(x / 20), computed as 2^(log2(10) * x / 20).
  constexpr double kLog2Of10 = 3.32192809488736234787;
  return std::exp2(kLog2Of10 * (decibels / 20));
}

std::optional<std::vector<std::string>> silenceLines(const Index& ix, double noise, int64_t durationFrames,
                                                     int64_t firstPts) {
  if (durationFrames < static_cast<int64_t>(kLevelBlock) || ix.channels < 1) return std::nullopt;
  const int64_t C = ix.channels;
  const int64_t T = static_cast<int64_t>(ix.frames) * C;  // samples in checking order
  const int64_t N = durationFrames * C;                   // silent samples in a row that make a silence
  // The filter compares each sample with its noise ratio converted to the sample type.
  const float level = static_cast<float>(noise);
  std::vector<std::string> lines;

  // The silent run [from, to): the filter reports it once N samples of it have been
  // checked; its start is the frame of that sample + 1 - the minimum duration, its end
  // the frame of the first sample that is not silent.
  auto startLine = [&](int64_t from) {
    const int64_t start = firstPts + (from + N - 1) / C + 1 - durationFrames;
    lines.push_back("silence_start: " + timeText(start, ix.sampleRate));
    return start;
  };
  auto endLine = [&](int64_t start, int64_t endPts) {
    lines.push_back("silence_end: " + timeText(endPts, ix.sampleRate) +
                    " | silence_duration: " + timeText(endPts - start, ix.sampleRate));
  };

  int64_t runFrom = 0;  // the sample after the last one that was not silent
  uint64_t r0 = 0;       // block k's first record
  for (uint64_t k = 0; k < ix.blocks; r0 += ix.forwardCount(k) + ix.backwardCount(k), ++k) {
    const uint16_t nf = ix.forwardCount(k);
    // The largest |x| of the block is its last forward record.
    if (ix.value(r0 + nf - 1) < level) continue;  // silent throughout
    uint64_t r = r0;
    while (ix.value(r) < level) ++r;
    const int64_t firstLoud = static_cast<int64_t>(k * kLevelBlock) + ix.pos(r);
    if (firstLoud - runFrom >= N) endLine(startLine(runFrom), firstPts + firstLoud / C);
    r = r0 + nf;
    while (ix.value(r) < level) ++r;
    runFrom = static_cast<int64_t>(k * kLevelBlock) + ix.pos(r) + 1;
  }
  // At the end of the stream a silence long enough ends with the last frame.
  if (T - runFrom >= N) endLine(startLine(runFrom), firstPts + static_cast<int64_t>(ix.frames));
  return lines;
}

}  // namespace levelindex
