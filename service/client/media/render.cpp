#include "service/client/media/render.hpp"

#include <stdio.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>

#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/args.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/media/cut.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/join.hpp"
#include "service/client/media/slow_picture.hpp"
#include "service/client/media/source_span.hpp"
#include "service/common/probe.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;

namespace {

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::string fixed9(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9f", v);
  return buf;
}

Rate parseRate(const std::string& text) {
  Rate r;
  const auto slash = text.find('/');
  int64_t num = 0, den = 1;
  const char* b = text.data();
  if (slash == std::string::npos) {
    if (std::from_chars(b, b + text.size(), num).ec != std::errc()) return {};
  } else {
    if (std::from_chars(b, b + slash, num).ec != std::errc()) return {};
    if (std::from_chars(b + slash + 1, b + text.size(), den).ec != std::errc()) return {};
  }
  if (num <= 0 || den <= 0) return {};
  r.num = num, r.den = den;
  return r;
}

// Samples of `frames` frames at `fps`, rounded to the nearest sample.
int64_t samplesOfFrames(int64_t frames, Rate fps, int64_t sampleRate) {
  const long double s = static_cast<long double>(frames) * sampleRate * fps.den / fps.num;
  return static_cast<int64_t>(std::llround(s));
}

// The audio bit rate of a same-source result: the source's own, or "128k" for
// the two HE-AAC profiles (as the joins of clips of one source give it).
std::string sourceAudioBitRate(const common::AudioStream& a) {
  if (a.profile == "HE-AAC" || a.profile == "HE-AACv2") return "128k";
  return std::to_string(a.bit_rate);
}

}  // namespace

Rate StreamFrameRate(const common::VideoStream& v) {
  Rate r = parseRate(v.r_frame_rate);
  const Rate avg = parseRate(v.avg_frame_rate);
  if (avg.num > 0 && r.num > 0 && avg.value() < 70 && r.value() > 210) r = avg;
  if (r.num <= 0) r = avg;
  return r;
}

Rate RenderRate(const common::VideoStream& v) {
  return IsSlowPicture(v) ? Rate{kSlowPictureRate, 1} : StreamFrameRate(v);
}

