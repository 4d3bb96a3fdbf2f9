/*
 * Turns media records into JSON and back, and derives identities and durations from them. Writing
 * goes through the WriteJSON overloads, where a record's writer calls those of its parts; reading
 * mirrors this with read_into overloads that use the same key names, so a key changed on one side
 * must change on the other. The first failure ends a read and is handed up as an Error. computeId
 * and computeFormat work on the JSON text of a Format, so they depend on how it is written.
 */
#include "service/common/media.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "service/common/json_fields.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::common {

// ---- JSON output ---------------------------------------------------------------------------

namespace {

// Writes only the keys shared by audio and video streams; the caller opens the object before and
// closes it after.
void write_stream_keys(json::Writer& w, const Stream& s) {
  w.field("index", s.index)
      .field("codec_name", s.codec_name)
      .field("codec_type", s.codec_type)
      .field("codec_tag", s.codec_tag)
      .field("r_frame_rate", s.r_frame_rate)
      .field("avg_frame_rate", s.avg_frame_rate)
      .field("time_base", s.time_base)
      .field("duration_ts", s.duration_ts)
      .field("duration", s.duration)
      .field("bit_rate", s.bit_rate)
      .field("nb_frames", s.nb_frames);
}

// An empty list is written as [], not null.
template <class T>
void write_list(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& item : list) WriteJSON(w, item);
  w.end_array();
}

template <class T>
Result<std::string> to_json(const T& value) {
  json::Writer w;
  WriteJSON(w, value);
  // A NaN or infinite field leaves null in the text, so the writer is asked before the text is
  // given out; such a record yields an error and no JSON.
  if (!w.ok()) return Error::msg(w.error());
  return w.take();
}

}  // namespace

void WriteJSON(json::Writer& w, const File& f) {
  w.begin_object()
      .field("absPath", f.absPath)
      .field("dir", f.dir)
      .field("base", f.base)
      .field("ext", f.ext)
      .field("name", f.name)
      .field("size", f.size)
      .end_object();
}

void WriteJSON(json::Writer& w, const AudioStream& s) {
  w.begin_object();
  write_stream_keys(w, s);
  w.field("sample_fmt", s.sample_fmt)
      .field("sample_rate", s.sample_rate)
      .field("channels", s.channels)
      .field("channel_layout", s.channel_layout)
      .field("bits_per_sample", s.bits_per_sample)
      .field("initial_padding", s.initial_padding)
      .field("profile", s.profile)
      .end_object();
}

void WriteJSON(json::Writer& w, const VideoStream& s) {
  w.begin_object();
  write_stream_keys(w, s);
  w.field("width", s.width)
      .field("height", s.height)
      .field("closed_captions", s.closed_captions)
      .field("film_grain", s.film_grain)
      .field("has_b_frames", s.has_b_frames)
      .field("pix_fmt", s.pix_fmt)
      .field("color_space", s.color_space)
      .field("level", s.level)
      .field("refs", s.refs);
  // The key is left out when false, and a reader that misses it leaves the field at its initial
  // value.
  if (s.inverse) w.field("inverse", true);
  w.field("raw_rotation", s.raw_rotation).field("time_scale", s.time_scale).field("fps", s.fps).end_object();
}

// This text is what computeFormat hashes: renaming, adding or reordering a key here changes the
// sum of every format.
void WriteJSON(json::Writer& w, const Format& f) {
  w.begin_object()
      .field("nb_streams", f.nb_streams)
      .field("nb_programs", f.nb_programs)
      .field("format_name", f.format_name)
      .field("format_long_name", f.format_long_name)
      .field("start_time", f.start_time)
      .field("duration", f.duration)
      .field("min_duration", f.min_duration)
      .field("size", f.size)
      .field("bit_rate", f.bit_rate)
      .field("probe_score", f.probe_score)
      .field("start_time_code", f.start_time_code)
      .end_object();
}

void WriteJSON(json::Writer& w, const MediaInfo& info) {
  w.begin_object();
  // The key comes first and the nested writer then supplies its value; before_value sees
  // after_key_ and puts no comma between them.
  w.key("audioStreams");
  write_list(w, info.audioStreams);
  w.key("videoStreams");
  write_list(w, info.videoStreams);
  w.key("format");
  WriteJSON(w, info.format);
  w.end_object();
}

void WriteJSON(json::Writer& w, const Media& m) {
  w.begin_object().field("id", m.id).key("info");
  WriteJSON(w, m.info);
  w.field("infoSum", m.infoSum).field("contentSum", m.contentSum).key("original");
  WriteJSON(w, m.original);
  w.key("audioCaches");
  write_list(w, m.audioCaches);
  w.field("audioCount", m.audioCount).field("videoCount", m.videoCount).field("type", m.type).end_object();
}

