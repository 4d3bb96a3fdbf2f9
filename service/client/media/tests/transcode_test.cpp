/*
 * Checks the ffmpeg command lines built for transcoding, then runs real ffmpeg and ffprobe on
 * short generated clips and probes what comes out. The suite setup makes one temporary folder,
 * points the settings at its run folder and fills the rest with source clips, so the tests that
 * read a clip depend on it. The argument tests work on hand-made records instead. The table of
 * hardware encoders is shared by the whole process, so a test that swaps it puts the initial one
 * back before going on.
 */
#include "service/client/media/transcode.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "process/process.hpp"
#include "tests/support/vellmark_test.hpp"
#include "service/client/env/hardware.hpp"
#include "service/common/probe.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using common::Media;

namespace {

// Set once by the suite setup, before the first call of p(), which builds its paths on it.
std::string g_dir;

// Makes a small medium; a failure fails the test.
void ffmpeg(const std::vector<std::string>& args) { vmtest::MakeWithFfmpeg(args); }

std::string p(const std::string& rel) { return g_dir + "/" + rel; }

std::string read(const std::string& path) { return vmtest::ReadFile(path); }

// A failed probe marks the test as failed but does not stop it: the caller goes on with an empty
// record.
Media probe(const std::string& path) {
  auto m = common::CreateMedia(path);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return m.ok() ? m.value() : Media{};
}

// The arguments after the last occurrence of `opt`.
std::string after(const std::vector<std::string>& args, const std::string& opt) {
  // The index is that of the value, one past the option, and stops at 1, so args[i - 1] stays in
  // range even for an empty list. With {"-r", "30"} it starts at 1, finds "-r" at 0 and gives
  // "30".
  for (size_t i = args.size(); i-- > 1;) {
    if (args[i - 1] == opt) return args[i];
  }
  // No expected value looks like this, so a missing option fails the comparison and shows up
  // plainly in its message.
  return "<none>";
}

class Transcode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the folder's real name over the X's, so it needs a buffer it may change.
    std::string tmpl = (stdfs::temp_directory_path() / "transcode-test-XXXXXX").string();
    g_dir = ::mkdtemp(tmpl.data());
    // Outputs go to a folder of their own, apart from the source clips, so a test can tell where a
    // result was written.
    stdfs::create_directories(p("run"));
    ::setenv("tempDirPath", p("run").c_str(), 1);
    ::setenv("ffprobePath", "ffprobe", 1);
    ::setenv("ffmpegPath", "ffmpeg", 1);
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.6", "-f", "lavfi", "-i",
            "sine=duration=0.6:sample_rate=22050", "-shortest", "-c:v", "libvpx-vp9", "-c:a", "libvorbis",
            p("clip.webm")});
    // PCM sound, which MOV takes and MP4 refuses, so the sound has to change codec on the way to
    // MP4.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.5", "-f", "lavfi", "-i", "sine=duration=0.5",
            "-shortest", "-c:v", "mpeg4", "-c:a", "pcm_s16le", p("clip.mov")});
    // The .aac ending makes ffmpeg write a bare AAC stream, the format FixAAC asks for.
    ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5:sample_rate=44100", "-c:a", "aac", p("talk.aac")});
    stdfs::create_directories(p("other"));
    // Same file name as the clip above but 0.7 s instead of 0.5 s, so a mix-up of the two shows in
    // the length.
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=200:duration=0.7:sample_rate=44100", "-c:a", "aac",
            p("other/talk.aac")});
    ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5:sample_rate=32000", "-ac", "2", "-c:a", "pcm_s16le",
            p("tone.wav")});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    stdfs::remove_all(g_dir, ec);
  }
};

}  // namespace

