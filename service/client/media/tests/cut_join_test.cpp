// Cutting and joining: argument lists through a recording stand-in for ffmpeg,
// then real runs on small generated media.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>

#include "process/process.hpp"
#include "tests/support/vellmark_test.hpp"
#include "service/client/env/hardware.hpp"
#include "service/client/media/checked_cut.hpp"
#include "service/client/media/cut.hpp"
#include "service/client/media/join.hpp"
#include "service/common/probe.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using common::Media;
using Args = std::vector<std::string>;

namespace {

// Empty until SetUpTestSuite assigns it, and p() and run_dir() read it at the moment they are
// called. A case that uses either of them therefore has to belong to the MediaOps fixture; the
// plain TEST cases below build records in memory or use a folder of their own.
std::string g_dir;  // holds a "'" on purpose: every list and output path carries one

std::string p(const std::string& rel) { return g_dir + "/" + rel; }
std::string run_dir() { return p("run"); }

// Makes a small medium; a failure fails the test.
void ffmpeg(const std::vector<std::string>& args) { vmtest::MakeWithFfmpeg(args); }

std::string read(const std::string& path) { return vmtest::ReadFile(path); }

Args read_lines(const std::string& path) {
  Args lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so don't
// compile in a function that returns one. After a failure the caller goes on with an empty Media,
// and its own checks then fail as well.
Media probe(const std::string& path) {
  auto m = common::CreateMedia(path);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return m.ok() ? m.value() : Media{};
}

// Files of the per-run folder whose names start with `prefix`.
std::vector<std::string> run_files(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(run_dir())) {
    // rfind with position 0 can match nowhere but at the start, which makes it a prefix test
    // without scanning the whole name. An empty prefix matches every name, so run_files("") lists
    // the whole folder.
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// Empties the folder but leaves the folder itself, since tempDirPath goes on pointing at it for
// the whole suite.
void clear_run_dir() {
  for (auto& e : stdfs::directory_iterator(run_dir())) stdfs::remove_all(e.path());
}

// A recording stand-in for ffmpeg: writes its arguments one per line, keeps a
// copy of a concat list it is given, prints one progress line and exits with
// the status in the file "status" (0 when absent).
void write_fake_ffmpeg() {
  // The script truncates "args" at each start, so after several runs just the last one's arguments
  // remain. It copies the list because a join deletes its own before returning. It creates no
  // output file, so an output that exists afterwards came from the code under test. Its progress
  // line reports 0.5 s, the number behind the fractions expected further down.
  std::ofstream f(p("fake/ffmpeg"));
  f << "#!/bin/sh\n"
       "dir=\"$(dirname \"$0\")\"\n"
       ": > \"$dir/args\"\n"
       "prev=\n"
       "for a in \"$@\"; do\n"
       "  printf '%s\\n' \"$a\" >> \"$dir/args\"\n"
       "  case \"$prev:$a\" in -i:*.txt) cp \"$a\" \"$dir/list\" ;; esac\n"
       "  prev=$a\n"
       "done\n"
       "printf 'frame=1 size=N/A time=00:00:00.50 bitrate=N/A speed=1x\\r' >&2\n"
       "exit \"$(cat \"$dir/status\" 2>/dev/null || echo 0)\"\n";
  // Closed before the first run: this flushes the script to disk, and the system can refuse to
  // execute a file that is still open for writing.
  f.close();
  stdfs::permissions(p("fake/ffmpeg"), stdfs::perms::owner_all);
}

// Shares one folder, one script and two generated media across the suite, because making them is
// slow, and resets what a case may change: the run folder before it, the environment, exit status
// and encoder table after it. The tool paths travel through process-wide environment variables, so
// cases of this fixture can't run in parallel threads of one process.
class MediaOps : public ::testing::Test {
 protected:
  // The order matters: g_dir must be set before p() or run_dir() is used, the folders must exist
  // before the script is written into one of them, and the media come last because they are
  // written under g_dir too.
  static void SetUpTestSuite() {
    std::string tmpl = (stdfs::temp_directory_path() / "cut-join-it's-XXXXXX").string();
    // mkdtemp replaces the six X's in place, hence the writable buffer from data() instead of a
    // constant string.
    g_dir = ::mkdtemp(tmpl.data());
    stdfs::create_directories(run_dir());
    stdfs::create_directories(p("fake"));
    write_fake_ffmpeg();
    ::setenv("tempDirPath", run_dir().c_str(), 1);
    ::setenv("ffprobePath", "ffprobe", 1);
    ::setenv("ffmpegPath", "ffmpeg", 1);
    // "-g 5" at 25 frames a second puts a key frame at least every 0.2 s. A stream copy can begin
    // only at a key frame, so this spacing bounds how far the lossless cut of this clip may miss
    // its start.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=2", "-shortest", "-c:v", "libx264", "-g", "5", "-pix_fmt", "yuv420p",
            "-c:a", "aac", p("clip.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=300:duration=2", "-c:a", "aac", p("talk.m4a")});
  }
  static void TearDownTestSuite() {
    // The error code overload keeps a failed removal from throwing out of the suite's teardown.
    std::error_code ec;
    stdfs::remove_all(g_dir, ec);
  }
  void SetUp() override { clear_run_dir(); }
  void TearDown() override {
    ::setenv("ffmpegPath", "ffmpeg", 1);
    stdfs::remove(p("fake/status"));
    env::SetCodecGPUMapForTest(env::InitialCodecGPUMap());
  }

  // Runs `op` against the stand-in; returns the arguments it was given.
  template <class Op>
  static Args recorded(Op op) {
    // The record of an earlier call has to go first; otherwise an operation that starts no process
    // would return the previous arguments, and the checks for an empty list would mean nothing.
    stdfs::remove(p("fake/args"));
    ::setenv("ffmpegPath", p("fake/ffmpeg").c_str(), 1);
    // An ASSERT inside `op` leaves just the lambda, not this function or the test, so the path to
    // the real ffmpeg is still put back on the next line.
    op();
    ::setenv("ffmpegPath", "ffmpeg", 1);
    return stdfs::exists(p("fake/args")) ? read_lines(p("fake/args")) : Args{};
  }
};

// Records as the prober would give them, small enough to read in a table.
Media audio_record(const std::string& codec = "aac", const std::string& profile = "LC") {
  Media m;
  m.type = "audio";
  m.original.absPath = "/in/talk.m4a";
  m.original.ext = ".m4a";
  m.info.format.duration = 60;
  common::AudioStream a;
  a.codec_name = codec, a.sample_fmt = "fltp", a.bit_rate = 96000, a.profile = profile;
  m.info.audioStreams.push_back(a);
  m.audioCount = 1;
  return m;
}

// Builds on audio_record, so the sound is the same AAC stream, and then overwrites the kind and
// path. `ext` changes the name alone: format_name stays unset, and a case whose arguments depend
// on the container has to set it. The rate 30000/1001 is about 29.97, which a join is expected to
// turn into 30.
Media video_record(const std::string& ext = ".mp4", bool audio = true) {
  Media m = audio ? audio_record() : Media{};
  m.type = "video";
  m.original.absPath = "/in/clip" + ext;
  m.original.ext = ext;
  m.info.format.duration = 60;
  common::VideoStream v;
  v.codec_name = "h264", v.pix_fmt = "yuv420p", v.avg_frame_rate = "30000/1001", v.bit_rate = 2500000;
  m.info.videoStreams.push_back(v);
  m.videoCount = 1;
  return m;
}

// The output path, the last argument before "-y", with its random part as "*".
std::string out_pattern(const Args& args) {
  // Guards the index below: with fewer than two arguments size() - 2 would wrap around, as the
  // size is unsigned. The marker text then fails the comparison readably.
  if (args.size() < 2) return "<none>";
  std::string out = args[args.size() - 2];
  // Matches six letters or digits between "-" and ".", so "audio-aB3dE9.m4a" becomes
  // "audio-*.m4a". The suite folder's own random suffix is followed by "/" and stays as it is,
  // which lets callers compare against run_dir().
  return std::regex_replace(out, std::regex("-[A-Za-z0-9]{6}\\."), "-*.");
}

}  // namespace

// Each row pins the exact order of arguments, because ffmpeg reads "-ss" and "-to" before "-i" as
// input options and after it as output options. The same numbers on the other side of "-i" give a
// different cut.
TEST_F(MediaOps, CutArgumentLists) {
  const std::string S = "1.500000", E = "3.000000";
  const std::string hd = "-hide_banner";
  struct Case {
    const char* name;
    std::function<common::Result<std::string>()> op;
    Args head;  // the arguments before the output path
    std::string out;
  };
  Media apple = video_record();
  std::vector<Case> cases = {
      {"audio copies AAC",
       [] { return media::LoselessCut(audio_record(), 1.5, 3, nullptr); },
       {hd, "-ss", S, "-to", E, "-i", "/in/talk.m4a", "-vn", "-c:a", "copy"},
       "audio-*.m4a"},
      {"audio re-encodes MP3 in every mode",
       [] { return media::AccurateCut(audio_record("mp3"), 1.5, 3, nullptr); },
       {hd, "-ss", S, "-to", E, "-i", "/in/talk.m4a", "-vn", "-c:a", "libmp3lame", "-aq", "0"},
       "audio-*.mp3"},
      {"rough video seeks in the input",
       [] { return media::RoughCut(video_record(), 1.5, 3, nullptr); },
       {hd, "-ss", S, "-to", E, "-i", "/in/clip.mp4", "-fps_mode", "passthrough", "-c:a", "copy", "-c:v", "libx264",
        "-crf", "17"},
       "video-*.mp4"},
      {"rough video of MPEG-TS decodes from before the start on the file's own clock (its key frames unread: the "
       "near cut's margin)",
       [] {
         // The format name, not the ".ts" extension, is set here to select the container. The
         // margin before 1.5 s would reach below zero, so the input seek stops at 0 and the output
         // times remain 1.5 and 3.
         Media m = video_record(".ts");
         m.info.format.format_name = "mpegts";
         return media::RoughCut(m, 1.5, 3, nullptr);
       },
       {hd, "-ss", "0.000000", "-i", "/in/clip.ts", "-fps_mode", "passthrough", "-ss", S, "-to", E, "-c:a", "copy",
        "-c:v", "libx264", "-enc_time_base", "-1", "-crf", "17"},
       "video-*.mp4"},
      {"accurate video cuts on the output",
       [] { return media::AccurateCut(video_record(".mov"), 1.5, 3, nullptr); },
       {hd, "-i", "/in/clip.mov", "-fps_mode", "passthrough", "-ss", S, "-to", E, "-c:a", "copy", "-c:v", "libx264",
        "-crf", "17"},
       "video-*.mov"},
      {"accurate video in MPEG-4 seeks in the input a margin before the start, then on the output",
       [] {
         // The input seek goes 2 s ahead of the start: 3.5 - 2 = 1.5. The output times count from
         // there, giving 3.5 - 1.5 = 2 and 5 - 1.5 = 3.5. Changing the margin means changing all
         // three numbers together.
         Media m = video_record();
         m.info.format.format_name = "mov,mp4,m4a,3gp,3g2,mj2";
         return media::AccurateCut(m, 3.5, 5, nullptr);
       },
       {hd, "-ss", "1.500000", "-i", "/in/clip.mp4", "-fps_mode", "passthrough", "-ss", "2.000000", "-to", "3.500000",
        "-c:a", "copy", "-c:v", "libx264", "-crf", "17"},
       "video-*.mp4"},
      {"accurate video in Matroska near the beginning seeks in the input to 0",
       [] {
         // 1.5 - 2 is negative, so the seek is held at 0 and the output times need no shift. The
         // clip of a ".mkv" source is written as ".mp4".
         Media m = video_record(".mkv");
         m.info.format.format_name = "matroska,webm";
         return media::AccurateCut(m, 1.5, 3, nullptr);
       },
       {hd, "-ss", "0.000000", "-i", "/in/clip.mkv", "-fps_mode", "passthrough", "-ss", S, "-to", E, "-c:a", "copy",
        "-c:v", "libx264", "-crf", "17"},
       "video-*.mp4"},
      {"video without audio has no audio group",
       [] { return media::RoughCut(video_record(".mkv", false), 1.5, 3, nullptr); },
       {hd, "-ss", S, "-to", E, "-i", "/in/clip.mkv", "-fps_mode", "passthrough", "-c:v", "libx264", "-crf", "17"},
       "video-*.mp4"},
      {"stream copy keeps the extension",
       [] { return media::LoselessCut(video_record(".mov"), 1.5, 3, nullptr); },
       {hd, "-ss", S, "-to", E, "-i", "/in/clip.mov", "-fps_mode", "passthrough", "-c", "copy"},
       "video-*.mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as an error, so a case whose operation was never called fails at the ASSERT below
    // instead of passing on a leftover value.
    common::Result<std::string> res = common::Error::msg("not run");
    Args args = recorded([&] { res = c.op(); });
    ASSERT_TRUE(res.ok()) << res.error().message();
    Args expected = c.head;
    // Appending the returned path ties the result to the command: the cut has to return the same
    // file it told ffmpeg to write. The random part of the name is checked separately by pattern.
    expected.insert(expected.end(), {res.value(), "-y"});
    EXPECT_EQ(args, expected);
    EXPECT_EQ(out_pattern(args), run_dir() + "/" + c.out);
    EXPECT_TRUE(stdfs::exists(res.value()));
  }

  // An encoder without a quality group carries the source's video bit rate, "0" included.
  env::CodecGPUTable table = env::InitialCodecGPUMap();
  // Replaces the brand for H.264 alone, which moves the encoder from libx264 to h264_videotoolbox.
  // The map holds shared pointers to const, so a new entry is put in instead of editing the one
  // that is there.
  table["h264"] = std::make_shared<const env::BrandModel>(env::BrandModel{"apple", "test"});
  env::SetCodecGPUMapForTest(table);
  Media m = video_record(".mp4", false);
  Args args = recorded([&] { ASSERT_TRUE(media::RoughCut(m, 1.5, 3, nullptr).ok()); });
  ASSERT_GE(args.size(), 5u);
  // The last two arguments are the output and "-y", so this range is the three just before them.
  // The record has no audio, which keeps the encoder group next to the output.
  EXPECT_EQ(Args(args.end() - 5, args.end() - 2), (Args{"h264_videotoolbox", "-b:v", "2500000"}));
  // A bit rate of 0 must still produce "-b:v 0"; dropping the pair for a zero value would fail
  // here.
  m.info.videoStreams[0].bit_rate = 0;
  args = recorded([&] { ASSERT_TRUE(media::RoughCut(m, 1.5, 3, nullptr).ok()); });
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(Args(args.end() - 4, args.end() - 2), (Args{"-b:v", "0"}));

  // PCM audio copied into an MP4 cut would be refused by the muxer: it is re-encoded.
  m = video_record(".mkv");
  m.info.audioStreams[0].codec_name = "pcm_s16le";
  // The Apple entry is still in force from the checks above and is taken out again before this
  // cut.
  env::SetCodecGPUMapForTest(env::InitialCodecGPUMap());
  args = recorded([&] { ASSERT_TRUE(media::AccurateCut(m, 1.5, 3, nullptr).ok()); });
  auto ca = std::find(args.begin(), args.end(), "-c:a");
  ASSERT_NE(ca, args.end());
  EXPECT_EQ(*(ca + 1), "aac");
}

// A re-encoding cut of a span whose streams do not line up fills it, and only
// then: silence before a late sound (re-encoded), the last frame after a
// picture that ends before the file's end (the output bound to the span).
TEST_F(MediaOps, SpansWhoseStreamsDoNotLineUpAreFilledAndOnlyThey) {
  // In `late` the sound begins at 0.5 s. In `shortPicture` frames begin every 1/30 s for as long
  // as the time is below 117.5 / 30 = 3.917 s; the last one begins at 117 / 30 = 3.9 s and lasts
  // until 3.933 s, while the sound runs to 4 s.
  vmtest::NumberedSpec late;
  late.rate = "25", late.seconds = 4, late.audioStart = 0.5;
  vmtest::NumberedSpec shortPicture;
  shortPicture.rate = "30", shortPicture.seconds = 117.5 / 30, shortPicture.soundSeconds = 4;  // 118 frames
  ASSERT_TRUE(vmtest::MakeNumberedMedia(p("late.mp4"), late));
  ASSERT_TRUE(vmtest::MakeNumberedMedia(p("short-picture.mp4"), shortPicture));
  auto lateRecord = common::CreateMedia(p("late.mp4"));
  auto shortRecord = common::CreateMedia(p("short-picture.mp4"));
  ASSERT_TRUE(lateRecord.ok() && shortRecord.ok());
  auto cut = [&](const Media& m, double start, double end) {
    return recorded([&] { ASSERT_TRUE(media::RoughCut(m, start, end, nullptr).ok()); });
  };
  auto after = [](const Args& args, const std::string& key) {
    auto it = std::find(args.begin(), args.end(), key);
    return it == args.end() || it + 1 == args.end() ? std::string("<none>") : *(it + 1);
  };
  // Across the sound's late start.
  Args args = cut(*lateRecord, 0, 2);
  // The span 0 to 2 includes the half second before the sound starts. "first_pts=0" makes the
  // resampler fill it with silence, and as ffmpeg can't filter a stream it copies, the audio has
  // to be encoded on the next line.
  EXPECT_EQ(after(args, "-af"), "aresample=async=1:first_pts=0");
  EXPECT_EQ(after(args, "-c:a"), "aac");
  EXPECT_EQ(after(args, "-vf"), "<none>");
  EXPECT_EQ(after(args, "-t"), "<none>");
  // Where both streams run: the arguments of any source.
  args = cut(*lateRecord, 1, 2);
  EXPECT_EQ(after(args, "-af"), "<none>");
  EXPECT_EQ(after(args, "-c:a"), "copy");
  // To the end, past the picture's end (3.933 s of 4 s).
  args = cut(*shortRecord, 2, 4);
  // The picture lacks 4 - 3.933 = 0.067 s, and the filter is asked for a second more than that,
  // 1.067 s. The comparison stops at "1.06" so that rounding in later digits doesn't matter. The
  // surplus is what makes the "-t" of the span's 2 s necessary.
  EXPECT_EQ(after(args, "-vf").rfind("tpad=stop_mode=clone:stop_duration=1.06", 0), 0u) << after(args, "-vf");
  EXPECT_EQ(after(args, "-t"), "2.000000");
  EXPECT_EQ(after(args, "-c:a"), "copy");
  // The span 1 to 3 ends before the picture does, so neither the padding nor the bound may appear,
  // even though the file is the same.
  args = cut(*shortRecord, 1, 3);
  EXPECT_EQ(after(args, "-vf"), "<none>");
  EXPECT_EQ(after(args, "-t"), "<none>");
}

// Runs the same span rules through all three cut modes for sound and for video, because callers
// may swap one mode for another through CutFn. The 60 s duration of the records is the reference
// for every limit here.
TEST_F(MediaOps, SpanChecksClampAndProgress) {
  struct Mode {
    const char* name;
    media::CutFn cut;
  };
  const std::vector<Mode> modes = {{"lossless", media::LoselessCut}, {"rough", media::RoughCut},
                                   {"accurate", media::AccurateCut}};
  for (const auto& mode : modes) {
    for (bool audio : {true, false}) {
      SCOPED_TRACE(std::string(mode.name) + (audio ? " audio" : " video"));
      const Media m = audio ? audio_record() : video_record();
      auto to_of = [](const Args& a) {
        auto it = std::find(a.begin(), a.end(), "-to");
        return it == a.end() || it + 1 == a.end() ? std::string("<none>") : *(it + 1);
      };
      // Past the end by up to a second: clamped, and the fraction divides by the clamped span.
      for (double end : {60.8, 61.0}) {
        std::vector<double> reports;
        Args args = recorded([&] {
          auto r = mode.cut(m, 59, end, [&](double f) { reports.push_back(f); });
          EXPECT_TRUE(r.ok());
        });
        EXPECT_EQ(to_of(args), "60.000000");
        EXPECT_EQ(reports, std::vector<double>{0.5});  // 0.5 s of a 1 s span, no final 1
      }
      // A span of no length is done at once; never a non-finite fraction.
      std::vector<double> reports;
      // Start and end are equal, so dividing progress by the span would divide by zero. Exactly
      // one report of 1 is expected in its place.
      recorded([&] { EXPECT_TRUE(mode.cut(m, 10, 10, [&](double f) { reports.push_back(f); }).ok()); });
      EXPECT_EQ(reports, std::vector<double>{1});

      struct Refusal {
        double start, end;
        std::string audio_msg, video_msg;
      };
      // 61.01 is just beyond the one second of tolerance. The row {1, -2} also has its start after
      // its end, yet expects the message about negative times: the sign has to be checked before
      // the order. Sound and video word their refusals differently, so each row carries both
      // texts.
      const std::vector<Refusal> refusals = {
          {59, 61.01, "end time 61.010000 is greater than media duration 60.000000",
           "end time is greater than media duration"},
          {5, 2, "start time 5.000000 is greater than end time 2.000000", "start time is greater than end time"},
          {-1, 2, "start time or end time less than 0", "invalid start time or end time"},
          {1, -2, "start time or end time less than 0", "invalid start time or end time"},
      };
      for (const auto& r : refusals) {
        // Starts as a success, the reverse of the argument list test, so an operation that didn't
        // run can't pass for a refusal.
        common::Result<std::string> res = std::string();
        Args args = recorded([&] { res = mode.cut(m, r.start, r.end, nullptr); });
        ASSERT_FALSE(res.ok());
        EXPECT_EQ(res.error().message(), audio ? r.audio_msg : r.video_msg);
        EXPECT_TRUE(args.empty()) << "no process for a refused span";
      }
    }
  }
  // The accepted cuts above left their reserved outputs behind. Clearing them lets the last check
  // of this test show that the refusals below created no file at all.
  clear_run_dir();

  // Kinds and streams that cannot be cut: refused before anything is made.
  Media other = audio_record();
  other.type = "image";
  Media silent = audio_record();
  silent.info.audioStreams.clear();
  Media blind = video_record();
  blind.info.videoStreams.clear();
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    Args args = recorded([&] {
      auto r = mode.cut(other, 0, 1, nullptr);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "can't perform cut on a non-media");
      EXPECT_FALSE(mode.cut(silent, 0, 1, nullptr).ok());
    });
    EXPECT_TRUE(args.empty());
  }
  Args args = recorded([&] { EXPECT_FALSE(media::RoughCut(blind, 0, 1, nullptr).ok()); });
  EXPECT_TRUE(args.empty());
  EXPECT_TRUE(run_files("").empty());
}

