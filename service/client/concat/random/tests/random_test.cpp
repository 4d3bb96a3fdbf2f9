// Random join without running anything: reading the request, the plan of
// orders over distinct sources with its bounds checks, names, fractions and
// the arguments that give a silent source its sound track.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "service/client/concat/random/random.hpp"

namespace vellmark::random {
namespace {

using common::Media;
using Orders = std::vector<std::vector<std::string>>;

// An absent field is not an error, but a field of the wrong JSON type fails the whole request
// instead of being skipped or converted.
TEST(RandomJoinRequest, ReadsOrders) {
  auto req = ParseDeliverMediaRequest(R"({"outputDirPath":"/o","assetPathOrders":[["/a","/b"],["/b"]]})");
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->outputDirPath, "/o");
  EXPECT_EQ(req->assetPathOrders, (Orders{{"/a", "/b"}, {"/b"}}));
  // An empty object parses to a request without orders; refusing it is left to a later step.
  EXPECT_TRUE(ParseDeliverMediaRequest("{}")->assetPathOrders.empty());
  // In turn: a string where the list of orders belongs, a flat list of paths, a number among the
  // paths, a list as the folder, and a list as the whole request.
  for (const char* bad : {R"({"assetPathOrders":"/a"})", R"({"assetPathOrders":["/a"]})",
                          R"({"assetPathOrders":[["/a", 3]]})", R"({"outputDirPath":[]})", "[1]"}) {
    EXPECT_FALSE(ParseDeliverMediaRequest(bad).ok()) << bad;
  }
}

// The plan keeps each path once and turns every order into indices into that list, so a source
// used many times needs preparing only once.
TEST(PlanJoin, DistinctSourcesInOrderOfFirstUse) {
  struct Case {
    Orders orders;
    std::vector<std::string> paths;
    std::vector<std::vector<size_t>> indices;
  };
  // In the last case "/c" takes index 0 from the first order, then "/b" takes 1 and "/a" takes 2,
  // so the second order reads 1, 0, 2. No orders at all give an empty plan, not an error.
  for (const Case& c : std::vector<Case>{
           {{}, {}, {}},
           {{{"/a", "/b"}, {"/b", "/a"}}, {"/a", "/b"}, {{0, 1}, {1, 0}}},
           {{{"/a", "/a", "/c"}}, {"/a", "/c"}, {{0, 0, 1}}},
           {{{"/c"}, {"/b", "/c", "/a"}}, {"/c", "/b", "/a"}, {{0}, {1, 0, 2}}},
       }) {
    auto plan = PlanJoin(c.orders);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->paths, c.paths);
    EXPECT_EQ(plan->orders, c.indices);
  }
}

// One bad order or item refuses the whole plan. Messages count from 1, so the empty path at index
// 2 of order 0 is reported as order 1, item 3.
TEST(PlanJoin, RefusesOrdersThatCannotBeJoined) {
  struct Case {
    Orders orders;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{{"/a"}, {}}, "order 2 is empty"},
           {{{"/a", "/b", ""}}, "order 1, item 3: empty path"},
       }) {
    auto plan = PlanJoin(c.orders);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), c.message);
  }
}

TEST(PlanJoin, FilesAndDurationsPerOrderAreBoundsChecked) {
  // The plan holds paths /a, /b and orders {0, 1, 0} and {1}. The records and files below must
  // follow the order of those paths, since the indices are all that links them.
  auto plan = PlanJoin({{"/a", "/b", "/a"}, {"/b"}});
  ASSERT_TRUE(plan.ok());
  std::vector<Media> records(2);
  records[0].info.format.duration = 1.5;
  records[1].info.format.duration = 2;
  const std::vector<std::string> files = {"/run/t-a.mp4", "/run/t-b.mp4"};

  auto first = OrderFiles(plan.value(), 0, files);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value(), (std::vector<std::string>{"/run/t-a.mp4", "/run/t-b.mp4", "/run/t-a.mp4"}));
  auto total = OrderDuration(plan.value(), 0, records);
  ASSERT_TRUE(total.ok());
  EXPECT_DOUBLE_EQ(total.value(), 5);  // the repeated source counts twice
  EXPECT_DOUBLE_EQ(OrderDuration(plan.value(), 1, records).value(), 2);

  // An order past the end, or a plan that names more sources than were made.
  EXPECT_EQ(OrderFiles(plan.value(), 2, files).error().message(), "order 3 does not exist (2 orders)");
  EXPECT_FALSE(OrderDuration(plan.value(), 2, records).ok());
  // Order 0 needs index 1 but only one file is given; the message counts both order and source
  // from 1.
  EXPECT_EQ(OrderFiles(plan.value(), 0, {"/run/t-a.mp4"}).error().message(), "order 1 names source 2 of 1");
  // The span covers one record of the two, so the check has to go by the span's size.
  EXPECT_FALSE(OrderDuration(plan.value(), 0, std::span<const Media>(records.data(), 1)).ok());
}

// Indices start at 0 while file names start at 1, and the extension is passed with its dot.
TEST(RandomJoinNames, OutputNamesAndFractions) {
  EXPECT_EQ(OutputName(0, ".mp4"), "1.mp4");
  EXPECT_EQ(OutputName(9, ".mov"), "10.mov");
  struct Case {
    size_t index, count;
    double fraction, transcode, join;
  };
  // Transcodes fill the first half of the progress and joins the second: (index + fraction) /
  // count / 2, plus 0.5 for joins. Item 1 of 2 at half way gives 1.5 / 2 / 2 = 0.375 for a
  // transcode and 0.875 for a join.
  for (const Case& c : std::vector<Case>{{0, 2, 0, 0, 0.5},
                                         {0, 2, 1, 0.25, 0.75},
                                         {1, 2, 0.5, 0.375, 0.875},
                                         {1, 2, 1, 0.5, 1},
                                         {0, 1, 0.5, 0.25, 0.75}}) {
    EXPECT_DOUBLE_EQ(TranscodeFraction(c.index, c.count, c.fraction), c.transcode);
    EXPECT_DOUBLE_EQ(JoinFraction(c.index, c.count, c.fraction), c.join);
  }
}

