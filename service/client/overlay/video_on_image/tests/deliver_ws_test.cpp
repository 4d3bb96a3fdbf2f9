// "/overlay/video-on-image/deliver-media" end to end: import the video through
// the tool's route, deliver it onto a generated picture and read the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>

#include "service/client/modify/dimension/tests/service_fixture.hpp"

namespace {

using namespace deliverytest;

constexpr const char* kRoute = "/overlay/video-on-image/deliver-media";

Service* g_service = nullptr;
std::string g_withAudio, g_silent;  // record ids (both 64 x 48)

bool near(const Rgb& got, const Rgb& want, int tolerance = 40) {
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

class VideoOnImageDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_service = new Service;
    if (!g_service->start()) return;
    const auto& s = *g_service;
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i", "sine=duration=1",
            "-shortest", "-c:v", "libx264", "-c:a", "aac", s.media("clip.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=1", "-c:v", "libx264", s.media("quiet.mov")});
    // Background pictures: a blue one, and a red one whose name reads like an
    // image-sequence pattern beside a green one that such a pattern would pick.
    vmtest::MakePicture(s.media("bg.final.png"), "blue", 80, 60);
    vmtest::MakePicture(s.media("tmp-red.png"), "red", 80, 60);
    vmtest::MakePicture(s.media("bg1.png"), "green", 80, 60);
    stdfs::rename(s.media("tmp-red.png"), s.media("bg%d.png"));
    g_withAudio = g_service->import("/overlay/video-on-image/create-assets", s.media("clip.mp4"));
    g_silent = g_service->import("/overlay/video-on-image/create-assets", s.media("quiet.mov"));
  }
  static void TearDownTestSuite() {
    g_service->stop();
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    if (!g_service || g_service->port.empty()) GTEST_SKIP() << "service not running";
  }
  static json request(const std::string& dir, const std::string& asset, const std::string& image) {
    return {{"outputDirPath", dir}, {"assetId", asset}, {"width", 120}, {"height", 90}, {"imagePath", image},
            {"videoWidth", 40}, {"videoHeight", 30}, {"videoX", 60}, {"videoY", 40}};
  }
};

TEST_F(VideoOnImageDelivery, VideoLaidOverThePicture) {
  const std::string dir = g_service->out("laid");
  auto frames = g_service->job(kRoute, request(dir, g_withAudio, g_service->media("bg.final.png")).dump());
  ASSERT_FALSE(frames.empty());
  auto done = json::parse(frames.back());
  ASSERT_EQ(done["event"], "success") << frames.back();
  const std::string out = dir + "/mrv_bg_final_png+clip.mp4";
  EXPECT_EQ(done["payload"], (json{{"outputPath", out}}));
  EXPECT_EQ(listing(dir), std::vector<std::string>{"mrv_bg_final_png+clip.mp4"});
  auto progress = json::parse(frames[frames.size() - 2]);
  EXPECT_EQ(progress["payload"]["name"], "clip.mp4");
  EXPECT_EQ(progress["payload"]["progress"], 1);

  auto p = probe(out);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.width, 120);
  EXPECT_EQ(p.height, 90);
  EXPECT_NEAR(p.duration, 1.0, 0.15);
  EXPECT_TRUE(p.hasAudio);
  // The picture around the video, the video's bright test picture inside its rectangle.
  EXPECT_TRUE(near(pixel(out, 10, 10), {0, 0, 255}));
  auto inside = pixel(out, 80, 50);
  EXPECT_FALSE(near(inside, {0, 0, 255})) << inside.r << "," << inside.g << "," << inside.b;
}

TEST_F(VideoOnImageDelivery, PictureNameIsNeverAPattern) {
  const std::string dir = g_service->out("pattern");
  auto done = g_service->last(kRoute, request(dir, g_silent, g_service->media("bg%d.png")));
  ASSERT_EQ(done["event"], "success") << done.dump();
  const std::string out = dir + "/mrv_bg%d_png+quiet.mov";
  EXPECT_EQ(done["payload"]["outputPath"], out);
  auto p = probe(out);
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(p.hasAudio);
  auto corner = pixel(out, 4, 4);
  EXPECT_TRUE(near(corner, {255, 0, 0})) << corner.r << "," << corner.g << "," << corner.b;
  // The link ffmpeg read the picture through is gone from the per-run folder.
  for (const auto& e : stdfs::recursive_directory_iterator(g_service->root + "/tmp")) {
    EXPECT_EQ(e.path().filename().string().find("overlay-image-"), std::string::npos) << e.path();
  }
}

