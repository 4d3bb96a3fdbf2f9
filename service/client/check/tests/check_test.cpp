/*
 * Tests the import checks directly on hand-made records, without probing any media. The duplicate
 * tests need real bytes to hash, so they write small files into a TempDir, while the others use
 * paths that need not exist. rec builds the records and record_of turns a returned Status into the
 * typed error whose path lists are then compared. Since a Status is empty on success, EXPECT_FALSE
 * on a check means that the list passed.
 */
#include "service/client/check/check.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/client/database/database.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using common::Media;

namespace {

// Owns a folder under the system's temporary directory for the length of one test and removes it
// with its contents at the end.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the template must be a string
    // that can be changed.
    std::string tmpl = (stdfs::temp_directory_path() / "check-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code does not report a failed removal by throwing, which inside a
    // destructor would end the program.
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  std::string file(const std::string& name, const std::string& bytes) const {
    std::string p = path + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its path is handed out.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
};

// Without an id the path serves as one, so records with different paths differ in id too. Fields
// not set here keep their defaults; tests fill in what their check reads.
Media rec(const std::string& path, const std::string& infoSum = "", const std::string& id = "") {
  Media m;
  m.id = id.empty() ? path : id;
  m.original.absPath = path;
  m.infoSum = infoSum;
  return m;
}

// Gives nullptr both for a passed check and for an error of another type, so one ASSERT_NE on the
// result tests failure and type together.
template <class T>
const T* record_of(const common::Status& s) {
  if (!s) return nullptr;
  return dynamic_cast<const T*>(s->record());
}

}  // namespace

TEST(CheckExtension, PlainCaseInsensitiveEndingTest) {
  // 10 audio endings plus 11 video endings; "mkv" is in both lists and counts twice.
  EXPECT_EQ(check::AllFormats.size(), 21u);
  EXPECT_EQ(check::AllFormats.front(), "aac");
  EXPECT_EQ(check::AllFormats.back(), "wmv");
  EXPECT_FALSE(check::CheckExtension({"/a/CLIP.MP4", "/a/clipmp4", "/a/x.mkv", "/a/song.Weba", "/A.MTS"}));
  EXPECT_FALSE(check::CheckExtension({}));

  // Only "/a/ok.mov" is fine here. "Part.MP4.crdownload" has a known ending in the middle only,
  // and "b.mp4" is a folder.
  auto err = check::CheckExtension({"/a/notes.txt", "/a/ok.mov", "/a/Part.MP4.crdownload", "/a/b.mp4/readme"});
  auto* r = record_of<common::ExtensionError>(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->invalidPaths,
            (std::vector<std::string>{"/a/notes.txt", "/a/Part.MP4.crdownload", "/a/b.mp4/readme"}));
  // The whole path is lower-cased: a folder does not matter, only the ending.
  EXPECT_FALSE(check::CheckExtension({"/Videos.TXT/a.AVI"}));
}

TEST(CheckDuplicate, HashesOnlyCollidingRecordsAndReportsOneGroup) {
  TempDir t;
  std::string a = t.file("a.mp4", "same"), b = t.file("b.mp4", "same"), c = t.file("c.mp4", "other"),
              d = t.file("d.mp4", "same");
  // a and b collide in container facts and bytes; c collides in facts only; d has other facts.
  std::vector<Media> list = {rec(a, "F1"), rec(c, "F1"), rec(d, "F2"), rec(b, "F1")};
  auto err = check::CheckDuplicate(list, nullptr);
  auto* r = record_of<common::DuplicateError>(err);
  ASSERT_NE(r, nullptr);
  // The file d has the same bytes but is missing here: its facts, F2, match no other record, so it
  // has no sum to compare.
  EXPECT_EQ(r->duplicatePaths, (std::vector<std::string>{a, b}));
  EXPECT_EQ(list[0].contentSum.size(), 64u);
  // The file c was hashed as well, because it shares F1, and its different sum clears it.
  EXPECT_NE(list[1].contentSum, list[0].contentSum);
  EXPECT_EQ(list[2].contentSum, "");  // never read: its facts collide with nobody

  // Same facts, different bytes: passes and both keep their sums.
  std::vector<Media> differ = {rec(a, "F1"), rec(c, "F1")};
  EXPECT_FALSE(check::CheckDuplicate(differ, nullptr));
  EXPECT_FALSE(differ[0].contentSum.empty());
  EXPECT_FALSE(differ[1].contentSum.empty());

  // Two separate pairs: one pair only.
  std::string e = t.file("e.mp4", "pair2"), f = t.file("f.mp4", "pair2");
  // The pairs are interleaved. Grouping by sum gives {0, 2} and {1, 3}, and the check returns at
  // the first group, so two paths are reported and not four.
  std::vector<Media> pairs = {rec(a, "F1"), rec(e, "F3"), rec(b, "F1"), rec(f, "F3")};
  r = record_of<common::DuplicateError>(check::CheckDuplicate(pairs, nullptr));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->duplicatePaths.size(), 2u);

