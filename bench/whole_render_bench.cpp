// A whole-file render of a source whose rate changes, in process: the frame
// size route's render (dimension::DeliverVideo, padding mode at the source's
// own size) of a phone-like clip, 10 minutes of 640x360 H.264 (B-frames) with
// sound, at 30 fps with a 15 fps minute in every three (its average, 25 fps,
// is not the rate it runs at). The rate the render chose, its frame count and
// the wall time are printed; run it under /usr/bin/time -v for the process's
// figures.
//
//   whole_render_bench [source]   (default: made in a temporary folder; BENCH_MINUTES=n, default 10)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "service/client/modify/dimension/deliver.hpp"
#include "service/client/modify/dimension/dimension.hpp"
#include "service/common/probe.hpp"
#include "bench/in_process.hpp"
#include "tests/support/vellmark_test.hpp"

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;
using namespace vellmark;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "whole_render_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* minutesEnv = std::getenv("BENCH_MINUTES");
  const int minutes = minutesEnv ? std::max(1, std::atoi(minutesEnv)) : 10;
  const auto work = bench::MakeWorkFolder("whole-render-bench");
  if (!work) die("cannot make a temporary folder");
  const std::string dir = *work;

  std::string source = argc > 1 ? argv[1] : "";
  if (source.empty()) {
    source = dir + "/phone.mp4";
    const std::string seconds = std::to_string(minutes * 60);
    // Frames of the second minute of every three left out one in two.
    if (!vmtest::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=" + seconds, "-f", "lavfi", "-i",
                         "sine=frequency=440:sample_rate=48000:duration=" + seconds, "-vf",
                         "select='not(eq(mod(floor(t/60),3),1)*mod(n,2))'", "-fps_mode", "passthrough", "-c:v",
                         "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", source})) {
      die("cannot make " + source);
    }
  }
  auto media = common::CreateMedia(stdfs::absolute(source).string());
  if (!media.ok()) die("probe: " + media.error().message());
  const auto& v = media->info.videoStreams.front();

  dimension::DeliverMediaRequest req;
  req.width = v.width;
  req.height = v.height;
  const auto start = Clock::now();
  auto out = dimension::DeliverVideo(media.value(), req, nullptr);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out.ok()) die("render: " + out.error().message());
  const auto facts = vmtest::Probe(out.value());
  std::printf("source %s: %.3f s, r_frame_rate %s, avg_frame_rate %s\n", source.c_str(), media->info.format.duration,
              v.r_frame_rate.c_str(), v.avg_frame_rate.c_str());
  auto groups = dimension::VideoGroupsOf(media.value());
  const std::string rate = groups.ok() && groups->fps.size() == 2 ? groups->fps.back() : "?";
  std::printf("render %.2f s wall; result %.3f s of picture at %s frames a second\n", wall, facts.videoDuration,
              rate.c_str());
  // The result and a made source go with the temporary folder; a given source stays.
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}