TEST_F(VideoOnImageDelivery, OddFrameAndOutsidePositions) {
  const std::string dir = g_service->out("odd");
  auto req = request(dir, g_withAudio, g_service->media("bg.final.png"));
  req["width"] = 121;
  req["height"] = 91;
  req["videoWidth"] = 41;
  req["videoHeight"] = 31;
  req["videoX"] = -20;  // partly outside the frame: cut off
  req["videoY"] = 80;
  auto done = g_service->last(kRoute, req);
  ASSERT_EQ(done["event"], "success") << done.dump();
  auto p = probe(dir + "/mrv_bg_final_png+clip.mp4");
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.width, 122);
  EXPECT_EQ(p.height, 92);
}

TEST_F(VideoOnImageDelivery, PicturesThatAreNotFilesAreRefused) {
  const std::string dir = g_service->out("refused");
  struct Case {
    std::string label, image, wantName, wantMessage;
  } cases[] = {
      {"missing", g_service->media("none.png"), "InputNotFoundError", ""},
      {"protocol", "http://127.0.0.1:1/bg.png", "InputNotFoundError", ""},
      {"empty", "", "InputNotFoundError", ""},
      {"folder", g_service->root + "/media", "", "background picture is not a regular file: " + g_service->root + "/media"},
  };
  for (const auto& c : cases) {
    auto frames = g_service->job(kRoute, request(dir, g_withAudio, c.image).dump());
    ASSERT_EQ(frames.size(), 1u) << c.label;
    auto j = json::parse(frames[0]);
    EXPECT_EQ(j["event"], "error") << c.label;
    if (!c.wantName.empty()) {
      EXPECT_EQ(j["payload"].value("name", ""), c.wantName) << c.label << " " << frames[0];
    }
    if (!c.wantMessage.empty()) {
      EXPECT_EQ(j["payload"].value("message", ""), c.wantMessage) << c.label;
    }
  }
  auto bad = g_service->last(kRoute, [&] {
    auto r = request(dir, g_withAudio, g_service->media("bg.final.png"));
    r["videoWidth"] = 0;
    return r;
  }());
  EXPECT_EQ(bad["payload"].value("message", ""), "invalid video size 0x30: width and height must be from 1 to 16384");
  EXPECT_TRUE(listing(dir).empty());
}

}  // namespace

TEST_F(VideoOnImageDelivery, ASlowPictureIsLaidOver25FramesASecondForItsWholeLength) {
  // Numbered pictures slower than ten frames a second laid over the whole
  // frame: each result lasts the video's length and shows the video's frame of
  // every instant (at a standard rate near the video's, a 2 s slide's last
  // second was lost and 4 frames a second became 2).
  const std::pair<std::string, vmtest::NumberedSpec> sources[] = {
      {"four.mp4", {.seconds = 2, .rate = "4"}},
      {"slides.mp4", {.seconds = 8, .rate = "1/2", .sound = false}},
  };
  int n = 0;
  for (const auto& [name, spec] : sources) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(vmtest::MakeNumberedMedia(g_service->media(name), spec));
    const std::string id = g_service->import("/overlay/video-on-image/create-assets", g_service->media(name));
    const std::string dir = g_service->out("slow-" + std::to_string(n++));
    json req = request(dir, id, g_service->media("bg.final.png"));
    req.update({{"width", 320}, {"height", 180}, {"videoWidth", 320}, {"videoHeight", 180}, {"videoX", 0},
                {"videoY", 0}});
    auto done = g_service->last(kRoute, req);
    ASSERT_EQ(done["event"], "success") << done.dump();
    const std::string out = done["payload"].value("outputPath", "");
    vmtest::ExpectRendersSlowPicture(out, spec);
    EXPECT_EQ(probe(out).hasAudio, spec.sound);
  }
}

