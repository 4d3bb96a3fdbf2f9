// Files whose header claims more than their data holds (an interrupted
// recording or download), end to end with the real service: the import records
// the length the data has, so that splits and renders plan on what exists; and
// a record that still claims more (its file cut short after the import) ends a
// delivery with an error naming the source and the shortfall, never with
// "success" and short files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "process/process.hpp"
#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using jobtest::json;
using jobtest::listing;
using jobtest::probe;

// Keeps the first `fraction` of a file's bytes in `to`.
void truncateCopy(const std::string& from, const std::string& to, double fraction) {
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(to, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size() * fraction));
}

// Where the file's packets end, read from all of them (the test's own measure).
double dataEnd(const std::string& path) {
  auto r = process::run({.argv = {"ffprobe", "-v", "quiet", "-show_entries", "packet=pts_time,duration_time", "-of",
                                  "csv=p=0", path}});
  double end = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    try {
      end = std::max(end, std::stod(line.substr(0, comma)) + std::stod(line.substr(comma + 1)));
    } catch (...) {
    }
  }
  return end;
}

// The header's claim.
double claimed(const std::string& path) { return vmtest::ProbeDuration(path); }

struct Source {
  std::string name;
  std::vector<std::string> make;  // ffmpeg arguments before the output
  double fraction;                // of the bytes kept
  bool video;
};

const std::vector<Source>& sources() {
  static const std::vector<Source> list = {
      {"talk.mp3", {"-f", "lavfi", "-i", "sine=f=440:d=10", "-c:a", "libmp3lame"}, 0.1, false},
      {"clip.webm",
       {"-f", "lavfi", "-i", "testsrc=s=160x90:r=25:d=6", "-f", "lavfi", "-i", "sine=d=6", "-c:v", "libvpx", "-b:v",
        "200k", "-c:a", "libopus", "-shortest"},
       0.4,
       true},
      {"clip.mp4",
       {"-f", "lavfi", "-i", "testsrc=s=160x90:r=25:d=6", "-f", "lavfi", "-i", "sine=d=6", "-c:v", "libx264",
        "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-movflags", "+faststart"},
       0.4,
       true},
  };
  return list;
}

class Truncated : public jobtest::ServiceSuite<Truncated> {
 public:
  static void makeMedia() {
    for (const auto& s : sources()) {
      const std::string whole = service_->media("whole-" + s.name);
      std::vector<std::string> args = s.make;
      args.push_back(whole);
      jobtest::ffmpeg(args);
      truncateCopy(whole, service_->media(s.name), s.fraction);
    }
  }
};

TEST_F(Truncated, ImportRecordsTheLengthTheDataHasAndSplitsPlanOnIt) {
  for (const auto& s : sources()) {
    SCOPED_TRACE(s.name);
    const std::string path = service_->media(s.name);
    const double real = dataEnd(path);
    ASSERT_GT(claimed(path), real + 1) << "the fixture's header claims more than its data";
    auto [id, duration] = import(path);
    if (id.empty()) continue;
    EXPECT_NEAR(duration, real, 0.1) << "the record's length is the data's";

    // Spans planned on the record: every clip but the last lasts its second.
    const std::string out = service_->out("split-" + s.name);
    auto done = service_->job("/split/duration/deliver-clips", {{"outputDirPath", out}, {"assetId", id},
                                                                {"clips", spans(duration)}});
    ASSERT_TRUE(done.success()) << done.last().dump();
    const auto files = listing(done.outputPath());
    ASSERT_EQ(files.size(), spans(duration).size());
    for (size_t i = 0; i + 1 < files.size(); ++i) {
      auto p = probe(done.outputPath() + "/" + files[i]);
      EXPECT_NEAR(p.duration, 1, 0.05) << files[i];
    }
  }
}

TEST_F(Truncated, ARenderPlansOnWhatExists) {
  // Frame size of the cut-short MP4: the result lasts what the file holds.
  const std::string path = service_->media("clip.mp4");
  auto [id, duration] = import(path);
  ASSERT_FALSE(id.empty());
  const std::string out = service_->out("render");
  auto done = service_->job("/modify/dimension/deliver-media",
                            {{"outputDirPath", out}, {"assetId", id}, {"width", 96}, {"height", 96}});
  ASSERT_TRUE(done.success()) << done.last().dump();
  EXPECT_NEAR(probe(done.outputPath()).duration, duration, 0.1);
}