// The settings and the record are carried from block to block, each changing only some fields, so
// the order matters: sound, once switched on, stays on to the end.
TEST_F(Transcode, VideoArgumentsFollowTheSettings) {
  Media m;
  m.type = "video";
  // The path is absolute, so the dash that opens the file name does not make it look like an
  // option, and it is expected unchanged.
  m.original.absPath = "/in/-odd.mp4";
  common::VideoStream vs;
  vs.bit_rate = 1234;
  m.info.videoStreams.push_back(vs);
  media::CommonVideoArgs v;
  // The common bit rate, 999, differs from the record's 1234, so the later check can tell which of
  // them was used.
  v.Ext = ".mp4", v.CodecName = "h264", v.PixFmt = "yuv420p", v.FPS = 30, v.BV = 999;
  auto args = media::transcodeVideoArgs(m, v, "/run/transcode-1.mp4");
  // The whole list is compared, order included. No sound is set, hence -an, and the stream has no
  // picture size yet, so no padding joins the fps filter.
  EXPECT_EQ(args, (std::vector<std::string>{"-i", "/in/-odd.mp4", "-fps_mode", "cfr", "-vf", "fps=30", "-c:v", "libx264",
                                            "-crf", "17", "-video_track_timescale", "90000", "-r", "30", "-an",
                                            "/run/transcode-1.mp4", "-y"}));

  // An encoder without a quality group carries the record's own bit rate, not the common one.
  env::CodecGPUTable table = env::InitialCodecGPUMap();
  table["h264"] = std::make_shared<const env::BrandModel>(env::BrandModel{"apple", "test"});
  env::SetCodecGPUMapForTest(table);
  args = media::transcodeVideoArgs(m, v, "/run/out.mp4");
  env::SetCodecGPUMapForTest(env::InitialCodecGPUMap());
  EXPECT_EQ(after(args, "-c:v"), "h264_videotoolbox");
  EXPECT_EQ(after(args, "-b:v"), "1234");

  // Audio: the settings' codec, unless the container refuses it.
  v.HasAudio = true, v.AudioCodecName = "aac", v.SampleFmt = "fltp", v.SampleRate = 48000, v.Channels = 2,
  v.BA = 128000;
  args = media::transcodeVideoArgs(m, v, "/run/out.mp4");
  // Taking the last twelve arguments of a shorter list would step before its beginning, so the
  // test stops here instead.
  ASSERT_GE(args.size(), 12u);
  std::vector<std::string> tail(args.end() - 12, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-c:a", "aac", "-ac", "2", "-ar", "48000", "-sample_fmt", "fltp", "-b:a",
                                            "128000", "/run/out.mp4", "-y"}));

  v.Ext = ".mov", v.CodecName = "mpeg4", v.AudioCodecName = "pcm_s16le", v.SampleFmt = "s16", v.SampleRate = 44100;
  args = media::transcodeVideoArgs(m, v, "/run/out.mov");
  EXPECT_EQ(after(args, "-c:a"), "pcm_s16le");  // MOV takes PCM
  v.Ext = ".avi";
  EXPECT_EQ(media::transcodeVideoExt(v), ".mp4");
  // The sound is fitted to the container worked out from the settings; the ending of the output
  // path given here plays no part.
  args = media::transcodeVideoArgs(m, v, "/run/out.mp4");
  EXPECT_EQ(after(args, "-c:a"), "aac");  // MP4 refuses PCM: AAC with its own format and rate
  EXPECT_EQ(after(args, "-sample_fmt"), "fltp");
  EXPECT_EQ(after(args, "-ar"), "44100");

  // A WebM output (an encoder that WebM takes) with audio WebM refuses: Opus at its own rates.
  table = env::InitialCodecGPUMap();
  table["vp9"] = std::make_shared<const env::BrandModel>(env::BrandModel{"intel", "test"});
  env::SetCodecGPUMapForTest(table);
  v.Ext = ".webm", v.CodecName = "vp9", v.AudioCodecName = "aac", v.SampleFmt = "fltp", v.SampleRate = 44100;
  EXPECT_EQ(media::transcodeVideoExt(v), ".webm");
  args = media::transcodeVideoArgs(m, v, "/run/out.webm");
  env::SetCodecGPUMapForTest(env::InitialCodecGPUMap());
  EXPECT_EQ(after(args, "-c:v"), "vp9_qsv");
  EXPECT_EQ(after(args, "-c:a"), "libopus");
  EXPECT_EQ(after(args, "-sample_fmt"), "flt");
  // Of Opus's rates, 48000 is 3900 away from 44100 and 24000 is 20100 away.
  EXPECT_EQ(after(args, "-ar"), "48000");

  v.Ext = ".webm", v.CodecName = "vp9", v.AudioCodecName = "vorbis", v.SampleFmt = "fltp";
  EXPECT_EQ(media::transcodeVideoExt(v), ".mp4");  // libx264 cannot go into WebM
  args = media::transcodeVideoArgs(m, v, "/run/out.mp4");
  EXPECT_EQ(after(args, "-c:a"), "libvorbis");

  // The MP2 sound of an MPEG-2 recording (decoded as planar floats) is written as 16-bit samples.
  v.Ext = ".mts", v.CodecName = "mpeg2video", v.AudioCodecName = "mp2", v.SampleFmt = "fltp", v.SampleRate = 48000;
  args = media::transcodeVideoArgs(m, v, "/run/out.mp4");
  EXPECT_EQ(after(args, "-c:a"), "mp2");
  EXPECT_EQ(after(args, "-sample_fmt"), "s16");
  EXPECT_EQ(after(args, "-ar"), "48000");

  // A picture of an odd height gains one line for the 4:2:0 encoder.
  EXPECT_EQ(after(args, "-vf"), "fps=30");
  // 405 lines become ceil(405 / 2) * 2 = 406, while the width of 720 is even and stays.
  m.info.videoStreams[0].width = 720, m.info.videoStreams[0].height = 405;
  args = media::transcodeVideoArgs(m, v, "/run/out.mp4");
  EXPECT_EQ(after(args, "-vf"), "fps=30,pad=ceil(iw/2)*2:ceil(ih/2)*2");
}

