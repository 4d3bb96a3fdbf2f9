// The silence deliveries with several cuts at once give the files of one cut
// after another, byte for byte, under the same names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "process/process.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/media/checked_cut.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/join.hpp"
#include "service/client/remove/silence/deliver.hpp"
#include "service/common/probe.hpp"
#include "tests/support/run_folder.hpp"
#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using namespace vellmark::silence;

namespace {

class ParallelDelivery : public vmtest::RunFolderTest {
 protected:
  common::Media record(const std::string& path) {
    auto m = common::CreateMedia(path);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
    return m.ok() ? m.value() : common::Media{};
  }

};

}  // namespace

TEST_F(ParallelDelivery, ClipFilesAreTheSameBytesUnderTheSameNames) {
  const std::string src = root_ + "/talk.m4a";
  vmtest::MakeWithFfmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=5:sample_rate=44100", "-c:a", "aac", src});
  const common::Media m = record(src);
  // Kept clips with a zero-length one among them (skipped: it takes no number).
  const std::vector<Clip> kept = {{0, 0.6, true},   {0.9, 0.5, true}, {1.6, 0, true},
                                  {1.7, 0.8, true}, {2.8, 0.4, true}, {3.5, 1.2, true}};
  for (size_t width : {size_t{1}, size_t{4}}) {
    media::JobFiles files;
    const std::string folder = root_ + "/out-" + std::to_string(width);
    stdfs::create_directories(folder);
    std::vector<double> progress;
    auto err = deliverClipFiles(m, kept, folder, true, width, [&](double f) { progress.push_back(f); });
    ASSERT_FALSE(err) << err->message();
    ASSERT_FALSE(progress.empty());
    EXPECT_NEAR(progress.back(), 5.0 / 6, 1e-9);  // five cuts of six kept clips
  }
  const auto names = vmtest::Listing(root_ + "/out-1");
  EXPECT_EQ(names, (std::vector<std::string>{"talk_1.m4a", "talk_2.m4a", "talk_3.m4a", "talk_4.m4a", "talk_5.m4a"}));
  EXPECT_EQ(vmtest::Listing(root_ + "/out-4"), names);
  for (const auto& name : names) {
    EXPECT_TRUE(vmtest::ReadFile(root_ + "/out-1/" + name) == vmtest::ReadFile(root_ + "/out-4/" + name)) << name;
  }
  EXPECT_TRUE(vmtest::Listing(root_ + "/run").empty());
}

TEST_F(ParallelDelivery, ReencodedCutsAreTheSameBytesAndAFailureNamesItsClip) {
  const std::string src = root_ + "/v.mp4";
  ASSERT_TRUE(vmtest::MakeVideo(src, {.seconds = 4, .width = 64, .height = 48, .rate = 10}));
  const common::Media m = record(src);
  const std::vector<Clip> kept = {{0, 1, true}, {1.5, 1, true}, {3, 0.9, true}};
  std::vector<std::string> serial, parallel;
  for (size_t width : {size_t{1}, size_t{3}}) {
    auto parts = cutKeptClips(m, kept, media::CheckedRoughCut, width, nullptr);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    ASSERT_EQ(parts->size(), 3u);
    for (const auto& part : *parts) (width == 1 ? serial : parallel).push_back(vmtest::ReadFile(part));
  }
  for (size_t i = 0; i < serial.size(); ++i) EXPECT_TRUE(serial[i] == parallel[i]) << "clip " << i;

  // The second clip ends past the file: its own words, as one cut after another would fail.
  const std::vector<Clip> bad = {{0, 1, true}, {2.5, 9, true}, {3, 0.5, true}};
  auto failed = cutKeptClips(m, bad, media::CheckedRoughCut, 3, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "cut failed: start time is 2.500000, duration is 9.000000. end time is greater than media duration");
}

