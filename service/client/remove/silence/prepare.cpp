#include "service/client/remove/silence/prepare.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "service/client/check/import.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/media/audio.hpp"
#include "service/client/media/transcode.hpp"
#include "service/client/remove/silence/result_names.hpp"
#include "service/common/probe.hpp"

namespace vellmark::silence {

using common::Error;
using common::Media;

namespace {

// A fraction of one phase placed in the phase's range [from, from + span]. The
// fraction is held within 0..1: ffmpeg may write past a duration that the prober
// only estimated (raw AAC), and the record's progress must not leave its phase.
double inPhase(double from, double span, double fraction) {
  if (!std::isfinite(fraction)) return from;
  return from + span * std::clamp(fraction, 0.0, 1.0);
}

// `from` + `span` * seconds / duration; the phase's start when the duration gives no fraction.
double phase(double from, double span, double seconds, double duration) {
  if (!(duration > 0)) return from;
  return inPhase(from, span, seconds / duration);
}

}  // namespace

common::Status createAssets(Media& media, const std::function<void(double)>& onProgress) {
  auto report = [&](double f) {
    if (onProgress) onProgress(f);
  };

  if (media.info.format.format_name == "aac") {
    const std::string userPath = media.original.absPath;
    if (auto err = media::FixAAC(media, [&](double f) { report(inPhase(0, 0.1, f)); })) {
      return Error::wrap("error fixing aac: ", *err);
    }
    // The clips and results are cut from the copy; they are named after the user's file.
    if (auto err = NoteRepairedSource(media, userPath)) return Error::wrap("error fixing aac: ", *err);
  }

  std::vector<std::string> copies;
  if (env::Setting(env::kHasAudioWaveform) == "false") {
    auto extracted = media::ExtractAudio(
        media, [&](double seconds) { report(phase(0.1, 0.8, seconds, media.info.format.duration)); });
    if (!extracted) return Error::wrap("error extracting audio: ", extracted.error());
    copies = std::move(extracted.value());
  } else {
    // Copy and waveform data stream by stream (0.1 to 0.9 each), in as few passes as the copy allows.
    auto made = media::ExtractAudioWithWaveData(media, [&](double f) { report(inPhase(0.1, 0.8, f)); });
    if (made.extractError) return Error::wrap("error extracting audio: ", *made.extractError);
    if (made.waveDataError) return Error::wrap("error creating wave data: ", *made.waveDataError);
    for (const auto& data : made.waveData) {
      // The page loads this file as soon as it sees the copy: it must be there.
      struct stat st {};
      if (::stat(data.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Error::msg("error creating wave data: waveform data was not written: " + data);
      }
    }
    copies = std::move(made.copies);
  }

  std::vector<common::File> caches;
  caches.reserve(copies.size());
  for (const auto& copy : copies) {
    auto file = common::CreateReal(copy);
    if (!file) return Error::wrap("error performing CreateReal on audio cache: ", file.error());
    caches.push_back(std::move(file.value()));
  }
  for (auto& file : caches) {
    media.audioCaches.push_back(std::move(file));
    report(1);
  }
  return std::nullopt;
}

void CreateAssets(send::Conn& conn, std::string_view message) {
  check::ImportRules rules = check::SilenceRules();
  rules.prepare = [](Media& media, long long count, long long totalCount, const send::ProgressSender& progress) {
    // The name is read at each report: after a repair it is the repaired file's path.
    return createAssets(media, [&](double f) { progress(media.original.absPath, count, totalCount, f); });
  };
  check::CreateAssetsWith(conn, message, rules);
}

}  // namespace vellmark::silence
