// Test support for the deliveries end to end: the real vellmark, started in a
// temporary TMPDIR and HOME with ffmpeg and ffprobe beside it, answering jobs
// over WebSocket; media made with ffmpeg and results read with ffprobe.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/vellmark_test.hpp"

namespace deliverytest {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Runs ffmpeg quietly; a failure fails the test.
inline void ffmpeg(std::vector<std::string> args) { EXPECT_TRUE(vmtest::Ffmpeg(args)); }

// What ffprobe says about a result; `ok` when it holds a video stream.
struct Probed : vmtest::Probed {
  bool ok = false;
};

inline Probed probe(const std::string& path) {
  Probed p{vmtest::Probe(path)};
  p.ok = p.videoStreams > 0;
  return p;
}

// One RGB pixel of the first frame of a video or picture.
using vmtest::Rgb;
inline Rgb pixel(const std::string& path, int x, int y) { return vmtest::Pixel(path, x, y); }

// The files directly in a folder, by name.
inline std::vector<std::string> listing(const std::string& dir) { return vmtest::Listing(dir); }

// One running service for a whole suite (root: bin/, tmp/, home/, media/, out/).
struct Service : vmtest::SuiteService {
  bool start() { return SuiteService::start({.name = "deliver-ws"}); }

  // Opens a job on `route`, sends the request and returns every frame until the service closes.
  std::vector<std::string> job(const std::string& route, const std::string& request) {
    std::vector<std::string> frames;
    for (auto& f : vmtest::RunJob(port, route, request)) frames.push_back(std::move(f.data));
    return frames;
  }

  // The last event of a job.
  json last(const std::string& route, const json& request) {
    auto frames = job(route, request.dump());
    EXPECT_FALSE(frames.empty()) << route;
    return frames.empty() ? json() : json::parse(frames.back(), nullptr, false);
  }
};

}  // namespace deliverytest