TEST_F(MediaOps, JoinArgumentListsAndTheList) {
  const std::string hd = "-hide_banner";
  const Args clips = {"/p/audio-1.m4a", "/p/it's here/audio-2.m4a"};

  // Same source, audio: HE-AAC is joined at 128k; progress 0.2, by the source's duration, then 1.
  std::vector<double> reports;
  common::Result<std::string> res = std::string();
  Args args = recorded([&] {
    res = media::ConcatSame(audio_record("aac", "HE-AAC"), clips, [&](double f) { reports.push_back(f); });
  });
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_GE(args.size(), 7u);
  // The list's name is random, so it is read back from its place after "-i" (index 6) and used in
  // the expected list; the size check above makes the index valid. "-safe 0" is needed because the
  // concat demuxer otherwise rejects absolute paths.
  const std::string list = args[6];
  EXPECT_EQ(args, (Args{hd, "-f", "concat", "-safe", "0", "-i", list, "-c:a", "aac", "-profile:a", "aac_low", "-b:a",
                        "128k", res.value(), "-y"}));
  EXPECT_EQ(out_pattern(args), run_dir() + "/concat-*.m4a");
  EXPECT_EQ(read(p("fake/list")), "file '/p/audio-1.m4a'\nfile '/p/it'\\''s here/audio-2.m4a'\n");
  EXPECT_FALSE(stdfs::exists(list)) << "the list goes when the join returns";
  // The first 0.2 is reported up front and ffmpeg's progress fills the remaining 0.8: 0.5 s of the
  // 60 s source gives 0.2 + 0.8 * 0.00833, about 0.2067. The closing 1 comes after the successful
  // run.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_DOUBLE_EQ(reports[0], 0.2);
  EXPECT_DOUBLE_EQ(reports[1], 0.2 + 0.8 * (0.5 / 60));
  EXPECT_DOUBLE_EQ(reports[2], 1);

  // Same source, video: standard frame rate, the source's audio bit rate, quality instead of -b:v.
  args = recorded([&] { res = media::ConcatSame(video_record(".mov"), clips, nullptr); });
  ASSERT_TRUE(res.ok());
  ASSERT_GE(args.size(), 7u);
  EXPECT_EQ(args, (Args{hd, "-f", "concat", "-safe", "0", "-i", args[6], "-c:v", "libx264", "-b:a", "96000", "-crf",
                        "17", "-r", "30", res.value(), "-y"}));
  EXPECT_EQ(out_pattern(args), run_dir() + "/concat-*.mov");

  // Common audio settings.
  media::CommonAudioArgs a{"mp3", 192000, 2, 44100, "fltp"};
  reports.clear();
  args = recorded([&] { res = media::ConcatDifferentAudio(a, clips, 5, [&](double f) { reports.push_back(f); }); });
  ASSERT_TRUE(res.ok());
  ASSERT_GE(args.size(), 7u);
  EXPECT_EQ(args, (Args{hd, "-f", "concat", "-safe", "0", "-i", args[6], "-c:a", "libmp3lame", "-aq", "0", "-b:a",
                        "192000", "-ac", "2", "-ar", "44100", "-sample_fmt", "fltp", res.value(), "-y"}));
  // Here the fraction is plain time over the given total, 0.5 / 5 = 0.1, without the opening 0.2
  // of ConcatSame.
  EXPECT_EQ(reports, (std::vector<double>{0.1, 1}));

  // Common video settings, without audio: "-an" at the end. The pieces are
  // joined by a filter graph that fits each piece's sound to its picture.
  media::CommonVideoArgs v;
  v.Ext = ".mp4", v.CodecName = "h264", v.PixFmt = "yuv420p", v.FPS = 25, v.BV = 1000000;
  // These must be real files, unlike the made-up paths in `clips`: this join opens its pieces and
  // builds a graph from them before ffmpeg starts. The same file twice is allowed.
  const Args pieces = {p("clip.mp4"), p("clip.mp4")};
  args = recorded([&] { res = media::ConcatDifferentVideo(v, pieces, 5, nullptr); });
  ASSERT_TRUE(res.ok()) << res.error().message();
  ASSERT_GE(args.size(), 7u);
  // The runner hands each piece over as the file it opened and checked.
  EXPECT_EQ(args[2].rfind("/dev/fd/", 0), 0u) << args[2];
  EXPECT_EQ(args[4].rfind("/dev/fd/", 0), 0u) << args[4];
  EXPECT_EQ(args, (Args{hd, "-i", args[2], "-i", args[4], "-filter_complex_script", args[6], "-map", "[v]",
                        "-c:v", "libx264", "-crf", "17", "-r", "25", "-an", res.value(), "-y"}));
  EXPECT_FALSE(stdfs::exists(args[6])) << "the graph goes when the join returns";
  v.HasAudio = true, v.AudioCodecName = "aac", v.SampleFmt = "fltp", v.SampleRate = 48000, v.Channels = 2,
  v.BA = 128000;
  args = recorded([&] { res = media::ConcatDifferentVideo(v, pieces, 5, nullptr); });
  ASSERT_GE(args.size(), 14u);
  // Index 7 is the first argument after the graph's path. With sound on, the graph's second output
  // has to be mapped as well, or the joined file would have no audio.
  EXPECT_EQ(Args(args.begin() + 7, args.begin() + 11), (Args{"-map", "[v]", "-map", "[a]"}));
  EXPECT_EQ(Args(args.end() - 14, args.end() - 2), (Args{"-r", "25", "-c:a", "aac", "-ac", "2", "-ar", "48000",
                                                        "-sample_fmt", "fltp", "-b:a", "128000"}));

  // A failed run is returned; the list still goes, the output stays.
  std::ofstream(p("fake/status")) << "1\n";
  args = recorded([&] { res = media::ConcatDifferentAudio(a, clips, 5, nullptr); });
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(run_files("concat-script-").empty());
  ASSERT_GE(args.size(), 2u);
  // The caller gets an error and no path, so the output's name is taken from the recorded
  // arguments.
  EXPECT_TRUE(stdfs::exists(args[args.size() - 2]));

  // Refusals before any process.
  Media other = audio_record();
  other.type = "image";
  Media blind = video_record();
  blind.info.videoStreams.clear();
  args = recorded([&] {
    res = media::ConcatSame(other, clips, nullptr);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "can't perform concat on a non-media");
    EXPECT_FALSE(media::ConcatSame(blind, clips, nullptr).ok());
    // The list format has one entry per line, so a path with a line break can't be written into it
    // and is refused rather than split.
    EXPECT_FALSE(media::ConcatDifferentAudio(a, {"/p/line\nbreak.m4a"}, 5, nullptr).ok());
    auto empty = media::ConcatDifferentVideo(v, {}, 5, nullptr);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "nothing to join: the list of files is empty");
  });
  EXPECT_TRUE(args.empty());
  EXPECT_TRUE(run_files("concat-script-").empty());
}

