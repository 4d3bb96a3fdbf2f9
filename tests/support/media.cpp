// Tiny media made with ffmpeg, facts read back with ffprobe, small file helpers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "process/process.hpp"
#include "tests/support/vellmark_test.hpp"

namespace vmtest {

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

// Six significant digits without trailing zeros: 2.5 gives "2.5" and 12.345678 gives "12.3457".
// Times that need more digits are written with a higher precision where they are used.
std::string number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// ffprobe gives numbers as strings ("1.000000"), sometimes "N/A".
double toSeconds(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return 0;
  const std::string s = v.get<std::string>();
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // strtod leaves `end` at the start when it read nothing, so "N/A" gives 0, the same as a missing
  // value.
  return end == s.c_str() ? 0 : d;
}

// A stream's length: its own duration, else (Matroska writes none) its
// "DURATION" tag ("00:00:10.000000000", where its packets end) less its start.
double streamSeconds(const json& stream) {
  const json& own = stream.value("duration", json());
  if (!own.is_null() && toSeconds(own) > 0) return toSeconds(own);
  const json tags = stream.value("tags", json::object());
  const std::string tag = tags.is_object() ? tags.value("DURATION", "") : "";
  int h = 0, m = 0;
  double sec = 0;
  if (std::sscanf(tag.c_str(), "%d:%d:%lf", &h, &m, &sec) != 3) return 0;
  // With the tag "00:00:10.000000000" and a start of "0.500000" this gives 10 - 0.5 = 9.5 s.
  return h * 3600.0 + m * 60.0 + sec - toSeconds(stream.value("start_time", json()));
}

}  // namespace

::testing::AssertionResult Ffmpeg(const std::vector<std::string>& args) {
  // These go before the caller's arguments; `-y` replaces an existing output, where ffmpeg would
  // otherwise ask or give up.
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run({.argv = argv});
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "ffmpeg failed" << (r.started ? "" : " to start: " + r.error) << ": "
                                       << r.err;
}

// Records a failed run in the test without ending it, and returns the outcome so that the caller
// can stop by itself.
bool MakeWithFfmpeg(const std::vector<std::string>& args) {
  auto r = Ffmpeg(args);
  EXPECT_TRUE(r);
  return static_cast<bool>(r);
}

