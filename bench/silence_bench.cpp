// Silence removal at full speed, side by side in one run: our service (with as
// many ffmpeg runs at once as the machine allows) against the same service held
// to one run at a time (VELLMARK_MAX_PARALLEL_RUNS=1) and against the bare
// commands, on generated speech-like recordings (tones with irregular pauses).
//
//   silence_bench <build folder>
//
// Environment: BENCH_ROUNDS (default 2; the best round counts),
// SILENCE_BENCH_IMPORT_MINUTES (default 120: the import + detection recording),
// SILENCE_BENCH_CLIPS_MINUTES (default 30: the clip delivery recording),
// SILENCE_BENCH_VIDEO_MINUTES (default 10: the joined delivery's talking head),
// SILENCE_BENCH_ONLY (a comma list of import, pcm, clips, media: the sections to run),
// SILENCE_BENCH_MEDIA_SERIAL (set: the joined deliveries also against one run at a time),
// BENCH_KEEP (keep the work folder).
//
// Every comparison also checks that the results are the same: the waveform data
// against the one made the old way (a PCM file, then audiowaveform over it), the
// clip lists of both services, the clip files byte for byte, and the joined
// result byte for byte against the same service held to one run at a time.
// The joined results (accurate and rough) are also counted for frames that
// repeat the frame before them and measured against the kept total.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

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
    throw std::runtime_error("command failed: " + cmd + "\n" + r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0));
  }
}

void ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-nostdin"});
  run(args);
}

std::string sixDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double envNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

bool sectionWanted(const std::string& name) {
  const char* only = std::getenv("SILENCE_BENCH_ONLY");
  if (!only || !*only) return true;
  return ("," + std::string(only) + ",").find("," + name + ",") != std::string::npos;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One minute of "speech": tone bursts of `talkLo` to `talkHi` s with a moving
// pitch, pauses of 0.3 to 1.6 s with a faint noise floor, drawn from a fixed seed.
std::string speechExpression(double talkLo, double talkHi, unsigned seed) {
  std::string gate;
  auto next = [&seed](double lo, double hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + (hi - lo) * ((seed >> 8) % 10000) / 10000.0;
  };
  double t = next(0.2, 0.8);
  while (t < 59) {
    double end = std::min(t + next(talkLo, talkHi), 59.5);
    if (!gate.empty()) gate += '+';
    gate += "between(t," + sixDecimals(t) + "," + sixDecimals(end) + ")";
    t = end + next(0.3, 1.6);
  }
  return "0.4*sin(2*PI*(170+30*sin(2*PI*0.8*t))*t)*(" + gate + ")+0.0004*(random(0)-0.5)";
}

// ---- peak memory of a process and its descendants ------------------------------------

// Resident memory (kB) of `root` and every process below it, sampled every 20 ms
// while a sampler is alive; the highest sum is kept.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t root) : root_(root) {
    if (!std::getenv("BENCH_NO_MEMORY")) thread_ = std::thread([this] { loop(); });
  }
  ~PeakMemory() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peakKb() const { return peak_; }
  int peakProcesses() const { return peakProcs_; }

 private:
  static long rssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
  }
  static std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      std::getline(f, stat);
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      out[pid] = ppid;
    }
    ::closedir(d);
    return out;
  }
  void loop() {
    while (!stop_) {
      auto tree = parents();
      std::set<pid_t> inside = {root_};
      for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : tree) {
          if (inside.count(ppid) && !inside.count(pid)) grew = inside.insert(pid).second;
        }
      }
      long sum = 0;
      for (pid_t pid : inside) sum += rssKb(pid);
      peak_ = std::max(peak_.load(), sum);
      peakProcs_ = std::max(peakProcs_.load(), static_cast<int>(inside.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  pid_t root_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::atomic<int> peakProcs_{0};
  std::thread thread_;
};

// The id of the process running `exe`.
pid_t pidOf(const std::string& exe) {
  DIR* d = ::opendir("/proc");
  pid_t found = -1;
  while (d && found < 0) {
    auto* e = ::readdir(d);
    if (!e) break;
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::error_code ec;
    auto target = stdfs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && target == exe) found = pid;
  }
  if (d) ::closedir(d);
  return found;
}

