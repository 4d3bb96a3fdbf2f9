// Re-encoding for joins and the repair of raw AAC files.
//
// TranscodeAudio and TranscodeVideo bring one record to the common settings of
// a join (common_args.hpp); FixAAC turns a raw AAC file into an MPEG-4 audio
// copy that every later step can seek in. Outputs are fresh files of the
// per-run folder (setting `tempDirPath`); a failed run leaves its output there.
#pragma once

#include <functional>
#include <string>

#include "service/client/ffmpeg/args.hpp"
#include "service/client/media/common_args.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::media {

// Receives the fraction done, from 0 to 1 (from ffmpeg's "time=" values over
// the record's duration, not capped; 1 once the run has succeeded).
using ProgressFn = std::function<void(double fraction)>;

// Re-encodes an audio record to the settings; returns the output path
// ("transcode-*" with the codec's extension in the per-run folder).
common::Result<std::string> TranscodeAudio(const common::Media& media, const CommonAudioArgs& args,
                                           const ProgressFn& onProgress);

// Re-encodes a video record to the settings at a constant frame rate with a
// track time scale of 90000; returns the output path.
common::Result<std::string> TranscodeVideo(const common::Media& media, const CommonVideoArgs& args,
                                           const ProgressFn& onProgress);

// Repairs a raw AAC record (container "aac"): re-encodes it to AAC-LC in an
// MPEG-4 audio file named `original.name` + ".m4a", in a folder of the
// record's own (named by its id) inside the per-run folder, so that two
// sources of the same name never share a copy. The record then names that copy
// (its info, infoSum, contentSum and original); id, audioCaches, counts and
// type stay. The user's file is never changed.
common::Status FixAAC(common::Media& media, const ProgressFn& onProgress);

// The ffmpeg arguments of the three operations, for a given output path
// (without "-hide_banner", which the runner adds).
std::vector<std::string> transcodeAudioArgs(const common::Media& media, const CommonAudioArgs& args,
                                            const std::string& outputPath);
std::vector<std::string> transcodeVideoArgs(const common::Media& media, const CommonVideoArgs& args,
                                            const std::string& outputPath);
std::vector<std::string> fixAACArgs(const common::Media& media, const std::string& outputPath);

// The extension a transcode of these settings writes.
// The audio encoder groups for a codec, as the transcodes and joins to common settings
// use them. A codec that ffmpeg cannot write (or that the container, when given, refuses)
// comes back as AAC (Opus for WebM), with sample format and rate brought to what that
// encoder takes.
struct AudioPlan {
  ffmpeg::AudioCLIArgs cli;
  std::string sampleFmt;
  int64_t sampleRate = 0;
};
AudioPlan PlanAudio(const std::string& codec, const std::string& sampleFmt, int64_t sampleRate,
                    const std::string* containerExt);

std::string transcodeAudioExt(const CommonAudioArgs& args);
std::string transcodeVideoExt(const CommonVideoArgs& args);

}  // namespace vellmark::media
