#include "service/common/probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/process.hpp"
#include "service/common/file_state.hpp"
#include "service/common/json_fields.hpp"
#include "service/common/log.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::common {

namespace {

using jsonfields::Reader;

// "op path: reason", the reason in lower case ("stat /x: permission denied").
std::string path_error(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return std::string(op) + " " + std::string(path) + ": " + reason;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Lexical clean-up of a slash-separated path: no doubled or trailing
// separators, no "." elements, ".." resolved where possible; "" gives ".".
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The tags object of a prober object: its `timecode` text.
Status read_timecode(const Reader& r, std::string& out) {
  const nlohmann::json* tags = r.get("tags");
  if (!tags) return std::nullopt;
  Reader t(*tags);
  t.str("timecode", out);
  if (!t.ok()) return Error::msg(t.error());
  return std::nullopt;
}

// The keys common to every stream, as the prober prints them.
void read_probe_stream(Reader& r, Stream& s) {
  r.i64("index", s.index)
      .str("codec_name", s.codec_name)
      .str("codec_type", s.codec_type)
      .str("codec_tag", s.codec_tag)
      .str("r_frame_rate", s.r_frame_rate)
      .str("avg_frame_rate", s.avg_frame_rate)
      .str("time_base", s.time_base)
      .i64("duration_ts", s.duration_ts)
      .quoted_f64("duration", s.duration)
      .quoted_i64("bit_rate", s.bit_rate)
      .quoted_i64("nb_frames", s.nb_frames);
}

struct SideData {
  std::string side_data_type;
  std::string displaymatrix;
  int64_t rotation = 0;
};

// The stream's side-data list; a malformed list makes the output unreadable.
bool read_side_data(const Reader& r, std::vector<SideData>& out) {
  const nlohmann::json* list = r.get("side_data_list");
  if (!list) return true;
  if (!list->is_array()) return false;
  for (const auto& item : *list) {
    Reader ir(item);
    SideData sd;
    ir.str("side_data_type", sd.side_data_type).str("displaymatrix", sd.displaymatrix).i64("rotation", sd.rotation);
    if (!ir.ok()) return false;
    out.push_back(std::move(sd));
  }
  return true;
}

}  // namespace

std::string probeTimeoutText(std::chrono::milliseconds timeLimit) {
  if (timeLimit < std::chrono::seconds(1)) {
    return "ffprobe did not finish within " + std::to_string(timeLimit.count()) + " milliseconds";
  }
  return "ffprobe did not finish within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count()) + " seconds";
}

std::string notRegularFileText(const std::string& path) { return "not a regular file: " + path; }

const Error& errUnmarshalFFprobe() {
  static const Error err = Error::msg("error unmarshaling ffprobe output");
  return err;
}

int findDisplayMatrix(const nlohmann::json& sideDataList) {
  if (!sideDataList.is_array()) return -1;
  for (size_t i = 0; i < sideDataList.size(); ++i) {
    const auto& item = sideDataList[i];
    if (!item.is_object()) continue;
    auto it = item.find("side_data_type");
    if (it != item.end() && it->is_string() && it->get_ref<const std::string&>() == "Display Matrix") {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool isRotated(int64_t rotation) {
  int64_t a = rotation < 0 ? -rotation : rotation;
  return a == 90 || a == 270;
}

std::string ffprobeInputArg(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return "file:" + path;
}

Result<std::string> runFFprobe(const std::vector<std::string>& args, const std::string& path,
                               std::chrono::milliseconds timeLimit) {
  const char* env = std::getenv("ffprobePath");
  std::string ffprobePath = env ? env : "";
  if (ffprobePath.empty()) return Error::msg("ffprobePath is not set in the environment variables");

  std::string command = ffprobePath;
  for (const auto& a : args) command += " " + a;

  process::Options opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(ffprobePath);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // The prober reads the file that was checked here, not the name again: a file
  // swapped for a FIFO or a device between two looks must not hold the job.
  int input = -1;
  if (!path.empty()) {
    input = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (input >= 0) {
      struct stat st {};
      if (::fstat(input, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(input);
        return NewFFprobeError(command + "\ninput is not a regular file: " + path, path);
      }
      const std::string named = ffprobeInputArg(path);
      auto it = std::find(opts.argv.begin() + 1, opts.argv.end(), named);
      if (it == opts.argv.end()) {
        ::close(input);
        input = -1;
      } else {
        *it = "/dev/fd/" + std::to_string(input);
        opts.inherit_fds = {input};
      }
    }
  }
  struct CloseInput {
    int fd;
    ~CloseInput() {
      if (fd >= 0) ::close(fd);
    }
  } closeInput{input};
  // A prober that hangs (a file on a stalled network volume) must not hold the job forever.
  opts.deadline = timeLimit;
  process::Result first = process::run(opts);
  if (first.ok()) return std::move(first.out);
  // Trying again would only wait as long once more.
  if (first.timed_out) return NewFFprobeError(command + "\n" + probeTimeoutText(timeLimit), path);

  // Once more, with both streams gathered together, byte for byte as they
  // arrive, for the failure's message.
  std::mutex mu;
  std::string combined;
  auto gather = [&](std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mu);
    combined.append(bytes);
  };
  opts.on_stdout_bytes = gather;
  opts.on_stderr_bytes = gather;
  process::Result second = process::run(opts);
  if (second.ok()) return std::move(first.out);
  if (!second.started) combined += second.error;
  if (second.timed_out) combined += "\n" + probeTimeoutText(timeLimit);
  return NewFFprobeError(command + combined, path);
}

Result<MediaInfo> parseFFprobeOutput(std::string_view output, const std::string& path) {
  auto parsed = jsonfields::parse(jsonfields::sanitize_utf8(output));
  if (!parsed) return errUnmarshalFFprobe();
  const nlohmann::json& root = *parsed;
  Reader top(root);
  if (!top.ok()) return errUnmarshalFFprobe();

  const nlohmann::json* streams = top.get("streams");
  if (streams && !streams->is_array()) return errUnmarshalFFprobe();

  // The container.
  Format probed;
  std::string containerTimecode;
  if (const nlohmann::json* fmt = top.get("format")) {
    Reader fr(*fmt);
    fr.i64("nb_streams", probed.nb_streams)
        .i64("nb_programs", probed.nb_programs)
        .str("format_name", probed.format_name)
        .str("format_long_name", probed.format_long_name)
        .quoted_f64("start_time", probed.start_time)
        .quoted_f64("duration", probed.duration)
        .quoted_i64("size", probed.size)
        .quoted_i64("bit_rate", probed.bit_rate)
        .i64("probe_score", probed.probe_score);
    if (!fr.ok() || read_timecode(fr, containerTimecode)) return errUnmarshalFFprobe();
  }

  // The media's length from its start time. Camera recordings (.mts) start
  // hundreds of seconds in and their container duration is already that length.
  const double duration = ContainerDuration(probed.format_name, probed.start_time, probed.duration);
  if (duration == 0) return Error::msg("duration is 0, probably an image");

  MediaInfo info;
  Format& format = info.format;
  format = probed;
  format.duration = duration;
  format.min_duration = duration;
  format.start_time_code = containerTimecode;
  double minDuration = duration;

  if (streams) {
    for (const auto& raw : *streams) {
      Reader gr(raw);
      Stream generic;
      read_probe_stream(gr, generic);
      if (!gr.ok()) return errUnmarshalFFprobe();

      if (generic.duration > 0 && generic.duration < minDuration) {
        minDuration = generic.duration;
        format.min_duration = generic.duration;
      }

      if (generic.codec_type == "data") {
        std::string timecode;
        if (read_timecode(gr, timecode)) return errUnmarshalFFprobe();
        if (!timecode.empty()) format.start_time_code = timecode;
      } else if (generic.codec_type == MediaTypeAudio && !generic.codec_name.empty()) {
        AudioStream a;
        Reader ar(raw);
        read_probe_stream(ar, a);
        ar.str("sample_fmt", a.sample_fmt)
            .quoted_i64("sample_rate", a.sample_rate)
            .i64("channels", a.channels)
            .str("channel_layout", a.channel_layout)
            .i64("bits_per_sample", a.bits_per_sample)
            .i64("initial_padding", a.initial_padding)
            .str("profile", a.profile);
        if (!ar.ok()) return errUnmarshalFFprobe();
        info.audioStreams.push_back(std::move(a));
      } else if (generic.codec_type == MediaTypeVideo && !generic.codec_name.empty() &&
                 generic.avg_frame_rate != "0/0") {
        VideoStream v;
        Reader vr(raw);
        read_probe_stream(vr, v);
        int64_t codedWidth = 0, codedHeight = 0;
        vr.i64("width", codedWidth)
            .i64("height", codedHeight)
            .i64("closed_captions", v.closed_captions)
            .i64("film_grain", v.film_grain)
            .i64("has_b_frames", v.has_b_frames)
            .str("pix_fmt", v.pix_fmt)
            .str("color_space", v.color_space)
            .i64("level", v.level)
            .i64("refs", v.refs);
        std::vector<SideData> sideData;
        if (!vr.ok() || !read_side_data(vr, sideData)) return errUnmarshalFFprobe();

        const nlohmann::json* list = vr.get("side_data_list");
        int dm = list ? findDisplayMatrix(*list) : -1;
        v.raw_rotation = dm >= 0 && static_cast<size_t>(dm) < sideData.size() ? sideData[dm].rotation : 0;
        v.inverse = isRotated(v.raw_rotation);
        v.width = v.inverse ? codedHeight : codedWidth;
        v.height = v.inverse ? codedWidth : codedHeight;

        auto scale = ComputeTimeScale(v.time_base);
        if (!scale) return scale.error();
        v.time_scale = *scale;
        auto fps = ComputeFPS(v.avg_frame_rate);
        if (!fps) return Error::wrap("error computing fps of " + path + ": ", fps.error());
        v.fps = *fps;
        info.videoStreams.push_back(std::move(v));
      }
      // Subtitles, attachments and streams without a codec name are not recorded.
    }
  }
  return info;
}

namespace {

// How far before the claimed end the tail read begins, and how much shorter
// than its header claims a file must be before its record takes the real length.
constexpr double kTailSeconds = 3;
constexpr double kShortfallSeconds = 0.5;
constexpr std::chrono::milliseconds kTailTimeLimit{std::chrono::seconds(30)};

// A time the prober prints ("1.400000"); NaN for "N/A" or nothing.
double packetTime(std::string_view text) {
  if (text.empty()) return std::nan("");
  const std::string t(text);
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  return end == t.c_str() || !std::isfinite(v) ? std::nan("") : v;
}

}  // namespace

std::optional<DataEnd> ReadDataEnd(const std::string& path, double from) {
  auto out = runFFprobe({"-v", "error", "-read_intervals", SixDecimals(std::max(0.0, from)) + "%", "-show_entries",
                         "packet=stream_index,pts_time,dts_time,duration_time", "-of", "csv=p=0",
                         ffprobeInputArg(path)},
                        path, kTailTimeLimit);
  // Data that ends early can make the prober fail on a partial file; its
  // failure's message then carries the packets it printed before that, which
  // are what the file holds.
  std::string text = out ? std::move(*out) : out.error().message();
  // Each stream's packets: time and duration (NaN where the muxer wrote none).
  std::map<int64_t, std::vector<std::pair<double, double>>> packets;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = text.size();
    std::string_view line(text.data() + lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;
    // stream_index,pts_time,dts_time,duration_time, then whatever the packet
    // carries besides (its side data: an empty field where it has one).
    std::vector<std::string_view> f;
    size_t at = 0;
    while (f.size() < 5) {
      size_t comma = line.find(',', at);
      f.push_back(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    if (f.size() < 4 || f[0].empty() || f[0].find_first_not_of("0123456789") != std::string_view::npos) continue;
    double t = packetTime(f[1]);
    if (std::isnan(t)) t = packetTime(f[2]);
    if (std::isnan(t)) continue;
    const int64_t index = std::strtoll(std::string(f[0]).c_str(), nullptr, 10);
    packets[index].emplace_back(t, packetTime(f[3]));
  }
  if (packets.empty()) return std::nullopt;
  DataEnd end;
  end.end = -std::numeric_limits<double>::infinity();
  for (auto& [index, list] : packets) {
    // A packet without a duration (an MPEG-TS muxer writes none for a picture
    // encoded on its source's clock) lasts the stream's shortest step.
    std::sort(list.begin(), list.end());
    double step = 0;
    for (size_t k = 1; k < list.size(); ++k) {
      const double gap = list[k].first - list[k - 1].first;
      if (gap > 1e-6 && (step == 0 || gap < step)) step = gap;
    }
    double streamEnd = -std::numeric_limits<double>::infinity();
    for (const auto& [t, d] : list) streamEnd = std::max(streamEnd, t + (std::isnan(d) ? step : d));
    end.streams[index] = streamEnd;
    end.end = std::max(end.end, streamEnd);
  }
  return end;
}

void ApplyDataEnd(MediaInfo& info, const DataEnd& data, const std::string& path) {
  const double start = info.format.start_time > 0 ? info.format.start_time : 0;
  const double real = RoundTo(data.end - start, 6);
  if (!(real > 0) || !(real < info.format.duration - kShortfallSeconds)) return;
  log_line(path + ": its data ends at " + SixDecimals(real) + " s though its header claims " +
           SixDecimals(info.format.duration) + " s; the record takes the length the data has");
  info.format.duration = real;
  auto cap = [&](Stream& s) {
    auto it = data.streams.find(s.index);
    const double own = it == data.streams.end() ? real : std::min(real, RoundTo(it->second - start, 6));
    if (s.duration <= 0 || s.duration > own) s.duration = std::max(0.0, own);
  };
  for (auto& a : info.audioStreams) cap(a);
  for (auto& v : info.videoStreams) cap(v);
  double minDuration = real;
  for (const auto& a : info.audioStreams) {
    if (a.duration > 0) minDuration = std::min(minDuration, a.duration);
  }
  for (const auto& v : info.videoStreams) {
    if (v.duration > 0) minDuration = std::min(minDuration, v.duration);
  }
  info.format.min_duration = std::min(info.format.min_duration, minDuration);
}

namespace {

KnownFiles<StartTimes> knownStarts(64);

// A "start_time" of the prober's JSON as a number: it writes them as texts.
std::optional<double> startTimeOf(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("start_time");
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string text = it->get<std::string>();
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return std::nullopt;
  return v;
}

void rememberStartTimes(const std::string& path, const FileState& state, std::string_view output) {
  auto starts = StartTimesOf(output);
  if (!starts) return;
  knownStarts.Keep(path, state, std::move(*starts));
}

}  // namespace

std::optional<StartTimes> StartTimesOf(std::string_view proberJson) {
  auto root = nlohmann::json::parse(jsonfields::sanitize_utf8(proberJson), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  StartTimes starts;
  if (auto f = root.find("format"); f != root.end()) starts.format = startTimeOf(*f);
  if (auto streams = root.find("streams"); streams != root.end() && streams->is_array()) {
    for (const auto& s : *streams) {
      if (s.is_object() && s.value("codec_type", "") == "audio") starts.audio.push_back(startTimeOf(s));
    }
  }
  return starts;
}

std::optional<StartTimes> ProbedStartTimes(const std::string& path) {
  const auto state = FileState::Of(path);
  if (!state) return std::nullopt;
  return knownStarts.Find(path, *state);
}

Result<MediaInfo> GetMediaInfo(const std::string& path) {
  struct stat st {};
  const bool stated = ::stat(path.c_str(), &st) == 0;
  const FileState before{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  if (!stated) {
    if (errno == ENOENT) return NewFileNotExistsError(path);
  } else if (!S_ISREG(st.st_mode)) {
    // A named pipe, device or socket (named like a media file, or reached
    // through a link) would keep the prober waiting for data that never comes.
    return NewFFprobeError(notRegularFileText(path), path);
  }

  auto out = runFFprobe({"-v", "error", "-hide_banner", "-print_format", "json=c=1", "-show_format", "-show_streams",
                         ffprobeInputArg(path)},
                        path);
  if (!out) return out.error();
  auto info = parseFFprobeOutput(*out, path);
  if (!info) return info;
  // Kept when the file is still the one stated before the prober ran.
  if (const auto now = FileState::Of(path); stated && now && *now == before) rememberStartTimes(path, *now, *out);
  // A file cut short (an interrupted recording or download) keeps the header
  // of the whole: the tail of the claimed span is read (packets only, nothing
  // decoded) to find where the data really ends, so that every plan made on
  // the record counts on what the file holds.
  const double start = info->format.start_time > 0 ? info->format.start_time : 0;
  if (auto end = ReadDataEnd(path, start + info->format.duration - kTailSeconds)) ApplyDataEnd(*info, *end, path);
  return info;
}

parsedPath parsePath(std::string_view path) {
  parsedPath p;
  // Folder: everything before the last separator, cleaned.
  size_t slash = path.rfind('/');
  p.dir = clean(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
  // Last element, trailing separators ignored.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) {
    p.base = ".";
  } else if (trimmed == "/") {
    p.base = "/";
  } else {
    size_t s = trimmed.rfind('/');
    p.base = std::string(s == std::string_view::npos ? trimmed : trimmed.substr(s + 1));
  }
  // Extension: from the last dot of the last element of the path as given.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') {
      p.ext = std::string(path.substr(i - 1));
      break;
    }
  }
  p.name = p.base;
  if (!p.ext.empty() && p.name.size() >= p.ext.size() &&
      p.name.compare(p.name.size() - p.ext.size(), p.ext.size(), p.ext) == 0) {
    p.name.resize(p.name.size() - p.ext.size());
  }
  return p;
}

Result<File> CreateReal(const std::string& absPath) {
  struct stat st;
  if (::stat(absPath.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) return NewFileNotExistsError(absPath);
    return Error::msg("failed to get file info, " + path_error("stat", absPath, e));
  }
  if (S_ISDIR(st.st_mode)) return Error::msg("unable to CreateReal on " + absPath + " since it's a directory");
  parsedPath p = parsePath(absPath);
  File f;
  f.absPath = absPath;
  f.dir = p.dir;
  f.base = p.base;
  f.ext = ascii_lower(p.ext);
  f.name = p.name;
  f.size = static_cast<int64_t>(st.st_size);
  return f;
}

namespace {

// The facts of the files probed, each with the state its file had then.
KnownFiles<std::shared_ptr<const CurrentFacts>> knownFacts(256);

}  // namespace

Result<std::shared_ptr<const CurrentFacts>> CurrentFileFacts(const std::string& path) {
  const auto state = FileState::Of(path);
  std::optional<Error> failure;
  auto learn = [&]() -> std::optional<std::shared_ptr<const CurrentFacts>> {
    auto info = GetMediaInfo(path);
    if (!info) {
      failure = info.error();
      return std::nullopt;
    }
    auto sum = computeFormat(info->format);
    if (!sum) {
      failure = sum.error();
      return std::nullopt;
    }
    return std::make_shared<const CurrentFacts>(CurrentFacts{std::move(*sum), std::move(*info)});
  };
  auto facts = state ? knownFacts.FindOrLearn(path, *state, learn) : learn();
  if (!facts) return *failure;
  return std::move(*facts);
}

Result<Media> CreateMedia(const std::string& path) {
  const auto before = FileState::Of(path);
  auto info = GetMediaInfo(path);
  if (!info) return info.error();
  auto id = computeId(info->format);
  if (!id) return id.error();
  auto sum = computeFormat(info->format);
  if (!sum) return sum.error();
  // Kept when the file is still the one stated before the prober ran.
  if (before && FileState::Of(path) == before) knownFacts.Keep(path, *before, std::make_shared<const CurrentFacts>(CurrentFacts{*sum, *info}));
  auto original = CreateReal(path);
  if (!original) return original.error();

  Media m;
  m.id = std::move(*id);
  m.infoSum = std::move(*sum);
  m.original = std::move(*original);
  m.audioCount = static_cast<int64_t>(info->audioStreams.size());
  m.videoCount = static_cast<int64_t>(info->videoStreams.size());
  m.type = std::string(m.videoCount > 0 ? MediaTypeVideo : MediaTypeAudio);
  m.info = std::move(*info);
  return m;
}

}  // namespace vellmark::common