bool MakeVideo(const std::string& path, const VideoSpec& spec) {
  const std::string t = number(spec.seconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i",
                                   spec.source + "=size=" + std::to_string(spec.width) + "x" +
                                       std::to_string(spec.height) + ":rate=" + std::to_string(spec.rate) +
                                       ":duration=" + t};
  // The sound is the second input. Codec options must stay behind both inputs: ffmpeg applies an
  // option to the next file named, so before an `-i` they would choose a decoder.
  if (spec.audio) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(spec.tone) + ":duration=" + t,
                             "-c:a", spec.audioCodec});
    if (!spec.audioBitrate.empty()) args.insert(args.end(), {"-b:a", spec.audioBitrate});
    if (spec.shortest) args.push_back("-shortest");
  }
  args.insert(args.end(), {"-c:v", "libx264"});
  if (spec.fast) args.insert(args.end(), {"-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  args.push_back(path);
  return MakeWithFfmpeg(args);
}

bool MakeAudio(const std::string& path, const AudioSpec& spec) {
  std::string src = "sine=frequency=" + std::to_string(spec.tone) + ":duration=" + number(spec.seconds);
  // A rate of 0 or less leaves the sine source at its own default.
  if (spec.sampleRate > 0) src += ":sample_rate=" + std::to_string(spec.sampleRate);
  std::vector<std::string> args = {"-f", "lavfi", "-i", src, "-c:a", spec.codec};
  if (!spec.bitrate.empty()) args.insert(args.end(), {"-b:a", spec.bitrate});
  args.push_back(path);
  return MakeWithFfmpeg(args);
}

// The colour source has no end, so the frame count is what stops the run; `-update 1` lets the
// image writer use a plain file name instead of a numbered pattern.
bool MakePicture(const std::string& path, const std::string& color, int width, int height) {
  return MakeWithFfmpeg({"-f", "lavfi", "-i",
                         "color=c=" + color + ":s=" + std::to_string(width) + "x" + std::to_string(height),
                         "-frames:v", "1", "-update", "1", path});
}

bool MakePlayingPicture(const std::string& path, const std::vector<std::string>& colors, double frameSeconds,
                        int width, int height, int loop) {
  // Bad arguments give false without a recorded test failure, unlike a failed ffmpeg run.
  if (colors.empty() || frameSeconds <= 0) return false;
  // One frame per colour at a rate of one frame a `frameSeconds`, each frame
  // filled with its colour from its number on.
  std::string graph = "color=c=" + colors.front() + ":s=" + std::to_string(width) + "x" + std::to_string(height) +
                      ":r=1/" + number(frameSeconds) + ":d=" + number(frameSeconds * static_cast<double>(colors.size()));
  // The boxes are drawn in order and stay on once begun, so the latest one covers the others.
  // Three colours at 0.5 s make a rate of 2 and a length of 1.5 s, thus frames 0 to 2; on frame 2
  // both boxes are drawn and the third colour is seen.
  for (size_t i = 1; i < colors.size(); ++i) {
    graph += ",drawbox=c=" + colors[i] + ":t=fill:enable='gte(n," + std::to_string(i) + ")'";
  }
  std::vector<std::string> args = {"-f", "lavfi", "-i", graph};
  // ffmpeg's GIF writer loops without end unless told (-1: no loop extension);
  // its APNG writer plays once unless told.
  if (path.ends_with(".apng")) {
    // A negative `loop` means one play here, to match what it means for the GIF; 0 repeats without
    // end in both formats.
    args.insert(args.end(), {"-plays", std::to_string(loop < 0 ? 1 : loop)});
  } else {
    args.insert(args.end(), {"-loop", std::to_string(loop)});
  }
  args.push_back(path);
  return MakeWithFfmpeg(args);
}

bool MakeTimedPicture(const std::string& path, const std::vector<std::string>& colors,
                      const std::vector<double>& delays, int width, int height, int loop) {
  if (colors.empty() || colors.size() != delays.size()) return false;
  // One frame per colour on a clock of 100 ticks, each filled with its colour
  // from its number on and put at the sum of the delays before it; the last
  // frame's delay is the file's final delay.
  std::string graph = "color=c=" + colors.front() + ":s=" + std::to_string(width) + "x" + std::to_string(height) +
                      ":r=100:d=" + number(static_cast<double>(colors.size()) / 100.0);
  for (size_t i = 1; i < colors.size(); ++i) {
    graph += ",drawbox=c=" + colors[i] + ":t=fill:enable='gte(n," + std::to_string(i) + ")'";
  }
  std::string at = "0";
  double sum = 0;
  // Wraps the expression once per delay, so the outermost test is for the highest frame number and
  // the first that holds wins. Delays 0.1, 0.2, 0.3 give "if(gte(N,2),30,if(gte(N,1),10,0))". The
  // running sum is rounded, not each delay, so rounding errors do not add up.
  for (size_t i = 0; i + 1 < delays.size(); ++i) {
    sum += delays[i];
    at = "if(gte(N," + std::to_string(i + 1) + ")," + std::to_string(std::lround(sum * 100)) + "," + at + ")";
  }
  // The quotes keep the commas of the expression from being read as the start of another filter.
  graph += ",setpts='" + at + "'";
  // Passing frames through keeps the uneven times; a constant output rate would repeat or drop
  // frames to fill its grid.
  std::vector<std::string> args = {"-f", "lavfi", "-i", graph, "-fps_mode", "passthrough"};
  // The last delay has no following frame to show it, so it is handed to the writer: as a fraction
  // of a second for APNG, as a plain count of hundredths for GIF.
  const long last = std::lround(delays.back() * 100);
  if (path.ends_with(".apng")) {
    args.insert(args.end(), {"-plays", std::to_string(loop < 0 ? 1 : loop), "-final_delay",
                             std::to_string(last) + "/100"});
  } else {
    args.insert(args.end(), {"-loop", std::to_string(loop), "-final_delay", std::to_string(last)});
  }
  args.push_back(path);
  return MakeWithFfmpeg(args);
}

// `ran` becomes true once ffprobe's answer has been parsed as an object; before that, `error`
// holds the reason. Codec and length come from the first stream of each kind, while the stream
// counts take in the later ones as well.
Probed Probe(const std::string& path) {
  Probed p;
  auto r = process::run({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_type,codec_name,width,height,channels,start_time,duration:stream_tags=DURATION:"
                                  "format=duration,format_name",
                                  "-of",
                                  "json", path}});
  if (!r.ok()) {
    // A process that never started has no output of its own, so the reason then comes from the
    // launcher.
    p.error = r.started ? r.err : r.error;
    return p;
  }
  auto j = json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    p.error = "ffprobe's answer is no JSON: " + r.out;
    return p;
  }
  p.ran = true;
  for (const auto& s : j.value("streams", json::array())) {
    const std::string type = s.value("codec_type", "");
    if (type == "video") {
      if (p.videoStreams++ == 0) {
        p.videoCodec = s.value("codec_name", "");
        p.videoDuration = streamSeconds(s);
      }
      p.width = s.value("width", 0);
      p.height = s.value("height", 0);
    } else if (type == "audio") {
      if (p.audioStreams++ == 0) {
        p.audioCodec = s.value("codec_name", "");
        p.audioDuration = streamSeconds(s);
        p.audioChannels = s.value("channels", 0);
      }
    }
  }
  p.hasVideo = p.videoStreams > 0;
  p.hasAudio = p.audioStreams > 0;
  if (j.contains("format") && j["format"].is_object()) p.duration = toSeconds(j["format"].value("duration", json()));
  // MPEG-TS keeps no stream lengths: ffprobe's are estimates from timestamps
  // that can leave out the last packets. Each stream's length is read from its
  // packets instead: from its first instant to the end of its last packet.
  if (j.contains("format") && j["format"].is_object() && j["format"].value("format_name", "") == "mpegts") {
    // The outcome of this run is not tested: when it gives no usable rows, the estimates set above
    // stay.
    auto packets = process::run({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                          "packet=codec_type,pts_time,duration_time", "-of", "csv=p=0", path}});
    // Codec type -> its packets' times and durations (NaN: none written).
    std::map<std::string, std::vector<std::pair<double, double>>> packetsOf;
    std::istringstream lines(packets.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> cells;
      std::istringstream row(line);
      for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
      // A row is type, time, duration. Without a time a packet cannot be placed, so it is left
      // out; a missing duration is kept as NaN and settled below.
      if (cells.size() < 3 || cells[1].empty() || cells[1] == "N/A") continue;
      const double pts = std::strtod(cells[1].c_str(), nullptr);
      const double dur = cells[2].empty() || cells[2] == "N/A" ? std::nan("") : std::strtod(cells[2].c_str(), nullptr);
      packetsOf[cells[0]].emplace_back(pts, dur);
    }
    // A packet without a duration (a picture encoded on its source's clock)
    // lasts its stream's shortest step.
    std::map<std::string, std::pair<double, double>> extent;  // codec type -> first instant, last end
    for (auto& [type, list] : packetsOf) {
      // Packets are listed in the order of the file, which differs from the order of showing when
      // pictures are stored out of order. The gaps below need rising times.
      std::sort(list.begin(), list.end());
      double step = 0;
      for (size_t k = 1; k < list.size(); ++k) {
        const double gap = list[k].first - list[k - 1].first;
        // Gaps of practically nothing are passed over, or two packets at one instant would make
        // the step 0. Times 0, 0.04 and 0.12 without durations give a step of 0.04, a last end of
        // 0.16 and a length of 0.16 s.
        if (gap > 1e-6 && (step == 0 || gap < step)) step = gap;
      }
      double last = list.front().first;
      // Looks at all packets, since the one that starts last need not be the one that ends last.
      for (const auto& [pts, dur] : list) last = std::max(last, pts + (std::isnan(dur) ? step : dur));
      extent[type] = {list.front().first, last};
    }
    if (auto v = extent.find("video"); v != extent.end()) p.videoDuration = v->second.second - v->second.first;
    if (auto a = extent.find("audio"); a != extent.end()) p.audioDuration = a->second.second - a->second.first;
  }
  return p;
}

