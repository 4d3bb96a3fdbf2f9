// audiowaveform: waveform data from 16-bit PCM or 32-bit float WAV, read from a file or from standard input.
//
//   audiowaveform -i <input.wav> -o <output.dat> [-b 8|16] [-z <samples per pixel>] [--split-channels]
//   audiowaveform -i - --input-format wav -o <output.dat> ...     (the WAV stream on standard input)
//   ... --level-index <file>     (float input only) also writes the level index of the samples
//
// Float samples are turned into 16-bit values as ffmpeg converts them, so a float
// stream gives the very waveform data of the same audio decoded to 16-bit PCM.
//
// Progress goes to standard error as "Done: N%", rewritten in place with carriage returns.
// A stream's length is not known beforehand: it reports only "Done: 100%" at its end.
#include <algorithm>
#include <array>
#include <span>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include "level_index.hpp"
#include "waveform.hpp"

// WAV samples are little-endian: they are read as the machine holds its numbers.
static_assert(std::endian::native == std::endian::little);

namespace {

const char kUsage[] =
    "Usage: audiowaveform [options]\n"
    "\n"
    "Options:\n"
    "  --help                       show this help\n"
    "  -i, --input-filename <file>  input file: 16-bit PCM WAV; \"-\" reads standard input\n"
    "  --input-format <format>      format of the input: wav (needed with \"-i -\")\n"
    "  -o, --output-filename <file> output file: binary waveform data (.dat)\n"
    "  -b, --bits <8|16>            bits per value (default 16)\n"
    "  -z, --zoom <n>               input samples per output point (default 256)\n"
    "  --split-channels             keep the channels apart (format version 2)\n"
    "  --level-index <file>         also write the level index of the samples (float input only)\n";

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Reads up to `n` bytes, fewer only at the end of the input; -1 on an error.
ssize_t read_full(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Writes `parts` one after another beside `output` and renames the file there, so a
// reader never sees half a file.
template <typename Parts>
bool write_file(const std::string& output, const Parts& parts, std::string& error) {
  std::string tmp = output + ".tmp-" + std::to_string(::getpid());
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = true;
  for (const auto& data : parts) ok = ok && std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = (std::fclose(f) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), output.c_str()) != 0) {
    error = std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool parse_int(const char* s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v <= 0 || v > 1 << 24) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, input_format, level_index;
  audiowaveform::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-i" || a == "--input-filename") {
      const char* v = next();
      if (!v) return fail("Missing value for " + a);
      input = v;
    } else if (a == "--input-format") {
      const char* v = next();
      if (!v) return fail("Missing value for " + a);
      input_format = v;
      if (input_format != "wav") return fail("Unsupported input format: " + input_format + " (only wav)");
    } else if (a == "-o" || a == "--output-filename") {
      const char* v = next();
      if (!v) return fail("Missing value for " + a);
      output = v;
    } else if (a == "-b" || a == "--bits") {
      const char* v = next();
      if (!v || !parse_int(v, options.bits) || (options.bits != 8 && options.bits != 16))
        return fail("Invalid bits: must be either 8 or 16");
    } else if (a == "-z" || a == "--zoom") {
      const char* v = next();
      if (!v || !parse_int(v, options.samples_per_pixel)) return fail("Invalid zoom: must be a positive integer");
    } else if (a == "--level-index") {
      const char* v = next();
      if (!v) return fail("Missing value for " + a);
      level_index = v;
    } else if (a == "--split-channels") {
      options.split_channels = true;
    } else {
      return fail("Unknown option: " + a + "\n" + kUsage);
    }
  }
  if (input.empty() || output.empty()) return fail(std::string("Missing input or output file\n") + kUsage);

  const bool from_stdin = input == "-";
  if (from_stdin && input_format.empty()) return fail("Reading standard input needs --input-format");
  const std::string input_name = from_stdin ? "standard input" : input;
  std::FILE* in = from_stdin ? stdin : std::fopen(input.c_str(), "rb");
  if (!in) return fail("Failed to open input file: " + input);
  audiowaveform::WavInfo info;
  std::string error;
  if (from_stdin) std::setvbuf(in, nullptr, _IONBF, 0);  // the header is read unbuffered: the samples follow by read()
  if (!(from_stdin ? audiowaveform::read_wav_stream_info(in, info, error)
                   : audiowaveform::read_wav_info(in, info, error))) {
    if (!from_stdin) std::fclose(in);
    return fail(error + ": " + input_name);
  }
  if (!level_index.empty() && !info.is_float) {
    if (!from_stdin) std::fclose(in);
    return fail("The level index needs 32-bit float input: " + input_name);
  }
  // The samples are read by the descriptor from the first sample on, in large blocks.
  const int fd = ::fileno(in);
  if (!from_stdin && ::lseek(fd, static_cast<off_t>(info.data_offset), SEEK_SET) < 0) {
    std::fclose(in);
    return fail("Failed to read input file: " + input_name);
  }

  std::fprintf(stderr, "Input file: %s\nChannels: %d\nSample rate: %d Hz\n", input_name.c_str(), info.channels,
               info.sample_rate);
  // The samples are read a block at a time: a long recording never sits in memory whole.
  audiowaveform::Builder builder(info.sample_rate, info.channels, info.frames, options);
  std::optional<levelindex::Writer> levels;
  if (!level_index.empty()) levels.emplace(info.channels, info.sample_rate);
  const bool known_length = info.frames != audiowaveform::kUnknownFrames;
  // Blocks of whole pixels: about a megabyte of input, and for a file of known length
  // small enough for the progress to advance by about one percent.
  const uint64_t spp = static_cast<uint64_t>(options.samples_per_pixel);
  const size_t frame_bytes = static_cast<size_t>(info.channels) * static_cast<size_t>(info.bytes_per_sample());
  const uint64_t big = std::max<uint64_t>(1, (1 << 20) / (spp * frame_bytes));
  const uint64_t pixels_per_block =
      known_length ? std::clamp<uint64_t>(builder.pixels() / 100, 1, big) : big;
  const size_t block_frames = static_cast<size_t>(pixels_per_block * spp);
  // The samples are read straight into their typed buffer.
  std::vector<int16_t> samples(block_frames * info.channels);
  std::vector<float> floats(info.is_float ? samples.size() : 0);
  uint8_t* const raw = info.is_float ? reinterpret_cast<uint8_t*>(floats.data()) : reinterpret_cast<uint8_t*>(samples.data());
  int last_percent = -1;
  for (uint64_t left = info.frames; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, block_frames));
    const ssize_t read = read_full(fd, raw, want * frame_bytes);
    const size_t got = read < 0 ? 0 : static_cast<size_t>(read);
    // A file holds what its header promised; a stream ends where its writer stopped
    // (a partial frame at the very end is dropped).
    if (read < 0 || (got != want * frame_bytes && known_length)) {
      if (!from_stdin) std::fclose(in);
      return fail("Failed to read input file: " + input_name);
    }
    const size_t n = got / frame_bytes;
    const size_t count = n * info.channels;
    if (info.is_float) {
      audiowaveform::floats_to_s16(floats.data(), samples.data(), count);
      if (levels) levels->add(floats.data(), n);
    }
    builder.add(samples.data(), n);
    if (n < want) break;  // the end of the stream
    if (!known_length) continue;
    left -= n;
    const uint64_t pixels = builder.pixels();
    const uint64_t done = left == 0 ? pixels : builder.pixels_done();
    const int percent = static_cast<int>(pixels == 0 ? 100 : done * 100 / pixels);
    if (percent != last_percent) {
      std::fprintf(stderr, "\rDone: %d%%", last_percent = percent);
      std::fflush(stderr);
    }
  }
  if (!from_stdin) std::fclose(in);
  if (last_percent != 100) std::fprintf(stderr, "\rDone: 100%%");
  std::fprintf(stderr, "\n");
  const std::vector<uint8_t> data = builder.finish();

  if (levels && !write_file(level_index, levels->finish(), error)) {
    return fail("Failed to write level index: " + level_index + ": " + error);
  }
  if (!write_file(output, std::array{std::span<const uint8_t>(data)}, error)) return fail("Failed to write output file: " + output + ": " + error);
  return 0;
}
