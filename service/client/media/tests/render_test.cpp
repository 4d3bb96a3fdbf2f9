// The one-pass joined render, measured on sources whose frames carry their
// numbers and whose sound carries beeps at known times: at every clip boundary
// the picture and the sound come from the asked source time within one frame,
// the result lasts the kept total within one frame, and no frame repeats.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process/process.hpp"
#include "service/client/media/cut.hpp"
#include "service/client/media/render.hpp"
#include "service/common/probe.hpp"
#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using common::Media;

namespace {

std::string g_dir;

constexpr double kFps = 30000.0 / 1001.0;
constexpr double kFrame = 1 / kFps;

Media probe(const std::string& path) {
  auto m = common::CreateMedia(path);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return m.ok() ? m.value() : Media{};
}

// Twelve clips over 8 s: lengths 0.3 to 0.8 s off the frame grid, gaps of 0
// to 0.4 s (two clips meet without a gap).
std::vector<media::AskedSpan> clipList() {
  const double lengths[] = {0.43, 0.61, 0.37, 0.52, 0.78, 0.33, 0.47, 0.69, 0.41, 0.55, 0.36, 0.64};
  const double gaps[] = {0.12, 0.27, 0.0, 0.19, 0.33, 0.08, 0.21, 0.38, 0.15, 0.0, 0.24, 0.11};
  std::vector<media::AskedSpan> spans;
  double t = 0;
  for (int i = 0; i < 12; ++i) {
    t += gaps[i];
    const double end = std::round((t + lengths[i]) * 1e6) / 1e6;
    spans.push_back({t, end});
    t = end;
  }
  return spans;
}

struct Source {
  std::string name;  // file name; the extension picks the container
  vmtest::NumberedSpec spec;
  vmtest::UnevenPicture uneven = {};  // frames the picture leaves out
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

std::vector<Source> sources() {
  std::vector<Source> out;
  vmtest::NumberedSpec base;
  base.seconds = 8.5;
  out.push_back({"plain.mp4", base});
  auto late = base;
  late.videoStart = 2.0, late.audioStart = 1.978;  // an edited file: the sound leads the picture
  out.push_back({"late start.mp4", late});
  auto ts = base;
  ts.videoStart = 0.04;  // with the muxer's own 1.4 s: the camera's 1.44 s
  out.push_back({"camera 录像.ts", ts});
  out.push_back({"clip.mov", base});
  auto wav = base;
  wav.picture = false, wav.audioCodec = {"-c:a", "pcm_s16le"};
  out.push_back({"talk.wav", wav});
  auto m4a = base;
  m4a.picture = false;
  out.push_back({"talk.m4a", m4a});
  // A phone in low light: half the rate from 2.2 s to 5.3 s; clips start before,
  // inside and after the slower stretch, and clips 3 and 7 span its ends.
  vmtest::UnevenPicture slower;
  slower.slower = {{2.2, 5.3, 2}};
  out.push_back({"rate change.mp4", base, slower});
  // Frames left out: the first frame at or after the start of clips 1, 3, 4 and 7
  // (their starts fall in a gap), inside clips 4 and 9 (two in a row), before the end of clip 5.
  vmtest::UnevenPicture dropped;
  dropped.dropped = {25, 60, 86, 96, 120, 153, 198, 199};
  out.push_back({"dropped frames.mp4", base, dropped});
  return out;
}

class JoinedRender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (stdfs::temp_directory_path() / "render-XXXXXX").string();
    g_dir = ::mkdtemp(tmpl.data());
    stdfs::create_directories(g_dir + "/run");
    ::setenv("tempDirPath", (g_dir + "/run").c_str(), 1);
    ::setenv("ffprobePath", "ffprobe", 1);
    ::setenv("ffmpegPath", "ffmpeg", 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!std::getenv("RENDER_TEST_KEEP")) stdfs::remove_all(g_dir, ec);
  }
};

}  // namespace

