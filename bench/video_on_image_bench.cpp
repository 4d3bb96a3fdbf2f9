// Video on picture, in process (videoonimage::DeliverVideo): a 720p capture
// that hands on each second's 30 frames in one burst 2 ms apart (H.264 with
// B-frames and sound, 2 minutes by default), laid at the top of a 1280 x 720
// frame over a still picture and over an animated GIF that loops without end
// (red 0.3 s, blue 0.2 s), then the same for an even 30 fps clip with frame
// times jittering by 3 ms. For each: the wall time, the result's rate, frame
// count and picture length. Run it under /usr/bin/time -v for the process's
// figures.
//
//   video_on_image_bench   (VOP_BENCH_MINUTES=n, default 2)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "service/client/modify/dimension/deliver.hpp"
#include "service/client/overlay/video_on_image/video_on_image.hpp"
#include "service/common/probe.hpp"
#include "bench/in_process.hpp"
#include "tests/support/vellmark_test.hpp"

using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;
using namespace vellmark;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "video_on_image_bench: %s\n", what.c_str());
  std::exit(1);
}

void Render(const std::string& source, const std::string& picture, const std::string& label) {
  auto media = common::CreateMedia(stdfs::absolute(source).string());
  if (!media.ok()) die("probe: " + media.error().message());
  videoonimage::DeliverMediaRequest req{.width = 1280, .height = 720, .imagePath = picture, .videoWidth = 960,
                                        .videoHeight = 540, .videoX = 160, .videoY = 0};
  const auto start = Clock::now();
  auto out = videoonimage::DeliverVideo(media.value(), req, nullptr);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out.ok()) die(label + ": " + out.error().message());
  const auto facts = vmtest::Probe(out.value());
  auto groups = dimension::VideoGroupsOf(media.value());
  const std::string rate = groups.ok() && groups->fps.size() == 2 ? groups->fps.back() : "?";
  std::printf("%-40s %7.2f s wall; result %.3f s of picture at %s fps (source %.3f s)\n", label.c_str(), wall,
              facts.videoDuration, rate.c_str(), media->info.format.duration);
  std::error_code ec;
  stdfs::remove(out.value(), ec);
}

}  // namespace

int main() {
  const char* minutesEnv = std::getenv("VOP_BENCH_MINUTES");
  const int minutes = minutesEnv ? std::max(1, std::atoi(minutesEnv)) : 2;
  const auto work = bench::MakeWorkFolder("video-on-image-bench");
  if (!work) die("cannot make a temporary folder");
  const std::string dir = *work;
  const int seconds = minutes * 60;

  const vmtest::NumberedSpec spec{.seconds = static_cast<double>(seconds),
                                  .width = 1280,
                                  .height = 720,
                                  .rate = "30",
                                  .videoCodec = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}};
  // Frame n at floor(n / 30) + (n mod 30) * 2 ms, on a clock of 10 kHz.
  const std::string even = dir + "/even.mp4", bursts = dir + "/bursts.mp4";
  if (!vmtest::MakeNumberedMedia(even, spec)) die("cannot make " + even);
  std::vector<std::string> args = {"-i", even, "-map", "0", "-vf",
                                   "settb=1/10000,setpts='(floor(N/30)+mod(N,30)*0.002)/TB+0.5'", "-fps_mode",
                                   "passthrough", "-enc_time_base", "1/10000"};
  args.insert(args.end(), spec.videoCodec.begin(), spec.videoCodec.end());
  args.insert(args.end(), {"-video_track_timescale", "10000", "-c:a", "copy", bursts});
  if (!vmtest::Ffmpeg(args)) die("cannot make " + bursts);
  const std::string jittered = dir + "/jittered.mp4";
  if (!vmtest::MakeJitteredNumberedMedia(jittered, spec, 0.003)) die("cannot make " + jittered);

  const std::string still = dir + "/still.png";
  const std::string moving = dir + "/moving.gif";
  if (!vmtest::MakePicture(still, "blue", 1280, 720)) die("cannot make " + still);
  if (!vmtest::MakeTimedPicture(moving, {"red", "blue"}, {0.3, 0.2}, 1280, 720, 0)) die("cannot make " + moving);

  Render(bursts, still, "bursts over a still picture");
  Render(bursts, moving, "bursts under an animated picture");
  Render(jittered, still, "jittered over a still picture");
  Render(jittered, moving, "jittered under an animated picture");
  std::error_code ec;
  stdfs::remove_all(dir, ec);
  return 0;
}
