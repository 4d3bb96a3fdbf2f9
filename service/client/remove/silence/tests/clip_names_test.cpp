// The names of clip files in a flat folder: every source of one name keeps
// its own files, and a source delivered again gets the same names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "service/client/remove/silence/deliver.hpp"
#include "service/client/remove/silence/result_names.hpp"
#include "service/common/probe.hpp"

using namespace vellmark;
using namespace vellmark::silence;

namespace {

common::Media source(const std::string& path) {
  common::Media m;
  const auto p = common::parsePath(path);
  m.original.absPath = path;
  m.original.base = p.base;
  m.original.name = p.name;
  std::string ext = p.ext;
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  m.original.ext = ext;
  return m;
}

}  // namespace

TEST(FlatClipName, EverySourceOfOneNameKeepsItsOwnFiles) {
  struct Case {
    const char* source;
    const char* cutExt;  // the ending of the cut file
    const char* name;
  } cases[] = {
      // copies, and re-encodes kept in the source's container: "<name>_<n><ending>"
      {"/in/clip.mp4", ".mp4", "clip_2.mp4"},
      {"/in/clip.mkv", ".mkv", "clip_2.mkv"},
      {"/in/clip.mts", ".mts", "clip_2.mts"},
      {"/in/clip.mov", ".mov", "clip_2.mov"},
      {"/in/clip.MKV", ".mkv", "clip_2.mkv"},
      {"/in/song.m4a", ".m4a", "song_2.m4a"},
      // in another container: the source's ending stays before the clip's own
      {"/in/clip.avi", ".mp4", "clip_2.avi.mp4"},
      {"/in/clip.webm", ".mp4", "clip_2.webm.mp4"},
      {"/in/clip.MKV", ".mp4", "clip_2.MKV.mp4"},
      {"/in/song.aac", ".m4a", "song_2.aac.m4a"},
      {"/in/clip", ".mp4", "clip_2_.mp4"},
      {"/in/a.b.mkv", ".mp4", "a.b_2.mkv.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(flatClipName(source(c.source), 2, c.cutExt), c.name) << c.source << " cut to " << c.cutExt;
  }
}

TEST(FlatClipName, SourcesOfOneStemNeverShareAName) {
  // Sources whose names and endings come close; each one's clips may be copies
  // (its own ending) or re-encodes in any container.
  const char* sources[] = {"/in/clip.mp4", "/in/clip.mkv",   "/in/clip.mts",    "/in/clip.mov",
                           "/in/clip.avi", "/in/clip.webm",  "/in/clip",        "/in/clip.m4a",
                           "/in/clip.aac", "/in/clip_1.mp4", "/in/clip_1.avi",  "/in/clip.mp4.mkv",
                           "/in/clip.avi.mp4"};
  const char* cutExts[] = {".mp4", ".mkv", ".mts", ".mov", ".m4a", ".webm"};
  std::map<std::string, std::string> owner;  // clip name -> its source
  for (const char* s : sources) {
    const auto m = source(s);
    std::set<std::string> mine;
    for (size_t n = 1; n <= 12; ++n) {
      mine.insert(flatClipName(m, n, m.original.ext));
      for (const char* ext : cutExts) mine.insert(flatClipName(m, n, ext));
    }
    for (const auto& name : mine) {
      const auto [it, fresh] = owner.emplace(name, s);
      EXPECT_TRUE(fresh) << name << " of " << s << " is also a clip name of " << it->second;
    }
  }
}

// Who holds a name in a shared folder: the claims of this run, else the mark
// on a file of that name (letter case aside); an unmarked file is nobody's.
TEST(ResultNames, SourcesOfOneNameNeverTakeOneName) {
  namespace stdfs = std::filesystem;
  const std::string folder = (stdfs::temp_directory_path() / ("vm-names-" + std::to_string(::getpid()))).string();
  stdfs::remove_all(folder);
  stdfs::create_directories(folder);
  auto touch = [&](const std::string& name) { std::ofstream(folder + "/" + name) << name; };
  ForgetClaims();
  const std::string card1 = "/media/card1/PRIVATE/AVCHD/BDMV/STREAM/00000.MTS";
  const std::string card2 = "/media/card2/PRIVATE/AVCHD/BDMV/STREAM/00000.MTS";

  // Two jobs at once: the first claim wins, a claim of one source again holds.
  EXPECT_TRUE(ClaimName(folder, "00000_1.mts", card1));
  EXPECT_FALSE(ClaimName(folder, "00000_1.mts", card2));
  EXPECT_FALSE(ClaimName(folder, "00000_1.MTS", card2)) << "names that differ in letter case only are one name";
  EXPECT_TRUE(ClaimName(folder, "00000_1.mts", card1)) << "a source delivered again takes its own name";
  touch("00000_1.mts");
  MarkDelivered(folder + "/00000_1.mts", card1);

  // A service started anew knows the file by its mark.
  ForgetClaims();
  EXPECT_TRUE(HeldByAnother(folder, "00000_1.mts", card2));
  EXPECT_TRUE(HeldByAnother(folder, "00000_1.Mts", card2));
  EXPECT_FALSE(HeldByAnother(folder, "00000_1.mts", card1));
  EXPECT_FALSE(ClaimName(folder, "00000_1.mts", card2));
  EXPECT_TRUE(ClaimName(folder, "00000_1.mts", card1));

  // A file no source marked (one of an earlier version, the user's own) is replaced, as before.
  ForgetClaims();
  touch("talk_1.mp4");
  EXPECT_TRUE(ClaimName(folder, "talk_1.mp4", "/in/talk.mp4"));

  // Variants: the plain name, then the tag, then numbered; tags of the two cards differ.
  const std::string t1 = SourceTag(card1), t2 = SourceTag(card2);
  EXPECT_EQ(t1.size(), 8u);
  EXPECT_NE(t1, t2);
  EXPECT_EQ(SourceTag(card1), t1) << "a tag is the same in every run";
  EXPECT_EQ(VariantName("00000", t2, 0), "00000");
  EXPECT_EQ(VariantName("00000", t2, 1), "00000-" + t2);
  EXPECT_EQ(VariantName("00000", t2, 2), "00000-" + t2 + "-2");
  ForgetClaims();
  stdfs::remove_all(folder);
}
