// Audio copies and waveform data for silence removal.
//
// ExtractAudio writes one audio copy per audio stream of a record into the
// per-run folder (setting `tempDirPath`); copy k holds audio stream k.
// CreateWaveData turns a copy into audiowaveform's binary waveform data beside
// it ("<copy's stem>.dat", 8-bit values, 256 samples per point), which the
// silence page loads as its peak file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// Receives a fraction of the operation (from 0 to 1 in the normal course).
using ProgressFn = std::function<void(double fraction)>;
// Receives the seconds of the current copy written so far.
using SecondsFn = std::function<void(double seconds)>;
// Receives one text that audiowaveform closed with a carriage return.
using WaveformLineFn = std::function<void(std::string_view line)>;

// One copy per entry of `info.audioStreams`, in that order: "soundtrack-*" +
// the extension of the stream's codec, the stream selected explicitly
// ("-map 0:a:K") and copied where the encoder rules allow. Progress is the
// seconds written by the current run (each stream's run starts again from 0).
// No audio stream: "no audio streams found in the media", nothing is made.
// A failed run ends the operation; copies made so far stay in the per-run folder.
common::Result<std::vector<std::string>> ExtractAudio(const common::Media& media, const SecondsFn& onProgress);

// Writes the waveform data of `inputPath` to the per-run folder as the input's
// stem + ".dat" and returns that path. `outputDir` is not read. Refused with
// "waveform data generation is not supported on macOS without audiowaveform"
// when the setting `hasAudioWaveform` is exactly "false". An input whose first
// audio stream is "pcm_s16le" is read by audiowaveform itself (progress 0.5 to
// 1); any other input is decoded by ffmpeg into a pipe that audiowaveform reads
// ("-i -" "--input-format" "wav"), so no PCM copy is written (progress: the
// decoded time over the duration, rising only, 0 to 1). When that decoding
// fails, its failure is returned and the ".dat" file is left empty.
common::Result<std::string> CreateWaveData(const std::string& inputPath, const std::string& outputDir,
                                           const ProgressFn& onProgress);

// The copies of ExtractAudio, each with the waveform data of CreateWaveData beside it.
struct AudioCopiesWithWaveData {
  std::vector<std::string> copies;    // the copies made, in stream order
  std::vector<std::string> waveData;  // the waveform data made, in stream order
  std::optional<common::Error> extractError;   // a copy could not be made (that copy is not listed)
  std::optional<common::Error> waveDataError;  // the waveform data of the last listed copy could not be made
};

// ExtractAudio and CreateWaveData stream by stream, with the same files as a
// result. An AAC stream (copied as it is) is copied and decoded into
// audiowaveform at once, by two ffmpeg runs side by side (the copy's failure or
// the decoding's ends the stream's work as one failed run would: no copy, no
// data); the decoded samples are floats, from
// which audiowaveform also writes the copy's level index beside it
// (levelIndexPath; silence detection answers from it without decoding again);
// other streams take the copy's run and then CreateWaveData. The first failure ends the work.
// `onProgress` gets a fraction of the current stream's work, from 0 to 1.
AudioCopiesWithWaveData ExtractAudioWithWaveData(const common::Media& media, const ProgressFn& onProgress);

// Runs the program named by the setting `audioWaveformPath` with `args`
// (without the program name), no shell. Both output streams are read at once;
// in each, a carriage return hands the text since the last separator to
// `onLine` (also when empty), a line feed throws it away, and text left at the
// end of a stream is dropped. `onLine` is never called twice at once.
// A non-zero exit is a failure ("exit status N" / "signal: <name>").
common::Status runAudioWaveform(const std::vector<std::string>& args, const WaveformLineFn& onLine);

// audiowaveform's progress text: "^Done:\s(\d+)%$", the digits captured.
const re2::RE2& PROCESSED_PERCENT();

// The path of the waveform data for an input: `dir` + "/" + the input's stem
// (its file name without the text from its last ".") + ".dat".
std::string waveDataPath(const std::string& dir, const std::string& inputPath);

// The level index of an audio copy: beside the copy, its stem + ".levels".
std::string levelIndexPath(const std::string& copyPath);

// What the prober tells of an audio copy, as far as silence detection needs it.
struct CopyFacts {
  size_t audioStreams = 0;
  size_t videoStreams = 0;
  int64_t sampleRate = 0;  // of the first audio stream
  int64_t channels = 0;
  double startTime = 0;  // the container's
  double declared = 0;   // the first audio stream's length, else the container's
};

// The prober's facts of `path`, kept for the file while its size and change time stay
// (the import learns them while it writes the waveform data, so the first detection
// need not wait for the prober).
common::Result<CopyFacts> ProbeCopyFacts(const std::string& path);

}  // namespace vellmark::media