TEST_F(MediaOps, ALongListIsJoinedInGroupsWithItsLength) {
  // More pieces than one ffmpeg run opens at once: groups first, then the
  // groups; the result still lasts the sum of the pictures, sound included.
  media::CommonVideoArgs v;
  v.Ext = ".mp4", v.CodecName = "h264", v.PixFmt = "yuv420p", v.FPS = 25, v.BV = 1000000;
  v.HasAudio = true, v.AudioCodecName = "aac", v.SampleFmt = "fltp", v.SampleRate = 48000, v.Channels = 2,
  v.BA = 64000;
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=25:duration=0.4", "-f", "lavfi", "-i",
          "sine=frequency=440:duration=0.3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
          "aac", p("short.mp4")});
  // 34 pieces of 10 frames at 25 a second make 34 * 0.4 = 13.6 s of picture. Their sound lasts
  // about 0.3 s each, so joining it end to end would give some 10.2 s and drift ahead of the
  // picture; each piece's sound has to be filled up to its picture.
  const Args pieces(34, p("short.mp4"));
  auto res = media::ConcatDifferentVideo(v, pieces, 13.6, nullptr);
  ASSERT_TRUE(res.ok()) << res.error().message();
  const auto facts = vmtest::Probe(res.value());
  // The tolerance is one frame at 25 a second for the whole result, so an error of even a few
  // milliseconds per piece would add up over 34 pieces and fail.
  EXPECT_NEAR(facts.videoDuration, 13.6, 0.04);
  EXPECT_NEAR(facts.audioDuration, 13.6, 0.04);
  EXPECT_TRUE(run_files("concat-group-").empty()) << "the groups go when the join returns";
}

