/*
 * Examines a media file by running ffprobe on it and answers with a condensed JSON record.
 * probe_media checks the path, runs the command and hands its output to read_prober_output, which
 * parses it while DuplicateFinder notes repeated keys, lets check_duplicates judge those, and then
 * has condense build the record. Input of the wrong shape is thrown as a JsonError by the small
 * readers and becomes error text in read_prober_output. The record is written by hand in a fixed
 * key order, since the checksum in it is taken over the exact bytes of its format part.
 */
#include "src/media/media.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "process/process.hpp"
#include "src/media/json_out.hpp"

namespace morvane::media {

namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Numbers read from the prober's texts.

// A whole-text decimal number (optional sign, digits, fraction, exponent,
// "inf"/"nan" words); nullopt when the text is anything else.
std::optional<double> read_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  // from_chars takes no leading plus, so it is removed here. Another sign may not follow, or "+-5"
  // would read as -5.
  if (body[0] == '+') {
    body.remove_prefix(1);
    if (body.empty() || body[0] == '-' || body[0] == '+') return std::nullopt;
  }
  for (const char c : body) {
    // from_chars also takes "nan(...)" and hexadecimal-looking forms we do not want.
    if (c == '(' || c == ')' || c == ' ' || c == 'x' || c == 'X') return std::nullopt;
  }
  double v = 0;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  auto r = std::from_chars(first, last, v, std::chars_format::general);
  // from_chars leaves v unchanged in this case, so the text is converted again with strtod, which
  // needs a terminated copy.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, like a standard conversion.
    const std::string copy(body);
    char* end = nullptr;
    v = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return v;
  }
  // from_chars stops at the first character it cannot use, so without the test of r.ptr a text
  // like "12abc" would read as 12.
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return v;
}

