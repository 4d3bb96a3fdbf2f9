#include "service/client/overlay/video_on_image/video_on_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/media/frame_times.hpp"
#include "service/client/media/output_check.hpp"
#include "service/client/media/source_span.hpp"
#include "service/client/send/request.hpp"
#include "service/common/numeric.hpp"
#include "service/common/probe.hpp"

namespace vellmark::videoonimage {

namespace stdfs = std::filesystem;
using common::Error;
using common::Media;
using common::Result;
using dimension::EvenSide;

Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message) {
  auto obj = send::ParseRequest(message);
  if (!obj.ok()) return obj.error();
  DeliverMediaRequest req;
  const auto& o = obj.value();
  if (auto err = send::ReadString(o, "outputDirPath", req.outputDirPath)) return *err;
  if (auto err = send::ReadString(o, "assetId", req.assetId)) return *err;
  if (auto err = send::ReadInt(o, "width", req.width)) return *err;
  if (auto err = send::ReadInt(o, "height", req.height)) return *err;
  if (auto err = send::ReadString(o, "imagePath", req.imagePath)) return *err;
  if (auto err = send::ReadInt(o, "videoWidth", req.videoWidth)) return *err;
  if (auto err = send::ReadInt(o, "videoHeight", req.videoHeight)) return *err;
  if (auto err = send::ReadInt(o, "videoX", req.videoX)) return *err;
  if (auto err = send::ReadInt(o, "videoY", req.videoY)) return *err;
  return req;
}

