// The random join's real work, in process: N generated pieces (2 s, 29.97
// frames a second, with sound) transcoded to the common settings and joined,
// once all of one frame size and once of mixed sizes (landscape, portrait and
// 4:3), so that the cost of bringing every piece to one frame size shows. For
// pieces of one size the join is also run without that step (a graph with no
// scaling at all), which is what the step costs when nothing needs scaling.
// "join" is ConcatDifferentVideo as a whole (probing the pieces included).
//
//   join_bench [pieces]      (default 12; BENCH_ROUNDS=n, default 2: the best join counts;
//                             JOIN_BENCH_SIZE=WxH the landscape size, default 640x360)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "service/client/ffmpeg/args.hpp"
#include "service/client/media/common_args.hpp"
#include "service/client/media/join.hpp"
#include "service/client/media/transcode.hpp"
#include "service/common/probe.hpp"
#include "bench/in_process.hpp"
#include "tests/support/vellmark_test.hpp"

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;
using namespace vellmark;

namespace {

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "join_bench: %s\n", what.c_str());
  std::exit(1);
}

bool makePiece(const std::string& path, int w, int h, const std::string& sar, int tone) {
  std::string picture = "testsrc2=s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=30000/1001:d=2";
  if (!sar.empty()) picture += ",setsar=" + sar;
  return vmtest::Ffmpeg({"-f", "lavfi", "-i", picture, "-f", "lavfi", "-i",
                         "sine=frequency=" + std::to_string(tone) + ":sample_rate=48000:duration=2", "-c:v", "libx264",
                         "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", path});
}

struct Figures {
  double transcode = 0, job = 1e9;            // the transcodes; ConcatDifferentVideo as a whole
  double withStep = 1e9, withoutStep = 1e9;  // its ffmpeg run alone
  int width = 0, height = 0;
  double length = 0;
};

// The join's own ffmpeg run, as ConcatDifferentVideo makes it (the pieces
// probed beforehand), with or without the common-size step.
double joinRun(const media::CommonVideoArgs& v, const std::vector<std::string>& files, const std::vector<double>& lengths,
               bool sizeStep, const std::string& out) {
  media::FittedJoin join;
  join.paths = files;
  join.sound = v.HasAudio;
  join.sampleRate = v.SampleRate;
  join.channels = v.Channels;
  join.rate = v.FPS;
  long double sum = 0;
  int64_t made = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    sum += lengths[i];
    const int64_t upTo = std::llround(sum * v.FPS);
    join.frames.push_back(upTo - made);
    join.seconds.push_back(static_cast<double>(upTo - made) / static_cast<double>(v.FPS));
    join.hasSound.push_back(true);
    made = upTo;
    auto facts = media::ProbePiece(files[i]);
    if (!facts.ok()) die("probe: " + facts.error().message());
    join.shapes.push_back(facts->shape);
  }
  if (sizeStep) std::tie(join.width, join.height) = media::DisplayedSize(join.shapes.front());
  auto hw = ffmpeg::GetVideoArgsHW(v.Ext, v.CodecName, v.PixFmt, v.ColorSpace);
  std::vector<std::string> tail;
  ffmpeg::AppendGroup(tail, hw.cv);
  ffmpeg::AppendGroup(tail, hw.tagv);
  ffmpeg::AppendGroup(tail, hw.quality);
  ffmpeg::AppendGroup(tail, {"-r", std::to_string(v.FPS), "-c:a", "aac", "-ac", std::to_string(v.Channels), "-ar",
                             std::to_string(v.SampleRate), "-b:a", std::to_string(v.BA)});
  const auto start = Clock::now();
  if (auto err = media::RunFittedJoin(join, hw.hw, tail, out, nullptr)) die("join: " + err->message());
  return secondsSince(start);
}