// These records name no file, so getting these exact messages shows that the refusal comes before
// ffmpeg is run.
TEST_F(Transcode, KindAndFormatChecksComeFirst) {
  Media video;
  video.type = "video";
  media::CommonAudioArgs a;
  EXPECT_EQ(media::TranscodeAudio(video, a, nullptr).error().message(),
            "can't perform audio transcode on a non-audio media");
  Media audio;
  audio.type = "audio";
  EXPECT_EQ(media::TranscodeVideo(audio, media::CommonVideoArgs{}, nullptr).error().message(),
            "can't perform video transcode on a non-video media");
  audio.info.format.format_name = "mp3";
  EXPECT_EQ(media::FixAAC(audio, nullptr)->message(), "can't perform aac fix on a non-aac media");
  // With the format now right, the next check answers: the record still has no audio stream to
  // take settings from.
  audio.info.format.format_name = "aac";
  EXPECT_EQ(media::FixAAC(audio, nullptr)->message(), "fixing aac but no audio streams found in the media");
}

TEST_F(Transcode, WebMVideoWithVorbisBecomesAnMP4) {
  Media m = probe(p("clip.webm"));
  std::vector<Media> list = {m};
  auto v = media::ComputeCommonVideoArgs(list);
  ASSERT_TRUE(v.ok());
  std::vector<double> seen;
  auto out = media::TranscodeVideo(m, v.value(), [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The settings come from a WebM clip, but its VP9 picture is written as H.264, which WebM does
  // not hold.
  EXPECT_EQ(stdfs::path(out.value()).extension(), ".mp4");
  EXPECT_EQ(stdfs::path(out.value()).parent_path(), p("run"));
  ASSERT_FALSE(seen.empty());
  // The closing 1 is sent after ffmpeg has ended well, so it must be the last value seen.
  EXPECT_EQ(seen.back(), 1);
  Media t = probe(out.value());
  ASSERT_EQ(t.info.videoStreams.size(), 1u);
  EXPECT_EQ(t.info.videoStreams[0].codec_name, "h264");
  EXPECT_EQ(t.info.videoStreams[0].time_scale, 90000);
  ASSERT_EQ(t.info.audioStreams.size(), 1u);
  EXPECT_EQ(t.info.audioStreams[0].codec_name, "vorbis");
}

TEST_F(Transcode, PCMInAnMP4BecomesAAC) {
  Media m = probe(p("clip.mov"));
  m.original.ext = ".avi";  // ask for a container that refuses PCM
  std::vector<Media> list = {m};
  auto v = media::ComputeCommonVideoArgs(list);
  ASSERT_TRUE(v.ok());
  auto out = media::TranscodeVideo(m, v.value(), nullptr);
  ASSERT_TRUE(out.ok()) << out.error().message();
  Media t = probe(out.value());
  EXPECT_EQ(stdfs::path(out.value()).extension(), ".mp4");
  ASSERT_EQ(t.info.audioStreams.size(), 1u);
  EXPECT_EQ(t.info.audioStreams[0].codec_name, "aac");
  EXPECT_EQ(t.info.videoStreams[0].fps, 25);
}

TEST_F(Transcode, AudioToCommonSettings) {
  Media wav = probe(p("tone.wav"));
  Media aac = probe(p("talk.aac"));
  // AAC stands twice against one WAV, and the common codec comes out as AAC.
  std::vector<Media> list = {aac, wav, aac};
  auto a = media::ComputeCommonAudioArgs(list);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->CodecName, "aac");
  auto out = media::TranscodeAudio(wav, a.value(), nullptr);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(stdfs::path(out.value()).extension(), ".m4a");
  Media t = probe(out.value());
  EXPECT_EQ(t.info.audioStreams[0].codec_name, "aac");
  // The rate is that of the AAC clip (the WAV has 32000) and the two channels are those of the
  // WAV, so the settings mix values of several records.
  EXPECT_EQ(t.info.audioStreams[0].sample_rate, 44100);
  EXPECT_EQ(t.info.audioStreams[0].channels, 2);

  // PCM settings keep PCM in a WAV file.
  media::CommonAudioArgs pcm{"pcm_s16le", 512000, 1, 16000, "s16"};
  out = media::TranscodeAudio(aac, pcm, nullptr);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(stdfs::path(out.value()).extension(), ".wav");
  EXPECT_EQ(probe(out.value()).info.audioStreams[0].sample_rate, 16000);
}

TEST_F(Transcode, FixAACKeepsSameNamedSourcesApart) {
  // The source's bytes are kept to show at the end that the fix only read it.
  const std::string before = read(p("talk.aac"));
  Media first = probe(p("talk.aac"));
  Media second = probe(p("other/talk.aac"));
  const std::string id = first.id;
  const std::string old_sum = first.infoSum;
  ASSERT_EQ(first.info.format.format_name, "aac");
  std::vector<double> seen;
  ASSERT_FALSE(media::FixAAC(first, [&](double f) { seen.push_back(f); }));
  ASSERT_FALSE(media::FixAAC(second, nullptr));
  // The id names the record, not the file, so it outlives the change of file, while the sum of the
  // stream information does not.
  EXPECT_EQ(first.id, id);
  EXPECT_NE(first.infoSum, old_sum);
  EXPECT_NE(first.info.format.format_name, "aac");
  EXPECT_EQ(first.original.base, "talk.m4a");
  EXPECT_EQ(second.original.base, "talk.m4a");
  // Both copies are called talk.m4a and differ only by the folder, named after each record's id.
  EXPECT_NE(first.original.absPath, second.original.absPath);
  EXPECT_EQ(first.original.dir, p("run/" + id));
  EXPECT_TRUE(stdfs::exists(first.original.absPath));
  EXPECT_TRUE(stdfs::exists(second.original.absPath));
  EXPECT_NEAR(second.info.format.duration, 0.7, 0.1);  // not overwritten by the first
  EXPECT_EQ(read(p("talk.aac")), before);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1);
}