RenderPlan PlanPictureRender(const std::vector<AskedSpan>& spans, const std::vector<double>& frameTimes, Rate fps,
                             int64_t sampleRate, double holdUntil) {
  RenderPlan plan;
  const double f = fps.value();
  if (f <= 0 || frameTimes.empty()) return plan;
  const double step = 1 / f;
  long double asked = 0;
  int64_t doneSlots = 0, doneSamples = 0;
  size_t taken = 0;  // frames before this index belong to the pieces so far
  const size_t total = frameTimes.size();
  for (size_t i = 0; i < spans.size(); ++i) {
    const AskedSpan& s = spans[i];
    asked += std::max(0.0, s.end - s.start);
    const int64_t target = static_cast<int64_t>(std::llround(asked * f));
    // The frame nearest the asked start, within half a frame step of it (times
    // carry the prober's rounding to the microsecond): the piece's picture
    // starts on it, its sound at the asked start itself.
    size_t first = static_cast<size_t>(
        std::lower_bound(frameTimes.begin(), frameTimes.end(), s.start - step / 2 - 1e-6) - frameTimes.begin());
    // A span that starts where the one before it ended may find its first frame
    // already taken by the rounding of the one before: it begins after it.
    if (!plan.pieces.empty() && first < taken && taken - first <= 1) first = taken;
    const int64_t n = target - doneSlots;
    if (n <= 0) continue;
    // Whether the span meets the one before it (starts where it ended): such
    // spans share no frame, so that both stay in one pass.
    const bool meets = i > 0 && std::abs(s.start - spans[i - 1].end) < 1e-6;
    // Output frames from `from` up to where the last frame may be held.
    auto heldSlots = [&](double from, size_t least) {
      if (!std::isfinite(holdUntil)) return static_cast<size_t>(n);
      const long long upTo = std::llround((holdUntil - from) / step);
      return static_cast<size_t>(std::min<long long>(n, std::max<long long>(static_cast<long long>(least), upTo)));
    };
    if (first >= total && s.start >= holdUntil - 1e-6) continue;
    RenderPiece p;
    p.span = i;
    if (first >= total) {
      // A span after the picture's last frame: that frame, held, as the source
      // leaves it shown.
      first = total - 1;
      p.from = s.start;
      p.timed = true;
    } else {
      p.from = frameTimes[first];
    }
    // A start in a gap of the picture (a frame left out, a stretch at a lower
    // rate): the piece starts at the asked instant, on the frame the source
    // shows there, rather than more than a frame step late. Before the
    // picture's first frame, that frame is the nearest: it is shown from the
    // asked instant on. A frame that the piece before holds is taken again by a
    // span that does not meet it (the pieces are then rendered apart).
    if (!p.timed && p.from - s.start > step * 1.001) {
      if (first > 0 && (first - 1 >= taken || !meets)) {
        --first;
        p.from = s.start;
      } else if (first == 0) {
        p.from = s.start;
        p.timed = true;
      }
    }
    p.firstFrame = first;
    const size_t count = std::min(static_cast<size_t>(n), total - first);
    if (!p.timed && OnGrid(frameTimes, first, count, p.from, step)) {
      // The usual case: the frames follow the rate, one output frame each. A
      // picture that ends within the piece holds its last frame to the piece's
      // end (the sound goes on).
      p.frames = count;
      p.slots = count < static_cast<size_t>(n) ? heldSlots(p.from, count) : count;
    } else {
      // The frames are placed by their own times: the piece keeps the frames
      // before its last output frame's half-step mark.
      p.timed = true;
      const double end = p.from + (static_cast<double>(n) - 0.5) * step;
      const size_t past = static_cast<size_t>(
          std::lower_bound(frameTimes.begin() + static_cast<std::ptrdiff_t>(first), frameTimes.end(), end - 1e-6) -
          frameTimes.begin());
      p.frames = std::max<size_t>(past, first + 1) - first;
      // A picture that ends within the piece holds its last frame to the
      // piece's end, as the source leaves it shown while its sound goes on.
      p.slots = static_cast<size_t>(n);
      if (past >= total) {
        p.slots = heldSlots(p.from, static_cast<size_t>(GridPointOf(frameTimes[total - 1], p.from, step) + 1));
      }
    }
    doneSlots += static_cast<int64_t>(p.slots);
    p.seconds = static_cast<double>(p.slots) / f;
    if (sampleRate > 0) {
      const int64_t upTo = samplesOfFrames(doneSlots, fps, sampleRate);
      p.samples = upTo - doneSamples;
      doneSamples = upTo;
      p.sampleFrom = static_cast<int64_t>(std::llround(s.start * static_cast<double>(sampleRate)));
      if (!plan.pieces.empty()) {
        // Adjacent pieces: a sample of rounding must not be taken twice, and
        // the sound of a span that meets the one before goes on without a gap.
        const RenderPiece& prev = plan.pieces.back();
        const int64_t prevEnd = prev.sampleFrom + prev.samples;
        if (p.firstFrame >= taken && (p.sampleFrom < prevEnd || (meets && prev.span + 1 == i))) {
          p.sampleFrom = prevEnd;
        }
      }
    }
    taken = std::max(taken, first + p.frames);
    plan.pieces.push_back(p);
  }
  plan.seconds = static_cast<double>(doneSlots) / f;
  return plan;
}

RenderPlan PlanSoundRender(const std::vector<AskedSpan>& spans, int64_t sampleRate) {
  RenderPlan plan;
  if (sampleRate <= 0) return plan;
  const long double sr = static_cast<long double>(sampleRate);
  long double asked = 0;
  int64_t done = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    const AskedSpan& s = spans[i];
    asked += std::max(0.0, s.end - s.start);
    const int64_t upTo = static_cast<int64_t>(std::llround(asked * sr));
    const int64_t n = upTo - done;
    if (n <= 0) continue;
    RenderPiece p;
    p.span = i;
    p.from = s.start;
    p.sampleFrom = static_cast<int64_t>(std::llround(s.start * sr));
    if (!plan.pieces.empty()) {
      const RenderPiece& prev = plan.pieces.back();
      const int64_t prevEnd = prev.sampleFrom + prev.samples;
      if (p.sampleFrom < prevEnd && prevEnd - p.sampleFrom <= 1) p.sampleFrom = prevEnd;
    }
    p.samples = n;
    p.seconds = static_cast<double>(n) / static_cast<double>(sampleRate);
    done = upTo;
    plan.pieces.push_back(p);
  }
  plan.seconds = static_cast<double>(done) / static_cast<double>(sampleRate);
  return plan;
}

