// Waveform data: per block of samples the lowest and highest value, in the binary
// layout that peak-file readers expect.
//
//   int32  version        1 (mixed to one channel) or 2 (channels kept apart)
//   uint32 flags          bit 0 set: 8-bit values
//   int32  sample rate
//   int32  samples per pixel
//   uint32 length         number of pixels
//   int32  channels       version 2 only
//   then for each pixel, for each channel: min, max (int8 or int16, little-endian)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace audiowaveform {

struct PcmAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// Reads a RIFF/WAVE file holding 16-bit PCM. Returns false with a message for anything else.
bool read_wav(const std::string& path, PcmAudio& out, std::string& error);

struct Options {
  int bits = 16;                // 8 or 16
  int samples_per_pixel = 256;  // zoom
  bool split_channels = false;  // keep channels apart (version 2)
};

// Computes the waveform data file's bytes. `on_progress` gets whole percents as they advance.
std::vector<uint8_t> make_waveform(const PcmAudio& audio, const Options& options,
                                   const std::function<void(int percent)>& on_progress = {});

}  // namespace audiowaveform