// Covers the step from a stored size to a place in the common frame, then the graph built from it.
// A shape is width, height and the two parts of the pixel aspect ratio, and sizes are compared
// after the pixels are made square.
TEST(FittedJoinShape, EveryPieceFitsTheFirstPiecesDisplayedSize) {
  using Shape = media::FittedJoin::Shape;
  struct Case {
    Shape piece;
    int64_t width, height;      // the common frame
    int64_t fitWidth, fitHeight;
  } cases[] = {
      {{720, 1280, 1, 1}, 1080, 1920, 1080, 1920},  // same shape, smaller
      {{1920, 1080, 1, 1}, 1080, 1920, 1080, 608},  // landscape in portrait: bars above and below
      {{1080, 1920, 1, 1}, 1920, 1080, 608, 1080},  // portrait in landscape: bars at the sides
      {{1440, 1080, 4, 3}, 1920, 1080, 1920, 1080}, // 4:3 pixels shown 16:9
      {{720, 576, 16, 15}, 1920, 1080, 1440, 1080}, // PAL 4:3
      {{321, 181, 1, 1}, 320, 180, 320, 180},       // odd sizes made even, never past the frame
  };
  // For 1920x1080 in a 1080x1920 frame, the width limits the scale to 1080 / 1920, the height
  // becomes 607.5 and the even size is 608. For 720x576 with 16:15 pixels, the displayed width is
  // 768, and scaling by 1080 / 576 gives 1440.
  for (const auto& c : cases) {
    EXPECT_EQ(media::FitInside(c.piece, c.width, c.height), std::make_pair(c.fitWidth, c.fitHeight))
        << c.piece.width << "x" << c.piece.height;
  }
  using Size = std::pair<int64_t, int64_t>;
  // 1440 * 4 / 3 = 1920. In the next check a ratio of 0:1, which states no pixel shape, counts as
  // square, and the odd sides 181 and 321 go up to 182 and 322.
  EXPECT_EQ(media::DisplayedSize(Shape{1440, 1080, 4, 3}), Size(1920, 1080));
  EXPECT_EQ(media::DisplayedSize(Shape{181, 321, 0, 1}), Size(182, 322));

  // A piece's shape as it is decoded: a picture stored sideways counts upright.
  const std::string dir = ::testing::TempDir() + "/fitted-join-shape";
  stdfs::create_directories(dir);
  ASSERT_TRUE(vmtest::Ffmpeg({"-f", "lavfi", "-i", "testsrc=s=64x36:r=25:d=0.2,setsar=4/3", "-c:v", "libx264", "-preset",
                              "ultrafast", "-pix_fmt", "yuv420p", dir + "/flat.mp4"}));
  // Copies the stream and changes just the rotation tag, so both files hold the same 64x36
  // pictures. The turned one must report 36x64 with its pixel ratio inverted from 4:3 to 3:4,
  // because decoding turns the pixels too.
  ASSERT_TRUE(vmtest::Ffmpeg({"-i", dir + "/flat.mp4", "-c", "copy", "-metadata:s:v:0", "rotate=90", dir + "/turned.mp4"}));
  ::setenv("ffprobePath", "ffprobe", 1);
  for (const auto& [name, want] : {std::pair{"flat.mp4", Shape{64, 36, 4, 3}}, std::pair{"turned.mp4", Shape{36, 64, 3, 4}}}) {
    auto facts = media::ProbePiece(dir + "/" + name);
    ASSERT_TRUE(facts.ok()) << facts.error().message();
    EXPECT_EQ(facts->frames, 5) << name;
    EXPECT_FALSE(facts->hasSound) << name;
    EXPECT_EQ(std::tie(facts->shape.width, facts->shape.height, facts->shape.sarNum, facts->shape.sarDen),
              std::tie(want.width, want.height, want.sarNum, want.sarDen))
        << name;
  }
  stdfs::remove_all(dir);

  // One piece's picture: its own times to the common rate, its share of
  // frames, fitted, square pixels, 10 bits.
  media::FittedJoin join;
  // The frame counts are seconds times rate, 3 * 29 = 87 and 2 * 29 = 58. The second piece is
  // landscape in a portrait frame: its height of 180 * 180 / 320 = 101.25 becomes the even 102,
  // and the bar above, (320 - 102) / 2 = 109, becomes the even 108.
  join.paths = {"/a.mp4", "/b.mp4"};
  join.seconds = {3, 2};
  join.sound = false;
  join.rate = 29, join.frames = {87, 58};
  join.width = 180, join.height = 320;
  join.shapes = {{180, 320, 1, 1}, {320, 180, 1, 1}};
  join.pixFmt = "yuv420p10le";
  // "stop=-1" repeats the last frame without end and "trim" then cuts at the exact count, so a
  // piece that runs short is extended and one that runs long is shortened by the same chain. The
  // first piece fills the frame and therefore gets no "pad".
  EXPECT_EQ(media::FittedJoinGraph(join),
            "[0:v:0]setpts=PTS-STARTPTS,fps=29,tpad=stop_mode=clone:stop=-1,trim=end_frame=87,setpts=PTS-STARTPTS,"
            "scale=180:320,setsar=1,format=yuv420p10le[v0];\n"
            "[1:v:0]setpts=PTS-STARTPTS,fps=29,tpad=stop_mode=clone:stop=-1,trim=end_frame=58,setpts=PTS-STARTPTS,"
            "scale=180:102,setsar=1,pad=180:320:0:108:black,format=yuv420p10le[v1];\n"
            "[v0][v1]concat=n=2:v=1:a=0[v]");
}

