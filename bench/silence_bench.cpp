// Silence removal against the bare tools: a generated speech-like recording
// (tones with irregular pauses) goes through our service's import + detection
// and stream-copy delivery over WebSocket, and through the same work done by
// plain ffprobe / ffmpeg / audiowaveform commands, side by side in one run.
//
//   silence_bench <build folder> [minutes]      (BENCH_ROUNDS=n, default 2; best round counts)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "process/process.hpp"
#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

void run(const std::vector<std::string>& argv) {
  auto r = process::run({.argv = argv});
  if (!r.ok()) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd + "\n" + r.err);
  }
}

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner"});
  run(args);
}

std::string sixDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// One minute of "speech": tone bursts of 0.4 to 4 s with a moving pitch, pauses of
// 0.3 to 1.6 s with a faint noise floor, both drawn from a fixed seed.
std::string speechExpression() {
  std::string gate;
  unsigned seed = 12345;
  auto next = [&seed](double lo, double hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + (hi - lo) * ((seed >> 8) % 10000) / 10000.0;
  };
  double t = next(0.2, 0.8);
  while (t < 59) {
    double talk = next(0.4, 4.0);
    double end = std::min(t + talk, 59.5);
    gate += (gate.empty() ? "" : "+") + std::string("between(t,") + sixDecimals(t) + "," + sixDecimals(end) + ")";
    t = end + next(0.3, 1.6);
  }
  return "0.4*sin(2*PI*(170+30*sin(2*PI*0.8*t))*t)*(" + gate + ")+0.0004*(random(0)-0.5)";
}

// The service with our waveform tool beside it and first on its search path.
struct Service {
  std::unique_ptr<vmtest::ServiceProcess> process;

  void start(const std::string& build) {
    process = std::make_unique<vmtest::ServiceProcess>(vmtest::ServiceOptions{.name = "silence-bench-service",
                                                                              .buildDir = build,
                                                                              .dirs = {},
                                                                              .buildTools = {"audiowaveform"},
                                                                              .path = vmtest::ServiceOptions::Path::BinFirst});
    if (!process->start()) throw std::runtime_error(process->error());
  }

  void stop() {
    if (process) process->stop();
  }

  // Runs one job and returns its last event, which must be "success".
  json job(const std::string& route, const json& request) {
    auto events = vmtest::RunJobEvents(process->port(), route, request);
    json last = events.empty() ? json() : events.back();
    if (last.is_null() || last.is_discarded() || last["event"] != "success") {
      throw std::runtime_error(route + " failed: " + (last.is_null() ? "no event" : last.dump()));
    }
    return last["payload"];
  }
};