// ---- the service ------------------------------------------------------------------------

struct Service {
  std::unique_ptr<vmtest::ServiceProcess> process;
  pid_t pid = -1;

  void start(const std::string& build, const std::string& name, std::vector<std::string> env) {
    process = std::make_unique<vmtest::ServiceProcess>(vmtest::ServiceOptions{.name = name,
                                                                              .buildDir = build,
                                                                              .dirs = {},
                                                                              .buildTools = {"audiowaveform"},
                                                                              .path = vmtest::ServiceOptions::Path::BinFirst,
                                                                              .env = std::move(env)});
    if (!process->start()) throw std::runtime_error(process->error());
    pid = pidOf(process->bin() + "/vellmark");
  }

  void stop() {
    if (process) process->stop();
  }

  // Runs one job and returns its last payload; the last event must be "success".
  json job(const std::string& route, const json& request) {
    auto events = vmtest::RunJobEvents(process->port(), route, request, {.readTimeout = std::chrono::seconds(3600)});
    json last = events.empty() ? json() : events.back();
    if (last.is_null() || last.is_discarded() || last["event"] != "success") {
      throw std::runtime_error(route + " failed: " + (last.is_null() ? "no event" : last.dump()));
    }
    return last["payload"];
  }
};

struct Best {
  double a = 1e300, b = 1e300;
  std::vector<double> ratios;  // a / b of each round
  void take(double x, double y) {
    a = std::min(a, x);
    b = std::min(b, y);
    ratios.push_back(y > 0 ? x / y : 0);
  }
  double medianRatio() const {
    if (ratios.empty()) return 0;
    std::vector<double> r = ratios;
    std::sort(r.begin(), r.end());
    return r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
  }
};

double loadAverage();

// Runs `first` and `second` in alternating order round by round (the page cache
// and the machine's load favour neither); returns the best time of each.
template <class F, class G>
Best sideBySide(int rounds, F first, G second, const char* what) {
  Best best;
  for (int r = 0; r < rounds; ++r) {
    double x, y;
    if (r % 2 == 0) {
      x = first(r);
      y = second(r);
    } else {
      y = second(r);
      x = first(r);
    }
    std::printf("  %s round %d: %.2f s / %.2f s (load %.1f)\n", what, r + 1, x, y, loadAverage());
    std::fflush(stdout);
    best.take(x, y);
  }
  return best;
}

struct Row {
  std::string name;
  double ours, other;
  std::string otherName, target, check;
  double median = 0;  // median of the rounds' ratios (0: best times only)
};
std::vector<Row> g_rows;

void row(const std::string& name, double ours, double other, const std::string& otherName, const std::string& target,
         const std::string& check, double median = 0) {
  g_rows.push_back({name, ours, other, otherName, target, check, median});
}

std::vector<std::pair<double, double>> keptSpans(const json& clips) {
  std::vector<std::pair<double, double>> kept;
  for (auto& c : clips) {
    if (c["keep"].get<bool>() && c["duration"].get<double>() > 0) {
      double s = c["start"].get<double>();
      kept.emplace_back(s, std::round((s + c["duration"].get<double>()) * 1e6) / 1e6);
    }
  }
  return kept;
}

