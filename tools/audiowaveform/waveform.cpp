/*
 * Reads WAV headers and samples and reduces the audio to minimum and maximum pairs, one pair per
 * pixel and output channel, behind a small binary header. Two header readers share read_format:
 * one seeks through a file, the other only reads forward and so works on a pipe, and both leave
 * the stream at the first sample. Builder takes frames in pieces of any size through add, and
 * finish closes the last pixel and fills in the length. make_waveform drives a Builder over audio
 * held in memory and reports progress.
 */
#include "waveform.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace audiowaveform {

namespace {
// The top byte is widened to unsigned first, since a uint8_t promotes to int and a shift by 24
// could reach the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Dividing by 256 maps -32768..32767 onto -128..127 and rounds toward zero, so -200 becomes 0. A
// bit depth other than 8 is written as 16-bit, low byte first.
void put_value(std::vector<uint8_t>& out, int bits, int v) {
  if (bits == 8) {
    out.push_back(uint8_t(int8_t(v / 256)));
  } else {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t((v >> 8) & 0xFF));
  }
}

bool read_exact(std::FILE* f, uint8_t* buf, size_t n) { return std::fread(buf, 1, n, f) == n; }

// Puts the read position back where it was. If the end can't be told, as on a pipe, the size is 0
// and read_wav_info then finds no chunks.
uint64_t file_size(std::FILE* f) {
  long here = std::ftell(f);
  std::fseek(f, 0, SEEK_END);
  long end = std::ftell(f);
  std::fseek(f, here, SEEK_SET);
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}
// Reads a "fmt " chunk of which `got` bytes are at hand; false with a message for
// anything but 16-bit PCM.
bool read_format(const uint8_t* fmt, size_t got, WavInfo& out, std::string& error) {
  uint16_t format = le16(fmt);
  const uint16_t channels = le16(fmt + 2);
  const uint32_t rate = le32(fmt + 4);
  const uint16_t bits = le16(fmt + 14);
  // WAVE_FORMAT_EXTENSIBLE carries the real format in its sub-format GUID.
  if (format == 0xFFFE && got >= 40) format = le16(fmt + 24);
  const bool pcm16 = format == 1 && bits == 16;
  const bool float32 = format == 3 && bits == 32;
  if (!pcm16 && !float32) {
    error = "Unsupported WAV format: only 16-bit PCM and 32-bit float are supported";
    return false;
  }
  // The readers divide by the channel count to get the frames, so zero must stop here.
  if (channels == 0 || rate == 0) {
    error = "Invalid WAV format chunk";
    return false;
  }
  out.channels = channels;
  out.sample_rate = static_cast<int>(rate);
  out.is_float = float32;
  return true;
}
}  // namespace

// Full scale is 32768, so 1.0 lands one above the range and is clamped to 32767, while -1.0 gives
// exactly -32768. NaN, and values too large for int32_t even if positive, come out as -32768, just
// as in the vector path.
int16_t float_to_s16(float x) {
  // The conversion of one value as the vector form below does it (ties to even).
  const float v = x * 32768.0f;
  const int32_t r = _mm_cvtss_si32(_mm_set_ss(v));  // out of range or NaN: INT32_MIN
  return static_cast<int16_t>(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
}

void floats_to_s16(const float* in, int16_t* out, size_t n) {
  // Eight at a time as ffmpeg's own vector conversion: multiply, round, saturate.
  const __m128 scale = _mm_set1_ps(32768.0f);
  size_t i = 0;
  // Ten values take one vector round and two scalar steps. Unaligned loads and stores let both
  // buffers start anywhere, and the pack clamps to the int16_t range, so the result doesn't depend
  // on which path a value takes.
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(in + i), scale));
    const __m128i b = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(in + i + 4), scale));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(a, b));
  }
  for (; i < n; ++i) out[i] = float_to_s16(in[i]);
}

