// Video on picture: request reading, the filter graph, the argument list and
// the picture's part of the delivered name, without running ffmpeg.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "service/client/overlay/video_on_image/video_on_image.hpp"

namespace vellmark::videoonimage {
namespace {

using Args = std::vector<std::string>;

TEST(VideoOnImageGraph, LayersInOrder) {
  struct Case {
    int64_t w, h, vw, vh, x, y;
    std::string graph;
    std::string rate = {};  // a slow picture's rate filter
    PictureClock clock = {};  // the result's rate and the video's first frame
  } cases[] = {
      {1080, 1920, 540, 304, 270, 808,
       "[0:v]scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,setsar=1[bg];"
       "[1:v]scale=540:304[vid];[bg][vid]overlay=270:808"},
      // Positions outside the frame are passed on; the overlay cuts off what lies outside.
      {64, 48, 101, 75, -10, -3,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1[bg];"
       "[1:v]scale=101:75[vid];[bg][vid]overlay=-10:-3"},
      // A slow picture is made 25 frames a second before the overlay, where its end is still known.
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1[bg];"
       "[1:v]scale=32:24,fps=25[vid];[bg][vid]overlay=0:0",
       "fps=25"},
      // At another rate, the picture is labelled with it and laid on a clock of
      // microseconds, as one frame (not rounded to the image input's 25 ticks).
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,fps=60:eof_action=pass,trim=end_frame=1,"
       "settb=AVTB[bg];[1:v]scale=32:24[vid];[bg][vid]overlay=0:0",
       "", {.rate = 60}},
      // A video that starts after 0: the picture is shown from a moment after its first frame.
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,fps=30:eof_action=pass,trim=end_frame=1,"
       "settb=AVTB,setpts=0.006333/TB[bg];[1:v]scale=32:24[vid];[bg][vid]overlay=0:0",
       "", {.rate = 30, .videoStart = 0.005333}},
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,fps=25:eof_action=pass,trim=end_frame=1,"
       "settb=AVTB,setpts=0.501000/TB[bg];[1:v]scale=32:24,fps=25[vid];[bg][vid]overlay=0:0",
       "fps=25", {.rate = 25, .videoStart = 0.5}},
      // A start before the container's (not on ffmpeg's clock) counts as 0.
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1[bg];"
       "[1:v]scale=32:24[vid];[bg][vid]overlay=0:0",
       "", {.rate = 25, .videoStart = -0.02}},
      // A picture that plays (an animated GIF): its frames at their own times
      // from the video's first frame on (its first from the clock's start),
      // taken by a base made from each frame of the video, which is laid over
      // it and ends the result. No frame of the video is put on a grid.
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,format=yuv420p,settb=AVTB,"
       "setpts='if(eq(N,0),min(PTS,0),PTS)'[bg];[1:v]scale=32:24,settb=AVTB,split[vid][cv];"
       "[cv]scale=2:2,format=yuv420p,pad=64:48,setsar=1[canvas];[canvas][bg]blend=all_mode=normal:all_opacity=0[under];"
       "[under][vid]overlay=0:0:shortest=1",
       "", {.rate = 25, .pictureFrames = 4}},
      {64, 48, 32, 24, -4, 6,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,format=yuv420p,settb=AVTB,"
       "setpts='if(eq(N,0),min(PTS+0.005333/TB,0),PTS+0.005333/TB)'[bg];[1:v]scale=32:24,settb=AVTB,split[vid][cv];"
       "[cv]scale=2:2,format=yuv420p,pad=64:48,setsar=1[canvas];[canvas][bg]blend=all_mode=normal:all_opacity=0[under];"
       "[under][vid]overlay=-4:6:shortest=1",
       "", {.rate = 60, .videoStart = 0.005333, .pictureFrames = 2}},
      // A slow picture's rate filter comes before the video's clock.
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,format=yuv420p,settb=AVTB,"
       "setpts='if(eq(N,0),min(PTS,0),PTS)'[bg];[1:v]scale=32:24,fps=25,settb=AVTB,split[vid][cv];"
       "[cv]scale=2:2,format=yuv420p,pad=64:48,setsar=1[canvas];[canvas][bg]blend=all_mode=normal:all_opacity=0[under];"
       "[under][vid]overlay=0:0:shortest=1",
       "fps=25", {.rate = 25, .pictureFrames = 4}},
      // A picture that repeats: each play put at its own start (2.7 s apart).
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,format=yuv420p,settb=AVTB,"
       "setpts='st(1,floor(N/2));if(eq(N,0),st(2,PTS));if(eq(N,ld(1)*2),st(0,PTS-ld(2)-ld(1)*2.700000/TB));"
       "if(eq(N,0),min(PTS-ld(0)+0.500000/TB,0),PTS-ld(0)+0.500000/TB)'[bg];[1:v]scale=32:24,settb=AVTB,split[vid][cv];"
       "[cv]scale=2:2,format=yuv420p,pad=64:48,setsar=1[canvas];[canvas][bg]blend=all_mode=normal:all_opacity=0[under];"
       "[under][vid]overlay=0:0:shortest=1",
       "", {.rate = 30, .videoStart = 0.5, .pictureFrames = 2, .playFrames = 2, .playSeconds = 2.7}},
      // Without a rate to play it at, the picture's first frame stands as a still.
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,settb=AVTB[bg];"
       "[1:v]scale=32:24[vid];[bg][vid]overlay=0:0",
       "", {.rate = 0, .pictureFrames = 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterGraph(c.w, c.h, c.vw, c.vh, c.x, c.y, c.rate, c.clock), c.graph);
}

