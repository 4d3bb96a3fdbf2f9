// The soundtrack delivery end to end: the real vellmark in a temporary TMPDIR
// and HOME with ffmpeg and ffprobe beside it; videos imported through
// "/mux/soundtrack/create-assets", overlay audio through
// "/mux/soundtrack/create-audio-assets", then "/mux/soundtrack/deliver-media"
// over WebSocket. Results are read with ffprobe and ffmpeg's volume meter.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/vellmark_test.hpp"

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// ---- media ------------------------------------------------------------------------------

bool make(std::vector<std::string> args) { return vmtest::MakeWithFfmpeg(args); }

using Probed = vmtest::Probed;

Probed probe(const std::string& path) {
  Probed p = vmtest::Probe(path);
  if (!p.ran) ADD_FAILURE() << "ffprobe " << path << ": " << p.error;
  return p;
}

// The mean loudness (dB) of the audio from `start` for `length` seconds.
double meanVolume(const std::string& path, double start, double length) {
  double db = 0;
  std::string err;
  if (!vmtest::MeanVolume(path, start, length, db, &err)) {
    ADD_FAILURE() << "no volume of " << path << ": " << err;
    return 0;
  }
  return db;
}

// ---- the service --------------------------------------------------------------------------

struct Job {
  std::vector<json> events;
  const json& last() const { return events.back(); }
  std::string event() const { return events.empty() ? "" : last().value("event", ""); }
  std::vector<double> progress() const {
    std::vector<double> p;
    for (const auto& e : events) {
      if (e.value("event", "") == "progress") p.push_back(e["payload"].value("progress", -1.0));
    }
    return p;
  }
};

struct Service : vmtest::SuiteService {
  bool start() { return SuiteService::start({.name = "soundtrack-ws"}); }

  // One job: the request, then every event until the service closes.
  Job job(const std::string& route, const json& request) {
    Job j{vmtest::RunJobEvents(port, route, request)};
    EXPECT_FALSE(j.events.empty()) << route << " sent nothing";
    if (j.events.empty()) j.events.push_back(json::object());
    return j;
  }

  std::string import(const std::string& route, const std::string& path) {
    const std::string id =
        vmtest::ImportAsset(port, route, {{"paths", {path}}, {"importedAssetIds", json::array()}});
    return id.empty() ? "unknown" : id;
  }

  // The per-run folder's file names.
  std::vector<std::string> runFiles() const {
    std::vector<std::string> names;
    for (const auto& d : stdfs::directory_iterator(root + "/tmp")) {
      if (!d.path().filename().string().starts_with("mrv") || !d.is_directory()) continue;
      for (const auto& f : stdfs::directory_iterator(d.path())) {
        if (f.is_regular_file()) names.push_back(f.path().filename().string());
      }
    }
    return names;
  }
};

// ---- the suite ----------------------------------------------------------------------------

