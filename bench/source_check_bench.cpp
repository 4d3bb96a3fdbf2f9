// What the deliveries' check of a stored record's file costs, in process, on a
// camera-like recording (MPEG-TS, 1280x720 H.264 with B-frames and a key frame
// every 15 frames, AC-3, starting 1.4 s in): the check right after the import
// (which keeps its facts), when the prober has to run (the file's state is new)
// and when its answer is kept, and a job's check of the file it holds, against what a
// clip of the same file costs copied and re-encoded (into MPEG-TS, as a clip
// file now keeps it, and into MP4, as before), in seconds of work per second
// of clip. The best of BENCH_ROUNDS rounds counts.
//
//   source_check_bench [source.mts]   (default: made in a temporary folder; BENCH_SECONDS=n, default 120)
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/in_process.hpp"
#include "service/client/media/cut.hpp"
#include "service/client/media/source_check.hpp"
#include "service/common/probe.hpp"
#include "tests/support/vellmark_test.hpp"

using Clock = std::chrono::steady_clock;
using namespace vellmark;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "source_check_bench: %s\n", what.c_str());
  std::exit(1);
}

// The best wall time of `rounds` runs of `run`, in seconds.
double best(int rounds, const std::function<void()>& run) {
  double fastest = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    run();
    fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return fastest;
}

}  // namespace

int main(int argc, char** argv) {
  const char* secondsEnv = std::getenv("BENCH_SECONDS");
  const int seconds = secondsEnv ? std::max(10, std::atoi(secondsEnv)) : 120;
  const char* roundsEnv = std::getenv("BENCH_ROUNDS");
  const int rounds = roundsEnv ? std::max(1, std::atoi(roundsEnv)) : 2;
  const auto work = bench::MakeWorkFolder("source-check-bench");
  if (!work) die("cannot make a temporary folder");

  std::string source = argc > 1 ? argv[1] : "";
  if (source.empty()) {
    source = *work + "/camera.mts";
    const std::string d = std::to_string(seconds);
    if (!vmtest::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30000/1001:d=" + d, "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset",
                         "veryfast", "-bf", "2", "-g", "15", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-b:a", "192k",
                         "-output_ts_offset", "1.4", source})) {
      die("cannot make the camera file");
    }
  }
  auto record = common::CreateMedia(source);
  if (!record.ok()) die(record.error().message());
  const common::Media& m = record.value();
  std::printf("source: %s, %.1f s, %.1f MB\n", source.c_str(), m.info.format.duration,
              static_cast<double>(m.original.size) / 1e6);

  // Right after the import: the sum the import computed is kept.
  const auto t0 = Clock::now();
  if (auto err = media::CheckSourceUnchanged(m)) die(err->message());
  const double afterImport = std::chrono::duration<double>(Clock::now() - t0).count();
  // The prober runs each time: a new change time is a new state of the file.
  const double cold = best(rounds * 3, [&] {
    ::utimensat(AT_FDCWD, source.c_str(), nullptr, 0);
    if (auto err = media::CheckSourceUnchanged(m)) die(err->message());
  });
  const double warm = best(rounds * 3, [&] {
    if (auto err = media::CheckSourceUnchanged(m)) die(err->message());
  });
  // What a job asks of its held file after each run that read it.
  auto held = media::HeldSource::Hold(m);
  if (!held) die(held.error().message());
  const double stillHeld = best(rounds * 3, [&] {
    if (auto err = held->StillUnchanged()) die(err->message());
  });
  std::printf("check right after the import:      %8.6f s\n", afterImport);
  std::printf("check of the file, prober run:     %8.4f s\n", cold);
  std::printf("check of the file, answer kept:    %8.6f s\n", warm);
  std::printf("check of the held file during a job: %6.6f s\n", stillHeld);

  const double start = std::min(40.0, m.info.format.duration / 2) + 0.4, span = 4;
  auto clip = [&](const char* what, const media::CutFn& cut) {
    const double s = best(rounds, [&] {
      auto out = cut(m, start, start + span, nullptr);
      if (!out.ok()) die(out.error().message());
      ::unlink(out->c_str());
    });
    std::printf("clip of %.0f s, %-24s %8.3f s  (%.3f s of work per s of clip)\n", span, what, s, s / span);
  };
  clip("copied:", media::LoselessCutVideo);
  clip("re-encoded into MPEG-TS:", [](const common::Media& media, double s, double e, const media::ProgressFn& p) {
    return media::cutVideo(media, s, e, true, p, media::CutContainer::Source);
  });
  clip("re-encoded into MP4:", media::AccurateCutVideo);
  std::filesystem::remove_all(*work);
  return 0;
}
