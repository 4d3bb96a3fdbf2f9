// Common target settings: before files of different origin are joined, each is
// re-encoded to one set of settings computed here from the inputs' records, so
// that the concat demuxer sees alike streams. Codecs, pixel format and colour
// space follow the majority; frame rate, bit rates, channels and sample rate
// take the greatest value; the audio codec's rules then bring the sample format
// and rate to legal values.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

struct CommonAudioArgs {
  std::string CodecName;  // as the prober names codecs ("aac", "mp3", ...)
  int64_t BitRate = 0;
  int64_t Channels = 0;
  int64_t SampleRate = 0;
  std::string SampleFmt;  // as the prober names it ("fltp", "s16", ...)

  bool operator==(const CommonAudioArgs&) const = default;
};

struct CommonVideoArgs {
  std::string Ext;  // output container extension with its dot
  std::string CodecName;
  std::string PixFmt;
  std::string ColorSpace;  // may be empty
  int64_t FPS = 0;
  int64_t BV = 0;  // video bit rate
  bool HasAudio = false;
  std::string AudioCodecName;  // empty without audio
  std::string SampleFmt;       // empty without audio
  int64_t SampleRate = 0;      // 0 without audio
  int64_t Channels = 0;        // 0 without audio
  int64_t BA = 0;              // audio bit rate, 0 without audio

  bool operator==(const CommonVideoArgs&) const = default;
};

// The MPEG-4 audio sampling frequencies in index order (96000 first, 7350 last).
extern const std::vector<int64_t> aacSampleRates;
// The MP3 sampling rates: MPEG-1, then MPEG-2, then MPEG-2.5, each in header index order.
extern const std::vector<int64_t> mp3SampleRates;

// Settings for joining audio records. Fails on the first record that is not
// audio or has no audio stream. An empty list gives empty texts and zeros.
common::Result<CommonAudioArgs> ComputeCommonAudioArgs(std::span<const common::Media> mediaList);

// Settings for joining video records. Fails on the first record that is not
// video or has no video stream. An empty list gives ".mp4" and otherwise empty
// texts and zeros.
common::Result<CommonVideoArgs> ComputeCommonVideoArgs(std::span<const common::Media> mediaList);

// The sample format and rate that the codec accepts, nearest to the given ones.
std::pair<std::string, int64_t> NormalizeAudioArgs(const std::string& codecName, const std::string& sampleFmt,
                                                   int64_t sampleRate);

// What an ffmpeg 5.1 audio encoder takes (by the encoder's name: "pcm_s16le",
// "libmp3lame", "aac", ...): its sample formats in the encoder's own order of
// preference and its sample rates; an empty list takes any. An encoder that is
// not known gives two empty lists.
struct EncoderAudioFormats {
  std::vector<std::string> sampleFmts;
  std::vector<int64_t> sampleRates;
};
EncoderAudioFormats EncoderFormats(const std::string& encoder);

// The sample format the encoder takes that is nearest to `sampleFmt`: the
// format itself when taken, else its planar or packed twin, else the taken
// format of the same or the next greater sample depth, else the encoder's first.
// A 22.05 kHz WAV (s16) joined with a 48 kHz AAC file (fltp) into PCM: s16.
std::string FitSampleFormat(const std::string& encoder, const std::string& sampleFmt);
// The sample rate the encoder takes nearest to `sampleRate` (unchanged when it takes any).
int64_t FitSampleRate(const std::string& encoder, int64_t sampleRate);

// The table's entry nearest to the rate; of two equally near, the one stored first.
int64_t findNearestSampleRate(int64_t rate, const std::vector<int64_t>& table);

// Counts how often each text occurs. The most frequent text wins; among texts
// of equal count the one met first wins, so the outcome never varies between runs.
class Tally {
 public:
  void add(const std::string& text);
  // The most frequent text; empty when nothing was counted.
  std::string most() const;
  // The texts in the order they were first met.
  const std::vector<std::pair<std::string, int64_t>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, int64_t>> entries_;
};

}  // namespace vellmark::media