double RenderSeekFrom(const Media& media, const RenderPlan& plan, const std::vector<double>& frameTimes, bool picture,
                      bool sound, int64_t sampleRate) {
  if (plan.pieces.empty()) return 0;
  const bool keyFrames = SeeksToKeyFrames(media);
  const bool betweenKeyFrames = SeeksBetweenKeyFrames(media);
  const bool wav = !picture && media.info.format.format_name == "wav";
  if (!keyFrames && !betweenKeyFrames && !wav) return 0;
  if (!picture && !SoundSeeks(media)) return 0;
  const double inf = std::numeric_limits<double>::infinity();
  // The first frame and the first sample the plan keeps (pieces in the
  // source's order; the first frame is the one shown at the first piece's
  // start, however long before it began).
  double firstFrame = inf, firstSample = inf;
  for (const RenderPiece& p : plan.pieces) {
    if (picture) {
      if (p.firstFrame >= frameTimes.size()) return 0;
      firstFrame = std::min({firstFrame, frameTimes[p.firstFrame], p.from});
    }
    if (sound && p.samples > 0) {
      firstSample = std::min(firstSample, static_cast<double>(p.sampleFrom) / static_cast<double>(sampleRate));
    }
  }
  double from = inf;
  if (picture) from = betweenKeyFrames ? KeyFrameSeekFrom(media, firstFrame) : firstFrame - kKeyFrameSeekMargin;
  const bool soundApart = picture && !SoundSeeks(media);
  if (sound && !soundApart && std::isfinite(firstSample)) from = std::min(from, firstSample - kKeyFrameSeekMargin);
  if (!std::isfinite(from)) return 0;
  from = std::floor(from);
  if (from < 1) return 0;
  // Both streams must run on well past the seek point: a stream that starts
  // late or ends early is read as the whole file reads it.
  const SourceExtents ext = ProbeSourceExtents(media);
  auto runsOn = [&](const StreamExtent& s) {
    return s.present && s.start + 1 <= from && s.end >= from + kKeyFrameSeekMargin;
  };
  if (picture && !runsOn(ext.video)) return 0;
  if (sound && !soundApart && !runsOn(ext.audio)) return 0;
  return from;
}

bool SoundSeeks(const Media& media) {
  const std::string& format = media.info.format.format_name;
  return format == kMp4FormatName || format == "mpegts" || format == "mpeg" || format == "wav";
}

bool InSourceOrder(const RenderPlan& plan) {
  for (size_t i = 1; i < plan.pieces.size(); ++i) {
    const RenderPiece& a = plan.pieces[i - 1];
    const RenderPiece& b = plan.pieces[i];
    if (a.frames > 0 || b.frames > 0) {
      if (b.firstFrame < a.firstFrame + a.frames) return false;
    }
    if (a.samples > 0 && b.samples > 0 && b.sampleFrom < a.sampleFrom + a.samples) return false;
  }
  return true;
}