TEST(RenderPlan, CumulativeRoundingKeepsTheTotalWithinHalfAFrame) {
  // 200 clips of 0.35 s every 0.5 s on a 29.97 grid: each clip alone is 10.49
  // frames; rounded one by one they would drift by 0.49 frame per clip.
  std::vector<double> times;
  for (int k = 0; k < 3100; ++k) times.push_back(k * kFrame);
  std::vector<media::AskedSpan> spans;
  for (int i = 0; i < 200; ++i) spans.push_back({i * 0.5 + 0.013, i * 0.5 + 0.363});
  auto plan = media::PlanPictureRender(spans, times, {30000, 1001}, 48000);
  ASSERT_EQ(plan.pieces.size(), 200u);
  EXPECT_NEAR(plan.seconds, 200 * 0.35, kFrame / 2);
  double out = 0, asked = 0;
  int64_t samples = 0;
  for (const auto& p : plan.pieces) {
    // Each piece starts on the frame nearest its asked start, where the result
    // has reached within half a frame of the asked total so far.
    EXPECT_NEAR(p.from, spans[p.span].start, kFrame / 2 + 1e-9);
    EXPECT_NEAR(out, asked, kFrame / 2);
    // Its sound is cut from the asked start, for as long as its picture lasts.
    EXPECT_EQ(p.sampleFrom, std::llround(spans[p.span].start * 48000));
    EXPECT_NEAR(static_cast<double>(p.samples), p.frames * 48000 / kFps, 1);
    samples += p.samples;
    out += p.seconds;
    asked += spans[p.span].end - spans[p.span].start;
  }
  EXPECT_EQ(samples, std::llround(plan.seconds * 48000));
  EXPECT_TRUE(media::InSourceOrder(plan));

  // Clips that meet: the later one does not take the earlier one's last frame,
  // and its sound goes on from where the earlier one's ends.
  auto met = media::PlanPictureRender({{0.5, 1.0}, {1.0, 1.5}}, times, {30000, 1001}, 48000);
  ASSERT_EQ(met.pieces.size(), 2u);
  EXPECT_EQ(met.pieces[1].firstFrame, met.pieces[0].firstFrame + met.pieces[0].frames);
  EXPECT_EQ(met.pieces[1].sampleFrom, met.pieces[0].sampleFrom + met.pieces[0].samples);
  EXPECT_TRUE(media::InSourceOrder(met));
  // A clip list that goes back in the source cannot be one pass.
  auto back = media::PlanPictureRender({{2.0, 2.5}, {1.0, 1.5}}, times, {30000, 1001}, 48000);
  EXPECT_FALSE(media::InSourceOrder(back));
}

TEST(RenderPlan, FramesOffTheGridArePlacedByTheirOwnTimes) {
  // 30 fps at half the rate from 2 s to 4 s, frame 150 (5.0 s) left out.
  std::vector<double> times;
  for (int k = 0; k < 240; ++k) {
    const double t = k / 30.0;
    if ((t >= 2 - 1e-9 && t < 4 - 1e-9 && k % 2) || k == 150) continue;
    times.push_back(t);
  }
  const media::Rate fps{30, 1};
  // A clip before the change, one across it, one inside it, one that starts in the gap of frame 150.
  const std::vector<media::AskedSpan> spans = {{0.5, 1.0}, {1.8, 2.4}, {3.0, 3.5}, {4.99, 5.5}};
  auto plan = media::PlanPictureRender(spans, times, fps, 48000);
  ASSERT_EQ(plan.pieces.size(), 4u);
  const auto& p = plan.pieces;
  EXPECT_FALSE(p[0].timed);
  EXPECT_EQ(p[0].frames, 15u);
  EXPECT_EQ(p[0].slots, 15u);
  // 0.6 s: six frames before 2.0 s, then six at half the rate; they last 18 output frames.
  EXPECT_TRUE(p[1].timed);
  EXPECT_NEAR(p[1].from, 1.8, 1e-9);
  EXPECT_EQ(p[1].frames, 12u);
  EXPECT_EQ(p[1].slots, 18u);
  EXPECT_TRUE(p[2].timed);
  EXPECT_EQ(p[2].frames, 8u);
  EXPECT_EQ(p[2].slots, 15u);
  // No frame within a step after 4.99 s: the piece starts there, on the frame shown there (4.967 s).
  EXPECT_TRUE(p[3].timed);
  EXPECT_NEAR(p[3].from, 4.99, 1e-9);
  EXPECT_NEAR(times[p[3].firstFrame], 149 / 30.0, 1e-9);
  EXPECT_EQ(p[3].slots, 15u);
  EXPECT_NEAR(plan.seconds, 63 / 30.0, 1e-9);
  int64_t samples = 0;
  for (const auto& piece : p) {
    EXPECT_EQ(piece.sampleFrom, std::llround(piece.from * 48000));
    samples += piece.samples;
  }
  EXPECT_EQ(samples, 63 * 1600);
  EXPECT_TRUE(media::InSourceOrder(plan));
  // The frame shown at each output instant of the piece across the change.
  EXPECT_EQ(media::FrameShownAt(times, 1.8 + 7 / 30.0, 1 / 30.0), media::FrameShownAt(times, 2.0, 1 / 30.0));
  EXPECT_EQ(media::FrameShownAt(times, 1.8 + 8 / 30.0, 1 / 30.0), media::FrameShownAt(times, 2.0, 1 / 30.0) + 1);

  // Off the grid the frames are placed by their times and the grid is filled to
  // the planned total; on it the frames are numbered as before.
  const std::string graph = media::RenderGraph(plan, times, true, true, fps, 48000, false);
  EXPECT_NE(graph.find(",fps=fps=30/1,trim=end_frame=63[v]"), std::string::npos) << graph;
  auto even = media::PlanPictureRender({{0.5, 1.0}}, times, fps, 48000);
  EXPECT_NE(media::RenderGraph(even, times, true, true, fps, 48000, false).find(",setpts=N[v]"), std::string::npos);
}

