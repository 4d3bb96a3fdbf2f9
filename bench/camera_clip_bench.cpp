// The cost of one silence-page clip at the end of a long camera file: a
// camcorder's MPEG-TS, where an input seek may land between key frames, cut
// through the real service as the page asks for it (a clip file, and the
// joined result with accurate and with rough cuts).
//
//   camera_clip_bench <build folder> [<camera file> [<seconds at the end>]]
//
// Without a camera file one is made first: 720p at 29.97 frames a second, x264
// -preset medium (B-frames) with a key frame every 15 frames, AC-3, time stamps
// from 1.2 s, CAMERA_BENCH_MINUTES long (default 10). Prints, for each
// delivery, how it ended, the wall time and the processor time the service
// and the ffmpeg runs it waited for used (user + system).
// Environment: BENCH_ROUNDS (default 1; each round is printed).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/vellmark_test.hpp"

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Processor seconds of a process and of the children it has waited for.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 to 17; utime, stime, cutime and cstime are 14 to 17.
  for (int n = 3; n <= 17 && rest >> field; ++n) {
    if (n >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: camera_clip_bench <build folder> [<camera file> [<seconds at the end>]]\n";
    return 2;
  }
  const std::string build = argv[1];
  const double tail = argc > 3 ? std::strtod(argv[3], nullptr) : 2.5;
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("BENCH_ROUNDS"))) : 1;

  vmtest::ServiceOptions options;
  options.buildDir = build;
  vmtest::ServiceProcess service(options);
  if (!service.start()) {
    std::cerr << "the service did not start: " << service.error() << "\n";
    return 1;
  }
  const std::string port = service.port();
  std::string source = argc > 2 ? argv[2] : "";
  if (source.empty()) {
    const char* minutes = std::getenv("CAMERA_BENCH_MINUTES");
    const std::string d = std::to_string(60 * (minutes ? std::max(1, std::atoi(minutes)) : 10));
    source = service.media("camera.mts");
    std::printf("making %s (%s s)\n", source.c_str(), d.c_str());
    if (!vmtest::Ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30000/1001:d=" + d, "-f", "lavfi", "-i",
                         "sine=f=440:r=48000:d=" + d, "-map", "0:v", "-c:v", "libx264", "-preset", "medium", "-g",
                         "15", "-pix_fmt", "yuv420p", "-map", "1:a", "-c:a", "ac3", "-b:a", "192k", "-muxdelay", "0",
                         "-muxpreload", "0", "-output_ts_offset", "1.2", source})) {
      std::cerr << "the camera file could not be made\n";
      return 1;
    }
  }
  const json record = vmtest::ImportRecord(port, "/remove/silence/create-assets", {{"paths", {source}}});
  if (record.empty()) {
    std::cerr << "the import failed\n";
    return 1;
  }
  const std::string id = record.value("id", "");
  const double duration = record["info"]["format"].value("duration", 0.0);
  const double start = std::max(0.0, duration - tail);
  std::printf("%s: %.3f s; the clip [%.3f, %.3f]\n", source.c_str(), duration, start, duration);
  std::fflush(stdout);
  const json clips = json::array({{{"start", start}, {"duration", duration - start}, {"keep", true}}});

  struct Delivery {
    const char* name;
    const char* route;
    json extra;
  };
  const Delivery deliveries[] = {
      {"clip file", "/remove/silence/deliver-clips", {{"flat", false}}},
      {"joined, accurate", "/remove/silence/deliver-media", {{"accurate", true}}},
      {"joined, rough", "/remove/silence/deliver-media", {{"accurate", false}}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (const auto& d : deliveries) {
      json request = {{"outputDirPath", service.out("bench")}, {"assetId", id}, {"clips", clips}};
      request.update(d.extra);
      const double cpu0 = cpuSeconds(service.pid());
      const auto t0 = Clock::now();
      vmtest::JobOptions jobOptions;
      jobOptions.readTimeout = std::chrono::seconds(3600);
      const auto events = vmtest::RunJobEvents(port, d.route, request, jobOptions);
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      const double cpu = cpuSeconds(service.pid()) - cpu0;
      std::string outcome = events.empty() ? "no answer" : events.back().value("event", "?");
      if (outcome == "error") outcome += ": " + events.back()["payload"].dump().substr(0, 300);
      std::printf("%-18s wall %7.2f s  cpu %7.2f s  %s\n", d.name, wall, cpu, outcome.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