TEST_F(MediaOps, ListLines) {
  EXPECT_EQ(media::concatListLine("/p/audio-1.m4a"), "file '/p/audio-1.m4a'\n");
  // Two quotes in a row are each replaced on their own, without merging them into one escape.
  EXPECT_EQ(media::concatListLine("/p/a'b''c"), "file '/p/a'\\''b'\\'''\\''c'\n");
}

// Runs the real tools, so lengths are compared within tolerances instead of exactly. The clips
// made by the re-encoding and audio cuts feed the joins in the second half, which means that a cut
// failing above ends the test before them.
TEST_F(MediaOps, RealCutsAndJoins) {
  const Media clip = probe(p("clip.mp4"));
  const Media talk = probe(p("talk.m4a"));
  ASSERT_EQ(clip.type, "video");
  ASSERT_EQ(talk.type, "audio");

  struct Cut {
    const char* name;
    media::CutFn cut;
    const Media* media;
    // The lossless cut gets the widest tolerance, 0.3 s, since a copy begins at a key frame and
    // these are up to 0.2 s apart. Its clip is also kept out of the join.
    double start, end, tolerance;
    bool join;
  };
  const std::vector<Cut> cuts = {
      {"rough video", media::RoughCut, &clip, 0.4, 1.4, 0.12, true},
      {"accurate video", media::AccurateCut, &clip, 0.4, 1.4, 0.12, true},
      {"lossless video", media::LoselessCut, &clip, 0.4, 1.4, 0.3, false},
      {"audio", media::RoughCut, &talk, 0.5, 1.5, 0.1, true},
      {"clamped audio", media::AccurateCut, &talk, 1.5, 2.6, 0.1, true},
  };
  std::vector<std::string> video_clips, audio_clips;
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    double last = -1;
    auto out = c.cut(*c.media, c.start, c.end, [&](double f) { last = f; });
    ASSERT_TRUE(out.ok()) << out.error().message();
    // The last row asks for 2.6 s from a file of about 2 s. That is within the second of
    // tolerance, so the clip should last from 1.5 s to the file's end, about 0.5 s.
    const double want = std::min(c.end, c.media->info.format.duration) - c.start;
    Media got = probe(out.value());
    EXPECT_NEAR(got.info.format.duration, want, c.tolerance);
    // Progress is expected past the middle but not at 1, because a cut doesn't promise a final
    // report of 1; the joins below do.
    EXPECT_GT(last, 0.5);
    EXPECT_EQ(got.type, c.media->type);
    EXPECT_EQ(got.audioCount, 1);
    if (!c.join) continue;
    (c.media == &clip ? video_clips : audio_clips).push_back(out.value());
  }

  // The clips joined in order (the per-run folder's name holds a "'").
  ASSERT_EQ(video_clips.size(), 2u);
  std::vector<double> reports;
  auto joined = media::ConcatSame(clip, video_clips, [&](double f) { reports.push_back(f); });
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  Media j = probe(joined.value());
  EXPECT_NEAR(j.info.format.duration, 2.0, 0.15);
  EXPECT_EQ(j.videoCount, 1);
  EXPECT_EQ(j.audioCount, 1);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), 0.2);
  EXPECT_EQ(reports.back(), 1);

  ASSERT_EQ(audio_clips.size(), 2u);
  auto joined_audio = media::ConcatSame(talk, audio_clips, nullptr);
  ASSERT_TRUE(joined_audio.ok()) << joined_audio.error().message();
  // The two audio clips last about 1 s and 0.5 s.
  EXPECT_NEAR(probe(joined_audio.value()).info.format.duration, 1.5, 0.1);
  EXPECT_TRUE(run_files("concat-script-").empty());
}