std::string RenderGraph(const RenderPlan& plan, const std::vector<double>& frameTimes, bool picture, bool sound,
                        Rate fps, int64_t sampleRate, bool evenFrame, double seekFrom, bool soundApart) {
  std::ostringstream g;
  // Times on the graph's clock: from the seek point on (whole seconds, so the
  // frames' times move by exactly as much).
  const double zero = seekFrom;
  const double soundZero = soundApart ? 0 : seekFrom;
  if (picture) {
    // Each piece's frames: times within half a frame step of its first and last
    // frame, so that the rounding of printed times cannot take in a neighbour.
    const double step = 1 / fps.value();
    auto lowOf = [&](size_t first) {
      return (first > 0 ? (frameTimes[first - 1] + frameTimes[first]) / 2 : frameTimes[first] - step / 2) - zero;
    };
    auto highOf = [&](size_t last) {
      return (last + 1 < frameTimes.size() ? (frameTimes[last] + frameTimes[last + 1]) / 2
                                           : frameTimes[last] + step / 2) -
             zero;
    };
    std::string pick;
    bool timed = false;
    for (const RenderPiece& p : plan.pieces) {
      const size_t first = p.firstFrame, last = p.firstFrame + p.frames - 1;
      if (!pick.empty()) pick += '+';
      pick += "between(t," + fixed6(lowOf(first)) + "," + fixed6(highOf(last)) + ")";
      timed = timed || p.timed;
    }
    const RenderPiece& back = plan.pieces.back();
    if (!timed) {
      // Kept frames follow one another on the output's frame grid: nothing is
      // repeated, nothing is made up. A picture that ends before the last piece
      // does holds its last frame to the piece's end.
      g << "[0:v:0]select='" << pick << "',settb=" << fps.den << "/" << fps.num << ",setpts=N";
      if (back.slots > back.frames) g << ",tpad=stop=" << back.slots - back.frames << ":stop_mode=clone";
    } else {
      // Frames off the grid: each frame goes to the output frame at which the
      // source shows it (frames on the grid keep their consecutive numbers), and
      // `fps` fills the grid: a frame stays until the next one's output frame, of
      // frames at one output frame the last is kept. A frame after the last piece
      // closes the last piece's final frame off at the end; `trim` drops it and
      // ends the picture at the planned count.
      int64_t slots = 0;
      for (const RenderPiece& p : plan.pieces) slots += static_cast<int64_t>(p.slots);
      const size_t closing = back.firstFrame + back.frames;
      const bool close = back.timed && closing < frameTimes.size();
      if (close) pick += "+between(t," + fixed6(lowOf(closing)) + "," + fixed6(highOf(closing)) + ")";
      // The output frame number of each picked frame, looked up by its time in a
      // balanced tree of the pieces' lower bounds; as a time of the input's base.
      const std::string perFrame = "*" + std::to_string(fps.den) + "/" + std::to_string(fps.num) + "/TB";
      struct Leaf {
        double low;
        std::string expr;
      };
      std::vector<Leaf> leaves;
      int64_t at = 0, picked = 0;
      for (const RenderPiece& p : plan.pieces) {
        std::string e;
        if (p.timed) {
          e = "(" + std::to_string(at) + "+min(" + std::to_string(p.slots - 1) + ",max(0,floor((T-" +
              fixed9(p.from - zero) + ")*" + std::to_string(fps.num) + "/" + std::to_string(fps.den) + "+0.5))))" +
              perFrame;
        } else {
          e = "(N+" + std::to_string(at - picked) + ")" + perFrame;
        }
        // A piece that starts before the picture's first frame shows that
        // frame from its start, as the nearest the source holds.
        if (p.timed && frameTimes[p.firstFrame] - p.from > step / 2) {
          leaves.push_back({lowOf(p.firstFrame), "(" + std::to_string(at) + ")" + perFrame});
          if (p.frames > 1) leaves.push_back({lowOf(p.firstFrame + 1), e});
        } else {
          leaves.push_back({lowOf(p.firstFrame), e});
        }
        at += static_cast<int64_t>(p.slots);
        picked += static_cast<int64_t>(p.frames);
      }
      if (close) leaves.push_back({lowOf(closing), "(" + std::to_string(slots) + ")" + perFrame});
      std::function<std::string(size_t, size_t)> tree = [&](size_t from, size_t to) -> std::string {
        if (to - from == 1) return leaves[from].expr;
        const size_t mid = from + (to - from) / 2;
        return "if(lt(T," + fixed6(leaves[mid].low) + ")," + tree(from, mid) + "," + tree(mid, to) + ")";
      };
      g << "[0:v:0]select='" << pick << "',setpts='" << tree(0, leaves.size()) << "',fps=fps=" << fps.num << "/"
        << fps.den;
      // Without a frame after it, `fps` ends the last frame after one output
      // frame; a picture that ends holding its last frame holds it to the end.
      if (!close && (back.timed || back.slots > back.frames)) g << ",tpad=stop=-1:stop_mode=clone";
      g << ",trim=end_frame=" << slots;
    }
    if (evenFrame) g << ",pad=ceil(iw/2)*2:ceil(ih/2)*2";
    g << "[v]";
  }
  if (sound) {
    if (picture) g << ";\n";
    // Split points, in samples from the container's start; adjacent kept
    // pieces share a segment. Segment k runs from point k-1 (or the start) to
    // point k (or the end).
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const RenderPiece& p : plan.pieces) {
      if (p.samples <= 0) continue;
      if (!ranges.empty() && ranges.back().second == p.sampleFrom) {
        ranges.back().second += p.samples;
      } else {
        ranges.emplace_back(p.sampleFrom, p.sampleFrom + p.samples);
      }
    }
    // After a seek the sound is counted from a second before the seek point:
    // the first sample decoded (at the seek point or after it; the input seek
    // drops what lies before) is then always preceded by a stretch of
    // silence long enough to be filled to the sample, never left unplaced.
    const int64_t lead = soundZero > 0 ? sampleRate : 0;
    const int64_t base =
        soundZero > 0 ? static_cast<int64_t>(std::llround(soundZero * static_cast<double>(sampleRate))) - lead : 0;
    std::vector<int64_t> points;
    std::vector<bool> keptSegment;
    int64_t at = base;
    for (auto [from, to] : ranges) {
      if (from > at) {
        keptSegment.push_back(false);
        points.push_back(from - base);
      }
      keptSegment.push_back(true);
      points.push_back(to - base);
      at = to;
    }
    keptSegment.push_back(false);
    // Sound that ends before the last piece is filled with silence; sound that
    // starts after the container's start is preceded by it (first_pts).
    g << (soundApart ? "[1:a:0]" : "[0:a:0]") << "aresample=async=1:min_hard_comp=0.01:first_pts=" << -lead
      << ",apad=whole_len=" << at - base;
    if (!points.empty()) {
      g << ",asegment=samples=";
      for (size_t i = 0; i < points.size(); ++i) g << (i ? "|" : "") << points[i];
    }
    std::vector<std::string> kept;
    std::ostringstream tails;
    for (size_t i = 0; i < keptSegment.size(); ++i) {
      g << "[s" << i << "]";
      if (keptSegment[i]) {
        tails << ";\n[s" << i << "]asetpts=PTS-STARTPTS[k" << i << "]";
        kept.push_back("[k" + std::to_string(i) + "]");
      } else {
        tails << ";\n[s" << i << "]anullsink";
      }
    }
    g << tails.str() << ";\n";
    for (const auto& k : kept) g << k;
    g << "concat=n=" << kept.size() << ":v=0:a=1[a]";
  }
  (void)sampleRate;
  return g.str();
}

