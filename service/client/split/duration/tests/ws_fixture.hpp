// Test support for the split and random-join jobs end to end: the real
// vellmark, started in a temporary TMPDIR and HOME with ffprobe beside it and,
// as its ffmpeg, a small script that logs every run and hands over to the real
// ffmpeg (so a test can tell that a job ran none). Media are made with ffmpeg
// and results read with ffprobe.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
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

// A suite whose tests share one running service; `Suite::makeMedia()` makes
// the suite's sources once the service runs. Tests are skipped when it did not start.
template <class Suite>
class ServiceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service;
    if (service_->start()) Suite::makeMedia();
  }
  static void TearDownTestSuite() {
    service_->stop();
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (service_->port.empty()) GTEST_SKIP() << "service not running";
  }

  // Imports through `route` (the split tool's by default); the record's id and duration.
  static std::pair<std::string, double> import(const std::string& path,
                                               const std::string& route = "/split/duration/create-assets") {
    json request = {{"paths", {path}}};
    if (route.starts_with("/split/")) request["importedAssetIds"] = json::array();
    const json asset = vmtest::ImportRecord(service_->port, route, request);
    if (asset.empty()) return {"", 0};
    return {asset.value("id", ""), asset["info"]["format"].value("duration", 0.0)};
  }

  // Spans of `step` over `length`, the last one ending at `length`, as the split page makes them.
  static json spans(double length, double step = 1) {
    json clips = json::array();
    for (double t = 0; t < length - 1e-6; t += step) clips.push_back({{"start", t}, {"end", std::min(t + step, length)}});
    return clips;
  }

  inline static Service* service_ = nullptr;
};

}  // namespace jobtest
