// Test support for the deliveries end to end: the real vellmark, started in a
// temporary TMPDIR and HOME with ffmpeg and ffprobe beside it, answering jobs
// over WebSocket; media made with ffmpeg and results read with ffprobe.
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
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "process/process.hpp"

namespace deliverytest {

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

// What ffprobe says about a result.
struct Probed {
  bool ok = false;
  int64_t width = 0, height = 0;
  double duration = 0;
  bool hasAudio = false;
  int videoStreams = 0;
};

inline Probed probe(const std::string& path) {
  Probed p;
  auto r = process::run({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_type,width,height:format=duration", "-of", "json", path}});
  if (!r.ok()) return p;
  auto j = json::parse(r.out, nullptr, false);
  if (j.is_discarded()) return p;
  for (const auto& s : j.value("streams", json::array())) {
    if (s.value("codec_type", "") == "video") {
      ++p.videoStreams;
      p.width = s.value("width", 0);
      p.height = s.value("height", 0);
    }
    if (s.value("codec_type", "") == "audio") p.hasAudio = true;
  }
  p.duration = std::stod(j["format"].value("duration", "0"));
  p.ok = p.videoStreams > 0;
  return p;
}

// One RGB pixel of the first frame of a video or picture.
struct Rgb {
  int r = -1, g = -1, b = -1;
};
inline Rgb pixel(const std::string& path, int x, int y) {
  auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-vf",
                                  "format=rgb24,crop=1:1:" + std::to_string(x) + ":" + std::to_string(y), "-frames:v", "1", "-f",
                                  "rawvideo", "-pix_fmt", "rgb24", "-"}});
  if (!r.ok() || r.out.size() < 3) return {};
  auto u = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(r.out[i])); };
  return {u(0), u(1), u(2)};
}

// The files directly in a folder, by name.
inline std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One running service for a whole suite.
struct Service {
  std::string root;  // temporary folder: bin/, tmp/, home/, media/, out/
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
    std::string tmpl = (stdfs::temp_directory_path() / "deliver-ws-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (auto d : {"bin", "tmp", "home", "media", "out"}) stdfs::create_directories(root + "/" + d);
    stdfs::copy_file(exe, root + "/bin/vellmark");
    for (auto tool : {"ffmpeg", "ffprobe"}) {
      std::string found = process::find_program(tool);
      if (found.empty()) {
        ADD_FAILURE() << tool << " not found";
        return false;
      }
      stdfs::create_symlink(found, root + "/bin/" + tool);
    }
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

  // Opens a job on `route`, sends the request and returns every frame until the service closes.
  std::vector<std::string> job(const std::string& route, const std::string& request) {
    asio::io_context io;
    tcp::resolver resolver(io);
    websocket::stream<tcp::socket> ws(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    ws.handshake("127.0.0.1:" + port, route);
    ws.text(true);
    ws.write(asio::buffer(request));
    std::vector<std::string> frames;
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) break;  // the service closes the connection without a closing handshake
      frames.push_back(beast::buffers_to_string(buf.data()));
    }
    return frames;
  }

  // The last event of a job.
  json last(const std::string& route, const json& request) {
    auto frames = job(route, request.dump());
    EXPECT_FALSE(frames.empty()) << route;
    return frames.empty() ? json() : json::parse(frames.back(), nullptr, false);
  }

  // Imports one file through an import route and returns the new record's id.
  std::string import(const std::string& route, const std::string& path) {
    auto j = last(route, json{{"paths", {path}}});
    if (j.value("event", "") != "success" || j["payload"]["assets"].empty()) {
      ADD_FAILURE() << "import of " << path << " failed: " << j.dump();
      return {};
    }
    return j["payload"]["assets"][0]["id"];
  }

  std::string media(const std::string& rel) const { return root + "/media/" + rel; }
  // A fresh output folder.
  std::string out(const std::string& name) const {
    std::string dir = root + "/out/" + name;
    stdfs::create_directories(dir);
    return dir;
  }
};

}  // namespace deliverytest
