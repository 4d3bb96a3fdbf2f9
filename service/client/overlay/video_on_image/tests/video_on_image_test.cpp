// Video on picture: request reading, the filter graph, the argument list and
// the picture's part of the delivered name, without running ffmpeg.
#include <gtest/gtest.h>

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
      // A picture that plays (an animated GIF): its frames on the result's
      // grid from the video's first frame on, its last held; the video on the
      // same grid ends the result. At 25 frames a second from 0 as well.
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,settb=AVTB,fps=25,"
       "tpad=stop=-1:stop_mode=clone[bg];[1:v]scale=32:24,fps=25[vid];[bg][vid]overlay=0:0:shortest=1",
       "", {.rate = 25, .pictureFrames = 4}},
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,settb=AVTB,setpts=PTS+0.005333/TB,"
       "fps=60,tpad=stop=-1:stop_mode=clone[bg];[1:v]scale=32:24,fps=60[vid];[bg][vid]overlay=0:0:shortest=1",
       "", {.rate = 60, .videoStart = 0.005333, .pictureFrames = 2}},
      // A slow picture's rate filter already puts the video on the grid.
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,settb=AVTB,fps=25,"
       "tpad=stop=-1:stop_mode=clone[bg];[1:v]scale=32:24,fps=25[vid];[bg][vid]overlay=0:0:shortest=1",
       "fps=25", {.rate = 25, .pictureFrames = 4}},
      // Without a rate to play it at, the picture's first frame stands as a still.
      {64, 48, 32, 24, 0, 0,
       "[0:v]scale=64:48:force_original_aspect_ratio=increase,crop=64:48,setsar=1,settb=AVTB[bg];"
       "[1:v]scale=32:24[vid];[bg][vid]overlay=0:0",
       "", {.rate = 0, .pictureFrames = 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterGraph(c.w, c.h, c.vw, c.vh, c.x, c.y, c.rate, c.clock), c.graph);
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
  EXPECT_EQ(BuildArgs(m, req, g, "/run/overlay-image-1.png", "/run/out.mov", 0.5, 3), want);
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