TEST(RenderPlan, JitterAloneKeepsFramesOneForOne) {
  // A phone's 60 fps with its clock's jitter (up to 6 ms either way, a third of
  // a frame step): every clip keeps its frames one for one, as counted frames.
  std::vector<double> times;
  for (int k = 0; k < 1200; ++k) times.push_back(k / 60.0 + 0.006 * std::sin(k * 2.3));
  std::vector<media::AskedSpan> spans;
  for (int i = 0; i < 18; ++i) spans.push_back({i * 1.1 + 0.013, i * 1.1 + 0.77});
  auto plan = media::PlanPictureRender(spans, times, {60, 1}, 48000);
  ASSERT_EQ(plan.pieces.size(), spans.size());
  for (const auto& p : plan.pieces) {
    EXPECT_FALSE(p.timed) << "clip " << p.span;
    EXPECT_EQ(p.frames, p.slots);
  }
  EXPECT_NE(media::RenderGraph(plan, times, true, true, {60, 1}, 48000, false).find(",setpts=N[v]"), std::string::npos);
}

TEST(RenderPlan, SpansPastWhatThePictureHoldsAreFilledWithTheNearestFrame) {
  // Each case: frame times, the output rate, the spans; what the last piece
  // must be. Every plan lasts the asked total within half a frame, and every
  // piece starts at most one frame step after its asked start.
  auto even = [](double from, double to, double rate) {
    std::vector<double> t;
    for (int k = 0; from + k / rate < to - 1e-9; ++k) t.push_back(from + k / rate);
    return t;
  };
  struct Case {
    std::string name;
    std::vector<double> times;
    media::Rate fps;
    std::vector<media::AskedSpan> spans;
    bool timed;            // the last piece is placed by its frames' times
    double from;           // its start in the source
    double firstTime;      // the time of its first frame
    size_t frames, slots;  // its frames kept and output frames
    bool separate;         // the last piece is rendered apart from the one before it
  };
  std::vector<double> sparse;  // one frame a second for 10 s, then 30 fps
  for (int k = 0; k < 10; ++k) sparse.push_back(k);
  for (double t : even(10, 14, 30)) sparse.push_back(t);
  const std::vector<Case> cases = {
      // 25 fps, 40 s: the last clip starts 5.5 ms after a frame and runs to the
      // end: it starts on that frame, and its 31 frames fill it.
      {"to the end", even(0, 40, 25), {25, 1}, {{10, 12.52}, {38.7655, 40}}, false, 38.76, 38.76, 31, 31, false},
      // A picture that ends 67 ms before the span does: its last frame held.
      {"picture ends first", even(0, 357.5 / 30, 30), {30, 1}, {{8.5, 12}}, false, 8.5, 8.5, 103, 105, false},
      // A picture that starts 0.5 s in: a clip before it shows its first frame
      // from the clip's start; the next one, which does not meet it, takes that
      // frame again.
      {"before the picture", even(0.5, 10.5, 25), {25, 1}, {{0.1, 0.42}, {0.45, 1.29}}, true, 0.45, 0.5, 20, 21, true},
      // One frame a second: a list that goes back starts on the frame shown at its start.
      {"sparse, going back", sparse, {30, 1}, {{5, 7}, {3.05, 4.55}}, true, 3.05, 3.0, 2, 45, true},
      // A span after the picture's last frame: that frame held.
      {"after the picture", even(0, 5, 25), {25, 1}, {{1, 2}, {5.2, 6}}, true, 5.2, 4.96, 1, 20, false},
      // A slideshow at 25 fps: the frame shown at the start, two seconds apart.
      {"slideshow", even(0, 12, 0.5), {25, 1}, {{1, 5}, {7, 12}}, true, 7, 6, 3, 125, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plan = media::PlanPictureRender(c.spans, c.times, c.fps, 48000);
    ASSERT_EQ(plan.pieces.size(), c.spans.size());
    double asked = 0;
    for (const auto& s : c.spans) asked += s.end - s.start;
    const double step = 1 / c.fps.value();
    EXPECT_NEAR(plan.seconds, asked, step / 2);
    for (const auto& p : plan.pieces) {
      EXPECT_NEAR(p.from, c.spans[p.span].start, step / 2 + 1e-9);
      EXPECT_EQ(p.sampleFrom, std::llround(c.spans[p.span].start * 48000));
    }
    const auto& last = plan.pieces.back();
    EXPECT_EQ(last.timed, c.timed);
    EXPECT_NEAR(last.from, c.from, 1e-9);
    EXPECT_NEAR(c.times[last.firstFrame], c.firstTime, 1e-9);
    EXPECT_EQ(last.frames, c.frames);
    EXPECT_EQ(last.slots, c.slots);
    EXPECT_EQ(media::InSourceOrder(plan), !c.separate);
    // The picture is held to the planned count.
    media::RenderPlan back{{last}, last.seconds};
    const std::string graph = media::RenderGraph(back, c.times, true, true, c.fps, 48000, false);
    if (!last.timed && last.slots > last.frames) {
      EXPECT_NE(graph.find(",setpts=N,tpad=stop=" + std::to_string(last.slots - last.frames) + ":stop_mode=clone"),
                std::string::npos)
          << graph;
    }
    if (last.timed) EXPECT_NE(graph.find(",trim=end_frame=" + std::to_string(last.slots)), std::string::npos) << graph;
  }
}

// One case per source of the table, so that the cases can run side by side.
class RenderSource : public JoinedRender, public ::testing::WithParamInterface<Source> {};

TEST_P(RenderSource, BoundariesAndLengthHold) {
  const auto spans = clipList();
  double asked = 0;
  std::vector<double> outStart;  // asked start of each clip in the result
  for (const auto& s : spans) {
    outStart.push_back(asked);
    asked += s.end - s.start;
  }
  {
    const Source& src = GetParam();
    SCOPED_TRACE(src.name);
    const std::string path = g_dir + "/" + src.name;
    if (src.uneven.even()) {
      ASSERT_TRUE(vmtest::MakeNumberedMedia(path, src.spec));
    } else {
      ASSERT_TRUE(vmtest::MakeUnevenNumberedMedia(path, src.spec, src.uneven));
    }
    const Media m = probe(path);
    const auto starts = vmtest::ProbeStartTimes(path);
    ASSERT_TRUE(starts.ok);
    auto out = media::RenderJoined(m, spans, nullptr);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto facts = vmtest::Probe(out.value());
    ASSERT_TRUE(facts.ran) << facts.error;
    EXPECT_NEAR(facts.duration, asked, kFrame) << "the result lasts the kept total";
    EXPECT_TRUE(facts.hasAudio);
    EXPECT_NEAR(facts.audioDuration, asked, kFrame);

    // Where clip i sits in the result, and which clip holds a time of the result.
    auto clipAt = [&](double u) {
      size_t i = 0;
      while (i + 1 < spans.size() && u >= outStart[i + 1]) ++i;
      return i;
    };

    if (src.spec.picture) {
      // Every output frame against the clip list, for any picture.
      std::vector<std::pair<double, double>> clips;
      for (const auto& s : spans) clips.emplace_back(s.start, s.end);
      vmtest::ExpectJoinedFollowsClipList(out.value(), src.spec, src.uneven, starts, clips);
    }
    if (!src.uneven.even()) return;  // the checks below count frames of an even picture

    if (src.spec.picture) {
      EXPECT_EQ(facts.videoStreams, 1);
      std::string error;
      const auto numbers = vmtest::ReadFrameNumbers(out.value(), src.spec.width, src.spec.height, &error);
      ASSERT_FALSE(numbers.empty()) << error;
      EXPECT_NEAR(static_cast<double>(numbers.size()), asked * kFps, 1.0);
      EXPECT_NEAR(facts.videoDuration, asked, kFrame);
      for (size_t k = 0; k < numbers.size(); ++k) {
        ASSERT_GE(numbers[k], 0) << "frame " << k << " is unreadable";
        if (k > 0) ASSERT_GT(numbers[k], numbers[k - 1]) << "frame " << k << " repeats or goes back";
      }
      // The source time of frame n, counted from the container's start.
      const double videoOffset = starts.video - starts.format;
      for (size_t i = 0; i < spans.size(); ++i) {
        const size_t first = static_cast<size_t>(std::llround(outStart[i] * kFps));
        ASSERT_LT(first, numbers.size());
        const double shown = videoOffset + numbers[first] * kFrame;
        EXPECT_NEAR(shown, spans[i].start, kFrame + 1e-3) << "picture at the start of clip " << i;
      }
    }

    // Every beep heard in the result comes from the source instant of the
    // picture shown with it (within a frame), and, for a source without
    // picture, from where the clip list puts it.
    std::string error;
    const auto onsets = vmtest::ReadBeepOnsets(out.value(), &error);
    ASSERT_FALSE(onsets.empty()) << error;
    const auto numbers =
        src.spec.picture ? vmtest::ReadFrameNumbers(out.value(), src.spec.width, src.spec.height) : std::vector<int>{};
    const double videoOffset = starts.video - starts.format;
    const double audioOffset = starts.audio - starts.format;
    size_t whole = 0;  // beeps that lie well inside a clip
    for (int k = 0; vmtest::BeepTime(k) < src.spec.seconds; ++k) {
      const double b = audioOffset + vmtest::BeepTime(k);
      for (const auto& s : spans) {
        if (b >= s.start + 0.04 && b + 0.012 <= s.end - 0.04) ++whole;
      }
    }
    EXPECT_GE(onsets.size(), whole);
    // The source's beeps as its sound decodes them (an encoder's priming that
    // the file keeps comes first), from the sound's start.
    const auto sourceBeeps = vmtest::ReadBeepOnsets(path);
    ASSERT_GE(sourceBeeps.size(), whole);
    for (double u : onsets) {
      double source = 0;  // container time of the sound heard at u
      if (src.spec.picture) {
        const size_t j = static_cast<size_t>(std::floor(u * kFps + 1e-9));
        ASSERT_LT(j, numbers.size());
        source = videoOffset + numbers[j] * kFrame + (u - j * kFrame);
      } else {
        const size_t i = clipAt(u);
        source = spans[i].start + (u - outStart[i]);
      }
      source -= audioOffset;  // the sound stream's own time
      double nearest = 1e9;
      for (double b : sourceBeeps) {
        if (std::abs(b - source) < std::abs(nearest - source)) nearest = b;
      }
      EXPECT_NEAR(source, nearest, kFrame) << "beep heard at " << u << " s of the result";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, RenderSource, ::testing::ValuesIn(sources()),
                         [](const ::testing::TestParamInfo<Source>& info) {
                           // "late start.mp4" -> "late_start_mp4"; names outside ASCII become their place
                           std::string name;
                           for (char c : info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return std::to_string(info.index) + "_" + name;
                         });

TEST_F(JoinedRender, OnePassKeepsTheFramesOfTheCutChain) {
  // The clips cut one by one at the planned frame grid points hold the same
  // frames, in the same order, as the one pass (read from the pictures), and
  // the one pass's selection matches the cut chain's decoded frames byte for
  // byte (framemd5 before encoding).
  const std::string path = g_dir + "/chain.mp4";
  vmtest::NumberedSpec spec;
  spec.seconds = 4.5;
  ASSERT_TRUE(vmtest::MakeNumberedMedia(path, spec));
  const Media m = probe(path);
  auto spans = clipList();
  spans.resize(6);  // clips that meet and clips with gaps
  auto times = media::ProbeFrameTimes(m);
  ASSERT_TRUE(times.ok()) << times.error().message();
  const media::Rate fps = media::StreamFrameRate(m.info.videoStreams.front());
  const auto plan = media::PlanPictureRender(spans, times.value(), fps, 48000);
  ASSERT_EQ(plan.pieces.size(), spans.size());

  auto joined = media::RenderJoined(m, spans, nullptr);
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  const auto onePass = vmtest::ReadFrameNumbers(joined.value(), spec.width, spec.height);

  std::vector<int> chain;
  std::string chainMd5;
  auto md5s = [](const std::string& text) {
    std::string hashes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line[0] != '#') hashes += line.substr(line.rfind(',') + 1) + "\n";
    }
    return hashes;
  };
  for (const auto& p : plan.pieces) {
    // The grid points: a quarter frame before the first kept frame, and n frames on.
    const double s = p.from - kFrame / 4, e = s + p.frames * kFrame;
    auto cut = media::AccurateCut(m, s, e, nullptr);
    ASSERT_TRUE(cut.ok()) << cut.error().message();
    const auto numbers = vmtest::ReadFrameNumbers(cut.value(), spec.width, spec.height);
    EXPECT_EQ(numbers.size(), p.frames);
    chain.insert(chain.end(), numbers.begin(), numbers.end());
    auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                                    "-ss", std::to_string(s), "-to", std::to_string(e), "-f", "framemd5", "-"}});
    ASSERT_TRUE(r.ok()) << r.err;
    chainMd5 += md5s(r.out);
  }
  EXPECT_EQ(onePass, chain);

  const std::string graph = g_dir + "/graph.txt";
  {
    std::ofstream(graph) << media::RenderGraph(plan, times.value(), true, false, fps, 48000, false);
  }
  auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-filter_complex_script", graph, "-map", "[v]",
                                  "-fps_mode", "passthrough", "-f", "framemd5", "-"}});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(md5s(r.out), chainMd5);
  EXPECT_FALSE(chainMd5.empty());
}