TEST_F(Truncated, ARecordThatClaimsMoreThanItsFileHoldsIsRefusedBeforeAnyWork) {
  // Imported whole, then cut short on disk: the record still claims 6 s.
  const std::string path = service_->media("later.mp4");
  stdfs::copy_file(service_->media("whole-clip.mp4"), path);
  auto [id, duration] = import(path);
  ASSERT_FALSE(id.empty());
  ASSERT_NEAR(duration, 6, 0.1);
  truncateCopy(service_->media("whole-clip.mp4"), path, 0.4);

  // Split: refused before any piece, naming the source as changed since its import.
  const std::string out = service_->out("stale-split");
  auto split = service_->job("/split/duration/deliver-clips",
                             {{"outputDirPath", out}, {"assetId", id}, {"clips", spans(duration)}});
  ASSERT_FALSE(split.success()) << split.last().dump();
  const std::string message = split.error();
  EXPECT_TRUE(message.starts_with(path + " has changed since it was imported")) << message;
  EXPECT_FALSE(stdfs::exists(out + "/later")) << "a folder was made for a refused split";

  // Frame size: no result, the same error.
  const std::string renderOut = service_->out("stale-render");
  stdfs::create_directories(renderOut);
  auto render = service_->job("/modify/dimension/deliver-media",
                              {{"outputDirPath", renderOut}, {"assetId", id}, {"width", 96}, {"height", 96}});
  ASSERT_FALSE(render.success()) << render.last().dump();
  EXPECT_TRUE(render.error().starts_with(path + " has changed since it was imported")) << render.error();
  EXPECT_TRUE(listing(renderOut).empty());
}

TEST_F(Truncated, AFolderThatTakesNoFileIsRefusedBeforeAnyWork) {
  // Made immutable, a folder takes no file even from a privileged process (the
  // tests run as root, where a read-only mode stops nothing). Without the
  // right to do that, a read-only mode does it for an ordinary user.
  const std::string locked = service_->out("locked");
  const std::string media = service_->media("clip.mp4");
  auto [id, duration] = import(media);
  ASSERT_FALSE(id.empty());
  int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  bool made = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
              (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!made) {
    if (::geteuid() == 0) GTEST_SKIP() << "cannot make a folder that takes no file here";
    ::chmod(locked.c_str(), 0555);
  }
  const size_t runs = service_->ffmpegRuns();
  const std::pair<std::string, json> jobs[] = {
      {"/split/duration/deliver-clips", {{"clips", spans(duration)}}},
      {"/modify/dimension/deliver-media", {{"width", 96}, {"height", 96}}},
      {"/overlay/text-shape/deliver-media", {{"variantGroupName", "A"}, {"textItems", json::array()}}},
  };
  for (auto [route, request] : jobs) {
    request["outputDirPath"] = locked;
    request["assetId"] = id;
    auto done = service_->job(route, request);
    EXPECT_FALSE(done.success()) << route;
    EXPECT_NE(done.error().find(locked), std::string::npos) << route << ": " << done.error();
    EXPECT_EQ(done.progress().size(), 0u) << route;
  }
  EXPECT_EQ(service_->ffmpegRuns(), runs) << "no ffmpeg run started";
  if (made) {
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) ::close(fd);
  ::chmod(locked.c_str(), 0755);
  EXPECT_TRUE(listing(locked).empty());
}

TEST_F(Truncated, SilenceDeliveriesOfAFileCutShortSinceItsImportAreRefused) {
  // Imported whole through the silence tool, then cut short on disk.
  const std::string path = service_->media("talk-later.mp4");
  stdfs::copy_file(service_->media("whole-clip.mp4"), path);
  auto events = vmtest::RunJobEvents(service_->port, "/remove/silence/create-assets", {{"paths", {path}}});
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back().value("event", ""), "success") << events.back().dump();
  const std::string id = events.back()["payload"]["assets"][0].value("id", "");
  truncateCopy(service_->media("whole-clip.mp4"), path, 0.4);

  json clips = json::array();
  for (int i = 0; i < 5; ++i) clips.push_back({{"start", i}, {"duration", 1}, {"keep", true}});
  const std::string out = service_->out("silence");
  for (const auto& [route, flag] : {std::pair{"/remove/silence/deliver-clips", "flat"},
                                    std::pair{"/remove/silence/deliver-media", "accurate"}}) {
    auto done = service_->job(route, {{"outputDirPath", out}, {"assetId", id}, {"clips", clips}, {flag, true}});
    EXPECT_FALSE(done.success()) << route << ": " << done.last().dump();
    EXPECT_TRUE(done.error().starts_with(path + " has changed since it was imported")) << route << ": "
                                                                                         << done.error();
  }
  // Refused before any cut: nothing short, no joined result.
  EXPECT_EQ(listing(out), std::vector<std::string>{});
}

}  // namespace
