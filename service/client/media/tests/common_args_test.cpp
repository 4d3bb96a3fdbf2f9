/*
 * Checks how one shared set of audio or video parameters is derived from a list of media records,
 * and how a sample format and rate are fitted to a codec or encoder. The records are built in
 * memory by the three helpers below, so the tests of the shared sets open no media file. The two
 * table tests feed in plain codec or encoder names, formats and rates. The last test starts ffmpeg
 * by name and compares the encoder table with its help text, so it depends on the installed build.
 */
#include "service/client/media/common_args.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "process/process.hpp"

using namespace vellmark;
using common::Media;

namespace {

// Sets the type, the stream list and the count together, so the record agrees with itself. The
// order here is rate, bit rate, channels, which differs from the order of fields in
// CommonAudioArgs.
Media audio(const std::string& codec, int64_t rate, int64_t bitrate, int64_t channels, const std::string& fmt) {
  Media m;
  m.type = "audio";
  common::AudioStream a;
  a.codec_name = codec;
  a.sample_rate = rate;
  a.bit_rate = bitrate;
  a.channels = channels;
  a.sample_fmt = fmt;
  m.info.audioStreams.push_back(a);
  m.audioCount = 1;
  return m;
}

// The frame rate is a double so that rates such as 29.97 can be given; the defaults cover fields a
// test does not care about.
Media video(const std::string& codec, const std::string& pix, const std::string& ext, double fps = 30,
            int64_t bv = 1000, const std::string& cs = "bt709") {
  Media m;
  m.type = "video";
  common::VideoStream v;
  v.codec_name = codec;
  v.pix_fmt = pix;
  v.fps = fps;
  v.bit_rate = bv;
  v.color_space = cs;
  m.info.videoStreams.push_back(v);
  m.videoCount = 1;
  m.original.ext = ext;
  return m;
}

// Takes the record by value, so the caller's copy stays as it was. Only the stream list is
// borrowed from audio(); the type remains "video".
Media with_audio(Media m, const std::string& codec, int64_t rate, int64_t bitrate, int64_t channels,
                 const std::string& fmt) {
  m.info.audioStreams = audio(codec, rate, bitrate, channels, fmt).info.audioStreams;
  m.audioCount = 1;
  return m;
}

}  // namespace

// Each greatest value is picked on its own: 128000 and 2 channels come from the first record,
// 48000 from the second, so the result equals neither input.
TEST(CommonAudioArgs, MajorityCodecAndGreatestValues) {
  std::vector<Media> list = {audio("aac", 44100, 128000, 2, "fltp"), audio("aac", 48000, 96000, 1, "fltp")};
  auto r = media::ComputeCommonAudioArgs(list);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (media::CommonAudioArgs{"aac", 128000, 2, 48000, "fltp"}));

  std::vector<Media> mp3 = {audio("mp3", 32000, 1, 1, "s16p"), audio("mp3", 32000, 1, 1, "s16p"),
                            audio("mp3", 32000, 1, 1, "s16p")};
  r = media::ComputeCommonAudioArgs(mp3);
  EXPECT_EQ(r->SampleRate, 32000);
  EXPECT_EQ(r->SampleFmt, "s16p");

  // Of equal greatest rates, the first record gives the format; equal counts go to the codec met first.
  std::vector<Media> tie = {audio("flac", 48000, 1, 1, "s16"), audio("mp3", 48000, 1, 1, "s32p")};
  r = media::ComputeCommonAudioArgs(tie);
  EXPECT_EQ(r->CodecName, "flac");
  EXPECT_EQ(r->SampleFmt, "s16");
}

TEST(CommonAudioArgs, Failures) {
  // A single record of the wrong type fails the whole list, even after a valid one.
  std::vector<Media> list = {audio("aac", 1, 1, 1, "fltp"), video("h264", "yuv420p", ".mp4")};
  auto r = media::ComputeCommonAudioArgs(list);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "can't perform compute common audio args on a non-audio media");
  // The type passes the check here, but there is no stream to read, which has its own message.
  Media none;
  none.type = "audio";
  std::vector<Media> l2 = {none};
  EXPECT_EQ(media::ComputeCommonAudioArgs(l2).error().message(), "audio media has no audio streams");
  // An empty list is a success with default values, so ok() alone does not tell that a codec was
  // found.
  auto empty = media::ComputeCommonAudioArgs(std::vector<Media>{});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), media::CommonAudioArgs{});
}

