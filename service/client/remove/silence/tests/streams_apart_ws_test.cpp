// Joined results of sources whose picture and sound do not start, end or tick
// together, end to end on the real service: the silence tool's joined delivery
// in both modes and the random join of each source after itself, one source of
// each kind (the shared unaligned test sources: a clip to the end starting just
// after a frame, a picture ending before and after its sound, rate changes,
// sound starting late and early, sparse frames, slideshows). The source's
// frames and beeps are read back from it, and every result is measured:
//   - each stream lasts the asked total within one output frame;
//   - the frame shown at each output instant is one the source shows within
//     one output frame of the matching source instant (before the picture's
//     first frame the source "shows" its first frame, after its last frame the
//     last one);
//   - every beep heard lies within 20 ms of the source instant it plays for
//     (a clip's sound starts at its asked start), and every beep the source
//     has well inside a clip is heard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "tests/support/vellmark_test.hpp"

using nlohmann::json;

namespace {

constexpr double kSoundTolerance = 0.020;

struct Service : vmtest::SuiteService {
  std::vector<json> job(const std::string& route, const json& request) const {
    std::vector<json> events;
    for (const auto& f : vmtest::RunJob(port, route, request.dump())) events.push_back(json::parse(f.data));
    return events;
  }
};

// One source of the table: a source of each way its streams fail to line up
// (the shared test sources) and the clips of its joined delivery.
struct Source {
  vmtest::UnalignedSource made;
  std::vector<std::pair<double, double>> clips;  // container seconds
  const std::string& name() const { return made.name; }
  const vmtest::NumberedSpec& spec() const { return made.spec; }
};

double rateOf(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return std::stod(text);
  return std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

std::vector<Source> sources() {
  using K = vmtest::UnalignedKind;
  std::vector<Source> out;
  for (K kind : vmtest::AllUnalignedKinds()) {
    Source s{vmtest::DescribeUnalignedSource(kind), {}};
    // The spans that show the class (inside, across its changes, to the file's
    // end; some go back), joined in their order, and clips of its own:
    s.clips = s.made.spans;
    if (kind == K::EndAfterFrame) {
      // The clip to the end alone: its share is 31 frames, one more than the
      // source holds from the frame after its start.
      s.clips = {{38.7655, 40}};
    }
    if (kind == K::SoundEarly) {
      // A clip wholly before the picture's first frame, first.
      s.clips.insert(s.clips.begin(), {0.1, 0.4});
    }
    if (kind == K::SparseThenSmooth) {
      // A list that goes back inside the sparse stretch.
      s.clips.insert(s.clips.begin(), {{5, 7}, {3.05, 4.55}});
    }
    out.push_back(s);
  }
  return out;
}

// A piece of a result: the source span it plays, where its sound starts in the
// source, and its place in the result (output frames, counted from 0).
struct Piece {
  double start = 0, end = 0;
  double soundFrom = 0;
  long firstFrame = 0;
};

// Where a file's first decoded sound sample lies, in seconds from the
// container's start (an encoder's priming that the container does not drop
// counts as sound: the beeps' places are measured from it).
double soundStart(const std::string& path) {
  auto r = process::run({.argv = {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                  "frame=pts_time", "-read_intervals", "%+#1", "-of", "csv=p=0", path}});
  EXPECT_TRUE(r.ok()) << r.err;
  return std::strtod(r.out.c_str(), nullptr) - vmtest::ProbeStartTimes(path).format;
}

// The beeps heard in a file, in seconds from the container's start.
std::vector<double> beepsOf(const std::string& path) {
  std::string error;
  auto onsets = vmtest::ReadBeepOnsets(path, &error);
  EXPECT_FALSE(onsets.empty()) << path << ": " << error;
  const double start = soundStart(path);
  for (double& u : onsets) u += start;
  return onsets;
}

// The source's frames with their times, and which of them it shows around an
// instant; its beeps.
struct SourceFrames {
  std::vector<vmtest::TimedFrame> frames;
  std::vector<double> beeps;  // container seconds

  // Whether frame `number` is shown at some instant within `d` of x: a frame is
  // shown from its time until the next one's; before the first frame the first
  // is the nearest, after the last the last.
  bool shownNear(int number, double x, double d) const {
    for (size_t j = 0; j < frames.size(); ++j) {
      if (frames[j].number != number) continue;
      const double from = j == 0 ? -1e9 : frames[j].time;
      const double to = j + 1 == frames.size() ? 1e9 : frames[j + 1].time;
      if (from <= x + d + 1e-3 && to >= x - d - 1e-3) return true;
    }
    return false;
  }
};

// The pieces of a joined result of `clips`: clip i from output frame
// round(asked total before it x rate), its sound from its asked start.
std::vector<Piece> joinedPieces(const std::vector<std::pair<double, double>>& clips, double rate) {
  std::vector<Piece> pieces;
  long double sum = 0;
  for (auto [a, b] : clips) {
    Piece p{a, b, a, std::lround(sum * rate)};
    pieces.push_back(p);
    sum += b - a;
  }
  return pieces;
}

// Checks a result against its pieces: lengths, the frame at every output
// instant, every beep.
void expectPieces(const std::string& result, const Source& src, const SourceFrames& source,
                  const std::vector<Piece>& pieces, double rate) {
  SCOPED_TRACE(result);
  const double d = 1 / rate;
  double asked = 0;
  for (const auto& p : pieces) asked += p.end - p.start;
  const auto facts = vmtest::Probe(result);
  ASSERT_TRUE(facts.ran) << facts.error;
  EXPECT_NEAR(facts.videoDuration, asked, d + 1e-3) << "the picture lasts the asked total";
  EXPECT_NEAR(facts.audioDuration, asked, d + 1e-3) << "the sound lasts the asked total";

  auto pieceOf = [&](double frame) {
    size_t i = 0;
    while (i + 1 < pieces.size() && frame >= static_cast<double>(pieces[i + 1].firstFrame) - 1e-9) ++i;
    return i;
  };
  std::string error;
  const auto frames = vmtest::ReadTimedFrameNumbers(result, src.spec().width, src.spec().height, &error);
  ASSERT_FALSE(frames.empty()) << error;
  int wrong = 0;
  std::string seen;
  for (size_t k = 0; k < frames.size(); ++k) {
    ASSERT_GE(frames[k].number, 0) << "frame " << k << " is unreadable";
    ASSERT_NEAR(frames[k].time, static_cast<double>(k) * d, 2e-3) << "frame " << k << " is off the output's grid";
    const size_t i = pieceOf(static_cast<double>(k));
    const double x = pieces[i].start + (static_cast<double>(k - pieces[i].firstFrame)) * d;
    if (!source.shownNear(frames[k].number, x, d) && ++wrong <= 6) {
      seen += "\n  output frame " + std::to_string(k) + " (piece " + std::to_string(i) + ", source " +
              std::to_string(x) + " s) shows frame " + std::to_string(frames[k].number);
    }
  }
  EXPECT_EQ(wrong, 0) << "frames away from their source instant:" << seen;

  const auto onsets = beepsOf(result);
  const auto& beeps = source.beeps;
  size_t inside = 0;
  for (const auto& p : pieces) {
    for (double b : beeps) {
      if (b >= p.soundFrom + 0.03 && b + 0.012 <= p.soundFrom + (p.end - p.start) - 0.03) ++inside;
    }
  }
  EXPECT_GE(onsets.size(), inside) << "beeps of the source within the clips are heard";
  for (double u : onsets) {
    const size_t i = pieceOf(u * rate);
    const double x = pieces[i].soundFrom + (u - static_cast<double>(pieces[i].firstFrame) * d);
    double nearest = 1e9;
    for (double b : beeps) {
      if (std::abs(b - x) < std::abs(nearest - x)) nearest = b;
    }
    EXPECT_NEAR(nearest, x, kSoundTolerance) << "beep heard at " << u << " s (piece " << i << ")";
  }
}

// A result's frame rate, as the prober gives its picture's.
double rateOfResult(const std::string& result, const Source& s) {
  auto r = process::run({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=r_frame_rate", "-of", "csv=p=0", result}});
  EXPECT_TRUE(r.ok()) << r.err;
  const double rate = rateOf(r.out.substr(0, r.out.find_first_of("\r\n")));
  EXPECT_GT(rate, 0) << s.name() << ": " << r.out;
  return rate > 0 ? rate : 25;
}

class StreamsApart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new Service;
    service_->start({.name = "streams-apart"});
  }
  static void TearDownTestSuite() {
    service_->stop();
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (service_->port.empty()) GTEST_SKIP() << "service not running";
  }
  static inline Service* service_ = nullptr;
};

}  // namespace

TEST_F(StreamsApart, JoinedDeliveryAndRandomJoinKeepEverySpanOnBothStreams) {
  const auto table = sources();
  // Sources made side by side, their frames and beeps read back.
  std::map<std::string, SourceFrames> known;
  for (const auto& s : table) known[s.name()];
  std::vector<std::future<bool>> made;
  for (const auto& s : table) {
    made.push_back(std::async(std::launch::async, [&s, &source = known.at(s.name())] {
      bool ok = false;
      const std::string path = service_->media(s.name() + ".mp4");
      vmtest::MakeUnalignedSource(s.made.kind, path, &ok);
      if (!ok) return false;
      std::string error;
      source.frames = vmtest::ReadTimedFrameNumbers(path, s.spec().width, s.spec().height, &error);
      EXPECT_FALSE(source.frames.empty()) << s.name() << ": " << error;
      source.beeps = beepsOf(path);
      return !source.frames.empty();
    }));
  }
  for (auto& m : made) ASSERT_TRUE(m.get());
  json paths = json::array();
  for (const auto& s : table) paths.push_back(service_->media(s.name() + ".mp4"));
  auto imported = service_->job("/remove/silence/create-assets", {{"paths", paths}});
  ASSERT_FALSE(imported.empty());
  ASSERT_EQ(imported.back()["event"], "success") << imported.back().dump();
  std::map<std::string, std::string> idOf;
  for (const auto& a : imported.back()["payload"]["assets"]) idOf[a["original"]["name"]] = a["id"];

  // The jobs four at a time, each result checked as it comes: both modes of
  // the joined delivery and a random join of the source after itself.
  std::counting_semaphore<4> slots(4);
  auto deliver = [&](const Source& s, bool accurate) {
    const std::string kind = accurate ? "accurate" : "rough";
    SCOPED_TRACE(s.name() + " (" + kind + ")");
    json list = json::array();
    for (auto [a, b] : s.clips) list.push_back({{"start", a}, {"duration", b - a}, {"keep", true}});
    const auto events = service_->job("/remove/silence/deliver-media", {{"outputDirPath", service_->out(s.name() + " " + kind)},
                                                                         {"assetId", idOf[s.name()]},
                                                                         {"clips", list},
                                                                         {"accurate", accurate}});
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "success") << events.back().dump();
    const SourceFrames& source = known.at(s.name());
    const std::string result = events.back()["payload"]["outputPath"];
    // Slow pictures are made 25 frames a second; others keep the rate the
    // prober gives their picture.
    const double rate = rateOfResult(result, s);
    if (rateOf(s.spec().rate) < 10) EXPECT_NEAR(rate, 25, 0.01);
    const auto pieces = joinedPieces(s.clips, rate);
    expectPieces(result, s, source, pieces, rate);
  };
  auto join = [&](const Source& s) {
    SCOPED_TRACE(s.name() + " (random join)");
    const std::string path = service_->media(s.name() + ".mp4");
    // The source after itself, so that the second piece shows that the first
    // kept its whole length; a long source once.
    const bool twice = s.made.fileEnd < 20;
    json order = twice ? json::array({path, path}) : json::array({path});
    const auto events = service_->job("/concat/random/deliver-media",
                                      {{"outputDirPath", service_->out(s.name() + " random")},
                                       {"assetPathOrders", json::array({order})}});
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "success") << events.back().dump();
    const std::string dir = events.back()["payload"]["outputPath"];
    const auto names = vmtest::Listing(dir);
    ASSERT_EQ(names.size(), 1u);
    const std::string result = dir + "/" + names[0];
    const double rate = rateOfResult(result, s);
    // Each piece is the whole source, from the earlier stream's start to the
    // later one's end: the container's length, which is the made one's.
    const double length = vmtest::Probe(path).duration;
    EXPECT_NEAR(length, s.made.fileEnd, 1 / rateOf(s.spec().rate) + 0.03);
    std::vector<Piece> pieces = {{0, length, 0, 0}};
    if (twice) pieces.push_back({0, length, 0, std::lround(length * rate)});
    expectPieces(result, s, known.at(s.name()), pieces, rate);
  };
  std::vector<std::future<void>> runs;
  auto run = [&](std::function<void()> f) {
    runs.push_back(std::async(std::launch::async, [&slots, f] {
      slots.acquire();
      f();
      slots.release();
    }));
  };
  for (const auto& s : table) {
    run([&] { deliver(s, true); });
    run([&] { deliver(s, false); });
    run([&] { join(s); });
  }
  for (auto& r : runs) r.get();
}