std::vector<std::string> RenderArgs(const Media& media, const std::string& graphPath, bool picture, bool sound,
                                    const std::string& out, double seekFrom, bool soundApart) {
  std::vector<std::string> args;
  const std::string in = ffmpeg::PathArg(media.original.absPath);
  // The input seek: every stream starts at a point before the first piece
  // (RenderSeekFrom), and ffmpeg drops what it decodes before the seek point.
  std::vector<std::string> seek;
  if (seekFrom > 0) seek = {"-ss", fixed6(seekFrom)};
  if (picture) {
    const auto& v = media.info.videoStreams.front();
    auto hw = ffmpeg::GetVideoArgsHW(media.original.ext, v.codec_name, v.pix_fmt, v.color_space);
    ffmpeg::AppendGroup(args, hw.hw);
    ffmpeg::AppendGroup(args, seek);
    ffmpeg::AppendGroup(args, {"-i", in});
    if (soundApart && sound) ffmpeg::AppendGroup(args, {"-i", in});
    ffmpeg::AppendGroup(args, {"-filter_complex_script", ffmpeg::PathArg(graphPath), "-map", "[v]"});
    if (sound) ffmpeg::AppendGroup(args, {"-map", "[a]"});
    ffmpeg::AppendGroup(args, {"-fps_mode", "passthrough"});
    ffmpeg::AppendGroup(args, hw.cv);
    ffmpeg::AppendGroup(args, hw.tagv);
    if (sound) ffmpeg::AppendGroup(args, {"-b:a", sourceAudioBitRate(media.info.audioStreams.front())});
    if (!hw.quality.empty()) {
      ffmpeg::AppendGroup(args, hw.quality);
    } else {
      ffmpeg::AppendGroup(args, {"-b:v", std::to_string(v.bit_rate)});
    }
  } else {
    const auto& a = media.info.audioStreams.front();
    auto cli = ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, false);
    ffmpeg::AppendGroup(args, seek);
    ffmpeg::AppendGroup(args, {"-i", in, "-filter_complex_script", ffmpeg::PathArg(graphPath), "-map", "[a]"});
    ffmpeg::AppendGroup(args, cli.CA);
    ffmpeg::AppendGroup(args, cli.AQ);
    ffmpeg::AppendGroup(args, cli.Strict);
    ffmpeg::AppendGroup(args, cli.Profile);
    ffmpeg::AppendGroup(args, {"-b:a", sourceAudioBitRate(a)});
  }
  ffmpeg::AppendGroup(args, {ffmpeg::PathArg(out), "-y"});
  return args;
}