// The margin is the time of 250 frames, but at least 20 s. At 10 frames a second it is 25 s, so a
// cut from 40 to 42.5 seeks to 15 in the input and trims from 25 to 27.5 on the output.
TEST_F(MediaOps, NearCutSeeksAheadOfTheStartThenTrims) {
  const std::string hd = "-hide_banner";
  Media m = video_record(".ts");
  m.info.videoStreams[0].fps = 25;
  EXPECT_EQ(media::PreSeekSeconds(m), 20);  // 250 frames at 25 per second are 10 s: the floor wins
  m.info.videoStreams[0].fps = 10;
  EXPECT_EQ(media::PreSeekSeconds(m), 25);
  common::Result<std::string> res = std::string();
  Args args = recorded([&] { res = media::NearCutVideo(m, 40, 42.5, nullptr); });
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(args, (Args{hd, "-ss", "15.000000", "-i", "/in/clip.ts", "-fps_mode", "passthrough", "-ss", "25.000000",
                        "-to", "27.500000", "-c:a", "copy", "-c:v", "libx264", "-crf", "17", res.value(), "-y"}));
  // Near the file's beginning the input seek stays at 0.
  args = recorded([&] { res = media::NearCutVideo(m, 3, 4, nullptr); });
  ASSERT_GE(args.size(), 11u);
  EXPECT_EQ(Args(args.begin(), args.begin() + 11), (Args{hd, "-ss", "0.000000", "-i", "/in/clip.ts", "-fps_mode",
                                                         "passthrough", "-ss", "3.000000", "-to", "4.000000"}));
}

