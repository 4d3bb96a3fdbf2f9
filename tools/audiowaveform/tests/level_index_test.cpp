// The level index answers what ffmpeg's silence detector prints, line for line,
// for any level and any minimum duration of at least one block.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "level_index.hpp"
#include "process/process.hpp"
#include "waveform.hpp"

namespace stdfs = std::filesystem;

namespace {

std::string build_dir() {
  const char* b = std::getenv("MORVANE_BUILD_DIR");
  return b ? b : "build";
}

stdfs::path work_dir() {
  static const stdfs::path dir = [] {
    std::string tmpl = (stdfs::temp_directory_path() / "level-index-test-XXXXXX").string();
    return stdfs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

void run_ok(const std::vector<std::string>& argv) {
  auto r = process::run({.argv = argv});
  ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.err;
}

std::string ffmpeg() { return build_dir() + "/ffmpeg"; }

// ffmpeg's silence detector over `path`: its report lines, without the filter's prefix.
std::vector<std::string> detector_lines(const std::string& path, double db, double seconds) {
  char filter[128];
  std::snprintf(filter, sizeof filter, "silencedetect=n=%fdB:d=%f", db, seconds);
  auto r = process::run({.argv = {ffmpeg(), "-hide_banner", "-nostdin", "-i", path, "-af", filter, "-f", "null", "-"}});
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> lines;
  // The progress line may run into a report line: the report starts at its key.
  std::string all = r.err;
  for (size_t at = 0; (at = all.find("silence_", at)) != std::string::npos;) {
    if (all.compare(at, 14, "silence_start:") == 0 || all.compare(at, 12, "silence_end:") == 0) {
      size_t end = all.find_first_of("\r\n", at);
      lines.push_back(all.substr(at, end - at));
      at = end;
    } else {
      at += 8;
    }
  }
  return lines;
}

// Samples in minimum-duration frames as the filter takes "d=<seconds>" (microseconds, rounded).
int64_t duration_frames(double seconds, int rate) {
  const int64_t us = std::llround(seconds * 1e6);
  return (us * rate + 500000) / 1000000;
}

// The index of a float WAV, made by our program from the file.
levelindex::Index index_of_wav(const std::string& wav) {
  const std::string lvl = wav + ".lvl";
  run_ok({build_dir() + "/audiowaveform", "-i", wav, "-o", wav + ".dat", "-b", "8", "-z", "256", "--level-index", lvl});
  std::string err;
  auto ix = levelindex::read(lvl, &err);
  EXPECT_TRUE(ix) << err;
  return ix ? std::move(*ix) : levelindex::Index{};
}

// The index of any recording as the import makes it: ffmpeg decodes to float into our program's standard input.
levelindex::Index index_of_decode(const std::string& media) {
  const std::string wav = media + ".f32.wav";
  run_ok({ffmpeg(), "-v", "error", "-nostdin", "-i", media, "-vn", "-c:a", "pcm_f32le", "-f", "wav", wav, "-y"});
  return index_of_wav(wav);
}

void put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xFF));
  s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}

// A 32-bit float WAV file of interleaved `samples`.
std::string write_float_wav(const std::string& name, int channels, int rate, const std::vector<float>& samples) {
  std::string data(samples.size() * 4, '\0');
  std::memcpy(data.data(), samples.data(), data.size());
  std::string fmt;
  put16(fmt, 3);
  put16(fmt, uint16_t(channels));
  put32(fmt, uint32_t(rate));
  put32(fmt, uint32_t(rate * channels * 4));
  put16(fmt, uint16_t(channels * 4));
  put16(fmt, 32);
  std::string body = "WAVEfmt ";
  put32(body, uint32_t(fmt.size()));
  body += fmt + "data";
  put32(body, uint32_t(data.size()));
  body += data;
  std::string out = "RIFF";
  put32(out, uint32_t(body.size()));
  out += body;
  const std::string path = (work_dir() / name).string();
  std::ofstream(path, std::ios::binary) << out;
  return path;
}