struct Best {
  double ours = 1e300, bare = 1e300;
  void take(double o, double b) {
    ours = std::min(ours, o);
    bare = std::min(bare, b);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string build = stdfs::absolute(argc > 1 ? argv[1] : "build").string();
  const double minutes = argc > 2 ? std::stod(argv[2]) : 30;
  const int rounds = std::max(1, std::getenv("BENCH_ROUNDS") ? std::atoi(std::getenv("BENCH_ROUNDS")) : 2);
  const json detectArgs = {{"level", -40}, {"paddingLeft", 0.1}, {"paddingRight", 0.1},
                           {"minSilenceDuration", 0.5}, {"onlyTrimEnds", false}};

  std::string tmpl = (stdfs::temp_directory_path() / "silence-bench-XXXXXX").string();
  const std::string work = ::mkdtemp(tmpl.data());
  Service service;
  int status = 0;
  try {
    // The source: one generated minute, looped to the wanted length, as AAC in MPEG-4.
    auto t0 = Clock::now();
    const std::string minute = work + "/minute.wav", src = work + "/speech.m4a";
    ffmpeg({"-v", "error", "-f", "lavfi", "-i", "aevalsrc=exprs='" + speechExpression() + "':s=44100:d=60", "-c:a",
            "pcm_s16le", minute, "-y"});
    ffmpeg({"-v", "error", "-stream_loop", "-1", "-i", minute, "-t", sixDecimals(minutes * 60), "-c:a", "aac",
            "-b:a", "96k", src, "-y"});
    std::printf("source: %.0f min of generated speech (%.1f MB) in %.1f s\n", minutes,
                stdfs::file_size(src) / 1e6, seconds(t0));

    service.start(build);
    const std::string aw = service.process->bin() + "/audiowaveform";
    run({"cat", src});  // page cache warm for both sides

    Best import, clipsStep, mediaStep;
    size_t keptCount = 0;
    for (int r = 0; r < rounds; ++r) {
      const std::string bare = work + "/bare-" + std::to_string(r);
      const std::string out = work + "/out-" + std::to_string(r);
      stdfs::create_directories(bare);

      // -- import + detect
      json clips;
      std::string id;
      auto oursImport = [&] {
        auto t = Clock::now();
        json assets = service.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"];
        id = assets[0]["id"];
        clips = service.job("/remove/silence/detect-silence",
                            {{"assetId", id}, {"soundtrackIndex", 0}, {"args", detectArgs}})["clips"];
        return seconds(t);
      };
      auto bareImport = [&] {
        auto t = Clock::now();
        run({"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", src});
        ffmpeg({"-i", src, "-map", "0:a:0", "-vn", "-c:a", "copy", bare + "/copy.m4a", "-y"});
        ffmpeg({"-i", bare + "/copy.m4a", "-vn", "-c:a", "pcm_s16le", bare + "/copy.wav", "-y"});
        run({aw, "-i", bare + "/copy.wav", "-o", bare + "/copy.dat", "-b", "8", "-z", "256"});
        ffmpeg({"-i", bare + "/copy.m4a", "-af", "silencedetect=n=-40.000000dB:d=0.500000", "-f", "null", "-"});
        return seconds(t);
      };
      double o1, b1;
      if (r % 2 == 0) {
        o1 = oursImport();
        b1 = bareImport();
      } else {
        b1 = bareImport();
        o1 = oursImport();
      }
      import.take(o1, b1);
      std::vector<std::pair<double, double>> kept;
      for (auto& c : clips) {
        if (c["keep"].get<bool>() && c["duration"].get<double>() > 0) {
          double s = c["start"].get<double>();
          kept.emplace_back(s, std::round((s + c["duration"].get<double>()) * 1e6) / 1e6);
        }
      }
      keptCount = kept.size();

      // -- stream-copy delivery: every kept clip into a file of its own
      auto oursClips = [&] {
        auto t = Clock::now();
        service.job("/remove/silence/deliver-clips",
                    {{"outputDirPath", out}, {"assetId", id}, {"clips", clips}, {"flat", false}});
        return seconds(t);
      };
      auto bareClips = [&] {
        auto t = Clock::now();
        stdfs::create_directories(bare + "/clips");
        for (size_t i = 0; i < kept.size(); ++i) {
          ffmpeg({"-ss", sixDecimals(kept[i].first), "-to", sixDecimals(kept[i].second), "-i", src, "-vn", "-c:a",
                  "copy", bare + "/clips/" + std::to_string(i + 1) + ".m4a", "-y"});
        }
        return seconds(t);
      };
      double o2, b2;
      if (r % 2 == 0) {
        o2 = oursClips();
        b2 = bareClips();
      } else {
        b2 = bareClips();
        o2 = oursClips();
      }
      clipsStep.take(o2, b2);

      // -- joined delivery: the cuts joined and re-encoded into one file
      auto oursMedia = [&] {
        auto t = Clock::now();
        service.job("/remove/silence/deliver-media",
                    {{"outputDirPath", out}, {"assetId", id}, {"clips", clips}, {"accurate", false}});
        return seconds(t);
      };
      auto bareMedia = [&] {
        auto t = Clock::now();
        stdfs::create_directories(bare + "/cuts");
        std::ofstream list(bare + "/list.txt");
        for (size_t i = 0; i < kept.size(); ++i) {
          const std::string cut = bare + "/cuts/" + std::to_string(i + 1) + ".m4a";
          ffmpeg({"-ss", sixDecimals(kept[i].first), "-to", sixDecimals(kept[i].second), "-i", src, "-vn", "-c:a",
                  "copy", cut, "-y"});
          list << "file '" << cut << "'\n";
        }
        list.close();
        ffmpeg({"-f", "concat", "-safe", "0", "-i", bare + "/list.txt", "-c:a", "aac", "-b:a", "96k",
                bare + "/joined.m4a", "-y"});
        return seconds(t);
      };
      double o3, b3;
      if (r % 2 == 0) {
        o3 = oursMedia();
        b3 = bareMedia();
      } else {
        b3 = bareMedia();
        o3 = oursMedia();
      }
      mediaStep.take(o3, b3);
      std::printf("round %d: import+detect %.2f / %.2f s, clips %.2f / %.2f s, joined %.2f / %.2f s (ours / bare)\n",
                  r + 1, o1, b1, o2, b2, o3, b3);
      stdfs::remove_all(bare);
      stdfs::remove_all(out);
    }

    std::printf("\n%zu kept clips, best of %d round(s)\n", keptCount, rounds);
    std::printf("%-28s %9s %9s %7s %7s\n", "step", "ours s", "bare s", "ratio", "target");
    auto row = [](const char* name, const Best& b, const char* target) {
      std::printf("%-28s %9.2f %9.2f %7.3f %7s\n", name, b.ours, b.bare, b.ours / b.bare, target);
    };
    row("import + detect", import, "1.15");
    row("stream-copy delivery", clipsStep, "1.10");
    row("joined delivery", mediaStep, "-");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "silence_bench: %s\n", e.what());
    status = 1;
  }
  service.stop();
  if (!std::getenv("BENCH_KEEP")) {
    std::error_code ec;
    stdfs::remove_all(work, ec);
  }
  return status;
}