double loadAverage() {
  double l = -1;
  std::ifstream("/proc/loadavg") >> l;
  return l;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string build = stdfs::absolute(argc > 1 ? argv[1] : "build").string();
  const int rounds = std::max(1, static_cast<int>(envNumber("BENCH_ROUNDS", 2)));
  const double importMinutes = envNumber("SILENCE_BENCH_IMPORT_MINUTES", 120);
  const double clipsMinutes = envNumber("SILENCE_BENCH_CLIPS_MINUTES", 30);
  const double videoMinutes = envNumber("SILENCE_BENCH_VIDEO_MINUTES", 10);
  const json detectArgs = {{"level", -40}, {"paddingLeft", 0.1}, {"paddingRight", 0.1},
                           {"minSilenceDuration", 0.5}, {"onlyTrimEnds", false}};

  std::string tmpl = (stdfs::temp_directory_path() / "silence-bench-XXXXXX").string();
  const std::string work = ::mkdtemp(tmpl.data());
  Service parallel, serial;
  int status = 0;
  std::printf("load average at start: %.2f (%u processors)\n", loadAverage(), std::thread::hardware_concurrency());
  try {
    parallel.start(build, "silence-bench-parallel", {});
    serial.start(build, "silence-bench-serial", {"VELLMARK_MAX_PARALLEL_RUNS=1"});
    const std::string aw = parallel.process->bin() + "/audiowaveform";

    // The speech: one generated minute, looped to the wanted lengths.
    auto t0 = Clock::now();
    const std::string minute = work + "/minute.wav";
    ffmpeg({"-v", "error", "-f", "lavfi", "-i", "aevalsrc=exprs='" + speechExpression(0.4, 4.0, 12345) + "':s=44100:d=60",
            "-c:a", "pcm_s16le", minute, "-y"});
    auto speech = [&](double minutes, const std::string& path, std::vector<std::string> codec) {
      std::vector<std::string> args = {"-v", "error", "-stream_loop", "-1", "-i", minute, "-t", sixDecimals(minutes * 60)};
      args.insert(args.end(), codec.begin(), codec.end());
      args.insert(args.end(), {path, "-y"});
      ffmpeg(args);
    };

    // ---- import + detection of a long AAC recording ----------------------------------
    if (sectionWanted("import")) {
      const std::string src = work + "/speech-long.m4a";
      speech(importMinutes, src, {"-c:a", "aac", "-b:a", "96k"});
      std::printf("\n== import + detection: %.0f min of mono AAC (%.1f MB, made in %.0f s)\n", importMinutes,
                  stdfs::file_size(src) / 1e6, seconds(t0));
      run({"cat", src});  // page cache warm for every side
      json clipsOurs, clipsSerial;
      std::string copyPath;
      long peak = 0;
      int procs = 0;
      Best vsBare = sideBySide(
          std::max(rounds, 3),
          [&](int) {
            PeakMemory mem(parallel.pid);
            auto t = Clock::now();
            json assets = parallel.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"];
            clipsOurs = parallel.job("/remove/silence/detect-silence",
                                     {{"assetId", assets[0]["id"]}, {"soundtrackIndex", 0}, {"args", detectArgs}})["clips"];
            double took = seconds(t);
            copyPath = assets[0]["audioCaches"][0]["absPath"];
            peak = std::max(peak, mem.peakKb());
            procs = std::max(procs, mem.peakProcesses());
            return took;
          },
          [&](int) {
            auto t = Clock::now();
            ffmpeg({"-i", src, "-af", "silencedetect=n=-40.000000dB:d=0.500000", "-f", "null", "-"});
            return seconds(t);
          },
          "ours / bare detection");
      // The old way of the same import: a copy, a PCM file of it, audiowaveform over the file, then detection.
      Best oldWay = sideBySide(
          1,
          [&](int) {
            auto t = Clock::now();
            json assets = serial.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"];
            // Without its level index this service runs the detector: its clip list is the reference.
            const std::string copy = assets[0]["audioCaches"][0]["absPath"];
            stdfs::remove(copy.substr(0, copy.rfind('.')) + ".levels");
            clipsSerial = serial.job("/remove/silence/detect-silence",
                                     {{"assetId", assets[0]["id"]}, {"soundtrackIndex", 0}, {"args", detectArgs}})["clips"];
            return seconds(t);
          },
          [&](int) {
            const std::string bare = work + "/bare-import";
            stdfs::create_directories(bare);
            auto t = Clock::now();
            run({"ffprobe", "-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", src});
            ffmpeg({"-i", src, "-map", "0:a:0", "-vn", "-c:a", "copy", bare + "/copy.m4a", "-y"});
            ffmpeg({"-i", bare + "/copy.m4a", "-vn", "-c:a", "pcm_s16le", bare + "/copy.wav", "-y"});
            run({aw, "-i", bare + "/copy.wav", "-o", bare + "/copy.dat", "-b", "8", "-z", "256"});
            ffmpeg({"-i", bare + "/copy.m4a", "-af", "silencedetect=n=-40.000000dB:d=0.500000", "-f", "null", "-"});
            double took = seconds(t);
            stdfs::remove_all(bare);
            return took;
          },
          "one run at a time / the old commands");
      // The waveform data made the old way from the service's own copy.
      const std::string ref = work + "/reference";
      stdfs::create_directories(ref);
      ffmpeg({"-v", "error", "-i", copyPath, "-vn", "-c:a", "pcm_s16le", ref + "/copy.wav", "-y"});
      run({aw, "-i", ref + "/copy.wav", "-o", ref + "/copy.dat", "-b", "8", "-z", "256"});
      const std::string dat = copyPath.substr(0, copyPath.rfind('.')) + ".dat";
      const bool sameDat = slurp(dat) == slurp(ref + "/copy.dat");
      stdfs::remove_all(ref);
      const bool sameClips = clipsOurs == clipsSerial;
      std::printf("  %zu clips; waveform data %s the file-based data; clip list %s the single run's\n", clipsOurs.size(),
                  sameDat ? "byte-identical to" : "DIFFERS from", sameClips ? "equal to" : "DIFFERENT from");
      std::printf("  peak memory of vellmark and its children: %.1f MB (%d processes at most)\n", peak / 1024.0, procs);
      // The level index written beside the copy, per hour of audio.
      const std::string levels = copyPath.substr(0, copyPath.rfind('.')) + ".levels";
      const double levelsMB = stdfs::exists(levels) ? stdfs::file_size(levels) / 1e6 : 0;
      std::printf("  level index: %.1f MB (%.1f MB per hour of audio)\n", levelsMB, levelsMB / (importMinutes / 60));
      row("import+detect (AAC)", vsBare.a, vsBare.b, "bare detect", "<= 0.7",
          std::string(sameDat ? ".dat same" : ".dat DIFF") + (sameClips ? ", clips same" : ", clips DIFF"),
          vsBare.medianRatio());

      // A second detection of the imported record with other settings, against a bare detection with them.
      const json otherArgs = {{"level", -33}, {"paddingLeft", 0.05}, {"paddingRight", 0.2},
                              {"minSilenceDuration", 0.8}, {"onlyTrimEnds", false}};
      const std::string idP = parallel.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"][0]["id"];
      json second;
      Best again = sideBySide(
          std::max(rounds, 3),
          [&](int) {
            auto t = Clock::now();
            second = parallel.job("/remove/silence/detect-silence",
                                  {{"assetId", idP}, {"soundtrackIndex", 0}, {"args", otherArgs}})["clips"];
            return seconds(t);
          },
          [&](int) {
            auto t = Clock::now();
            ffmpeg({"-i", src, "-af", "silencedetect=n=-33.000000dB:d=0.800000", "-f", "null", "-"});
            return seconds(t);
          },
          "second detection / bare detection");
      // The same settings through the serial service without its index: the detector's answer.
      json assetsS = serial.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"];
      const std::string copyS = assetsS[0]["audioCaches"][0]["absPath"];
      stdfs::remove(copyS.substr(0, copyS.rfind('.')) + ".levels");
      const json secondRef = serial.job("/remove/silence/detect-silence",
                                        {{"assetId", assetsS[0]["id"]}, {"soundtrackIndex", 0}, {"args", otherArgs}})["clips"];
      const bool sameSecond = second == secondRef;
      std::printf("  second detection: %zu clips, %s the detector's\n", second.size(),
                  sameSecond ? "equal to" : "DIFFERENT from");
      row("  second detection", again.a, again.b, "bare detect", "<= 0.1", sameSecond ? "clips same" : "clips DIFF",
          again.medianRatio());
      if (!sameSecond) status = 1;
      row("  one at a time / old cmds", oldWay.a, oldWay.b, "old commands", "-", "");
      if (!sameDat || !sameClips) status = 1;
      stdfs::remove(src);
    }

    // ---- detection of a long PCM copy: in parts across cores ---------------------------
    if (sectionWanted("pcm")) {
      const std::string src = work + "/speech-long.wav";
      speech(importMinutes, src, {"-c:a", "pcm_s16le"});
      std::printf("\n== detection of %.0f min of 16-bit PCM (%.0f MB): in parts against one run\n", importMinutes,
                  stdfs::file_size(src) / 1e6);
      const std::string idP = parallel.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"][0]["id"];
      const std::string idS = serial.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"][0]["id"];
      json clipsP, clipsS;
      Best parts = sideBySide(
          rounds,
          [&](int) {
            auto t = Clock::now();
            clipsP = parallel.job("/remove/silence/detect-silence",
                                  {{"assetId", idP}, {"soundtrackIndex", 0}, {"args", detectArgs}})["clips"];
            return seconds(t);
          },
          [&](int) {
            auto t = Clock::now();
            clipsS = serial.job("/remove/silence/detect-silence",
                                {{"assetId", idS}, {"soundtrackIndex", 0}, {"args", detectArgs}})["clips"];
            return seconds(t);
          },
          "in parts / one run");
      const bool same = clipsP == clipsS;
      std::printf("  %zu clips; clip list %s\n", clipsP.size(), same ? "equal" : "DIFFERENT");
      row("detect in parts (PCM)", parts.a, parts.b, "one run", "-", same ? "clips same" : "clips DIFF");
      if (!same) status = 1;
      stdfs::remove(src);
    }

    // ---- clip delivery of a 30-minute recording ----------------------------------------
    if (sectionWanted("clips")) {
      const std::string src = work + "/speech-clips.m4a";
      speech(clipsMinutes, src, {"-c:a", "aac", "-b:a", "96k"});
      const std::string idP = parallel.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"][0]["id"];
      const std::string idS = serial.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"][0]["id"];
      const json clips = parallel.job("/remove/silence/detect-silence",
                                      {{"assetId", idP}, {"soundtrackIndex", 0}, {"args", detectArgs}})["clips"];
      const size_t kept = keptSpans(clips).size();
      std::printf("\n== deliver-clips: %.0f min of mono AAC, %zu kept clips\n", clipsMinutes, kept);
      long peak = 0;
      int procs = 0;
      std::string outP, outS;
      Best d = sideBySide(
          rounds,
          [&](int r) {
            outP = work + "/clips-parallel-" + std::to_string(r);
            PeakMemory mem(parallel.pid);
            auto t = Clock::now();
            parallel.job("/remove/silence/deliver-clips",
                         {{"outputDirPath", outP}, {"assetId", idP}, {"clips", clips}, {"flat", true}});
            peak = std::max(peak, mem.peakKb());
            procs = std::max(procs, mem.peakProcesses());
            return seconds(t);
          },
          [&](int r) {
            outS = work + "/clips-serial-" + std::to_string(r);
            auto t = Clock::now();
            serial.job("/remove/silence/deliver-clips",
                       {{"outputDirPath", outS}, {"assetId", idS}, {"clips", clips}, {"flat", true}});
            return seconds(t);
          },
          "parallel / one after another");
      // Byte for byte, file by file (the names follow the same numbering).
      auto listing = [](const std::string& dir) {
        std::vector<std::string> names;
        for (auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
      };
      const auto namesP = listing(outP), namesS = listing(outS);
      bool same = namesP.size() == kept && namesP.size() == namesS.size();
      for (size_t i = 0; same && i < namesP.size(); ++i) {
        // Each service names its files after its own record, "speech-clips_<n>.m4a".
        same = namesP[i] == namesS[i] && slurp(outP + "/" + namesP[i]) == slurp(outS + "/" + namesS[i]);
      }
      std::printf("  %zu files; %s\n", namesP.size(), same ? "byte-identical" : "DIFFERENT");
      std::printf("  peak memory of vellmark and its children: %.1f MB (%d processes at most)\n", peak / 1024.0, procs);
      row("deliver-clips", d.a, d.b, "one at a time", "<= 0.1", same ? "files same" : "files DIFF", d.medianRatio());
      if (!same) status = 1;
    }

    // ---- joined delivery (accurate and rough) of a talking head ------------------------
    if (sectionWanted("media")) {
      // A talking head stand-in: a moving picture at 640x360 (x264's default key
      // frame interval) over longer bursts of speech, so that about 70 clips stay.
      const std::string talk = work + "/talk-minute.wav";
      ffmpeg({"-v", "error", "-f", "lavfi", "-i", "aevalsrc=exprs='" + speechExpression(3.0, 9.0, 777) + "':s=44100:d=60",
              "-c:a", "pcm_s16le", talk, "-y"});
      const std::string src = work + "/talking-head.mp4";
      auto made = Clock::now();
      ffmpeg({"-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-stream_loop", "-1", "-i", talk,
              "-t", sixDecimals(videoMinutes * 60), "-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset",
              "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", src, "-y"});
      stdfs::remove(talk);
      const std::string idP = parallel.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"][0]["id"];
      const std::string idS = serial.job("/remove/silence/create-assets", {{"paths", {src}}})["assets"][0]["id"];
      const json clips = parallel.job("/remove/silence/detect-silence",
                                      {{"assetId", idP}, {"soundtrackIndex", 0}, {"args", detectArgs}})["clips"];
      const auto spans = keptSpans(clips);
      double keptSeconds = 0;
      for (auto [a, b] : spans) keptSeconds += b - a;
      std::printf("\n== joined deliver-media: %.0f min of 640x360 H.264 + AAC at 25 fps (made in %.0f s), %zu kept "
                  "clips, %.2f s kept (%.0f frames)\n",
                  videoMinutes, seconds(made), spans.size(), keptSeconds, keptSeconds * 25);
      // One bare render of the same kept spans: one decode, one encode, the same encoder settings.
      std::string pick;
      for (auto [a, b] : spans) {
        if (!pick.empty()) pick += '+';
        pick += "between(t," + sixDecimals(a) + "," + sixDecimals(b) + ")";
      }
      const std::string bareOut = work + "/bare-render.mp4";
      auto bare = [&](int) {
        auto t = Clock::now();
        ffmpeg({"-v", "error", "-i", src, "-vf", "select='" + pick + "',setpts=N/FRAME_RATE/TB", "-af",
                "aselect='" + pick + "',asetpts=N/SR/TB", "-c:v", "libx264", "-crf", "17", "-c:a", "aac", bareOut,
                "-y"});
        return seconds(t);
      };
      auto only = [](const std::string& dir) {
        for (auto& e : stdfs::directory_iterator(dir)) return e.path().string();
        return std::string();
      };
      // Frames of the result whose picture equals the frame before it (duplicates
      // that a frame-rate conversion pads with), and the picture and sound lengths.
      auto facts = [&](const std::string& file) {
        auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-i", file, "-map", "0:v:0", "-f", "framemd5", "-"}});
        int frames = 0, dups = 0;
        std::string previous;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
          if (line.empty() || line[0] == '#') continue;
          const std::string hash = line.substr(line.rfind(',') + 1);
          if (hash == previous) ++dups;
          previous = hash;
          ++frames;
        }
        auto p = vmtest::Probe(file);
        std::printf("    %d frames (%d duplicates of the frame before), picture %.3f s, sound %.3f s, file %.3f s; "
                    "kept total %.3f s\n",
                    frames, dups, p.videoDuration, p.audioDuration, p.duration, keptSeconds);
        return dups;
      };
      for (bool accurate : {true, false}) {
        const char* mode = accurate ? "accurate" : "rough";
        long peak = 0;
        int procs = 0;
        std::string outP, outS;
        auto deliver = [&](Service& service, const std::string& id, const std::string& out) {
          stdfs::remove_all(out);
          auto t = Clock::now();
          service.job("/remove/silence/deliver-media",
                      {{"outputDirPath", out}, {"assetId", id}, {"clips", clips}, {"accurate", accurate}});
          return seconds(t);
        };
        std::printf("  -- %s\n", mode);
        Best vsBare = sideBySide(
            rounds,
            [&](int) {
              outP = work + "/media-parallel-" + mode;
              PeakMemory mem(parallel.pid);
              double took = deliver(parallel, idP, outP);
              peak = std::max(peak, mem.peakKb());
              procs = std::max(procs, mem.peakProcesses());
              return took;
            },
            bare, "ours / one bare render");
        // The same service held to one run at a time (SILENCE_BENCH_MEDIA_SERIAL=1):
        // the result must not depend on how many runs are allowed at once.
        const bool serialToo = std::getenv("SILENCE_BENCH_MEDIA_SERIAL") != nullptr;
        Best vsSerial;
        bool same = true;
        const std::string fileP = only(outP);
        if (serialToo) {
          vsSerial = sideBySide(
              1, [&](int) { return deliver(parallel, idP, outP); },
              [&](int) {
                outS = work + "/media-serial-" + mode;
                return deliver(serial, idS, outS);
              },
              "ours / one run at a time");
          const std::string fileS = only(outS);
          same = !fileP.empty() && slurp(fileP) == slurp(fileS);
          std::printf("  joined result %s the one-run-at-a-time result (%.1f MB)\n",
                      same ? "byte-identical to" : "DIFFERS from", fileP.empty() ? 0.0 : stdfs::file_size(fileP) / 1e6);
        }
        const int dups = facts(fileP);
        std::printf("  peak memory of vellmark and its children: %.1f MB (%d processes at most)\n", peak / 1024.0, procs);
        row(std::string("deliver-media ") + mode, vsBare.a, vsBare.b, "bare render", "<= 1.0",
            std::string(serialToo ? (same ? "result same, " : "result DIFF, ") : "") + std::to_string(dups) +
                " dup frames");
        if (serialToo) row("  ours / one at a time", vsSerial.a, vsSerial.b, "one at a time", "-", "");
        if (!same) status = 1;
      }
      stdfs::remove(src);
    }

    std::printf("\nbest of %d round(s); load average at the end: %.2f\n", rounds, loadAverage());
    std::printf("%-28s %9s %9s %-14s %7s %7s %8s  %s\n", "step", "ours s", "other s", "other", "ratio", "median",
                "target", "results");
    for (const auto& r : g_rows) {
      std::printf("%-28s %9.2f %9.2f %-14s %7.3f %7.3f %8s  %s\n", r.name.c_str(), r.ours, r.other,
                  r.otherName.c_str(), r.ours / r.other, r.median, r.target.c_str(), r.check.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "silence_bench: %s\n", e.what());
    status = 1;
  }
  parallel.stop();
  serial.stop();
  if (!std::getenv("BENCH_KEEP")) {
    std::error_code ec;
    stdfs::remove_all(work, ec);
  }
  return status;
}