// Optional "+" then decimal digits only, within `max`.
std::optional<uint64_t> read_unsigned(std::string_view s, uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so that v cannot wrap. With max 255 and v 25, the digit 5 gives
    // (255 - 5) / 10 = 25 and passes, while 6 gives 24 and fails. max must be at least 9, or max -
    // d could itself wrap.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Missing and unreadable texts both come out as 0. A caller that has to tell them from a real zero
// must ask read_decimal itself, as condense does for has_duration.
double decimal_or_zero(const std::optional<std::string>& s) {
  if (!s) return 0;
  return read_decimal(*s).value_or(0);
}

// A value above max also gives 0; it is not clamped to max.
uint64_t unsigned_or_zero(const std::optional<std::string>& s, uint64_t max) {
  if (!s) return 0;
  return read_unsigned(*s, max).value_or(0);
}

// Stricter than read_unsigned, which lets a leading plus through; read_clock relies on this to
// refuse "+1:00:00".
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A clock text "H:MM:SS" with an optional fraction of a second
// ("00:00:40.020000000") as seconds; nullopt for anything else. The seconds are
// read from their decimal text, so 40.02 s reads exactly as "40.02" would.
std::optional<double> read_clock(std::string_view s) {
  const size_t first = s.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = s.find(':', first + 1);
  if (second == std::string_view::npos || s.find(':', second + 1) != std::string_view::npos) return std::nullopt;
  const std::string_view hours = s.substr(0, first);
  const std::string_view minutes = s.substr(first + 1, second - first - 1);
  std::string_view seconds = s.substr(second + 1);
  std::string_view fraction;
  if (const size_t dot = seconds.find('.'); dot != std::string_view::npos) {
    fraction = seconds.substr(dot + 1);
    seconds = seconds.substr(0, dot);
    // A point with nothing after it is refused too, because all_digits is false for an empty text.
    if (!all_digits(fraction)) return std::nullopt;
  }
  // At most nine hour digits keep h * 3600 far inside 64 bits. The digit tests also guarantee that
  // the three read_unsigned calls below return a value, which is why they are dereferenced without
  // a check.
  if (!all_digits(hours) || hours.size() > 9 || minutes.size() != 2 || seconds.size() != 2 ||
      !all_digits(minutes) || !all_digits(seconds)) {
    return std::nullopt;
  }
  const uint64_t h = *read_unsigned(hours, UINT64_MAX);
  const uint64_t m = *read_unsigned(minutes, UINT64_MAX);
  const uint64_t sec = *read_unsigned(seconds, UINT64_MAX);
  if (m >= 60 || sec >= 60) return std::nullopt;
  // Whole seconds are summed as integers and the fraction is joined on as text, so there is just
  // one conversion to double: "1:02:03.5" gives 3600 + 120 + 3 = 3723, then "3723.5".
  std::string text = std::to_string(h * 3600 + m * 60 + sec);
  if (!fraction.empty()) text += "." + std::string(fraction);
  return read_decimal(text);
}

// ---------------------------------------------------------------------------
// Strict reading of the prober's JSON.

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Both integer kinds share one word: the parser stores non-negative integers as unsigned and
// negative ones as signed, a difference that means nothing to someone reading the error.
const char* type_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::number_integer: return "integer";
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Strings, numbers and booleans are shown with their value, but null, arrays and objects only by
// their type word, so a misplaced object does not put its whole content into the error text.
std::string describe(const json& v) {
  if (v.is_string()) return std::string("string ") + v.dump();
  if (v.is_number() || v.is_boolean()) return std::string(type_word(v)) + " `" + v.dump() + "`";
  return type_word(v);
}

// Never returns, which lets callers use the value right after their check and lets int_value end
// without a return statement.
[[noreturn]] void wrong_type(const std::string& where, const json& v, const char* expected) {
  throw JsonError("invalid type: " + describe(v) + ", expected " + expected + " at " + where);
}

// The result points into obj, so it is usable only while the document lives and stays unchanged. A
// key that holds null is found as well; the readers below differ in how they treat that.
const json* find_key(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

// A required text.
std::string req_text(const json& obj, const char* key, const std::string& where) {
  const json* v = find_key(obj, key);
  if (!v) throw JsonError(std::string("missing field `") + key + "` at " + where);
  if (!v->is_string()) wrong_type(where + "." + key, *v, "a string");
  return v->get<std::string>();
}

// An optional text: absent or null give nothing.
std::optional<std::string> opt_text(const json& obj, const char* key, const std::string& where) {
  const json* v = find_key(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(where + "." + key, *v, "a string");
  return v->get<std::string>();
}

// A text that is empty when missing (a present null is an error).
std::string default_text(const json& obj, const char* key, const std::string& where) {
  const json* v = find_key(obj, key);
  if (!v) return {};
  if (!v->is_string()) wrong_type(where + "." + key, *v, "a string");
  return v->get<std::string>();
}

// An integer within [lo, hi]; `present` says whether a null counts as absent.
std::optional<int64_t> int_value(const json& v, int64_t lo, int64_t hi, const char* expected,
                                 const std::string& where) {
  // Unsigned comes first because is_number_integer is true for unsigned numbers too, and one above
  // INT64_MAX would not fit the int64_t read there. lo is not compared in this branch, so it has
  // to be 0 or less.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) {
      throw JsonError("invalid value: integer `" + v.dump() + "`, expected " + expected + " at " + where);
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) {
      throw JsonError("invalid value: integer `" + v.dump() + "`, expected " + expected + " at " + where);
    }
    return i;
  }
  wrong_type(where, v, expected);
}

// A number that is 0 when missing (a present null is an error).
int64_t default_int(const json& obj, const char* key, int64_t lo, int64_t hi, const char* expected,
                    const std::string& where) {
  const json* v = find_key(obj, key);
  if (!v) return 0;
  // int_value returns a number or throws, so its optional is never empty here.
  return *int_value(*v, lo, hi, expected, where + "." + key);
}

// Unlike default_int, this takes null as absent and lets the caller tell a missing number from a
// 0; condense needs that to find the first rotation given.
std::optional<int64_t> opt_int(const json& obj, const char* key, int64_t lo, int64_t hi,
                               const char* expected, const std::string& where) {
  const json* v = find_key(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  return int_value(*v, lo, hi, expected, where + "." + key);
}

// FFTags: only "timecode" is read. Absent or null tags give nothing.
std::optional<std::string> read_tags_timecode(const json& obj, const std::string& where) {
  const json* tags = find_key(obj, "tags");
  if (!tags || tags->is_null()) return std::nullopt;
  if (!tags->is_object()) wrong_type(where + ".tags", *tags, "struct FFTags");
  return opt_text(*tags, "timecode", where + ".tags");
}

// Where in the document an object sits, for the duplicate-key check.
enum class Slot { Root, Format, FormatTags, Stream, StreamTags, SideData, Other };

// One repeated key, with enough of its position for check_duplicates to look up the kind of its
// stream later. While parsing, the kind may still be unknown, as codec_type can come after the
// repeated key.
struct Duplicate {
  Slot slot;
  size_t stream;  // index in "streams" for the stream slots
  std::string key;
};

// Tracks every object while the document is parsed and notes keys that are
// given twice in one object.
class DuplicateFinder {
 public:
  // The finished document keeps one value per key, so a repetition can be noticed only while
  // parsing. Returning true keeps each element, so the callback watches the document without
  // changing it.
  bool on_event(int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        push(true);
        break;
      case json::parse_event_t::array_start:
        push(false);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key:
        if (!frames_.empty()) {
          Frame& f = frames_.back();
          // Also kept for push: if the value of this key turns out to be an object or array, the
          // key's name decides its slot.
          f.last_key = parsed.is_string() ? parsed.get<std::string>() : std::string();
          if (!f.keys.insert(f.last_key).second) {
            duplicates_.push_back(Duplicate{f.slot, f.stream, f.last_key});
          }
        }
        break;
      case json::parse_event_t::value:
        // Counts the plain values in an array, while push counts nested objects and arrays.
        // Together they keep the index right in a mixed array: in [7, {}] the object gets index 1.
        if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().count;
        break;
    }
    return true;
  }

  const std::vector<Duplicate>& duplicates() const { return duplicates_; }

 private:
  // Frames of open containers; arrays carry the slot their elements get.
  struct Frame {
    bool is_object;
    Slot slot;
    // Index of the enclosing stream, handed down to nested containers; it has a meaning only in
    // the stream slots.
    size_t stream = 0;
    // For arrays: the elements met so far, and so the index of the next one.
    size_t count = 0;
    std::string last_key;
    std::set<std::string> keys;
    // For arrays: the slot of an object element.
    Slot element_slot = Slot::Other;
  };

  // A container gets its slot from where it opens: inside an object by the parent's slot and
  // current key, inside an array by the parent's element_slot. "tags" therefore matters only
  // directly in the format or in a stream; the same name deeper down gets Other.
  void push(bool is_object) {
    Frame f{is_object, Slot::Other};
    if (frames_.empty()) {
      f.slot = Slot::Root;
    } else {
      Frame& parent = frames_.back();
      if (parent.is_object) {
        const std::string& k = parent.last_key;
        f.stream = parent.stream;
        if (parent.slot == Slot::Root && k == "format") f.slot = Slot::Format;
        else if (parent.slot == Slot::Format && k == "tags") f.slot = Slot::FormatTags;
        else if (parent.slot == Slot::Stream && k == "tags") f.slot = Slot::StreamTags;
        else if (parent.slot == Slot::Root && k == "streams" && !is_object) f.element_slot = Slot::Stream;
        else if (parent.slot == Slot::Stream && k == "side_data_list" && !is_object) {
          f.element_slot = Slot::SideData;
        }
      } else {
        const size_t index = parent.count++;
        f.slot = is_object ? parent.element_slot : Slot::Other;
        // Elements of "streams" take their own index and anything deeper inherits it: the item
        // streams[1].side_data_list[0] keeps stream 1, not its own index 0.
        f.stream = parent.element_slot == Slot::Stream ? index : parent.stream;
      }
    }
    // This may move the storage that parent refers into, so everything needed from the parent has
    // to be read or updated before it.
    frames_.push_back(std::move(f));
  }

  std::vector<Frame> frames_;
  std::vector<Duplicate> duplicates_;
};

enum class Kind { Audio, Video, Data, Other };

// A stream as condense reads it in its first pass, held until the container's duration is known.
// kind tells which of audio and video is filled.
struct ReadStream {
  Kind kind = Kind::Other;
  MediaRecordAudio audio;
  MediaRecordVideo video;
  // Whether the stream enters the record and counts towards the minimum duration; it stays false
  // for data streams and unknown kinds.
  bool recorded = false;
  // Audio and video: whether the stream's own duration was readable, and the
  // length its container wrote for it in a tag (Matroska, WebM).
  bool has_duration = false;
  std::optional<double> tagged_length;
  std::optional<std::string> timecode;  // data streams
};

// Matroska and WebM write no duration on their streams but each stream's length
// as its "DURATION" tag; mkvmerge names it after the track's language
// ("DURATION-eng"). Tags are read leniently here: anything else gives nothing.
std::optional<double> tagged_length(const json& stream) {
  const json* tags = find_key(stream, "tags");
  if (!tags || !tags->is_object()) return std::nullopt;
  const json* value = find_key(*tags, "DURATION");
  // The plain tag wins over those with a language. Without it the first key with the prefix is
  // taken, and the object is sorted by key, so "DURATION-eng" comes before "DURATION-fre".
  if (!value) {
    for (auto it = tags->begin(); it != tags->end(); ++it) {
      if (it.key().rfind("DURATION-", 0) == 0) {
        value = &*it;
        break;
      }
    }
  }
  if (!value || !value->is_string()) return std::nullopt;
  return read_clock(value->get<std::string>());
}

std::string strip_exception_prefix(const std::string& what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  if (!what.empty() && what[0] == '[') {
    const size_t close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

// "30000/1001" gives 29.97002997002997 and a plain "25" gives 25. A zero denominator, as in "0/0",
// gives 0 without dividing. A text with more than one slash, such as "1/2/3", goes whole to
// read_decimal, fails there and gives 0.
double fps_of(const std::string& rate) {
  std::vector<std::string_view> parts;
  std::string_view rest = rate;
  while (true) {
    const size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() == 2) {
    const auto num = read_decimal(parts[0]);
    const auto den = read_decimal(parts[1]);
    if (!num || !den) return 0;
    if (*den == 0) return 0;
    return *num / *den;
  }
  return read_decimal(rate).value_or(0);
}

// Works in two passes: the streams and the format are read and checked first, then durations are
// settled, because a stream without its own may fall back on the container's, which is read after
// the streams. Any failure throws, so no partial record comes out. When several fields are wrong,
// the order of reading decides which one is reported.
MediaRecordInfo condense(const json& doc) {
  if (!doc.is_object()) wrong_type("the top level", doc, "struct FFProbeJSON");

  const json* streams = find_key(doc, "streams");
  if (!streams) throw JsonError("missing field `streams`");
  if (!streams->is_array()) wrong_type("streams", *streams, "a sequence");
  const json* format = find_key(doc, "format");
  if (!format) throw JsonError("missing field `format`");
  if (!format->is_object()) wrong_type("format", *format, "struct FFFormat");

  std::vector<ReadStream> read;
  read.reserve(streams->size());
  for (size_t i = 0; i < streams->size(); ++i) {
    const json& s = (*streams)[i];
    const std::string where = "streams[" + std::to_string(i) + "]";
    if (!s.is_object()) wrong_type(where, s, "internally tagged enum FFStream");
    const json* type = find_key(s, "codec_type");
    if (!type) throw JsonError("missing field `codec_type` at " + where);
    if (!type->is_string()) wrong_type(where + ".codec_type", *type, "a string");
    // An unknown codec_type is no error: the entry stays Other and no further field of it is
    // checked.
    const std::string kind = type->get<std::string>();
    ReadStream r;
    if (kind == "audio") {
      r.kind = Kind::Audio;
      const auto codec = opt_text(s, "codec_name", where);
      const auto duration = opt_text(s, "duration", where);
      const auto bit_rate = opt_text(s, "bit_rate", where);
      MediaRecordAudio& a = r.audio;
      a.sample_fmt = default_text(s, "sample_fmt", where);
      const std::string sample_rate = default_text(s, "sample_rate", where);
      // default_int has already enforced the range, so the narrowing cast loses nothing.
      a.channels = static_cast<uint8_t>(default_int(s, "channels", 0, UINT8_MAX, "u8", where));
      const auto layout = opt_text(s, "channel_layout", where);
      a.bits_per_sample = static_cast<uint32_t>(default_int(s, "bits_per_sample", 0, UINT32_MAX, "u32", where));
      a.codec_name = codec.value_or("");
      a.duration = decimal_or_zero(duration);
      // decimal_or_zero makes "N/A" and "0" look alike, so readability is noted separately: a
      // readable 0 stays 0, while a missing or unreadable duration is replaced in the second pass.
      r.has_duration = duration.has_value() && read_decimal(*duration).has_value();
      if (!r.has_duration) r.tagged_length = tagged_length(s);
      a.bit_rate = unsigned_or_zero(bit_rate, UINT64_MAX);
      // The sample rate is expected as a text, and one that is unreadable or too large becomes 0,
      // whereas a channels value out of range throws.
      a.sample_rate = static_cast<uint32_t>(read_unsigned(sample_rate, UINT32_MAX).value_or(0));
      a.channel_layout = layout.value_or("");
      // A stream without codec_name has been checked like the others but is left out of the
      // record.
      r.recorded = codec.has_value();
    } else if (kind == "video") {
      r.kind = Kind::Video;
      const auto codec = opt_text(s, "codec_name", where);
      const auto duration = opt_text(s, "duration", where);
      const auto bit_rate = opt_text(s, "bit_rate", where);
      const std::string rate = default_text(s, "avg_frame_rate", where);
      MediaRecordVideo& v = r.video;
      v.width = static_cast<uint32_t>(default_int(s, "width", 0, UINT32_MAX, "u32", where));
      v.height = static_cast<uint32_t>(default_int(s, "height", 0, UINT32_MAX, "u32", where));
      v.pix_fmt = default_text(s, "pix_fmt", where);
      std::optional<int16_t> rotation;
      const json* side = find_key(s, "side_data_list");
      if (side && !side->is_null()) {
        if (!side->is_array()) wrong_type(where + ".side_data_list", *side, "a sequence");
        for (size_t k = 0; k < side->size(); ++k) {
          const json& item = (*side)[k];
          const std::string iw = where + ".side_data_list[" + std::to_string(k) + "]";
          if (!item.is_object()) wrong_type(iw, item, "struct SideDataItem");
          const auto rot = opt_int(item, "rotation", INT16_MIN, INT16_MAX, "i16", iw);
          // The first item that gives a rotation wins. Later items are still read, so a bad value
          // in one of them remains an error.
          if (rot && !rotation) rotation = static_cast<int16_t>(*rot);
        }
      }
      v.codec_name = codec.value_or("");
      v.duration = decimal_or_zero(duration);
      r.has_duration = duration.has_value() && read_decimal(*duration).has_value();
      if (!r.has_duration) r.tagged_length = tagged_length(s);
      v.bit_rate = unsigned_or_zero(bit_rate, UINT64_MAX);
      v.fps = fps_of(rate);
      v.raw_rotation = rotation.value_or(0);
      // An average rate of exactly "0/0" keeps a video stream out of the record. A missing rate is
      // read as the empty text, so such a stream stays in, with 0 fps.
      r.recorded = codec.has_value() && rate != "0/0";
    } else if (kind == "data") {
      r.kind = Kind::Data;
      r.timecode = read_tags_timecode(s, where);
    }
    read.push_back(std::move(r));
  }

  const auto start_time = opt_text(*format, "start_time", "format");
  // Both keys must be present as strings, but the text need not be a number: "N/A" is accepted and
  // becomes 0 below.
  const std::string duration = req_text(*format, "duration", "format");
  const std::string bit_rate = req_text(*format, "bit_rate", "format");
  const auto format_timecode = read_tags_timecode(*format, "format");

  const double container_duration = read_decimal(duration).value_or(0);

  MediaRecordInfo info;
  bool any = false;
  double min_duration = 0;
  for (ReadStream& r : read) {
    if (!r.recorded) continue;
    // Only audio and video streams are ever recorded, so whatever is not audio here is video. d
    // refers into r, so the value set below is part of the copies pushed at the end of the loop
    // body.
    double& d = r.kind == Kind::Audio ? r.audio.duration : r.video.duration;
    // A stream without a duration of its own lasts what its container gives for
    // it: its tagged length, else the container's duration.
    if (!r.has_duration) d = r.tagged_length.value_or(container_duration);
    if (!any) {
      min_duration = d;
      any = true;
    } else {
      // fmin returns the other operand when one is NaN, which read_decimal can yield for "nan", so
      // such a stream does not spoil the minimum. Durations of 10.5 and 10.2 give 10.2; with no
      // recorded stream the minimum stays 0.
      min_duration = std::fmin(min_duration, d);
    }
    if (r.kind == Kind::Audio) info.audio_streams.push_back(r.audio);
    if (r.kind == Kind::Video) info.video_streams.push_back(r.video);
  }

  std::optional<std::string> timecode;
  // The first data stream that has a timecode wins, even if its text is empty; the container's own
  // is used only when no data stream has one.
  for (const ReadStream& r : read) {
    if (r.kind == Kind::Data && r.timecode) {
      timecode = r.timecode;
      break;
    }
  }
  if (!timecode) timecode = format_timecode;
  std::string code = timecode.value_or("");
  {
    // A timecode of nothing but zeros counts as none: "00:00:00:00" leaves "00000000" and is
    // cleared, while "00:00:00;01" is kept. The separators are dropped for this test only.
    std::string digits;
    for (const char c : code) {
      if (c != ':' && c != ';') digits.push_back(c);
    }
    if (!digits.empty() && digits.find_first_not_of('0') == std::string::npos) code.clear();
  }

  info.format.start_time = decimal_or_zero(start_time);
  info.format.duration = container_duration;
  info.format.bit_rate = read_unsigned(bit_rate, UINT64_MAX).value_or(0);
  info.format.min_duration = min_duration;
  info.format.start_time_code = code;
  return info;
}

// Whether a duplicate key makes the document unreadable: only a key that a
// record reads.
void check_duplicates(const std::vector<Duplicate>& dups, const json& doc) {
  // Duplicates are listed in the order they were met, so the first one that counts is the one
  // reported.
  for (const Duplicate& d : dups) {
    bool counts = false;
    // Stays empty when the stream's kind cannot be told; among the stream slots only a repeated
    // codec_type can count then.
    std::string kind;
    if (d.slot == Slot::Stream || d.slot == Slot::StreamTags || d.slot == Slot::SideData) {
      const json* streams = doc.is_object() ? find_key(doc, "streams") : nullptr;
      if (streams && streams->is_array() && d.stream < streams->size()) {
        const json& s = (*streams)[d.stream];
        if (s.is_object()) {
          const json* t = find_key(s, "codec_type");
          if (t && t->is_string()) kind = t->get<std::string>();
        }
      }
    }
    // Only keys that a record names count; other keys are skipped unread.
    static const std::set<std::string> root_keys = {"streams", "format"};
    // These sets mirror the keys that condense reads strictly. A key added there needs an entry
    // here too, or its repetition would pass unnoticed and just one of its values would be used.
    static const std::set<std::string> format_keys = {"start_time", "duration", "bit_rate", "tags"};
    static const std::set<std::string> tag_keys = {"timecode"};
    static const std::set<std::string> audio_keys = {"codec_type", "codec_name", "duration", "bit_rate",
                                                     "sample_fmt", "sample_rate", "channels", "channel_layout",
                                                     "bits_per_sample"};
    static const std::set<std::string> video_keys = {"codec_type", "codec_name", "duration", "bit_rate",
                                                     "avg_frame_rate", "width", "height", "pix_fmt",
                                                     "side_data_list"};
    static const std::set<std::string> data_keys = {"codec_type", "tags"};
    static const std::set<std::string> side_keys = {"rotation"};
    switch (d.slot) {
      case Slot::Root:
        counts = root_keys.count(d.key) > 0;
        break;
      case Slot::Format:
        counts = format_keys.count(d.key) > 0;
        break;
      case Slot::FormatTags:
        counts = tag_keys.count(d.key) > 0;
        break;
      case Slot::Stream:
        // codec_type counts for streams of any kind, since it decides how the rest of the stream
        // is read.
        counts = d.key == "codec_type" || (kind == "audio" && audio_keys.count(d.key)) ||
                 (kind == "video" && video_keys.count(d.key)) || (kind == "data" && data_keys.count(d.key));
        break;
      case Slot::StreamTags:
        counts = kind == "data" && tag_keys.count(d.key);
        break;
      case Slot::SideData:
        counts = kind == "video" && side_keys.count(d.key);
        break;
      case Slot::Other:
        break;
    }
    if (counts) throw JsonError("duplicate field `" + d.key + "`");
  }
}

// A SHA-256 digest has 32 bytes, each written as two lower-case hex digits, so the text is 64
// characters long; the byte 0x0a gives "0a".
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

// The root locale keeps the result independent of the user's settings; under Turkish rules the "I"
// in "AVI" would become a dotless i.
std::string lower_unicode(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

void append_key(std::string& out, const char* key) {
  json_out::append_string(out, key);
  out.push_back(':');
}

}  // namespace

// The two -show options yield the top-level "format" and "streams" that condense requires, and "-v
// error" limits the log to errors, which probe_media passes on. The path stands last with nothing
// to mark it as input, so it must not begin with a dash; probe_media ensures that by demanding an
// absolute path.
std::vector<std::string> prober_argv(const std::string& prober, const std::string& path) {
  return {prober, "-v", "error", "-hide_banner", "-print_format", "json", "-show_format", "-show_streams", path};
}

// Sets either info or error: both the parser's exceptions and JsonError end here as text. Empty
// output is a parse error like any other.
InfoResult read_prober_output(std::string_view output) {
  InfoResult result;
  try {
    DuplicateFinder finder;
    json doc = json::parse(output.begin(), output.end(),
                           [&finder](int depth, json::parse_event_t event, json& parsed) {
                             return finder.on_event(depth, event, parsed);
                           });
    // Runs before condense, so a repeated key is reported ahead of a field with the wrong type.
    check_duplicates(finder.duplicates(), doc);
    result.info = condense(doc);
  } catch (const JsonError& e) {
    result.error = std::string("JSON error: ") + e.what();
  } catch (const json::exception& e) {
    result.error = "JSON error: " + strip_exception_prefix(e.what());
  }
  return result;
}

// Works on the text alone and touches no file. "/v/My.Clip.MOV" gives base "My.Clip.MOV", name
// "My.Clip" and ext ".mov". Without a file name, as in "/" or "/v/..", the result is returned as
// constructed. path and size are left to the caller.
MediaRecordFile split_file_name(std::string_view path) {
  MediaRecordFile f;
  // The last element, as path components see it: empty and "." elements are
  // no elements; ".." means there is no file name.
  std::string_view last;
  bool found = false;
  size_t i = 0;
  // After the last element i becomes path.size() + 1, which ends the loop. A trailing slash just
  // adds an empty element that is ignored, so "/v/a.mp4/" still ends in "a.mp4".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view el = path.substr(i, j - i);
    if (!el.empty() && !(el == "." && i != 0)) {
      last = el;
      found = true;
    }
    i = j + 1;
  }
  if (!found || last == ".." || last == ".") return f;
  f.base = lossy_utf8(last);
  const size_t dot = last.rfind('.');
  // A dot in first place does not start an extension: ".profile" is all name and gets no ext.
  if (dot == std::string_view::npos || dot == 0) {
    f.name = f.base;
    return f;
  }
  f.name = lossy_utf8(last.substr(0, dot));
  // The dot is part of ext, so "clip." gets the ext "." and the name "clip".
  f.ext = "." + lower_unicode(lossy_utf8(last.substr(dot + 1)));
  return f;
}

// Both the checksum and the record take the format part from here, so infoSum matches the bytes of
// "format" in the answer. Changing the key order, the spacing or the way numbers are written
// changes the sums.
std::string format_json(const MediaRecordFormat& format) {
  std::string out = "{";
  append_key(out, "startTime");
  json_out::append_double(out, format.start_time);
  out.push_back(',');
  append_key(out, "duration");
  json_out::append_double(out, format.duration);
  out.push_back(',');
  append_key(out, "bitRate");
  json_out::append_uint(out, format.bit_rate);
  out.push_back(',');
  append_key(out, "minDuration");
  json_out::append_double(out, format.min_duration);
  out.push_back(',');
  append_key(out, "startTimeCode");
  json_out::append_string(out, format.start_time_code);
  out.push_back('}');
  return out;
}

// Streams, path and file size do not enter the sum, so two files that agree in the five format
// values share it.
std::string info_sum(const MediaRecordFormat& format) { return sha256_hex(format_json(format)); }

// Separators are written out between the fields, so a new field needs its own comma. info_sum is
// copied as it stands and must have been filled in before the call.
std::string media_record_json(const MediaRecord& record) {
  std::string out = "{";
  append_key(out, "info");
  out += "{";
  append_key(out, "audioStreams");
  out += "[";
  for (size_t i = 0; i < record.info.audio_streams.size(); ++i) {
    const MediaRecordAudio& a = record.info.audio_streams[i];
    if (i) out.push_back(',');
    out += "{";
    append_key(out, "codecName");
    json_out::append_string(out, a.codec_name);
    out += ",";
    append_key(out, "duration");
    json_out::append_double(out, a.duration);
    out += ",";
    append_key(out, "bitRate");
    json_out::append_uint(out, a.bit_rate);
    out += ",";
    append_key(out, "sampleFmt");
    json_out::append_string(out, a.sample_fmt);
    out += ",";
    append_key(out, "sampleRate");
    json_out::append_uint(out, a.sample_rate);
    out += ",";
    append_key(out, "channels");
    json_out::append_uint(out, a.channels);
    out += ",";
    append_key(out, "channelLayout");
    json_out::append_string(out, a.channel_layout);
    out += ",";
    append_key(out, "bitsPerSample");
    json_out::append_uint(out, a.bits_per_sample);
    out += "}";
  }
  out += "],";
  append_key(out, "videoStreams");
  out += "[";
  for (size_t i = 0; i < record.info.video_streams.size(); ++i) {
    const MediaRecordVideo& v = record.info.video_streams[i];
    if (i) out.push_back(',');
    out += "{";
    append_key(out, "codecName");
    json_out::append_string(out, v.codec_name);
    out += ",";
    append_key(out, "duration");
    json_out::append_double(out, v.duration);
    out += ",";
    append_key(out, "bitRate");
    json_out::append_uint(out, v.bit_rate);
    out += ",";
    append_key(out, "fps");
    json_out::append_double(out, v.fps);
    out += ",";
    append_key(out, "width");
    json_out::append_uint(out, v.width);
    out += ",";
    append_key(out, "height");
    json_out::append_uint(out, v.height);
    out += ",";
    append_key(out, "pixFmt");
    json_out::append_string(out, v.pix_fmt);
    out += ",";
    append_key(out, "rawRotation");
    // A rotation can be negative, such as -90, and so needs the signed writer.
    json_out::append_int(out, v.raw_rotation);
    out += "}";
  }
  out += "],";
  append_key(out, "format");
  out += format_json(record.info.format);
  out += "},";
  append_key(out, "infoSum");
  json_out::append_string(out, record.info_sum);
  out += ",";
  append_key(out, "original");
  out += "{";
  append_key(out, "path");
  json_out::append_string(out, record.original.path);
  out += ",";
  append_key(out, "base");
  json_out::append_string(out, record.original.base);
  out += ",";
  append_key(out, "ext");
  json_out::append_string(out, record.original.ext);
  out += ",";
  append_key(out, "name");
  json_out::append_string(out, record.original.name);
  out += ",";
  append_key(out, "size");
  json_out::append_uint(out, record.original.size);
  out += "},";
  const size_t audio = record.info.audio_streams.size();
  const size_t video = record.info.video_streams.size();
  append_key(out, "audioCount");
  json_out::append_uint(out, audio);
  out += ",";
  append_key(out, "videoCount");
  json_out::append_uint(out, video);
  out += ",";
  append_key(out, "type");
  // One video stream is enough for "video"; a record without any stream is called "audio".
  json_out::append_string(out, video != 0 ? "video" : "audio");
  out += "}";
  return out;
}

namespace {
// A prober that has not answered by then is stuck (a file on a hung network volume).
constexpr std::chrono::milliseconds kProberDeadline{60000};
}  // namespace

// Failures come back as a rejected Answer whose text begins with the stage: "IO error" for the
// path, "ffprobe execution failed" for the run and "JSON error" for the output.
Answer probe_media(const std::string& path, const std::string& prober_dir) {
  // The path goes to the prober as its input: only an absolute path, so that
  // it can be neither an option ("-...") nor a protocol address ("http:...").
  if (path.find('\0') != std::string::npos) {
    return Answer::reject("IO error: the path contains a NUL character");
  }
  if (path.empty() || path[0] != '/') {
    return Answer::reject("IO error: the path to probe must be absolute: " + lossy_utf8(path));
  }

  // Only regular files reach the prober: reading a named pipe or a device would wait
  // for ever. A path that does not exist is left to the prober and reported after it.
  struct stat before {};
  // stat follows links, so a link to a regular file passes. Any failure of stat, not only a
  // missing file, is left to the prober.
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
    return Answer::reject("IO error: not a regular file: " + lossy_utf8(path));
  }

  // An empty prober_dir leaves the bare name "ffprobe"; "/opt/bin" gives "/opt/bin/ffprobe", with
  // or without a slash at its end.
  std::string prober = prober_dir;
  if (!prober.empty() && prober.back() != '/') prober.push_back('/');
  prober += "ffprobe";

  process::Options opts;
  opts.argv = prober_argv(prober, path);
  opts.deadline = kProberDeadline;
  const process::Result run = process::run(opts);
  // Start and deadline are tested before the exit code, which says something only about a prober
  // that ran to its end.
  if (!run.started) {
    return Answer::reject("ffprobe execution failed: could not start " + prober + ": " + run.error);
  }
  if (run.timed_out) {
    return Answer::reject("ffprobe execution failed: no answer within " +
                          std::to_string(kProberDeadline.count() / 1000) + " s");
  }
  if (run.exit_code != 0) {
    std::string err = lossy_utf8(run.err);
    // Error text gets a final newline if it lacks one; when the prober wrote nothing, none is
    // added.
    if (!err.empty() && err.back() != '\n') err.push_back('\n');
    return Answer::reject("ffprobe execution failed: " + err);
  }

  InfoResult read = read_prober_output(run.out);
  if (!read.info) return Answer::reject(read.error);

  MediaRecord record;
  record.info = std::move(*read.info);
  record.info_sum = info_sum(record.info.format);

  // Given a null buffer, realpath allocates the result itself, so it is copied into a string and
  // freed before any later return.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Answer::reject("IO error: " + os_error_text(errno) + ": " + path);
  const std::string resolved_path = resolved;
  std::free(resolved);
  // The file is looked up again because the first stat was allowed to fail, in which case it gave
  // no size.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Answer::reject("IO error: " + os_error_text(errno) + ": " + path);

  // The names come from the path as given, the stored path from the resolved one. For a link
  // /a/x.mov to /b/y.mp4 the record holds base "x.mov", path "/b/y.mp4" and the size of the
  // target. This assignment replaces the whole struct, so path and size have to be set after it.
  record.original = split_file_name(path);
  record.original.path = lossy_utf8(resolved_path);
  record.original.size = static_cast<uint64_t>(st.st_size);
  return Answer::value(media_record_json(record));
}

}  // namespace morvane::media
