#include "level_index.hpp"

#include <algorithm>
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

namespace {

constexpr char kMagic[8] = {'V', 'L', 'L', 'E', 'V', 'E', 'L', '1'};
constexpr size_t kHeader = 8 + 16 + 16;
constexpr size_t kRecord = 6;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint64_t get64(const uint8_t* p) { return get32(p) | (uint64_t(get32(p + 4)) << 32); }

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
    float* keys = keys_.data() + filled_;
    for (size_t j = 0; j < take; ++j) {
      const float x = samples[i + j];
      // A NaN is never silent: it counts as the loudest value.
      keys[j] = x != x ? std::numeric_limits<float>::infinity() : std::fabs(x);
    }
    i += take;
    filled_ += take;
    if (filled_ == kLevelBlock) closeBlock();
  }
}

void Writer::closeBlock() {
  const float* keys = keys_.data();
  uint16_t forward = 0, backward = 0;
  float best = -1;
  for (size_t i = 0; i < filled_; ++i) {
    if (keys[i] > best) {
      best = keys[i];
      recordPos_.push_back(static_cast<uint16_t>(i));
      recordValue_.push_back(best);
      ++forward;
    }
  }
  best = -1;
  for (size_t i = filled_; i-- > 0;) {
    if (keys[i] > best) {
      best = keys[i];
      recordPos_.push_back(static_cast<uint16_t>(i));
      recordValue_.push_back(best);
      ++backward;
    }
  }
  counts_.push_back(forward);
  counts_.push_back(backward);
  filled_ = 0;
}

std::vector<uint8_t> Writer::finish() {
  if (filled_ > 0) closeBlock();
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  put32(out, static_cast<uint32_t>(channels_));
  put32(out, static_cast<uint32_t>(sampleRate_));
  put32(out, static_cast<uint32_t>(kLevelBlock));
  put32(out, 0);
  put64(out, frames_);
  put64(out, counts_.size() / 2);
  const size_t head = out.size();
  out.resize(head + counts_.size() * 2 + recordPos_.size() * kRecord);
  uint8_t* p = out.data() + head;
  for (uint16_t c : counts_) {
    *p++ = uint8_t(c);
    *p++ = uint8_t(c >> 8);
  }
  for (size_t r = 0; r < recordPos_.size(); ++r) {
    uint32_t bits;
    std::memcpy(&bits, &recordValue_[r], 4);
    *p++ = uint8_t(recordPos_[r]);
    *p++ = uint8_t(recordPos_[r] >> 8);
    for (int b = 0; b < 4; ++b) *p++ = uint8_t(bits >> (8 * b));
  }
  return out;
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
