// A source file replaced after its import (a re-recorded take saved under the
// same name), end to end with the real service: every delivery that works
// from the stored record refuses it, naming the file and asking for a new
// import, and leaves no folder behind; a file written anew with the same
// bytes is still the imported one and is delivered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using jobtest::json;
using jobtest::listing;

// How the file changed after its import.
enum class Change { ShorterTake, ShorterTakeOfTheSameSize, SameBytesWrittenAnew };

struct Row {
  const char* name;
  Change change;
  bool refused;
};

class ChangedSource : public jobtest::ServiceSuite<ChangedSource> {
 public:
  static void makeMedia() {
    jobtest::makeVideo(service_->media("long.mp4"), 60);
    jobtest::makeVideo(service_->media("short.mp4"), 20, false, 660);
  }

  // Replaces `path` (a copy of long.mp4) as `change` says, by writing a new file
  // beside it and renaming it over (as an editor or a camera's import does).
  static void change(const std::string& path, Change how) {
    const std::string fresh = path + ".new";
    const std::string source = service_->media(how == Change::SameBytesWrittenAnew ? "long.mp4" : "short.mp4");
    stdfs::copy_file(source, fresh, stdfs::copy_options::overwrite_existing);
    if (how == Change::ShorterTakeOfTheSameSize) {
      // The shorter take, filled up with zeros to the size of the imported file.
      const auto size = stdfs::file_size(path);
      ASSERT_LT(stdfs::file_size(fresh), size);
      stdfs::resize_file(fresh, size);
    }
    stdfs::rename(fresh, path);
  }
};

TEST_F(ChangedSource, EveryDeliveryFromTheRecordRefusesAChangedFile) {
  const Row rows[] = {
      {"shorter", Change::ShorterTake, true},
      {"same-size", Change::ShorterTakeOfTheSameSize, true},
      {"rewritten", Change::SameBytesWrittenAnew, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = service_->media(std::string("take-") + row.name + ".mp4");
    stdfs::copy_file(service_->media("long.mp4"), path);
    const auto [id, duration] = import(path);
    ASSERT_FALSE(id.empty());
    ASSERT_NEAR(duration, 60, 0.1);
    ChangedSource::change(path, row.change);

    const std::string out = service_->out(row.name);
    stdfs::create_directories(out);
    json halves = json::array({json{{"start", 0}, {"end", 30}}, json{{"start", 30}, {"end", 60}}});
    json clips = json::array({json{{"start", 0}, {"duration", 30}, {"keep", true}},
                              json{{"start", 30}, {"duration", 30}, {"keep", true}}});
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
        EXPECT_GE(jobtest::probe(first).duration, 30 - 0.05) << first;
        continue;
      }
      EXPECT_FALSE(done.success()) << done.last().dump();
      if (done.success()) continue;
      const std::string error = done.error();
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_NE(error.find("has changed since it was imported"), std::string::npos) << error;
      EXPECT_NE(error.find("import it again"), std::string::npos) << error;
    }
    if (row.refused) {
      // Nothing was made: no pieces, no clips folder, no joined file, no picture.
      EXPECT_EQ(listing(out), std::vector<std::string>{}) << out;
    }
  }
}

}  // namespace