namespace {

// The video's first frame on ffmpeg's clock; a start before the container's counts as 0.
double StartOf(const PictureClock& clock) {
  return std::isfinite(clock.videoStart) ? std::max(0.0, clock.videoStart) : 0;
}

std::string Seconds(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

}  // namespace

bool PlaysPicture(const PictureClock& clock) { return clock.pictureFrames > 1 && clock.rate > 0; }

std::string PlayTimes(const PictureClock& clock) {
  const double start = StartOf(clock);
  const std::string shift = start > 0 ? "+" + Seconds(start) + "/TB" : "";
  if (clock.playFrames > 1 && clock.playSeconds > 0) {
    // ld(1): the play; ld(2): the first frame's time on ffmpeg's clock; ld(0):
    // how far ffmpeg put this play from where it starts.
    const std::string F = std::to_string(clock.playFrames);
    const std::string at = "PTS-ld(0)" + shift;
    return "'st(1,floor(N/" + F + "));if(eq(N,0),st(2,PTS));if(eq(N,ld(1)*" + F + "),st(0,PTS-ld(2)-ld(1)*" +
           Seconds(clock.playSeconds) + "/TB));if(eq(N,0),min(" + at + ",0)," + at + ")'";
  }
  const std::string at = "PTS" + shift;
  return "'if(eq(N,0),min(" + at + ",0)," + at + ")'";
}

std::string PictureTiming(const PictureClock& clock) {
  const double start = StartOf(clock);
  if (PlaysPicture(clock)) return ",format=yuv420p,settb=AVTB,setpts=" + PlayTimes(clock);
  if (clock.rate == 25 && start == 0) return {};
  std::string timing;
  if (clock.rate > 0) timing += ",fps=" + std::to_string(clock.rate) + ":eof_action=pass,trim=end_frame=1";
  timing += ",settb=AVTB";
  if (start > 0) {
    // A moment after the video's first frame (the prober gives its time to the
    // microsecond): the overlay then shows that frame from the picture's first
    // frame on, and none of the picture alone.
    const double step = clock.rate > 0 ? 1.0 / static_cast<double>(clock.rate) : 0.04;
    timing += ",setpts=" + Seconds(start + std::min(0.001, step / 4)) + "/TB";
  }
  return timing;
}

std::string FilterGraph(int64_t width, int64_t height, int64_t videoWidth, int64_t videoHeight, int64_t videoX,
                        int64_t videoY, const std::string& rateFilter, const PictureClock& clock) {
  const std::string W = std::to_string(width), H = std::to_string(height);
  const std::string imageLayer = "[0:v]scale=" + W + ":" + H + ":force_original_aspect_ratio=increase,crop=" + W +
                                 ":" + H + ",setsar=1" + PictureTiming(clock) + "[bg]";
  // A slow picture's rate filter goes before the overlay, where the video's end
  // (its last frame's length) is still known.
  const std::string video = "[1:v]scale=" + std::to_string(videoWidth) + ":" + std::to_string(videoHeight) +
                            (rateFilter.empty() ? "" : "," + rateFilter);
  const std::string at = std::to_string(videoX) + ":" + std::to_string(videoY);
  if (!PlaysPicture(clock)) return imageLayer + ";" + video + "[vid];[bg][vid]overlay=" + at;
  // Under a picture that plays, each frame of the video makes one frame of the
  // result: a base of the frame's size on the video's clock takes the
  // picture's frame of its instant (blend's bottom layer alone is a copy of
  // it), and the video is laid over that.
  return imageLayer + ";" + video + ",settb=AVTB,split[vid][cv];[cv]scale=2:2,format=yuv420p,pad=" + W + ":" + H +
         ",setsar=1[canvas];[canvas][bg]blend=all_mode=normal:all_opacity=0[under];[under][vid]overlay=" + at +
         ":shortest=1";
}

bool HoldsFrames(const std::vector<double>& times, int64_t rate) {
  if (rate <= 0) return false;
  const double longest = 1.5 / static_cast<double>(rate);
  for (size_t i = 1; i < times.size(); ++i) {
    if (times[i] - times[i - 1] > longest) return true;
  }
  return false;
}

std::vector<std::string> PictureInputArgs(const PictureFile& picture) {
  if (picture.frames <= 1 || picture.plays == 1) return {};
  return {"-stream_loop", picture.plays <= 0 ? "-1" : std::to_string(picture.plays - 1)};
}

std::vector<std::string> BuildArgs(const Media& video, const DeliverMediaRequest& req,
                                   const dimension::VideoGroups& groups, const std::string& picturePath,
                                   const std::string& outputPath, double videoStart, const PictureFile& picture) {
  std::vector<std::string> args = groups.hw;
  auto repeat = PictureInputArgs(picture);
  args.insert(args.end(), repeat.begin(), repeat.end());
  args.insert(args.end(), {"-i", ffmpeg::PathArg(picturePath)});
  args.insert(args.end(), {"-i", ffmpeg::PathArg(video.original.absPath)});
  PictureClock clock{.rate = 0,
                     .videoStart = videoStart,
                     .pictureFrames = picture.frames,
                     .playFrames = picture.playFrames,
                     .playSeconds = picture.playSeconds};
  if (groups.fps.size() == 2) {
    const std::string& r = groups.fps.back();
    std::from_chars(r.data(), r.data() + r.size(), clock.rate);
  }
  args.insert(args.end(), {"-filter_complex", FilterGraph(EvenSide(req.width), EvenSide(req.height), req.videoWidth,
                                                          req.videoHeight, req.videoX, req.videoY,
                                                          groups.rateFilter, clock)});
  // Without a "-map" ffmpeg takes the graph's output and the "best" sound of
  // all inputs: a picture file with sound of its own (a video saved under a
  // picture's name) gave the result its sound and its length. The graph's
  // output goes to the result in any case; a video without sound gives a
  // result without sound ("-an": a map that matches nothing would leave the
  // choice to ffmpeg again).
  // Its title and chapters were taken as well (ffmpeg copies the first
  // input's tags, and the chapters of the first input with any): the result
  // takes the chapters of the video and no file's tags, as over a still picture.
  if (picture.otherStreams) {
    if (video.info.audioStreams.empty()) {
      args.push_back("-an");
    } else {
      args.insert(args.end(), {"-map", "1:a:0"});
    }
    args.insert(args.end(), {"-map_metadata:g", "-1", "-map_chapters", "1"});
  }
  auto enc = dimension::EncoderArgs(groups);
  args.insert(args.end(), enc.begin(), enc.end());
  args.insert(args.end(), {ffmpeg::PathArg(outputPath), "-y"});
  return args;
}

std::string ImageName(std::string_view imagePath) {
  std::string name = fs::Base(imagePath);
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

std::string PictureExt(std::string_view imagePath) {
  std::string ext = fs::Ext(fs::Base(imagePath));
  if (ext.size() < 2 || ext.size() > 9) return {};
  std::string out = ".";
  for (char c : ext.substr(1)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
    out.push_back(c);
  }
  return out;
}

namespace {

// A symbolic link "overlay-image-<random><ext>" in the per-run folder that
// points at the picture's absolute path. The name is first reserved as an
// empty file, then the link is renamed over it.
Result<std::string> LinkPicture(const std::string& imagePath) {
  std::error_code ec;
  stdfs::path target = stdfs::absolute(imagePath, ec);
  if (ec) return Error::msg("error resolving background picture path " + imagePath + ": " + ec.message());
  auto reserved = dimension::CreateTempOutput("overlay-image-", PictureExt(imagePath));
  if (!reserved.ok()) return reserved.error();
  const std::string link = reserved.value() + ".link";
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    int e = errno;
    ::unlink(reserved.value().c_str());
    return fs::PathError("symlink", link, e);
  }
  if (::rename(link.c_str(), reserved.value().c_str()) != 0) {
    int e = errno;
    ::unlink(link.c_str());
    ::unlink(reserved.value().c_str());
    return fs::PathError("rename", link, e);
  }
  return reserved.value();
}

}  // namespace

namespace {

// The first `size` bytes of the file (fewer when it is shorter); empty when it
// cannot be read or is no regular file (a name swapped for a pipe never holds
// the job).
std::string Head(const std::string& path, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes.resize(size);
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, bytes.data() + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return bytes;
}

uint32_t BigEndian32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// A count the prober prints (as text or as a number); 0 when absent.
int64_t Count(const nlohmann::json& stream, const char* key) {
  return std::max<int64_t>(static_cast<int64_t>(media::ProbedNumber(stream, key, 0)), 0);
}

Error Unreadable(const std::string& shownPath, const std::string& why) {
  return Error::msg("background picture cannot be read: " + shownPath + " (" + why + ")");
}

}  // namespace

std::optional<int64_t> ApngPlays(const std::string& path) {
  const std::string b = Head(path, kPictureHeadRead);
  static constexpr char kSignature[] = "\x89PNG\r\n\x1a\n";
  if (b.size() < 8 || b.compare(0, 8, kSignature, 8) != 0) return std::nullopt;
  // Chunks: length (4 bytes, big-endian), type (4), data, CRC (4). "acTL"
  // comes before the first image data; its data is num_frames, num_plays.
  size_t at = 8;
  while (at + 8 <= b.size()) {
    const uint32_t length = BigEndian32(b, at);
    const std::string_view type(b.data() + at + 4, 4);
    if (type == "acTL") {
      if (length < 8 || at + 16 > b.size()) return std::nullopt;
      return static_cast<int64_t>(BigEndian32(b, at + 12));
    }
    if (type == "IDAT" || type == "IEND" || length > b.size()) return std::nullopt;
    at += 12 + static_cast<size_t>(length);
  }
  return std::nullopt;
}

std::optional<int64_t> GifLoops(const std::string& path) {
  const std::string b = Head(path, kPictureHeadRead);
  const auto byte = [&b](size_t at) { return static_cast<unsigned char>(b[at]); };
  if (b.size() < 13 || (b.compare(0, 6, "GIF89a") != 0 && b.compare(0, 6, "GIF87a") != 0)) return std::nullopt;
  // Header (6), screen descriptor (7), the global colour table when its flag is set.
  size_t at = 13;
  if (byte(10) & 0x80) at += 3u << ((byte(10) & 0x07) + 1);
  // Data sub-blocks: a size byte, that many bytes, ..., a zero size; false when cut.
  const auto skipBlocks = [&]() {
    while (at < b.size()) {
      const size_t size = byte(at);
      at += 1 + size;
      if (size == 0) return true;
    }
    return false;
  };
  while (at < b.size()) {
    const unsigned char kind = byte(at);
    if (kind == 0x21) {  // an extension: its label, then sub-blocks
      if (at + 2 >= b.size()) return std::nullopt;
      const bool application = byte(at + 1) == 0xFF;
      at += 2;
      if (application && byte(at) == 11 && at + 16 <= b.size() &&
          (b.compare(at + 1, 11, "NETSCAPE2.0") == 0 || b.compare(at + 1, 11, "ANIMEXTS1.0") == 0) &&
          byte(at + 12) >= 3 && byte(at + 13) == 0x01) {
        return static_cast<int64_t>(byte(at + 14) | byte(at + 15) << 8);
      }
      if (!skipBlocks()) return std::nullopt;
    } else if (kind == 0x2C) {  // an image: descriptor (10), local colour table, code size, sub-blocks
      if (at + 10 >= b.size()) return std::nullopt;
      const unsigned char flags = byte(at + 9);
      at += 10;
      if (flags & 0x80) at += 3u << ((flags & 0x07) + 1);
      at += 1;
      if (!skipBlocks()) return std::nullopt;
    } else {
      return std::nullopt;  // the trailer, or something that is no GIF block
    }
  }
  return std::nullopt;
}

bool IsAnimatedWebp(const std::string& path) {
  // "RIFF" size "WEBP" "VP8X" size flags: the flags' bit 1 marks an animation.
  const std::string b = Head(path, 21);
  return b.size() == 21 && b.compare(0, 4, "RIFF") == 0 && b.compare(8, 8, "WEBPVP8X") == 0 &&
         (static_cast<unsigned char>(b[20]) & 0x02) != 0;
}

std::optional<Play> PlayOf(std::string_view probeJson) {
  auto root = nlohmann::json::parse(probeJson, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto streams = root.find("streams");
  const auto packets = root.find("packets");
  if (streams == root.end() || !streams->is_array() || streams->empty() || !streams->front().is_object() ||
      packets == root.end() || !packets->is_array() || packets->size() < 2) {
    return std::nullopt;
  }
  const auto tb = common::FractionToFloat(streams->front().value("time_base", std::string()));
  if (!tb || !std::isfinite(*tb) || *tb <= 0) return std::nullopt;
  // Times in ticks; a packet without a duration is given the average step.
  double first = 0, last = 0, end = 0;
  bool undated = false, any = false;
  for (const auto& packet : *packets) {
    if (!packet.is_object()) return std::nullopt;
    const double pts = media::ProbedNumber(packet, "pts", std::nan(""));
    if (!std::isfinite(pts)) return std::nullopt;
    const double duration = media::ProbedNumber(packet, "duration", std::nan(""));
    if (!std::isfinite(duration) || duration < 0) undated = true;
    first = any ? std::min(first, pts) : pts;
    last = any ? std::max(last, pts) : pts;
    end = std::max(end, std::isfinite(duration) && duration >= 0 ? pts + duration : pts);
    any = true;
  }
  const auto frames = static_cast<int64_t>(packets->size());
  if (undated) end = std::max(end, last + (last - first) / static_cast<double>(frames - 1));
  const double seconds = (end - first) * *tb;
  if (!(seconds > 0) || !std::isfinite(seconds)) return std::nullopt;
  return Play{.frames = frames, .seconds = seconds};
}

Result<PictureFile> ReadPicture(const std::string& picturePath, const std::string& shownPath) {
  auto out = common::runFFprobe(
      {"-v", "error", "-read_intervals", "%+#" + std::to_string(kPicturePacketsRead), "-count_packets",
       "-count_frames", "-show_entries",
       "format=format_name:stream=index,codec_type,width,height,nb_read_packets,nb_read_frames",
       "-of", "json=c=1", common::ffprobeInputArg(picturePath)},
      picturePath);
  if (!out.ok()) {
    if (!out.error().is<common::FFprobeError>()) return out.error();
    return Unreadable(shownPath, "not a picture ffmpeg can open");
  }
  auto root = nlohmann::json::parse(out.value(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return common::errUnmarshalFFprobe();
  PictureFile picture;
  if (auto f = root.find("format"); f != root.end() && f->is_object()) {
    picture.format = f->value("format_name", std::string());
  }
  const nlohmann::json* first = nullptr;  // the picture: the first video stream, as "[0:v]" takes it
  size_t streams = 0;
  if (auto list = root.find("streams"); list != root.end() && list->is_array()) {
    for (const auto& s : *list) {
      if (!s.is_object()) continue;
      ++streams;
      if (!first && s.value("codec_type", std::string()) == "video") first = &s;
    }
  }
  if (!first) return Unreadable(shownPath, "it holds no picture");
  if (first->value("width", 0) <= 0 || first->value("height", 0) <= 0 || Count(*first, "nb_read_frames") == 0) {
    // ffmpeg 5.1 reads WebP pictures of one frame only.
    if (IsAnimatedWebp(picturePath)) return Unreadable(shownPath, "an animated WebP, which ffmpeg cannot decode");
    return Unreadable(shownPath, "no frame of its picture decodes");
  }
  picture.frames = std::max<int64_t>(Count(*first, "nb_read_packets"), 1);
  picture.otherStreams = streams > 1;
  if (picture.format == "apng") picture.plays = ApngPlays(picturePath).value_or(1);
  if (picture.format == "gif") {
    // A loop count N plays the picture N times more (0: without end); a GIF
    // without one plays once.
    const auto loops = GifLoops(picturePath);
    picture.plays = !loops ? 1 : *loops == 0 ? 0 : *loops + 1;
  }
  if (!PictureInputArgs(picture).empty()) {
    // The picture repeats: one play's frames and length, from all its packets
    // (a play's frames are counted from the first packet on).
    auto packets = common::runFFprobe({"-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "stream=time_base:packet=pts,duration", "-of", "json=c=1",
                                       common::ffprobeInputArg(picturePath)},
                                      picturePath);
    if (!packets.ok() && !packets.error().is<common::FFprobeError>()) return packets.error();
    if (packets.ok()) {
      if (auto play = PlayOf(packets.value())) {
        picture.playFrames = play->frames;
        picture.playSeconds = play->seconds;
      }
    }
  }
  return picture;
}

Result<std::string> DeliverVideo(const Media& video, const DeliverMediaRequest& req,
                                 const dimension::ProgressFn& progress) {
  auto groups = dimension::VideoGroupsOf(video);
  if (!groups.ok()) return groups.error();
  if (auto err = dimension::CheckSize("frame", req.width, req.height)) return *err;
  if (auto err = dimension::CheckSize("video", req.videoWidth, req.videoHeight)) return *err;
  if (auto err = dimension::CheckInputFile("background picture", req.imagePath)) return *err;
  if (auto err = dimension::CheckInputFile("source video", video.original.absPath)) return *err;

  auto picture = LinkPicture(req.imagePath);
  if (!picture.ok()) return picture.error();
  // A file that is no picture ffmpeg can read is named before anything renders.
  auto file = ReadPicture(picture.value(), req.imagePath);
  if (!file.ok()) {
    ::unlink(picture.value().c_str());
    return file.error();
  }
  auto out = dimension::CreateTempOutput("overlay-video-on-image-", groups->ext);
  if (!out.ok()) {
    ::unlink(picture.value().c_str());
    return out.error();
  }

  // Under a picture that plays, the video's frames make the result's. A video
  // that holds a frame for a while (a phone's that halves its rate, a screen
  // recording's that idles) would hold the picture too: it is put on the
  // result's grid first.
  if (file->frames > 1 && groups->rateFilter.empty() && groups->fps.size() == 2) {
    int64_t rate = 0;
    const std::string& r = groups->fps.back();
    std::from_chars(r.data(), r.data() + r.size(), rate);
    auto times = media::ProbeFrameTimes(video);
    if (times.ok() && HoldsFrames(times.value(), rate)) groups->rateFilter = "fps=" + std::to_string(rate);
  }
  // The video's first frame on ffmpeg's clock, which starts at the container's start.
  const double videoStart = media::ProbeSourceExtents(video).video.start;
  auto args = BuildArgs(video, req, groups.value(), picture.value(), out.value(), videoStart, file.value());
  auto failed = ffmpeg::RunFFmpeg(args, dimension::ProgressLines(video.info.format.duration, progress),
                                   {.mediaSeconds = video.info.format.duration});
  ::unlink(picture.value().c_str());
  if (failed) return *failed;
  if (progress) progress(1);
  return out.value();
}

void DeliverMedia(send::Conn& conn, std::string_view message) {
  auto req = ParseDeliverMediaRequest(message);
  if (!req.ok()) {
    return send::NewErrorSender(conn)(Error::wrap("error unmarshaling upstream message: ", req.error()));
  }
  const DeliverMediaRequest& r = req.value();
  dimension::DeliverWith(
      conn, r.outputDirPath, r.assetId,
      [&r](const Media& video, const dimension::ProgressFn& progress) { return DeliverVideo(video, r, progress); },
      [&r](const Media& video) { return ImageName(r.imagePath) + "+" + video.original.name; });
}

}  // namespace vellmark::videoonimage