void expect_equal_answers(const std::string& media, const levelindex::Index& ix, const std::vector<double>& levels,
                          const std::vector<double>& durations) {
  struct Query {
    double db, d;
    std::optional<std::vector<std::string>> ours;
    std::vector<std::string> detector;
  };
  std::vector<Query> queries;
  for (double db : levels) {
    for (double d : durations) {
      char level[64];
      std::snprintf(level, sizeof level, "%f", db);
      queries.push_back({db, d,
                         levelindex::silenceLines(ix, levelindex::noiseRatio(std::strtod(level, nullptr)),
                                                  duration_frames(d, ix.sampleRate)),
                         {}});
    }
  }
  // The detector runs a few at a time (each run is mostly its start-up).
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < queries.size();) {
        if (queries[i].ours) queries[i].detector = detector_lines(media, queries[i].db, queries[i].d);
      }
    });
  }
  for (auto& w : workers) w.join();
  for (const auto& q : queries) {
    if (duration_frames(q.d, ix.sampleRate) < static_cast<int64_t>(levelindex::kLevelBlock)) {
      EXPECT_FALSE(q.ours) << "durations under one block are left to the detector";
      continue;
    }
    ASSERT_TRUE(q.ours);
    EXPECT_EQ(*q.ours, q.detector) << media << " at " << q.db << " dB, " << q.d << " s";
  }
}

TEST(LevelIndex, AacRecordingsAnswerAsTheDetectorForEveryLevelAndDuration) {
  // Tones with pauses of several lengths over a faint noise floor, the first pause at
  // the very start and the last one running to the end; mono at 44.1 kHz and stereo at
  // 48 kHz whose channels fall silent at different moments.
  const std::string gate = "(between(t,0.5,2)+between(t,3.1,3.2)+between(t,4.7,7.3)+between(t,7.9,8.2))";
  struct Case {
    std::string name, exprs;
    int rate;
  } cases[] = {
      {"mono.m4a", "0.4*sin(2*PI*200*t)*" + gate + "+0.002*(random(0)-0.5)", 44100},
      {"stereo.m4a",
       "0.5*sin(2*PI*300*t)*" + gate + "+0.001*(random(0)-0.5)|0.3*sin(2*PI*150*t)*(between(t,0.45,2.05)+between(t,4.72,7.28))",
       48000},
  };
  for (const auto& c : cases) {
    const std::string path = (work_dir() / c.name).string();
    run_ok({ffmpeg(), "-v", "error", "-nostdin", "-f", "lavfi", "-i",
            "aevalsrc=exprs='" + c.exprs + "':s=" + std::to_string(c.rate) + ":d=9.5", "-c:a", "aac", "-b:a", "96k", path,
            "-y"});
    const auto ix = index_of_decode(path);
    expect_equal_answers(path, ix, {-70, -40, -33.3, -20, 0, 3}, {0.01, 0.0233, 0.1, 0.5, 1.2, 2.6});
  }
}

TEST(LevelIndex, EdgesOfBlocksFullScaleAndNaNAnswerAsTheDetector) {
  // Float samples placed by hand at 8 kHz: silences of exactly the minimum duration
  // starting and ending on block edges, one sample short of it, full-scale and
  // beyond-full-scale samples, NaN and infinity, and silence up to the last sample.
  const int rate = 8000;
  const size_t B = levelindex::kLevelBlock;
  std::vector<float> x(40 * B, 0.5f);
  auto quiet = [&](size_t from, size_t n, float v = 0.0f) {
    for (size_t i = from; i < from + n && i < x.size(); ++i) x[i] = v;
  };
  quiet(0, 3 * B);                      // from the start, three blocks exactly
  quiet(5 * B, 2 * B);                  // exactly two blocks on block edges
  quiet(9 * B + 1, 2 * B - 1);          // one sample short of two blocks, ending on an edge
  quiet(13 * B + 17, 2 * B, 0.0009f);   // two blocks straddling an edge, just under -60 dB
  x[16 * B] = 1.0f;                     // full scale, then beyond it
  x[16 * B + 1] = -1.5f;
  quiet(17 * B, 3 * B);
  x[18 * B + 100] = std::numeric_limits<float>::quiet_NaN();  // a NaN splits a silence
  quiet(21 * B, 3 * B);
  x[22 * B] = std::numeric_limits<float>::infinity();
  x[23 * B + 5] = -0.0f;
  quiet(30 * B + 511, 10 * B - 511);  // to the end
  const std::string mono = write_float_wav("edges-mono.wav", 1, rate, x);
  auto ix = index_of_wav(mono);
  const double block = double(B) / rate;
  expect_equal_answers(mono, ix, {-80, -60, -61, 0, 3.6},
                       {block, 2 * block, 2 * block - 1.0 / rate, 3 * block, 0.3001, 1.0});

  // Stereo: the right channel falls silent a few samples after the left and speaks a
  // sample before it, so a silence counted sample by sample is shorter than frame by frame.
  std::vector<float> st(2 * 30 * B, 0.25f);
  auto quiet2 = [&](size_t frame, size_t n, int ch) {
    for (size_t f = frame; f < frame + n && f < st.size() / 2; ++f) st[2 * f + ch] = 0.0f;
  };
  quiet2(2 * B, 3 * B, 0);
  quiet2(2 * B + 3, 3 * B - 4, 1);
  quiet2(8 * B + 1, 2 * B, 0);
  quiet2(8 * B, 2 * B + 1, 1);
  quiet2(20 * B, 10 * B, 0);
  quiet2(20 * B + 1, 10 * B, 1);
  const std::string stereo = write_float_wav("edges-stereo.wav", 2, rate, st);
  ix = index_of_wav(stereo);
  expect_equal_answers(stereo, ix, {-60, 0}, {block, 2 * block - 1.0 / rate, 2 * block, 2 * block + 1.0 / rate, 1.0});
}

