// A source cut short on disk while its split runs (a camera card copied from
// while it is still being written, a file a second program shortens): the
// pieces are cut by the source's path, one run after another or side by side,
// so every piece made once the file changed is not what was asked. The split
// ends in an error naming the file, and the only pieces it leaves are the ones
// cut from the whole file: each as long as its span.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

#include "service/client/env/run_env.hpp"
#include "service/client/media/checked_cut.hpp"
#include "service/client/media/files.hpp"
#include "service/client/split/duration/duration.hpp"
#include "service/common/probe.hpp"
#include "tests/support/run_folder.hpp"
#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using namespace vellmark::duration;

namespace {

struct Encoding {
  const char* what;
  const char* file;
  std::vector<std::string> args;  // ffmpeg's output arguments
};

const Encoding kEncodings[] = {
    {"camera MPEG-TS: x264 with B-frames, a key frame every 12 frames, AC-3, starting 1.4 s in",
     "camera.mts",
     {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p", "-c:a", "ac3",
      "-output_ts_offset", "1.4", "-f", "mpegts"}},
    {"phone MP4: x264 with B-frames, a key frame every 30 frames, AAC",
     "phone.mp4",
     {"-c:v", "libx264", "-preset", "faster", "-bf", "3", "-g", "30", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
    {"screen recording MKV: x264, a key frame every 60 frames, AAC",
     "screen.mkv",
     {"-c:v", "libx264", "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
};

class ChangedWhileSplit : public vmtest::RunFolderTest {
 protected:
};

}  // namespace

TEST_F(ChangedWhileSplit, ASourceCutShortDuringItsSplitEndsInAnErrorAndLeavesOnlyWholePieces) {
  constexpr double kSeconds = 8, kPiece = 2;
  for (const Encoding& enc : kEncodings) {
    for (size_t width : {size_t{1}, size_t{3}}) {
      SCOPED_TRACE(std::string(enc.what) + ", " + std::to_string(width) + " at once");
      const std::string dir = root_ + "/" + std::to_string(width);
      stdfs::create_directories(dir);
      const std::string path = dir + "/" + enc.file;
      std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=" + std::to_string(kSeconds),
                                       "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + std::to_string(kSeconds)};
      args.insert(args.end(), enc.args.begin(), enc.args.end());
      args.push_back(path);
      ASSERT_TRUE(vmtest::MakeWithFfmpeg(args));
      auto record = common::CreateMedia(path);
      ASSERT_TRUE(record.ok()) << record.error().message();
      const auto bytes = stdfs::file_size(path);

      DeliverMediaRequest req{dir + "/out", "id", {}};
      for (double t = 0; t < kSeconds - 1e-6; t += kPiece) req.clips.push_back({t, t + kPiece});
      // The second piece's cut finds the file cut to half its bytes.
      std::atomic<bool> cutShort = false;
      const media::CutFn cut = [&](const common::Media& m, double start, double end, const media::ProgressFn& p) {
        if (start == kPiece && !cutShort.exchange(true)) stdfs::resize_file(path, bytes / 2);
        return media::CheckedRoughCut(m, start, end, p);
      };
      media::JobFiles files;
      auto done = SplitMedia(record.value(), req, cut, nullptr, width);
      ASSERT_TRUE(cutShort.load());
      ASSERT_FALSE(done.ok()) << "a split of a file cut short during it answered " << done.value();
      EXPECT_TRUE(done.error().message().starts_with(path + " has changed since it was imported"))
          << done.error().message();

      // Only the first piece can have been cut from the whole file; any piece left lasts its span.
      const std::string folder = dir + "/out/" + record->original.name;
      const std::vector<std::string> left = stdfs::exists(folder) ? vmtest::Listing(folder) : std::vector<std::string>{};
      if (width == 1) {
        ASSERT_EQ(left.size(), 1u) << "the piece cut before the change is delivered";
      }
      ASSERT_LE(left.size(), 1u);
      for (const auto& name : left) {
        EXPECT_TRUE(name.starts_with("1.")) << name;
        const auto p = vmtest::Probe(folder + "/" + name);
        EXPECT_NEAR(p.duration, kPiece, 1.0 / 25 + 0.03) << name;
      }
    }
  }
}