  // An unreadable file cannot be found to be a duplicate by content.
  std::vector<Media> gone = {rec(t.path + "/missing1", "F9"), rec(t.path + "/missing2", "F9")};
  // Both records share F9, so hashing is tried and fails; their sums stay empty and the second
  // grouping leaves them out.
  EXPECT_FALSE(check::CheckDuplicate(gone, nullptr));
}

TEST(CheckDuplicate, SumFromAnEarlierImportTakesPartAndStoredRecordsGetTheirSum) {
  TempDir t;
  std::string a = t.file("a.mp4", "same"), b = t.file("b.mp4", "same");
  // A database of the test's own is passed in, so the shared instance is not involved.
  auto db = database::NewDB(t.path + "/data");
  ASSERT_TRUE(db.ok()) << db.error().message();

  // The stored record was hashed by an earlier import: the new one collides by content.
  Media stored = rec(a, "F1", "11111111-1111-3111-8111-111111111111");
  Media fresh = rec(b, "F1", "22222222-2222-3222-8222-222222222222");
  // CreateMedia returns a Status, so false means that the record was written.
  ASSERT_FALSE(db.value()->CreateMedia(stored));
  std::vector<Media> list = {stored, fresh};
  auto* r = record_of<common::DuplicateError>(check::CheckDuplicate(list, db.value().get()));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->duplicatePaths, (std::vector<std::string>{a, b}));
  auto back = db.value()->ReadMedia(stored.id);
  ASSERT_TRUE(back.ok());
  // The check wrote the sum it had put into the list's record back to the stored one.
  EXPECT_EQ(back->contentSum, list[0].contentSum);
  // The new record is not stored by the check.
  EXPECT_FALSE(db.value()->ReadMedia(fresh.id).ok());

  // A stored record with a sum whose infoSum group has one member still counts.
  Media later = rec(b, "F7", "33333333-3333-3333-8333-333333333333");
  // The sum is set by hand, as F7 occurs once in each list below and the check would not hash this
  // record.
  later.contentSum = list[0].contentSum;
  Media fresh2 = rec(t.file("c.mp4", "x"), "F8");
  std::vector<Media> l2 = {later, fresh2};
  // F7 and F8 each occur once, so fresh2 is not hashed and has no sum that could match.
  EXPECT_FALSE(check::CheckDuplicate(l2, db.value().get()));
  // F7 and F1 differ, yet the sums are equal: the second grouping covers the whole list, not just
  // records with equal facts.
  std::vector<Media> l3 = {later, list[0]};
  EXPECT_NE(record_of<common::DuplicateError>(check::CheckDuplicate(l3, db.value().get())), nullptr);
}

