// The split delivery without ffmpeg: reading the request, names, fractions and
// the job steps with a stand-in cut that writes small files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service/client/env/run_env.hpp"
#include "service/client/media/files.hpp"
#include "service/client/split/duration/duration.hpp"

namespace vellmark::duration {
namespace {

namespace stdfs = std::filesystem;
using common::Media;

TEST(SplitRequest, ReadsClipsAndRefusesWrongTypes) {
  auto req = ParseDeliverMediaRequest(
      R"({"outputDirPath":"/o","assetId":"a1","clips":[{"start":0,"end":10},{"start":10.5,"end":20.25},null]})");
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->outputDirPath, "/o");
  EXPECT_EQ(req->assetId, "a1");
  ASSERT_EQ(req->clips.size(), 3u);
  EXPECT_DOUBLE_EQ(req->clips[1].start, 10.5);
  EXPECT_DOUBLE_EQ(req->clips[1].end, 20.25);
  EXPECT_DOUBLE_EQ(req->clips[2].end, 0);  // a null clip keeps zero bounds

  // A missing "clips" key is no error: the parser returns before it tests for a list.
  EXPECT_TRUE(ParseDeliverMediaRequest(R"({"assetId":"a"})")->clips.empty());
  struct Bad {
    const char* message;
    const char* wants;
  };
  // Each row fails at its own step: the list, an item, a clip's start, its end, a string field,
  // and the JSON itself. Only a fragment of the message is compared, and the item and clip numbers
  // in it count from 0.
  for (const Bad& bad : std::vector<Bad>{
           {R"({"clips":{}})", "expected a list"},
           {R"({"clips":[1]})", "item 0 is not an object"},
           {R"({"clips":[{"start":"0"}]})", "clip 0: cannot read \"start\""},
           {R"({"clips":[{"start":0,"end":true}]})", "cannot read \"end\""},
           {R"({"assetId":3})", "assetId"},
           {"{", "invalid JSON"},
       }) {
    auto r = ParseDeliverMediaRequest(bad.message);
    ASSERT_FALSE(r.ok()) << bad.message;
    EXPECT_NE(r.error().message().find(bad.wants), std::string::npos) << r.error().message();
  }
}

TEST(SplitNames, FolderAndClipNames) {
  struct Case {
    const char* name;
    const char* dir;
  };
  // Separators vanish without a replacement, so "x/../y" becomes "x..y". What comes down to
  // nothing, "." or ".." becomes "media", since it would otherwise name the output folder or its
  // parent. Longer runs of dots and a leading dot stay.
  for (const Case& c : std::vector<Case>{
           {"v", "v"}, {"a b", "a b"}, {"x/../y", "x..y"}, {"..", "media"}, {".", "media"}, {"", "media"},
           {"a\\b", "ab"}, {"....", "...."}, {"/../", "media"}, {"等等...", "等等..."}, {".hidden", ".hidden"}}) {
    Media m;
    m.original.name = c.name;
    EXPECT_EQ(ClipsDirName(m), c.dir) << c.name;
  }
  EXPECT_EQ(ClipFileName(0, "/run/video-ab12.mp4"), "1.mp4");
  EXPECT_EQ(ClipFileName(11, "/run/audio-x.m4a"), "12.m4a");
  // The dot in "/run.d" belongs to a folder, so the cut has no extension and its name is the bare
  // number.
  EXPECT_EQ(ClipFileName(2, "/run.d/noext"), "3");
}

TEST(SplitNames, FractionsOfTheWholeJob) {
  struct Case {
    size_t index, count;
    double fraction, want;
  };
  // Index 1 of 3 at 0.5 gives 1.5 / 3 = 0.5, and index 3 of 4 at 0.2 gives 3.2 / 4 = 0.8. A span
  // at 1 equals the next span at 0, so the job's fraction does not jump between spans.
  for (const Case& c : std::vector<Case>{{0, 3, 0, 0},
                                         {0, 3, 1, 1.0 / 3},
                                         {1, 3, 0.5, 0.5},
                                         {2, 3, 1, 1},
                                         {0, 1, 0.25, 0.25},
                                         {3, 4, 0.2, 0.8}}) {
    EXPECT_DOUBLE_EQ(ClipFraction(c.index, c.count, c.fraction), c.want) << c.index << "/" << c.count;
  }
}

// A per-run folder and an output folder for the job steps.
class SplitMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "split-test-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    root_ = ::mkdtemp(tmpl.data());
    stdfs::create_directories(root_ + "/run");
    env::SetSetting(env::kTempDirPath, root_ + "/run");
    source_ = root_ + "/v.mp4";
    std::ofstream(source_) << "not really a video";
    media_.original.absPath = source_;
    media_.original.name = "v";
    media_.original.base = "v.mp4";
    media_.info.format.duration = 25;
  }
  void TearDown() override { stdfs::remove_all(root_); }

  // A cut that writes "start-end" into a new file of the per-run folder and
  // reports half and whole; spans past `limit` fail like a refused cut.
  media::CutFn fakeCut(double limit = 1e9) {
    // calls_ grows without a lock, so this cut is for a width of 1; the test with several threads
    // brings its own.
    return [this, limit](const Media&, double start, double end,
                         const media::ProgressFn& progress) -> common::Result<std::string> {
      // Refused before calls_ is touched, so calls_ counts only the cuts that wrote a file, and
      // its size gives each file a new number.
      if (end > limit) return common::Error::msg("end time is greater than media duration");
      calls_.push_back(start);
      std::string path = root_ + "/run/video-" + std::to_string(calls_.size()) + ".mp4";
      std::ofstream(path) << start << "-" << end;
      progress(0.5);
      progress(1);
      return path;
    };
  }

  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    // The iterator promises no order, hence the sort below. It compares text, so "10.mp4" would
    // come before "2.mp4"; the tests here stay under ten clips.
    for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_, source_;
  Media media_;
  std::vector<double> calls_;
};

