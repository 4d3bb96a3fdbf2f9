// The import step shared by every tool: walk the picked paths, probe each file
// into a record, check the records against the tool's rules, store them and
// answer "success" with the new records.
//
// Each import route binds one of the handlers below; the silence tool adds its
// own preparation per record through ImportRules::prepare.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::check {

struct ImportRules {
  // Walk `paths` into files and check their endings; when false the paths are
  // taken as the list of files, unchanged.
  bool walk = true;
  // The kind every new record must have ("audio" or "video"); empty: any kind.
  std::string requiredType;
  // All records (imported and new) must share one frame size.
  bool sameDimension = false;
  // Durations from 0 to maxDuration seconds and an audio stream in every new
  // record (silence removal).
  bool durationAndAudio = false;
  long long maxDuration = 72000;
  // Work on each new record before it is stored, in place of the plain
  // "progress" event; it sends that record's progress itself. A failure ends
  // the job with "error creating assets: " and the failure.
  std::function<common::Status(common::Media& media, long long count, long long totalCount,
                               const send::ProgressSender& progress)>
      prepare;
};

// Runs one import job on a connection with its request message.
void CreateAssetsWith(send::Conn& conn, std::string_view message, const ImportRules& rules);

// The rules of each import route.
ImportRules SplitDurationRules();      // "/split/duration/create-assets"
ImportRules ModifyDimensionRules();    // "/modify/dimension/create-assets"
ImportRules SoundtrackVideoRules();    // "/mux/soundtrack/create-assets"
ImportRules SoundtrackAudioRules();    // "/mux/soundtrack/create-audio-assets"
ImportRules TextShapeRules();          // "/overlay/text-shape/create-assets"
ImportRules VideoOnImageRules();       // "/overlay/video-on-image/create-assets"
// "/remove/silence/create-assets" without its preparation: the maximum
// duration is 11600 s when the setting `hasAudioWaveform` is exactly "false",
// else 72000 s. The silence workflow sets `prepare`.
ImportRules SilenceRules();

// Handlers for the route table: (connection, request message).
void SplitDurationCreateAssets(send::Conn& conn, std::string_view message);
void ModifyDimensionCreateAssets(send::Conn& conn, std::string_view message);
void SoundtrackCreateAssets(send::Conn& conn, std::string_view message);
void SoundtrackCreateAudioAssets(send::Conn& conn, std::string_view message);
void TextShapeCreateAssets(send::Conn& conn, std::string_view message);
void VideoOnImageCreateAssets(send::Conn& conn, std::string_view message);

}  // namespace vellmark::check