TEST(CutCheck, WhatMakesACutUnsound) {
  Media source = video_record(".ts");
  source.info.videoStreams[0].fps = 25;
  source.info.videoStreams[0].duration = 60;
  source.info.audioStreams[0].duration = 50;  // the sound ends 10 s before the picture
  Media silent = video_record(".ts", false);
  silent.info.videoStreams[0].fps = 25;
  Media slides = source;
  slides.info.videoStreams[0].fps = 1;  // one picture a second
  Media film = source;  // an MP4: its edit list hides what a copy holds before the span
  film.original.ext = ".mp4";
  film.info.format.format_name = "mov,mp4,m4a,3gp,3g2,mj2";

  const std::string mp4 = "mov,mp4,m4a,3gp,3g2,mj2";
  // The helper takes each stream's flag next to its start, while CutFacts has both flags before
  // both starts. The arguments are reordered here, and swapping them would compile silently, since
  // bool and double convert to each other within a call.
  auto facts = [](std::string format, double formatStart, bool video, double videoStart, bool audio,
                  double audioStart) {
    return media::CutFacts{format, formatStart, video, audio, videoStart, audioStart};
  };
  // With both streams present, lateness is the video's start minus the audio's: 1.9 - 1.4 = 0.5 s.
  // Video alone is measured from zero in MP4, and not at all in MPEG-TS, whose clock needn't begin
  // at zero. The allowance grows with the frame: at 1 frame a second a start 1 s late passes and 2
  // s fails.
  struct Case {
    const char* name;
    const Media* source;
    double start, end;
    bool copy;
    media::CutFacts facts;
    // Compared word for word, including the two decimals: 0.233 s must read "0.23 s". A span from
    // 59.99 to 60.9 is first cut at 60, which leaves 0.01 s, less than two frames, so missing
    // streams are no fault there.
    std::string fault;  // empty: sound
  } cases[] = {
      {"re-encoded, both streams from the start", &source, 5, 7, false, facts(mp4, 0, true, 0.04, true, 0), ""},
      {"re-encoded without its video (a seek between key frames of MPEG-TS)", &source, 5, 7, false,
       facts(mp4, 0, false, 0, true, 0), "holds no video, though the source has video there"},
      {"an MPEG-TS copy whose video stream holds no packet", &source, 5, 7, true,
       facts("mpegts", 1.4, false, 0, true, 1.4), "holds no video, though the source has video there"},
      {"re-encoded, the video 1.08 s late", &source, 5, 7, false, facts(mp4, 0, true, 1.08, true, 0),
       "starts its video 1.08 s after the asked start"},
      {"an MP4 copy may start at the next key frame", &film, 5, 7, true, facts(mp4, 0, true, 0.5, true, 0), ""},
      {"an MPEG-TS copy whose picture starts at the next key frame does not show the span", &source, 5, 7, true,
       facts("mpegts", 1.4, true, 1.9, true, 1.4), "starts its video 0.50 s after the asked start"},
      {"an MPEG-TS copy whose picture starts within a frame of its sound", &source, 5, 7, true,
       facts("mpegts", 1.4, true, 1.43, true, 1.4), ""},
      {"but not seconds later", &source, 5, 9, true, facts("mpegts", 1.4, true, 3.4, true, 1.4),
       "starts its video 2.00 s after the asked start"},
      {"a clip without its sound", &source, 5, 7, false, facts(mp4, 0, true, 0, false, 0),
       "holds no sound, though the source has sound there"},
      {"after the sound has ended none is expected", &source, 55, 57, false, facts(mp4, 0, true, 0, false, 0), ""},
      {"video alone, late on a time line from zero", &silent, 5, 7, false, facts(mp4, 1.08, true, 1.08, false, 0),
       "starts its video 1.08 s after the asked start"},
      {"video alone in MPEG-TS gives no measure", &silent, 5, 7, true, facts("mpegts", 2.5, true, 2.5, false, 0), ""},
      {"a span shorter than two frames may hold no picture", &source, 5, 5.05, false, facts(mp4, 0, false, 0, true, 0),
       ""},
      {"one picture a second starts within its frame", &slides, 5, 9, false, facts(mp4, 0, true, 1, true, 0), ""},
      {"but not two of its frames late", &slides, 5, 9, false, facts(mp4, 0, true, 2, true, 0),
       "starts its video 2.00 s after the asked start"},
      {"re-encoded, the picture a frame late", &source, 3.3, 5, false, facts(mp4, 0, true, 0.041, true, 0), ""},
      {"re-encoded, the picture begins at the key frame after the start (an input seek in MPEG-TS)", &source, 3.3, 5,
       false, facts(mp4, 0, true, 0.233, true, 0), "starts its video 0.23 s after the asked start"},
      {"re-encoded 0.1 s without picture", &source, 5.5, 5.6, false, facts(mp4, 0, false, 0, true, 0),
       "holds no video, though the source has video there"},
      {"an end past the duration is taken as the duration", &source, 59.99, 60.9, false,
       facts(mp4, 0, false, 0, false, 0), ""},
  };
  for (const auto& c : cases) {
    // CutFault returns an empty optional for a sound cut, and value_or turns it into the empty
    // string used in the table.
    auto fault = media::CutFault(*c.source, c.start, c.end, c.copy, c.facts);
    EXPECT_EQ(fault.value_or(""), c.fault) << c.name;
  }
}