TEST(VideoOnImageGraph, PlayTimes) {
  struct Case {
    std::string label;
    PictureClock clock;
    std::string want;
  } cases[] = {
      {"once from 0", {.pictureFrames = 4}, "'if(eq(N,0),min(PTS,0),PTS)'"},
      {"a start before the container's", {.videoStart = -0.5, .pictureFrames = 4}, "'if(eq(N,0),min(PTS,0),PTS)'"},
      {"one frame a play (nothing to put back)", {.pictureFrames = 4, .playFrames = 1, .playSeconds = 0.5},
       "'if(eq(N,0),min(PTS,0),PTS)'"},
      {"a play without a length", {.pictureFrames = 4, .playFrames = 4, .playSeconds = 0},
       "'if(eq(N,0),min(PTS,0),PTS)'"},
      {"plays of 0.5 s from 1.4 s", {.videoStart = 1.4, .pictureFrames = 2, .playFrames = 2, .playSeconds = 0.5},
       "'st(1,floor(N/2));if(eq(N,0),st(2,PTS));if(eq(N,ld(1)*2),st(0,PTS-ld(2)-ld(1)*0.500000/TB));"
       "if(eq(N,0),min(PTS-ld(0)+1.400000/TB,0),PTS-ld(0)+1.400000/TB)'"},
      {"plays of 250 frames", {.pictureFrames = 64, .playFrames = 250, .playSeconds = 10.04},
       "'st(1,floor(N/250));if(eq(N,0),st(2,PTS));if(eq(N,ld(1)*250),st(0,PTS-ld(2)-ld(1)*10.040000/TB));"
       "if(eq(N,0),min(PTS-ld(0),0),PTS-ld(0))'"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlayTimes(c.clock), c.want) << c.label;
}

TEST(VideoOnImagePicture, OnePlayFromItsPackets) {
  const auto probe = [](const std::string& timeBase, const std::string& packets) {
    return R"({"packets":[)" + packets + R"(],"streams":[{"time_base":")" + timeBase + R"("}]})";
  };
  struct Case {
    std::string label, json;
    std::optional<Play> want;
  } cases[] = {
      // A GIF of red for 0.7 s, then blue for 2 s: the play ends after blue's own delay.
      {"GIF, uneven delays", probe("1/100", R"({"pts":0,"duration":70},{"pts":70,"duration":200})"), Play{2, 2.7}},
      {"APNG, 0.3 and 0.2 s", probe("1/100000", R"({"pts":0,"duration":30000},{"pts":30000,"duration":20000})"),
       Play{2, 0.5}},
      // The last delay of zero: shown for no time (an APNG's "as fast as it can").
      {"a last delay of 0", probe("1/100", R"({"pts":0,"duration":10},{"pts":10,"duration":10},{"pts":20,"duration":0})"),
       Play{3, 0.2}},
      // Without a duration, the last frame lasts the average step (ffmpeg's own loop).
      {"no last duration", probe("1/100", R"({"pts":0,"duration":10},{"pts":30})"), Play{2, 0.6}},
      {"a first time after 0", probe("1/100", R"({"pts":5,"duration":10},{"pts":15,"duration":40})"), Play{2, 0.5}},
      {"one packet", probe("1/100", R"({"pts":0,"duration":10})"), std::nullopt},
      {"a packet without a time", probe("1/100", R"({"pts":0,"duration":10},{"duration":10})"), std::nullopt},
      {"no time base", probe("0/1", R"({"pts":0,"duration":10},{"pts":10,"duration":10})"), std::nullopt},
      {"no length", probe("1/100", R"({"pts":0,"duration":0},{"pts":0,"duration":0})"), std::nullopt},
      {"no packets", R"({"streams":[{"time_base":"1/100"}]})", std::nullopt},
      {"no JSON", "packets", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = PlayOf(c.json);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.label;
    if (!got) continue;
    EXPECT_EQ(got->frames, c.want->frames) << c.label;
    EXPECT_NEAR(got->seconds, c.want->seconds, 1e-9) << c.label;
  }
}

TEST(VideoOnImageGraph, HoldsFrames) {
  const auto even = [](int frames, double step, double jitter) {
    std::vector<double> t;
    for (int n = 0; n < frames; ++n) t.push_back(n * step + (n % 3 == 1 ? jitter : n % 3 == 2 ? -jitter : 0));
    return t;
  };
  std::vector<double> halved = even(30, 1 / 30.0, 0);
  for (int n = 0; n < 15; ++n) halved.push_back(1 + n / 15.0);  // a second at 15 fps
  std::vector<double> idle = {0, 1, 2, 3};
  for (int n = 0; n < 30; ++n) idle.push_back(3 + n / 30.0);
  struct Case {
    std::string label;
    std::vector<double> times;
    int64_t rate;
    bool want;
  } cases[] = {
      {"30 fps", even(90, 1 / 30.0, 0), 30, false},
      {"30 fps jittering by 5 ms", even(90, 1 / 30.0, 0.005), 30, false},
      {"120 fps jittering by 1 ms", even(240, 1 / 120.0, 0.001), 120, false},
      {"a second at 15 fps", halved, 30, true},
      {"idle for 3 s", idle, 30, true},
      {"one frame left out at 30 fps", {0, 1 / 30.0, 3 / 30.0, 4 / 30.0}, 30, true},
      {"one frame", {0}, 30, false},
      {"no rate", idle, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HoldsFrames(c.times, c.rate), c.want) << c.label;
}

TEST(VideoOnImageArgs, PictureFirstThenVideo) {
  common::Media m;
  m.type = "video";
  m.original.absPath = "/in/clip.mov";
  dimension::VideoGroups g;
  g.hw = {"-hwaccel", "x"};
  g.cv = {"-c:v", "libx264"};
  g.quality = {"-crf", "23"};
  g.ba = {"-b:a", "128000"};
  g.bv = {"-b:v", "1"};
  g.fps = {"-r", "25"};
  DeliverMediaRequest req{.width = 121, .height = 90, .imagePath = "/pics/bg.png", .videoWidth = 41,
                          .videoHeight = 31, .videoX = 5, .videoY = 7};
  Args want = {"-hwaccel", "x", "-i", "/run/overlay-image-1.png", "-i", "/in/clip.mov", "-filter_complex",
               FilterGraph(122, 90, 41, 31, 5, 7),  // the frame is made even, the video layer is not
               "-c:v", "libx264", "-b:a", "128000", "-crf", "23", "-r", "25", "/run/out.mov", "-y"};
  EXPECT_EQ(BuildArgs(m, req, g, "/run/overlay-image-1.png", "/run/out.mov"), want);

  g.rateFilter = "fps=25";  // a slow picture (its "-r" is 25 as well)
  want[7] = FilterGraph(122, 90, 41, 31, 5, 7, "fps=25");
  EXPECT_EQ(BuildArgs(m, req, g, "/run/overlay-image-1.png", "/run/out.mov"), want);

  // An animated picture plays at the "-r" rate.
  g.rateFilter.clear();
  g.fps = {"-r", "30"};
  want[15] = "30";
  want[7] = FilterGraph(122, 90, 41, 31, 5, 7, "", {.rate = 30, .videoStart = 0.5, .pictureFrames = 3});
  EXPECT_EQ(BuildArgs(m, req, g, "/run/overlay-image-1.png", "/run/out.mov", 0.5, {.frames = 3}), want);
}

TEST(VideoOnImageArgs, APictureRepeatsAsItsFileSaysAndGivesNoSound) {
  common::Media m;
  m.type = "video";
  m.original.absPath = "/in/clip.mov";
  m.info.audioStreams.resize(1);
  dimension::VideoGroups g;
  g.cv = {"-c:v", "libx264"};
  g.ba = {"-b:a", "128000"};
  g.bv = {"-b:v", "1"};
  g.fps = {"-r", "30"};
  DeliverMediaRequest req{.width = 64, .height = 48, .videoWidth = 32, .videoHeight = 24};
  const auto tail = [](const Args& a) { return Args(a.begin() + 4, a.end()); };  // from the graph on
  const Args encoder = {"-c:v", "libx264", "-b:a", "128000", "-b:v", "1", "-r", "30", "/run/out.mov", "-y"};
  // Its plays are put back at their own times: 4 frames, 3 s a play.
  const PictureFile looping{.frames = 4, .format = "gif", .plays = 0, .playFrames = 4, .playSeconds = 3};
  const std::string graph = FilterGraph(64, 48, 32, 24, 0, 0, "", {.rate = 30, .pictureFrames = 4});
  const std::string plays =
      FilterGraph(64, 48, 32, 24, 0, 0, "", {.rate = 30, .pictureFrames = 4, .playFrames = 4, .playSeconds = 3});
  ASSERT_NE(plays.find("ld(1)*3.000000/TB"), std::string::npos) << plays;

  Args want = {"-stream_loop", "-1", "-i", "/run/p.gif", "-i", "/in/clip.mov", "-filter_complex", plays};
  want.insert(want.end(), encoder.begin(), encoder.end());
  EXPECT_EQ(BuildArgs(m, req, g, "/run/p.gif", "/run/out.mov", 0, looping), want);

  // A video saved as a picture: the video's first sound by name, or none.
  const PictureFile withSound{.frames = 64, .format = "mov,mp4,m4a,3gp,3g2,mj2", .otherStreams = true};
  want = {"-filter_complex", graph, "-map", "1:a:0", "-map_metadata:g", "-1", "-map_chapters", "1"};
  want.insert(want.end(), encoder.begin(), encoder.end());
  EXPECT_EQ(tail(BuildArgs(m, req, g, "/run/p.gif", "/run/out.mov", 0, withSound)), want);
  m.info.audioStreams.clear();
  g.ba.clear();
  want = {"-filter_complex", graph, "-an", "-map_metadata:g", "-1", "-map_chapters", "1",
          "-c:v", "libx264", "-b:v", "1", "-r", "30", "/run/out.mov", "-y"};
  EXPECT_EQ(tail(BuildArgs(m, req, g, "/run/p.gif", "/run/out.mov", 0, withSound)), want);
}

TEST(VideoOnImageArgs, PictureInputOptions) {
  struct Case {
    PictureFile picture;
    Args want;
  } cases[] = {
      {{}, {}},
      {{.frames = 1, .format = "gif", .plays = 0}, {}},  // a still: nothing to repeat
      {{.frames = 4, .format = "gif", .plays = 1}, {}},
      {{.frames = 4, .format = "gif", .plays = 0}, {"-stream_loop", "-1"}},
      {{.frames = 4, .format = "gif", .plays = 3}, {"-stream_loop", "2"}},
      {{.frames = 4, .format = "apng", .plays = 2}, {"-stream_loop", "1"}},
      {{.frames = 4, .format = "gif", .plays = 65536}, {"-stream_loop", "65535"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PictureInputArgs(c.picture), c.want) << c.picture.plays;
}

namespace {

// A file of `bytes` in the temporary folder, removed with the value.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& bytes) {
    path = (std::filesystem::temp_directory_path() / ("vop-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(next++))).string();
    std::ofstream(path, std::ios::binary) << bytes;
  }
  ~TempFile() { std::filesystem::remove(path); }
  static inline int next = 0;
};

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

}  // namespace

TEST(VideoOnImagePicture, GifLoopCount) {
  // Screen 2 x 2 with a global colour table of 2 colours.
  const std::string screen = "GIF89a" + Bytes({2, 0, 2, 0, 0x80, 0, 0}) + Bytes({0, 0, 0, 255, 255, 255});
  const auto loop = [](int count) {
    return Bytes({0x21, 0xFF, 11}) + "NETSCAPE2.0" + Bytes({3, 1, count & 0xFF, count >> 8, 0});
  };
  const std::string comment = Bytes({0x21, 0xFE, 5}) + "hello" + Bytes({0});
  const std::string control = Bytes({0x21, 0xF9, 4, 0, 10, 0, 0, 0});
  // An image with a local colour table of 4 colours and one data block.
  const std::string image = Bytes({0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x81}) + std::string(12, '\0') + Bytes({2, 2, 0x4C, 1, 0});
  struct Case {
    std::string label, bytes;
    std::optional<int64_t> want;
  } cases[] = {
      {"without end", screen + loop(0) + control + image + Bytes({0x3B}), 0},
      {"a count", screen + loop(3) + image + Bytes({0x3B}), 3},
      {"the largest count", screen + loop(65535) + image + Bytes({0x3B}), 65535},
      {"after a comment", screen + comment + loop(2) + image, 2},
      {"after the first image", screen + control + image + loop(0) + control + image + Bytes({0x3B}), 0},
      {"an older name", screen + Bytes({0x21, 0xFF, 11}) + "ANIMEXTS1.0" + Bytes({3, 1, 5, 0, 0}), 5},
      {"GIF87a", "GIF87a" + screen.substr(6) + loop(1), 1},
      {"no loop", screen + control + image + control + image + Bytes({0x3B}), std::nullopt},
      {"another application", screen + Bytes({0x21, 0xFF, 11}) + "XMP DataXMP" + Bytes({3, 1, 2, 0, 0}) + image,
       std::nullopt},
      {"cut inside the loop", (screen + loop(0)).substr(0, screen.size() + 15), std::nullopt},
      {"a colour table longer than the file", "GIF89a" + Bytes({2, 0, 2, 0, 0x87, 0, 0}) + loop(0), std::nullopt},
      {"a block size past the end", screen + Bytes({0x21, 0xFE, 200}) + "ab", std::nullopt},
      {"no GIF", "\x89PNG\r\n\x1a\n" + loop(0), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    TempFile f(c.bytes);
    EXPECT_EQ(GifLoops(f.path), c.want) << c.label;
  }
  // Looked for within the first kPictureHeadRead bytes only.
  std::string comments;
  while (comments.size() < kPictureHeadRead) comments += Bytes({0x21, 0xFE, 255}) + std::string(255, 'x') + Bytes({0});
  TempFile far(screen + comments + loop(0));
  EXPECT_EQ(GifLoops(far.path), std::nullopt);
}

TEST(VideoOnImagePicture, ApngPlaysAndAnimatedWebp) {
  const std::string signature = "\x89PNG\r\n\x1a\n";
  const auto chunk = [](const std::string& type, const std::string& data) {
    const auto n = static_cast<uint32_t>(data.size());
    return Bytes({static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xFF), static_cast<int>((n >> 8) & 0xFF),
                  static_cast<int>(n & 0xFF)}) +
           type + data + "CRC!";
  };
  const std::string ihdr = chunk("IHDR", std::string(13, '\1'));
  const auto actl = [&](int plays) { return chunk("acTL", Bytes({0, 0, 0, 4, 0, 0, plays >> 8, plays & 0xFF})); };
  struct Case {
    std::string label, bytes;
    std::optional<int64_t> want;
  } cases[] = {
      {"without end", signature + ihdr + actl(0) + chunk("IDAT", "x"), 0},
      {"two plays", signature + ihdr + actl(2) + chunk("IDAT", "x"), 2},
      {"after another chunk", signature + ihdr + chunk("tEXt", "a comment") + actl(1), 1},
      {"a still PNG", signature + ihdr + chunk("IDAT", "x") + chunk("IEND", ""), std::nullopt},
      {"after the image data", signature + ihdr + chunk("IDAT", "x") + actl(0), std::nullopt},
      {"cut inside the chunk", (signature + ihdr + actl(0)).substr(0, 8 + 25 + 12), std::nullopt},
      {"a length past the end", signature + Bytes({0x7F, 0xFF, 0xFF, 0xFF}) + "IHDR", std::nullopt},
      {"no PNG", "GIF89a" + actl(0), std::nullopt},
  };
  for (const auto& c : cases) {
    TempFile f(c.bytes);
    EXPECT_EQ(ApngPlays(f.path), c.want) << c.label;
  }

  const std::string vp8x = "RIFF" + Bytes({30, 0, 0, 0}) + "WEBPVP8X" + Bytes({10, 0, 0, 0});
  TempFile animated(vp8x + Bytes({0x02, 0, 0, 0}) + "ANIM");
  TempFile alpha(vp8x + Bytes({0x10, 0, 0, 0}));
  TempFile simple("RIFF" + Bytes({30, 0, 0, 0}) + "WEBPVP8 " + Bytes({10, 0, 0, 0, 0x02}));
  TempFile cut(vp8x);
  EXPECT_TRUE(IsAnimatedWebp(animated.path));
  EXPECT_FALSE(IsAnimatedWebp(alpha.path));
  EXPECT_FALSE(IsAnimatedWebp(simple.path));
  EXPECT_FALSE(IsAnimatedWebp(cut.path));
}

TEST(VideoOnImageNames, PictureNameAndExtension) {
  struct Case {
    std::string path, name, ext;
  } cases[] = {
      {"/pics/bg.final.png", "bg_final_png", ".png"},
      {"/pics/Photo.JPG", "Photo_JPG", ".jpg"},
      {"/pics/noext", "noext", ""},
      {"/pics/bg%d.png", "bg%d_png", ".png"},
      {"/pics/odd.p-g", "odd_p-g", ""},
      {"/pics/long.abcdefghij", "long_abcdefghij", ""},
      {"http://host/x.webp", "x_webp", ".webp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ImageName(c.path), c.name) << c.path;
    EXPECT_EQ(PictureExt(c.path), c.ext) << c.path;
  }
}

TEST(VideoOnImageRequest, Reading) {
  auto r = ParseDeliverMediaRequest(
      R"({"outputDirPath":"/o","assetId":"a","width":1080,"height":1920,"imagePath":"/p.png",)"
      R"("videoWidth":540,"videoHeight":304,"videoX":-1,"videoY":2})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->imagePath, "/p.png");
  EXPECT_EQ(r->videoWidth, 540);
  EXPECT_EQ(r->videoHeight, 304);
  EXPECT_EQ(r->videoX, -1);
  EXPECT_EQ(r->videoY, 2);
  EXPECT_FALSE(ParseDeliverMediaRequest(R"({"videoX":0.5})").ok());
  EXPECT_FALSE(ParseDeliverMediaRequest(R"({"imagePath":3})").ok());
}

}  // namespace
}  // namespace vellmark::videoonimage
