// A source file replaced after its import (a re-recorded take saved under the
// same name), end to end with the real service: every delivery that works
// from the stored record refuses it, naming the file and asking for a new
// import, and leaves no folder behind (a take of another picture size and rate
// whose file has the same size and length is told apart by its streams); a
// file written anew with the same bytes is still the imported one and is delivered.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using jobtest::json;
using jobtest::listing;

// How the file changed after its import.
enum class Change { ShorterTake, ShorterTakeOfTheSameSize, OtherPictureOfTheSameSizeAndLength, SameBytesWrittenAnew };

struct Row {
  const char* name;
  const char* imported;  // the file imported (a source of the suite)
  Change change;
  bool refused;
};

class ChangedSource : public jobtest::ServiceSuite<ChangedSource> {
 public:
  static void makeMedia() {
    jobtest::makeVideo(service_->media("long.mp4"), 60);
    jobtest::makeVideo(service_->media("short.mp4"), 20, false, 660);
    // Two phone takes of 10 s (x264 with B-frames, AAC) that differ only in their
    // picture: 640x360 at 25 fps, and 320x180 at 50 fps. The smaller file is filled
    // up with zeros to the other's size, so their container facts (length, size,
    // rate of bits, streams counted) are the same.
    for (const auto& [name, size, rate] : {std::tuple{"wide.mp4", "640x360", "25"}, std::tuple{"small.mp4", "320x180", "50"}}) {
      jobtest::ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=s=") + size + ":r=" + rate + ":d=10", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000:d=10", "-c:v", "libx264", "-preset", "faster", "-bf", "3",
                       "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", service_->media(name)});
    }
    const std::string wide = service_->media("wide.mp4"), small = service_->media("small.mp4");
    const auto size = std::max(stdfs::file_size(wide), stdfs::file_size(small));
    stdfs::resize_file(wide, size);
    stdfs::resize_file(small, size);
  }

  // Replaces `path` (a copy of the row's imported file) as `change` says, by writing
  // a new file beside it and renaming it over (as an editor or a camera's import does).
  static void change(const std::string& path, Change how) {
    const std::string fresh = path + ".new";
    const char* source = how == Change::SameBytesWrittenAnew                 ? "long.mp4"
                         : how == Change::OtherPictureOfTheSameSizeAndLength ? "small.mp4"
                                                                             : "short.mp4";
    stdfs::copy_file(service_->media(source), fresh, stdfs::copy_options::overwrite_existing);
    if (how == Change::ShorterTakeOfTheSameSize) {
      // The shorter take, filled up with zeros to the size of the imported file.
      const auto size = stdfs::file_size(path);
      ASSERT_LT(stdfs::file_size(fresh), size);
      stdfs::resize_file(fresh, size);
    }
    if (how == Change::OtherPictureOfTheSameSizeAndLength) {
      // What the container says of both is the same; only the streams tell them apart.
      const auto before = jobtest::probe(path), after = jobtest::probe(fresh);
      ASSERT_EQ(stdfs::file_size(fresh), stdfs::file_size(path));
      ASSERT_DOUBLE_EQ(after.duration, before.duration);
    }
    stdfs::rename(fresh, path);
  }
};

TEST_F(ChangedSource, EveryDeliveryFromTheRecordRefusesAChangedFile) {
  const Row rows[] = {
      {"shorter", "long.mp4", Change::ShorterTake, true},
      {"same-size", "long.mp4", Change::ShorterTakeOfTheSameSize, true},
      {"other-picture", "wide.mp4", Change::OtherPictureOfTheSameSizeAndLength, true},
      {"rewritten", "long.mp4", Change::SameBytesWrittenAnew, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = service_->media(std::string("take-") + row.name + ".mp4");
    stdfs::copy_file(service_->media(row.imported), path);
    const auto [id, duration] = import(path);
    ASSERT_FALSE(id.empty());
    ASSERT_NEAR(duration, jobtest::probe(service_->media(row.imported)).duration, 1e-6);
    ChangedSource::change(path, row.change);

    const std::string out = service_->out(row.name);
    stdfs::create_directories(out);
    const double half = duration / 2;
    json halves = json::array({json{{"start", 0}, {"end", half}}, json{{"start", half}, {"end", duration}}});
    json clips = json::array({json{{"start", 0}, {"duration", half}, {"keep", true}},
                              json{{"start", half}, {"duration", duration - half}, {"keep", true}}});
    struct Job {
      const char* route;
      json request;
    } jobs[] = {
        {"/split/duration/deliver-clips", {{"outputDirPath", out + "/split"}, {"assetId", id}, {"clips", halves}}},
        {"/remove/silence/deliver-clips",
         {{"outputDirPath", out + "/clips"}, {"assetId", id}, {"clips", clips}, {"flat", false}}},
        {"/remove/silence/deliver-media",
         {{"outputDirPath", out + "/joined"}, {"assetId", id}, {"clips", clips}, {"accurate", false}}},
        {"/modify/dimension/deliver-media",
         {{"outputDirPath", out}, {"assetId", id}, {"width", 32}, {"height", 32}, {"blur", false}, {"crop", false}}},
    };
    for (const Job& job : jobs) {
      SCOPED_TRACE(job.route);
      const auto done = service_->job(job.route, job.request);
      if (!row.refused) {
        ASSERT_TRUE(done.success()) << done.last().dump();
        // Delivered from the file as imported: 60 s.
        const std::string result = done.outputPath();
        const std::string first = stdfs::is_directory(result) ? result + "/" + listing(result).front() : result;
        EXPECT_GE(jobtest::probe(first).duration, half - 0.05) << first;
        continue;
      }
      EXPECT_FALSE(done.success()) << done.last().dump();
      if (done.success()) continue;
      const std::string error = done.error();
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_NE(error.find("has changed since it was imported"), std::string::npos) << error;
      EXPECT_NE(error.find("import it again"), std::string::npos) << error;
      if (row.change == Change::OtherPictureOfTheSameSizeAndLength) {
        // Said in words: the picture as it is and as it was imported.
        EXPECT_NE(error.find("320x180 at 50 fps, h264 640x360 at 25 fps when imported"), std::string::npos) << error;
      }
    }
    if (row.refused) {
      // Nothing was made: no pieces, no clips folder, no joined file, no picture.
      EXPECT_EQ(listing(out), std::vector<std::string>{}) << out;
    }
  }
}

}  // namespace
