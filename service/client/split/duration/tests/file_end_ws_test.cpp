// Clips that end at their source's end, end to end with the real service:
// a compressed sound file's header counts the encoder's delay and padding
// (an MP3 of the usual encoder, an AAC track's priming, an Opus pre-skip),
// which decoding drops, so the last clip of a split into equal parts holds a
// little less sound than its span. Every such split is delivered, through the
// split tool and through the silence tool's clips, and each clip holds the
// sound of its span: its length, and the beeps of the source at their places
// up to the last one just before the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using jobtest::json;
using jobtest::listing;
using jobtest::probe;

// 5.8 s of beeps (one every quarter second, the last from 5.774 s to 5.786 s).
constexpr double kSeconds = 5.8;

struct Source {
  std::string name;
  std::vector<std::string> codec;  // ffmpeg's audio arguments
  int rate;
};

const std::vector<Source>& sources() {
  static const std::vector<Source> list = {
      {"cbr44.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 44100},
      {"vbr44.mp3", {"-c:a", "libmp3lame", "-q:a", "2"}, 44100},
      {"cbr48.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 48000},
      {"vbr48.mp3", {"-c:a", "libmp3lame", "-q:a", "4"}, 48000},
      {"cbr44-bare.mp3", {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0"}, 44100},
      {"vbr48-bare.mp3", {"-c:a", "libmp3lame", "-q:a", "4", "-write_xing", "0"}, 48000},
      {"tone.m4a", {"-c:a", "aac", "-b:a", "128k"}, 44100},
      {"opus.ogg", {"-c:a", "libopus", "-b:a", "64k"}, 48000},
      {"tone.wav", {"-c:a", "pcm_s16le"}, 44100},
  };
  return list;
}

class FileEnd : public jobtest::ServiceSuite<FileEnd> {
 public:
  static void makeMedia() {
    for (const auto& s : sources()) {
      vmtest::MakeNumberedMedia(service_->media(s.name), {.seconds = kSeconds,
                                                          .picture = false,
                                                          .audioCodec = s.codec,
                                                          .sampleRate = s.rate});
    }
  }
 protected:
  // Three equal parts up to the record's end, as the split page makes them.
  static std::vector<std::pair<double, double>> parts(double length) {
    const double step = length / 3;
    return {{0, step}, {step, 2 * step}, {2 * step, length}};
  }

  // Each clip lasts its span and holds the source's beeps of its span at their places.
  static void expectClips(const std::vector<std::string>& files, const std::vector<std::pair<double, double>>& spans) {
    ASSERT_EQ(files.size(), spans.size());
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i]);
      const auto [start, end] = spans[i];
      auto p = probe(files[i]);
      ASSERT_TRUE(p.hasAudio);
      // A copied clip starts and ends on whole packets (an Opus or MP3 packet
      // is at most 26 ms, and a copied MP3's decoder skips a little more at
      // its start); the last one ends where the sound ends.
      EXPECT_NEAR(p.audioDuration > 0 ? p.audioDuration : p.duration, std::min(end, kSeconds) - start, 0.1);
      std::string error;
      const auto onsets = vmtest::ReadBeepOnsets(files[i], &error);
      ASSERT_FALSE(onsets.empty()) << error;
      // The beeps the span holds whole, away from the clip's first 0.12 s
      // (what a copy's decoder skips) and from the record's end (a header-less
      // VBR MP3 states a length a little short of its sound).
      std::vector<double> expected;
      for (int k = 0; vmtest::BeepTime(k) + 0.012 <= kSeconds; ++k) {
        if (vmtest::BeepTime(k) >= start + 0.12 && vmtest::BeepTime(k) + 0.012 <= end - 0.03) {
          expected.push_back(vmtest::BeepTime(k));
        }
      }
      ASSERT_GE(expected.size(), 6u);
      // Where the expected beeps are heard, from the clip's first sound plus the
      // span's start: one offset for all, the one most beeps agree on. The
      // clip's first sample lies within a packet and a decoder's delay of the
      // span's start; a copy of an Ogg stream starts at the page before it
      // (Opus pages hold up to a second), so its beeps come later.
      auto matched = [&](double offset) {
        size_t n = 0;
        for (double t : expected) {
          for (double o : onsets) {
            if (std::abs(o + start - offset - t) < 0.01) {
              ++n;
              break;
            }
          }
        }
        return n;
      };
      double offset = 0;
      size_t best = 0;
      for (double o : onsets) {
        const double candidate = o + start - expected.front();
        if (matched(candidate) > best) {
          best = matched(candidate);
          offset = candidate;
        }
      }
      EXPECT_EQ(best, expected.size()) << "offset " << offset;
      const bool ogg = files[i].ends_with(".opus") || files[i].ends_with(".ogg");
      EXPECT_GT(offset, -0.1);
      EXPECT_LT(offset, ogg ? 1.1 : 0.1);
      // The last clip holds the source's last beep, 14 ms before its sound ends.
      if (i + 1 == files.size() && end - 0.03 >= vmtest::BeepTime(23) + 0.012) {
        EXPECT_NEAR(expected.back(), vmtest::BeepTime(23), 1e-9);
      }
    }
  }

};

TEST_F(FileEnd, ASplitUpToTheEndIsDeliveredWithTheWholeSound) {
  for (const auto& s : sources()) {
    SCOPED_TRACE(s.name);
    auto [id, duration] = import(service_->media(s.name));
    if (id.empty()) continue;
    EXPECT_NEAR(duration, kSeconds, 0.1);
    const auto spans = parts(duration);
    json clips = json::array();
    for (auto [start, end] : spans) clips.push_back({{"start", start}, {"end", end}});
    auto done = service_->job("/split/duration/deliver-clips",
                              {{"outputDirPath", service_->out("split")}, {"assetId", id}, {"clips", clips}});
    ASSERT_TRUE(done.success()) << done.last().dump();
    std::vector<std::string> files;
    for (const auto& f : listing(done.outputPath())) files.push_back(done.outputPath() + "/" + f);
    expectClips(files, spans);
  }
}

TEST_F(FileEnd, SilenceClipsUpToTheEndAreDeliveredWithTheWholeSound) {
  for (const auto& s : sources()) {
    SCOPED_TRACE(s.name);
    auto [id, duration] = import(service_->media(s.name), "/remove/silence/create-assets");
    if (id.empty()) continue;
    const auto spans = parts(duration);
    json clips = json::array();
    for (auto [start, end] : spans) clips.push_back({{"start", start}, {"duration", end - start}, {"keep", true}});
    auto done = service_->job("/remove/silence/deliver-clips",
                              {{"outputDirPath", service_->out("silence")}, {"assetId", id}, {"clips", clips},
                               {"flat", false}});
    ASSERT_TRUE(done.success()) << done.last().dump();
    std::vector<std::string> files;
    for (const auto& f : listing(done.outputPath())) files.push_back(done.outputPath() + "/" + f);
    expectClips(files, spans);
  }
}

// Camera clips that reach the file's end or stop just before it, as the
// silence page's last kept clip does: a camcorder's MPEG-TS (B-frames, a key
// frame every 12 to 30 frames, time stamps from a second or two on) whose
// sound ends a block before its picture (AC-3) or begins with its encoder's
// priming (AAC). Each clip file holds its span, and no cut of the file, clip
// file or joined result, accurate or not, decodes it from its beginning: every
// run that reads it seeks in it first, to a little before the clip.
struct CameraCase {
  vmtest::SourceEncoding encoding;
};

void PrintTo(const CameraCase& c, std::ostream* os) {
  *os << vmtest::DescribeUnalignedSource(vmtest::UnalignedKind::EndAfterFrame, c.encoding).name;
}

class CameraFileEnd : public jobtest::ServiceSuite<CameraFileEnd>, public ::testing::WithParamInterface<CameraCase> {
 public:
  static void makeMedia() {}
};

TEST_P(CameraFileEnd, ClipsToTheEndAreDeliveredWithoutDecodingTheWholeFile) {
  vmtest::UnalignedSource source = vmtest::DescribeUnalignedSource(vmtest::UnalignedKind::EndAfterFrame,
                                                                   GetParam().encoding);
  // 30 s: longer than the stretch a near cut decodes before its start.
  constexpr double kLength = 30;
  source.spec.seconds = kLength;
  const double frame = source.FrameTime(1) - source.FrameTime(0);
  source.videoEnd = source.videoStart + std::ceil(kLength / frame - 1e-9) * frame;
  source.audioEnd = source.audioStart + kLength;
  source.fileEnd = std::max(source.videoEnd, source.audioEnd);
  const std::string path = service_->media("end" + source.name + source.ext);
  ASSERT_TRUE(vmtest::MakeNumberedMedia(path, source.spec));
  const json record = vmtest::ImportRecord(service_->port, "/remove/silence/create-assets", {{"paths", {path}}});
  ASSERT_FALSE(record.empty());
  const std::string id = record.value("id", "");
  const double duration = record["info"]["format"].value("duration", 0.0);
  EXPECT_NEAR(duration, source.fileEnd, 0.03);
  // To the end from between key frames, the shortest clip the page keeps at
  // the end, and clips that stop a tenth of a second or a few milliseconds
  // before it.
  const std::vector<std::pair<double, double>> spans = {
      {27.008, duration}, {duration - 0.1, duration}, {25.3, duration - 0.1}, {28.61, duration - 0.012}};
  json clips = json::array();
  for (auto [start, end] : spans) clips.push_back({{"start", start}, {"duration", end - start}, {"keep", true}});
  const size_t before = service_->ffmpegRuns();

  auto files = service_->job("/remove/silence/deliver-clips", {{"outputDirPath", service_->out("end-clips" + source.name)},
                                                               {"assetId", id},
                                                               {"clips", clips},
                                                               {"flat", false}});
  ASSERT_TRUE(files.success()) << files.last().dump() << "\n" << vmtest::ReadFile(service_->process->ffmpegLog());
  const auto names = listing(files.outputPath());
  ASSERT_EQ(names.size(), spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    const std::string clip = files.outputPath() + "/" + names[i];
    EXPECT_TRUE(clip.ends_with(source.ext)) << clip;
    vmtest::ExpectDeliversSpan(clip, source, spans[i].first, spans[i].second,
                               vmtest::ReencodedByService(clip) ? vmtest::SpanDelivery::Reencoded
                                                                : vmtest::SpanDelivery::Copied,
                               "clip file " + names[i]);
  }
  double sum = 0;
  for (auto [start, end] : spans) sum += end - start;
  for (bool accurate : {true, false}) {
    SCOPED_TRACE(accurate ? "accurate" : "rough");
    auto joined = service_->job("/remove/silence/deliver-media",
                                {{"outputDirPath", service_->out(std::string(accurate ? "acc" : "rough") + source.name)},
                                 {"assetId", id},
                                 {"clips", clips},
                                 {"accurate", accurate}});
    ASSERT_TRUE(joined.success()) << joined.last().dump();
    const auto p = probe(joined.outputPath());
    ASSERT_TRUE(p.hasVideo && p.hasAudio);
    // Each clip within a frame of its span.
    EXPECT_NEAR(p.videoDuration, sum, spans.size() * frame + 0.01);
    EXPECT_NEAR(p.audioDuration, sum, spans.size() * frame + 0.01);
  }

  // Every cut of the camera file (a run that writes a "video-" file) sought in
  // it to a few seconds before its clip (the key frame before it, or a near
  // cut's stretch), never to its beginning.
  std::ifstream log(service_->process->ffmpegLog());
  std::string line;
  size_t runs = 0, reading = 0;
  while (std::getline(log, line)) {
    if (++runs <= before || line.find("/video-") == std::string::npos) continue;
    ++reading;
    const auto at = line.find(" -i ");
    ASSERT_NE(at, std::string::npos) << line;
    // The input's own options: "-ss <from>" (and "-to"), before its "-i".
    const auto ss = line.find("-ss ");
    ASSERT_TRUE(ss != std::string::npos && ss < at) << "reads the file from its beginning: " << line;
    const double from = std::strtod(line.c_str() + ss + 4, nullptr);
    EXPECT_GT(from, 25.3 - 20 - 1) << "decodes from far before its clip: " << line;
  }
  EXPECT_GE(reading, spans.size());
}

INSTANTIATE_TEST_SUITE_P(Cameras, CameraFileEnd,
                         ::testing::Values(CameraCase{vmtest::SourceEncoding::Camera23976Ac3},
                                           CameraCase{vmtest::SourceEncoding::Camera2997Aac},
                                           CameraCase{vmtest::SourceEncoding::Camera5994Aac},
                                           CameraCase{vmtest::SourceEncoding::Camera25Ac3}),
                         [](const auto& info) {
                           std::string name = vmtest::DescribeUnalignedSource(vmtest::UnalignedKind::EndAfterFrame,
                                                                              info.param.encoding)
                                                  .name;
                           return name.substr(name.rfind('-') + 1);
                         });

}  // namespace