TEST(LevelIndex, FloatStreamGivesTheWaveformDataOfThe16BitDecode) {
  // Sound beyond full scale after decoding (clipped in 16 bits), mono and stereo.
  for (std::string layout : {"mono", "stereo"}) {
    const std::string src = (work_dir() / ("loud-" + layout + ".m4a")).string();
    run_ok({ffmpeg(), "-v", "error", "-nostdin", "-f", "lavfi", "-i",
            "aevalsrc=exprs='1.4*sin(2*PI*440*t)+0.01*(random(0)-0.5)':s=44100:d=3", "-ac",
            layout == "mono" ? "1" : "2", "-c:a", "aac", "-b:a", "128k", src, "-y"});
    const std::string s16 = src + ".s16.wav";
    run_ok({ffmpeg(), "-v", "error", "-nostdin", "-i", src, "-c:a", "pcm_s16le", s16, "-y"});
    run_ok({build_dir() + "/audiowaveform", "-i", s16, "-o", s16 + ".dat", "-b", "8", "-z", "256"});
    index_of_decode(src);
    std::ifstream a(s16 + ".dat", std::ios::binary), b(src + ".f32.wav.dat", std::ios::binary);
    std::stringstream sa, sb;
    sa << a.rdbuf();
    sb << b.rdbuf();
    EXPECT_GT(sa.str().size(), 24u);
    EXPECT_TRUE(sa.str() == sb.str()) << layout;
  }
}

