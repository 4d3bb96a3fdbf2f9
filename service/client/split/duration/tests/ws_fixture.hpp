// Test support for the split and random-join jobs end to end: the real
// vellmark, started in a temporary TMPDIR and HOME with ffprobe beside it and,
// as its ffmpeg, a small script that logs every run and hands over to the real
// ffmpeg (so a test can tell that a job ran none). Media are made with ffmpeg
// and results read with ffprobe.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process/process.hpp"

namespace jobtest {

namespace stdfs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using nlohmann::json;
using tcp = asio::ip::tcp;

// Runs ffmpeg quietly; a failure fails the test.
inline void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run({.argv = argv});
  ASSERT_TRUE(r.ok()) << r.err;
}

// A 64x64 test picture of `seconds` at 25 frames per second, with a tone
// unless `silent`.
inline void makeVideo(const std::string& path, double seconds, bool silent = false, int tone = 440) {
  const std::string t = std::to_string(seconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=" + t};
  if (!silent) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(tone) + ":duration=" + t,
                             "-c:a", "aac", "-b:a", "64k"});
  }
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
  ffmpeg(args);
}

// What ffprobe says about a result.
struct Probed {
  bool ok = false;
  double duration = 0;       // container
  double audioDuration = 0;  // first audio stream, 0 without one
  bool hasAudio = false;
  int videoStreams = 0;
};

inline Probed probe(const std::string& path) {
  Probed p;
  auto r = process::run({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_type,duration:format=duration", "-of", "json", path}});
  if (!r.ok()) return p;
  auto j = json::parse(r.out, nullptr, false);
  if (j.is_discarded()) return p;
  for (const auto& s : j.value("streams", json::array())) {
    if (s.value("codec_type", "") == "video") ++p.videoStreams;
    if (s.value("codec_type", "") == "audio" && !p.hasAudio) {
      p.hasAudio = true;
      p.audioDuration = std::stod(s.value("duration", "0"));
    }
  }
  p.duration = std::stod(j["format"].value("duration", "0"));
  p.ok = p.duration > 0;
  return p;
}

// The names directly in a folder, sorted.
inline std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The events of one job, parsed.
struct Events {
  std::vector<json> all;
  const json& last() const {
    static const json none;
    return all.empty() ? none : all.back();
  }
  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& e : all) {
      if (e.value("event", "") == "progress") out.push_back(e["payload"]);
    }
    return out;
  }
  bool success() const { return last().value("event", "") == "success"; }
  std::string outputPath() const { return success() ? last()["payload"].value("outputPath", "") : ""; }
  std::string error() const {
    if (last().value("event", "") != "error") return {};
    const json& p = last()["payload"];
    return p.contains("message") ? p.value("message", "") : p.value("name", "");
  }
};

// One running service for a whole suite.
struct Service {
  std::string root;  // temporary folder: bin/, tmp/, home/, media/, out/, ffmpeg.log
  std::string port;
  std::thread runner;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> err_lines;
  bool ended = false;

  bool start() {
    const char* build = std::getenv("MORVANE_BUILD_DIR");
    std::string exe = std::string(build ? build : ".") + "/vellmark";
    if (!stdfs::exists(exe)) {
      ADD_FAILURE() << "vellmark is not built: " << exe;
      return false;
    }
    std::string tmpl = (stdfs::temp_directory_path() / "job-ws-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (auto d : {"bin", "tmp", "home", "media", "out"}) stdfs::create_directories(root + "/" + d);
    stdfs::copy_file(exe, root + "/bin/vellmark");
    std::string ffprobe = process::find_program("ffprobe");
    std::string realFFmpeg = process::find_program("ffmpeg");
    if (ffprobe.empty() || realFFmpeg.empty()) {
      ADD_FAILURE() << "ffmpeg or ffprobe not found";
      return false;
    }
    stdfs::create_symlink(ffprobe, root + "/bin/ffprobe");
    {
      std::ofstream script(root + "/bin/ffmpeg");
      script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << root << "/ffmpeg.log'\nexec '" << realFFmpeg
             << "' \"$@\"\n";
    }
    stdfs::permissions(root + "/bin/ffmpeg", stdfs::perms::owner_all);
    runner = std::thread([this] {
      process::Options o;
      o.argv = {root + "/bin/vellmark", "i"};
      o.env = {"TMPDIR=" + root + "/tmp", "HOME=" + root + "/home", "XDG_CACHE_HOME=" + root + "/home/.cache"};
      o.on_stdout_line = [this](std::string_view line) {
        std::lock_guard lock(mu);
        if (line.starts_with("Running on ")) port = std::string(line.substr(line.rfind(':') + 1));
        cv.notify_all();
      };
      o.on_stderr_line = [this](std::string_view line) {
        std::lock_guard lock(mu);
        err_lines.emplace_back(line);
      };
      process::run(o);
      std::lock_guard lock(mu);
      ended = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [this] { return !port.empty() || ended; });
    if (port.empty()) {
      std::string all;
      for (auto& l : err_lines) all += l + "\n";
      ADD_FAILURE() << "service did not start: " << all;
      return false;
    }
    return true;
  }

  void stop() {
    process::kill_all_children();
    if (runner.joinable()) runner.join();
    std::error_code ec;
    if (!root.empty()) stdfs::remove_all(root, ec);
  }

  // The number of ffmpeg runs so far.
  size_t ffmpegRuns() const {
    std::ifstream in(root + "/ffmpeg.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Opens a job on `route`, sends the request and returns every event until the service closes.
  Events job(const std::string& route, const json& request) {
    asio::io_context io;
    tcp::resolver resolver(io);
    websocket::stream<tcp::socket> ws(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    ws.handshake("127.0.0.1:" + port, route);
    ws.text(true);
    ws.write(asio::buffer(request.dump()));
    Events events;
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) break;  // the service closes the connection without a closing handshake
      events.all.push_back(json::parse(beast::buffers_to_string(buf.data()), nullptr, false));
    }
    return events;
  }

  // Imports one file through an import route and returns the new record's id.
  std::string import(const std::string& route, const std::string& path) {
    auto events = job(route, json{{"paths", {path}}});
    if (!events.success() || events.last()["payload"]["assets"].empty()) {
      ADD_FAILURE() << "import of " << path << " failed: " << events.last().dump();
      return {};
    }
    return events.last()["payload"]["assets"][0]["id"];
  }

  std::string media(const std::string& rel) const { return root + "/media/" + rel; }
  // A fresh output folder.
  std::string out(const std::string& name) const {
    std::string dir = root + "/out/" + name;
    stdfs::create_directories(dir);
    return dir;
  }
};

}  // namespace jobtest
