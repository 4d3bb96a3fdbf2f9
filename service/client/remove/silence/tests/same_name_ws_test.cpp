// Sources of one name (clip.mkv and clip.mp4 side by side, as a folder of a
// screen recorder's and a phone's takes holds them) clipped into one flat
// folder, one job after the other as the silence page's batch runs them, end
// to end with the real service: every clip of each source is there under its
// own name, the copies byte for byte those of a delivery of the source alone,
// and each clip shows its source's frames and sounds its beeps over its span.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using jobtest::json;
using jobtest::listing;
using vmtest::SourceEncoding;
using vmtest::UnalignedKind;
using vmtest::UnalignedSource;

// One source of a row: how it is encoded, and its file's ending.
struct Take {
  SourceEncoding encoding;
  std::string ext;
};

// A row: sources that share the stem `stem`.
struct Case {
  std::string stem;
  std::vector<Take> takes;
};

std::vector<Case> cases() {
  return {
      // A screen recording's Matroska (its clips between key frames are re-encoded) and a phone's MP4.
      {"screen", {{SourceEncoding::ScreenMkv, ".mkv"}, {SourceEncoding::BFrames, ".mp4"}}},
      // A camera's MPEG-TS (short spans re-encoded) and an MP4 of the same take.
      {"camera", {{SourceEncoding::CameraTs, ".mts"}, {SourceEncoding::BFrames, ".mp4"}}},
      // QuickTime and MP4: copies of both.
      {"phone", {{SourceEncoding::Plain, ".mov"}, {SourceEncoding::BFrames, ".mp4"}}},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.stem; }

class SameName : public jobtest::ServiceSuite<SameName>, public ::testing::WithParamInterface<Case> {
 public:
  static void makeMedia() {}
};

TEST_P(SameName, ClipsOfEverySourceStayInAFlatFolder) {
  const Case& row = GetParam();
  const std::string dir = service_->media(row.stem);
  stdfs::create_directories(dir);
  struct Source {
    UnalignedSource described;
    std::string path, id;
    json clips = json::array();
  };
  std::vector<Source> sources;
  for (const Take& take : row.takes) {
    Source s;
    s.described = vmtest::DescribeUnalignedSource(UnalignedKind::EndAfterFrame, take.encoding);
    s.path = dir + "/" + row.stem + take.ext;
    bool made = false;
    vmtest::MakeUnalignedSource(UnalignedKind::EndAfterFrame, s.path, &made, take.encoding);
    ASSERT_TRUE(made) << s.path;
    s.id = import(s.path).first;
    ASSERT_FALSE(s.id.empty()) << s.path;
    for (const auto& [a, b] : s.described.spans) s.clips.push_back({{"start", a}, {"duration", b - a}, {"keep", true}});
    sources.push_back(std::move(s));
  }

  // One flat folder for the batch, one job after the other; and each source alone.
  const std::string flat = service_->out(row.stem + "-flat");
  auto deliver = [&](const Source& s, const std::string& folder) {
    const auto done = service_->job("/remove/silence/deliver-clips",
                                    {{"outputDirPath", folder}, {"assetId", s.id}, {"clips", s.clips}, {"flat", true}});
    EXPECT_TRUE(done.success()) << s.path << ": " << done.last().dump();
    EXPECT_EQ(done.outputPath(), folder);
  };
  for (const Source& s : sources) deliver(s, flat);
  size_t expected = 0;
  for (size_t k = 0; k < sources.size(); ++k) {
    deliver(sources[k], service_->out(row.stem + "-alone-" + std::to_string(k)));
    expected += sources[k].described.spans.size();
  }

  const auto files = listing(flat);
  EXPECT_EQ(files.size(), expected) << "files of one source replaced another's";
  for (size_t k = 0; k < sources.size(); ++k) {
    const Source& s = sources[k];
    const std::string ext = row.takes[k].ext;
    const std::string alone = service_->out(row.stem + "-alone-" + std::to_string(k));
    EXPECT_EQ(listing(alone).size(), s.described.spans.size()) << alone;
    for (size_t i = 0; i < s.described.spans.size(); ++i) {
      // A re-encoded clip keeps its source's container and ending, as a copy does.
      const std::string name = row.stem + "_" + std::to_string(i + 1) + ext;
      const std::string path = flat + "/" + name;
      ASSERT_TRUE(stdfs::exists(path)) << name << " missing; the folder holds " << ::testing::PrintToString(files);
      const bool copied = !vmtest::ReencodedByService(path);
      // Copies are those of the source alone, byte for byte (Matroska's muxer
      // writes fresh identifiers into every file, so its copies are compared by
      // what they show only).
      if (copied && ext != ".mkv") {
        EXPECT_TRUE(vmtest::ReadFile(path) == vmtest::ReadFile(alone + "/" + name)) << name << " differs from "
                                                                                    << alone << "/" << name;
      }
      const auto [start, end] = s.described.spans[i];
      vmtest::ExpectDeliversSpan(path, s.described, start, end,
                                 copied ? vmtest::SpanDelivery::Copied : vmtest::SpanDelivery::Reencoded, name);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stems, SameName, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.stem; });

}  // namespace