// -1 marks a probe that failed, as 0 is already what an unreadable length gives.
double ProbeDuration(const std::string& path) {
  auto p = Probe(path);
  return p.ran ? p.duration : -1;
}

// The conversion to RGB comes before the crop: on a format with halved colour planes the crop
// would round odd positions to the colour grid and return a neighbour. A failed run gives a
// default Rgb.
Rgb Pixel(const std::string& path, int x, int y) {
  auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-vf",
                                  "format=rgb24,crop=1:1:" + std::to_string(x) + ":" + std::to_string(y),
                                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}});
  if (!r.ok() || r.out.size() < 3) return {};
  // Goes through unsigned char, because a plain char may be signed and would turn 200 into -56.
  auto u = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(r.out[i])); };
  return {u(0), u(1), u(2)};
}

// Returns bare grey bytes, one per pixel, row after row, the layout InkBands takes. The seek
// stands before the input, so it applies to reading the file.
std::string GreyFrameAt(const std::string& path, double t, std::string* error) {
  auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-ss", std::to_string(t), "-i", path, "-frames:v", "1",
                                  "-f", "rawvideo", "-pix_fmt", "gray", "-"}});
  if (!r.ok()) {
    if (error) *error = r.started ? r.err : r.error;
    return {};
  }
  return r.out;
}

// Finds runs of neighbouring rows holding at least one pixel brighter than `threshold`. One row
// without such a pixel ends a band: ink in rows 10 to 14 and 20 to 22 gives two bands. `bottom` is
// exclusive as an argument but inclusive in an InkBand, and left and right span the widest extent
// of the band's rows.
std::vector<InkBand> InkBands(const std::string& grey, int width, int height, int top, int bottom, int threshold) {
  std::vector<InkBand> out;
  // A buffer of another size gives no bands, which covers the empty string of a failed
  // GreyFrameAt; the indexing below relies on this.
  if (width <= 0 || height <= 0 || grey.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return out;
  top = std::max(top, 0);
  bottom = std::min(bottom, height);
  bool in = false;
  for (int y = top; y < bottom; ++y) {
    // `right` stays -1 exactly when the row has no ink, which the test after the scan uses.
    int left = width, right = -1;
    for (int x = 0; x < width; ++x) {
      if (static_cast<unsigned char>(grey[static_cast<size_t>(y) * width + x]) > threshold) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    if (right < 0) {
      in = false;
      continue;
    }
    if (!in) out.push_back({y, y, left, right});
    in = true;
    out.back().bottom = y;
    out.back().left = std::min(out.back().left, left);
    out.back().right = std::max(out.back().right, right);
  }
  return out;
}

// volumedetect writes its result to the log at the info level, so this run must not lower the
// level to errors as the others do. The figure is cut out of stderr, and `db` is left untouched on
// failure.
bool MeanVolume(const std::string& path, double start, double length, double& db, std::string* error) {
  auto r = process::run({.argv = {"ffmpeg", "-hide_banner", "-nostats", "-ss", std::to_string(start), "-t",
                                  std::to_string(length), "-i", path, "-vn", "-af", "volumedetect", "-f", "null",
                                  "-"}});
  const std::string key = "mean_volume: ";
  auto at = r.err.find(key);
  if (!r.ok() || at == std::string::npos) {
    if (error) *error = r.started ? r.err : r.error;
    return false;
  }
  db = std::strtod(r.err.c_str() + at + key.size(), nullptr);
  return true;
}

// The extra offset makes the spacing uneven: beep 6 is at 1.572 s and beep 7 at 1.75 s, a gap of
// 0.178 s where the others are 0.262 s. The pattern repeats after 1.75 s, so sound shifted by a
// single beep does not line up again.
double BeepTime(int k) { return k * 0.25 + 0.012 * (k % 7); }

// Makes media that can be checked after editing: the picture carries its frame number and the
// sound beeps at known times, which ReadFrameNumbers and ReadBeepOnsets read back.
bool MakeNumberedMedia(const std::string& path, const NumberedSpec& spec) {
  const std::string t = number(spec.seconds);
  std::vector<std::string> args;
  if (spec.picture) {
    // `-itsoffset` acts on the input that follows it, so it must come before that `-i`.
    if (spec.videoStart > 0) args.insert(args.end(), {"-itsoffset", number(spec.videoStart)});
    // The number is written in 16 blocks of 20 x 40 pixels from the top left, lowest bit first:
    // 255 for a set bit, 0 for a clear one, 90 elsewhere. Frame 5 has blocks 0 and 2 white. The
    // frame must be at least 320 wide and 40 high to hold them, and numbers start over at 65536.
    args.insert(args.end(),
                {"-f", "lavfi", "-i",
                 "nullsrc=s=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) + ":r=" + spec.rate +
                     ":d=" + t + ",format=gray,geq=lum='if(lt(Y,40)*lt(X,320),255*mod(floor(N/pow(2,floor(X/20))),2),90)'"});
  }
  if (spec.sound) {
    if (spec.audioStart > 0) args.insert(args.end(), {"-itsoffset", number(spec.audioStart)});
    // The beep of BeepTime(k): k = floor(t / 0.25), 12 ms from k * 0.25 + 0.012 * (k mod 7).
    args.insert(args.end(),
                {"-f", "lavfi", "-i",
                 "aevalsrc=exprs='st(0,floor(t/0.25));st(1,t-ld(0)*0.25-0.012*mod(ld(0),7));"
                 "0.8*sin(2*PI*1000*t)*gte(ld(1),0)*lt(ld(1),0.012)':s=" +
                     std::to_string(spec.sampleRate) + ":d=" + (spec.soundSeconds > 0 ? number(spec.soundSeconds) : t)});
  }
  if (spec.picture) {
    // Frames keep their own times: a late start is not filled with copies of the first frame.
    args.insert(args.end(), {"-map", "0:v", "-fps_mode", "passthrough"});
    args.insert(args.end(), spec.videoCodec.begin(), spec.videoCodec.end());
  }
  if (spec.sound) {
    // The sound is input 1 behind a picture and input 0 alone.
    args.insert(args.end(), {"-map", spec.picture ? "1:a" : "0:a"});
    args.insert(args.end(), spec.audioCodec.begin(), spec.audioCodec.end());
  }
  args.insert(args.end(), spec.output.begin(), spec.output.end());
  args.push_back(path);
  return MakeWithFfmpeg(args);
}

// Gives one entry per decoded frame, -1 where a block cannot be read. `width` and `height` must be
// the decoded size of the file, because the raw output has no header to tell where a frame ends.
std::vector<int> ReadFrameNumbers(const std::string& path, int width, int height, std::string* error) {
  std::vector<int> out;
  auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                                  "-f", "rawvideo", "-pix_fmt", "gray", "-"}});
  if (!r.ok()) {
    if (error) *error = r.started ? r.err : r.error;
    return out;
  }
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
  // An incomplete frame at the end is left out.
  for (size_t at = 0; at + size <= r.out.size(); at += size) {
    int n = 0;
    bool readable = true;
    for (int b = 0; b < 16; ++b) {
      // The middle of the block, averaged over 5 x 5 pixels.
      int sum = 0;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          // Block b has its middle at column 10 + 20 * b of row 20: for b = 3 the columns 68 to 72
          // of rows 18 to 22 are averaged, well away from edges blurred by encoding.
          sum += static_cast<unsigned char>(r.out[at + static_cast<size_t>(20 + dy) * width + 10 + b * 20 + dx]);
        }
      }
      const int mean = sum / 25;
      // The background's 90 falls in this range too, so a frame without blocks reads as -1 and not
      // as a number.
      if (mean > 60 && mean < 190) readable = false;
      if (mean >= 190) n |= 1 << b;
    }
    out.push_back(readable ? n : -1);
  }
  return out;
}