Figures measure(const std::string& dir, const std::vector<std::string>& sources, int rounds, bool oneSize) {
  Figures f;
  std::vector<common::Media> records;
  for (const auto& s : sources) {
    auto m = common::CreateMedia(s);
    if (!m.ok()) die("probe " + s + ": " + m.error().message());
    records.push_back(m.value());
  }
  auto args = media::ComputeCommonVideoArgs(records);
  if (!args.ok()) die(args.error().message());
  std::vector<std::string> files;
  std::vector<double> lengths;
  auto start = Clock::now();
  for (const auto& r : records) {
    auto t = media::TranscodeVideo(r, args.value(), nullptr);
    if (!t.ok()) die("transcode: " + t.error().message());
    files.push_back(t.value());
    lengths.push_back(r.info.videoStreams.front().duration);
  }
  f.transcode = secondsSince(start);
  double total = 0;
  for (double l : lengths) total += l;
  for (int r = 0; r < rounds; ++r) {
    start = Clock::now();
    auto out = media::ConcatDifferentVideo(args.value(), files, total, nullptr, lengths);
    f.job = std::min(f.job, secondsSince(start));
    if (!out.ok()) die("join: " + out.error().message());
    const auto p = vmtest::Probe(out.value());
    f.width = static_cast<int>(p.width), f.height = static_cast<int>(p.height), f.length = p.duration;
    stdfs::remove(out.value());
    const std::string plain = dir + "/plain.mp4";
    f.withStep = std::min(f.withStep, joinRun(args.value(), files, lengths, true, plain));
    stdfs::remove(plain);
    if (oneSize) {
      f.withoutStep = std::min(f.withoutStep, joinRun(args.value(), files, lengths, false, plain));
      stdfs::remove(plain);
    }
  }
  for (const auto& file : files) stdfs::remove(file);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int pieces = argc > 1 ? std::max(2, std::atoi(argv[1])) : 12;
  const char* roundsEnv = std::getenv("BENCH_ROUNDS");
  const int rounds = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 2;
  int w = 640, h = 360;
  if (const char* size = std::getenv("JOIN_BENCH_SIZE")) std::sscanf(size, "%dx%d", &w, &h);

  const auto work = bench::MakeWorkFolder("join-bench");
  if (!work) die("cannot make a temporary folder");
  const std::string dir = *work;

  // Landscape, portrait (its sides swapped) and 4:3 pixels of a 4:3 picture shown 16:9.
  std::vector<std::string> same, mixed;
  for (int i = 0; i < pieces; ++i) {
    const std::string a = dir + "/same-" + std::to_string(i) + ".mp4";
    if (!makePiece(a, w, h, "", 300 + 10 * i)) die("cannot make " + a);
    same.push_back(a);
    const std::string b = dir + "/mixed-" + std::to_string(i) + ".mp4";
    bool made = false;
    switch (i % 3) {
      case 0: made = makePiece(b, w, h, "", 300 + 10 * i); break;
      case 1: made = makePiece(b, h / 2 * 2, w, "", 300 + 10 * i); break;
      default: made = makePiece(b, w * 3 / 4 / 2 * 2, h, "4/3", 300 + 10 * i); break;
    }
    if (!made) die("cannot make " + b);
    mixed.push_back(b);
  }

  std::printf("random join of %d pieces of 2 s at 29.97 fps (landscape %dx%d), best join of %d rounds\n", pieces, w, h,
              rounds);
  const Figures one = measure(dir, same, rounds, true);
  const Figures many = measure(dir, mixed, rounds, false);
  auto line = [](const char* what, const Figures& f) {
    std::printf("%-22s transcodes %6.2f s   join %6.2f s (its ffmpeg run %6.2f s)   result %dx%d %.3f s\n", what,
                f.transcode, f.job, f.withStep, f.width, f.height, f.length);
  };
  line("one frame size", one);
  line("mixed sizes", many);
  std::printf("common-size step: one size, the join's run without it %.2f s, with it %.2f s (%+.1f %%);\n",
              one.withoutStep, one.withStep, 100.0 * (one.withStep / one.withoutStep - 1));
  std::printf("                  mixed sizes against one size %+.2f s (%+.1f %%)\n", many.withStep - one.withStep,
              100.0 * (many.withStep / one.withStep - 1));
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}
