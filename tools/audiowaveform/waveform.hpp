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
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace audiowaveform {

struct PcmAudio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// The format of a RIFF/WAVE file holding 16-bit PCM or 32-bit float samples, and where its samples lie.
struct WavInfo {
  int sample_rate = 0;
  int channels = 0;
  bool is_float = false;     // 32-bit IEEE float samples (else 16-bit PCM)
  uint64_t data_offset = 0;  // byte offset of the first sample
  uint64_t frames = 0;       // sample frames in the data chunk (kUnknownFrames: up to the end of the stream)
  int bytes_per_sample() const { return is_float ? 4 : 2; }
};

// A float sample as ffmpeg converts it to 16 bits (no dither): x * 32768 rounded
// to the nearest integer (ties to even) and held within the 16-bit range; a NaN
// or a product outside the 32-bit range gives -32768, as its vector conversion
// does (its scalar form, used for a few samples at the end of a buffer, would give
// 32767 for a product of 2^31 or more: a float sample of 65536 or more, which no
// decoder gives).
int16_t float_to_s16(float x);

// float_to_s16 over `n` samples.
void floats_to_s16(const float* in, int16_t* out, size_t n);


inline constexpr uint64_t kUnknownFrames = UINT64_MAX;

// Reads the chunks before the samples. Returns false with a message for anything
// that is not 16-bit PCM or 32-bit float WAV (read_wav takes 16-bit PCM only).
bool read_wav_info(std::FILE* file, WavInfo& out, std::string& error);

// The same for a stream that cannot seek (a pipe): the chunks are read in order
// and the stream is left at the first sample. A data chunk whose size is left
// open (0 or 0xFFFFFFFF, as a streamed writer leaves it) gives kUnknownFrames.
bool read_wav_stream_info(std::FILE* stream, WavInfo& out, std::string& error);

// Reads a whole 16-bit PCM WAV file into memory.
bool read_wav(const std::string& path, PcmAudio& out, std::string& error);

struct Options {
  int bits = 16;                // 8 or 16
  int samples_per_pixel = 256;  // zoom
  bool split_channels = false;  // keep channels apart (version 2)
};

// Builds waveform data from interleaved samples handed over in any number of pieces
// (each piece holds whole frames), so a long recording never has to be in memory at once.
// `frames` is the expected number of frames (for progress and room); the length
// written into the data is the number of pixels actually made, so a stream of
// unknown length (kUnknownFrames) gives the same bytes as a file of known length.
class Builder {
 public:
  Builder(int sample_rate, int channels, uint64_t frames, const Options& options);
  void add(const int16_t* samples, size_t frames);
  // The whole file's bytes; the last partial block is kept.
  std::vector<uint8_t> finish();
  // Pixels expected from `frames` (0 when the length is unknown).
  uint64_t pixels() const { return pixels_; }
  uint64_t pixels_done() const { return done_; }

 private:
  void close_pixel();

  Options options_;
  int channels_;
  int out_channels_;
  uint64_t pixels_;
  uint64_t done_ = 0;
  size_t in_pixel_ = 0;
  std::vector<int> lo_, hi_;
  std::vector<uint8_t> out_;
};

// Computes the waveform data file's bytes. `on_progress` gets whole percents as they advance.
std::vector<uint8_t> make_waveform(const PcmAudio& audio, const Options& options,
                                   const std::function<void(int percent)>& on_progress = {});

}  // namespace audiowaveform
