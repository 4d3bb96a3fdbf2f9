// Frame-size renders: request reading, filter graphs, argument lists and the
// delivery helpers, without running ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "service/client/fs/fs.hpp"
#include "service/client/modify/dimension/deliver.hpp"
#include "service/client/modify/dimension/dimension.hpp"

namespace vellmark::dimension {
namespace {

namespace stdfs = std::filesystem;
using Args = std::vector<std::string>;

// Checks, as plain values, the pieces a frame-size render is put together from. Request text is
// read into a request, a record is turned into argument groups, and the request's mode and sides
// give a filter graph; BuildArgs joins these into one ffmpeg argument list, and the delivery
// helpers then name the result and report progress. VideoRecord and Groups supply ready inputs, of
// which a test changes just the fields it is about. Graphs and argument lists are compared whole,
// so a changed order or spelling fails. The input-file test makes real files, in a temporary
// folder.
common::Media VideoRecord(bool withAudio) {
  common::Media m;
  m.type = "video";
  m.original.absPath = "/in/Clip.MOV";
  m.original.ext = ".mov";
  m.original.name = "Clip";
  m.original.base = "Clip.MOV";
  m.info.format.duration = 4;
  common::VideoStream v;
  v.codec_name = "h264";
  v.pix_fmt = "yuv420p";
  // About 29.97 frames a second. The stream's fps field is not set here: a test that depends on it
  // sets it together with this one, as the rate cases of FromTheRecord do.
  v.avg_frame_rate = "30000/1001";
  v.bit_rate = 800000;
  m.info.videoStreams.push_back(v);
  if (withAudio) {
    common::AudioStream a;
    a.codec_name = "aac";
    a.bit_rate = 128000;
    m.info.audioStreams.push_back(a);
  }
  return m;
}

// Hand-made groups for BuildArgs. The values need not work in ffmpeg, since the lists are compared
// and not run. The sound group and the rate filter are left unset, and an empty quality makes
// BuildArgs fall back to the "-b:v" group.
VideoGroups Groups(Args quality) {
  VideoGroups g;
  g.ext = ".mov";
  g.hw = {"-hwaccel", "x"};
  g.cv = {"-c:v", "libx264"};
  g.quality = std::move(quality);
  g.tagv = {};
  g.bv = {"-b:v", "800000"};
  g.fps = {"-r", "30"};
  return g;
}

// Padding scales until the whole picture fits and fills the rest with black; cropping scales until
// the frame is covered and cuts off the overhang. The blurred backdrop does both on two copies of
// the picture and lays the fitted copy over the covering one. Each graph ends its picture in
// setsar=1, which gives square pixels.
TEST(DimensionGraph, ModesAndSizes) {
  struct Case {
    bool crop, blur;
    int64_t w, h;
    std::string graph;
    std::string rate = {};  // a slow picture's rate filter
  } cases[] = {
      {false, false, 1080, 1920,
       "[0:v]scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/2:black,setsar=1"},
      {true, false, 640, 360, "[0:v]scale=640:360:force_original_aspect_ratio=increase,crop=640:360,setsar=1"},
      // crop wins over blur
      {true, true, 640, 360, "[0:v]scale=640:360:force_original_aspect_ratio=increase,crop=640:360,setsar=1"},
      {false, true, 100, 80,
       "[0:v]split=2[bg][fg];[bg]scale=100:80:force_original_aspect_ratio=increase,gblur=sigma=20,crop=100:80"
       "[bgblurred];[fg]scale=100:80:force_original_aspect_ratio=decrease[scaled_fg];[bgblurred][scaled_fg]"
       "overlay=(100-w)/2:(80-h)/2,setsar=1"},
      // A slow picture: the rate filter ends each chain of one frame at a
      // time, before the overlay (after it the stream's end is lost).
      {false, false, 64, 48,
       "[0:v]scale=64:48:force_original_aspect_ratio=decrease,pad=64:48:(ow-iw)/2:(oh-ih)/2:black,setsar=1,fps=25",
       "fps=25"},
      {true, false, 64, 48, "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,fps=25",
       "fps=25"},
      {false, true, 100, 80,
       "[0:v]split=2[bg][fg];[bg]scale=100:80:force_original_aspect_ratio=increase,gblur=sigma=20,crop=100:80,"
       "fps=25[bgblurred];[fg]scale=100:80:force_original_aspect_ratio=decrease,fps=25[scaled_fg];"
       "[bgblurred][scaled_fg]overlay=(100-w)/2:(80-h)/2,setsar=1",
       "fps=25"},
  };
  for (const auto& c : cases) {
    // The request carries only the two flags that ChooseMode needs. The sides go to FilterGraph
    // directly, so rounding to even sides plays no part here.
    DeliverMediaRequest req;
    req.crop = c.crop;
    req.blur = c.blur;
    EXPECT_EQ(FilterGraph(ChooseMode(req), c.w, c.h, c.rate), c.graph) << c.crop << c.blur << c.rate;
  }
}

TEST(DimensionGraph, OddSidesBecomeEvenInEveryMode) {
  // Odd sides are rounded up, so a side of 1 becomes 2 and not 0.
  EXPECT_EQ(EvenSide(1), 2);
  EXPECT_EQ(EvenSide(2), 2);
  EXPECT_EQ(EvenSide(1081), 1082);
  EXPECT_EQ(EvenSide(1920), 1920);

  auto m = VideoRecord(false);
  for (bool crop : {false, true}) {
    for (bool blur : {false, true}) {
      // The request keeps its odd sides, 101 x 75; the graph expected below has 102 x 76, so the
      // rounding must happen inside BuildArgs.
      DeliverMediaRequest req{.width = 101, .height = 75, .blur = blur, .crop = crop};
      auto args = BuildArgs(m, req, Groups({}), "/run/out.mov");
      auto at = std::find(args.begin(), args.end(), "-filter_complex");
      // Both checks must stop the test: stepping past end() or reading there is undefined.
      ASSERT_NE(at, args.end());
      ASSERT_NE(at + 1, args.end());
      EXPECT_EQ(at[1], FilterGraph(ChooseMode(req), 102, 76));
    }
  }
}

TEST(DimensionArgs, OrderAudioAndQuality) {
  DeliverMediaRequest req{.width = 64, .height = 48};
  // Built with the function under test on purpose: ModesAndSizes pins the graph's text, and this
  // test pins its place in the list.
  const std::string graph = FilterGraph(Mode::Pad, 64, 48);
  struct Case {
    bool audio;
    Args quality;
    Args want;
  } cases[] = {
      // With a quality group no "-b:v" is passed.
      {true, {"-crf", "23"},
       {"-hwaccel", "x", "-i", "/in/Clip.MOV", "-filter_complex", graph, "-c:v", "libx264", "-b:a", "128000", "-crf",
        "23", "-r", "30", "/run/out.mov", "-y"}},
      // Without audio no "-b:a"; without a quality group the source's bit rate.
      {false, {},
       {"-hwaccel", "x", "-i", "/in/Clip.MOV", "-filter_complex", graph, "-c:v", "libx264", "-b:v", "800000", "-r",
        "30", "/run/out.mov", "-y"}},
  };
  // ffmpeg applies an option to the next file named after it. The hardware group therefore has to
  // stand before "-i", and the codec, rate and quality groups between the input and the output
  // path.
  for (const auto& c : cases) {
    auto m = VideoRecord(c.audio);
    auto g = Groups(c.quality);
    // Keeps the groups in step with the record, which has a sound stream in the same cases.
    if (c.audio) g.ba = {"-b:a", "128000"};
    EXPECT_EQ(BuildArgs(m, req, g, "/run/out.mov"), c.want);
  }
}

TEST(DimensionArgs, SourcePathsThatLookLikeProtocolsStayFiles) {
  auto m = VideoRecord(false);
  // ffmpeg would take the leading dash for an option and the text before the colon for a protocol.
  // The "file:" prefix rules out both.
  m.original.absPath = "-weird:name.mp4";
  auto args = BuildArgs(m, DeliverMediaRequest{.width = 64, .height = 48}, Groups({}), "/run/out.mov");
  ASSERT_GE(args.size(), 4u);
  // Index 3 is the input path: it follows "-hwaccel", "x" and "-i".
  EXPECT_EQ(args[3], "file:-weird:name.mp4");
}

TEST(DimensionGroups, FromTheRecord) {
  auto m = VideoRecord(true);
  m.info.audioStreams[0].bit_rate = 0;  // unknown bit rate is written as 0
  // The result is read through the pointer operator below, so a failure has to end the test here.
  auto g = VideoGroupsOf(m);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->ba, (Args{"-b:a", "0"}));
  EXPECT_EQ(g->bv, (Args{"-b:v", "800000"}));
  EXPECT_EQ(g->fps, (Args{"-r", "30"}));  // 29.97 -> the nearest standard rate
  EXPECT_EQ(g->ext, ".mov");