TEST_F(JoinedRender, ClipsThatGoBackInTheSourceAreJoinedWithTheirLengths) {
  // A clip list that goes back: each stretch in the source's order is rendered
  // on its own, then joined; the frames come in the list's order, once each
  // per clip, and the sound stays with them.
  const std::string path = g_dir + "/back.mp4";
  vmtest::NumberedSpec spec;
  spec.seconds = 3;
  ASSERT_TRUE(vmtest::MakeNumberedMedia(path, spec));
  const Media m = probe(path);
  const std::vector<media::AskedSpan> spans = {{2.0, 2.5}, {1.0, 1.5}};
  auto out = media::RenderJoined(m, spans, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().message();
  const auto numbers = vmtest::ReadFrameNumbers(out.value(), spec.width, spec.height);
  ASSERT_EQ(numbers.size(), 30u);  // one second at 29.97
  EXPECT_EQ(numbers.front(), 60);  // the first frame at or after 2.0 s
  EXPECT_EQ(numbers[15], 30);      // then the first at or after 1.0 s
  const auto facts = vmtest::Probe(out.value());
  EXPECT_NEAR(facts.audioDuration, 1.0, kFrame);
  for (double u : vmtest::ReadBeepOnsets(out.value())) {
    const size_t j = static_cast<size_t>(std::floor(u * kFps + 1e-9));
    ASSERT_LT(j, numbers.size());
    const double source = numbers[j] * kFrame + (u - j * kFrame);
    double nearest = 1e9;
    for (int k = 0; k < 14; ++k) {
      if (std::abs(vmtest::BeepTime(k) - source) < std::abs(nearest - source)) nearest = vmtest::BeepTime(k);
    }
    EXPECT_NEAR(source, nearest, kFrame) << "beep heard at " << u << " s";
  }
}

TEST_F(JoinedRender, ClipsThatGoBackInAPictureOfChangingRate) {
  // A phone's picture at half the rate from 1 s to 2.2 s, clips that go back and
  // start inside and around the slower stretch: each stretch of the list in the
  // source's order is rendered on the output's grid, then joined; every frame
  // and beep stays within a frame of the clip list.
  const std::string path = g_dir + "/back slower.mp4";
  vmtest::NumberedSpec spec;
  spec.seconds = 3;
  vmtest::UnevenPicture uneven;
  uneven.slower = {{1.0, 2.2, 2}};
  ASSERT_TRUE(vmtest::MakeUnevenNumberedMedia(path, spec, uneven));
  const std::vector<std::pair<double, double>> clips = {{1.83, 2.61}, {0.42, 1.37}, {1.37, 1.71}};
  std::vector<media::AskedSpan> spans;
  for (auto [a, b] : clips) spans.push_back({a, b});
  auto out = media::RenderJoined(probe(path), spans, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().message();
  vmtest::ExpectJoinedFollowsClipList(out.value(), spec, uneven, vmtest::ProbeStartTimes(path), clips);
}

TEST_F(JoinedRender, APictureThatEndsSlowerHoldsItsLastFrame) {
  // 30 fps at half the rate from 1.5 s to the end (3 s), the last clip up to
  // the end: its last frame (2.933 s) is shown to the end, as the source shows
  // it, and the result lasts the kept total.
  const std::string path = g_dir + "/slower to the end.mp4";
  vmtest::NumberedSpec spec;
  spec.seconds = 3;
  spec.rate = "30";
  vmtest::UnevenPicture uneven;
  uneven.slower = {{1.5, 3.0, 2}};
  ASSERT_TRUE(vmtest::MakeUnevenNumberedMedia(path, spec, uneven));
  const Media m = probe(path);
  const std::vector<std::pair<double, double>> clips = {{0.2, 1.0}, {1.8, 3.0}};
  auto out = media::RenderJoined(m, {{0.2, 1.0}, {1.8, 3.0}}, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().message();
  vmtest::ExpectJoinedFollowsClipList(out.value(), spec, uneven, vmtest::ProbeStartTimes(path), clips);
  const auto numbers = vmtest::ReadFrameNumbers(out.value(), spec.width, spec.height);
  ASSERT_EQ(numbers.size(), 60u);
  // Frame 88 from output frame 24 + (2.933 - 1.8) x 30 = 58 to the end.
  EXPECT_EQ(numbers[57], 86);
  EXPECT_EQ(numbers[58], 88);
  EXPECT_EQ(numbers[59], 88);
}

TEST_F(JoinedRender, FrameTimesAreReadAgainForAFileThatChanged) {
  // The times read once are kept for the file as it was; another file at the same
  // path (a longer recording saved over it) is read anew.
  const std::string path = g_dir + "/kept times.mp4";
  vmtest::NumberedSpec spec;
  spec.seconds = 1;
  ASSERT_TRUE(vmtest::MakeNumberedMedia(path, spec));
  auto first = media::ProbeFrameTimes(probe(path));
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto again = media::ProbeFrameTimes(probe(path));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), first.value());

  const std::string longer = g_dir + "/longer.mp4";
  spec.seconds = 2;
  ASSERT_TRUE(vmtest::MakeNumberedMedia(longer, spec));
  stdfs::rename(longer, path);
  auto after = media::ProbeFrameTimes(probe(path));
  ASSERT_TRUE(after.ok());
  EXPECT_GT(after.value().size(), first.value().size() + first.value().size() / 2);
}

namespace {

// A longer recording whose kept clips lie near its end, as the silence page's
// last clips do: the render seeks its input to a point before the clips, and
// what it makes is what a read from the file's beginning makes.
struct LateClips {
  std::string name;  // file name; the extension picks the container
  vmtest::NumberedSpec spec;
  vmtest::UnevenPicture uneven = {};
  std::vector<std::pair<double, double>> clips;  // seconds from the container's start
  bool seeks = true;                              // whether the render seeks its input
};

void PrintTo(const LateClips& s, std::ostream* os) { *os << s.name; }

std::vector<LateClips> lateClipSources() {
  std::vector<LateClips> out;
  vmtest::NumberedSpec base;
  base.seconds = 30;
  base.videoCodec = {"-c:v", "libx264", "-preset", "medium", "-pix_fmt", "yuv420p"};
  // Clips of 0.3 to 2 s off the frame grid, two that meet, the last one to the end.
  const std::vector<std::pair<double, double>> clips = {
      {24.317, 24.913}, {25.406, 26.771}, {26.771, 27.09}, {27.553, 28.38}, {28.721, 30.0}};
  // A camcorder: MPEG-TS, B-frames, a key frame every 12 to 30 frames, AC-3,
  // time stamps from 1.44 s.
  auto camera = base;
  camera.videoCodec = {"-c:v", "libx264", "-preset", "medium", "-bf", "3", "-g", "30", "-keyint_min", "12",
                       "-sc_threshold", "40", "-pix_fmt", "yuv420p"};
  camera.audioCodec = {"-c:a", "ac3", "-b:a", "192k"};
  camera.videoStart = 0.04;
  out.push_back({"camera 录像.mts", camera, {}, clips});
  // The same camera at 25 fps with AAC, a clip that ends just before the file's end.
  auto camera25 = camera;
  camera25.rate = "25";
  camera25.videoCodec = {"-c:v", "libx264", "-preset", "medium", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p"};
  camera25.audioCodec = {"-c:a", "aac", "-b:a", "128k"};
  out.push_back({"camera25.mts", camera25, {}, {{26.013, 27.2}, {28.3, 29.87}}});
  // A phone: MP4 at half the rate from 25 s to 28 s, the sound 22 ms before the picture.
  auto phone = base;
  phone.videoStart = 0.022;
  vmtest::UnevenPicture slower;
  slower.slower = {{25.0, 28.0, 2}};
  out.push_back({"phone.mp4", phone, slower, clips});
  // A screen recording: Matroska at 30 fps.
  auto screen = base;
  screen.rate = "30";
  out.push_back({"screen.mkv", screen, {}, clips});
  // Sound alone: AAC in MP4 and PCM in WAV.
  auto m4a = base;
  m4a.picture = false;
  out.push_back({"talk.m4a", m4a, {}, clips});
  auto wav = m4a;
  wav.audioCodec = {"-c:a", "pcm_s16le"};
  out.push_back({"talk.wav", wav, {}, {{27.0, 27.5}, {29.5, 30.0}}});
  // A slideshow's stretch: one frame every 2 s from 20 s, the first clip
  // opening 0.3 s after a frame that began 2 s before the next one.
  vmtest::UnevenPicture sparse;
  sparse.slower = {{20.0, 30.0, 60}};
  auto slides = base;
  slides.rate = "30";
  out.push_back({"slides.mp4", slides, sparse, {{24.317, 25.4}, {26.8, 29.3}}});
  // Sound that ends at 23 s, before the clips and soon after where a seek
  // would land: not seeked, read as before.
  auto early = camera;
  early.soundSeconds = 23;
  out.push_back({"sound ends early.mts", early, {}, clips, false});
  return out;
}

// What a render graph gives: its frames (framemd5 lines without their header)
// and its samples (16-bit), read with the input seeked to `seekFrom` (0: not
// seeked), the sound from a second input where `soundApart`.
struct GraphOutput {
  std::string frames;
  std::vector<int16_t> samples;
};
GraphOutput graphOutput(const std::string& path, const std::string& graph, bool picture, double seekFrom,
                        bool soundApart) {
  const std::string frames = graph + ".frames", samples = graph + ".pcm";
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  if (seekFrom > 0) argv.insert(argv.end(), {"-ss", std::to_string(seekFrom)});
  argv.insert(argv.end(), {"-i", path});
  if (soundApart) argv.insert(argv.end(), {"-i", path});
  argv.insert(argv.end(), {"-filter_complex_script", graph});
  if (picture) argv.insert(argv.end(), {"-map", "[v]", "-fps_mode", "passthrough", "-f", "framemd5", frames});
  argv.insert(argv.end(), {"-map", "[a]", "-f", "s16le", "-c:a", "pcm_s16le", samples});
  auto r = process::run({.argv = argv});
  EXPECT_TRUE(r.ok()) << r.err;
  GraphOutput out;
  if (picture) {
    std::istringstream in(vmtest::ReadFile(frames));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] != '#') out.frames += line + "\n";
    }
  }
  const std::string pcm = vmtest::ReadFile(samples);
  out.samples.resize(pcm.size() / 2);
  std::memcpy(out.samples.data(), pcm.data(), out.samples.size() * 2);
  return out;
}

}  // namespace

