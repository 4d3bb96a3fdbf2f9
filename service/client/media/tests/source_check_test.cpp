// Whether a record's file is still the one imported, told by what the check's
// message says it compares: a take saved over the imported one with the same
// byte size (filled up with zeros) is told apart by its streams' kind, picture
// size and rate, sound rate and channels; a held file is told apart as soon as
// it is written anew, cut short or renamed over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "service/client/env/run_env.hpp"
#include "service/client/media/source_check.hpp"
#include "service/common/probe.hpp"
#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;

namespace {

// A 4 s phone take (x264 with B-frames), with the picture and sound given.
struct Take {
  const char* picture;  // lavfi size and rate
  const char* sound;    // sample rate and channel layout, or nullptr for none
};

struct Row {
  const char* what;
  Take imported, saved;
  const char* said;  // what the refusal says of the change
};

class SourceCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "source-check-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    env::SetSetting(env::kFFprobePath, "ffprobe");
  }
  void TearDown() override { stdfs::remove_all(root_); }

  std::string make(const std::string& name, const Take& take) {
    const std::string path = root_ + "/" + name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", std::string("testsrc2=") + take.picture + ":d=4"};
    if (take.sound) {
      args.insert(args.end(), {"-f", "lavfi", "-i", std::string("sine=frequency=440:d=4,aresample=") + take.sound});
    }
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "faster", "-bf", "3", "-g", "25", "-pix_fmt", "yuv420p"});
    if (take.sound) args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
    args.push_back(path);
    EXPECT_TRUE(vmtest::MakeWithFfmpeg(args)) << name;
    return path;
  }

  std::string root_;
};

}  // namespace

TEST_F(SourceCheck, ATakeOfTheSameSizeIsToldApartByItsStreams) {
  const Row rows[] = {
      {"picture size", {"s=640x360:r=25", "48000,aformat=channel_layouts=stereo"},
       {"s=320x180:r=25", "48000,aformat=channel_layouts=stereo"}, "its picture is h264 320x180 at 25 fps, h264 640x360 at 25 fps when imported"},
      {"picture rate", {"s=320x180:r=25", "48000,aformat=channel_layouts=stereo"},
       {"s=320x180:r=50", "48000,aformat=channel_layouts=stereo"}, "its picture is h264 320x180 at 50 fps, h264 320x180 at 25 fps when imported"},
      {"sound rate", {"s=320x180:r=25", "48000,aformat=channel_layouts=stereo"},
       {"s=320x180:r=25", "44100,aformat=channel_layouts=stereo"}, "its sound is aac 44100 Hz, 2 channels, aac 48000 Hz, 2 channels when imported"},
      {"sound channels", {"s=320x180:r=25", "48000,aformat=channel_layouts=stereo"},
       {"s=320x180:r=25", "48000,aformat=channel_layouts=mono"}, "its sound is aac 48000 Hz, 1 channel, aac 48000 Hz, 2 channels when imported"},
      {"stream kinds", {"s=320x180:r=25", "48000,aformat=channel_layouts=stereo"},
       {"s=320x180:r=25", nullptr}, "it holds 1 picture and 0 sound streams, 1 picture and 1 sound streams when imported"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string path = make("take-" + std::to_string(++n) + ".mp4", row.imported);
    const std::string saved = make("saved-" + std::to_string(n) + ".mp4", row.saved);
    const auto size = std::max(stdfs::file_size(path), stdfs::file_size(saved));
    stdfs::resize_file(path, size);
    stdfs::resize_file(saved, size);
    auto record = common::CreateMedia(path);
    ASSERT_TRUE(record.ok()) << record.error().message();
    EXPECT_FALSE(media::CheckSourceUnchanged(record.value()));

    stdfs::rename(saved, path);
    auto err = media::CheckSourceUnchanged(record.value());
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), path + " has changed since it was imported (" + row.said + "); import it again");
  }
}

TEST_F(SourceCheck, AHeldFileIsToldApartOnceItChanges) {
  const std::string take = make("take.mp4", {"s=320x180:r=25", "48000"});
  const std::string other = make("other.mp4", {"s=320x180:r=25", "44100"});
  struct Change {
    const char* what;
    std::function<void(const std::string&)> make;  // nothing: the file is only read
  } changes[] = {
      {"read only", nullptr},
      {"written anew with the same bytes", [](const std::string& p) { ::utimensat(AT_FDCWD, p.c_str(), nullptr, 0); }},
      {"cut short", [](const std::string& p) { stdfs::resize_file(p, stdfs::file_size(p) / 2); }},
      {"renamed over by another take", [&](const std::string& p) { stdfs::copy_file(other, p + ".new"); stdfs::rename(p + ".new", p); }},
  };
  int n = 0;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    const std::string path = root_ + "/held-" + std::to_string(++n) + ".mp4";
    stdfs::copy_file(take, path);
    auto record = common::CreateMedia(path);
    ASSERT_TRUE(record.ok()) << record.error().message();
    auto held = media::HeldSource::Hold(record.value());
    ASSERT_TRUE(held.ok()) << held.error().message();
    EXPECT_TRUE(vmtest::Probe(path).error.empty());
    if (!change.make) {
      EXPECT_FALSE(held->StillUnchanged());
      continue;
    }
    change.make(path);
    auto err = held->StillUnchanged();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), path + " has changed since it was imported (it changed while it was being read); import it again");
  }
}