  // Without a sound stream the group is empty, unlike a stream of unknown bit rate, which still
  // gets "-b:a 0".
  EXPECT_TRUE(VideoGroupsOf(VideoRecord(false))->ba.empty());

  // Both the type and the streams are changed, as in a record of a sound file. The case after it
  // keeps the type "video" and drops the streams alone.
  auto audio = VideoRecord(true);
  audio.type = "audio";
  audio.info.videoStreams.clear();
  EXPECT_EQ(VideoGroupsOf(audio).error().message(), "media type is not video");
  // A video record without a stream is refused the same way, not read past its end.
  auto empty = VideoRecord(false);
  empty.info.videoStreams.clear();
  EXPECT_EQ(VideoGroupsOf(empty).error().message(), "media type is not video");

  auto badRate = VideoRecord(false);
  // What ffprobe writes when it knows no average rate. The groups must fail as a whole and not
  // carry a rate made from a division by zero.
  badRate.info.videoStreams[0].avg_frame_rate = "0/0";
  EXPECT_FALSE(VideoGroupsOf(badRate).ok());

  // A picture slower than ten frames a second is made 25 a second, each frame
  // showing the source's frame of its instant; ten a second and more keep the
  // standard rate nearest theirs.
  struct Rate {
    const char* avg;
    double fps;
    Args want;
    std::string filter;
  } rates[] = {
      {"4/1", 4, {"-r", "25"}, "fps=25"},
      {"1/2", 0.5, {"-r", "25"}, "fps=25"},
      {"1/512", 1.0 / 512, {"-r", "25"}, "fps=25"},
      {"10/1", 10, {"-r", "10"}, ""},
      {"30000/1001", 30000.0 / 1001, {"-r", "30"}, ""},
  };
  // Ten frames a second exactly is the border and already counts as fast enough: it keeps "-r 10"
  // and gets no rate filter.
  for (const auto& r : rates) {
    auto rec = VideoRecord(false);
    rec.info.videoStreams[0].avg_frame_rate = r.avg;
    rec.info.videoStreams[0].fps = r.fps;
    auto rg = VideoGroupsOf(rec);
    ASSERT_TRUE(rg.ok()) << r.avg;
    EXPECT_EQ(rg->fps, r.want) << r.avg;
    EXPECT_EQ(rg->rateFilter, r.filter) << r.avg;
    // Alone on the picture, the rate filter follows the padding to even sides.
    EXPECT_EQ(PictureFilterGroup(*rg, {}), (r.filter.empty() ? Args{} : Args{"-vf", r.filter})) << r.avg;
    // The two filters have to share one "-vf", joined by a comma, because ffmpeg uses just the
    // last "-vf" given for a stream. At 4 frames a second the value ends in ",fps=25"; at 10 it is
    // the padding alone.
    EXPECT_EQ(PictureFilterGroup(*rg, {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"}),
              (Args{"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2" + (r.filter.empty() ? "" : "," + r.filter)}))
        << r.avg;
  }

  // A source in another container is delivered as MP4.
  auto avi = VideoRecord(false);
  avi.original.ext = ".avi";
  EXPECT_EQ(VideoGroupsOf(avi)->ext, ".mp4");
}

TEST(DimensionRequest, ReadingAndRefusals) {
  // The unknown key "extra" is ignored, so a request with more fields than these is still read.
  auto r = ParseDeliverMediaRequest(
      R"({"outputDirPath":"/out","assetId":"id","width":1080,"height":1920,"blur":true,"crop":false,"extra":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->outputDirPath, "/out");
  EXPECT_EQ(r->assetId, "id");
  EXPECT_EQ(r->width, 1080);
  EXPECT_EQ(r->height, 1920);
  EXPECT_TRUE(r->blur);
  EXPECT_FALSE(r->crop);

  // Missing keys are no reading error: the width stays 0, and it is left to CheckSize to refuse
  // it.
  auto empty = ParseDeliverMediaRequest("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->width, 0);

  // Values of the wrong type are refused, not converted: no rounding of 1.5, no reading of "64" as
  // a number, no 1 for true.
  for (const char* bad : {"[1]", R"({"width":1.5})", R"({"width":"64"})", R"({"crop":1})", "not json"}) {
    EXPECT_FALSE(ParseDeliverMediaRequest(bad).ok()) << bad;
  }

  EXPECT_FALSE(CheckSize("frame", 64, 48).has_value());
  // Both ends of the range are allowed: a side of 1 and a side of kMaxFrameSide.
  EXPECT_FALSE(CheckSize("frame", 1, kMaxFrameSide).has_value());
  // One width just below the range, one negative height, and one width just above the range;
  // either side alone is enough to refuse the size.
  for (auto [w, h] : std::vector<std::pair<int64_t, int64_t>>{{0, 48}, {64, -2}, {kMaxFrameSide + 1, 48}}) {
    auto err = CheckSize("frame", w, h);
    ASSERT_TRUE(err.has_value()) << w << "x" << h;
    EXPECT_EQ(err->message().rfind("invalid frame size ", 0), 0u) << err->message();
  }
}

// The stem comes from the source and the extension from the temporary file. Slashes and
// backslashes are dropped, so the name cannot lead into another folder; dots are kept, and
// "../../etc/x" becomes "....etcx". An extension is looked for in the last part of the path alone:
// the dot in "/run.d/noext" does not count.
TEST(DeliveryNames, SafeNamesAndExtensions) {
  struct Case {
    std::string stem, temp, want;
  } cases[] = {
      {"Clip", "/run/modify-dimension-Ab12Cd.mov", "mrv_Clip.mov"},
      {"clip", "/run/modify-dimension-Ab12Cd.mp4", "mrv_clip.mp4"},
      {"bg_final_png+clip", "/run/overlay-video-on-image-x.mov", "mrv_bg_final_png+clip.mov"},
      {"../../etc/x", "/run/t.mp4", "mrv_....etcx.mp4"},
      {"a\\b/c", "/run/t.mp4", "mrv_abc.mp4"},
      {"....", "/run/t.mp4", "mrv_.....mp4"},
      {".../", "/run/t.mp4", "mrv_....mp4"},
      {"..", "/run/t.mp4", "mrv_.mp4"},
      {"wait...", "/run/t.mp4", "mrv_wait....mp4"},
      {"name", "/run.d/noext", "mrv_name"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeliveredName(c.stem, c.temp), c.want) << c.stem;
  // The length is passed because a string made from the bare literal would end at the zero byte.
  EXPECT_EQ(vellmark::fs::SafeFileName(std::string("a\0b", 3)), "ab");
  EXPECT_EQ(vellmark::fs::SafeFileName("a...b"), "a...b");
  // Without its slashes the name is "..", which would mean the parent folder, so nothing is left
  // of it. Longer runs of dots are ordinary names and stay.
  EXPECT_EQ(vellmark::fs::SafeFileName("/../"), "");
}

TEST(DeliveryInputs, OnlyExistingRegularFiles) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  auto dir = stdfs::temp_directory_path() / ("dimension-inputs-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  std::ofstream((dir / "pic.png").string()) << "x";
  stdfs::create_symlink(dir / "pic.png", dir / "link.png");

  EXPECT_FALSE(CheckInputFile("picture", (dir / "pic.png").string()).has_value());
  // The link is followed: what counts is that its target is a regular file.
  EXPECT_FALSE(CheckInputFile("picture", (dir / "link.png").string()).has_value());
  // An empty path and a web address are treated like a path that does not exist.
  for (const std::string& missing : {(dir / "none.png").string(), std::string(), std::string("http://x/y.png")}) {
    auto err = CheckInputFile("picture", missing);
    ASSERT_TRUE(err.has_value()) << missing;
    // Checked before the record's name is read through the pointer.
    ASSERT_NE(err->record(), nullptr) << missing;
    EXPECT_STREQ(err->record()->name(), "InputNotFoundError");
  }
  auto folder = CheckInputFile("picture", dir.string());
  // A folder does exist, so it gets a message of its own and not the missing-file error.
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->message(), "picture is not a regular file: " + dir.string());
  stdfs::remove_all(dir);
}

TEST(DeliveryProgress, ProcessedTimeOverDuration) {
  std::vector<double> got;
  // The callback keeps a reference to got, which therefore has to outlive it. With a duration of 4
  // s, a time of 1 s gives 0.25; the line without a time reports nothing.
  auto cb = ProgressLines(4, [&got](double p) { got.push_back(p); });
  cb("frame=   10 fps=0.0 q=-1.0 size=  1kB time=00:00:01.00 bitrate=  1kbits/s speed=1x");
  cb("Stream mapping:");
  cb("frame=   10 time=00:00:05.00 bitrate=1");  // past the recorded duration: held at 1
  EXPECT_EQ(got, (std::vector<double>{0.25, 1}));

  // Without a usable duration nothing is reported (no infinite fractions).
  got.clear();
  auto none = ProgressLines(0, [&got](double p) { got.push_back(p); });
  none("frame=1 time=00:00:01.00 bitrate=1");
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace vellmark::dimension