// Needs a seekable file, because it jumps from chunk to chunk and measures the file to bound their
// lengths. Success leaves the file at the first sample, where read_wav goes on reading.
bool read_wav_info(std::FILE* f, WavInfo& out, std::string& error) {
  uint8_t head[12];
  if (!read_exact(f, head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
    error = "Input file is not a WAV file";
    return false;
  }
  const uint64_t size = file_size(f);
  bool have_fmt = false;
  uint64_t pos = 12;
  uint8_t chunk[8];
  while (pos + 8 <= size) {
    if (std::fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || !read_exact(f, chunk, 8)) break;
    const uint32_t len = le32(chunk + 4);
    const uint64_t body = pos + 8;
    const uint64_t avail = size - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t fmt[40] = {};
      // Bounded by the chunk, the file and the buffer, so a longer format chunk is cut at 40
      // bytes; the next seek skips its remainder.
      const size_t got = static_cast<size_t>(std::min<uint64_t>({len, avail, sizeof fmt}));
      if (len < 16 || avail < 16 || !read_exact(f, fmt, got)) {
        error = "Invalid WAV format chunk";
        return false;
      }
      if (!read_format(fmt, got, out, error)) return false;
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) {
        error = "WAV data chunk before format chunk";
        return false;
      }
      // A streamed writer may leave the size open (0 or 0xFFFFFFFF): take what is there.
      const uint64_t n = (len == 0 || len > avail) ? avail : len;
      out.data_offset = body;
      // Whole frames only: 10 bytes at 4 bytes per frame give 2 frames, and the odd 2 bytes are
      // left out.
      out.frames = n / (static_cast<uint64_t>(out.bytes_per_sample()) * static_cast<uint64_t>(out.channels));
      return std::fseek(f, static_cast<long>(body), SEEK_SET) == 0;
    }
    // A chunk at 36 with length 17 has its body at 44 and the next chunk at 62, not 61.
    pos = body + len + (len & 1);  // chunks are padded to even sizes
  }
  error = have_fmt ? "WAV file has no data chunk" : "WAV file has no format chunk";
  return false;
}

// The forward-only counterpart of read_wav_info. It can't ask for a position or a size, so `pos`
// counts the bytes consumed and a stated data length is taken as it stands.
bool read_wav_stream_info(std::FILE* f, WavInfo& out, std::string& error) {
  uint8_t head[12];
  if (!read_exact(f, head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
    error = "Input file is not a WAV file";
    return false;
  }
  // Skips `n` bytes by reading them.
  auto skip = [f](uint64_t n) {
    uint8_t buf[4096];
    while (n > 0) {
      const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
      if (!read_exact(f, buf, step)) return false;
      n -= step;
    }
    return true;
  };
  bool have_fmt = false;
  uint64_t pos = 12;
  uint8_t chunk[8];
  while (read_exact(f, chunk, 8)) {
    pos += 8;
    const uint32_t len = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t fmt[40] = {};
      const size_t keep = std::min<size_t>(len, sizeof fmt);
      if (len < 16 || !read_exact(f, fmt, keep)) {
        error = "Invalid WAV format chunk";
        return false;
      }
      if (!read_format(fmt, keep, out, error)) return false;
      have_fmt = true;
      // Widened to 64 bits before the pad byte is added, as 0xFFFFFFFF + 1 would wrap to 0 in 32
      // bits. A 50-byte chunk leaves 10 bytes to skip after the 40 kept.
      const uint64_t rest = uint64_t(len) - keep + (len & 1);
      if (!skip(rest)) break;
      pos += keep + rest;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) {
        error = "WAV data chunk before format chunk";
        return false;
      }
      // Returns without touching the samples, so the caller's next read gets the first one. An
      // open size becomes kUnknownFrames, which Builder accepts.
      out.data_offset = pos;
      out.frames = (len == 0 || len == 0xFFFFFFFFu)
                       ? kUnknownFrames
                       : len / (static_cast<uint64_t>(out.bytes_per_sample()) * static_cast<uint64_t>(out.channels));
      return true;
    } else {
      const uint64_t rest = uint64_t(len) + (len & 1);
      if (!skip(rest)) break;
      pos += rest;
    }
  }
  error = have_fmt ? "WAV file has no data chunk" : "WAV file has no format chunk";
  return false;
}

bool read_wav(const std::string& path, PcmAudio& out, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = "Failed to open input file: " + path;
    return false;
  }
  WavInfo info;
  bool ok = read_wav_info(f, info, error);
  if (ok && info.is_float) {
    error = "Unsupported WAV format: only 16-bit PCM is supported";
    ok = false;
  }
  if (ok) {
    out.channels = info.channels;
    out.sample_rate = info.sample_rate;
    // The frame count was bounded by the file size, so this allocation can't exceed what the file
    // holds, whatever its header says.
    out.samples.resize(info.frames * info.channels);
    std::vector<uint8_t> raw(out.samples.size() * 2);
    ok = read_exact(f, raw.data(), raw.size());
    if (!ok) error = "Failed to read input file: " + path;
    for (size_t i = 0; ok && i < out.samples.size(); ++i) out.samples[i] = int16_t(le16(raw.data() + 2 * i));
  }
  std::fclose(f);
  return ok;
}