class RenderLateClips : public JoinedRender, public ::testing::WithParamInterface<LateClips> {};

TEST_P(RenderLateClips, SeeksNearTheClipsAndKeepsWhatTheWholeFileGives) {
  const LateClips& src = GetParam();
  const std::string path = g_dir + "/late " + src.name;
  if (src.uneven.even()) {
    ASSERT_TRUE(vmtest::MakeNumberedMedia(path, src.spec));
  } else {
    ASSERT_TRUE(vmtest::MakeUnevenNumberedMedia(path, src.spec, src.uneven));
  }
  const Media m = probe(path);
  const auto starts = vmtest::ProbeStartTimes(path);
  ASSERT_TRUE(starts.ok);
  std::vector<media::AskedSpan> spans;
  double asked = 0;
  for (auto [a, b] : src.clips) {
    spans.push_back({a, b});
    asked += b - a;
  }

  // The render, through an ffmpeg that writes down its arguments.
  const std::string log = path + ".log", wrapper = path + ".ffmpeg.sh";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log << "'\nexec ffmpeg \"$@\"\n";
  }
  stdfs::permissions(wrapper, stdfs::perms::owner_all);
  ::setenv("ffmpegPath", wrapper.c_str(), 1);
  auto out = media::RenderJoined(m, spans, nullptr);
  ::setenv("ffmpegPath", "ffmpeg", 1);
  ASSERT_TRUE(out.ok()) << out.error().message();

  // The one run seeks its input to a few seconds before the first clip at most.
  std::ifstream runs(log);
  std::vector<double> seeks;
  int renders = 0;
  for (std::string line; std::getline(runs, line);) {
    if (line.find("-filter_complex_script") == std::string::npos) continue;
    ++renders;
    std::istringstream words(line);
    std::string w, before;
    while (words >> w) {
      if (before == "-ss" && line.find(" -i ") > line.find(" -ss ")) seeks.push_back(std::stod(w));
      before = w;
    }
  }
  EXPECT_EQ(renders, 1);
  if (src.seeks) {
    ASSERT_EQ(seeks.size(), 1u) << vmtest::ReadFile(log);
    EXPECT_LE(seeks[0], src.clips.front().first - 1);
    EXPECT_GE(seeks[0], src.clips.front().first - 4) << "decoding starts near the first clip";
  } else {
    ASSERT_TRUE(seeks.empty()) << vmtest::ReadFile(log);
    seeks.push_back(0);
  }

  // What is delivered follows the clip list: frames and beeps within a frame.
  const auto facts = vmtest::Probe(out.value());
  ASSERT_TRUE(facts.ran) << facts.error;
  EXPECT_TRUE(facts.hasAudio);
  EXPECT_NEAR(facts.audioDuration, asked, kFrame);
  if (src.spec.soundSeconds > 0) {
    // Sound that ends before the clips: the result's sound is silence, and
    // every clip's picture starts on the frame shown at its start.
    EXPECT_TRUE(vmtest::ReadBeepOnsets(out.value()).empty());
    const auto numbers = vmtest::ReadFrameNumbers(out.value(), src.spec.width, src.spec.height);
    EXPECT_NEAR(static_cast<double>(numbers.size()), asked * kFps, 1.0);
    double at = 0;
    for (auto [a, b] : src.clips) {
      const size_t first = static_cast<size_t>(std::llround(at * kFps));
      ASSERT_LT(first, numbers.size());
      EXPECT_NEAR(starts.video - starts.format + numbers[first] * kFrame, a, kFrame + 1e-3) << "clip at " << a;
      at += b - a;
    }
  } else if (src.spec.picture) {
    vmtest::ExpectJoinedFollowsClipList(out.value(), src.spec, src.uneven, starts, src.clips);
  } else {
    EXPECT_NEAR(facts.duration, asked, kFrame);
    const auto onsets = vmtest::ReadBeepOnsets(out.value());
    size_t whole = 0;
    for (int k = 0; vmtest::BeepTime(k) < src.spec.seconds; ++k) {
      for (auto [a, b] : src.clips) {
        if (vmtest::BeepTime(k) >= a + 0.04 && vmtest::BeepTime(k) + 0.012 <= b - 0.04) ++whole;
      }
    }
    EXPECT_GE(onsets.size(), whole);
    const auto sourceBeeps = vmtest::ReadBeepOnsets(path);
    for (double u : onsets) {
      double at = 0, source = 0;
      for (auto [a, b] : src.clips) {
        if (u < at + (b - a)) {
          source = a + (u - at);
          break;
        }
        at += b - a;
      }
      double nearest = 1e9;
      for (double s : sourceBeeps) {
        if (std::abs(s - source) < std::abs(nearest - source)) nearest = s;
      }
      EXPECT_NEAR(source, nearest, kFrame) << "beep heard at " << u << " s of the result";
    }
  }

  // The seeked graph gives the very frames and samples, at the very times, of
  // the same plan read from the file's beginning.
  media::RenderPlan plan;
  std::vector<double> times;
  const int64_t rate = m.info.audioStreams.front().sample_rate;
  media::Rate fps;
  if (src.spec.picture) {
    auto probed = media::ProbeFrameTimes(m);
    ASSERT_TRUE(probed.ok());
    times = probed.value();
    fps = media::RenderRate(m.info.videoStreams.front());
    plan = media::PlanPictureRender(spans, times, fps, rate);
  } else {
    plan = media::PlanSoundRender(spans, rate);
  }
  const double seekFrom = media::RenderSeekFrom(m, plan, times, src.spec.picture, true, rate);
  EXPECT_EQ(seekFrom, seeks[0]);
  const bool apart = src.spec.picture && !media::SoundSeeks(m);
  const std::string seeked = path + ".seeked.txt", whole = path + ".whole.txt";
  std::ofstream(seeked) << media::RenderGraph(plan, times, src.spec.picture, true, fps, rate, false, seekFrom, apart);
  std::ofstream(whole) << media::RenderGraph(plan, times, src.spec.picture, true, fps, rate, false);
  const auto fromSeek = graphOutput(path, seeked, src.spec.picture, seekFrom, apart);
  const auto fromStart = graphOutput(path, whole, src.spec.picture, 0, false);
  if (src.spec.picture) {
    EXPECT_FALSE(fromStart.frames.empty());
    EXPECT_TRUE(fromSeek.frames == fromStart.frames) << "the seeked read gives other frames or other times";
  }
  // The samples at the very places: a sound read from its beginning byte for
  // byte; a seeked one as closely as its decoder's noise substitution and
  // dither allow, which start afresh at the seek (well under 1 % of full
  // scale, where a beep moved by one sample differs by 10 %).
  ASSERT_EQ(fromSeek.samples.size(), fromStart.samples.size());
  ASSERT_FALSE(fromStart.samples.empty());
  int most = 0;
  for (size_t i = 0; i < fromStart.samples.size(); ++i) {
    most = std::max(most, std::abs(fromSeek.samples[i] - fromStart.samples[i]));
  }
  if (apart) {
    EXPECT_EQ(most, 0) << "a sound read from its beginning is the very sound";
  } else {
    EXPECT_LT(most, 328) << "the seeked sound is moved or changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Encodings, RenderLateClips, ::testing::ValuesIn(lateClipSources()),
                         [](const ::testing::TestParamInfo<LateClips>& info) {
                           std::string name;
                           for (char c : info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           }
                           return std::to_string(info.index) + "_" + name;
                         });
