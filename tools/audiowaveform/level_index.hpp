// Level index: what is needed to find, for any noise level and any minimum
// duration of at least one block, the silences that ffmpeg's "silencedetect"
// filter finds in the same decoded float samples, without decoding again.
//
// The samples are taken as one sequence in their interleaved order (frame by
// frame, channel by channel), the order in which the filter checks them, and
// cut into blocks of kLevelBlock samples. Per block the index keeps the records
// of the running maximum of |x|, once from the block's start forwards and once
// from its end backwards (a NaN counts as +infinity: it is never below a
// level). For a level t, the first record of the forward list that reaches t
// is the first sample of the block that is not silent, the first of the
// backward list the last one; a block whose largest record stays below t is
// silent throughout. A silent run of at least one block's length is thus found
// exactly from the records alone.
//
// File layout (little-endian):
//   char[8] "VLLEVEL1"
//   uint32  channels, uint32 sample rate, uint32 block length (kLevelBlock), uint32 0
//   uint64  frames (samples per channel)
//   uint64  blocks
//   then per block: uint16 forward records, uint16 backward records
//   then per block: its forward records, then its backward records, each
//                   uint16 position in the block, float32 |x|
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace levelindex {

inline constexpr size_t kLevelBlock = 1024;
inline constexpr size_t kRecord = 6;  // bytes of a record in the file

// Builds the index from interleaved float samples handed over in pieces of whole frames.
class Writer {
 public:
  Writer(int channels, int sampleRate);
  void add(const float* samples, size_t frames);
  // The file's bytes in three parts, held by the writer (the last partial block included).
  std::vector<std::span<const uint8_t>> finish();

 private:
  void closeBlock();

  int channels_;
  int sampleRate_;
  uint64_t frames_ = 0;
  std::vector<uint32_t> keys_;  // |x| of the current block's samples so far, as float bits
  size_t filled_ = 0;
  std::vector<uint8_t> head_;
  std::vector<uint8_t> counts_;   // per block its two record counts, as the file holds them
  static constexpr size_t kRecordPiece = kRecord << 20;
  std::vector<std::unique_ptr<uint8_t[]>> records_;  // the records, as the file holds them, in pieces
  size_t lastUsed_ = 0;                        // bytes used of the last piece
};

// A loaded index: the file mapped into memory as it is, read where it is asked.
class Index {
 public:
  Index() = default;
  Index(Index&&) noexcept;
  Index& operator=(Index&&) noexcept;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index();

  int channels = 0;
  int sampleRate = 0;
  uint64_t frames = 0;
  uint64_t blocks = 0;

  // Block k's record counts, and record r's position and value (records numbered over the whole file).
  uint16_t forwardCount(uint64_t k) const { return u16(counts_ + 4 * k); }
  uint16_t backwardCount(uint64_t k) const { return u16(counts_ + 4 * k + 2); }
  uint16_t pos(uint64_t r) const { return u16(records_ + 6 * r); }
  float value(uint64_t r) const {
    float v;
    std::memcpy(&v, records_ + 6 * r + 2, 4);  // little-endian, as the machine holds floats
    return v;
  }

 private:
  friend std::optional<Index> read(const std::string& path, std::string* error);
  static uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
  void* map_ = nullptr;
  size_t mapSize_ = 0;
  const uint8_t* counts_ = nullptr;
  const uint8_t* records_ = nullptr;
};

// Maps an index file; nullopt (with `error`) for a file that is not one, is cut short or damaged.
std::optional<Index> read(const std::string& path, std::string* error = nullptr);

// The filter's report for a level and a minimum duration, as its log lines
// ("silence_start: S", "silence_end: E | silence_duration: L", the times
// printed as it prints them), for a stream whose first frame's time stamp is
// `firstPts` (in samples) and whose time stamps follow the sample count.
// `noise` is the filter's noise ratio (10^(dB/20) as it computes it) and
// `durationFrames` the minimum duration in frames; it must be at least one
// block of frames (kLevelBlock), else nullopt.
std::optional<std::vector<std::string>> silenceLines(const Index& index, double noise, int64_t durationFrames,
                                                     int64_t firstPts = 0);

// The filter's noise ratio for a level written as ffmpeg reads "<text>dB".
double noiseRatio(double decibels);

}  // namespace levelindex