class SoundtrackWs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = new Service;
    if (!svc_->start()) return;
    const std::string m = svc_->root + "/media/";
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // 2 s of picture at 64x64 with a 440 Hz tone, and the same picture without sound.
    ok_ = make(with({"-f", "lavfi", "-i", "testsrc=s=64x64:r=15:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2"},
                    with(x264, {"-c:a", "aac", "-shortest", m + "video.mp4"})));
    ok_ = ok_ && make(with({"-f", "lavfi", "-i", "testsrc=s=64x64:r=15:d=2"}, with(x264, {"-an", m + "silent.mp4"})));
    // A frame of odd width and height (MPEG-4 Part 2 takes it; H.264 needs even sides).
    ok_ = ok_ && make({"-f", "lavfi", "-i", "testsrc=s=65x45:r=15:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2", "-c:v",
                       "mpeg4", "-c:a", "aac", "-shortest", m + "odd.mp4"});
    // Overlay audio: 1 s (shorter than the videos) and 3 s (longer).
    ok_ = ok_ && make({"-f", "lavfi", "-i", "sine=f=880:d=1", "-c:a", "aac", m + "short.m4a"});
    ok_ = ok_ && make({"-f", "lavfi", "-i", "sine=f=660:d=3", "-c:a", "libmp3lame", m + "long.mp3"});
    // An MP3 with a cover picture (ID3 APIC).
    ok_ = ok_ && make({"-f", "lavfi", "-i", "color=red:s=64x64", "-frames:v", "1", m + "cover.png"});
    ok_ = ok_ && make({"-f", "lavfi", "-i", "sine=f=550:d=1", "-i", m + "cover.png", "-map", "0:a", "-map", "1:v",
                       "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic", "-id3v2_version", "3",
                       m + "cover.mp3"});
    // A numbered picture of 4 frames a second with its sound (slower than ten a second).
    ok_ = ok_ && vmtest::MakeNumberedMedia(m + "slow.mp4", kSlow);
    if (!ok_) return;
    video_ = svc_->import("/mux/soundtrack/create-assets", m + "video.mp4");
    slow_ = svc_->import("/mux/soundtrack/create-assets", m + "slow.mp4");
    silent_ = svc_->import("/mux/soundtrack/create-assets", m + "silent.mp4");
    odd_ = svc_->import("/mux/soundtrack/create-assets", m + "odd.mp4");
    short_ = svc_->import("/mux/soundtrack/create-audio-assets", m + "short.m4a");
    long_ = svc_->import("/mux/soundtrack/create-audio-assets", m + "long.mp3");
    cover_ = svc_->import("/mux/soundtrack/create-audio-assets", m + "cover.mp3");
  }
  static void TearDownTestSuite() {
    svc_->stop();
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "service or media not ready";
  }

  // A delivery into a fresh output folder.
  Job deliver(const std::string& outName, const std::string& assetId, bool mute, bool overlay,
              std::vector<std::string> ids, bool loop, double volume = 1) {
    const std::string out = svc_->root + "/out/" + outName;
    stdfs::create_directories(out);
    return svc_->job("/mux/soundtrack/deliver-media", {{"outputDirPath", out},
                                                       {"assetId", assetId},
                                                       {"muteOriginal", mute},
                                                       {"overlayAudio", overlay},
                                                       {"overlayAudioAssetIds", ids},
                                                       {"loop", loop},
                                                       {"volume", volume}});
  }
  // The delivered path of a successful job, checked for name and place.
  static std::string delivered(const Job& j, const std::string& outName, const std::string& file) {
    EXPECT_EQ(j.event(), "success") << j.last().dump();
    const std::string want = svc_->root + "/out/" + outName + "/" + file;
    if (j.event() != "success") return want;
    EXPECT_EQ(j.last()["payload"].value("outputPath", ""), want);
    EXPECT_TRUE(stdfs::is_regular_file(want));
    const auto p = j.progress();
    EXPECT_FALSE(p.empty());
    if (!p.empty()) {
      EXPECT_EQ(p.back(), 1);
    }
    return want;
  }
  static std::string message(const Job& j) {
    EXPECT_EQ(j.event(), "error") << j.last().dump();
    return j.last()["payload"].value("message", "");
  }

  static inline Service* svc_ = nullptr;
  static inline bool ok_ = false;
  static inline std::string video_, silent_, odd_, short_, long_, cover_, slow_;
  static inline const vmtest::NumberedSpec kSlow{.seconds = 2, .rate = "4"};
};

