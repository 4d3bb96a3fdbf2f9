// Sources of one name (clip.mkv and clip.mp4 side by side, as a folder of a
// screen recorder's and a phone's takes holds them; two cameras' cards that
// both hold 00000.MTS; a.mts beside a.MTS; a.aac beside a.m4a) clipped into
// one flat folder, one job after the other as the silence page's batch runs
// them, again, and at once, end to end with the real service: every clip of
// each source is there under its own name, the copies byte for byte those of a
// delivery of the source alone, and each clip shows its source's frames and
// sounds its beeps over its span.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "service/client/remove/silence/result_names.hpp"
#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using jobtest::json;
using jobtest::listing;
using vmtest::SourceEncoding;
using vmtest::UnalignedKind;
using vmtest::UnalignedSource;

// One source of a row: how it is encoded, where it lies (below the row's
// folder), and the ending of its clip files.
struct Take {
  SourceEncoding encoding;
  std::string file;
  std::string clipExt;
  bool soundOnly = false;  // the sound alone, in the container its ending names
};

// A row: sources of one name, or of names that differ only in letter case.
struct Case {
  std::string row;
  std::vector<Take> takes;
};

std::vector<Case> cases() {
  return {
      // A screen recording's Matroska (its clips between key frames are re-encoded) and a phone's MP4.
      {"screen", {{SourceEncoding::ScreenMkv, "screen.mkv", ".mkv"}, {SourceEncoding::BFrames, "screen.mp4", ".mp4"}}},
      // A camera's MPEG-TS (short spans re-encoded) and an MP4 of the same take.
      {"camera", {{SourceEncoding::CameraTs, "camera.mts", ".mts"}, {SourceEncoding::BFrames, "camera.mp4", ".mp4"}}},
      // QuickTime and MP4: copies of both.
      {"phone", {{SourceEncoding::Plain, "phone.mov", ".mov"}, {SourceEncoding::BFrames, "phone.mp4", ".mp4"}}},
      // Two cameras' cards, each numbering its files from 00000.
      {"cards",
       {{SourceEncoding::Camera25Ac3, "card1/PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", ".mts"},
        {SourceEncoding::Camera2997Aac, "card2/PRIVATE/AVCHD/BDMV/STREAM/00000.MTS", ".mts"}}},
      // One name in two folders.
      {"folders", {{SourceEncoding::BFrames, "d1/a.mp4", ".mp4"}, {SourceEncoding::Plain, "d2/a.mp4", ".mp4"}}},
      // Names that differ in letter case only (one name on a case-blind drive).
      {"lettercase", {{SourceEncoding::CameraTs, "a.mts", ".mts"}, {SourceEncoding::Camera50Ac3, "a.MTS", ".mts"}}},
      // A raw AAC sound (ADTS, repaired into ".m4a" at its import) beside an ".m4a".
      {"sound", {{SourceEncoding::Plain, "a.aac", ".m4a", true}, {SourceEncoding::Plain, "a.m4a", ".m4a", true}}},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.row; }

std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// The file name without folder and ending.
std::string stemOf(const std::string& file) {
  const std::string base = stdfs::path(file).filename().string();
  return base.substr(0, base.rfind('.'));
}

// A source of the table: the numbered picture and beeps of the end-after-frame
// kind as its encoding writes them, or its sound alone.
vmtest::UnalignedSource describe(const Take& take) {
  auto s = vmtest::DescribeUnalignedSource(UnalignedKind::EndAfterFrame, take.encoding);
  if (take.soundOnly) {
    s.name += "-sound";
    s.spec.picture = false;
    s.videoEnd = s.videoStart;
    // Raw AAC keeps its encoder's priming (1,024 samples), and so does the
    // ".m4a" it is repaired into: every sound of it comes that much later.
    if (take.file.ends_with(".aac")) s.soundDelay = 1024.0 / s.spec.sampleRate;
  }
  // Of a camera's many spans: its short one between key frames, the first piece
  // from the file's start and the last, which runs to the file's end.
  if (s.spans.size() > 3) s.spans = {s.spans[0], s.spans[1], s.spans.back()};
  return s;
}

class SameName : public jobtest::ServiceSuite<SameName>, public ::testing::WithParamInterface<Case> {
 public:
  static void makeMedia() {}
};

TEST_P(SameName, ClipsOfEverySourceStayInAFlatFolder) {
  const Case& row = GetParam();
  const std::string dir = service_->media(row.row);
  struct Source {
    Take take;
    UnalignedSource described;
    std::string path, id;
    json clips = json::array();
    // Its clip names alone in a folder, and in a folder that another source's clips share.
    std::string plain(size_t n) const { return stemOf(take.file) + "_" + std::to_string(n) + take.clipExt; }
    std::string own(size_t n) const {
      return stemOf(take.file) + "-" + vellmark::silence::SourceTag(path) + "_" + std::to_string(n) + take.clipExt;
    }
  };
  std::vector<Source> sources;
  for (const Take& take : row.takes) {
    Source s;
    s.take = take;
    s.described = describe(take);
    s.path = dir + "/" + take.file;
    stdfs::create_directories(stdfs::path(s.path).parent_path());
    ASSERT_TRUE(vmtest::MakeNumberedMedia(s.path, s.described.spec)) << s.path;
    // The silence page's own import (which repairs raw AAC).
    s.id = import(s.path, "/remove/silence/create-assets").first;
    ASSERT_FALSE(s.id.empty()) << s.path;
    for (const auto& [a, b] : s.described.spans) s.clips.push_back({{"start", a}, {"duration", b - a}, {"keep", true}});
    sources.push_back(std::move(s));
  }

  auto deliver = [&](const Source& s, const std::string& folder) {
    const auto done = service_->job("/remove/silence/deliver-clips",
                                    {{"outputDirPath", folder}, {"assetId", s.id}, {"clips", s.clips}, {"flat", true}});
    EXPECT_TRUE(done.success()) << s.path << ": " << done.last().dump();
    EXPECT_EQ(done.outputPath(), folder);
  };
  size_t expected = 0;
  for (size_t k = 0; k < sources.size(); ++k) {
    deliver(sources[k], service_->out(row.row + "-alone-" + std::to_string(k)));
    expected += sources[k].described.spans.size();
  }
  // Whether a later source's plain names meet an earlier one's (letter case aside).
  std::vector<bool> tagged(sources.size(), false);
  for (size_t k = 1; k < sources.size(); ++k) {
    for (size_t j = 0; j < k; ++j) tagged[k] = tagged[k] || lower(sources[k].plain(1)) == lower(sources[j].plain(1));
  }

  // Every clip of source k in `folder`: under its plain name or its own, each
  // showing its source's frames and sounding its beeps over its span, the
  // copies byte for byte those of the source delivered alone.
  auto expectClips = [&](const std::string& folder, const std::vector<bool>& ownNames) {
    const auto files = listing(folder);
    EXPECT_EQ(files.size(), expected) << "files of one source replaced another's: " << ::testing::PrintToString(files);
    for (size_t k = 0; k < sources.size(); ++k) {
      const Source& s = sources[k];
      const std::string alone = service_->out(row.row + "-alone-" + std::to_string(k));
      EXPECT_EQ(listing(alone).size(), s.described.spans.size()) << alone;
      for (size_t i = 0; i < s.described.spans.size(); ++i) {
        const std::string name = ownNames[k] ? s.own(i + 1) : s.plain(i + 1);
        const std::string path = folder + "/" + name;
        ASSERT_TRUE(stdfs::exists(path)) << name << " of " << s.path << " missing; the folder holds "
                                         << ::testing::PrintToString(files);
        const bool copied = !vmtest::ReencodedByService(path);
        // Matroska's muxer writes fresh identifiers into every file, so its
        // copies are compared by what they show only.
        if (copied && s.take.clipExt != ".mkv") {
          EXPECT_TRUE(vmtest::ReadFile(path) == vmtest::ReadFile(alone + "/" + s.plain(i + 1)))
              << name << " differs from " << alone << "/" << s.plain(i + 1);
        }
        const auto [start, end] = s.described.spans[i];
        vmtest::ExpectDeliversSpan(path, s.described, start, end,
                                   copied ? vmtest::SpanDelivery::Copied : vmtest::SpanDelivery::Reencoded, name);
      }
    }
  };

  // One flat folder for the batch, one job after the other as the page runs
  // them: the first source keeps its plain names, a later one whose names meet
  // them takes its own.
  const std::string flat = service_->out(row.row + "-flat");
  for (const Source& s : sources) deliver(s, flat);
  expectClips(flat, tagged);
  // Delivered again, in the other order: each source replaces its own files.
  for (size_t k = sources.size(); k-- > 0;) deliver(sources[k], flat);
  expectClips(flat, tagged);

  // The cut media of one span of each source (its second: a camera's first is
  // its shortest), one job after the other into one
  // folder: the first takes "mrv_<name><ext>", a later one the same or, where
  // that is taken, its own "mrv_<name>-<tag><ext>"; each shows its own source.
  const std::string media = service_->out(row.row + "-media");
  for (const Source& s : sources) {
    const json clip = json::array({s.clips[1]});
    const auto done = service_->job("/remove/silence/deliver-media", {{"outputDirPath", media}, {"assetId", s.id},
                                                                      {"clips", clip}, {"accurate", true}});
    ASSERT_TRUE(done.success()) << s.path << ": " << done.last().dump();
  }
  const auto results = listing(media);
  EXPECT_EQ(results.size(), sources.size()) << ::testing::PrintToString(results);
  // Sources in list order, each taking its result out of what is left: its own
  // name where it has one, else the plain one, which the first source must have.
  std::vector<std::string> left = results;
  for (size_t k = 0; k < sources.size(); ++k) {
    const Source& s = sources[k];
    const std::string plain = "mrv_" + stemOf(s.take.file) + ".";
    const std::string own = "mrv_" + stemOf(s.take.file) + "-" + vellmark::silence::SourceTag(s.path) + ".";
    auto it = std::find_if(left.begin(), left.end(), [&](const std::string& f) { return f.starts_with(own); });
    if (it == left.end()) it = std::find_if(left.begin(), left.end(), [&](const std::string& f) { return f.starts_with(plain); });
    ASSERT_NE(it, left.end()) << "no result of " << s.path << " in " << ::testing::PrintToString(results);
    const std::string mine = *it;
    left.erase(it);
    if (k == 0) {
      EXPECT_TRUE(mine.starts_with(plain)) << mine;
    }
    const auto [start, end] = s.described.spans[1];
    vmtest::ExpectDeliversSpan(media + "/" + mine, s.described, start, end, vmtest::SpanDelivery::Reencoded, mine);
  }

  // Both jobs at once into a fresh folder: one source takes the plain names,
  // the other its own (which one is up to the race), and nothing is lost.
  if (std::none_of(tagged.begin(), tagged.end(), [](bool t) { return t; })) return;
  const std::string atOnce = service_->out(row.row + "-at-once");
  std::vector<std::thread> jobs;
  for (const Source& s : sources) jobs.emplace_back([&, ptr = &s] { deliver(*ptr, atOnce); });
  for (auto& j : jobs) j.join();
  std::vector<bool> own(sources.size(), false);
  for (size_t k = 0; k < sources.size(); ++k) own[k] = stdfs::exists(atOnce + "/" + sources[k].own(1));
  EXPECT_EQ(std::count(own.begin(), own.end(), true), 1) << ::testing::PrintToString(listing(atOnce));
  expectClips(atOnce, own);
}

INSTANTIATE_TEST_SUITE_P(Stems, SameName, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.row; });

}  // namespace