namespace {

std::string outputExt(const Media& media, bool picture) {
  if (picture) {
    const auto& v = media.info.videoStreams.front();
    return ffmpeg::GetVideoArgsHW(media.original.ext, v.codec_name, v.pix_fmt, v.color_space).ext;
  }
  const auto& a = media.info.audioStreams.front();
  return ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, false).Ext;
}

// Renders one plan whose pieces follow the source's order; reports from + span
// x (the part of the plan written).
Result<std::string> renderInOrder(const Media& media, const RenderPlan& plan, const std::vector<double>& frameTimes,
                                  bool picture, bool sound, Rate fps, int64_t sampleRate,
                                  const RenderProgressFn& onProgress, double from, double span) {
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  bool even = false;
  if (picture) {
    const auto& v = media.info.videoStreams.front();
    even = !ffmpeg::EvenFrameGroup(v.width, v.height).empty();
  }
  const double seekFrom = RenderSeekFrom(media, plan, frameTimes, picture, sound, sampleRate);
  const bool soundApart = seekFrom > 0 && picture && sound && !SoundSeeks(media);
  const std::string graph =
      RenderGraph(plan, frameTimes, picture, sound, fps, sampleRate, even, seekFrom, soundApart);
  auto script = WriteTempFile(dir.value(), "render-graph-", ".txt", graph);
  if (!script.ok()) return script.error();
  RemoveOnExit removeScript;
  removeScript.add(script.value());
  auto out = CreateTempFile(dir.value(), "render-", outputExt(media, picture));
  if (!out.ok()) return out.error();
  const auto args = RenderArgs(media, script.value(), picture, sound, out.value(), seekFrom, soundApart);
  auto err = ffmpeg::RunFFmpeg(args, [&](std::string_view line) {
    if (!onProgress) return;
    if (auto f = ffmpeg::ProcessedFraction(line, plan.seconds)) onProgress(from + span * *f);
  }, {.mediaSeconds = media.info.format.duration});
  if (err) return *err;
  return out;
}

}  // namespace