TEST_F(SplitMediaTest, NumberedFilesInAFolderNamedAfterTheSource) {
  DeliverMediaRequest req{root_ + "/out", "id", {{0, 10}, {10, 20}, {20, 25}}};
  std::vector<double> fractions;
  auto dir = SplitMedia(media_, req, fakeCut(), [&](double f) { fractions.push_back(f); });
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(dir.value(), root_ + "/out/v");
  EXPECT_EQ(names(dir.value()), (std::vector<std::string>{"1.mp4", "2.mp4", "3.mp4"}));
  std::ifstream third(dir.value() + "/3.mp4");
  std::string body;
  // The cut wrote its bounds into the file, so the text proves that the third span, and not just
  // some file, became 3.mp4.
  third >> body;
  EXPECT_EQ(body, "20-25");
  // Three cuts report twice each. SplitMedia divides the spans done by 3, so the reports run 0.5 /
  // 3, 1 / 3, 1.5 / 3 and so on up to 3 / 3.
  ASSERT_EQ(fractions.size(), 6u);
  EXPECT_DOUBLE_EQ(fractions[0], 0.5 / 3);
  EXPECT_DOUBLE_EQ(fractions[1], 1.0 / 3);
  EXPECT_DOUBLE_EQ(fractions[5], 1);
  EXPECT_TRUE(names(root_ + "/run").empty());  // every cut was moved out

  // The same request again makes a second folder; no clips, an empty one.
  auto again = SplitMedia(media_, req, fakeCut(), nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), root_ + "/out/v(1)");
  // With no clips SplitMedia skips the hold on the source and cuts nothing, but still makes the
  // folder and returns it.
  auto empty = SplitMedia(media_, DeliverMediaRequest{root_ + "/out", "id", {}}, fakeCut(), nullptr);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(names(empty.value()).empty());
}