TEST_F(SoundtrackWs, ModesGiveTheExpectedSound) {
  struct Case {
    std::string name;
    std::string asset;
    bool mute, overlay;
    std::vector<std::string> ids;
    bool loop;
    bool wantAudio;
  };
  const Case cases[] = {
      {"mute", video_, true, false, {}, false, false},
      {"mute, ids not read", video_, true, false, {"not-stored"}, false, false},
      {"mute a silent video", silent_, true, false, {}, false, false},
      {"replace, longer overlay trimmed", video_, true, true, {long_}, false, true},
      {"mix, shorter overlay padded", video_, false, true, {short_}, false, true},
      {"silent video with overlay is replaced", silent_, false, true, {short_}, true, true},
      // A picture slower than ten frames a second is made 25 a second in every
      // mode, each frame showing the source's frame of its instant.
      {"mute a slow picture", slow_, true, false, {}, false, false},
      {"replace under a slow picture", slow_, true, true, {long_}, false, true},
      {"mix under a slow picture", slow_, false, true, {short_}, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string out = "mode" + std::to_string(n++);
    auto j = deliver(out, c.asset, c.mute, c.overlay, c.ids, c.loop);
    const std::string name =
        c.asset == silent_ ? "mrv_silent.mp4" : c.asset == slow_ ? "mrv_slow.mp4" : "mrv_video.mp4";
    const std::string path = delivered(j, out, name);
    if (j.event() != "success") continue;
    Probed p = probe(path);
    EXPECT_EQ(p.videoStreams, 1) << c.name;
    EXPECT_EQ(p.audioStreams, c.wantAudio ? 1 : 0) << c.name;
    EXPECT_NEAR(p.duration, 2, 0.15) << c.name;
    if (c.wantAudio) {
      EXPECT_NEAR(p.audioDuration, 2, 0.15) << c.name;
    }
    if (c.asset == slow_) {
      SCOPED_TRACE(c.name);
      vmtest::ExpectRendersSlowPicture(path, kSlow);
    }
  }
}

TEST_F(SoundtrackWs, OddFrameSizeIsPaddedToEvenSides) {
  for (bool mute : {true, false}) {
    const std::string out = mute ? "odd-mute" : "odd-mix";
    auto j = deliver(out, odd_, mute, !mute, mute ? std::vector<std::string>{} : std::vector<std::string>{short_}, false);
    const std::string path = delivered(j, out, "mrv_odd.mp4");
    if (j.event() != "success") continue;
    Probed p = probe(path);
    EXPECT_EQ(p.width, 66) << out;
    EXPECT_EQ(p.height, 46) << out;
    EXPECT_EQ(p.audioStreams, mute ? 0 : 1) << out;
  }
}

TEST_F(SoundtrackWs, ShortOverlayIsLoopedOrPaddedToTheVideo) {
  // Replace mode, so the second half holds only what the overlay became.
  auto padded = deliver("pad", video_, true, true, {short_}, false);
  auto looped = deliver("loop", video_, true, true, {short_}, true);
  const std::string pad = delivered(padded, "pad", "mrv_video.mp4");
  const std::string loop = delivered(looped, "loop", "mrv_video.mp4");
  if (padded.event() != "success" || looped.event() != "success") return;
  for (const auto& path : {pad, loop}) {
    Probed p = probe(path);
    EXPECT_EQ(p.audioStreams, 1);
    EXPECT_NEAR(p.audioDuration, 2, 0.15) << path;
    EXPECT_GT(meanVolume(path, 0.2, 0.6), -40) << path << ": the overlay plays first";
  }
  EXPECT_LT(meanVolume(pad, 1.2, 0.6), -60) << "padding is silence";
  EXPECT_GT(meanVolume(loop, 1.2, 0.6), -40) << "looping repeats the overlay";

  // Mixed with the video's own tone, the padded half is not silent.
  auto mixed = deliver("mix", video_, false, true, {short_}, false);
  const std::string mix = delivered(mixed, "mix", "mrv_video.mp4");
  if (mixed.event() == "success") {
    EXPECT_GT(meanVolume(mix, 1.2, 0.6), -40) << "the video's own sound goes on to its end";
  }

  // Volume 0 lays the overlay silent.
  auto quiet = deliver("quiet", video_, true, true, {long_}, false, 0);
  const std::string q = delivered(quiet, "quiet", "mrv_video.mp4");
  if (quiet.event() == "success") {
    EXPECT_LT(meanVolume(q, 0.2, 1.5), -60);
  }
}

TEST_F(SoundtrackWs, SeveralOverlaysAreJoinedAndTheirCopiesRemoved) {
  // An AAC file and an MP3 with a cover picture: the MP3 is transcoded to the
  // common (AAC) settings, which fails unless the picture is dropped.
  auto j = deliver("join", video_, true, true, {short_, cover_}, true);
  const std::string path = delivered(j, "join", "mrv_video.mp4");
  if (j.event() == "success") {
    Probed p = probe(path);
    EXPECT_EQ(p.videoStreams, 1);
    EXPECT_EQ(p.audioStreams, 1);
    EXPECT_NEAR(p.audioDuration, 2, 0.15);
    EXPECT_GT(meanVolume(path, 1.2, 0.6), -40) << "the second overlay plays after the first";
    // Progress covers the join first (below 0.5), then the render.
    // (the render may report a little past 1 before its closing 1).
    auto prog = j.progress();
    EXPECT_TRUE(std::any_of(prog.begin(), prog.end(), [](double f) { return f < 0.5; }));
    for (auto& f : prog) f = std::min(f, 1.0);
    EXPECT_TRUE(std::is_sorted(prog.begin(), prog.end()));
  }
  for (const auto& f : svc_->runFiles()) {
    EXPECT_FALSE(f.starts_with("transcode-") || f.starts_with("concat-")) << "left behind: " << f;
  }
}

TEST_F(SoundtrackWs, AnyMixOfSoundFormatsJoins) {
  // Lists of accepted sound formats in any order: the join's codec is the
  // majority's, its rate the highest, and its sample format one the codec's
  // encoder takes (16-bit WAV first with 48 kHz AAC after it used to ask the
  // PCM encoder for AAC's planar floats and fail).
  const std::string m = svc_->root + "/media/mix-";
  struct File {
    std::string name;
    std::vector<std::string> codec;
    int rate;
  };
  const std::vector<File> files = {
      {"22k.wav", {"-c:a", "pcm_s16le"}, 22050},      {"48k.m4a", {"-c:a", "aac"}, 48000},
      {"44k.mp3", {"-c:a", "libmp3lame"}, 44100},     {"16k.wav", {"-c:a", "pcm_s16le"}, 16000},
      {"24bit.wav", {"-c:a", "pcm_s24le"}, 32000},    {"48k.flac", {"-c:a", "flac", "-sample_fmt", "s32"}, 48000},
      {"44k.ogg", {"-c:a", "libvorbis"}, 44100},      {"u8.wav", {"-c:a", "pcm_u8"}, 11025},
      {"ac3.ac3", {"-c:a", "ac3"}, 48000},
  };
  std::map<std::string, std::string> ids;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     "sine=f=" + std::to_string(300 + 100 * i) + ":d=0.6:r=" + std::to_string(f.rate)};
    args.insert(args.end(), f.codec.begin(), f.codec.end());
    args.push_back(m + f.name);
    ASSERT_TRUE(make(args)) << f.name;
    ids[f.name] = svc_->import("/mux/soundtrack/create-audio-assets", m + f.name);
  }
  const std::vector<std::vector<std::string>> lists = {
      {"22k.wav", "48k.m4a"},
      {"44k.mp3", "48k.m4a", "16k.wav", "22k.wav"},
      {"48k.flac", "16k.wav", "48k.flac"},
      {"ac3.ac3", "22k.wav", "ac3.ac3"},
      {"u8.wav", "24bit.wav", "44k.ogg", "48k.flac"},
  };
  int n = 0;
  for (const auto& list : lists) {
    std::string label;
    std::vector<std::string> listIds;
    for (const auto& name : list) {
      label += name + " ";
      listIds.push_back(ids[name]);
    }
    const std::string out = "mixed" + std::to_string(n++);
    // Replace mode without loop: the joined list (n x 0.6 s) plays from the start.
    auto j = deliver(out, video_, true, true, listIds, false);
    const std::string path = delivered(j, out, "mrv_video.mp4");
    if (j.event() != "success") {
      ADD_FAILURE() << label << ": " << j.last().dump();
      continue;
    }
    Probed p = probe(path);
    EXPECT_EQ(p.audioStreams, 1) << label;
    EXPECT_NEAR(p.audioDuration, 2, 0.15) << label;
    // The list's last file still sounds where it should (each lasts 0.6 s).
    const double lastStart = 0.6 * static_cast<double>(list.size() - 1);
    if (lastStart + 0.4 < 2) {
      EXPECT_GT(meanVolume(path, lastStart + 0.1, 0.3), -40) << label;
    }
  }
}