Result<std::string> RenderJoined(const Media& media, const std::vector<AskedSpan>& spans,
                                 const RenderProgressFn& onProgress) {
  const bool isVideo = media.type == common::MediaTypeVideo;
  if (!isVideo && media.type != common::MediaTypeAudio) return Error::msg("can't perform cut on a non-media");
  if (isVideo && media.info.videoStreams.empty()) return Error::msg("can't cut video: the media has no video stream");
  const bool sound = !media.info.audioStreams.empty() && (isVideo ? media.audioCount > 0 : true);
  if (!isVideo && !sound) return Error::msg("can't cut audio: the media has no audio stream");
  const int64_t sampleRate = sound ? media.info.audioStreams.front().sample_rate : 0;
  if (sound && sampleRate <= 0) return Error::msg("can't cut audio: the audio stream has no sample rate");

  RenderPlan plan;
  std::vector<double> times;
  Rate fps;
  if (isVideo) {
    const auto& v = media.info.videoStreams.front();
    // A slow picture (a slideshow) is made kSlowPictureRate frames a second,
    // as every other render makes it; each output frame shows the frame the
    // source shows at its instant.
    fps = RenderRate(v);
    if (fps.num <= 0) return Error::msg("can't cut video: the video stream has no frame rate");
    auto probed = ProbeFrameTimes(media);
    if (!probed.ok()) return probed.error();
    times = std::move(probed.value());
    if (times.empty()) return Error::msg("can't cut video: the video stream holds no frame");
    // A picture whose frames end well before the end its stream declares has
    // lost the rest (a file cut short): its last frame is not held over what
    // is missing, so that the result falls short and the check says so.
    const double step = 1 / fps.value();
    const double last = times.back();
    const double shown = times.size() > 1 ? std::max(step, last - times[times.size() - 2]) : step;
    const double declared = ProbeSourceExtents(media).video.end;
    const bool cutShort = declared - (last + shown) > std::max(2 * step, 0.25);
    plan = PlanPictureRender(spans, times, fps, sampleRate,
                             cutShort ? last + shown : std::numeric_limits<double>::infinity());
  } else {
    plan = PlanSoundRender(spans, sampleRate);
  }
  if (plan.pieces.empty()) return Error::msg("nothing to cut: no frame or sample lies within the kept clips");

  // Stretches of pieces in the source's order: one run each.
  std::vector<RenderPlan> stretches;
  for (const RenderPiece& p : plan.pieces) {
    if (!stretches.empty()) {
      RenderPlan trial = stretches.back();
      trial.pieces.push_back(p);
      if (InSourceOrder(trial)) {
        stretches.back().pieces.push_back(p);
        stretches.back().seconds += p.seconds;
        continue;
      }
    }
    stretches.push_back(RenderPlan{{p}, p.seconds});
  }
  if (stretches.size() == 1) {
    auto out = renderInOrder(media, plan, times, isVideo, sound, fps, sampleRate, onProgress, 0, 1);
    if (out.ok() && onProgress) onProgress(1);
    return out;
  }

  // Clips out of the source's order: each stretch on its own, then one join
  // whose pieces keep their planned lengths.
  RemoveOnExit parts;
  std::vector<std::string> files;
  std::vector<double> lengths;
  double done = 0;
  for (const RenderPlan& s : stretches) {
    const double share = plan.seconds > 0 ? s.seconds / plan.seconds : 0;
    auto out = renderInOrder(media, s, times, isVideo, sound, fps, sampleRate, onProgress, done * 0.5, share * 0.5);
    if (!out.ok()) return out.error();
    parts.add(out.value());
    files.push_back(out.value());
    lengths.push_back(s.seconds);
    done += share;
  }
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  FittedJoin join;
  join.paths = files;
  join.seconds = lengths;
  join.picture = isVideo;
  join.sound = sound;
  join.hasSound.assign(files.size(), sound);
  join.sampleRate = sampleRate;
  join.channels = sound ? media.info.audioStreams.front().channels : 0;
  auto out = CreateTempFile(dir.value(), "render-", outputExt(media, isVideo));
  if (!out.ok()) return out.error();
  std::vector<std::string> head, tail;
  if (isVideo) {
    const auto& v = media.info.videoStreams.front();
    auto hw = ffmpeg::GetVideoArgsHW(media.original.ext, v.codec_name, v.pix_fmt, v.color_space);
    ffmpeg::AppendGroup(tail, {"-fps_mode", "passthrough"});
    ffmpeg::AppendGroup(tail, hw.cv);
    ffmpeg::AppendGroup(tail, hw.tagv);
    if (sound) ffmpeg::AppendGroup(tail, {"-b:a", sourceAudioBitRate(media.info.audioStreams.front())});
    if (!hw.quality.empty()) {
      ffmpeg::AppendGroup(tail, hw.quality);
    } else {
      ffmpeg::AppendGroup(tail, {"-b:v", std::to_string(v.bit_rate)});
    }
  } else {
    const auto& a = media.info.audioStreams.front();
    auto cli = ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, false);
    ffmpeg::AppendGroup(tail, cli.CA);
    ffmpeg::AppendGroup(tail, cli.AQ);
    ffmpeg::AppendGroup(tail, cli.Strict);
    ffmpeg::AppendGroup(tail, cli.Profile);
    ffmpeg::AppendGroup(tail, {"-b:a", sourceAudioBitRate(a)});
  }
  if (auto err = RunFittedJoin(join, head, tail, out.value(), [&](double f) {
        if (onProgress) onProgress(0.5 + 0.5 * f);
      })) {
    return *err;
  }
  if (onProgress) onProgress(1);
  return out;
}

}  // namespace vellmark::media
