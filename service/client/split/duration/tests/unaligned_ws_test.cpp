// Pieces of sources whose picture and sound do not start, end or tick
// together, end to end with the real service (and the span rule's reading of
// each stream's own start and end in those files): the split tool's pieces
// (re-encoded) and the silence tool's clip files (stream copies where a copy
// can show the span, re-encoded where it cannot) each last their span (a copy:
// each stream's own extent inside it), show at every instant the frame the
// source shows then and sound the source's beeps at their instants.
// And a split that fails half-way keeps the pieces delivered before the
// failure and leaves none of the failed one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "service/client/media/source_span.hpp"
#include "service/client/split/duration/tests/ws_fixture.hpp"
#include "service/common/probe.hpp"

namespace {

namespace stdfs = std::filesystem;
using jobtest::json;
using jobtest::listing;
using vmtest::SourceEncoding;
using vmtest::UnalignedKind;
using vmtest::UnalignedSource;

// Whether a clip file of the silence tool holds a stream copy of the span:
// copies are kept unless the picture shown over the span has a frame that
// lasts longer than a tenth of a second (a copy cannot show the frame that
// began before such a span, nor end the one that runs past it).
bool copiedClip(const UnalignedSource& s, double start, double end) {
  const double rate = s.kind == UnalignedKind::SlideshowHalf ? 0.5 : 0;
  if (rate > 0 || s.kind == UnalignedKind::SlideshowFive) return false;
  if (s.kind != UnalignedKind::SparseThenSmooth) return true;
  return start >= 10 && end > start;  // 30 fps from 10 s on
}

// One row of the table: a way the streams fail to line up, and how the file
// is encoded and stored.
struct Case {
  UnalignedKind kind;
  SourceEncoding encoding = SourceEncoding::Plain;
};

// Every kind as x264's ultrafast writes it in MP4, and the kinds that show
// what recorders and cameras write: B-frames (a phone's changing rate), a
// screen recording's Matroska with key frames 10 s apart, a camera's MPEG-TS.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (UnalignedKind kind : vmtest::AllUnalignedKinds()) out.push_back({kind});
  out.push_back({UnalignedKind::RateChanges, SourceEncoding::BFrames});
  out.push_back({UnalignedKind::PictureEndsFirst, SourceEncoding::BFrames});
  out.push_back({UnalignedKind::EndAfterFrame, SourceEncoding::ScreenMkv});
  out.push_back({UnalignedKind::SoundLate, SourceEncoding::ScreenMkv});
  out.push_back({UnalignedKind::EndAfterFrame, SourceEncoding::CameraTs});
  for (SourceEncoding camera : {SourceEncoding::Camera25Ac3, SourceEncoding::Camera2997Aac, SourceEncoding::Camera50Ac3,
                                SourceEncoding::Camera5994Aac, SourceEncoding::Camera23976Ac3}) {
    out.push_back({UnalignedKind::EndAfterFrame, camera});
  }
  return out;
}

class Unaligned : public jobtest::ServiceSuite<Unaligned>, public ::testing::WithParamInterface<Case> {
 public:
  // Each test makes its own source (ctest runs every test in a process of its own).
  static void makeMedia() {}
  static std::string pathOf(const UnalignedSource& s) { return service_->media(s.name + s.ext); }
};