// For aac and mp3 the rate moves to the nearest listed one; flac and opus keep theirs. 46050 lies
// 1950 from both 44100 and 48000, so the order of each list decides the result.
TEST(NormalizeAudioArgs, Table) {
  struct {
    std::string codec, fmt;
    int64_t rate;
    std::string want_fmt;
    int64_t want_rate;
  } cases[] = {
      {"aac", "s16", 46050, "fltp", 48000},   // halfway: the entry stored first (48000)
      {"mp3", "s16", 46050, "fltp", 44100},   // halfway: 44100 is stored first here
      {"aac", "fltp", 0, "fltp", 7350},
      {"mp3", "fltp", 0, "fltp", 8000},
      {"mp3", "s16p", 44100, "s16p", 44100},
      {"mp3", "s32p", 44100, "s32p", 44100},
      {"aac", "s16", 44101, "fltp", 44100},
      {"aac", "s16", 200000, "fltp", 96000},
      {"flac", "s16", 12345, "s16", 12345},
      {"flac", "s32p", 12345, "s32", 12345},
      {"opus", "flt", 48000, "flt", 48000},
  };
  for (const auto& c : cases) {
    auto [fmt, rate] = media::NormalizeAudioArgs(c.codec, c.fmt, c.rate);
    EXPECT_EQ(fmt, c.want_fmt) << c.codec << " " << c.fmt << " " << c.rate;
    EXPECT_EQ(rate, c.want_rate) << c.codec << " " << c.fmt << " " << c.rate;
  }
  // The aac list runs from its highest rate to its lowest; reordering it would change which rate
  // wins a tie.
  EXPECT_EQ(media::aacSampleRates.size(), 13u);
  EXPECT_EQ(media::aacSampleRates.front(), 96000);
  EXPECT_EQ(media::aacSampleRates.back(), 7350);
}

TEST(CommonVideoArgs, MajorityAndTenBitRule) {
  // The extension is that of the first record with the winning codec, hence ".mov" and not ".mp4".
  // The bit rate of 8000 comes from the hevc record although its codec lost, and 29.97 is cut to
  // 29.
  std::vector<Media> list = {video("h264", "yuv420p", ".mov", 29.97, 5000), video("hevc", "yuv420p", ".mkv", 25, 8000),
                             video("h264", "yuv420p", ".mp4", 24, 1000)};
  auto r = media::ComputeCommonVideoArgs(list);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->CodecName, "h264");
  EXPECT_EQ(r->PixFmt, "yuv420p");
  EXPECT_EQ(r->Ext, ".mov");
  EXPECT_EQ(r->FPS, 29);
  EXPECT_EQ(r->BV, 8000);
  EXPECT_EQ(r->ColorSpace, "bt709");
  // Without any audio stream, the audio fields keep their empty or zero values.
  EXPECT_FALSE(r->HasAudio);
  EXPECT_EQ(r->AudioCodecName, "");
  EXPECT_EQ(r->SampleRate, 0);

  // One 10-bit source turns the codec to HEVC; the extension is the first HEVC record's.
  list[2].info.videoStreams[0].pix_fmt = "yuv420p10le";
  r = media::ComputeCommonVideoArgs(list);
  EXPECT_EQ(r->CodecName, "hevc");
  EXPECT_EQ(r->PixFmt, "yuv420p10le");
  EXPECT_EQ(r->Ext, ".mkv");

  // No HEVC record at all: ".mp4".
  list[1].info.videoStreams[0].codec_name = "h264";
  // The third record is still 10-bit from the step above, so the codec stays hevc although each
  // record now says h264.
  r = media::ComputeCommonVideoArgs(list);
  EXPECT_EQ(r->CodecName, "hevc");
  EXPECT_EQ(r->Ext, ".mp4");

  // 59.94 gives 59, which shows that the rate is truncated, not rounded.
  std::vector<Media> fast = {video("vp9", "yuv420p", ".webm", 59.94)};
  EXPECT_EQ(media::ComputeCommonVideoArgs(fast)->FPS, 59);
  EXPECT_EQ(media::ComputeCommonVideoArgs(fast)->Ext, ".webm");
}

TEST(CommonVideoArgs, AudioOfH264IsAAC) {
  // Two of three audio streams are mp3, yet the h264 result asks for aac and its fltp format. The
  // greatest rate, 47000, becomes 48000 (1000 away, against 2900 to 44100). Channels and bit rate
  // come from different records, and the silent fourth one neither fails the list nor clears
  // HasAudio.
  std::vector<Media> list = {
      with_audio(video("h264", "yuv420p", ".mp4"), "mp3", 44100, 128000, 2, "s16p"),
      with_audio(video("h264", "yuv420p", ".mp4"), "mp3", 47000, 192000, 1, "s16p"),
      with_audio(video("h264", "yuv420p", ".mp4"), "aac", 32000, 64000, 6, "fltp"),
      video("h264", "yuv420p", ".mp4"),
  };
  auto r = media::ComputeCommonVideoArgs(list);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->HasAudio);
  EXPECT_EQ(r->AudioCodecName, "aac");
  EXPECT_EQ(r->SampleFmt, "fltp");
  EXPECT_EQ(r->SampleRate, 48000);
  EXPECT_EQ(r->Channels, 6);
  EXPECT_EQ(r->BA, 192000);

  // Other video codecs keep the audio majority.
  std::vector<Media> vp9 = {with_audio(video("vp9", "yuv420p", ".webm"), "opus", 48000, 1, 2, "fltp")};
  EXPECT_EQ(media::ComputeCommonVideoArgs(vp9)->AudioCodecName, "opus");
}