// Times count from the first decoded sample, not from the container's clock. Everything is brought
// to mono at 48 kHz first, so the thresholds and sample counts below suit any source.
std::vector<double> ReadBeepOnsets(const std::string& path, std::string* error) {
  std::vector<double> out;
  const int rate = 48000;
  auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar",
                                  std::to_string(rate), "-f", "s16le", "-acodec", "pcm_s16le", "-"}});
  if (!r.ok()) {
    if (error) *error = r.started ? r.err : r.error;
    return out;
  }
  const size_t n = r.out.size() / 2;
  // Little-endian samples: the high byte carries the sign and the low byte must stay unsigned.
  // Bytes 0x00 0xC0 make -16384, a level of 0.5.
  auto sample = [&](size_t i) {
    const auto lo = static_cast<unsigned char>(r.out[2 * i]);
    const auto hi = static_cast<signed char>(r.out[2 * i + 1]);
    return std::abs(static_cast<int>(hi) * 256 + lo) / 32768.0;
  };
  // A beep begins where the level first passes 0.3 after at least 50 ms below 0.05.
  size_t quiet = 0;
  // 48000 / 20 = 2400 samples, which is 50 ms.
  const size_t needQuiet = rate / 20;
  // Armed from the start, so a beep on the very first samples counts without silence before it.
  bool armed = true;
  for (size_t i = 0; i < n; ++i) {
    const double v = sample(i);
    if (v > 0.3 && armed) {
      out.push_back(static_cast<double>(i) / rate);
      armed = false;
      quiet = 0;
    }
    // The tone itself passes below 0.05 at each zero crossing, but just for a few samples before
    // the count is reset, so a beep cannot arm the search for a second onset within itself.
    if (v < 0.05) {
      if (++quiet >= needQuiet) armed = true;
    } else {
      quiet = 0;
    }
  }
  return out;
}

// `ok` is set once the answer has been parsed; until then the times mean nothing. The first stream
// of each kind counts, and a start that is missing or unreadable becomes 0.
StartTimes ProbeStartTimes(const std::string& path) {
  StartTimes s;
  auto r = process::run({.argv = {"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,start_time:format=start_time",
                                  "-of", "json", path}});
  if (!r.ok()) return s;
  auto j = json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return s;
  bool video = false, audio = false;
  for (const auto& st : j.value("streams", json::array())) {
    const std::string type = st.value("codec_type", "");
    if (type == "video" && !video) {
      video = true;
      s.video = toSeconds(st.value("start_time", json()));
    } else if (type == "audio" && !audio) {
      audio = true;
      s.audio = toSeconds(st.value("start_time", json()));
    }
  }
  if (j.contains("format") && j["format"].is_object()) s.format = toSeconds(j["format"].value("start_time", json()));
  s.ok = true;
  return s;
}

// ---- numbered sources whose picture leaves frames out ------------------------------------

namespace {

// "30000/1001" -> 29.97...; 0 when it cannot be read.
double rateOf(const std::string& rate) {
  const auto slash = rate.find('/');
  const double num = std::strtod(rate.c_str(), nullptr);
  const double den = slash == std::string::npos ? 1 : std::strtod(rate.c_str() + slash + 1, nullptr);
  // A rate without a slash is divided by 1; a denominator of 0 gives 0, which callers reject.
  return den > 0 ? num / den : 0;
}

}  // namespace

// Tells which source frames survive, and must agree with the select expression in
// MakeUnevenNumberedMedia. A slower stretch includes its start and excludes its end, and counts
// from frame 0 of the source: at 25 frames a second, 1 s to 2 s with one in 3 keeps 27, 30 and so
// on to 48. `keepOneIn` is a divisor and must not be 0.
bool UnevenPicture::keeps(int n, double frameStep) const {
  if (std::find(dropped.begin(), dropped.end(), n) != dropped.end()) return false;
  const double t = n * frameStep;
  for (const auto& s : slower) {
    if (t >= s.from - 1e-9 && t < s.to - 1e-9 && n % s.keepOneIn != 0) return false;
  }
  return true;
}

