// probe_media: what a media file holds, read by the prober side program
// ("ffprobe" beside the application's executable) and condensed into a
// MediaRecord.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/media/answer.hpp"

namespace morvane::media {

// A stream's duration: its own; without a readable one (Matroska, WebM) the
// length its container gives for it, its "DURATION" tag, else the container's
// duration; 0 when nothing gives a length.
struct MediaRecordAudio {
  std::string codec_name;       // "codecName"
  double duration = 0;          // seconds
  uint64_t bit_rate = 0;        // "bitRate"
  std::string sample_fmt;       // "sampleFmt"
  uint32_t sample_rate = 0;     // "sampleRate"
  uint8_t channels = 0;
  std::string channel_layout;   // "channelLayout"
  uint32_t bits_per_sample = 0; // "bitsPerSample"
};

struct MediaRecordVideo {
  std::string codec_name;
  double duration = 0;
  uint64_t bit_rate = 0;
  double fps = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string pix_fmt;          // "pixFmt"
  int16_t raw_rotation = 0;     // "rawRotation"
};

struct MediaRecordFormat {
  double start_time = 0;        // "startTime"
  double duration = 0;
  uint64_t bit_rate = 0;
  double min_duration = 0;      // "minDuration": the shortest recorded stream's duration
  std::string start_time_code;  // "startTimeCode"
};

struct MediaRecordInfo {
  std::vector<MediaRecordAudio> audio_streams;  // "audioStreams"
  std::vector<MediaRecordVideo> video_streams;  // "videoStreams"
  MediaRecordFormat format;
};

struct MediaRecordFile {
  std::string path;  // absolute, links resolved
  std::string base;  // last element of the given path
  std::string ext;   // "." + lower-cased extension, or empty
  std::string name;  // last element without its extension
  uint64_t size = 0;
};

struct MediaRecord {
  MediaRecordInfo info;
  std::string info_sum;  // "infoSum": SHA-256 hex of the written format record
  MediaRecordFile original;
  // audioCount, videoCount and type are derived when written.
};

// The prober's argument vector for `path` (program first).
std::vector<std::string> prober_argv(const std::string& prober, const std::string& path);

// Reads the prober's JSON output strictly and condenses it. On failure the
// error is the rejection text ("JSON error: ...").
struct InfoResult {
  std::optional<MediaRecordInfo> info;
  std::string error;
};
InfoResult read_prober_output(std::string_view output);

// base, ext and name of the given path's last element (ext lower-cased).
MediaRecordFile split_file_name(std::string_view path);

// Compact JSON of a format record, exactly as it appears in the answer.
std::string format_json(const MediaRecordFormat& format);
// SHA-256 of format_json, 64 lower-case hex digits.
std::string info_sum(const MediaRecordFormat& format);
// The whole record as the command answers it.
std::string media_record_json(const MediaRecord& record);

// The command. `prober_dir` is the folder holding the "ffprobe" program (the
// application executable's folder). `path` must be absolute; the answer is the
// MediaRecord's JSON or one of the texts "IO error: ...", "JSON error: ...",
// "ffprobe execution failed: ...".
Answer probe_media(const std::string& path, const std::string& prober_dir);

}  // namespace morvane::media