void WriteJSON(json::Writer& w, const std::vector<Media>& list) { write_list(w, list); }

Result<std::string> ToJSON(const Media& m) { return to_json(m); }
Result<std::string> ToJSON(const Format& f) { return to_json(f); }
Result<std::string> ToJSON(const MediaInfo& info) { return to_json(info); }

// ---- JSON input ----------------------------------------------------------------------------

namespace {

using jsonfields::Reader;

// Chains onto the caller's reader, so a failure in a shared key is found by the caller's own ok()
// check.
void read_stream_keys(Reader& r, Stream& s) {
  r.i64("index", s.index)
      .str("codec_name", s.codec_name)
      .str("codec_type", s.codec_type)
      .str("codec_tag", s.codec_tag)
      .str("r_frame_rate", s.r_frame_rate)
      .str("avg_frame_rate", s.avg_frame_rate)
      .str("time_base", s.time_base)
      .i64("duration_ts", s.duration_ts)
      .f64("duration", s.duration)
      .i64("bit_rate", s.bit_rate)
      .i64("nb_frames", s.nb_frames);
}

Status read_into(const nlohmann::json& v, File& f) {
  Reader r(v);
  r.str("absPath", f.absPath).str("dir", f.dir).str("base", f.base).str("ext", f.ext).str("name", f.name);
  r.i64("size", f.size);
  // One check covers the whole chain, since later reads do not replace the first message.
  if (!r.ok()) return Error::msg(r.error());
  return std::nullopt;
}

Status read_into(const nlohmann::json& v, AudioStream& s) {
  Reader r(v);
  read_stream_keys(r, s);
  r.str("sample_fmt", s.sample_fmt)
      .i64("sample_rate", s.sample_rate)
      .i64("channels", s.channels)
      .str("channel_layout", s.channel_layout)
      .i64("bits_per_sample", s.bits_per_sample)
      .i64("initial_padding", s.initial_padding)
      .str("profile", s.profile);
  if (!r.ok()) return Error::msg(r.error());
  return std::nullopt;
}

Status read_into(const nlohmann::json& v, VideoStream& s) {
  Reader r(v);
  read_stream_keys(r, s);
  r.i64("width", s.width)
      .i64("height", s.height)
      .i64("closed_captions", s.closed_captions)
      .i64("film_grain", s.film_grain)
      .i64("has_b_frames", s.has_b_frames)
      .str("pix_fmt", s.pix_fmt)
      .str("color_space", s.color_space)
      .i64("level", s.level)
      .i64("refs", s.refs)
      .boolean("inverse", s.inverse)
      .i64("raw_rotation", s.raw_rotation)
      .i64("time_scale", s.time_scale)
      .f64("fps", s.fps);
  if (!r.ok()) return Error::msg(r.error());
  return std::nullopt;
}

Status read_into(const nlohmann::json& v, Format& f) {
  Reader r(v);
  r.i64("nb_streams", f.nb_streams)
      .i64("nb_programs", f.nb_programs)
      .str("format_name", f.format_name)
      .str("format_long_name", f.format_long_name)
      .f64("start_time", f.start_time)
      .f64("duration", f.duration)
      .f64("min_duration", f.min_duration)
      .i64("size", f.size)
      .i64("bit_rate", f.bit_rate)
      .i64("probe_score", f.probe_score)
      .str("start_time_code", f.start_time_code);
  if (!r.ok()) return Error::msg(r.error());
  return std::nullopt;
}

// A list under `key`: missing or null gives an empty list; null items are zero records.
template <class T>
Status read_list(const Reader& r, const char* key, std::vector<T>& out) {
  // Cleared first, so that a missing key leaves an empty list and not what the caller had in it.
  out.clear();
  const nlohmann::json* v = r.get(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    return Error::msg("json: cannot unmarshal " + jsonfields::type_name(*v) + " into field " + key + " of type list");
  }
  out.reserve(v->size());
  for (const auto& item : *v) {
    // A new record for each item, so keys missing from one item do not keep the values of the item
    // before.
    T t{};
    // Items read so far stay in the list on failure; from_json then drops the whole record, so
    // callers get no partial one.
    if (auto err = read_into(item, t)) return err;
    out.push_back(std::move(t));
  }
  return std::nullopt;
}

Status read_into(const nlohmann::json& v, MediaInfo& info) {
  Reader r(v);
  // Has to come before the lists: for a value that is no object, get answers nullptr, and the
  // lists would pass as merely missing.
  if (!r.ok()) return Error::msg(r.error());
  if (auto err = read_list(r, "audioStreams", info.audioStreams)) return err;
  if (auto err = read_list(r, "videoStreams", info.videoStreams)) return err;
  if (auto* f = r.get("format")) {
    if (auto err = read_into(*f, info.format)) return err;
  }
  return std::nullopt;
}

Status read_into(const nlohmann::json& v, Media& m) {
  Reader r(v);
  r.str("id", m.id).str("infoSum", m.infoSum).str("contentSum", m.contentSum);
  r.i64("audioCount", m.audioCount).i64("videoCount", m.videoCount).str("type", m.type);
  // Failures in the record's own fields are reported before the nested parts are looked at.
  if (!r.ok()) return Error::msg(r.error());
  // A missing or null part is no failure; it keeps the initial values of the new record.
  if (auto* info = r.get("info")) {
    if (auto err = read_into(*info, m.info)) return err;
  }
  if (auto* original = r.get("original")) {
    if (auto err = read_into(*original, m.original)) return err;
  }
  return read_list(r, "audioCaches", m.audioCaches);
}

// Starts from a value-initialized record and gives it out only when the whole read succeeded. A
// JSON null therefore yields a record with its initial values, not an error.
template <class T>
Result<T> from_json(const nlohmann::json& v) {
  T t{};
  if (auto err = read_into(v, t)) return *err;
  return t;
}

}  // namespace