bool MakeUnevenNumberedMedia(const std::string& path, const NumberedSpec& spec, const UnevenPicture& uneven) {
  const double rate = rateOf(spec.rate);
  if (!spec.picture || rate <= 0) {
    ADD_FAILURE() << "an uneven picture needs a picture and a rate";
    return false;
  }
  // The even source first, then its frames left out by number with their times kept.
  const std::string even = path + ".even" + stdfs::path(path).extension().string();
  if (!MakeNumberedMedia(even, spec)) return false;
  // A sum that is above 0 for a frame to leave out. Starting from 0 lets each term begin with a
  // plus, and keeps all frames when there are no terms.
  std::string leftOut = "0";
  for (const auto& s : uneven.slower) {
    // The first frame at or after `from`, and below the last one before `to`: 1 s to 2 s at 25
    // frames a second gives 25 to 49. The small subtraction keeps a product a hair above a whole
    // number from being rounded up to the next frame.
    const long first = static_cast<long>(std::ceil(s.from * rate - 1e-6));
    const long last = static_cast<long>(std::ceil(s.to * rate - 1e-6)) - 1;
    leftOut += "+between(n," + std::to_string(first) + "," + std::to_string(last) + ")*gt(mod(n," +
               std::to_string(s.keepOneIn) + "),0)";
  }
  for (int n : uneven.dropped) leftOut += "+eq(n," + std::to_string(n) + ")";
  std::vector<std::string> args = {"-i", even, "-map", "0", "-vf", "select='not(" + leftOut + ")'", "-fps_mode",
                                   "passthrough"};
  args.insert(args.end(), spec.videoCodec.begin(), spec.videoCodec.end());
  // The sound is copied, not encoded again, so its beeps stay where the even source has them.
  args.insert(args.end(), {"-c:a", "copy", path});
  const bool made = MakeWithFfmpeg(args);
  std::error_code ec;
  // The error code keeps a failed removal from throwing; the result depends on the encoding alone.
  stdfs::remove(even, ec);
  return made;
}

// Takes the last run that begins at or before n, so the runs must be in order of `first`. With
// runs from frame 0 (at 0, step 0.04) and from frame 50 (at 2, step 0.1), frame 52 is at 2 + 2 *
// 0.1 = 2.2 s.
double RetimedPicture::time(int n) const {
  const Run* run = nullptr;
  for (const auto& r : runs) {
    if (r.first <= n) run = &r;
  }
  return run ? run->at + (n - run->first) * run->step : 0;
}

// The times of the first picture stream's packets, in order (a failure to read
// them is the test's failure).
static bool pictureTimes(const std::string& path, std::vector<double>& times) {
  auto r = process::run({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "packet=pts_time", "-of", "csv=p=0", path}});
  if (!r.ok()) {
    ADD_FAILURE() << "ffprobe " << path << ": " << (r.started ? r.err : r.error);
    return false;
  }
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) times.push_back(std::strtod(line.c_str(), nullptr));
  }
  // Packets come in stored order; sorting their times gives the order of showing, so that index n
  // is frame n.
  std::sort(times.begin(), times.end());
  return true;
}

// Encodes an even source again with new frame times, then reads the times back and compares them
// with RetimedPicture::time. False can therefore also mean that a file was written but does not
// keep the times.
bool MakeRetimedNumberedMedia(const std::string& path, const NumberedSpec& spec, const RetimedPicture& retimed) {
  if (!spec.picture || retimed.runs.empty() || retimed.runs.front().first != 0) {
    ADD_FAILURE() << "a retimed picture needs a picture and a run from frame 0";
    return false;
  }
  const std::string even = path + ".even" + stdfs::path(path).extension().string();
  if (!MakeNumberedMedia(even, spec)) return false;
  // Six digits would be too coarse for times on a clock of 1/10000 s once a file passes 100 s.
  const auto exact = [](double v) {
    std::ostringstream s;
    s.precision(12);
    s << v;
    return s.str();
  };
  // The runs from the last back, as one expression of the frame number N.
  std::string at;
  // Each earlier run is wrapped around the later ones. The first pass leaves the last run bare;
  // after that `r - 1` is the run that follows in list order, whose `first` ends this one. Two
  // runs give "if(lt(N,50),0+(N-0)*0.04,2+(N-50)*0.1)", with its commas escaped because the
  // expression is not quoted.
  for (auto r = retimed.runs.rbegin(); r != retimed.runs.rend(); ++r) {
    const std::string own = exact(r->at) + "+(N-" + std::to_string(r->first) + ")*" + exact(r->step);
    at = at.empty() ? own : "if(lt(N\\," + std::to_string((r - 1)->first) + ")\\," + own + "\\," + at + ")";
  }
  // Rounded to the clock's tick, not cut down to it.
  std::vector<std::string> args = {"-i", even, "-map", "0", "-vf",
                                   "settb=1/10000,setpts=(" + at + ")/TB+0.5", "-fps_mode", "passthrough",
                                   "-enc_time_base", "1/10000"};
  args.insert(args.end(), spec.videoCodec.begin(), spec.videoCodec.end());
  const bool mp4 = path.ends_with(".mp4") || path.ends_with(".mov");
  // Gives the track the same clock as the frames, so their ticks are stored without a second
  // rounding.
  if (mp4) args.insert(args.end(), {"-video_track_timescale", "10000"});
  args.insert(args.end(), {"-c:a", "copy", path});
  bool made = MakeWithFfmpeg(args);
  std::error_code ec;
  stdfs::remove(even, ec);
  if (!made) return false;
  std::vector<double> times;
  if (!pictureTimes(path, times)) return false;
  const int frames = static_cast<int>(std::lround(spec.seconds * rateOf(spec.rate)));
  if (static_cast<int>(times.size()) != frames) {
    ADD_FAILURE() << path << " holds " << times.size() << " frames, not " << frames;
    return false;
  }
  // Only distances from the first frame are compared, since a container may begin at a time other
  // than 0.
  const double start = times.front();
  for (int n = 0; n < frames; ++n) {
    const double want = retimed.time(n) - retimed.time(0);
    // One and a half ticks of the 1/10000 s clock.
    if (std::abs(times[static_cast<size_t>(n)] - start - want) > 1.5e-4) {
      ADD_FAILURE() << path << ": frame " << n << " at " << times[static_cast<size_t>(n)] - start << " s, not "
                    << want;
      return false;
    }
  }
  return true;
}