namespace {

// The layout of the tables below: numbered videos (320 x 180, their frame
// numbers along the top) laid at the top of a 320 x 240 frame, the picture
// seen below them.
constexpr int kFrameWidth = 320, kFrameHeight = 240;

json FullWidthRequest(const std::string& dir, const std::string& id, const std::string& picture) {
  return {{"outputDirPath", dir}, {"assetId", id}, {"width", kFrameWidth}, {"height", kFrameHeight},
          {"imagePath", picture}, {"videoWidth", 320}, {"videoHeight", 180}, {"videoX", 0}, {"videoY", 0}};
}

// A rate as the sources' specs write it ("25", "30000/1001").
double RateOf(const std::string& text) {
  const auto slash = text.find('/');
  return slash == std::string::npos ? std::stod(text) : std::stod(text.substr(0, slash)) / std::stod(text.substr(slash + 1));
}

// The container's tags and chapters as the prober prints them.
std::string TagsAndChapters(const std::string& path) {
  std::string text;
  FILE* p = ::popen(("ffprobe -v error -show_entries format_tags:chapter:chapter_tags -of compact '" + path + "'").c_str(),
                    "r");
  if (!p) return text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  ::pclose(p);
  return text;
}

// A numbered video of `seconds` as `encoding` writes it (container, codecs, rate).
struct NumberedVideo {
  std::string name;
  vmtest::NumberedSpec spec;
  std::string ext;
};

NumberedVideo NumberedVideoOf(vmtest::SourceEncoding encoding, double seconds, bool sound) {
  const auto d = vmtest::DescribeUnalignedSource(vmtest::UnalignedKind::EndAfterFrame, encoding);
  NumberedVideo v{.spec = d.spec, .ext = d.ext};
  v.spec.seconds = seconds;
  v.spec.sound = sound;
  return v;
}

// The frames of the result from the video's first frame on: each one's time from
// the first and the number of the video's frame it shows.
std::vector<vmtest::TimedFrame> ExpectVideoShown(const std::string& result, double rate, double seconds) {
  std::string error;
  auto frames = vmtest::ReadTimedFrameNumbers(result, kFrameWidth, kFrameHeight, &error);
  EXPECT_FALSE(frames.empty()) << error;
  if (frames.empty()) return frames;
  EXPECT_EQ(frames.front().number, 0) << "the result's first frame is the video's first";
  EXPECT_NEAR(static_cast<double>(frames.size()), seconds * rate, 1.0) << "frames of the result";
  const double first = frames.front().time;
  int late = 0;
  for (auto& f : frames) {
    f.time -= first;
    if (f.number < 0 || std::abs(f.number / rate - f.time) > 1.0 / rate + 1e-3) ++late;
  }
  EXPECT_EQ(late, 0) << "frames of the result that show no video frame of their instant";
  EXPECT_EQ(frames.back().number, static_cast<int>(std::ceil(seconds * rate - 1e-6)) - 1) << "the video's last frame";
  return frames;
}

// A numbered video of `seconds` as `encoding` writes it, imported and delivered
// full width over `picture` (names from `tag`): the source, the result, the
// result's frames from the video's first (ExpectVideoShown) and their greys.
struct UnderPicture {
  NumberedVideo video;
  std::string source, out;
  std::vector<vmtest::TimedFrame> frames;
  std::vector<std::string> greys;
};

// Imports the numbered video at `source` and delivers it full width over
// `picture` (names from `tag`): the result's frames from the video's first
// (ExpectVideoShown) and their greys.
UnderPicture DeliverSourceUnder(const std::string& picture, const NumberedVideo& video, const std::string& source,
                                const std::string& tag) {
  UnderPicture d{.video = video, .source = source};
  const std::string id = g_service->import("/overlay/video-on-image/create-assets", d.source);
  auto done = g_service->last(kRoute, FullWidthRequest(g_service->out(tag), id, picture));
  EXPECT_EQ(done["event"], "success") << done.dump();
  d.out = done["payload"].value("outputPath", "");
  if (d.out.empty()) return d;
  d.frames = ExpectVideoShown(d.out, RateOf(d.video.spec.rate), d.video.spec.seconds);
  std::string error;
  d.greys = vmtest::GreyFrames(d.out, kFrameWidth, kFrameHeight, &error);
  EXPECT_EQ(d.greys.size(), d.frames.size()) << error;
  return d;
}

UnderPicture DeliverUnder(const std::string& picture, vmtest::SourceEncoding encoding, double seconds, bool sound,
                          const std::string& tag) {
  const NumberedVideo video = NumberedVideoOf(encoding, seconds, sound);
  const std::string source = g_service->media(tag + video.ext);
  if (!vmtest::MakeNumberedMedia(source, video.spec)) {
    ADD_FAILURE() << "cannot make " << source;
    return {.video = video, .source = source};
  }
  return DeliverSourceUnder(picture, video, source, tag);
}

// The mean grey of 5 x 5 pixels of the picture below the video (at 160, 210)
// in a grey frame of the result.
int GreyBelow(const std::string& grey) {
  int sum = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) sum += static_cast<unsigned char>(grey[(210 + dy) * kFrameWidth + 160 + dx]);
  }
  return sum / 25;
}

}  // namespace

