// The media record of the service: what a probed file is, as it is kept in the
// media store and sent to the pages inside "success" events.
//
// JSON output goes through json::Writer: compact, keys in field order, the
// stream lists and `audioCaches` written as [] when empty, `inverse` left out
// when false. Reading (the store keeps records as JSON) is strict: a value of
// the wrong JSON type fails, an integer key given 1.5 fails, a missing key or
// null leaves the field 0 or empty. Writing what was read gives the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "service/common/error.hpp"
#include "service/common/json.hpp"

namespace vellmark::common {

// "audio" or "video". Also the type of a stream's `codec_type`.
using MediaType = std::string;
inline constexpr std::string_view MediaTypeAudio = "audio";
inline constexpr std::string_view MediaTypeVideo = "video";

// A file on disk.
struct File {
  std::string absPath;  // the path as given
  std::string dir;      // its folder, without a trailing "/"
  std::string base;     // last path element, extension included
  std::string ext;      // extension with its dot, lower case; empty when none
  std::string name;     // base without the extension as it stands in the path
  int64_t size = 0;     // bytes

  bool operator==(const File&) const = default;
};

// Facts shared by both stream kinds, written first in each stream object.
struct Stream {
  int64_t index = 0;
  std::string codec_name;
  MediaType codec_type;
  std::string codec_tag;
  std::string r_frame_rate;
  std::string avg_frame_rate;
  std::string time_base;
  int64_t duration_ts = 0;
  double duration = 0;  // seconds, as the prober gives it
  int64_t bit_rate = 0;
  int64_t nb_frames = 0;

  bool operator==(const Stream&) const = default;
};

struct AudioStream : Stream {
  std::string sample_fmt;
  int64_t sample_rate = 0;
  int64_t channels = 0;
  std::string channel_layout;
  int64_t bits_per_sample = 0;
  int64_t initial_padding = 0;
  std::string profile;

  bool operator==(const AudioStream&) const = default;
};

struct VideoStream : Stream {
  int64_t width = 0;   // displayed size: the coded size, swapped when `inverse`
  int64_t height = 0;
  int64_t closed_captions = 0;
  int64_t film_grain = 0;
  int64_t has_b_frames = 0;
  std::string pix_fmt;
  std::string color_space;
  int64_t level = 0;
  int64_t refs = 0;
  bool inverse = false;      // rotated by 90 or 270 degrees either way
  int64_t raw_rotation = 0;  // degrees of the "Display Matrix" side data, sign kept
  int64_t time_scale = 0;    // ticks per second, from time_base
  double fps = 0;            // avg_frame_rate as a number

  bool operator==(const VideoStream&) const = default;
};

// Container facts.
struct Format {
  int64_t nb_streams = 0;
  int64_t nb_programs = 0;
  std::string format_name;
  std::string format_long_name;
  double start_time = 0;
  double duration = 0;      // the media's length from its start time (see ContainerDuration)
  double min_duration = 0;  // shortest positive duration of the container and its streams
  int64_t size = 0;
  int64_t bit_rate = 0;
  int64_t probe_score = 0;
  std::string start_time_code;

  bool operator==(const Format&) const = default;
};

struct MediaInfo {
  std::vector<AudioStream> audioStreams;
  std::vector<VideoStream> videoStreams;
  Format format;

  bool operator==(const MediaInfo&) const = default;
};

struct Media {
  std::string id;          // UUID text, 36 characters
  MediaInfo info;
  std::string infoSum;     // SHA-256 (hex) of the JSON of info.format
  std::string contentSum;  // empty until the duplicate check fills it
  File original;
  std::vector<File> audioCaches;  // audio copies made by the silence import
  int64_t audioCount = 0;
  int64_t videoCount = 0;
  MediaType type;  // "video" when videoCount > 0, else "audio"

  bool operator==(const Media&) const = default;
};

// ---- JSON output ---------------------------------------------------------------------------
// Each writes one JSON object into the writer (for embedding in events).
void WriteJSON(json::Writer& w, const File& f);
void WriteJSON(json::Writer& w, const AudioStream& s);
void WriteJSON(json::Writer& w, const VideoStream& s);
void WriteJSON(json::Writer& w, const Format& f);
void WriteJSON(json::Writer& w, const MediaInfo& info);
void WriteJSON(json::Writer& w, const Media& m);
// A list of records as a JSON array ([] when empty).
void WriteJSON(json::Writer& w, const std::vector<Media>& list);

// The compact JSON text of a record, or the writer's failure
// ("json: unsupported value: NaN" for a number that is not finite).
Result<std::string> ToJSON(const Media& m);
Result<std::string> ToJSON(const Format& f);
Result<std::string> ToJSON(const MediaInfo& info);

// ---- JSON input ----------------------------------------------------------------------------
// Reads a record from its JSON text, or from an already parsed value (a request
// that carries records).
Result<Media> MediaFromJSON(std::string_view text);
Result<Media> MediaFromValue(const nlohmann::json& value);
Result<MediaInfo> MediaInfoFromValue(const nlohmann::json& value);
Result<File> FileFromValue(const nlohmann::json& value);

// ---- Record helpers ------------------------------------------------------------------------

// Whether the prober's container duration counts from the timeline's zero
// rather than from the container's start time. The QuickTime/MP4 family,
// Matroska/WebM, ASF and NUT declare their duration in a header that runs from
// zero, so a positive start time lies inside it; the others (MPEG-TS, MPEG-PS,
// FLV, Ogg, ...) are measured from the first to the last timestamp. Takes the
// prober's `format_name` ("mov,mp4,m4a,3gp,3g2,mj2", "mpegts", ...).
bool DurationCountsFromZero(std::string_view formatName);

// The media's length from its start time, given the prober's container facts:
// a duration that counts from zero loses a positive start time (unless nothing
// would be left, then the container's own duration stands); any other duration
// is already that length and stays as given. A camera's MPEG-TS file starting
// 601.39 s in with a duration of 900 lasts 900 s; an MP4 file whose header
// gives 11.44 s with a start of 1.44 s lasts 10 s.
double ContainerDuration(std::string_view formatName, double startTime, double duration);

// The record's id: a name-based MD5 (version 3) UUID of the compact JSON of
// `format`, under a fresh random (version 4) namespace, so every call gives a
// new id. Lower-case 8-4-4-4-12 text. Fails with the writer's failure, or when
// the system's random source cannot be read.
Result<std::string> computeId(const Format& format);

// SHA-256 of the compact JSON of `format`, 64 lower-case hex digits. A writer
// failure gives "failed to encode format to JSON: <cause>".
Result<std::string> computeFormat(const Format& format);

}  // namespace vellmark::common