TEST_F(SplitMediaTest, AFailedCutKeepsTheClipsBeforeIt) {
  DeliverMediaRequest req{root_ + "/out", "id", {{0, 10}, {10, 20}, {20, 40}, {40, 50}}};
  auto dir = SplitMedia(media_, req, fakeCut(26), nullptr);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "end time is greater than media duration");
  // SplitMedia calls rmdir on the folder after a failure, but rmdir refuses one that is not empty,
  // so the two delivered pieces stay.
  EXPECT_EQ(names(root_ + "/out/v"), (std::vector<std::string>{"1.mp4", "2.mp4"}));
  // The third span ends at 40, past the limit of 26, and returns before it is recorded.
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(SplitMediaTest, SeveralCutsAtOnceGiveTheSameFolderAndStopAtTheSameSpan) {
  // Stand-in cuts from several threads: the file's text tells its span.
  std::atomic<int> running{0}, most{0};
  auto cut = [&](const Media&, double start, double end, const media::ProgressFn& progress) -> common::Result<std::string> {
    int now = ++running;
    // Raises `most` to `now` when that is higher. A failed exchange reloads `seen`, so the loop
    // also ends once another thread has stored a count at least as high.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Holds each cut open long enough for others to start beside it; without the pause `running`
    // might never pass 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    progress(1);
    if (end > 26) return common::Error::msg("end time is greater than media duration");
    // Threads share no counter here, so the temporary file helper supplies the names.
    auto made = media::CreateTempFile(root_ + "/run", "video-", ".mp4");
    if (!made.ok()) return made.error();
    std::ofstream(made.value()) << start << "-" << end;
    return made;
  };
  std::vector<double> fractions;
  DeliverMediaRequest req{root_ + "/out", "id", {{0, 5}, {5, 10}, {10, 15}, {15, 20}, {20, 25}}};
  // The callback appends without a lock, relying on SplitMedia's promise to make one progress call
  // at a time.
  auto dir = SplitMedia(media_, req, cut, [&](double f) { fractions.push_back(f); }, 3);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(names(dir.value()), (std::vector<std::string>{"1.mp4", "2.mp4", "3.mp4", "4.mp4", "5.mp4"}));
  std::ifstream fourth(dir.value() + "/4.mp4");
  std::string body;
  fourth >> body;
  EXPECT_EQ(body, "15-20");
  // The scheduler decides how many cuts really overlap, so the test asks for more than one and not
  // for exactly three.
  EXPECT_GT(most.load(), 1);
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(fractions.back(), 1);
  EXPECT_TRUE(names(root_ + "/run").empty());

  // A span past the end in the middle: the files before it, nothing after it.
  req.clips = {{0, 5}, {5, 10}, {10, 40}, {15, 20}, {20, 25}};
  auto failed = SplitMedia(media_, req, cut, nullptr, 3);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "end time is greater than media duration");
  // The folder is "v(1)" because "v" remains from the first split. Spans 4 and 5 may be cut while
  // span 3 fails, yet neither may be delivered, and the empty run folder checked next shows that
  // their files are removed too.
  EXPECT_EQ(names(root_ + "/out/v(1)"), (std::vector<std::string>{"1.mp4", "2.mp4"}));
  EXPECT_TRUE(names(root_ + "/run").empty());
}

TEST_F(SplitMediaTest, SourceMustBeARegularFile) {
  DeliverMediaRequest req{root_ + "/out", "id", {{0, 1}}};
  media_.original.absPath = root_ + "/gone.mp4";
  auto missing = SplitMedia(media_, req, fakeCut(), nullptr);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().record(), nullptr);
  // Leaving out the first letter lets both "Input" and "input" match.
  EXPECT_NE(missing.error().message().find("nput"), std::string::npos) << missing.error().message();

  stdfs::create_directories(root_ + "/folder.mp4");
  media_.original.absPath = root_ + "/folder.mp4";
  auto folder = SplitMedia(media_, req, fakeCut(), nullptr);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "source is not a regular file: " + root_ + "/folder.mp4");

  // A plain open of a pipe for reading waits for a writer, so a refusal that came only after such
  // an open would hang this test.
  ASSERT_EQ(::mkfifo((root_ + "/pipe.mp4").c_str(), 0600), 0);
  media_.original.absPath = root_ + "/pipe.mp4";
  EXPECT_FALSE(SplitMedia(media_, req, fakeCut(), nullptr).ok());
  // All three sources are refused at the hold, which comes before the output folder and the first
  // cut.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SplitMediaTest, FolderFailure) {
  std::ofstream(root_ + "/file") << "x";
  // A regular file stands where the parent folder should be, so no child folder can be made in it.
  // The source itself is fine and passes the hold, which comes first, so the error is the
  // folder's.
  auto dir = SplitMedia(media_, DeliverMediaRequest{root_ + "/file", "id", {{0, 1}}}, fakeCut(), nullptr);
  ASSERT_FALSE(dir.ok());
  // rfind with position 0 can match only at the start, so this checks the prefix that SplitMedia
  // adds and leaves the wording after it open.
  EXPECT_EQ(dir.error().message().rfind("error creating clips directory: ", 0), 0u) << dir.error().message();
}

}  // namespace
}  // namespace vellmark::duration