TEST(CutCheck, StreamsShorterThanTheirSpanAreUnsound) {
  // A camera's MPEG-2 recording in MPEG-TS, 25 frames a second.
  Media camera = video_record(".ts");
  camera.info.videoStreams[0].fps = 25;
  camera.info.videoStreams[0].duration = 60;
  camera.info.audioStreams[0].duration = 60;
  // Both streams start at 1.4 by default, so a row differs in its lengths alone unless it moves
  // videoStart. A frame lasts 0.04 s and a sound packet 1152 / 48000 = 0.024 s; the allowances in
  // the table are of this size.
  auto facts = [](double video, double audio) {
    media::CutFacts f{"mpegts", 1.4, true, true, 1.4, 1.4};
    f.videoSeconds = video;
    f.audioSeconds = audio;
    f.frameSeconds = 0.04;
    f.packetSeconds = 1152.0 / 48000;  // MPEG audio layer II
    return f;
  };
  Media film = camera;  // the same in MP4, whose edit list hides a copy's lead-in
  film.original.ext = ".mp4";
  film.info.format.format_name = "mov,mp4,m4a,3gp,3g2,mj2";
  // A clip may be too short or too long. 1.961 s for 2 s is short by 0.039 s, within one frame,
  // and a copy of 2.07 s is long by 0.07 s, within two. An MP4 copy may run longer still, because
  // its edit list hides the pictures before the span.
  struct Case {
    const char* name;
    double start, end;
    bool copy;
    media::CutFacts facts;
    std::string fault;
    // Last and defaulted, so rows can leave it out; the loop below then uses `camera`.
    const Media* source = nullptr;  // the camera's MPEG-TS unless given
  } cases[] = {
      {"a copy with 0.08 s of picture and 0.384 s of sound for 0.252 s", 10, 10.252, true, facts(0.08, 0.384),
       "is short of video: asked 0.252000 s, got 0.080000 s"},
      {"an MP4 copy from the key frame before the span may be longer", 10, 10.252, true, facts(0.52, 0.384), "",
       &film},
      {"an MPEG-TS copy that shows the key frame before the span", 10, 10.252, true, facts(0.52, 0.384),
       "is longer than planned in video: asked 0.252000 s, got 0.520000 s"},
      {"an MPEG-TS copy within two frames", 10, 12, true, facts(2.07, 2.01), ""},
      {"an MPEG-TS copy whose sound begins a second early", 10, 12, true, facts(2.0, 3.0),
       "is longer than planned in sound: asked 2.000000 s, got 3.000000 s"},
      {"within one frame is sound", 10, 12, false, facts(1.961, 2.0), ""},
      {"a re-encoded cut whose sound stops early", 10, 12, false, facts(2.0, 1.2),
       "is short of sound: asked 2.000000 s, got 1.200000 s"},
      {"lengths the prober could not tell are not judged", 10, 12, true, facts(-1, -1), ""},
      {"the last span ends with the source", 59, 61, false, facts(1.0, 1.0), ""},
      // Copies of 0.1 s between the camera's key frames.
      {"a copy of 0.1 s without picture, its sound from 0.22 s before the span", 5.5, 5.6, true,
       [&] {
         // The length alone doesn't say that the picture is missing: -1 means unknown and is not
         // judged, so the flag has to be cleared too.
         auto f = facts(-1, 0.32);
         f.hasVideo = false;
         return f;
       }(),
       "holds no video, though the source has video there"},
      {"a copy of 0.1 s whose picture begins at the key frame after the start, 0.22 s after its sound", 5.5, 5.6,
       true,
       [&] {
         // 1.62 - 1.4 = 0.22 s, more than a frame and more than twice the length of the 0.1 s
         // span.
         auto f = facts(0.1, 0.32);
         f.videoStart = 1.62;
         return f;
       }(),
       "starts its video 0.22 s after the asked start"},
      {"a copy of 0.1 s whose streams both begin at the key frame 0.22 s before the span", 5.5, 5.6, true,
       facts(0.32, 0.32), "is longer than planned in video: asked 0.100000 s, got 0.320000 s"},
      {"a copy of 0.1 s whose picture begins 0.286 s after its sound", 4.46, 4.56, true,
       [&] {
         auto f = facts(0.1, 0.1);
         f.videoStart = 1.686;
         return f;
       }(),
       "starts its video 0.29 s after the asked start"},
      {"a copy of 0.06 s whose picture begins 0.07 s after its sound", 5.5, 5.56, true,
       [&] {
         // The gap is 0.07 s in a span of 0.06 s, which is itself shorter than two frames. The
         // expected text measures against the sound and not against the asked start, unlike in the
         // rows for 0.1 s.
         auto f = facts(0.06, 0.06);
         f.videoStart = 1.47;
         return f;
       }(),
       "starts its video 0.07 s after its sound"},
      {"a copy of 0.1 s that holds its span", 5.5, 5.6, true, facts(0.12, 0.12), ""},
      {"a copy of 0.06 s whose sound begins before it", 5.5, 5.56, true, facts(0.08, 0.3),
       "holds 0.30 s of sound for 0.06 s of the span: sound from before its start"},
  };
  for (const auto& c : cases) {
    auto fault = media::CutFault(c.source ? *c.source : camera, c.start, c.end, c.copy, c.facts);
    EXPECT_EQ(fault.value_or(""), c.fault) << c.name;
  }
}

// Recordings whose time line starts after zero (a camera's MPEG-TS, an MP4 or
// MOV file written with an offset), with x264's default key frame interval:
// one key frame in the whole file. Two kept clips of each, joined.
TEST_F(MediaOps, CutsAndJoinsOfMediaThatStartLate) {
  struct Source {
    std::string name;
    double start;  // the prober's start time, about
  } sources[] = {{"late.ts", 2.82}, {"late.mp4", 1.42}, {"late.mov", 1.42}};
  for (const auto& src : sources) {
    // 10 s at 25 frames a second are 250 frames, x264's default limit between key frames, so an
    // input seek to a later start finds no key frame near it.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=10", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
            "aac", "-output_ts_offset", "1.44", p(src.name)});
  }
  for (const auto& src : sources) {
    SCOPED_TRACE(src.name);
    // Clears the clips of the previous source, so the count of "video-" files at the end of the
    // loop covers this source alone.
    clear_run_dir();
    const Media m = probe(p(src.name));
    EXPECT_NEAR(m.info.format.start_time, src.start, 0.05);
    // The whole ten seconds, whatever the start.
    EXPECT_NEAR(m.info.format.duration, 10, 0.1);

    std::vector<std::string> clips;
    for (auto [start, end] : {std::pair{0.0, 3.14}, std::pair{4.94, 7.21}}) {
      double last = 0;
      // The callback keeps the highest fraction so far: however many runs the checked cut needs
      // for one clip, the caller must not see progress fall back or pass 1.
      auto out = media::CheckedRoughCut(m, start, end, [&](double f) {
        EXPECT_GE(f, last);
        EXPECT_LE(f, 1);
        last = f;
      });
      ASSERT_TRUE(out.ok()) << out.error().message();
      auto facts = media::ProbeCut(out.value());
      ASSERT_TRUE(facts.ok()) << facts.error().message();
      EXPECT_TRUE(facts->hasVideo && facts->hasAudio);
      // The finished clip is measured and judged again here, so the test doesn't rely on the
      // checked cut's own word that it passed.
      EXPECT_EQ(media::CutFault(m, start, end, false, facts.value()), std::nullopt);
      clips.push_back(out.value());
    }
    auto joined = media::ConcatSame(m, clips, nullptr);
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    auto j = vmtest::Probe(joined.value());
    // The spans last 3.14 s and 7.21 - 4.94 = 2.27 s, 5.41 s together. Picture and sound are
    // measured separately because the file's duration alone would hide one stream ending early.
    EXPECT_NEAR(j.duration, 3.14 + 2.27, 0.15);
    EXPECT_NEAR(j.videoDuration, 3.14 + 2.27, 0.15);
    EXPECT_NEAR(j.audioDuration, 3.14 + 2.27, 0.15);

    if (src.name != "late.ts") continue;
    // A stream copy of the second span is sound too, copied or re-encoded.
    auto copy = media::CheckedLoselessCut(m, 4.94, 7.21, nullptr);
    ASSERT_TRUE(copy.ok()) << copy.error().message();
    auto copied = vmtest::Probe(copy.value());
    EXPECT_TRUE(copied.hasVideo && copied.hasAudio);
    EXPECT_NEAR(copied.videoDuration, 2.27, 0.15);
    // No clip that failed its check is left behind.
    EXPECT_EQ(run_files("video-").size(), 3u);
  }

  // The rough cut of the MPEG-TS source decodes from the key frame before the
  // start (an input seek there lands between key frames): its picture starts
  // within a frame of its sound and the check finds nothing wrong.
  const Media ts = probe(p("late.ts"));
  // Calls the plain cut and not the checked one, so the verdict below is about this command's own
  // result and can't be rescued by a second attempt.
  auto rough = media::RoughCut(ts, 4.94, 7.21, nullptr);
  ASSERT_TRUE(rough.ok()) << rough.error().message();
  auto facts = media::ProbeCut(rough.value());
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(media::CutFault(ts, 4.94, 7.21, false, facts.value()), std::nullopt);
  EXPECT_TRUE(facts->hasVideo && facts->hasAudio);
  // One frame at 25 a second, plus 2 ms for the rounding of the two start times.
  EXPECT_LE(facts->videoStart - facts->audioStart, 0.04 + 0.002);
}