// `out_channels_` is computed from `channels_`, which therefore has to be declared before it in
// the class.
Builder::Builder(int sample_rate, int channels, uint64_t frames, const Options& options)
    : options_(options), channels_(std::max(channels, 1)), out_channels_(options.split_channels ? channels_ : 1) {
  options_.samples_per_pixel = std::max(options_.samples_per_pixel, 1);
  const uint64_t spp = static_cast<uint64_t>(options_.samples_per_pixel);
  // Rounds up so that a partial block gets a pixel: 1000 frames at 256 give (1000 + 255) / 256 =
  // 4. With an unknown length the count is 0 and the output grows as needed.
  pixels_ = frames == kUnknownFrames ? 0 : (frames + spp - 1) / spp;
  // The extremes start at the opposite ends of the range, so the first sample replaces both.
  lo_.assign(out_channels_, 32767);
  hi_.assign(out_channels_, -32768);
  out_.reserve(24 + pixels_ * out_channels_ * 2 * (options_.bits == 8 ? 1 : 2));
  put32(out_, options_.split_channels ? 2 : 1);
  put32(out_, options_.bits == 8 ? 1 : 0);
  put32(out_, static_cast<uint32_t>(sample_rate));
  put32(out_, static_cast<uint32_t>(spp));
  // Provisional: finish overwrites these four bytes at offset 16 with the number of pixels made.
  put32(out_, static_cast<uint32_t>(pixels_));
  if (options_.split_channels) put32(out_, static_cast<uint32_t>(channels_));
}

void Builder::close_pixel() {
  for (int c = 0; c < out_channels_; ++c) {
    put_value(out_, options_.bits, lo_[c]);
    put_value(out_, options_.bits, hi_[c]);
  }
  std::fill(lo_.begin(), lo_.end(), 32767);
  std::fill(hi_.begin(), hi_.end(), -32768);
  in_pixel_ = 0;
  ++done_;
}

// Calls may split the audio at any frame, since `in_pixel_` and the extremes carry over. With 3
// samples per pixel and 2 already in, 4 more close the open pixel with one and fill another with
// three.
void Builder::add(const int16_t* samples, size_t frames) {
  const size_t spp = static_cast<size_t>(options_.samples_per_pixel);
  if (channels_ == 1) {
    // One channel: a pixel's lowest and highest value over a run of samples at a time.
    while (frames > 0) {
      const size_t take = std::min(frames, spp - in_pixel_);
      int lo = lo_[0], hi = hi_[0];
      for (size_t i = 0; i < take; ++i) {
        lo = std::min<int>(lo, samples[i]);
        hi = std::max<int>(hi, samples[i]);
      }
      lo_[0] = lo;
      hi_[0] = hi;
      samples += take;
      frames -= take;
      in_pixel_ += take;
      if (in_pixel_ == spp) close_pixel();
    }
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    const int16_t* frame = samples + f * channels_;
    if (options_.split_channels) {
      for (int c = 0; c < channels_; ++c) {
        lo_[c] = std::min<int>(lo_[c], frame[c]);
        hi_[c] = std::max<int>(hi_[c], frame[c]);
      }
    } else {
      // The sum fits an int even for 65535 channels at -32768, which give -2147450880. The mean
      // rounds toward zero.
      int sum = 0;
      for (int c = 0; c < channels_; ++c) sum += frame[c];
      const int v = sum / channels_;
      lo_[0] = std::min(lo_[0], v);
      hi_[0] = std::max(hi_[0], v);
    }
    if (++in_pixel_ == spp) close_pixel();
  }
}

// Call it once, after the last add: the buffer is moved out, so the builder has no output left. A
// partly filled pixel is closed with the samples it has.
std::vector<uint8_t> Builder::finish() {
  if (in_pixel_ > 0) close_pixel();
  // The length field: the pixels made (equal to the expected count for a whole input).
  const uint32_t length = static_cast<uint32_t>(done_);
  for (int i = 0; i < 4; ++i) out_[16 + i] = uint8_t(length >> (8 * i));
  return std::move(out_);
}

std::vector<uint8_t> make_waveform(const PcmAudio& audio, const Options& options,
                                   const std::function<void(int)>& on_progress) {
  const int channels = std::max(audio.channels, 1);
  const size_t frames = audio.samples.size() / channels;
  Builder b(audio.sample_rate, channels, frames, options);
  const size_t spp = static_cast<size_t>(std::max(options.samples_per_pixel, 1));
  int last_percent = -1;
  for (size_t at = 0; at < frames; at += spp) {
    b.add(audio.samples.data() + at * channels, std::min(spp, frames - at));
    if (on_progress) {
      // The last block may be partial and stay open until finish, so it is counted ahead, capped
      // at the total. For 7 frames at 3 per pixel the reports are 33, 66 and 100.
      int percent = static_cast<int>(std::min<uint64_t>(b.pixels_done() + (frames - at <= spp ? 1 : 0), b.pixels()) *
                                     100 / std::max<uint64_t>(b.pixels(), 1));
      if (percent != last_percent) on_progress(last_percent = percent);
    }
  }
  // Empty audio never enters the loop, so completion is reported here; the result is a header with
  // length 0.
  if (on_progress && frames == 0) on_progress(100);
  return b.finish();
}

}  // namespace audiowaveform