TEST(CheckDuration, BoundsAreIncluded) {
  auto with = [](const std::string& p, double d) {
    Media m = rec(p);
    m.info.format.duration = d;
    return m;
  };
  // The durations sit exactly on the two bounds, 1800 and 0.
  std::vector<Media> ok = {with("/a", 1800), with("/b", 0)};
  EXPECT_FALSE(check::CheckDuration(ok, 0, 1800));
  // Against 1 to 1800, the values 1800.01 and 72000.5 are too long, 0.5 is too short and 5 fits.
  // The fractions show that durations are not rounded before the comparison.
  std::vector<Media> bad = {with("/a", 1800.01), with("/b", 5), with("/c", 72000.5), with("/d", 0.5)};
  auto err = check::CheckDuration(bad, 1, 1800);
  auto* r = record_of<common::DurationError>(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->tooLongPaths, (std::vector<std::string>{"/a", "/c"}));
  EXPECT_EQ(r->tooShortPaths, (std::vector<std::string>{"/d"}));
  EXPECT_EQ(r->min, 1);
  EXPECT_EQ(r->max, 1800);
  // Only too long: the other list is empty, written as [].
  std::vector<Media> long_only = {with("/a", 1800.01)};
  err = check::CheckDuration(long_only, 0, 1800);
  common::json::Writer w;
  err->record()->write_json(w);
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(w.str(),
            R"({"name":"DurationError","tooLongPaths":["/a"],"tooShortPaths":[],"min":0,"max":1800})");
}

TEST(CheckMediaTypeAndAudioStream, CollectEveryOffender) {
  Media v = rec("/v.mp4"), a = rec("/a.mp3"), silent = rec("/silent.mp4");
  v.type = "video", v.audioCount = 1;
  a.type = "audio", a.audioCount = 1;
  // The audio count is left at its default, which the check must take as no audio stream.
  silent.type = "video";
  std::vector<Media> list = {v, a, silent};
  auto err = check::CheckMediaType(list, "video");
  auto* r = record_of<common::MediaTypeError>(err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->invalidPaths, std::vector<std::string>{"/a.mp3"});
  // The message names the wanted type first, then the type of the refused files, and lists their
  // paths on lines of their own.
  EXPECT_EQ(err->message(), "only supports video, below paths are audio, unable to import\n/a.mp3");
  err = check::CheckMediaType(list, "audio");
  EXPECT_EQ(record_of<common::MediaTypeError>(err)->invalidPaths, (std::vector<std::string>{"/v.mp4", "/silent.mp4"}));

  auto* s = record_of<common::AudioStreamError>(check::CheckAudioStream(list));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->invalidPaths, std::vector<std::string>{"/silent.mp4"});
  std::vector<Media> fine = {v, a};
  EXPECT_FALSE(check::CheckAudioStream(fine));
}

TEST(CheckSameDimension, GroupsBySizeInOrderMet) {
  auto sized = [](const std::string& p, int64_t w, int64_t h) {
    Media m = rec(p);
    common::VideoStream vs;
    vs.width = w, vs.height = h;
    m.info.videoStreams.push_back(vs);
    return m;
  };
  // The audio record has no video stream and is skipped, which leaves the single group 64x64.
  std::vector<Media> same = {sized("/a", 64, 64), sized("/b", 64, 64), rec("/audio.mp3")};
  EXPECT_FALSE(check::CheckSameDimension(same));
  // Width and height swapped make a different size. The third record joins the first group
  // although another size came between them.
  std::vector<Media> list = {sized("/a", 1920, 1080), sized("/b", 1080, 1920), sized("/c", 1920, 1080)};
  auto err = check::CheckSameDimension(list);
  auto* r = record_of<common::SameDimensionError>(err);
  ASSERT_NE(r, nullptr);
  // ASSERT stops the test here if the count is wrong, since the lines below index both groups.
  ASSERT_EQ(r->dimensionGroups.size(), 2u);
  EXPECT_EQ(r->dimensionGroups[0].width, 1920);
  EXPECT_EQ(r->dimensionGroups[0].paths, (std::vector<std::string>{"/a", "/c"}));
  EXPECT_EQ(r->dimensionGroups[1].paths, std::vector<std::string>{"/b"});
}