Result<Media> MediaFromValue(const nlohmann::json& value) { return from_json<Media>(value); }
Result<MediaInfo> MediaInfoFromValue(const nlohmann::json& value) { return from_json<MediaInfo>(value); }
Result<File> FileFromValue(const nlohmann::json& value) { return from_json<File>(value); }

// Syntax failures and field failures both come back as an Error, the first with the parser's
// message.
Result<Media> MediaFromJSON(std::string_view text) {
  auto parsed = jsonfields::parse(text);
  if (!parsed) return parsed.error();
  return MediaFromValue(*parsed);
}

// ---- Identity and sums ---------------------------------------------------------------------

Result<std::string> computeId(const Format& format) {
  auto text = ToJSON(format);
  if (!text) return text.error();

  // A fresh random (version 4) namespace for every record.
  uuid_t ns;
  size_t got = 0;
  // getrandom may give fewer bytes than asked for or be interrupted by a signal, so the loop goes
  // on from `got` until all 16 bytes are filled.
  while (got < sizeof ns) {
    ssize_t n = getrandom(ns + got, sizeof ns - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::msg(std::string("error drawing a random namespace: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  // Sets the version and variant bits and keeps the rest random: AB in byte 6 becomes 4B, and FF
  // in byte 8 becomes BF.
  ns[6] = static_cast<unsigned char>((ns[6] & 0x0F) | 0x40);
  ns[8] = static_cast<unsigned char>((ns[8] & 0x3F) | 0x80);

  uuid_t id;
  // The name-based id is a hash of the namespace and the JSON text. As the namespace is drawn
  // anew, two calls with the same format give different ids; use computeFormat to compare formats.
  uuid_generate_md5(id, ns, text->data(), text->size());
  // 36 characters and the closing zero.
  char out[37];
  uuid_unparse_lower(id, out);
  return std::string(out);
}

// Has no random part, so equal formats give equal sums: the SHA-256 of the JSON text as 64
// lowercase hex digits.
Result<std::string> computeFormat(const Format& format) {
  auto text = ToJSON(format);
  if (!text) return Error::msg("failed to encode format to JSON: " + text.error().message());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text->data(), text->size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    return Error::msg("failed to compute the format's SHA-256");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte AF is written as "af".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

bool DurationCountsFromZero(std::string_view formatName) {
  // The first name of the prober's list names the demuxer ("matroska,webm").
  const std::string_view first = formatName.substr(0, formatName.find(','));
  // Only the first name counts: "mov,mp4,m4a" matches through "mov", while "mp4" alone does not.
  // Without a comma the whole text is compared, and an empty one matches nothing.
  return first == "mov" || first == "matroska" || first == "asf" || first == "nut";
}

// For the formats named above, the duration is counted from zero and so includes the time before
// the start. With "matroska,webm", a start of 1.5 and a duration of 11.5, the result is 10; for a
// format not named there it stays 11.5.
double ContainerDuration(std::string_view formatName, double startTime, double duration) {
  if (startTime > 0 && DurationCountsFromZero(formatName)) {
    const double fromStart = RoundTo(duration - startTime, 6);
    // When the start lies at or past the end, as with start 5 and duration 4, the difference is of
    // no use and the duration is returned as given.
    if (fromStart > 0) return fromStart;
  }
  return duration;
}

}  // namespace vellmark::common
