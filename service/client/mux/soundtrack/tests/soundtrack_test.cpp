// The soundtrack render as data: modes, filter graphs and argument lists as
// tables, and the refusals that must come before any ffmpeg run (checked with
// a stand-in ffmpeg that leaves a mark when it is started).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/client/media/transcode.hpp"
#include "service/client/mux/soundtrack/soundtrack.hpp"

namespace vellmark::soundtrack {
namespace {

namespace stdfs = std::filesystem;
using common::Media;
using Args = std::vector<std::string>;

// ---- modes ------------------------------------------------------------------------------

TEST(SoundtrackMode, Table) {
  // count stands for the number of overlay record ids in the request. ChooseMode sees only this
  // number, not the ids, so the table needs no stored records.
  struct Case {
    bool overlay, mute, sound;
    size_t count;
    std::string want;  // mode name, or the start of the failure
  };
  // The rows pair each flag combination with and without sound, since sound matters only once
  // overlay is on and mute is off. The two rows with overlay on and count 0 show that a missing
  // overlay is refused whatever mode the other flags would have picked.
  const Case cases[] = {
      {false, true, true, 0, "mute"},
      {false, true, false, 0, "mute"},
      {false, true, true, 3, "mute"},  // ids are not read without overlay
      {false, false, true, 0, "no operation specified"},
      {false, false, false, 2, "no operation specified"},
      {true, true, true, 1, "replace"},
      {true, false, false, 1, "replace"},  // a video without sound is replaced, not mixed
      {true, false, true, 1, "mix"},
      {true, false, true, 4, "mix"},
      {true, false, true, 0, "no overlay audio media"},
      {true, true, false, 0, "no overlay audio media"},
  };
  for (const auto& c : cases) {
    auto m = ChooseMode(c.overlay, c.mute, c.sound, c.count);
    // Success and failure are folded into one string, so a single column can hold either
    // expectation. A row that wants "mix" then also fails when ChooseMode returns an error, and
    // the error's text shows up in the output.
    std::string got;
    if (!m.ok()) {
      got = m.error().message();
    } else {
      got = m.value() == Mode::Mute ? "mute" : m.value() == Mode::Replace ? "replace" : "mix";
    }
    // Only the start is compared because a refusal may go on with details after the fixed words.
    // An empty want would match anything, so each row must name its outcome.
    EXPECT_TRUE(got.starts_with(c.want)) << "overlay=" << c.overlay << " mute=" << c.mute << " sound=" << c.sound
                                         << " count=" << c.count << ": " << got;
  }
}

// ---- numbers and graphs -------------------------------------------------------------------

TEST(SoundtrackGraph, DecimalsAreFixedSixPlaces) {
  // The pairs around 2.0000005 pin rounding to nearest at the sixth place: 2.0000004 goes down to
  // 2.000000 and 2.0000006 up to 2.000001. 1e-9 is below half of the last place and becomes plain
  // zero.
  const std::pair<double, std::string> cases[] = {
      {1, "1.000000"},          {15, "15.000000"},       {0.5, "0.500000"},
      {2.0000004, "2.000000"},  {2.0000006, "2.000001"}, {1e-9, "0.000000"},
      {-3.25, "-3.250000"},     {0, "0.000000"},         {1234567.125, "1234567.125000"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatDecimal(v), want) << v;
  // No exponent form even for huge values: the filter parser would read "e" as text.
  const std::string big = FormatDecimal(1e20);
  // 1e20 is exactly representable as a double, so all 21 digits before the point are certain and
  // the comparison needs no tolerance.
  EXPECT_EQ(big, "100000000000000000000.000000");
}

// The lengths are compared first, and loop matters only when the overlay is the shorter one. The
// looped form needs its atrim because loop=-1 repeats without end: 45 s under a 60 s video would
// otherwise never stop.
TEST(SoundtrackGraph, PreparationTable) {
  // Rows list the video's length before the audio's, the same order as the parameters. Swapping
  // the two would turn a padding row into a trimming one.
  struct Case {
    double video, audio;
    bool loop;
    double volume;
    std::string want;
  };
  const Case cases[] = {
      // shorter overlay, padded with the missing seconds of silence
      {60, 45, false, 1, "[1:0]apad=whole_dur=60.000000,volume=1.000000[aud]"},
      // shorter overlay, repeated and cut at the video's end
      {60, 45, true, 1, "[1:0]aloop=loop=-1:size=2e+09,atrim=duration=60.000000,volume=1.000000[aud]"},
      // exactly as long: trimmed (never padded by nothing)
      {60, 60, false, 1, "[1:0]atrim=duration=60.000000,volume=1.000000[aud]"},
      {60, 60, true, 1, "[1:0]atrim=duration=60.000000,volume=1.000000[aud]"},
      // longer overlay: trimmed whatever loop says
      {2, 3.5, true, 0.35, "[1:0]atrim=duration=2.000000,volume=0.350000[aud]"},
      {2, 3.5, false, 2.5, "[1:0]atrim=duration=2.000000,volume=2.500000[aud]"},
      // silent overlay (volume 0, what a request without volume asks for)
      {2.5, 1, false, 0, "[1:0]apad=whole_dur=2.500000,volume=0.000000[aud]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PreparationGraph(c.video, c.audio, c.loop, c.volume), c.want)
        << c.video << " " << c.audio << " " << c.loop << " " << c.volume;
  }
}

TEST(SoundtrackGraph, ModesWrapThePreparation) {
  // A 1 s overlay looped under a 2 s video gives the aloop form. Building the expectation from
  // PreparationGraph keeps this test about the wrapping alone: the wording of the preparation is
  // pinned by the table above.
  const std::string prep = PreparationGraph(2, 1, true, 1);
  EXPECT_EQ(FilterGraph(Mode::Mute, 2, 1, true, 1), "");
  EXPECT_EQ(FilterGraph(Mode::Replace, 2, 1, true, 1), prep);
  // The appended part reads the label [aud] that the preparation ends with, so the two strings
  // must keep using the same label.
  EXPECT_EQ(FilterGraph(Mode::Mix, 2, 1, true, 1), prep + ";[0:a]apad[own];[own][aud]amix=duration=shortest[aout]");
}

// ---- argument lists -----------------------------------------------------------------------

dimension::VideoGroups Groups(bool quality) {
  // Every group gets a recognisable value, so a group that is missing, doubled or out of place
  // shows up in the compared list. With quality false that group stays empty, and the expected
  // lists then carry "-b:v" in its place.
  dimension::VideoGroups g;
  g.ext = ".mp4";
  g.hw = {"-hwaccel", "cuda"};
  g.cv = {"-c:v", "libx264"};
  if (quality) g.quality = {"-crf", "23"};
  g.tagv = {};
  g.ba = {"-b:a", "128000"};  // the video's own audio: never used here
  g.bv = {"-b:v", "900000"};
  g.fps = {"-r", "30"};
  return g;
}

TEST(SoundtrackArgs, Table) {
  // The last two members have defaults so that ordinary rows can stop after want. A row that sets
  // even must also spell out slow, because the initialisers are positional.
  struct Case {
    std::string name;
    RenderPlan plan;
    bool quality;
    Args want;
    bool slow = false;  // a picture below ten frames a second (dimension::VideoGroupsOf)
    Args even = {};     // the padding of an odd frame
  };
  // The graphs are written out by hand instead of calling FilterGraph, as BuildArgs only has to
  // pass plan.graph through as one argument.
  const std::string graphR = "[1:0]atrim=duration=2.000000,volume=1.000000[aud]";
  const std::string graphM = graphR + ";[0:a]apad[own];[own][aud]amix=duration=shortest[aout]";
  // "-shortest" appears in the replace rows and not in the mix rows. The overlay's bit rate is
  // written even when it is 0, as the mix rows expect "-b:a" "0".
  const Case cases[] = {
      {"mute",
       {Mode::Mute, "", "", 0},
       true,
       {"-hwaccel", "cuda", "-i", "/in/v.mp4", "-an", "-c:v", "libx264", "-crf", "23", "-r", "30", "/run/o.mp4", "-y"}},
      {"mute without quality",
       {Mode::Mute, "", "", 0},
       false,
       {"-hwaccel", "cuda", "-i", "/in/v.mp4", "-an", "-c:v", "libx264", "-b:v", "900000", "-r", "30", "/run/o.mp4",
        "-y"}},
      {"replace",
       {Mode::Replace, "/in/a.mp3", graphR, 64000},
       true,
       {"-hwaccel", "cuda", "-i", "/in/v.mp4", "-i", "/in/a.mp3", "-filter_complex", graphR, "-map", "0:v", "-map",
        "[aud]", "-c:v", "libx264", "-b:a", "64000", "-crf", "23", "-r", "30", "-shortest", "/run/o.mp4", "-y"}},
      {"mix",
       {Mode::Mix, "/run/concat-x.m4a", graphM, 0},
       false,
       {"-hwaccel", "cuda", "-i", "/in/v.mp4", "-i", "/run/concat-x.m4a", "-filter_complex", graphM, "-map", "0:v",
        "-map", "[aout]", "-c:v", "libx264", "-b:a", "0", "-b:v", "900000", "-r", "30", "/run/o.mp4", "-y"}},
      {"paths that ffmpeg would read as options or URLs",
       {Mode::Replace, "-odd.mp3", graphR, 1},
       true,
       {"-hwaccel", "cuda", "-i", "file:http://v.mp4", "-i", "file:-odd.mp3", "-filter_complex", graphR, "-map", "0:v",
        "-map", "[aud]", "-c:v", "libx264", "-b:a", "1", "-crf", "23", "-r", "30", "-shortest", "/run/o.mp4", "-y"}},
      {"odd frame",
       {Mode::Mute, "", "", 0},
       true,
       {"-hwaccel", "cuda", "-i", "/in/v.mp4", "-an", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264",
        "-crf", "23", "-r", "30", "/run/o.mp4", "-y"},
       false,
       {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"}},
      // A slow picture is made 25 frames a second, each showing the source's frame of its instant.
      {"mute, slow picture",
       {Mode::Mute, "", "", 0},
       true,
       {"-hwaccel", "cuda", "-i", "/in/v.mp4", "-an", "-vf", "fps=25", "-c:v", "libx264", "-crf", "23", "-r", "25",
        "/run/o.mp4", "-y"},
       true},
      {"mix, slow picture of an odd frame",
       {Mode::Mix, "/run/concat-x.m4a", graphM, 0},
       false,
       {"-hwaccel", "cuda", "-i", "/in/v.mp4", "-i", "/run/concat-x.m4a", "-filter_complex", graphM, "-map", "0:v",
        "-map", "[aout]", "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2,fps=25", "-c:v", "libx264", "-b:a", "0", "-b:v",
        "900000", "-r", "25", "/run/o.mp4", "-y"},
       true,
       {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"}},
  };
  for (const auto& c : cases) {
    const std::string video = c.name.starts_with("paths") ? "http://v.mp4" : "/in/v.mp4";
    auto groups = Groups(c.quality);
    // A slow picture changes two groups together: the output rate becomes 25 and the filter
    // "fps=25" is added. When padding is present too, both must share one "-vf" argument, padding
    // first, as ffmpeg would use only the last of two "-vf" options for a stream.
    if (c.slow) {
      groups.fps = {"-r", "25"};
      groups.rateFilter = "fps=25";
    }
    EXPECT_EQ(BuildArgs(video, groups, c.plan, "/run/o.mp4", c.even), c.want) << c.name;
  }
}

TEST(SoundtrackArgs, OverlayTranscodeDropsThePicture) {
  Media m;
  m.type = "audio";
  m.original.absPath = "/in/cover.mp3";
  media::CommonAudioArgs a{"aac", 64000, 1, 44100, "fltp"};
  Args args = TranscodeOverlayArgs(m, a, "/run/transcode-1.m4a");
  // An ASSERT, since the next check indexes the first three elements and must not run on a shorter
  // list.
  ASSERT_GE(args.size(), 3u);
  EXPECT_EQ((Args{args[0], args[1], args[2]}), (Args{"-i", "/in/cover.mp3", "-vn"}));
  // Counting over the whole list proves that the shared transcode does not add a second "-vn" of
  // its own.
  EXPECT_EQ(std::count(args.begin(), args.end(), "-vn"), 1);
  // The rest is the shared transcode's list, unchanged.
  Args shared = media::transcodeAudioArgs(m, a, "/run/transcode-1.m4a");
  // Index 2 is the "-vn" whose place was checked above. With it removed, the list must equal the
  // shared one element for element, so a later change to the shared transcode carries over here
  // without editing this test.
  args.erase(args.begin() + 2);
  EXPECT_EQ(args, shared);
}

TEST(SoundtrackRequest, ReadsEveryKeyAndRefusesWrongTypes) {
  // The two raw literals are joined by the compiler into one JSON object. The key "extra" belongs
  // to no field and shows that unknown keys are ignored rather than refused.
  auto r = ParseDeliverMediaRequest(
      R"({"outputDirPath":"/o","assetId":"v","muteOriginal":true,"overlayAudio":true,)"
      R"("overlayAudioAssetIds":["a","b"],"loop":true,"volume":0.35,"extra":1})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->outputDirPath, "/o");
  EXPECT_EQ(r->assetId, "v");
  EXPECT_TRUE(r->muteOriginal);
  EXPECT_TRUE(r->overlayAudio);
  EXPECT_EQ(r->overlayAudioAssetIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(r->loop);
  EXPECT_DOUBLE_EQ(r->volume, 0.35);

  // An empty object is a valid request at this stage; refusing it for lack of an operation is left
  // to ChooseMode.
  auto empty = ParseDeliverMediaRequest("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->overlayAudio);
  EXPECT_EQ(empty->volume, 0);

  // One wrong type for each kind of value: a string for a number, a string for a list, a number
  // for a flag, and an array where the whole request must be an object.
  EXPECT_FALSE(ParseDeliverMediaRequest(R"({"volume":"1"})").ok());
  EXPECT_FALSE(ParseDeliverMediaRequest(R"({"overlayAudioAssetIds":"a"})").ok());
  EXPECT_FALSE(ParseDeliverMediaRequest(R"({"loop":1})").ok());
  EXPECT_FALSE(ParseDeliverMediaRequest("[1]").ok());
}

// ---- refusals before any run ----------------------------------------------------------------

// A stand-in for ffmpeg that leaves a mark when started, in a private per-run folder.
class SoundtrackRender : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "soundtrack-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer it is given, which is why tmpl is a modifiable
    // string. The returned pointer refers to that same buffer, so the path is copied into dir_
    // before tmpl goes away.
    dir_ = ::mkdtemp(tmpl.data());
    stdfs::create_directories(dir_ + "/run");
    fake_ = dir_ + "/ffmpeg";
    {
      // The inner scope closes the stream before the script can be started. Text still in the
      // buffer would be missing from it, and Linux refuses to execute a file that is open for
      // writing.
      std::ofstream f(fake_);
      f << "#!/bin/sh\ntouch '" << dir_ << "/ran'\nexit 1\n";
    }
    ::chmod(fake_.c_str(), 0755);
    ::setenv("ffmpegPath", fake_.c_str(), 1);
    ::setenv("tempDirPath", (dir_ + "/run").c_str(), 1);
    video_ = file("video.mp4");
    audio_ = file("audio.mp3");
  }
  void TearDown() override {
    // With an error_code the removal reports failure instead of throwing out of TearDown.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  std::string file(const std::string& name) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "x";
    return p;
  }
  // The mark is never cleared within a test, so in a loop over cases one unwanted start also fails
  // the cases after it; the first failing name is the one to look at.
  bool ran() const { return stdfs::exists(dir_ + "/ran"); }
  bool run_dir_empty() const { return stdfs::is_empty(dir_ + "/run"); }

  // A record of a 2 s video whose file is real but whose stream details are made up. With sound
  // false it lists no audio stream.
  Media Video(bool sound = true) const {
    Media m;
    m.type = "video";
    m.original.absPath = video_;
    m.original.ext = ".mp4";
    m.info.format.duration = 2;
    common::VideoStream v;
    v.codec_name = "h264";
    v.pix_fmt = "yuv420p";
    v.avg_frame_rate = "30/1";
    m.info.videoStreams.push_back(v);
    m.videoCount = 1;
    if (sound) {
      m.info.audioStreams.push_back({});
      m.audioCount = 1;
    }
    return m;
  }
  // The overlay lasts 1 s, half of the video's 2 s, so the loop flag matters for a single record.
  // The path is a parameter so that tests can point it at a missing file or a folder.
  Media Audio(const std::string& path) const {
    Media m;
    m.type = "audio";
    m.original.absPath = path;
    m.original.base = stdfs::path(path).filename().string();
    m.info.format.duration = 1;
    common::AudioStream a;
    a.codec_name = "mp3";
    a.bit_rate = 64000;
    m.info.audioStreams.push_back(a);
    m.audioCount = 1;
    return m;
  }

  std::string dir_, fake_, video_, audio_;
};

TEST_F(SoundtrackRender, BadInputsNeverReachFFmpeg) {
  // Each call is stored as a function and made only inside the loop, so the checks on the mark and
  // the folder follow directly after the call they belong to.
  struct Case {
    std::string name;
    std::function<common::Result<std::string>()> call;
    std::string want;  // start of the failure's message, or the record's name
  };
  // Only the list of streams is emptied while audioCount stays 1, so the refusal has to come from
  // the list itself.
  Media noStream = Audio(audio_);
  noStream.info.audioStreams.clear();
  Media videoAsOverlay = Video();
  Media missing = Audio(dir_ + "/gone.mp3");
  Media folder = Audio(dir_ + "/run");
  Media audioAsVideo = Audio(audio_);
  Media noLength = Video();
  noLength.info.format.duration = 0;
  // In the "overlay file gone" row a good record comes before the missing one. The refusal must
  // therefore come from checking every input up front: working through the records one by one
  // would already have started ffmpeg on the first.
  const Case cases[] = {
      {"neither flag", [&] { return deliverVideo(Video(), false, false, {}, false, 1, {}); }, "no operation specified"},
      {"overlay without records", [&] { return deliverVideo(Video(), false, true, {}, false, 1, {}); },
       "no overlay audio media"},
      {"overlay without records on a silent video", [&] { return deliverVideo(Video(false), true, true, {}, true, 1, {}); },
       "no overlay audio media"},
      {"record is audio", [&] { return deliverVideo(audioAsVideo, true, false, {}, false, 1, {}); },
       "media type is not video"},
      {"overlay record without audio stream",
       [&] { return deliverVideo(Video(), false, true, {noStream}, false, 1, {}); }, "overlay audio media has no audio"},
      {"overlay record is a video", [&] { return deliverVideo(Video(), false, true, {videoAsOverlay}, false, 1, {}); },
       "overlay audio media is not audio"},
      {"overlay file gone", [&] { return deliverVideo(Video(), false, true, {Audio(audio_), missing}, false, 1, {}); },
       "InputNotFoundError"},
      {"overlay path is a folder", [&] { return deliverVideo(Video(), true, true, {folder}, false, 1, {}); },
       "overlay audio is not a regular file"},
      {"video without a duration", [&] { return deliverVideo(noLength, false, true, {Audio(audio_)}, true, 1, {}); },
       "video duration is not a positive number"},
      {"volume not finite",
       [&] { return deliverVideo(Video(), false, true, {Audio(audio_)}, false, std::nan(""), {}); },
       "invalid volume"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.name;
    // Some failures carry a named record, such as InputNotFoundError, and others only a message.
    // The name is preferred when there is one, so one want column serves both.
    const auto* rec = r.error().record();
    const std::string got = rec ? rec->name() : r.error().message();
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    EXPECT_FALSE(ran()) << c.name;
    EXPECT_TRUE(run_dir_empty()) << c.name << ": nothing may be left in the per-run folder";
  }
}

TEST_F(SoundtrackRender, SourceVideoMustBeAFile) {
  // A folder exists but is no regular file, so this differs from the missing-file case. Mute mode
  // without overlays leaves no other input that could be refused first.
  Media v = Video();
  v.original.absPath = dir_ + "/run";
  auto r = deliverVideo(v, true, false, {}, false, 1, {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("source video is not a regular file")) << r.error().message();
  EXPECT_FALSE(ran());
}

TEST_F(SoundtrackRender, FailedJoinLeavesNoTranscodes) {
  // The stand-in fails every run: the first transcode's output must not stay.
  std::vector<double> seen;
  // Two records are needed to reach the join at all. Naming the same file twice is enough, since
  // each entry gets its own transcode.
  auto r = deliverVideo(Video(), false, true, {Audio(audio_), Audio(audio_)}, true, 1,
                        [&](double f) { seen.push_back(f); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("error concat audio: ")) << r.error().message();
  EXPECT_TRUE(ran());
  // Only the render's own temporary output may remain.
  for (const auto& e : stdfs::directory_iterator(dir_ + "/run")) {
    // A transcoded copy, a list or a joined file would carry another prefix and fail here.
    EXPECT_TRUE(e.path().filename().string().starts_with("mux-soundtrack-")) << e.path();
  }
}

// A stand-in that succeeds and reports half a second processed: the job's
// fractions follow the phase table exactly, and only the result stays.
TEST_F(SoundtrackRender, JoinProgressAndIntermediatesOfASuccessfulRun) {
  {
    // Opening the existing file truncates it but keeps its permissions, so the script stays
    // executable without another chmod.
    std::ofstream f(fake_);
    // The status line goes to stderr, where ffmpeg prints its own. The script writes no output
    // file, so the result checked below exists only because its temporary file is created apart
    // from ffmpeg.
    f << "#!/bin/sh\ntouch '" << dir_ << "/ran'\necho 'size=1kB time=00:00:00.50 bitrate=1kbits/s' >&2\nexit 0\n";
  }
  // 1-second overlays under a 2-second video; every run reports 0.5 s, then 1:
  //   transcode i of n:  ((p + i) / n) * 0.25
  //   join (n s in all): 0.25 + 0.25 * q
  //   render:            0.5 + 0.5 * t / 2
  struct Case {
    size_t n;
    std::vector<double> want;
  };
  // Each run gives two events, so n overlays give 2 * (n + 2): 8 for two and 10 for three. For n =
  // 2 the first is (0.5 + 0) / 2 * 0.25 = 0.0625, the join's halfway report is 0.25 + 0.25 * 0.5 /
  // 2 = 0.3125, and the render's is 0.5 + 0.5 * 0.5 / 2 = 0.625.
  const Case cases[] = {
      {2, {0.0625, 0.125, 0.1875, 0.25, 0.3125, 0.5, 0.625, 1}},
      // three overlay files: 0.25 once the third is transcoded, 0.5 after the join
      {3, {0.5 / 3 * 0.25, 1.0 / 3 * 0.25, 1.5 / 3 * 0.25, 2.0 / 3 * 0.25, 2.5 / 3 * 0.25, 0.25, 0.25 + 0.25 * 0.5 / 3,
           0.5, 0.625, 1}},
  };
  for (const auto& c : cases) {
    std::vector<Media> overlays;
    for (size_t i = 0; i < c.n; ++i) overlays.push_back(Audio(file("overlay" + std::to_string(i) + ".mp3")));
    std::vector<double> seen;
    auto r = deliverVideo(Video(), false, true, overlays, true, 1, [&](double f) { seen.push_back(f); });
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The sizes must agree before the loop below, which indexes seen by the length of want.
    ASSERT_EQ(seen.size(), c.want.size()) << c.n;
    // EXPECT_DOUBLE_EQ allows a few units in the last place, which the thirds of the second case
    // need, as they have no exact binary form.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_DOUBLE_EQ(seen[i], c.want[i]) << c.n << " files, event " << i;
    // Transcoded copies, the list and the joined file are gone; the result stays.
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(dir_ + "/run")) left.push_back(e.path().string());
    EXPECT_EQ(left, std::vector<std::string>{r.value()}) << c.n;
    EXPECT_TRUE(stdfs::path(r.value()).filename().string().starts_with("mux-soundtrack-"));
    // The result is removed so that the next case starts with an empty folder; otherwise its
    // listing would hold two files and the comparison with the single result would fail.
    stdfs::remove(r.value());
  }
}

}  // namespace
}  // namespace vellmark::soundtrack