TEST_P(Unaligned, SplitAndClipFilesFollowTheSource) {
  const UnalignedSource source = vmtest::DescribeUnalignedSource(GetParam().kind, GetParam().encoding);
  const std::string path = pathOf(source);
  bool made = stdfs::exists(path);
  if (!made) vmtest::MakeUnalignedSource(source.kind, path, &made, source.encoding);
  ASSERT_TRUE(made);
  const auto [id, duration] = import(path);
  ASSERT_FALSE(id.empty());
  EXPECT_NEAR(duration, source.fileEnd, 0.03);
  {
    // The span rule reads each stream's own start and end from the file.
    ::setenv("ffprobePath", "ffprobe", 1);
    auto record = vellmark::common::CreateMedia(path);
    ASSERT_TRUE(record.ok()) << record.error().message();
    const auto ext = vellmark::media::ProbeSourceExtents(record.value());
    EXPECT_NEAR(ext.video.start, source.videoStart, 0.03);
    EXPECT_NEAR(ext.video.end, source.videoEnd, 0.03);
    EXPECT_NEAR(ext.audio.start, source.audioStart, 0.03);
    EXPECT_NEAR(ext.audio.end, source.audioEnd, 0.03);
    EXPECT_NEAR(ext.fileEnd, source.fileEnd, 0.03);
    EXPECT_EQ(vellmark::media::ProbeSourceExtents(record.value()), ext) << "a second look is the first one, kept";
  }

  json spans = json::array(), clips = json::array();
  for (const auto& [s, asked] : source.spans) {
    // A span to the file's end ends where the import says the file ends, as the pages ask for it.
    const double e = asked == UnalignedSource::kToFileEnd ? duration : asked;
    spans.push_back({{"start", s}, {"end", e}});
    clips.push_back({{"start", s}, {"duration", e - s}, {"keep", true}});
  }
  // Both deliveries at once.
  auto splitJob = std::async(std::launch::async, [&] {
    return service_->job("/split/duration/deliver-clips",
                         {{"outputDirPath", service_->out("split-" + source.name)}, {"assetId", id}, {"clips", spans}});
  });
  auto clipsJob = std::async(std::launch::async, [&] {
    return service_->job("/remove/silence/deliver-clips", {{"outputDirPath", service_->out("clips-" + source.name)},
                                                            {"assetId", id},
                                                            {"clips", clips},
                                                            {"flat", false}});
  });
  const auto split = splitJob.get(), clipFiles = clipsJob.get();

  ASSERT_TRUE(split.success()) << split.last().dump();
  const std::string splitDir = split.outputPath();
  ASSERT_EQ(listing(splitDir).size(), source.spans.size());
  ASSERT_TRUE(clipFiles.success()) << clipFiles.last().dump();
  const std::string clipsDir = clipFiles.outputPath();
  ASSERT_EQ(listing(clipsDir).size(), source.spans.size());

  const std::vector<std::string> clipNames = listing(clipsDir);
  std::vector<std::future<void>> checks;
  for (size_t i = 0; i < source.spans.size(); ++i) {
    const auto [s, e] = source.spans[i];
    // Pieces are re-encoded: MP4 (WebM and QuickTime keep their own).
    const std::string n = std::to_string(i + 1) + ".mp4";
    checks.push_back(std::async(std::launch::async, [&, s, e, n] {
      vmtest::ExpectDeliversSpan(splitDir + "/" + n, source, s, e, vmtest::SpanDelivery::Reencoded, "split piece " + n);
    }));
    // A clip file is a copy where a copy shows the span, else re-encoded: a
    // Matroska or MPEG-TS copy shows the source from the key frame before its
    // start, or its picture from the key frame after. Either way it keeps the
    // source's container and ending.
    const auto named = std::find_if(clipNames.begin(), clipNames.end(), [&](const std::string& f) {
      return f.starts_with(std::to_string(i + 1) + ".");
    });
    ASSERT_NE(named, clipNames.end()) << "no clip file " << i + 1;
    const std::string clip = *named;
    EXPECT_TRUE(clip.ends_with(source.ext)) << clip;
    const bool copied =
        source.ext == ".mp4" ? copiedClip(source, s, e) : !vmtest::ReencodedByService(clipsDir + "/" + clip);
    checks.push_back(std::async(std::launch::async, [&, s, e, clip, copied] {
      vmtest::ExpectDeliversSpan(clipsDir + "/" + clip, source, s, e,
                                 copied ? vmtest::SpanDelivery::Copied : vmtest::SpanDelivery::Reencoded,
                                 "clip file " + clip);
    }));
  }
  for (auto& c : checks) c.get();

  // Pieces that meet keep every frame between them: each source frame due
  // inside the two spans (a frame from their outer ends) is in one of them,
  // and no more than one frame is in both.
  if (source.spec.picture) {
    const double frame = source.FrameTime(1) - source.FrameTime(0);
    for (size_t i = 0; i + 1 < source.spans.size(); ++i) {
      const auto [s, m] = source.spans[i];
      const auto [m2, e] = source.spans[i + 1];
      if (std::abs(m - m2) > 1e-9 || std::max(s, m) >= source.videoEnd) continue;
      SCOPED_TRACE("split pieces " + std::to_string(i + 1) + " and " + std::to_string(i + 2) + " of " + source.name);
      std::string error;
      std::map<int, int> in;
      for (size_t k : {i, i + 1}) {
        const auto frames = vmtest::ReadTimedFrameNumbers(splitDir + "/" + std::to_string(k + 1) + ".mp4",
                                                          source.spec.width, source.spec.height, &error);
        ASSERT_FALSE(frames.empty()) << error;
        std::set<int> distinct;
        for (const auto& f : frames) distinct.insert(f.number);
        for (int n : distinct) ++in[n];
      }
      int lost = 0, twice = 0;
      for (int n = source.FrameAt(s + frame) + 1; n < source.FrameAt(std::min(e, source.videoEnd) - frame); ++n) {
        if (!source.uneven.keeps(n, frame)) continue;  // a frame the source leaves out
        if (!in.contains(n) && ++lost <= 5) ADD_FAILURE() << "source frame " << n << " is in neither piece";
      }
      for (const auto& [n, count] : in) twice += count > 1 ? 1 : 0;
      EXPECT_EQ(lost, 0) << "frames lost between the pieces";
      EXPECT_LE(twice, 1) << "frames in both pieces";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Unaligned, ::testing::ValuesIn(cases()), [](const auto& info) {
  std::string name = vmtest::DescribeUnalignedSource(info.param.kind, info.param.encoding).name;
  std::erase(name, '-');
  return name;
});

// Camera files split into pieces of every length the split page offers: each
// piece re-encoded from the key frame before it, the last one reaching the
// file's end (where an AC-3 camera's sound ends a block before its picture).
struct SplitCase {
  SourceEncoding encoding;
  std::string name;
  double step = 0;                // pieces of this length up to the file's end, as the page makes them
  std::vector<double> cuts = {};  // else pieces that meet at these instants (kToFileEnd: the file's end)
  bool afterFrames = false;       // else cuts 3 ms after the start of every 17th frame
};

std::vector<SplitCase> splitCases() {
  std::vector<SplitCase> out;
  for (double step : {0.7, 0.9, 1.1, 1.5, 1.7, 3.0, 7.0}) {
    out.push_back({SourceEncoding::Camera23976Ac3, "pieces" + std::to_string(static_cast<int>(step * 10 + 0.5)), step});
  }
  out.push_back({SourceEncoding::Camera23976Ac3, "tenThenEnd", 0, {0, 10, UnalignedSource::kToFileEnd}});
  out.push_back({SourceEncoding::Camera23976Ac3, "justAfterFrames", 0, {}, true});
  out.push_back({SourceEncoding::Camera2997Aac, "justAfterFrames", 0, {}, true});
  out.push_back({SourceEncoding::Camera50Ac3, "pieces11", 1.1});
  return out;
}

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name << " of " << vmtest::DescribeUnalignedSource(UnalignedKind::EndAfterFrame, c.encoding).name;
}

class CameraSplit : public jobtest::ServiceSuite<CameraSplit>, public ::testing::WithParamInterface<SplitCase> {
 public:
  static void makeMedia() {}
};

TEST_P(CameraSplit, EveryFrameIsInOnePieceAndEachStartsOnItsFrame) {
  const SplitCase& c = GetParam();
  const UnalignedSource source = vmtest::DescribeUnalignedSource(UnalignedKind::EndAfterFrame, c.encoding);
  const std::string path = service_->media(source.name + source.ext);
  bool made = stdfs::exists(path);
  if (!made) vmtest::MakeUnalignedSource(source.kind, path, &made, source.encoding);
  ASSERT_TRUE(made);
  const auto [id, duration] = import(path);
  ASSERT_FALSE(id.empty());
  EXPECT_NEAR(duration, source.fileEnd, 0.03);

  std::vector<std::pair<double, double>> pieces;
  if (c.step > 0) {
    for (const auto& span : spans(duration, c.step)) pieces.emplace_back(span["start"], span["end"]);
  } else {
    std::vector<double> cuts = c.cuts;
    if (c.afterFrames) {
      // A cut a few milliseconds after a frame begins: that frame is shown
      // there and must open the next piece (or close the one before).
      cuts = {0};
      for (int n = 17; source.FrameTime(n) + 0.5 < duration; n += 17) cuts.push_back(source.FrameTime(n) + 0.003);
      cuts.push_back(UnalignedSource::kToFileEnd);
    }
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      pieces.emplace_back(cuts[i], cuts[i + 1] == UnalignedSource::kToFileEnd ? duration : cuts[i + 1]);
    }
  }
  json request = json::array();
  for (const auto& [s, e] : pieces) request.push_back({{"start", s}, {"end", e}});
  const auto done = service_->job("/split/duration/deliver-clips", {{"outputDirPath", service_->out("split-" + c.name + source.name)},
                                                                    {"assetId", id},
                                                                    {"clips", request}});
  ASSERT_TRUE(done.success()) << done.last().dump();
  ASSERT_EQ(listing(done.outputPath()).size(), pieces.size());

  std::map<int, int> in;  // source frame: the pieces that show it
  std::vector<std::set<int>> shown(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const auto [s, e] = pieces[i];
    const std::string file = done.outputPath() + "/" + std::to_string(i + 1) + ".mp4";
    vmtest::ExpectDeliversSpan(file, source, s, e, vmtest::SpanDelivery::Reencoded, "piece " + std::to_string(i + 1));
    std::string error;
    const auto frames = vmtest::ReadTimedFrameNumbers(file, source.spec.width, source.spec.height, &error);
    ASSERT_FALSE(frames.empty()) << error;
    EXPECT_EQ(frames.front().number, source.FrameAt(s))
        << "piece " << i + 1 << " [" << s << ", " << e << ") starts on another frame than the one shown at its start";
    for (const auto& f : frames) shown[i].insert(f.number);
    for (int n : shown[i]) ++in[n];
  }
  // Every frame of the source, the last one included, is in a piece; where
  // two pieces meet they share one frame at most.
  const int last = source.FrameAt(source.videoEnd);
  int lost = 0;
  for (int n = 0; n <= last; ++n) {
    if (!in.contains(n) && ++lost <= 5) ADD_FAILURE() << "source frame " << n << " is in no piece";
  }
  EXPECT_EQ(lost, 0) << "frames lost";
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    int both = 0;
    for (int n : shown[i]) both += shown[i + 1].contains(n) ? 1 : 0;
    EXPECT_LE(both, 1) << "pieces " << i + 1 << " and " << i + 2 << " share " << both << " frames";
  }
  for (const auto& [n, count] : in) EXPECT_LE(count, 2) << "frame " << n << " is in " << count << " pieces";
}