TEST_F(VideoOnImageDelivery, APictureWithSoundGivesTheResultTheVideosSoundAndLength) {
  // A video saved under a picture's name (an animated "GIF" as phones save
  // them): 6 s of picture, one grey a second, with a steady stereo tone,
  // longer than the video, with a title and a chapter. Its picture plays
  // under the video; the result has the video's sound (its channels, its
  // beeps, no tone) or, for a silent video, none, lasts the video's length and
  // has neither the picture's title nor its chapter.
  const std::string tags = g_service->media("picture-tags.txt");
  std::ofstream(tags) << ";FFMETADATA1\ntitle=the picture's own\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=2000\n"
                         "title=the picture's chapter\n";
  const std::string picture = g_service->media("clip-as-picture.gif");
  ASSERT_TRUE(vmtest::MakeWithFfmpeg(
      {"-f", "lavfi", "-i", "nullsrc=size=160x120:rate=25:duration=6,format=gray,geq=lum='40+30*floor(T)'", "-f",
       "lavfi", "-i",
       "aevalsrc=exprs='0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t)':s=48000:d=6", "-i", tags, "-map", "0:v", "-map",
       "1:a", "-map_metadata", "2", "-map_chapters", "2", "-c:v", "libx264", "-preset", "medium", "-pix_fmt",
       "yuv420p", "-c:a", "aac", "-f", "mp4", picture}));
  ASSERT_NE(TagsAndChapters(picture).find("the picture's"), std::string::npos) << TagsAndChapters(picture);
  ASSERT_EQ(vmtest::Probe(picture).audioChannels, 2);
  // The picture's grey of each second, read from the picture itself.
  std::string error;
  const auto own = vmtest::GreyFrames(picture, 160, 120, &error);
  ASSERT_EQ(own.size(), 150u) << error;
  std::vector<int> levels;
  for (size_t second = 0; second < 6; ++second) {
    levels.push_back(static_cast<unsigned char>(own[second * 25 + 12][60 * 160 + 80]));
  }
  const struct {
    std::string name;
    vmtest::SourceEncoding encoding;
    bool sound;
  } cases[] = {
      {"mono x264 with B-frames", vmtest::SourceEncoding::BFrames, true},
      {"mono screen recording", vmtest::SourceEncoding::ScreenMkv, true},
      {"mono camera clip", vmtest::SourceEncoding::CameraTs, true},
      {"silent x264 with B-frames", vmtest::SourceEncoding::BFrames, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UnderPicture d = DeliverUnder(picture, c.encoding, 4, c.sound, "sound-" + std::to_string(n++));
    ASSERT_FALSE(d.out.empty());
    const vmtest::Probed in = vmtest::Probe(d.source);
    ASSERT_EQ(in.audioChannels, c.sound ? 1 : 0);
    const NumberedVideo& v = d.video;
    const std::string& out = d.out;
    const auto& frames = d.frames;
    const auto& greys = d.greys;
    ASSERT_EQ(greys.size(), frames.size());

    const double rate = RateOf(v.spec.rate);
    // The picture plays below the video: its grey of each second from the video's first frame on.
    int wrong = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
      const int grey = static_cast<unsigned char>(greys[k][210 * kFrameWidth + 160]);
      const double t = frames[k].time, half = 0.5 / rate + 2e-3;
      bool matches = false;
      for (double at : {t - half, t, t + half}) {
        const auto second = static_cast<size_t>(std::clamp(std::floor(at), 0.0, 5.0));
        matches = matches || std::abs(grey - levels[second]) <= 12;
      }
      if (!matches && ++wrong <= 4) ADD_FAILURE() << "frame " << k << " at " << t << " s: the picture's grey " << grey;
    }
    const vmtest::Probed got = vmtest::Probe(out);
    EXPECT_NEAR(got.duration, in.duration, 1.0 / rate) << "the result lasts the video's length";
    EXPECT_EQ(got.audioStreams, c.sound ? 1 : 0);
    EXPECT_EQ(got.audioChannels, c.sound ? 1 : 0) << "the video's channels";
    EXPECT_EQ(TagsAndChapters(out).find("the picture's"), std::string::npos) << TagsAndChapters(out);
    if (!c.sound) continue;
    // The video's beeps, each in its place, and nothing of the picture's tone between them.
    const auto onsets = vmtest::ReadBeepOnsets(out, &error);
    std::vector<double> want;
    for (int k = 0; vmtest::BeepTime(k) < v.spec.seconds - 0.05; ++k) want.push_back(vmtest::BeepTime(k));
    ASSERT_EQ(onsets.size(), want.size()) << error;
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(onsets[k], want[k], 1.0 / rate) << "beep " << k;
    double db = 0;
    ASSERT_TRUE(vmtest::MeanVolume(out, 1.1, 0.1, db, &error)) << error;
    EXPECT_LT(db, -50) << "between two beeps";
  }
}