// The silent input goes right after the source's own "-i", because ffmpeg applies options to the
// file that follows them: "-hwaccel" must stay before the source, and the encoding options before
// the output. Both maps are needed, as a single "-map" turns off ffmpeg's automatic choice of
// streams.
TEST(SilentSourceArgs, AddsSilenceOfTheSourcesLengthAsSecondInput) {
  media::CommonVideoArgs v;
  v.HasAudio = true;
  v.Channels = 1;
  v.SampleRate = 48000;
  const std::vector<std::string> base = {"-hwaccel", "cuda", "-i", "/src/-v.mp4", "-fps_mode", "cfr", "-c:v",
                                         "libx264", "-ac",     "1",    "/run/t.mp4", "-y"};
  auto args = SilentSourceArgs(base, v, 1.25);
  const std::vector<std::string> want = {"-hwaccel", "cuda",   "-i",        "/src/-v.mp4",
                                         "-f",       "lavfi",  "-t",        "1.250000",
                                         "-i",       "anullsrc=channel_layout=mono:sample_rate=48000",
                                         "-map",     "0:v:0",  "-map",      "1:a:0",
                                         "-fps_mode", "cfr",   "-c:v",      "libx264",
                                         "-ac",      "1",      "/run/t.mp4", "-y"};
  EXPECT_EQ(args, want);

  // Without a usable length the silence ends with the picture.
  v.Channels = 2;
  // A rate of 0 leaves sample_rate out of the source description.
  v.SampleRate = 0;
  // A length of 0 drops "-t", and anullsrc never ends by itself, so "-shortest" has to stop the
  // output.
  auto open = SilentSourceArgs({"-i", "/s.mp4", "/o.mp4", "-y"}, v, 0);
  EXPECT_EQ(open, (std::vector<std::string>{"-i", "/s.mp4", "-f", "lavfi", "-i", "anullsrc=channel_layout=stereo",
                                            "-map", "0:v:0", "-map", "1:a:0", "-shortest", "/o.mp4", "-y"}));
}

TEST(RandomJoinKind, TheLastRecordDecides) {
  // A plan without orders is valid, so the failures below come from the records alone.
  auto plan = PlanJoin({});
  ASSERT_TRUE(plan.ok());
  std::vector<Media> none;
  auto empty = deliverMedia(none, plan.value(), "/out", nullptr);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "unknown media type");

  std::vector<Media> records(2);
  records[0].type = common::MediaTypeVideo;
  records[1].type = common::MediaTypeAudio;
  auto audio = deliverMedia(records, plan.value(), "/out", nullptr);
  ASSERT_FALSE(audio.ok());
  EXPECT_EQ(audio.error().message(), "unknown media type");

  // A video last and an audio record before it: the common settings refuse.
  std::swap(records[0], records[1]);
  // After the swap this is the video record, now last, so the video path is taken and the audio
  // record before it causes the refusal.
  records[1].info.videoStreams.resize(1);
  auto mixed = deliverMedia(records, plan.value(), "/out", nullptr);
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message(),
            "error computing common video args: can't perform compute common video args on a non-video media");
}


TEST(RandomJoinFailure, AFailedRunIsToldInOneLine) {
  // The reason sits in the middle of the log, after the arguments and the stream mapping and
  // before the general closing lines. The short form drops the bracketed filter prefix, whose
  // address differs from run to run.
  const std::string log =
      "ffmpeg failed with code: 1\nargs: -hide_banner -i /run/a.mp4 -filter_complex_script /run/g.txt out.mp4 -y\n"
      "Stream mapping:\n  Stream #0:0 (h264) -> setpts:default\nPress [q] to stop, [?] for help\n"
      "[Parsed_concat_4 @ 0x55d0c1] Input link in0:v0 parameters (size 720x1280, SAR 1:1) do not match the "
      "corresponding output link in0:v0 parameters (1080x1920, SAR 1:1)\n"
      "[Parsed_concat_4 @ 0x55d0c1] Failed to configure output pad on Parsed_concat_4\n"
      "Error reinitializing filters!\nConversion failed!";
  struct Case {
    common::Error failure;
    std::string want;
  } cases[] = {
      {common::Error::msg(log),
       "ffmpeg failed (code 1): Input link in0:v0 parameters (size 720x1280, SAR 1:1) do not match the "
       "corresponding output link in0:v0 parameters (1080x1920, SAR 1:1)"},
      // Only the lines that say the run stopped: the first of them.
      {common::Error::msg("ffmpeg failed with code: 1\nargs: -i x\nError while decoding stream #0:0\nConversion failed!"),
       "ffmpeg failed (code 1): Error while decoding stream #0:0"},
      {common::Error::msg("ffmpeg failed with code: -1\nargs: -i x"), "ffmpeg failed (code -1): no reason given"},
      // Anything else stays as it is.
      {common::Error::msg("can't join video: no picture in /run/a.mp4"), "can't join video: no picture in /run/a.mp4"},
      {common::NewNoSpaceError(), common::NewNoSpaceError().message()},
  };
  for (const auto& c : cases) {
    const common::Error got = ShortFailure(c.failure);
    EXPECT_EQ(got.message(), c.want);
    // Shortening changes the text only; the kind must survive for callers that tell failures apart
    // by it.
    EXPECT_EQ(got.kind(), c.failure.kind());
  }
}

}  // namespace
}  // namespace vellmark::random
