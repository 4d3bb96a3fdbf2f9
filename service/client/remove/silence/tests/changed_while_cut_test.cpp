// Copy clips of a source renamed over by another take while they are cut (a
// camera's import saving the next take under the same name): the clips are
// cut by the source's path, so without care the first would come from one take
// and the rest from the other. The delivery ends in an error naming the file;
// the clips it leaves are the very bytes the imported take gives.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "service/client/env/run_env.hpp"
#include "service/client/media/checked_cut.hpp"
#include "service/client/media/files.hpp"
#include "service/client/remove/silence/deliver.hpp"
#include "service/common/probe.hpp"
#include "tests/support/run_folder.hpp"
#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using namespace vellmark::silence;

namespace {

struct Encoding {
  const char* what;
  const char* ext;
  std::vector<std::string> args;  // ffmpeg's output arguments
};

const Encoding kEncodings[] = {
    {"camera MPEG-TS: x264 with B-frames, a key frame every 12 frames, AC-3, starting 1.4 s in",
     ".mts",
     {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "12", "-pix_fmt", "yuv420p", "-c:a", "ac3",
      "-output_ts_offset", "1.4", "-f", "mpegts"}},
    {"phone MP4: x264 with B-frames, a key frame every 25 frames, AAC",
     ".mp4",
     {"-c:v", "libx264", "-preset", "faster", "-bf", "3", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
    {"spoken sound: AAC in M4A",
     ".m4a",
     {"-vn", "-c:a", "aac"}},
};

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ChangedWhileCut : public vmtest::RunFolderTest {
 protected:
  // A take of 8 s: its own picture and tone.
  static void take(const std::string& path, const Encoding& enc, const char* picture, int tone) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", std::string(picture) + "=s=320x180:r=25:d=8",
                                     "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(tone) + ":sample_rate=48000:d=8"};
    args.insert(args.end(), enc.args.begin(), enc.args.end());
    args.push_back(path);
    ASSERT_TRUE(vmtest::MakeWithFfmpeg(args));
  }

};

}  // namespace

TEST_F(ChangedWhileCut, CopyClipsOfASourceRenamedOverByAnotherTakeEndInAnError) {
  // Four clips of 1.5 s; the third one's cut finds the other take under the name.
  const std::vector<Clip> kept = {{0.5, 1.5, true}, {2.5, 1.5, true}, {4.5, 1.5, true}, {6, 1.5, true}};
  for (const Encoding& enc : kEncodings) {
    SCOPED_TRACE(enc.what);
    const std::string dir = root_ + "/" + (enc.ext + 1);
    stdfs::create_directories(dir);
    const std::string first = dir + "/first" + enc.ext, next = dir + "/next" + enc.ext;
    take(first, enc, "testsrc2", 440);
    take(next, enc, "smptebars", 660);
    auto untouched = common::CreateMedia(first);
    ASSERT_TRUE(untouched.ok()) << untouched.error().message();
    // The clips of the imported take, as they are when nothing changes.
    media::JobFiles files;
    const std::string reference = dir + "/reference";
    stdfs::create_directories(reference);
    ASSERT_FALSE(deliverClipFiles(untouched.value(), kept, reference, false, 1, nullptr));
    ASSERT_EQ(vmtest::Listing(reference).size(), kept.size());

    for (size_t width : {size_t{1}, size_t{4}}) {
      SCOPED_TRACE(std::to_string(width) + " at once");
      const std::string path = dir + "/take-" + std::to_string(width) + enc.ext,
                        other = dir + "/next-" + std::to_string(width) + enc.ext;
      stdfs::copy_file(first, path);
      stdfs::copy_file(next, other);
      auto record = common::CreateMedia(path);
      ASSERT_TRUE(record.ok()) << record.error().message();

      const std::string out = dir + "/clips-" + std::to_string(width);
      stdfs::create_directories(out);
      std::atomic<bool> renamed = false;
      const media::CutFn cut = [&](const common::Media& m, double start, double end, const media::ProgressFn& p) {
        if (start == kept[2].start && !renamed.exchange(true)) stdfs::rename(other, path);
        return media::CheckedLoselessCut(m, start, end, p);
      };
      auto err = deliverClipFiles(record.value(), kept, out, false, width, nullptr, cut);
      ASSERT_TRUE(renamed.load());
      ASSERT_TRUE(err.has_value()) << "clips of a source renamed over during the work were delivered";
      EXPECT_TRUE(err->message().starts_with(path + " has changed since it was imported")) << err->message();

      // No clip of the other take; those left are the imported take's, byte for byte.
      const auto left = vmtest::Listing(out);
      if (width == 1) EXPECT_EQ(left.size(), 2u) << "the clips cut before the change are delivered";
      EXPECT_LE(left.size(), 2u);
      for (const auto& name : left) {
        EXPECT_TRUE(name.starts_with("1.") || name.starts_with("2.")) << name;
        EXPECT_TRUE(bytesOf(out + "/" + name) == bytesOf(reference + "/" + name)) << name << " is not the imported take's";
      }
    }
  }
}
