#include "waveform.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace audiowaveform {

namespace {
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put_value(std::vector<uint8_t>& out, int bits, int v) {
  if (bits == 8) {
    out.push_back(uint8_t(int8_t(v / 256)));
  } else {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t((v >> 8) & 0xFF));
  }
}
}  // namespace

bool read_wav(const std::string& path, PcmAudio& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "Failed to open input file: " + path;
    return false;
  }
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "WAVE", 4) != 0) {
    error = "Input file is not a WAV file: " + path;
    return false;
  }
  bool have_fmt = false;
  size_t pos = 12;
  while (pos + 8 <= data.size()) {
    const uint8_t* chunk = data.data() + pos;
    uint32_t size = le32(chunk + 4);
    size_t body = pos + 8;
    size_t avail = data.size() - body;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || avail < 16) {
        error = "Invalid WAV format chunk";
        return false;
      }
      const uint8_t* f = data.data() + body;
      uint16_t format = le16(f);
      uint16_t channels = le16(f + 2);
      uint32_t rate = le32(f + 4);
      uint16_t bits = le16(f + 14);
      // WAVE_FORMAT_EXTENSIBLE carries the real format in its sub-format GUID.
      if (format == 0xFFFE && size >= 40 && avail >= 40) format = le16(f + 24);
      if (format != 1 || bits != 16) {
        error = "Unsupported WAV format: only 16-bit PCM is supported";
        return false;
      }
      if (channels == 0 || rate == 0) {
        error = "Invalid WAV format chunk";
        return false;
      }
      out.channels = channels;
      out.sample_rate = static_cast<int>(rate);
      have_fmt = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) {
        error = "WAV data chunk before format chunk";
        return false;
      }
      // A streamed writer may leave the size open (0 or 0xFFFFFFFF): take what is there.
      size_t n = (size == 0 || size > avail) ? avail : size;
      n -= n % (2 * out.channels);
      out.samples.resize(n / 2);
      for (size_t i = 0; i < out.samples.size(); ++i) out.samples[i] = int16_t(le16(data.data() + body + 2 * i));
      return true;
    }
    pos = body + size + (size & 1);  // chunks are padded to even sizes
  }
  error = have_fmt ? "WAV file has no data chunk" : "WAV file has no format chunk";
  return false;
}

std::vector<uint8_t> make_waveform(const PcmAudio& audio, const Options& options,
                                   const std::function<void(int)>& on_progress) {
  const int channels = std::max(audio.channels, 1);
  const int out_channels = options.split_channels ? channels : 1;
  const size_t frames = audio.samples.size() / channels;
  const size_t spp = static_cast<size_t>(std::max(options.samples_per_pixel, 1));
  const size_t pixels = (frames + spp - 1) / spp;

  std::vector<uint8_t> out;
  out.reserve(24 + pixels * out_channels * 2 * (options.bits == 8 ? 1 : 2));
  put32(out, options.split_channels ? 2 : 1);
  put32(out, options.bits == 8 ? 1 : 0);
  put32(out, static_cast<uint32_t>(audio.sample_rate));
  put32(out, static_cast<uint32_t>(spp));
  put32(out, static_cast<uint32_t>(pixels));
  if (options.split_channels) put32(out, static_cast<uint32_t>(channels));

  int last_percent = -1;
  std::vector<int> lo(out_channels), hi(out_channels);
  for (size_t p = 0; p < pixels; ++p) {
    std::fill(lo.begin(), lo.end(), 32767);
    std::fill(hi.begin(), hi.end(), -32768);
    size_t end = std::min(frames, (p + 1) * spp);
    for (size_t f = p * spp; f < end; ++f) {
      const int16_t* frame = audio.samples.data() + f * channels;
      if (options.split_channels) {
        for (int c = 0; c < channels; ++c) {
          lo[c] = std::min<int>(lo[c], frame[c]);
          hi[c] = std::max<int>(hi[c], frame[c]);
        }
      } else {
        int sum = 0;
        for (int c = 0; c < channels; ++c) sum += frame[c];
        int v = sum / channels;
        lo[0] = std::min(lo[0], v);
        hi[0] = std::max(hi[0], v);
      }
    }
    for (int c = 0; c < out_channels; ++c) {
      put_value(out, options.bits, lo[c]);
      put_value(out, options.bits, hi[c]);
    }
    if (on_progress) {
      int percent = static_cast<int>((p + 1) * 100 / pixels);
      if (percent != last_percent) on_progress(last_percent = percent);
    }
  }
  if (on_progress && pixels == 0) on_progress(100);
  return out;
}

}  // namespace audiowaveform
