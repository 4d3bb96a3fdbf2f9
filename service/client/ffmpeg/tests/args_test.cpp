/*
 * Pins the ffmpeg argument groups chosen for a source: video encoder, hardware decoding, quality
 * and tag by adapter brand and codec, audio encoder and extension by codec and copy request, and
 * the even-size padding filter. The video tests first install a table from codec keys to adapters,
 * then call GetVideoArgsHW, which answers from that table. The table is shared by the whole
 * process, so a fixture puts the initial one back after each of them. InSourceContainer and
 * FitAudioToContainer are tested as second steps that take the groups of a first call and adapt
 * them to a container.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/client/env/hardware.hpp"
#include "service/client/ffmpeg/args.hpp"

using namespace vellmark;
using namespace vellmark::ffmpeg;
using V = std::vector<std::string>;

namespace {

// Every key at one adapter of `brand`.
void all_keys(const std::string& brand) {
  // The adapter record is shared by all entries, so the outcome of a case cannot depend on which
  // key the lookup picks for its codec.
  auto gpu = std::make_shared<const env::BrandModel>(env::BrandModel{brand, "test adapter"});
  env::CodecGPUTable t;
  for (auto key : env::kCodecKeys) t.emplace(std::string(key), gpu);
  env::SetCodecGPUMapForTest(t);
}

// Tests that replace the codec table belong in this fixture: without the reset in TearDown, the
// last brand installed would decide the encoders of whatever test runs next in the process.
class VideoArgs : public ::testing::Test {
 protected:
  void TearDown() override { env::SetCodecGPUMapForTest(env::InitialCodecGPUMap()); }
};

// Expected where the encoder is given no quality arguments at all, as with av1_qsv, vp9_qsv and
// the VideoToolbox encoders.
const V kNoQ{};
const V kCrf{"-crf", "17"};
const V kNvQ{"-rc", "constqp", "-qp", "17"};
const V kAmdQ{"-qp_p", "17", "-qp_i", "17", "-rc", "cqp"};
// A range instead of one fixed value: each of the I, P and B frame types may move between 14 and
// 17.
const V kQsvQ{"-min_qp_i", "14", "-max_qp_i", "17", "-min_qp_p", "14", "-max_qp_p", "17", "-min_qp_b", "14",
              "-max_qp_b", "17"};
const V kCuda{"-hwaccel", "cuda"};
// The MP4 sample entry for HEVC that Apple's players accept. In the encoder table below it is
// expected in the rows that end at an HEVC encoder and in no others, whatever codec the source
// had.
const V kTag{"-tag:v", "hvc1"};

}  // namespace

// The encoder follows from brand, source codec and bit depth together. With "nvidia", "prores" in
// yuv422p10le gives hevc_nvenc, while "vp9" in 8 bits gives h264_nvenc. With "apple", 10-bit
// bt2020nc from an HEVC source goes to libx265, but the same picture format from an H.264 source
// stays on hevc_videotoolbox, so colour space alone does not decide.
TEST_F(VideoArgs, EncoderByBrandAndKey) {
  struct Case {
    const char* brand;
    const char* codec;
    const char* pix_fmt;
    const char* color_space;
    const char* encoder;
    // Whole groups with flag and value as separate elements. An empty vector demands that the
    // group is absent; it does not mean that the group goes unchecked.
    V hw, quality, tag;
  } cases[] = {
      // no able adapter
      {"none", "h264", "yuv420p", "bt709", "libx264", {}, kCrf, {}},
      {"none", "hevc", "yuv420p", "bt709", "libx265", {}, kCrf, kTag},
      {"none", "h264", "yuv420p10le", "bt709", "libx265", {}, kCrf, kTag},  // 10-bit: HEVC whatever the codec
      {"none", "av1", "yuv420p", "", "libx264", {}, kCrf, {}},
      {"none", "vp9", "yuv420p", "", "libx264", {}, kCrf, {}},
      {"none", "mpeg4", "yuv420p", "", "libx264", {}, kCrf, {}},
      {"moore", "hevc", "yuv420p", "", "libx265", {}, kCrf, kTag},
      {"", "h264", "yuv420p", "", "libx264", {}, kCrf, {}},
      // NVIDIA
      {"nvidia", "h264", "yuv420p", "", "h264_nvenc", kCuda, kNvQ, {}},
      {"nvidia", "hevc", "yuv420p", "", "hevc_nvenc", kCuda, kNvQ, kTag},
      {"nvidia", "prores", "yuv422p10le", "", "hevc_nvenc", kCuda, kNvQ, kTag},
      {"nvidia", "av1", "yuv420p", "", "av1_nvenc", kCuda, kNvQ, {}},
      {"nvidia", "vp9", "yuv420p", "", "h264_nvenc", kCuda, kNvQ, {}},
      // AMD
      {"amd", "h264", "yuv420p", "", "h264_amf", {}, kAmdQ, {}},
      {"amd", "hevc", "yuv420p10le", "", "hevc_amf", {}, kAmdQ, kTag},
      {"amd", "av1", "yuv420p", "", "av1_amf", {}, kAmdQ, {}},
      {"amd", "vp9", "yuv420p", "", "h264_amf", {}, kAmdQ, {}},
      // Intel
      {"intel", "h264", "yuv420p", "", "h264_qsv", {}, kQsvQ, {}},
      {"intel", "hevc", "yuv420p", "", "hevc_qsv", {}, kQsvQ, kTag},
      {"intel", "av1", "yuv420p", "", "av1_qsv", {}, kNoQ, {}},
      {"intel", "vp9", "yuv420p", "", "vp9_qsv", {}, kNoQ, {}},
      // Apple
      {"apple", "h264", "yuv420p", "", "h264_videotoolbox", {}, kNoQ, {}},
      {"apple", "hevc", "yuv420p", "bt709", "hevc_videotoolbox", {}, kNoQ, kTag},
      {"apple", "hevc", "yuv420p10le", "bt2020nc", "libx265", {}, kNoQ, kTag},
      {"apple", "hevc", "yuv420p10le", "bt709", "hevc_videotoolbox", {}, kNoQ, kTag},
      {"apple", "h264", "yuv420p10le", "bt2020nc", "hevc_videotoolbox", {}, kNoQ, kTag},
      {"apple", "av1", "yuv420p", "", "h264_videotoolbox", {}, kNoQ, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.brand) + " " + c.codec + " " + c.pix_fmt + " " + c.color_space);
    // The table has to be in place before the call below, and it replaces the one of the previous
    // row completely.
    all_keys(c.brand);
    auto r = GetVideoArgsHW(".mp4", c.codec, c.pix_fmt, c.color_space);
    EXPECT_EQ(r.ext, ".mp4");
    EXPECT_EQ(r.cv, (V{"-c:v", c.encoder}));
    EXPECT_EQ(r.hw, c.hw);
    EXPECT_EQ(r.quality, c.quality);
    EXPECT_EQ(r.tagv, c.tag);
  }
}

TEST_F(VideoArgs, KeysAreLookedUpOneByOne) {
  // NVIDIA encodes H.264 only; HEVC falls back to software.
  auto nv = std::make_shared<const env::BrandModel>(env::BrandModel{"nvidia", "n"});
  // Starting from the initial table leaves the other keys as they are, so the H.264 entry is the
  // one difference the assertions can be seeing.
  auto t = env::InitialCodecGPUMap();
  t["h264"] = nv;
  env::SetCodecGPUMapForTest(t);
  EXPECT_EQ(GetVideoArgsHW(".mp4", "h264", "yuv420p", "").cv, (V{"-c:v", "h264_nvenc"}));
  auto hevc = GetVideoArgsHW(".mp4", "hevc", "yuv420p", "");
  EXPECT_EQ(hevc.cv, (V{"-c:v", "libx265"}));
  // Hardware decoding goes with the chosen encoder, not with the presence of an adapter: the table
  // does hold an NVIDIA entry here, yet no "-hwaccel" may appear.
  EXPECT_TRUE(hevc.hw.empty());

  // A table without the key counts as an empty brand: software.
  env::SetCodecGPUMapForTest({});
  EXPECT_EQ(GetVideoArgsHW(".mp4", "hevc", "yuv420p", "").cv, (V{"-c:v", "libx265"}));
}

// The extension depends on the encoder that was picked, not on the source codec alone. VP9 in
// ".webm" stays ".webm" with "intel", where vp9_qsv is used, and becomes ".mp4" with "nvidia",
// where the encoder is h264_nvenc. The ".MOV" row shows that the comparison is case-sensitive.
TEST_F(VideoArgs, OutputExtensionFollowsTheContainerThatTakesTheCodec) {
  struct Case {
    const char* brand;
    const char* ext;
    const char* codec;
    const char* out;
  } cases[] = {
      {"none", ".mov", "h264", ".mov"},    {"none", ".MOV", "h264", ".mp4"},   {"none", ".mkv", "h264", ".mp4"},
      {"none", ".mp4", "hevc", ".mp4"},    {"none", ".mov", "hevc", ".mov"},   {"none", "", "h264", ".mp4"},
      // software H.264 cannot go into WebM
      {"none", ".webm", "vp9", ".mp4"},    {"none", ".webm", "av1", ".mp4"},
      // hardware AV1/VP9 can; neither goes into .mov
      {"intel", ".webm", "vp9", ".webm"},  {"nvidia", ".webm", "av1", ".webm"}, {"nvidia", ".webm", "vp9", ".mp4"},
      {"intel", ".mov", "av1", ".mp4"},    {"intel", ".mov", "vp9", ".mp4"},   {"apple", ".webm", "vp9", ".mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.brand) + " " + c.ext + " " + c.codec);
    all_keys(c.brand);
    EXPECT_EQ(GetVideoArgsHW(c.ext, c.codec, "yuv420p", "").ext, c.out);
  }
}

TEST(AudioArgs, CodecTable) {
  struct Case {
    const char* codec;
    // A request, not a promise: mp3, flac and the big-endian PCM rows expect an encoder even when
    // this is true. The big-endian samples become little-endian because that is the order WAV
    // stores.
    bool copy;
    const char* ext;
    V ca, aq, strict, sample_fmt, profile;
  } cases[] = {
      {"aac", false, ".m4a", {"-c:a", "aac"}, {}, {}, {}, {"-profile:a", "aac_low"}},
      {"aac", true, ".m4a", {"-c:a", "copy"}, {}, {}, {}, {}},
      {"mp3", true, ".mp3", {"-c:a", "libmp3lame"}, {"-aq", "0"}, {}, {}, {}},
      {"mp3", false, ".mp3", {"-c:a", "libmp3lame"}, {"-aq", "0"}, {}, {}, {}},
      {"alac", false, ".m4a", {"-c:a", "alac"}, {}, {}, {"-sample_fmt", "s32p"}, {}},
      {"alac", true, ".m4a", {"-c:a", "copy"}, {}, {}, {}, {}},
      {"flac", true, ".flac", {"-c:a", "flac"}, {}, {}, {}, {}},
      {"flac", false, ".flac", {"-c:a", "flac"}, {}, {}, {}, {}},
      {"opus", true, ".opus", {"-c:a", "copy"}, {}, {"-strict", "-2"}, {}, {}},
      {"opus", false, ".opus", {"-c:a", "opus"}, {}, {"-strict", "-2"}, {}, {}},
      {"pcm_s16be", true, ".wav", {"-c:a", "pcm_s16le"}, {}, {}, {}, {}},
      {"pcm_s24be", false, ".wav", {"-c:a", "pcm_s24le"}, {}, {}, {}, {}},
      {"ac3", true, ".ac3", {"-c:a", "copy"}, {}, {}, {}, {}},
      {"ac3", false, ".ac3", {"-c:a", "ac3"}, {}, {}, {}, {}},
      {"pcm_s16le", false, ".wav", {"-c:a", "pcm_s16le"}, {}, {}, {}, {}},
      {"wmav2", true, ".wma", {"-c:a", "copy"}, {}, {}, {}, {}},
      {"vorbis", true, ".ogg", {"-c:a", "copy"}, {}, {}, {}, {}},
      // re-encoding where ffmpeg has no encoder of the codec's name
      {"vorbis", false, ".ogg", {"-c:a", "libvorbis"}, {}, {}, {}, {}},
      {"wmapro", false, ".m4a", {"-c:a", "aac"}, {}, {}, {}, {"-profile:a", "aac_low"}},
      {"wmapro", true, ".wmapro", {"-c:a", "copy"}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + (c.copy ? " copy" : " encode"));
    // The same sample format goes into every row but shows up in the alac encode row alone, and
    // the text "ignored" must not turn up in any compared group.
    auto a = getAudioCLIArgs(c.codec, "s32p", "ignored", c.copy);
    EXPECT_EQ(a.Ext, c.ext);
    EXPECT_EQ(a.CA, c.ca);
    EXPECT_EQ(a.AQ, c.aq);
    EXPECT_EQ(a.Strict, c.strict);
    EXPECT_EQ(a.SampleFmt, c.sample_fmt);
    EXPECT_EQ(a.Profile, c.profile);
  }
}

// The source's container is restored only when its file ending and its detected format agree. An
// H.264 source in ".mkv" first gets ".mp4" from GetVideoArgsHW and is then turned back to ".mkv".
// ".webm" carries the same format name as ".mkv", so the ending is what keeps it at ".mp4".
TEST_F(VideoArgs, AReencodeKeepsTheSourcesContainerWhereItHoldsThePicture) {
  struct Case {
    const char* brand;
    const char* ext;
    const char* format;
    const char* codec;
    const char* out;
    bool tagged;  // "-tag:v hvc1" kept
  } cases[] = {
      {"none", ".mkv", "matroska,webm", "h264", ".mkv", false},
      {"none", ".mkv", "matroska,webm", "hevc", ".mkv", false},  // the MP4 tag goes
      {"nvidia", ".mkv", "matroska,webm", "av1", ".mkv", false},
      {"none", ".mts", "mpegts", "h264", ".mts", false},
      {"none", ".m2ts", "mpegts", "hevc", ".m2ts", false},
      {"none", ".ts", "mpegts", "mpeg2video", ".ts", false},
      {"none", ".m2t", "mpegts", "h264", ".m2t", false},
      // MPEG-TS holds no AV1 from the hardware encoder: the encoder's own container
      {"nvidia", ".ts", "mpegts", "av1", ".mp4", false},
      // an ending that does not match the file's kind changes nothing
      {"none", ".mkv", "mpegts", "h264", ".mp4", false},
      {"none", ".mts", "matroska,webm", "h264", ".mp4", false},
      // the others keep the encoder's choice
      {"none", ".mp4", "mov,mp4,m4a,3gp,3g2,mj2", "hevc", ".mp4", true},
      {"none", ".mov", "mov,mp4,m4a,3gp,3g2,mj2", "h264", ".mov", false},
      {"none", ".webm", "matroska,webm", "vp9", ".mp4", false},
      {"none", ".avi", "avi", "h264", ".mp4", false},
      {"none", "", "mpegts", "h264", ".mp4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.brand) + " " + c.ext + " " + c.format + " " + c.codec);
    all_keys(c.brand);
    const auto hw = GetVideoArgsHW(c.ext, c.codec, "yuv420p", "");
    const auto kept = InSourceContainer(hw, c.ext, c.format);
    EXPECT_EQ(kept.ext, c.out);
    // The container step may change the extension and drop the tag, but the encoder and its
    // quality settings have to come through untouched.
    EXPECT_EQ(kept.cv, hw.cv);
    EXPECT_EQ(kept.quality, hw.quality);
    EXPECT_EQ(kept.tagv, c.tagged ? kTag : V{});
  }
}

// wmav1 is expected under its own name with a dot in front, unlike wmav2 with ".wma"; the same
// form appears as ".wmapro" in the codec table above.
TEST(AudioArgs, InferredExtensions) {
  struct Case {
    const char* codec;
    const char* ext;
  } cases[] = {{"aac", ".m4a"},           {"alac", ".m4a"},  {"pcm_s16le", ".wav"}, {"adpcm_ima_wav", ".wav"},
               {"wmav2", ".wma"},         {"vorbis", ".ogg"}, {"mp3", ".mp3"},       {"flac", ".flac"},
               {"opus", ".opus"},         {"ac3", ".ac3"},    {"wmav1", ".wmav1"}};
  for (const auto& c : cases) EXPECT_EQ(InferAudioExt(c.codec), c.ext) << c.codec;
}

// The codec is passed beside the groups because a copied stream's group just reads "-c:a copy" and
// does not name it. The answer differs by container for the same sound: PCM is replaced in ".mp4"
// and ".mts" but kept in ".mov" and ".mkv", while Opus is kept in ".mp4" and replaced in ".mov".
TEST(AudioArgs, ContainersThatRefuseACodecGetAAC) {
  struct Case {
    const char* codec;
    bool copy;
    const char* container;
    bool to_aac;
  } cases[] = {
      {"pcm_s16le", true, ".mp4", true},  {"pcm_s16be", false, ".mp4", true}, {"wmav2", true, ".mp4", true},
      {"flac", false, ".mp4", true},      {"adpcm_ms", true, ".mp4", true},   {"pcm_s16le", true, ".mov", false},
      {"wmav2", true, ".mov", false},     {"opus", true, ".mov", true},       {"flac", true, ".mov", true},
      {"opus", true, ".mp4", false},      {"mp3", true, ".mp4", false},       {"aac", true, ".mp4", false},
      {"alac", false, ".mov", false},     {"vorbis", false, ".mp4", false},
      {"opus", true, ".webm", false},     {"vorbis", false, ".webm", false},
      // a camera's sound stays in its MPEG-TS; what MPEG-TS does not carry becomes AAC
      {"ac3", true, ".mts", false},       {"aac", true, ".m2ts", false},      {"mp2", true, ".ts", false},
      {"eac3", true, ".mts", false},      {"pcm_s16le", true, ".mts", true},  {"opus", true, ".ts", true},
      {"flac", true, ".m2ts", true},
      // Matroska carries them all
      {"pcm_s16le", true, ".mkv", false}, {"opus", true, ".mkv", false},     {"flac", true, ".mkv", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " into " + c.container);
    auto base = getAudioCLIArgs(c.codec, "s16", "", c.copy);
    auto fit = FitAudioToContainer(base, c.codec, c.container);
    if (c.to_aac) {
      EXPECT_EQ(fit.CA, (V{"-c:a", "aac"}));
      EXPECT_EQ(fit.Profile, (V{"-profile:a", "aac_low"}));
      // Leftovers of the replaced codec must go. Opus into ".mov" arrives with "-strict -2", which
      // belongs to the Opus group and not to the AAC one that takes its place.
      EXPECT_TRUE(fit.Strict.empty());
      EXPECT_TRUE(fit.SampleFmt.empty());
    } else {
      EXPECT_EQ(fit.CA, base.CA);
      EXPECT_EQ(fit.Strict, base.Strict);
    }
  }
  // WebM takes no AAC.
  auto webm = FitAudioToContainer(getAudioCLIArgs("aac", "fltp", "", true), "aac", ".webm");
  // The replacement has to fit the container as well: WebM holds Vorbis and Opus sound, so the
  // usual fallback to AAC is no way out here.
  EXPECT_EQ(webm.CA, (V{"-c:a", "libopus"}));
  EXPECT_TRUE(webm.Profile.empty());
}

// 4:2:0 pictures store colour at half the width and height, so encoders want even sides. For
// 720x405 the filter computes ceil(405/2)*2 = 203*2 = 406 and leaves 720 as it is; 241x136 becomes
// 242x136. One filter text serves both cases because an even side passes through it unchanged.
TEST(EvenFrameGroup, OddSidesArePaddedToTheNextEvenSize) {
  const std::vector<std::string> pad = {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"};
  EXPECT_EQ(EvenFrameGroup(720, 405), pad);
  EXPECT_EQ(EvenFrameGroup(241, 136), pad);
  EXPECT_TRUE(EvenFrameGroup(1920, 1080).empty());
  EXPECT_TRUE(EvenFrameGroup(0, 0).empty());  // a record without sizes
}