namespace {

// Every packet of every stream with its time stamps and checksum (files that a
// muxer stamps with a random identifier, as Matroska does, compare by this).
std::string packets(const std::string& path) {
  auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-map", "0", "-c", "copy", "-f", "framemd5",
                                  "-"}});
  EXPECT_TRUE(r.ok()) << r.err;
  return r.out;
}

// The packets' stream, time stamps and durations, and the checksums of the sound's only:
// the join encodes the picture again, and x264 on several threads may spend its bits a
// little differently from one run to the next on a loaded machine.
std::string layoutAndSound(const std::string& path) {
  std::istringstream in(packets(path));
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("0,", 0) == 0) line = line.substr(0, line.rfind(','));  // picture: no size, no checksum
    if (line.rfind("0,", 0) == 0) line = line.substr(0, line.rfind(','));
    out += line + "\n";
  }
  return out;
}

// The lowest per-frame PSNR of b's pictures against a's.
double minPsnr(const std::string& a, const std::string& b) {
  auto r = process::run({.argv = {"ffmpeg", "-v", "info", "-nostats", "-i", a, "-i", b, "-lavfi", "[0:v][1:v]psnr=stats_file=-",
                                  "-f", "null", "-"}});
  EXPECT_TRUE(r.ok()) << r.err;
  double lowest = 1e9;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("psnr_avg:");
    if (at == std::string::npos) continue;
    const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
    lowest = std::min(lowest, value == "inf" ? 1e9 : std::stod(value));
  }
  return lowest;
}

}  // namespace

TEST_F(ParallelDelivery, AccurateCutsFromNearTheStartGiveTheCutsOfTheWholeFile) {
  // B-frames, a key frame every 1.5 s, and spans from the very start, between
  // key frames, on a key frame, past the seek margin and to the clamped end.
  const std::vector<Clip> kept = {{0, 0.73, true}, {1.234567, 0.9, true}, {3.04, 1.1, true}, {4.5, 1.5, true}};
  for (const std::string ext : {".mp4", ".mkv"}) {
    SCOPED_TRACE(ext);
    const std::string src = root_ + "/talk" + ext;
    vmtest::MakeWithFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25:duration=6", "-f", "lavfi", "-i",
                            "sine=frequency=440:duration=6:sample_rate=44100", "-c:v", "libx264", "-preset",
                            "veryfast", "-g", "38", "-bf", "2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", src});
    const common::Media m = record(src);
    ASSERT_TRUE(media::SeeksToKeyFrames(m)) << m.info.format.format_name;
    std::vector<std::string> wholeFile;
    for (const Clip& c : kept) {
      auto cut = media::FromStartCutVideo(m, c.start, c.start + c.duration, nullptr);
      ASSERT_TRUE(cut.ok()) << cut.error().message();
      wholeFile.push_back(cut.value());
    }
    auto seeking = cutKeptClips(m, kept, media::CheckedAccurateCut, 4, nullptr);
    ASSERT_TRUE(seeking.ok()) << seeking.error().message();
    ASSERT_EQ(seeking->size(), wholeFile.size());
    auto same = [&](const std::string& a, const std::string& b) {
      if (ext == ".mp4") return vmtest::ReadFile(a) == vmtest::ReadFile(b);
      return packets(a) == packets(b);
    };
    for (size_t i = 0; i < wholeFile.size(); ++i) EXPECT_TRUE(same(wholeFile[i], seeking->at(i))) << "clip " << i;
    // Joined as the delivery joins them.
    auto joinedWhole = media::ConcatSame(m, wholeFile, nullptr);
    auto joinedSeeking = media::ConcatSame(m, *seeking, nullptr);
    ASSERT_TRUE(joinedWhole.ok() && joinedSeeking.ok());
    // The cuts are the same; the join encodes their pictures again: the same frames at the
    // same times with the same sound, each picture as close as an encoder run gives.
    EXPECT_EQ(layoutAndSound(*joinedWhole), layoutAndSound(*joinedSeeking)) << "joined";
    EXPECT_GT(minPsnr(*joinedWhole, *joinedSeeking), 40.0) << "joined";
  }
}
