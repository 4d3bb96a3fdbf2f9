/*
 * Checks the WAV reader and the waveform builder in process, then runs the built audiowaveform
 * program as a child process and inspects its exit code, messages and output file. The helpers
 * assemble WAV files byte by byte, store them in a temporary directory or feed them through a
 * pipe, and pick fields out of the result. Expected values are small enough to work out by hand
 * from the block size and the samples. The program tests need MORVANE_BUILD_DIR and skip
 * themselves without it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "process/process.hpp"
#include "waveform.hpp"

namespace stdfs = std::filesystem;
using audiowaveform::Options;
using audiowaveform::PcmAudio;

namespace {

// Low byte first, as RIFF stores numbers: 0x1234 becomes 34 12. Negative samples arrive cast to
// uint16_t, so their bit pattern passes through unchanged.
void put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}

// A WAV file as ffmpeg writes it: a LIST chunk before "data".
std::string wav_bytes(int channels, int rate, const std::vector<int16_t>& samples, int bits = 16, int format = 1) {
  std::string fmt;
  put16(fmt, uint16_t(format));
  put16(fmt, uint16_t(channels));
  put32(fmt, uint32_t(rate));
  put32(fmt, uint32_t(rate * channels * bits / 8));
  put16(fmt, uint16_t(channels * bits / 8));
  put16(fmt, uint16_t(bits));
  std::string list = "INFOISFT";
  put32(list, 5);
  list += "Lavf";
  list.push_back('\0');
  list.push_back('\0');  // pad to even
  std::string data;
  for (auto s : samples) put16(data, uint16_t(s));
  std::string body = "WAVE";
  body += "fmt ";
  put32(body, uint32_t(fmt.size()));
  body += fmt;
  body += "LIST";
  // 17 counts "INFO", the ISFT header and five text bytes, but 18 bytes follow. The odd length
  // forces a reader to apply the pad rule; without it, the search for "data" would start one byte
  // early.
  put32(body, 4 + 8 + 5);
  body += list;
  body += "data";
  put32(body, uint32_t(data.size()));
  body += data;
  std::string out = "RIFF";
  // The body starts at "WAVE", so this size is the file length less the 8 bytes of "RIFF" and the
  // size itself.
  put32(out, uint32_t(body.size()));
  return out + body;
}

// The process id in the directory name keeps parallel test runs apart. Within one run, a repeated
// name overwrites the earlier file. The stream is a temporary, so it is flushed and closed before
// the path is returned.
std::string temp_file(const std::string& name, const std::string& bytes) {
  auto dir = stdfs::temp_directory_path() / ("awf-test-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  auto p = (dir / name).string();
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Runs the program with `bytes` on its standard input, fed through a pipe.
process::Result run_with_input(const std::vector<std::string>& argv, const std::string& bytes) {
  int fds[2];
  // Close-on-exec keeps the write end out of the child. If the child held a copy, it would never
  // see the end of its input.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  // A pipe holds a limited amount, so writing a large input before starting the program could
  // block for good. The thread feeds it while the program runs, and closing the write end marks
  // the end of input. The join below also keeps `bytes` alive for as long as the thread uses it.
  std::thread writer([w = fds[1], &bytes] {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::write(w, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(w);
  });
  ::signal(SIGPIPE, SIG_IGN);  // a refused stream is not read to its end
  auto r = process::run({.argv = argv, .stdin_fd = fds[0]});
  writer.join();
  return r;
}

// A file that can't be opened reads as an empty string.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Copies the bytes because the offset need not be aligned for an int32_t. The value is read in
// host byte order, which matches the file on a little-endian machine.
int32_t i32_at(const std::vector<uint8_t>& v, size_t off) {
  int32_t x;
  std::memcpy(&x, v.data() + off, 4);
  return x;
}

}  // namespace

TEST(WaveformData, MonoSixteenAndEightBitByHand) {
  PcmAudio a{8000, 1, {100, -200, 300, 1000, -1000, 5, 7}};  // blocks of 3: [100,-200,300] [1000,-1000,5] [7]
  auto d16 = audiowaveform::make_waveform(a, Options{16, 3, false});
  ASSERT_EQ(d16.size(), 20u + 3 * 2 * 2);
  EXPECT_EQ(i32_at(d16, 0), 1);      // version
  EXPECT_EQ(i32_at(d16, 4), 0);      // flags: 16-bit
  EXPECT_EQ(i32_at(d16, 8), 8000);   // sample rate
  EXPECT_EQ(i32_at(d16, 12), 3);     // samples per pixel
  EXPECT_EQ(i32_at(d16, 16), 3);     // length: the last partial block is kept
  std::vector<int16_t> v16(6);
  std::memcpy(v16.data(), d16.data() + 20, 12);
  EXPECT_EQ(v16, (std::vector<int16_t>{-200, 300, -1000, 1000, 7, 7}));

  // Division and shifting differ for negatives: -200 / 256 gives 0 and -1000 / 256 gives -3, while
  // an arithmetic shift would give -1 and -4.
  auto d8 = audiowaveform::make_waveform(a, Options{8, 3, false});
  ASSERT_EQ(d8.size(), 20u + 3 * 2);
  EXPECT_EQ(i32_at(d8, 4), 1);  // flags: 8-bit
  std::vector<int8_t> v8(d8.begin() + 20, d8.end());
  EXPECT_EQ(v8, (std::vector<int8_t>{0, 1, -3, 3, 0, 0}));  // values / 256, toward zero
}

TEST(WaveformData, StereoIsAveragedOrKeptApart) {
  // Frames: (1000, -1000) (3000, 1000) (-32768, -32768)
  PcmAudio a{44100, 2, {1000, -1000, 3000, 1000, -32768, -32768}};
  // Each frame is averaged before the minimum and maximum are taken: (1000 - 1000) / 2 = 0 and
  // (3000 + 1000) / 2 = 2000 make the first pixel. The third frame fills the second pixel alone,
  // so its two values are equal.
  auto mixed = audiowaveform::make_waveform(a, Options{16, 2, false});
  EXPECT_EQ(i32_at(mixed, 0), 1);
  EXPECT_EQ(i32_at(mixed, 16), 2);
  std::vector<int16_t> m(4);
  std::memcpy(m.data(), mixed.data() + 20, 8);
  EXPECT_EQ(m, (std::vector<int16_t>{0, 2000, -32768, -32768}));

  auto split = audiowaveform::make_waveform(a, Options{8, 2, true});
  EXPECT_EQ(i32_at(split, 0), 2);   // version 2 carries the channel count
  EXPECT_EQ(i32_at(split, 20), 2);  // channels
  // The channel count makes this header 24 bytes long, so the values start four bytes later than
  // in version 1.
  std::vector<int8_t> s(split.begin() + 24, split.end());
  // pixel 0: L min/max, R min/max; pixel 1 likewise
  EXPECT_EQ(s, (std::vector<int8_t>{3, 11, -3, 3, -128, -128, -128, -128}));
}

TEST(WavReader, ReadsPastOtherChunksAndRefusesTheRest) {
  PcmAudio a;
  std::string err;
  ASSERT_TRUE(audiowaveform::read_wav(temp_file("ok.wav", wav_bytes(2, 22050, {1, 2, 3, 4})), a, err)) << err;
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.sample_rate, 22050);
  EXPECT_EQ(a.samples, (std::vector<int16_t>{1, 2, 3, 4}));

  // The text is longer than the 12-byte RIFF header, so it fails on content and not on length. The
  // other two have a sound layout and fail on 8-bit samples and on format 3 with 16 bits.
  struct Case {
    std::string bytes, message;
  } bad[] = {
      {"not a wav at all", "not a WAV file"},
      {wav_bytes(1, 8000, {1, 2}, 8), "only 16-bit PCM"},
      {wav_bytes(1, 8000, {1, 2}, 16, 3), "only 16-bit PCM"},
  };
  for (const auto& c : bad) {
    PcmAudio b;
    std::string e;
    EXPECT_FALSE(audiowaveform::read_wav(temp_file("bad.wav", c.bytes), b, e));
    EXPECT_NE(e.find(c.message), std::string::npos) << e;
  }
}

TEST(AudiowaveformProgram, CommandLineProgressAndOutput) {
  const char* build = std::getenv("MORVANE_BUILD_DIR");
  if (!build) GTEST_SKIP() << "MORVANE_BUILD_DIR is not set";
  std::string exe = std::string(build) + "/audiowaveform";
  auto help = process::run({.argv = {exe, "--help"}});
  EXPECT_EQ(help.exit_code, 0);

  // A constant signal makes each pixel's minimum and maximum equal: 512 / 256 = 2 in 8-bit output.
  std::vector<int16_t> samples(1000, 512);
  std::string in = temp_file("in.wav", wav_bytes(1, 8000, samples));
  std::string out = in + ".dat";
  std::vector<std::string> lines;
  auto r = process::run({.argv = {exe, "-i", in, "-o", out, "-b", "8", "-z", "256"},
                         .on_stderr_line = [&](std::string_view l) { lines.emplace_back(l); },
                         .split_at_cr = true});
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Done: 100%");
  std::ifstream f(out, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 20u + 4 * 2);  // 1000 samples / 256 -> 4 pixels
  EXPECT_EQ(int8_t(bytes[20]), 2);
  EXPECT_EQ(int8_t(bytes[21]), 2);

  auto bad = process::run({.argv = {exe, "-i", in + ".missing", "-o", out}});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_NE(bad.err.find("Failed to open input file"), std::string::npos);
  // The input is valid here, so only the bit depth can cause the refusal.
  auto bad_bits = process::run({.argv = {exe, "-i", in, "-o", out, "-b", "12"}});
  EXPECT_NE(bad_bits.exit_code, 0);
}

TEST(AudiowaveformProgram, StandardInputGivesTheBytesOfTheFile) {
  const char* build = std::getenv("MORVANE_BUILD_DIR");
  if (!build) GTEST_SKIP() << "MORVANE_BUILD_DIR is not set";
  const std::string exe = std::string(build) + "/audiowaveform";
  // Stereo, 1000 frames plus a partial block; a streamed header leaves the sizes open.
  std::vector<int16_t> samples;
  // Steps through the range -30000 to 29999 so that neighbouring blocks get different extremes,
  // and a shifted or swapped sample would show in the output.
  for (int i = 0; i < 2 * 1000; ++i) samples.push_back(int16_t((i * 7919) % 60000 - 30000));
  const std::string wav = wav_bytes(2, 44100, samples);
  std::string streamed = wav;
  streamed.replace(4, 4, std::string(4, '\xff'));                        // RIFF size
  // The size field sits in the four bytes just before the samples, which take two bytes each and
  // end the file.
  streamed.replace(streamed.size() - samples.size() * 2 - 4, 4, std::string(4, '\xff'));  // data size
  const std::string in = temp_file("stdin.wav", wav);
  const std::string from_file = in + ".file.dat", from_pipe = in + ".pipe.dat";
  // The file route gives the reference output that each piped variant below must match byte for
  // byte.
  ASSERT_TRUE(process::run({.argv = {exe, "-i", in, "-o", from_file, "-b", "8", "-z", "256"}}).ok());

  for (const std::string& bytes : {wav, streamed, streamed + "x"}) {  // "x": half a frame at the end, dropped
    // Removes the previous round's output, so a run that writes nothing can't pass on an old file.
    stdfs::remove(from_pipe);
    auto r = run_with_input({exe, "-i", "-", "--input-format", "wav", "-o", from_pipe, "-b", "8", "-z", "256"}, bytes);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("Done: 100%"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(from_pipe), slurp(from_file));
  }

  // A stream needs its format named; only WAV is known; a stream that is not WAV is refused.
  auto unnamed = run_with_input({exe, "-i", "-", "-o", from_pipe}, wav);
  EXPECT_NE(unnamed.exit_code, 0);
  EXPECT_NE(unnamed.err.find("--input-format"), std::string::npos) << unnamed.err;
  // The bytes are a valid WAV file, so the refusal comes from the format name alone.
  auto mp3 = run_with_input({exe, "-i", "-", "--input-format", "mp3", "-o", from_pipe}, wav);
  EXPECT_NE(mp3.exit_code, 0);
  auto junk = run_with_input({exe, "-i", "-", "--input-format", "wav", "-o", from_pipe}, "not a wav stream");
  EXPECT_NE(junk.exit_code, 0);
  EXPECT_NE(junk.err.find("not a WAV file"), std::string::npos) << junk.err;
}