TEST_F(SoundtrackWs, CoverPictureOverlayAlone) {
  auto j = deliver("cover", video_, false, true, {cover_}, false);
  const std::string path = delivered(j, "cover", "mrv_video.mp4");
  if (j.event() != "success") return;
  Probed p = probe(path);
  EXPECT_EQ(p.videoStreams, 1) << "the cover picture never becomes a stream of the result";
  EXPECT_EQ(p.audioStreams, 1);
  EXPECT_NEAR(p.duration, 2, 0.15);
}

TEST_F(SoundtrackWs, RefusalsAreOneErrorAndNoRender) {
  auto before = svc_->runFiles();
  EXPECT_EQ(message(deliver("e1", video_, false, false, {}, false)), "no operation specified");
  EXPECT_TRUE(message(deliver("e2", video_, false, true, {}, false)).starts_with("no overlay audio media"));
  EXPECT_EQ(message(deliver("e3", video_, false, true, {short_, "not-stored"}, false)),
            "overlay audio media not in cache: Key not found");
  EXPECT_EQ(message(deliver("e4", "not-stored", true, false, {}, false)), "asset not in cache: Key not found");
  EXPECT_EQ(message(deliver("e5", short_, true, false, {}, false)), "media type is not video");
  // A video record named as overlay audio.
  EXPECT_TRUE(message(deliver("e6", video_, false, true, {silent_}, false)).starts_with("overlay audio media is not audio"));
  auto bad = svc_->job("/mux/soundtrack/deliver-media", {{"assetId", video_}, {"volume", "loud"}});
  EXPECT_TRUE(message(bad).starts_with("error unmarshaling upstream message: ")) << bad.last().dump();
  for (const auto& j : {"e1", "e2", "e3", "e4", "e5", "e6"}) {
    EXPECT_TRUE(stdfs::is_empty(svc_->root + "/out/" + j)) << j;
  }
  EXPECT_EQ(svc_->runFiles(), before) << "a refused job makes no file";
}

TEST_F(SoundtrackWs, OverlayFileRemovedAfterImport) {
  const std::string path = svc_->root + "/media/gone.m4a";
  stdfs::copy_file(svc_->root + "/media/short.m4a", path);
  // A copy is a duplicate only within one import's request, so it imports on its own.
  const std::string id = svc_->import("/mux/soundtrack/create-audio-assets", path);
  stdfs::remove(path);
  auto j = deliver("gone", video_, true, true, {id}, false);
  ASSERT_EQ(j.event(), "error");
  EXPECT_EQ(j.last()["payload"].value("name", ""), "InputNotFoundError") << j.last().dump();
}

}  // namespace