TEST_F(VideoOnImageDelivery, AnAnimatedPictureRepeatsAsItsFileSays) {
  // A 3 s picture of four colours (0.75 s each) under a 10 s video: one that
  // loops without end starts again at 3, 6 and 9 s from the video's first
  // frame; one of two plays once more, then holds its last frame from 5.25 s;
  // one without a loop plays once and holds from 2.25 s. Read from the colour
  // below the video in every frame of the result.
  const std::vector<std::string> colors = {"black", "red", "lime", "white"};
  constexpr double kColorSeconds = 0.75;
  const struct {
    std::string name, picture;
    int loop;   // what the file says (MakePlayingPicture)
    int plays;  // how often the picture plays in the result; 0: without end
    vmtest::SourceEncoding encoding;
  } cases[] = {
      {"GIF looping without end", "forever.gif", 0, 0, vmtest::SourceEncoding::BFrames},
      {"GIF looping without end, camera clip", "forever.gif", 0, 0, vmtest::SourceEncoding::CameraTs},
      {"GIF looping without end, screen recording", "forever.gif", 0, 0, vmtest::SourceEncoding::ScreenMkv},
      {"GIF looping twice more", "thrice.gif", 2, 3, vmtest::SourceEncoding::BFrames},
      {"GIF without a loop", "once.gif", -1, 1, vmtest::SourceEncoding::BFrames},
      {"APNG looping without end", "forever.apng", 0, 0, vmtest::SourceEncoding::BFrames},
      {"APNG of two plays", "twice.apng", 2, 2, vmtest::SourceEncoding::BFrames},
      {"APNG of one play", "once.apng", -1, 1, vmtest::SourceEncoding::BFrames},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string picture = g_service->media(c.picture);
    ASSERT_TRUE(vmtest::MakePlayingPicture(picture, colors, kColorSeconds, 320, 240, c.loop));
    // The grey of each of the picture's colours, read from the picture itself.
    std::string error;
    const auto own = vmtest::GreyFrames(picture, 320, 240, &error);
    ASSERT_EQ(own.size(), colors.size()) << error;
    std::vector<int> levels;
    for (const auto& f : own) levels.push_back(static_cast<unsigned char>(f[120 * 320 + 160]));

    const UnderPicture d = DeliverUnder(picture, c.encoding, 10, true, "loop-" + std::to_string(n++));
    ASSERT_FALSE(d.out.empty());
    const auto& frames = d.frames;
    const auto& greys = d.greys;
    ASSERT_EQ(greys.size(), frames.size());
    const double rate = RateOf(d.video.spec.rate);
    // The picture's frame due at t seconds from the video's first frame.
    const int count = static_cast<int>(colors.size());
    const auto dueAt = [&](double t) {
      const int k = static_cast<int>(std::floor(std::max(0.0, t) / kColorSeconds + 1e-9));
      return c.plays > 0 && k >= count * c.plays ? count - 1 : k % count;
    };
    int wrong = 0, changes = 0, wantChanges = 0, previous = -1, wantPrevious = -1;
    std::string seen;
    for (size_t k = 0; k < frames.size(); ++k) {
      int sum = 0;  // the grey below the video, 5 x 5 pixels averaged
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) sum += static_cast<unsigned char>(greys[k][(210 + dy) * kFrameWidth + 160 + dx]);
      }
      int got = -1;
      for (int i = 0; i < count; ++i) {
        if (std::abs(sum / 25 - levels[static_cast<size_t>(i)]) <= 16) got = i;
      }
      // Within half a frame of the result of its instant.
      const double t = frames[k].time, half = 0.5 / rate + 2e-3;
      const int want = dueAt(t);
      if (got != want && got != dueAt(t - half) && got != dueAt(t + half)) {
        if (++wrong <= 6) {
          seen += "\n  frame " + std::to_string(k) + " at " + std::to_string(t) + " s shows colour " +
                  std::to_string(got) + ", not " + std::to_string(want);
        }
      }
      if (previous >= 0 && got != previous) ++changes;
      if (wantPrevious >= 0 && want != wantPrevious) ++wantChanges;
      previous = got;
      wantPrevious = want;
    }
    EXPECT_EQ(wrong, 0) << "picture frames out of time:" << seen;
    EXPECT_EQ(changes, wantChanges) << "the picture changes once at each of its frames";
  }
}