TEST(CommonVideoArgs, FailuresAndEmpty) {
  std::vector<Media> list = {video("h264", "yuv420p", ".mp4"), audio("aac", 1, 1, 1, "fltp")};
  EXPECT_EQ(media::ComputeCommonVideoArgs(list).error().message(),
            "can't perform compute common video args on a non-video media");
  Media v;
  v.type = "video";
  std::vector<Media> l2 = {v};
  EXPECT_EQ(media::ComputeCommonVideoArgs(l2).error().message(), "video media has no video streams");
  auto empty = media::ComputeCommonVideoArgs(std::vector<Media>{});
  ASSERT_TRUE(empty.ok());
  // The ".mp4" fallback applies to an empty list too, so the expected value is not fully default.
  media::CommonVideoArgs want;
  want.Ext = ".mp4";
  EXPECT_EQ(empty.value(), want);
}

TEST(FitSampleFormat, EachEncoderGetsAFormatAndRateItTakes) {
  // Keys are encoder names, and similar ones can differ: opus takes fltp while libopus takes flt.
  // A rate outside an encoder's range goes to its nearest end, as 8000 becomes 16000 for mp2.
  struct {
    std::string encoder, fmt;
    int64_t rate;
    std::string want_fmt;
    int64_t want_rate;
  } cases[] = {
      // 22.05 kHz 16-bit WAV first, 48 kHz AAC after it: PCM with AAC's planar floats.
      {"pcm_s16le", "fltp", 48000, "s16", 48000},
      {"pcm_s16le", "s32p", 44100, "s16", 44100},
      {"pcm_s24le", "s16", 22050, "s32", 22050},
      {"pcm_f32le", "fltp", 48000, "flt", 48000},
      {"pcm_u8", "fltp", 8000, "u8", 8000},
      {"pcm_s16le_planar", "s16", 8000, "s16p", 8000},
      {"flac", "fltp", 48000, "s32", 48000},
      {"flac", "s16p", 48000, "s16", 48000},
      {"alac", "s16", 44100, "s16p", 44100},
      {"alac", "fltp", 44100, "s32p", 44100},
      {"libmp3lame", "s16", 96000, "s16p", 48000},
      {"libvorbis", "s16", 22050, "fltp", 22050},
      {"opus", "s16", 44100, "fltp", 48000},
      {"libopus", "fltp", 44100, "flt", 48000},
      {"ac3", "s16", 22050, "fltp", 32000},
      {"mp2", "fltp", 8000, "s16", 16000},
      {"aac", "s16", 22050, "fltp", 22050},
      {"some_future_encoder", "s16", 1234, "s16", 1234},  // unknown: left as asked
  };
  // Format and rate are fitted by separate calls, neither seeing the other's result.
  for (const auto& c : cases) {
    EXPECT_EQ(media::FitSampleFormat(c.encoder, c.fmt), c.want_fmt) << c.encoder << " " << c.fmt;
    EXPECT_EQ(media::FitSampleRate(c.encoder, c.rate), c.want_rate) << c.encoder << " " << c.rate;
  }
}

TEST(FitSampleFormat, TheTableIsWhatFfmpegSays) {
  // The formats and rates of each listed encoder, as the installed ffmpeg prints them.
  for (const std::string encoder :
       {"aac", "libmp3lame", "flac", "alac", "opus", "libopus", "ac3", "mp2", "pcm_s24le", "pcm_u8"}) {
    auto r = process::run({.argv = {"ffmpeg", "-hide_banner", "-h", "encoder=" + encoder}});
    ASSERT_TRUE(r.ok()) << encoder;
    // Returns the words after the label on its line, or an empty list if ffmpeg prints no such
    // label. The table must then hold an empty list as well.
    auto listed = [&](const std::string& label) {
      std::vector<std::string> words;
      const auto at = r.out.find(label);
      if (at == std::string::npos) return words;
      // With no newline after the label, find gives npos; the count is still huge and substr stops
      // at the end of the text.
      std::istringstream line(r.out.substr(at + label.size(), r.out.find('\n', at) - at - label.size()));
      for (std::string w; line >> w;) words.push_back(w);
      return words;
    };
    const auto want = media::EncoderFormats(encoder);
    // Vectors compare element by element, so the table must keep ffmpeg's order as well as its
    // entries.
    EXPECT_EQ(listed("Supported sample formats:"), want.sampleFmts) << encoder;
    std::vector<std::string> rates;
    for (auto rate : want.sampleRates) rates.push_back(std::to_string(rate));
    EXPECT_EQ(listed("Supported sample rates:"), rates) << encoder;
  }
}