// Runs through all 13 values from -1 to 1 before repeating, as 5 and 13 share no factor: frames 0,
// 1 and 2 get 0, 5/6 and -1/2. The same formula is written out in the setpts expression of
// MakeJitteredNumberedMedia, and both must change together.
double JitterShare(int n) { return static_cast<double>((5 * n + 6) % 13 - 6) / 6.0; }

bool MakeJitteredNumberedMedia(const std::string& path, const NumberedSpec& spec, double jitter) {
  const double rate = rateOf(spec.rate);
  // Two neighbours may move towards each other by up to `jitter` each; below half a frame apiece
  // they cannot meet or change places.
  if (!spec.picture || rate <= 0 || jitter < 0 || jitter >= 0.5 / rate) {
    ADD_FAILURE() << "a jittered picture needs a picture, a rate and a jitter below half a frame";
    return false;
  }
  const std::string even = path + ".even" + stdfs::path(path).extension().string();
  if (!MakeNumberedMedia(even, spec)) return false;
  // A clock of 90 kHz, as phones and cameras write (MP4, QuickTime, MPEG-TS);
  // Matroska's is milliseconds.
  const bool mp4 = path.ends_with(".mp4") || path.ends_with(".mov");
  const bool matroska = path.ends_with(".mkv") || path.ends_with(".webm");
  const std::string clock = matroska ? "1/1000" : "1/90000";
  std::ostringstream at;
  at.precision(12);
  // The brackets around the rate make N be divided by the whole fraction, such as 30000/1001, and
  // not by its numerator alone.
  at << "(N/(" << spec.rate << ")+" << jitter << "*(mod(5*N+6,13)-6)/6)";
  std::vector<std::string> args = {"-i", even, "-map", "0", "-vf",
                                   "settb=" + clock + ",setpts='" + at.str() + "/TB+0.5'", "-fps_mode", "passthrough",
                                   "-enc_time_base", clock};
  args.insert(args.end(), spec.videoCodec.begin(), spec.videoCodec.end());
  if (mp4) args.insert(args.end(), {"-video_track_timescale", "90000"});
  args.insert(args.end(), {"-c:a", "copy", path});
  const bool made = MakeWithFfmpeg(args);
  std::error_code ec;
  stdfs::remove(even, ec);
  if (!made) return false;
  std::vector<double> times;
  if (!pictureTimes(path, times)) return false;
  const int frames = static_cast<int>(std::lround(spec.seconds * rate));
  if (static_cast<int>(times.size()) != frames) {
    ADD_FAILURE() << path << " holds " << times.size() << " frames, not " << frames;
    return false;
  }
  // Slightly more than the half tick lost by rounding: 0.5 ms on the Matroska clock, about 5.6
  // microseconds at 90 kHz.
  const double tolerance = matroska ? 6e-4 : 2e-5;
  for (int n = 0; n < frames; ++n) {
    // Frame 0 has a share of 0, so subtracting the first time from the file's times needs no
    // counterpart here.
    const double want = n / rate + jitter * JitterShare(n);
    if (std::abs(times[static_cast<size_t>(n)] - times.front() - want) > tolerance) {
      ADD_FAILURE() << path << ": frame " << n << " at " << times[static_cast<size_t>(n)] - times.front()
                    << " s, not " << want;
      return false;
    }
  }
  return true;
}

// Joins two readings by position: the numbers from ffmpeg's decoded picture and the times from
// ffprobe, counted from the container's start. They belong together only if both tools saw the
// same number of frames, so a difference gives an empty list and an error.
std::vector<TimedFrame> ReadTimedFrameNumbers(const std::string& path, int width, int height, std::string* error) {
  std::vector<TimedFrame> out;
  const auto numbers = ReadFrameNumbers(path, width, height, error);
  if (numbers.empty()) return out;
  auto r = process::run({.argv = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "frame=best_effort_timestamp_time", "-of", "csv=p=0", path}});
  if (!r.ok()) {
    if (error) *error = r.started ? r.err : r.error;
    return out;
  }
  const double start = ProbeStartTimes(path).format;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // The -1 holds the place until the numbers are filled in below.
    out.push_back({std::strtod(line.c_str(), nullptr) - start, -1});
  }
  if (out.size() != numbers.size()) {
    if (error) *error = "ffprobe saw " + std::to_string(out.size()) + " frames, ffmpeg " + std::to_string(numbers.size());
    return {};
  }
  for (size_t k = 0; k < out.size(); ++k) out[k].number = numbers[k];
  return out;
}