TEST(LevelIndex, DamagedFilesAreRefused) {
  const std::string wav = write_float_wav("short.wav", 1, 8000, std::vector<float>(3000, 0.1f));
  auto ix = index_of_wav(wav);
  EXPECT_EQ(ix.frames, 3000u);
  std::ifstream in(wav + ".lvl", std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string bytes = whole.str();
  for (size_t cut : {size_t(0), size_t(20), bytes.size() - 1}) {
    const std::string path = (work_dir() / "cut.lvl").string();
    std::ofstream(path, std::ios::binary) << bytes.substr(0, cut);
    std::string err;
    EXPECT_FALSE(levelindex::read(path, &err)) << cut;
    EXPECT_FALSE(err.empty());
  }
  // Integer input has no level index: the program says so and writes nothing.
  const std::string s16 = (work_dir() / "s16.wav").string();
  run_ok({ffmpeg(), "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "pcm_s16le", s16, "-y"});
  auto r = process::run({.argv = {build_dir() + "/audiowaveform", "-i", s16, "-o", s16 + ".dat", "--level-index",
                                  s16 + ".lvl"}});
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.err.find("level index needs 32-bit float"), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(s16 + ".lvl"));
}

// Every record of the running maximum, found one sample at a time, against the writer's
// (which passes over stretches that stay below the record so far): long quiet stretches,
// a record in each place of a stretch, ties, -0, +inf, NaN, pieces of odd sizes and a
// last block cut short.
TEST(LevelIndex, RecordsAreThoseOfTheRunningMaximum) {
  std::vector<float> x(7 * levelindex::kLevelBlock + 334);  // stereo frames, the last block short
  uint32_t seed = 12345;
  auto rnd = [&seed] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  for (size_t i = 0; i < x.size(); ++i) {
    const uint32_t r = rnd();
    x[i] = (r % 7 == 0) ? float(r % 1000) / 1000.0f * ((r & 1) ? 1 : -1) : 0.001f;  // few loud ones
  }
  x[5] = -0.0f;
  x[100] = std::numeric_limits<float>::quiet_NaN();
  x[1500] = std::numeric_limits<float>::infinity();
  x[2047] = 0.999f;                  // the last of a block
  x[2048] = x[2049] = 0.5f;          // a tie at a block's start
  for (size_t i = 3 * 1024; i < 4 * 1024; ++i) x[i] = float(i % 16) / 16.0f;  // a record in each place of a stretch
  for (size_t i = 4 * 1024; i < 5 * 1024; ++i) x[i] = float(5 * 1024 - i) / 4096.0f;

  levelindex::Writer writer(2, 8000);
  for (size_t at = 0, piece = 1; at < x.size(); at += piece * 2, piece = piece * 3 % 1019 + 1) {
    piece = std::min(piece, (x.size() - at) / 2);
    writer.add(x.data() + at, piece);
  }
  const std::string path = (work_dir() / "records.lvl").string();
  {
    std::ofstream out(path, std::ios::binary);
    for (auto part : writer.finish()) out.write(reinterpret_cast<const char*>(part.data()), part.size());
  }
  auto ix = levelindex::read(path);
  ASSERT_TRUE(ix);
  ASSERT_EQ(ix->frames, x.size() / 2);
  auto key = [&](size_t i) {
    return std::isnan(x[i]) ? std::numeric_limits<float>::infinity() : std::fabs(x[i]);
  };
  uint64_t r = 0;
  for (uint64_t k = 0; k < ix->blocks; ++k) {
    const size_t from = k * levelindex::kLevelBlock, n = std::min(levelindex::kLevelBlock, x.size() - from);
    std::vector<std::pair<uint16_t, float>> forward, backward;
    float best = -1;
    for (size_t i = 0; i < n; ++i)
      if (key(from + i) > best) forward.emplace_back(i, best = key(from + i));
    best = -1;
    for (size_t i = n; i-- > 0;)
      if (key(from + i) > best) backward.emplace_back(i, best = key(from + i));
    ASSERT_EQ(ix->forwardCount(k), forward.size()) << "block " << k;
    ASSERT_EQ(ix->backwardCount(k), backward.size()) << "block " << k;
    for (const auto& [pos, value] : forward) {
      EXPECT_EQ(ix->pos(r), pos) << "block " << k;
      EXPECT_EQ(ix->value(r++), value) << "block " << k;
    }
    for (const auto& [pos, value] : backward) {
      EXPECT_EQ(ix->pos(r), pos) << "block " << k;
      EXPECT_EQ(ix->value(r++), value) << "block " << k;
    }
  }
}

}  // namespace

TEST(FloatTo16Bit, RoundsTiesToEvenAndSaturatesAsFFmpeg) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<float, int16_t>> cases = {
      {0.0f, 0},           {0.5f / 32768, 0},         {1.5f / 32768, 2},          {2.5f / 32768, 2},
      {-0.5f / 32768, 0},  {-1.5f / 32768, -2},       {1.0f, 32767},              {-1.0f, -32768},
      {1.7f, 32767},       {-3.0f, -32768},           {32767.0f / 32768, 32767},  {nan, -32768},
      {1e30f, -32768},     {-1e30f, -32768},          {0.25f, 8192},              {-0.123456f, -4045},
      {65535.0f, 32767},   {1e-40f, 0},               {-0.0f, 0},
  };
  std::vector<float> in;
  for (auto [x, want] : cases) {
    in.push_back(x);
    EXPECT_EQ(audiowaveform::float_to_s16(x), want) << x;
  }
  // The vector form gives the same values, also in the scalar tail.
  std::vector<int16_t> out(in.size());
  audiowaveform::floats_to_s16(in.data(), out.data(), in.size());
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], cases[i].second) << in[i];
}
