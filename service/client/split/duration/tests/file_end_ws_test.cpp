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

}  // namespace
