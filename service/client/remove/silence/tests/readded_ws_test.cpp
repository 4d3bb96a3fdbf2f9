// A file that changed on disk after the silence page added it, end to end with
// the real service: the records' check answers that it is no longer the file
// added, naming it, before the page builds anything of its own on the record;
// dropped again (the page sends the old record's id with it) it is imported as
// the file it now is, not refused as a duplicate of itself; its new record then
// passes the check. A file dropped again unchanged is still a duplicate.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using jobtest::json;

constexpr const char* kImport = "/remove/silence/create-assets";
constexpr const char* kCheck = "/remove/silence/check-assets";

// How the file changed after it was added.
enum class Change { FirstHalfKept, OtherPictureOfTheSameSizeAndLength, None };

struct Row {
  const char* name;
  const char* encoding;  // of the file added
  Change change;
};

class Readded : public jobtest::ServiceSuite<Readded> {
 public:
  using Events = jobtest::Events;

  static void makeMedia() {
    // Phone takes of 12 s (x264 with B-frames, AAC): 640x360 at 25 fps, and 320x180
    // at 50 fps filled up with zeros to the first one's size (or the other way round).
    for (const auto& [name, size, rate] :
         {std::tuple{"wide.mp4", "640x360", "25"}, std::tuple{"small.mp4", "320x180", "50"}}) {
      jobtest::ffmpeg({"-f", "lavfi", "-i", std::string("testsrc2=s=") + size + ":r=" + rate + ":d=12", "-f", "lavfi",
                       "-i", "sine=frequency=440:sample_rate=48000:d=12", "-c:v", "libx264", "-preset", "faster", "-bf",
                       "3", "-g", "50", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", service_->media(name)});
    }
    const std::string wide = service_->media("wide.mp4"), small = service_->media("small.mp4");
    const auto size = std::max(stdfs::file_size(wide), stdfs::file_size(small));
    stdfs::resize_file(wide, size);
    stdfs::resize_file(small, size);
    // A camera's take: MPEG-TS, x264 with a key frame every 12 frames, AC-3, starting 1.4 s in.
    jobtest::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=25:d=12", "-f", "lavfi", "-i",
                     "sine=frequency=330:sample_rate=48000:d=12", "-c:v", "libx264", "-preset", "veryfast", "-bf", "2",
                     "-g", "12", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-output_ts_offset", "1.4", "-f", "mpegts",
                     service_->media("camera.mts")});
  }

  static Events run(const std::string& route, const json& request) { return service_->job(route, request); }

  // The record of a successful import of `path`, the page holding `held`.
  static json added(const std::string& path, const std::vector<std::string>& held) {
    auto done = run(kImport, {{"paths", {path}}, {"importedAssetIds", held}});
    EXPECT_TRUE(done.success()) << done.last().dump();
    if (!done.success() || done.last()["payload"]["assets"].size() != 1) return {};
    return done.last()["payload"]["assets"][0];
  }
};

TEST_F(Readded, AChangedFileIsNamedByTheCheckAndAddedAgainAsItIsNow) {
  const Row rows[] = {
      {"phone take cut to its first 6 s", "wide.mp4", Change::FirstHalfKept},
      {"camera take cut to its first 6 s", "camera.mts", Change::FirstHalfKept},
      {"another picture, same size and length", "wide.mp4", Change::OtherPictureOfTheSameSizeAndLength},
      {"unchanged", "camera.mts", Change::None},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string source = service_->media(row.encoding);
    const std::string path = service_->media("讲座 " + std::to_string(++n) + stdfs::path(source).extension().string());
    stdfs::copy_file(source, path);
    const json first = added(path, {});
    ASSERT_FALSE(first.empty());
    const std::string oldId = first.value("id", "");
    EXPECT_NEAR(first["info"]["format"].value("duration", 0.0), 12, 0.1);

    if (row.change == Change::FirstHalfKept) {
      jobtest::ffmpeg({"-i", source, "-t", "6", "-c", "copy", "-map", "0", path + ".new" + stdfs::path(source).extension().string()});
      stdfs::rename(path + ".new" + stdfs::path(source).extension().string(), path);
    } else if (row.change == Change::OtherPictureOfTheSameSizeAndLength) {
      stdfs::copy_file(service_->media("small.mp4"), path + ".new");
      stdfs::rename(path + ".new", path);
    }
    const auto now = jobtest::probe(path);

    // The check: refused naming the file, or passed with the ids it was given.
    auto check = run(kCheck, {{"assetIds", {oldId}}});
    if (row.change == Change::None) {
      ASSERT_TRUE(check.success()) << check.last().dump();
      EXPECT_EQ(check.last()["payload"]["assetIds"], json::array({oldId}));
      // Dropped again unchanged: still a duplicate of itself.
      auto again = run(kImport, {{"paths", {path}}, {"importedAssetIds", {oldId}}});
      ASSERT_FALSE(again.success()) << again.last().dump();
      EXPECT_EQ(again.last()["payload"].value("name", ""), "DuplicateError");
      continue;
    }
    ASSERT_FALSE(check.success()) << check.last().dump();
    EXPECT_TRUE(check.error().starts_with(path + " has changed since it was imported")) << check.error();
    EXPECT_EQ(check.progress().size(), 0u);

    // Dropped again with the old record held: the file as it is now.
    const json second = added(path, {oldId});
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second.value("id", ""), oldId);
    EXPECT_NEAR(second["info"]["format"].value("duration", 0.0), now.duration, 1e-3);
    if (row.change == Change::OtherPictureOfTheSameSizeAndLength) {
      EXPECT_EQ(second["info"]["format"], first["info"]["format"]) << "the two takes' container facts should agree";
      EXPECT_EQ(second["info"]["videoStreams"][0].value("width", 0), 320);
      EXPECT_NEAR(second["info"]["videoStreams"][0].value("fps", 0.0), 50, 1e-6);
    } else {
      // Copied up to the key frame at or after 6 s.
      EXPECT_TRUE(now.duration > 5.9 && now.duration < 6.5) << now.duration;
    }
    auto recheck = run(kCheck, {{"assetIds", {second.value("id", "")}}});
    EXPECT_TRUE(recheck.success()) << recheck.last().dump();
    // The old record still names the changed file.
    auto both = run(kCheck, {{"assetIds", {second.value("id", ""), oldId}}});
    EXPECT_TRUE(both.error().starts_with(path + " has changed since it was imported")) << both.last().dump();
  }
  // A record the service does not hold.
  auto unknown = run(kCheck, {{"assetIds", {"no-such-record"}}});
  EXPECT_TRUE(unknown.error().starts_with("asset not in cache")) << unknown.last().dump();
}

}  // namespace
