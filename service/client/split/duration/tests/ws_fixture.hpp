// Test support for the split and random-join jobs end to end: the real
// vellmark, started in a temporary TMPDIR and HOME with ffprobe beside it and,
// as its ffmpeg, a small script that logs every run and hands over to the real
// ffmpeg (so a test can tell that a job ran none). Media are made with ffmpeg
// and results read with ffprobe.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/vellmark_test.hpp"

namespace jobtest {

using nlohmann::json;

// Runs ffmpeg quietly; a failure fails the test.
inline void ffmpeg(std::vector<std::string> args) { EXPECT_TRUE(vmtest::Ffmpeg(args)); }

// A 64x64 test picture of `seconds` at 25 frames per second, with a tone
// unless `silent`.
inline void makeVideo(const std::string& path, double seconds, bool silent = false, int tone = 440) {
  vmtest::MakeVideo(path, {.seconds = seconds, .rate = 25, .audio = !silent, .tone = tone, .audioBitrate = "64k"});
}

// What ffprobe says about a result; `ok` when it gave a positive duration.
struct Probed : vmtest::Probed {
  bool ok = false;
};

inline Probed probe(const std::string& path) {
  Probed p{vmtest::Probe(path)};
  p.ok = p.duration > 0;
  return p;
}

// The names directly in a folder, sorted.
inline std::vector<std::string> listing(const std::string& dir) { return vmtest::Listing(dir); }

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

// One running service for a whole suite, its ffmpeg logging every run
// (root: bin/, tmp/, home/, media/, out/, ffmpeg.log).
struct Service : vmtest::SuiteService {
  bool start() { return SuiteService::start({.name = "job-ws", .logFfmpegRuns = true}); }

  // Opens a job on `route`, sends the request and returns every event until the service closes.
  Events job(const std::string& route, const json& request) { return {vmtest::RunJobEvents(port, route, request)}; }
};

}  // namespace jobtest