// Checks a result at 25 frames a second made from a numbered source, where a slower source must
// have its frames repeated. The fatal assertions end this function but not the calling test.
void ExpectRendersSlowPicture(const std::string& result, const NumberedSpec& spec) {
  SCOPED_TRACE(result);
  const double rate = rateOf(spec.rate);
  ASSERT_GT(rate, 0);
  const double out = 1.0 / 25;
  std::string error;
  const auto frames = ReadTimedFrameNumbers(result, spec.width, spec.height, &error);
  ASSERT_FALSE(frames.empty()) << error;
  EXPECT_NEAR(Probe(result).videoDuration, spec.seconds, out + 0.005);
  EXPECT_NEAR(static_cast<double>(frames.size()) * out, spec.seconds, out + 1e-6);
  const int last = static_cast<int>(std::lround(spec.seconds * rate)) - 1;
  // The source frame on screen at `t`, held to the first and last frame. The small addition keeps
  // a product just under a whole number from falling to the frame before.
  const auto shown = [&](double t) {
    return std::clamp(static_cast<int>(std::floor(t * rate + 1e-9)), 0, last);
  };
  int wrong = 0;
  for (size_t k = 0; k < frames.size(); ++k) {
    const double t = frames[k].time;
    if (k > 0) EXPECT_NEAR(t - frames[k - 1].time, out, 0.002) << "frame " << k;
    // Allows half an output frame either way. For a source of 10 frames a second, the output frame
    // at 0.4 s may show 3 or 4, while at 0.44 s it must show 4.
    const int lo = shown(t - out / 2), hi = shown(t + out / 2);
    // Reports the first five and goes on counting the rest for the check at the end.
    if ((frames[k].number < lo || frames[k].number > hi) && wrong++ < 5) {
      ADD_FAILURE() << "frame " << k << " at " << t << " s shows " << frames[k].number << ", the source shows "
                    << lo << (hi != lo ? " to " + std::to_string(hi) : "") << " then";
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Follows a joined result back to its source: each output frame and each beep is turned into a
// source time through the clip list, then compared with what the source shows or sounds there.
// `clips` holds start and end in the source's container time and must not be empty.
void ExpectJoinedFollowsClipList(const std::string& result, const NumberedSpec& spec, const UnevenPicture& uneven,
                                 const StartTimes& sourceStarts, const std::vector<std::pair<double, double>>& clips) {
  const double rate = rateOf(spec.rate);
  ASSERT_GT(rate, 0);
  ASSERT_TRUE(spec.picture);
  const double d = 1 / rate;
  // Where each clip begins in the result, in output frames (the lengths summed
  // as the render sums them).
  long double sum = 0;
  std::vector<long> outFirst;
  for (auto [a, b] : clips) {
    // Rounds the running sum and not each length, so errors do not pile up: clips of 1.01 s at 25
    // frames a second begin at frames 0, 25 (from 25.25) and 51 (from 50.5). A clip whose end lies
    // before its start adds nothing.
    outFirst.push_back(std::lround(sum * rate));
    sum += std::max(0.0, b - a);
  }
  const double asked = static_cast<double>(sum);
  auto clipOf = [&](long k) {
    size_t i = 0;
    while (i + 1 < clips.size() && k >= outFirst[i + 1]) ++i;
    return i;
  };
  // The source's frames: number n shown from its time until the next kept frame's.
  const double videoOffset = sourceStarts.video - sourceStarts.format;
  const double audioOffset = sourceStarts.audio - sourceStarts.format;
  std::vector<int> kept;
  for (int n = 0; n * d < spec.seconds - 1e-9; ++n) {
    if (uneven.keeps(n, d)) kept.push_back(n);
  }
  // Whether the source shows frame n at some instant within a frame of x (container time).
  auto shownNear = [&](int n, double x) {
    // `kept` was filled in rising order, which this search needs.
    const auto it = std::lower_bound(kept.begin(), kept.end(), n);
    if (it == kept.end() || *it != n) return false;
    const double from = videoOffset + n * d;
    // The last kept frame has no successor, so it counts as shown without end.
    const double to = it + 1 == kept.end() ? 1e9 : videoOffset + *(it + 1) * d;
    return from <= x + d + 1e-3 && to >= x - d - 1e-3;
  };

  const auto facts = Probe(result);
  ASSERT_TRUE(facts.ran) << facts.error;
  EXPECT_NEAR(facts.duration, asked, d) << "the result lasts the kept total";
  EXPECT_NEAR(facts.videoDuration, asked, d);
  EXPECT_NEAR(facts.audioDuration, asked, d);

  std::string error;
  const auto frames = ReadTimedFrameNumbers(result, spec.width, spec.height, &error);
  ASSERT_FALSE(frames.empty()) << error;
  EXPECT_NEAR(static_cast<double>(frames.size()), asked * rate, 1.0);
  int wrong = 0;
  std::string wrongSeen;
  for (size_t k = 0; k < frames.size(); ++k) {
    ASSERT_GE(frames[k].number, 0) << "frame " << k << " is unreadable";
    // The result's own rate is the source's nominal one.
    ASSERT_NEAR(frames[k].time, k * d, 2e-3) << "frame " << k << " is off the output's frame grid";
    if (k > 0 && clipOf(static_cast<long>(k - 1)) == clipOf(static_cast<long>(k))) {
      // With an even source each output frame has a source frame of its own, so numbers must rise
      // within a clip. Where frames were left out, the one before is repeated, so they may also
      // stay the same.
      if (uneven.even()) {
        ASSERT_GT(frames[k].number, frames[k - 1].number) << "frame " << k << " repeats or goes back";
      } else {
        ASSERT_GE(frames[k].number, frames[k - 1].number) << "frame " << k << " goes back";
      }
    }
    const size_t i = clipOf(static_cast<long>(k));
    // The clip's start plus the time since its first output frame: at 25 frames a second, a clip
    // from 2 s that begins at output frame 25 puts frame 30 at 2.2 s.
    const double x = clips[i].first + (static_cast<double>(k) - outFirst[i]) * d;
    if (!shownNear(frames[k].number, x)) {
      if (++wrong <= 8) {
        wrongSeen += "\n  output frame " + std::to_string(k) + " (clip " + std::to_string(i) + ", source " +
                     std::to_string(x) + " s) shows frame " + std::to_string(frames[k].number) + " (" +
                     std::to_string(videoOffset + frames[k].number * d) + " s)";
      }
    }
  }
  EXPECT_EQ(wrong, 0) << "frames away from the clip list's source time:" << wrongSeen;

  const auto onsets = ReadBeepOnsets(result, &error);
  ASSERT_FALSE(onsets.empty()) << error;
  size_t whole = 0;  // beeps that lie well inside a clip
  for (int k = 0; BeepTime(k) < spec.seconds; ++k) {
    const double b = audioOffset + BeepTime(k);
    for (auto [a, e] : clips) {
      // The margin of 40 ms at both ends leaves out beeps that a cut might touch. Those may or may
      // not be heard, which is why the count below is a lower limit.
      if (b >= a + 0.04 && b + 0.012 <= e - 0.04) ++whole;
    }
  }
  EXPECT_GE(onsets.size(), whole);
  for (double u : onsets) {
    // The output frame on screen when the beep is heard.
    const long k = static_cast<long>(std::floor(u * rate + 1e-9));
    ASSERT_LT(static_cast<size_t>(k), frames.size()) << "beep heard at " << u << " s, past the picture";
    const size_t i = clipOf(k);
    const double x = clips[i].first + (u - outFirst[i] * d);  // the clip list's container time
    // BeepTime counts from the start of the sound stream, so its offset in the container is taken
    // off here and added again for the picture check.
    const double stream = x - audioOffset;
    double nearest = 1e9;
    for (int j = 0; BeepTime(j) < spec.seconds + 1; ++j) {
      if (std::abs(BeepTime(j) - stream) < std::abs(nearest - stream)) nearest = BeepTime(j);
    }
    EXPECT_NEAR(stream, nearest, d) << "beep heard at " << u << " s of the result (clip " << i << ")";
    EXPECT_TRUE(shownNear(frames[k].number, nearest + audioOffset))
        << "beep heard at " << u << " s shows frame " << frames[k].number << ", the beep is at "
        << nearest + audioOffset << " s of the source";
  }
}

// Sorted, because a directory is read in no fixed order. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Read as binary so that no byte is changed; a file that cannot be opened reads as empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


// ---- striped sources: joins of mixed frame sizes ---------------------------------------

bool MakeStripedMedia(const std::string& path, const StripedSpec& spec) {
  const std::string t = number(spec.seconds);
  // The number fills eight bands over the whole width, lowest bit on the left, 230 for set and 60
  // for clear. Bands scale with the frame, so StripedNumber can read them after a resize. Numbers
  // start over at 256.
  std::string picture = "nullsrc=s=" + std::to_string(spec.width) + "x" + std::to_string(spec.height) +
                        ":r=" + spec.rate + ":d=" + t +
                        ",format=gray,geq=lum='if(mod(floor(N/pow(2,floor(X*8/W))),2),230,60)'";
  // Selection comes after the painting, so the frames that remain keep their source numbers.
  if (!spec.select.empty()) picture += ",select='" + spec.select + "'";
  if (!spec.sar.empty()) picture += ",setsar=" + spec.sar;
  // Stored sideways: the player turns it back by the rotation metadata.
  if (spec.rotation == 90) picture += ",transpose=clock";
  std::vector<std::string> args = {"-f", "lavfi", "-i", picture};
  if (spec.sound) {
    // The same beeps as in MakeNumberedMedia, at the times of BeepTime.
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "aevalsrc=exprs='st(0,floor(t/0.25));st(1,t-ld(0)*0.25-0.012*mod(ld(0),7));"
                             "0.8*sin(2*PI*1000*t)*gte(ld(1),0)*lt(ld(1),0.012)':s=48000:d=" + t});
  }
  args.insert(args.end(), {"-map", "0:v", "-fps_mode", "passthrough"});
  if (spec.tenBit) {
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le", "-tag:v", "hvc1",
                             "-x265-params", "log-level=error"});
  } else {
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  }
  if (spec.sound) args.insert(args.end(), {"-map", "1:a", "-c:a", "aac", "-b:a", "128k"});
  if (spec.rotation == 0) {
    args.push_back(path);
    return MakeWithFfmpeg(args);
  }
  // The rotation is written by a copy (an encoding run drops it).
  const std::string upright = path + ".upright.mp4";
  args.push_back(upright);
  // The copy runs only if the encoding worked; the helper file is removed in either case.
  const bool made = MakeWithFfmpeg(args) &&
                    MakeWithFfmpeg({"-i", upright, "-map", "0", "-c", "copy", "-metadata:s:v:0",
                                    "rotate=" + std::to_string(spec.rotation), path});
  std::error_code ec;
  stdfs::remove(upright, ec);
  return made;
}