TEST_F(VideoOnImageDelivery, PicturesThatCannotBeReadAreNamedAndNothingIsLeft) {
  // A picture cut inside its first frame, its first 100 bytes, a text under a
  // picture's name, an animated WebP (ffmpeg reads WebP pictures of one frame
  // only) and a sound file under a picture's name: each is named in the
  // job's error before anything renders, and no file is left behind.
  const std::string whole = g_service->media("whole.gif");
  ASSERT_TRUE(vmtest::MakeWithFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=3", whole}));
  const std::string bytes = vmtest::ReadFile(whole);
  ASSERT_GT(bytes.size(), 4000u);
  const auto write = [](const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  const std::string cut = write(g_service->media("cut.gif"), bytes.substr(0, 2000));
  const std::string head = write(g_service->media("head.gif"), bytes.substr(0, 100));
  const std::string text = write(g_service->media("notes.gif"), "a shopping list, not a picture\n");
  const std::string webp = g_service->media("moving.webp");
  ASSERT_TRUE(vmtest::MakeWithFfmpeg(
      {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "libwebp_anim", "-loop", "0", webp}));
  const std::string sound = g_service->media("tone.gif");
  ASSERT_TRUE(vmtest::MakeWithFfmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", "-f", "mp4", sound}));
  const struct {
    std::string path, why;
  } cases[] = {
      {cut, "no frame of its picture decodes"},
      {head, "no frame of its picture decodes"},
      {text, "not a picture ffmpeg can open"},
      {webp, "an animated WebP, which ffmpeg cannot decode"},
      {sound, "it holds no picture"},
  };
  const std::string dir = g_service->out("unreadable");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto frames = g_service->job(kRoute, request(dir, g_withAudio, c.path).dump());
    ASSERT_FALSE(frames.empty());
    auto j = json::parse(frames.back());
    EXPECT_EQ(j["event"], "error");
    EXPECT_EQ(j["payload"].value("message", ""), "background picture cannot be read: " + c.path + " (" + c.why + ")")
        << frames.back();
    EXPECT_TRUE(listing(dir).empty());
    for (const auto& e : stdfs::recursive_directory_iterator(g_service->root + "/tmp")) {
      const std::string name = e.path().filename().string();
      EXPECT_EQ(name.find("overlay-image-"), std::string::npos) << e.path();
      EXPECT_EQ(name.find("overlay-video-on-image-"), std::string::npos) << e.path();
    }
  }
}

namespace {

// A picture whose frames have delays of their own, repeating as its file
// says: the frame due `t` seconds after it starts (its last frame held after
// its last play).
struct TimedPicture {
  std::vector<double> delays;
  int plays = 0;  // 0: without end

  int dueAt(double t) const {
    double play = 0;
    for (double d : delays) play += d;
    const int last = static_cast<int>(delays.size()) - 1;
    t = std::max(0.0, t);
    if (plays > 0 && t >= plays * play - 1e-9) return last;
    double in = std::fmod(t, play);
    if (play - in < 1e-9) in = 0;
    for (int i = 0; i <= last; ++i) {
      if (in < delays[static_cast<size_t>(i)] - 1e-9) return i;
      in -= delays[static_cast<size_t>(i)];
    }
    return 0;
  }
};

// Checks the picture below the video in every frame of a result against the
// picture's frame due at the frame's instant (within half a frame of the
// result), read by the grey of each of the picture's frames (`levels`); and
// that the picture changes exactly where it is due to.
void ExpectPicturePlays(const UnderPicture& d, const TimedPicture& picture, const std::vector<int>& levels) {
  const double rate = RateOf(d.video.spec.rate);
  ASSERT_EQ(d.greys.size(), d.frames.size());
  int wrong = 0, changes = 0, wantChanges = 0, previous = -1, wantPrevious = -1;
  std::string seen;
  for (size_t k = 0; k < d.frames.size(); ++k) {
    const int grey = GreyBelow(d.greys[k]);
    int got = -1;
    for (size_t i = 0; i < levels.size(); ++i) {
      if (std::abs(grey - levels[i]) <= 16) got = static_cast<int>(i);
    }
    const double t = d.frames[k].time, half = 0.5 / rate + 2e-3;
    const int want = picture.dueAt(t);
    if (got != want && got != picture.dueAt(t - half) && got != picture.dueAt(t + half) && ++wrong <= 6) {
      seen += "\n  frame " + std::to_string(k) + " at " + std::to_string(t) + " s shows frame " + std::to_string(got) +
              " of the picture (grey " + std::to_string(grey) + "), not " + std::to_string(want);
    }
    if (previous >= 0 && got != previous) ++changes;
    if (wantPrevious >= 0 && want != wantPrevious) ++wantChanges;
    previous = got;
    wantPrevious = want;
  }
  EXPECT_EQ(wrong, 0) << "frames of the result whose picture is out of time:" << seen;
  EXPECT_EQ(changes, wantChanges) << "the picture changes once at each of its frames";
}

}  // namespace

TEST_F(VideoOnImageDelivery, EachFrameOfAPictureLastsItsOwnDelay) {
  // Animated pictures whose frames have delays of their own under numbered
  // videos, read from the colour below the video in every frame of the
  // result: red for 0.7 s then blue held 2 s plays again every 2.7 s (it had
  // restarted every 1.1 s); a play of three frames of 0.1, 0.5 and 1.2 s; red
  // and blue of 0.3 and 0.2 s over a minute without drifting (a play had been
  // 33 ms short); a picture of a number of plays, or of one, holds its last
  // frame after them.
  const struct {
    std::string name, picture;
    std::vector<std::string> colors;
    TimedPicture timing;
    int loop;  // what the file says (MakeTimedPicture)
    vmtest::SourceEncoding encoding;
    double seconds;
  } cases[] = {
      {"GIF, blue held 2 s, without end", "held.gif", {"red", "blue"}, {{0.7, 2.0}, 0}, 0,
       vmtest::SourceEncoding::BFrames, 10},
      {"APNG, blue held 2 s, without end", "held.apng", {"red", "blue"}, {{0.7, 2.0}, 0}, 0,
       vmtest::SourceEncoding::ScreenMkv, 10},
      {"GIF, three uneven frames, three plays", "three.gif", {"red", "lime", "blue"}, {{0.1, 0.5, 1.2}, 3}, 2,
       vmtest::SourceEncoding::CameraTs, 10},
      {"APNG, blue held 2 s, two plays", "twice-held.apng", {"red", "blue"}, {{0.7, 2.0}, 2}, 2,
       vmtest::SourceEncoding::BFrames, 10},
      {"GIF, blue held 2 s, once", "once-held.gif", {"red", "blue"}, {{0.7, 2.0}, 1}, -1,
       vmtest::SourceEncoding::BFrames, 10},
      {"APNG, blue held 2 s, once", "once-held.apng", {"red", "blue"}, {{0.7, 2.0}, 1}, -1,
       vmtest::SourceEncoding::CameraTs, 10},
      {"GIF, 0.3 s and 0.2 s over a minute", "short.gif", {"red", "blue"}, {{0.3, 0.2}, 0}, 0,
       vmtest::SourceEncoding::BFrames, 60},
      {"APNG, 0.3 s and 0.2 s over half a minute", "short.apng", {"red", "blue"}, {{0.3, 0.2}, 0}, 0,
       vmtest::SourceEncoding::ScreenMkv, 30},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string picture = g_service->media(c.picture);
    ASSERT_TRUE(vmtest::MakeTimedPicture(picture, c.colors, c.timing.delays, 320, 240, c.loop));
    // The grey of each of the picture's frames, read from the picture itself.
    std::string error;
    const auto own = vmtest::GreyFrames(picture, 320, 240, &error);
    ASSERT_EQ(own.size(), c.colors.size()) << error;
    std::vector<int> levels;
    for (const auto& f : own) levels.push_back(static_cast<unsigned char>(f[120 * 320 + 160]));

    const UnderPicture d = DeliverUnder(picture, c.encoding, c.seconds, true, "delay-" + std::to_string(n++));
    ASSERT_FALSE(d.out.empty());
    ExpectPicturePlays(d, c.timing, levels);
  }
}

TEST_F(VideoOnImageDelivery, AVideoWhoseFrameTimesJitterKeepsEveryFrameUnderAnAnimatedPicture) {
  // Numbered videos whose frame times jitter as phones, screen recorders and
  // cameras write them, and slow motion at 120 and 240 fps, each laid over a
  // still picture and over an animated one: under the animated picture the
  // result shows the same frames as over the still one, every frame of the
  // video once and in order, and lasts as long (a 30 fps clip jittering by
  // 3 ms had ended short, slow motion had lost its last frame).
  const std::string forever = g_service->media("jitter-forever.gif");
  ASSERT_TRUE(vmtest::MakeTimedPicture(forever, {"red", "blue"}, {0.3, 0.2}, 320, 240, 0));
  const std::string twice = g_service->media("jitter-twice.apng");
  ASSERT_TRUE(vmtest::MakeTimedPicture(twice, {"red", "lime", "blue"}, {0.4, 0.2, 0.5}, 320, 240, 2));
  const struct {
    std::string name;
    vmtest::SourceEncoding encoding;
    std::string rate;
    double jitter;  // seconds either way
    double seconds;
    std::string picture;
  } cases[] = {
      {"phone, 30 fps, 3 ms", vmtest::SourceEncoding::BFrames, "30", 0.003, 10, forever},
      {"phone, 30 fps, 1.5 ms", vmtest::SourceEncoding::BFrames, "30", 0.0015, 10, twice},
      {"screen recording, 30 fps, 5 ms", vmtest::SourceEncoding::ScreenMkv, "30", 0.005, 10, forever},
      {"camera, 29.97 fps, 2 ms", vmtest::SourceEncoding::CameraTs, "30000/1001", 0.002, 10, twice},
      {"slow motion, 120 fps", vmtest::SourceEncoding::BFrames, "120", 0, 3, forever},
      {"slow motion, 120 fps, 1 ms", vmtest::SourceEncoding::BFrames, "120", 0.001, 3, twice},
      {"slow motion, 240 fps", vmtest::SourceEncoding::BFrames, "240", 0, 2, forever},
      {"slow motion, 240 fps, 1 ms", vmtest::SourceEncoding::BFrames, "240", 0.001, 2, twice},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NumberedVideo video = NumberedVideoOf(c.encoding, c.seconds, true);
    video.spec.rate = c.rate;
    const std::string tag = "jitter-" + std::to_string(n++);
    const std::string source = g_service->media(tag + video.ext);
    ASSERT_TRUE(c.jitter > 0 ? vmtest::MakeJitteredNumberedMedia(source, video.spec, c.jitter)
                             : vmtest::MakeNumberedMedia(source, video.spec));
    const UnderPicture still = DeliverSourceUnder(g_service->media("bg.final.png"), video, source, tag + "-still");
    const UnderPicture moving = DeliverSourceUnder(c.picture, video, source, tag + "-moving");
    ASSERT_FALSE(still.out.empty());
    ASSERT_FALSE(moving.out.empty());

    // Every frame of the video, once and in order, over both pictures.
    const int frames = static_cast<int>(std::lround(c.seconds * RateOf(c.rate)));
    for (const UnderPicture* d : {&still, &moving}) {
      std::vector<int> numbers;
      for (const auto& f : d->frames) numbers.push_back(f.number);
      std::vector<int> want(static_cast<size_t>(frames));
      for (int k = 0; k < frames; ++k) want[static_cast<size_t>(k)] = k;
      EXPECT_EQ(numbers, want) << (d == &still ? "over the still picture" : "under the animated picture");
    }
    const vmtest::Probed overStill = vmtest::Probe(still.out), underMoving = vmtest::Probe(moving.out);
    EXPECT_NEAR(underMoving.videoDuration, overStill.videoDuration, 1e-3) << "the picture's length";
    EXPECT_NEAR(underMoving.duration, overStill.duration, 1e-3) << "the result's length";
    EXPECT_EQ(underMoving.audioStreams, 1);
    // The animated picture plays below the video.
    std::set<int> greys;
    for (const auto& g : moving.greys) greys.insert(GreyBelow(g) / 16);
    EXPECT_GE(greys.size(), 2u) << "greys below the video";
  }
}
