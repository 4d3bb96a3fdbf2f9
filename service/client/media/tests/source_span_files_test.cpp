// The span rule on real files: each stream's own start and end as the file's
// headers give them, for every kind of source whose streams do not line up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "service/client/media/source_span.hpp"
#include "service/common/probe.hpp"
#include "tests/support/vellmark_test.hpp"

using namespace vellmark;

namespace {

class SourceSpanFiles : public ::testing::TestWithParam<vmtest::UnalignedKind> {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/source-span-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    dir_ = made ? made : "";
    ::setenv("ffprobePath", "ffprobe", 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  inline static std::string dir_;
};

TEST_P(SourceSpanFiles, EachStreamStartsAndEndsWhereTheSourcePutsIt) {
  ASSERT_FALSE(dir_.empty());
  const auto kind = GetParam();
  const std::string path = dir_ + "/" + vmtest::DescribeUnalignedSource(kind).name + ".mp4";
  bool made = false;
  const auto source = vmtest::MakeUnalignedSource(kind, path, &made);
  ASSERT_TRUE(made);
  SCOPED_TRACE(source.name);
  auto record = common::CreateMedia(path);
  ASSERT_TRUE(record.ok()) << record.error().message();
  const auto ext = media::ProbeSourceExtents(record.value());
  // Within the rounding of the container's clocks and a sound packet at the start.
  EXPECT_NEAR(ext.video.start, source.videoStart, 0.03);
  EXPECT_NEAR(ext.video.end, source.videoEnd, 0.03);
  EXPECT_NEAR(ext.audio.start, source.audioStart, 0.03);
  EXPECT_NEAR(ext.audio.end, source.audioEnd, 0.03);
  EXPECT_NEAR(ext.fileEnd, source.fileEnd, 0.03);
  // A second look is the first one, kept.
  EXPECT_EQ(media::ProbeSourceExtents(record.value()), ext);
  // The source is itself the whole span, as the support reads it.
  vmtest::ExpectDeliversSpan(path, source, 0, source.fileEnd, vmtest::SpanDelivery::Copied, "the source");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SourceSpanFiles, ::testing::ValuesIn(vmtest::AllUnalignedKinds()),
                         [](const auto& info) {
                           std::string name = vmtest::DescribeUnalignedSource(info.param).name;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