// Splits the raw output into one string per frame, so `width` and `height` must be the decoded
// size.
std::vector<std::string> GreyFrames(const std::string& path, int width, int height, std::string* error) {
  std::vector<std::string> out;
  auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode", "passthrough",
                                  "-f", "rawvideo", "-pix_fmt", "gray", "-"}});
  if (!r.ok()) {
    if (error) *error = r.started ? r.err : r.error;
    return out;
  }
  const size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Without the test for a size above 0 the loop would never move on; a partial frame at the end
  // is dropped.
  for (size_t at = 0; size > 0 && at + size <= r.out.size(); at += size) out.push_back(r.out.substr(at, size));
  return out;
}

// Reads the number of a striped picture placed at x, y with size w by h inside a larger grey
// frame. Gives -1 when a sample lies outside the frame or a band is neither dark nor bright.
int StripedNumber(const std::string& grey, int frameWidth, int x, int y, int w, int h) {
  int n = 0;
  const int cy = y + h / 2;
  for (int b = 0; b < 8; ++b) {
    // The middle of band b, averaged over 3 columns and 9 rows.
    const int cx = x + static_cast<int>((b + 0.5) * w / 8.0);
    int sum = 0, count = 0;
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const size_t at = static_cast<size_t>(cy + dy) * static_cast<size_t>(frameWidth) + static_cast<size_t>(cx + dx);
        // Columns are tested by themselves, because one past the right edge would still be a valid
        // index, in the next row.
        if (cy + dy < 0 || cx + dx < 0 || cx + dx >= frameWidth || at >= grey.size()) return -1;
        sum += static_cast<unsigned char>(grey[at]);
        ++count;
      }
    }
    const int mean = sum / count;
    // The bands are painted at 60 and 230, so these limits leave each 40 levels for losses in
    // encoding and scaling.
    if (mean > 100 && mean < 190) return -1;
    if (mean >= 190) n |= 1 << b;
  }
  return n;
}

}  // namespace vmtest
