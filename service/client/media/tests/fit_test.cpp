/*
 * Checks how an output's extension and sound settings are adapted to what the container can hold:
 * fitVideoExt may replace the extension, while fitAudio keeps the extension and may replace the
 * codec.
 */
#include "service/client/media/fit.hpp"

#include <gtest/gtest.h>

using namespace vellmark;

// The encoder's name decides, not the codec's, so hardware variants such as vp9_qsv count as well.
// A .webm with an encoder of another family becomes .mp4; .mov and .mp4 stay.
TEST(FitVideoExt, WebMOnlyForItsOwnCodecs) {
  EXPECT_EQ(media::fitVideoExt(".webm", "libx264"), ".mp4");
  EXPECT_EQ(media::fitVideoExt(".webm", "h264_nvenc"), ".mp4");
  EXPECT_EQ(media::fitVideoExt(".webm", "libx265"), ".mp4");
  EXPECT_EQ(media::fitVideoExt(".webm", "vp9_qsv"), ".webm");
  EXPECT_EQ(media::fitVideoExt(".webm", "av1_nvenc"), ".webm");
  EXPECT_EQ(media::fitVideoExt(".mov", "libx264"), ".mov");
  EXPECT_EQ(media::fitVideoExt(".mp4", "av1_amf"), ".mp4");
}

TEST(FitAudio, KeepsWhatTheContainerTakesElseAAC) {
  struct {
    std::string codec, fmt;
    int64_t rate;
    std::string ext;
    std::string want_codec, want_fmt;
    int64_t want_rate;
    std::vector<std::string> want_args;
  } cases[] = {
      {"aac", "fltp", 44100, ".mp4", "aac", "fltp", 44100, {"-c:a", "aac"}},
      {"mp3", "s16p", 44100, ".mp4", "mp3", "s16p", 44100, {"-c:a", "libmp3lame"}},
      {"vorbis", "fltp", 44100, ".mp4", "vorbis", "fltp", 44100, {"-c:a", "libvorbis"}},
      {"opus", "fltp", 48000, ".webm", "opus", "fltp", 48000, {"-c:a", "opus", "-strict", "-2"}},
      {"opus", "fltp", 48000, ".mov", "aac", "fltp", 48000, {"-c:a", "aac"}},
      {"pcm_s16le", "s16", 44100, ".mov", "pcm_s16le", "s16", 44100, {"-c:a", "pcm_s16le"}},
      {"pcm_s16le", "s16", 44100, ".mp4", "aac", "fltp", 44100, {"-c:a", "aac"}},
      {"wmav2", "fltp", 44100, ".mp4", "aac", "fltp", 44100, {"-c:a", "aac"}},
      {"flac", "s16", 44100, ".mp4", "aac", "fltp", 44100, {"-c:a", "aac"}},
      {"flac", "s16", 44100, ".mkv", "flac", "s16", 44100, {"-c:a", "flac"}},
      {"wmapro", "fltp", 47000, ".mkv", "aac", "fltp", 48000, {"-c:a", "aac"}},  // no encoder at all
      {"aac", "fltp", 48000, ".webm", "aac", "fltp", 48000, {"-c:a", "aac"}},
  };
  // A kept codec keeps its format and rate. The fallback is AAC in fltp, with the rate moved where
  // needed: 47000 becomes 48000, while 44100 stays.
  for (const auto& c : cases) {
    auto fit = media::fitAudio(c.codec, c.fmt, c.rate, c.ext);
    EXPECT_EQ(fit.codec, c.want_codec) << c.codec << " " << c.ext;
    EXPECT_EQ(fit.sampleFmt, c.want_fmt) << c.codec << " " << c.ext;
    EXPECT_EQ(fit.sampleRate, c.want_rate) << c.codec << " " << c.ext;
    // The encoder's name can differ from the codec's, as libmp3lame does for mp3. FFmpeg's own
    // opus encoder is experimental and needs -strict -2.
    EXPECT_EQ(fit.args, c.want_args) << c.codec << " " << c.ext;
  }
}