INSTANTIATE_TEST_SUITE_P(Cameras, CameraSplit, ::testing::ValuesIn(splitCases()), [](const auto& info) {
  // "pieces7_cam23976": the source's name without its kind.
  std::string camera = vmtest::DescribeUnalignedSource(UnalignedKind::EndAfterFrame, info.param.encoding).name;
  camera = camera.substr(camera.rfind('-') + 1);
  return info.param.name + "_" + camera;
});

// A source whose later part is damaged: the pieces before the damage are
// delivered, the job ends in an error, and the folder holds no piece of the
// failed span (nor any piece after it).
class DamagedSplit : public jobtest::ServiceSuite<DamagedSplit> {
 public:
  static void makeMedia() {
    vmtest::NumberedSpec spec;
    spec.rate = "25", spec.seconds = 8;
    spec.videoCodec = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25"};
    const std::string whole = service_->media("whole.mp4");
    EXPECT_TRUE(vmtest::MakeNumberedMedia(whole, spec));
    // The file's index stays (written first); the data of its last half is zeros.
    EXPECT_TRUE(vmtest::Ffmpeg({"-i", whole, "-c", "copy", "-movflags", "+faststart", service_->media("damaged.mp4")}));
    std::fstream f(service_->media("damaged.mp4"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const auto size = static_cast<std::streamoff>(f.tellg());
    const std::string zeros(static_cast<size_t>(size - size * 11 / 20), '\0');
    f.seekp(size * 11 / 20);
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    f.close();
    // Damaged from its first second on: no piece can be made.
    EXPECT_TRUE(vmtest::Ffmpeg({"-i", whole, "-c", "copy", "-movflags", "+faststart", service_->media("early.mp4")}));
    std::fstream e(service_->media("early.mp4"), std::ios::in | std::ios::out | std::ios::binary);
    e.seekg(0, std::ios::end);
    const auto earlySize = static_cast<std::streamoff>(e.tellg());
    const std::string earlyZeros(static_cast<size_t>(earlySize - earlySize / 10), '\0');
    e.seekp(earlySize / 10);
    e.write(earlyZeros.data(), static_cast<std::streamsize>(earlyZeros.size()));
  }
};

TEST_F(DamagedSplit, AFailureBeforeAnyPieceLeavesNoFolder) {
  const auto [id, duration] = import(service_->media("early.mp4"));
  ASSERT_FALSE(id.empty());
  const auto done = service_->job("/split/duration/deliver-clips",
                                   {{"outputDirPath", service_->out("early")}, {"assetId", id}, {"clips", spans(duration, 2)}});
  ASSERT_FALSE(done.success()) << "the damaged file must fail";
  EXPECT_FALSE(stdfs::exists(service_->out("early") + "/early")) << "an empty clips folder was left behind";
}

TEST_F(DamagedSplit, APieceThatFailsLeavesNoFileAndTheOnesBeforeItStay) {
  const auto [id, duration] = import(service_->media("damaged.mp4"));
  ASSERT_FALSE(id.empty());
  const auto done = service_->job("/split/duration/deliver-clips",
                                   {{"outputDirPath", service_->out("damaged")}, {"assetId", id}, {"clips", spans(duration, 2)}});
  const std::string folder = service_->out("damaged") + "/damaged";
  ASSERT_TRUE(stdfs::is_directory(folder));
  const auto files = listing(folder);
  ASSERT_FALSE(done.success()) << "the damaged part must fail";
  EXPECT_LT(files.size(), 4u) << done.error();
  // Every file left is a whole piece of its span, numbered without a gap.
  const auto source = [] {
    UnalignedSource s = vmtest::DescribeUnalignedSource(UnalignedKind::EndAfterFrame);
    s.name = "damaged";
    s.spec.seconds = 8;
    s.videoEnd = s.audioEnd = s.fileEnd = 8;
    return s;
  }();
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string n = std::to_string(i + 1) + ".mp4";
    ASSERT_EQ(files[i], n);
    vmtest::ExpectDeliversSpan(folder + "/" + n, source, 2.0 * i, 2.0 * (i + 1), vmtest::SpanDelivery::Reencoded,
                               "piece " + n);
  }
}

}  // namespace
