// The four routes that render a whole file (frame size, soundtrack, timed
// text, video on picture) end to end, over media as recorders write them
// (H.264 with B-frames): a 60 fps MOV, a 59.94 fps camera .mts with AC-3
// sound, a phone clip that halves its rate for a long stretch, and a screen
// recording that idles at one frame a second before it runs at 30 (in MP4 and
// in MKV, and one that idles for most of its length), a capture that hands on
// each second's frames in one burst 2 ms apart, and a 30 fps clip with a
// hiccup of 16 frames 0.1 ms apart. Every frame carries its number; the results are read back frame by
// frame against the source: every frame of the source is shown (but those it
// shows for less than a frame of the result, which may fall between them), in
// order, in time, from the first frame of the result on, and the result holds
// no more frames than its length at its rate. The video is laid on a still picture and
// on an animated one, whose frames must come at their own times from the
// video's first frame on, its last held to the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "service/client/modify/dimension/tests/service_fixture.hpp"
#include "service/client/overlay/text_shape/tests/font_store.hpp"

namespace {

using namespace deliverytest;

const std::vector<std::string> kRecorderVideo = {"-c:v", "libx264", "-preset", "medium", "-pix_fmt", "yuv420p"};

struct Source {
  std::string name;  // file name
  vmtest::NumberedSpec spec;
  vmtest::UnevenPicture uneven;
  int rate = 0;  // the result's frames per second
  vmtest::RetimedPicture retimed = {};  // frames at times of their own (with `uneven` even)
};

// gtest names a case by its file.
void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

std::vector<Source> sources() {
  vmtest::NumberedSpec base{.seconds = 2, .rate = "60", .videoCodec = kRecorderVideo};
  std::vector<Source> all;
  all.push_back({"camera60.mov", base, {}, 60});
  vmtest::NumberedSpec mts = base;
  mts.rate = "60000/1001";
  mts.audioCodec = {"-c:a", "ac3", "-b:a", "192k"};
  all.push_back({"camera5994.mts", mts, {}, 60});
  // 30 fps with 15 fps from 1 s to 4 s (an average of 21: made at 20, a third
  // of its frames were lost), its sound 0.2 s late.
  vmtest::NumberedSpec phone{.seconds = 5, .rate = "30", .audioStart = 0.2, .videoCodec = kRecorderVideo};
  all.push_back({"phone.mp4", phone, {.slower = {{1, 4, 2}}}, 30});
  // One frame a second for 3 s, then 30 fps for 3 s (an average of 15.5: made
  // at 15, every second frame of the active part was lost). MKV gives an
  // average of 30 for the same streams.
  vmtest::NumberedSpec screen{.seconds = 6, .rate = "30", .videoCodec = kRecorderVideo};
  all.push_back({"screen.mp4", screen, {.slower = {{0, 3, 30}}}, 30});
  all.push_back({"screen.mkv", screen, {.slower = {{0, 3, 30}}}, 30});
  // One frame a second for 5 s, then 30 fps for 1 s: slow on average (5.8),
  // made at 25 a second, every sixth frame of the active second was lost.
  screen.seconds = 6;
  all.push_back({"idle.mp4", screen, {.slower = {{0, 5, 30}}}, 30});
  // A capture that hands on each second's 30 frames at once, 2 ms apart, for
  // 5 s, each burst's last frame held to the next burst, then runs evenly at
  // 30 fps for its last second (once made at 500 fps).
  vmtest::NumberedSpec bursts{.seconds = 6, .rate = "30", .videoCodec = kRecorderVideo};
  Source burst{"bursts.mp4", bursts, {}, 30};
  for (int second = 0; second < 5; ++second) burst.retimed.runs.push_back({30 * second, 1.0 * second, 0.002});
  burst.retimed.runs.push_back({150, 5, 1 / 30.0});
  all.push_back(burst);
  // 30 fps with a hiccup of 16 frames 0.1 ms apart at 2 s (once made at 9999
  // fps); frames numbered for 4.5 s, shown in 4 s.
  vmtest::NumberedSpec hiccups{.seconds = 4.5, .soundSeconds = 4, .rate = "30", .videoCodec = kRecorderVideo};
  Source hiccup{"hiccup.mp4", hiccups, {}, 30};
  hiccup.retimed.runs = {{0, 0, 1 / 30.0}, {60, 2, 0.0001}, {76, 2.0015 + 1 / 30.0, 1 / 30.0}};
  all.push_back(hiccup);
  return all;
}

struct Route {
  std::string name;
  std::string importRoute;
  int frameWidth = 320, frameHeight = 180;  // the result's frame; the source's picture at its top left
  std::string picture = {};                 // the background picture of a video laid on one
};

// The animated background: one frame of each colour (each of its own grey), in turn.
const std::vector<std::string> kBackdropColors = {"black", "red", "lime", "white"};
constexpr double kBackdropFrameSeconds = 0.4;

const std::vector<Route> kRoutes = {
    {"frame size", "/modify/dimension/create-assets"},
    {"soundtrack", "/mux/soundtrack/create-assets"},
    {"timed text", "/overlay/text-shape/create-assets"},
    {"video on picture", "/overlay/video-on-image/create-assets", 480, 270, "backdrop.png"},
    {"video on animated picture", "/overlay/video-on-image/create-assets", 480, 270, "backdrop.gif"},
};

// The request of a route that renders the whole record `id` into `dir`,
// leaving the top band of frame numbers as it is.
json requestOf(const Route& r, const std::string& id, const std::string& dir, const std::string& picture) {
  json req = {{"outputDirPath", dir}, {"assetId", id}};
  if (r.name == "frame size") {
    req.update({{"width", r.frameWidth}, {"height", r.frameHeight}});
  } else if (r.name == "soundtrack") {
    req.update({{"muteOriginal", true}});
  } else if (r.name == "timed text") {
    req.update({{"variantGroupName", "A"},
                {"textItems",
                 json::array({{{"x", 16},          {"y", 96},           {"fontFamily", "思源黑体 CN"},
                               {"fontSize", 20},   {"fontWeight", 400},  {"fill", "#ffffff"},
                               {"stroke", 0},      {"strokeFill", "#000000"}, {"text", "HI"},
                               {"textX", 20},      {"textY", 100},      {"align", "left"},
                               {"backgroundWidth", 0}, {"backgroundHeight", 0}, {"backgroundFill", "#000000"},
                               {"timeStart", 0.5}, {"timeEnd", 1.5}}})}});
  } else {
    req.update({{"width", r.frameWidth}, {"height", r.frameHeight}, {"imagePath", picture}, {"videoWidth", 320},
                {"videoHeight", 180}, {"videoX", 0}, {"videoY", 0}});
  }
  return req;
}

// One frame at a rate written "30" or "60000/1001".
double frameStep(const std::string& rate) {
  const auto slash = rate.find('/');
  const double num = std::stod(rate.substr(0, slash));
  const double den = slash == std::string::npos ? 1 : std::stod(rate.substr(slash + 1));
  return den / num;
}

// What a result shows against its source's frames.
struct Reading {
  size_t frames = 0, distinct = 0, repeats = 0, lost = 0;
  std::vector<double> times;  // of the result's frames, from the container's start
};

// Checks that `result` shows every frame of the source once in each of its
// steady stretches (frames of slower stretches held), in order and in time;
// the source's picture lasts `seconds` by its container.
Reading ExpectEveryFrameShown(const std::string& result, const Route& route, const Source& s,
                              const vmtest::StartTimes& sourceStarts, double seconds) {
  Reading got;
  const double d = frameStep(s.spec.rate);
  const double step = 1.0 / s.rate;
  // The source's frames by number and the times they come at.
  std::vector<int> kept;
  std::vector<double> at;
  for (int n = 0; n * d < s.spec.seconds - 1e-9; ++n) {
    if (!s.uneven.keeps(n, d)) continue;
    kept.push_back(n);
    at.push_back(s.retimed.runs.empty() ? n * d : s.retimed.time(n) - s.retimed.time(0));
  }
  // Frames the source shows for less than a frame of the result (those of a
  // burst but its last, less the rounding of a millisecond clock) may fall
  // between the result's frames; all others must be shown.
  std::vector<int> due;
  for (size_t i = 0; i < kept.size(); ++i) {
    const double next = i + 1 < kept.size() ? at[i + 1] : seconds;
    if (next - at[i] >= step - 0.0015) due.push_back(kept[i]);
  }
  const double videoOffset = sourceStarts.video - sourceStarts.format;
  std::string error;
  const auto frames = vmtest::ReadTimedFrameNumbers(result, route.frameWidth, route.frameHeight, &error);
  EXPECT_FALSE(frames.empty()) << error;
  if (frames.empty()) return got;
  got.frames = frames.size();
  for (const auto& f : frames) got.times.push_back(f.time);

  // The first frame of the result is the source's first: not the picture alone
  // (where the source opens with a burst, one of the burst's frames).
  if (due.front() == kept.front()) {
    EXPECT_EQ(frames.front().number, kept.front()) << "the result's first frame";
  } else {
    EXPECT_LE(frames.front().number, due.front()) << "the result's first frame";
  }
  // As many frames as the picture lasts at the result's rate: to the instant
  // of its last frame, which is shown.
  EXPECT_NEAR(static_cast<double>(frames.size()), std::round(at.back() * s.rate) + 1, 1.0) << "frames of the result";

  std::set<int> seen;
  int wrong = 0;
  std::string wrongSeen;
  for (size_t k = 0; k < frames.size(); ++k) {
    const int n = frames[k].number;
    const double t = frames[k].time;
    EXPECT_NEAR(t, frames.front().time + static_cast<double>(k) * step, 2e-3) << "frame " << k << " off the grid";
    if (k > 0 && n == frames[k - 1].number) ++got.repeats;
    if (k > 0) EXPECT_GE(n, frames[k - 1].number) << "frame " << k << " goes back";
    seen.insert(n);
    // The source shows frame n at some instant within a frame of the result's t.
    const auto it = std::lower_bound(kept.begin(), kept.end(), n);
    const bool isKept = it != kept.end() && *it == n;
    const size_t i = static_cast<size_t>(it - kept.begin());
    const double from = isKept ? videoOffset + at[i] : 0;
    const double to = !isKept || i + 1 == kept.size() ? 1e9 : videoOffset + at[i + 1];
    if (!isKept || from > t + step + 2e-3 || to < t - step - 2e-3) {
      if (++wrong <= 6) {
        wrongSeen += "\n  frame " + std::to_string(k) + " at " + std::to_string(t) + " s shows " + std::to_string(n) +
                     " (" + std::to_string(from) + " s in the source)";
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "frames out of time:" << wrongSeen;
  got.distinct = seen.size();
  std::string lostSeen;
  for (int n : due) {
    if (seen.count(n)) continue;
    if (++got.lost <= 8) lostSeen += " " + std::to_string(n);
  }
  EXPECT_EQ(got.lost, 0u) << "source frames never shown:" << lostSeen;
  // Frames of a stretch at the result's rate are each shown once: only the
  // frames of slower stretches (and a rate a little below the result's) repeat.
  size_t held = 0;
  for (size_t i = 0; i + 1 < kept.size(); ++i) {
    held += static_cast<size_t>(std::max(0L, std::lround((at[i + 1] - at[i]) / step) - 1));
  }
  const size_t slack = static_cast<size_t>(std::ceil(s.spec.seconds * std::abs(s.rate - 1 / d))) + 1;
  EXPECT_LE(got.repeats, held + slack) << "repeated frames";
  return got;
}

// Checks that the background of `result` (beside and below the video) plays
// the animated picture `picture` once from the video's first frame on: every
// frame shows the picture's frame of its instant (within half a frame of the
// result), never an earlier one than the frame before, the last held to the end.
void ExpectPicturePlays(const std::string& result, const std::string& picture, const Route& route,
                        const Source& s, const vmtest::StartTimes& sourceStarts, const Reading& read) {
  std::string error;
  // The grey of each of the picture's frames, read from the picture itself.
  const auto own = vmtest::GreyFrames(picture, 640, 360, &error);
  ASSERT_EQ(own.size(), kBackdropColors.size()) << error;
  std::vector<int> levels;
  for (const auto& f : own) levels.push_back(static_cast<unsigned char>(f[180 * 640 + 320]));
  const auto frames = vmtest::GreyFrames(result, route.frameWidth, route.frameHeight, &error);
  ASSERT_EQ(frames.size(), read.times.size()) << error;
  const double step = 1.0 / s.rate;
  const double pictureStart = sourceStarts.video - sourceStarts.format;
  const int last = static_cast<int>(levels.size()) - 1;
  const auto shownAt = [&](double t) {
    return std::clamp(static_cast<int>(std::floor((t - pictureStart) / kBackdropFrameSeconds)), 0, last);
  };
  int wrong = 0, previous = 0, changes = 0;
  std::string wrongSeen;
  for (size_t k = 0; k < frames.size(); ++k) {
    // The background's grey below the video, 5 x 5 pixels averaged.
    int sum = 0;
    for (int dy = -2; dy <= 2; ++dy) {
      for (int dx = -2; dx <= 2; ++dx) {
        sum += static_cast<unsigned char>(frames[k][static_cast<size_t>((220 + dy) * route.frameWidth + 400 + dx)]);
      }
    }
    const int grey = sum / 25;
    int got = -1;
    for (int i = 0; i <= last; ++i) {
      if (std::abs(grey - levels[static_cast<size_t>(i)]) <= 16) got = i;
    }
    const double t = read.times[k];
    const int lo = shownAt(t - step / 2 - 2e-3), hi = shownAt(t + step / 2 + 2e-3);
    if (got < lo || got > hi || got < previous) {
      if (++wrong <= 6) {
        wrongSeen += "\n  frame " + std::to_string(k) + " at " + std::to_string(t) + " s shows the picture's " +
                     std::to_string(got) + " (grey " + std::to_string(grey) + "), not " + std::to_string(lo) +
                     (hi != lo ? " to " + std::to_string(hi) : "");
      }
    }
    if (k > 0 && got != previous) ++changes;
    previous = std::max(got, 0);
  }
  EXPECT_EQ(wrong, 0) << "background frames out of time:" << wrongSeen;
  EXPECT_EQ(changes, last) << "the background changes once at each of the picture's frames";
  EXPECT_EQ(previous, last) << "the picture's last frame at the result's end";
}

fontstoretest::FontStore* g_store = nullptr;
vmtest::SuiteService* g_service = nullptr;

class WholeFileRender : public ::testing::TestWithParam<Source> {
 protected:
  static void SetUpTestSuite() {
    g_store = new fontstoretest::FontStore;
    g_store->put("SourceHanSansCN-Regular.otf", fontstoretest::readFile(fontstoretest::kDejaVuSans));
    g_service = new vmtest::SuiteService;
    g_service->start({.name = "whole-file",
                      .cacheDir = "cache",
                      .env = {"fontStoreURL=" + g_store->url(), "no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"}});
  }
  static void TearDownTestSuite() {
    g_service->stop();
    delete g_service;
    g_service = nullptr;
    delete g_store;
    g_store = nullptr;
  }
  void SetUp() override {
    if (g_service->port.empty()) GTEST_SKIP() << "service not running";
  }
};

TEST_P(WholeFileRender, EveryFrameOfTheSourceIsShownInTimeByEveryRoute) {
  const Source& s = GetParam();
  const std::string path = g_service->media(s.name);
  ASSERT_TRUE(!s.retimed.runs.empty() ? vmtest::MakeRetimedNumberedMedia(path, s.spec, s.retimed)
              : s.uneven.even()        ? vmtest::MakeNumberedMedia(path, s.spec)
                                       : vmtest::MakeUnevenNumberedMedia(path, s.spec, s.uneven));
  const vmtest::StartTimes starts = vmtest::ProbeStartTimes(path);
  ASSERT_TRUE(starts.ok);
  const double pictureSeconds = vmtest::Probe(path).videoDuration;
  ASSERT_TRUE(vmtest::MakePicture(g_service->media("backdrop.png"), "red", 640, 360));
  ASSERT_TRUE(vmtest::MakePlayingPicture(g_service->media("backdrop.gif"), kBackdropColors, kBackdropFrameSeconds,
                                         640, 360));
  int n = 0;
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.name + ", " + s.name);
    const std::string id = g_service->import(r.importRoute, path);
    ASSERT_FALSE(id.empty());
    const std::string dir = g_service->out("r" + std::to_string(n++));
    auto events = vmtest::RunJobEvents(g_service->port, [&] {
      if (r.name == "frame size") return "/modify/dimension/deliver-media";
      if (r.name == "soundtrack") return "/mux/soundtrack/deliver-media";
      if (r.name == "timed text") return "/overlay/text-shape/deliver-media";
      return "/overlay/video-on-image/deliver-media";
    }(), requestOf(r, id, dir, r.picture.empty() ? "" : g_service->media(r.picture)));
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().value("event", ""), "success") << events.back().dump();
    const std::string result = events.back()["payload"].value("outputPath", "");
    const Reading got = ExpectEveryFrameShown(result, r, s, starts, pictureSeconds);
    if (r.picture == "backdrop.gif") ExpectPicturePlays(result, g_service->media(r.picture), r, s, starts, got);
    std::cout << "[ reading  ] " << s.name << " by " << r.name << ": " << got.frames << " frames, " << got.distinct
              << " distinct, " << got.repeats << " repeated, " << got.lost << " lost\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Recorders, WholeFileRender, ::testing::ValuesIn(sources()),
                         [](const ::testing::TestParamInfo<Source>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
