#include "service/client/remove/silence/detect.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>

#include "service/client/database/database.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/common/parallel.hpp"
#include "service/common/probe.hpp"
#include "service/client/media/audio.hpp"
#include "service/client/remove/silence/request.hpp"
#include "service/common/numeric.hpp"
#include "level_index.hpp"

namespace vellmark::silence {

using common::Error;
using common::Result;

namespace {

// The captured text as a number, or the reader's complaint.
Result<double> readNumber(const std::string& text) {
  double v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec == std::errc::result_out_of_range) return Error::msg("parsing \"" + text + "\": value out of range");
  if (ec != std::errc() || p != end) return Error::msg("parsing \"" + text + "\": invalid syntax");
  return v;
}

}  // namespace

std::vector<std::string> detectArgs(const std::string& audioPath, const Args& args) {
  return {"-i",
          ffmpeg::PathArg(audioPath),
          "-af",
          "silencedetect=n=" + common::SixDecimals(args.level) + "dB:d=" + common::SixDecimals(args.minSilenceDuration),
          "-f",
          "null",
          "-"};
}

SilenceLines::SilenceLines(double duration, ProgressFn onProgress)
    : duration_(duration), onProgress_(std::move(onProgress)) {}

void SilenceLines::operator()(std::string_view line) {
  if (auto text = ffmpeg::FindFirst(ffmpeg::SILENCE_START(), line)) {
    auto start = readNumber(*text);
    if (!start) {
      lineError_ = Error::wrap("error converting time string to float64: ", start.error());
      return;
    }
    spans_.push_back(Clip{std::max(*start, 0.0), 0, false});
    reported_.push_back(Reported{*start, std::nullopt});
    return;
  }
  auto endText = ffmpeg::FindFirst(ffmpeg::SILENCE_END(), line);
  if (!endText) return;
  auto end = readNumber(*endText);
  if (!end) {
    lineError_ = Error::wrap("error converting time string to float64: ", end.error());
    return;
  }
  std::optional<double> length;
  if (auto lenText = ffmpeg::FindFirst(ffmpeg::SILENCE_DURATION(), line)) {
    auto len = readNumber(*lenText);
    if (!len) {
      lineError_ = Error::wrap("error converting duration string to float64: ", len.error());
      return;
    }
    length = *len;
  }
  if (onProgress_) {
    // A record without a positive duration cannot give a fraction: count the silence as the end.
    // A silence reported past the recorded duration is held at the end too.
    double f = duration_ > 0 ? *end / duration_ : 1;
    onProgress_(std::isfinite(f) ? common::ClampFraction(f) : 1);
  }
  if (spans_.empty()) return;  // an end without a start: nothing to complete
  Clip& last = spans_.back();
  last.duration = length ? *length : std::max(*end - last.start, 0.0);
  last.keep = false;
  reported_.back().end = *end;
}

namespace {

constexpr double kEndless = std::numeric_limits<double>::infinity();

// One window of the copy that the detector reads: from `from` (0: the beginning)
// to `to` (kEndless: the end).
struct Window {
  double from = 0;
  double to = kEndless;
};

// The detector's arguments for a window: the seek and the end as input options,
// with the file's own time stamps (shifted to start at zero exactly as a run
// from the beginning shifts them), so that every time it prints is the one the
// single run prints for the same sample.
std::vector<std::string> windowArgs(const std::string& audioPath, const Args& args, const Window& w) {
  std::vector<std::string> a;
  if (w.from > 0) a.insert(a.end(), {"-ss", common::SixDecimals(w.from)});
  if (w.to != kEndless) a.insert(a.end(), {"-to", common::SixDecimals(w.to)});
  if (w.from > 0) a.insert(a.end(), {"-copyts", "-start_at_zero"});
  auto whole = detectArgs(audioPath, args);
  a.insert(a.end(), whole.begin(), whole.end());
  return a;
}

// A detection over one window, its lines read as the single run reads them.
struct WindowRun {
  Window window;
  std::unique_ptr<SilenceLines> lines;
  common::Status failure;
};

// Runs the detector over a window; `onSeconds` gets the seconds of the window read so far.
void runWindow(WindowRun& run, const std::string& audioPath, const Args& args,
               const std::function<void(double)>& onSeconds) {
  // With a "duration" of 1 the lines hand over each silence's end time itself.
  run.lines = std::make_unique<SilenceLines>(1.0, [from = run.window.from, onSeconds](double end) {
    if (onSeconds) onSeconds(end - from);
  });
  run.failure = ffmpeg::RunFFmpeg(windowArgs(audioPath, args, run.window), [&](std::string_view line) {
    if (auto secs = ffmpeg::ProcessedSeconds(line); secs && onSeconds) onSeconds(*secs);
    (*run.lines)(line);
  });
}

}  // namespace

bool decodesAlikeAfterSeek(std::string_view codec) {
  return codec.starts_with("pcm_") || codec == "flac" || codec == "alac" || codec == "mp3";
}

std::vector<double> partEdges(double duration, std::string_view codec, size_t runs) {
  if (!(duration >= kPartedMinDuration) || !std::isfinite(duration) || !decodesAlikeAfterSeek(codec)) return {};
  const size_t parts = std::min(runs, static_cast<size_t>(duration / kMinPartSeconds));
  std::vector<double> edges;
  for (size_t k = 1; k < parts; ++k) edges.push_back(duration * static_cast<double>(k) / static_cast<double>(parts));
  return edges;
}

std::optional<std::vector<Clip>> detectInParts(const std::string& audioPath, const Args& args,
                                               const std::vector<double>& edges, size_t width, double duration,
                                               const ProgressFn& onProgress) {
  const size_t n = edges.size() + 1;
  // Seconds read past a part's end: a silence that starts inside the part is seen
  // for at least the minimum duration (so its start is printed), and an end printed
  // within kPartMargin of the window's end may be the window's own end.
  const double postRoll = std::max(args.minSilenceDuration, 0.0) + 2 * kPartMargin;
  auto ownFrom = [&](size_t k) { return k == 0 ? -kEndless : edges[k - 1]; };
  auto ownTo = [&](size_t k) { return k + 1 == n ? kEndless : edges[k]; };

  std::vector<WindowRun> parts(n);
  for (size_t k = 0; k < n; ++k) {
    parts[k].window.from = k == 0 ? 0 : std::max(0.0, edges[k - 1] - kPartPreRoll);
    parts[k].window.to = k + 1 == n ? kEndless : edges[k] + postRoll;
  }

  // Progress: the seconds read by all parts over the seconds they have to read.
  common::RisingProgress progress(onProgress);
  std::mutex mu;
  std::vector<double> read(n, 0);
  double total = 0;
  std::vector<double> lengths(n);
  for (size_t k = 0; k < n; ++k) {
    lengths[k] = std::max(0.0, std::min(parts[k].window.to, duration) - parts[k].window.from);
    total += lengths[k];
  }
  auto readTo = [&](size_t k, double seconds) {
    double sum = 0;
    {
      std::lock_guard lock(mu);
      read[k] = std::max(read[k], std::min(seconds, lengths[k]));
      for (double r : read) sum += r;
    }
    if (total > 0) progress(sum / total);
  };

  common::RunBounded(n, width, [&](size_t k) -> common::Status {
    runWindow(parts[k], audioPath, args, [&, k](double seconds) { readTo(k, seconds); });
    return std::nullopt;  // every part runs; failures are looked at below
  });
  for (const auto& part : parts) {
    if (part.failure || part.lines->lineError()) return std::nullopt;
  }

  // A span that its part may have seen cut off at the window's end.
  auto cutOff = [&](const WindowRun& run, const SilenceLines::Reported& r) {
    return run.window.to != kEndless && (!r.end || *r.end >= run.window.to - kPartMargin);
  };

  std::vector<Clip> spans;
  for (size_t k = 0; k < n; ++k) {
    const auto& reported = parts[k].lines->reported();
    const auto& partSpans = parts[k].lines->spans();
    for (size_t i = 0; i < reported.size(); ++i) {
      const double start = reported[i].start;
      if (start < ownFrom(k) || start >= ownTo(k)) continue;  // another part's silence
      if (!cutOff(parts[k], reported[i])) {
        spans.push_back(partSpans[i]);
        continue;
      }
      // Where the silence ends: the following parts see it from before their own
      // start; the first one that sees it end inside its window tells how far to read.
      double until = kEndless;
      bool found = false;
      for (size_t j = k + 1; j < n && !found; ++j) {
        const double seenTo = parts[j - 1].window.to - kPartMargin;
        const auto& next = parts[j].lines->reported();
        auto it = std::find_if(next.begin(), next.end(), [&](const SilenceLines::Reported& r) {
          return r.start < ownFrom(j) && (!r.end || *r.end >= seenTo);
        });
        if (it == next.end()) return std::nullopt;  // the parts do not fit together
        if (!cutOff(parts[j], *it)) {
          found = true;
          if (it->end) until = *it->end + postRoll;
        }
      }
      if (!found) return std::nullopt;
      WindowRun whole;
      whole.window = Window{std::max(0.0, start - kPartPreRoll), until};
      runWindow(whole, audioPath, args, nullptr);
      if (whole.failure || whole.lines->lineError()) return std::nullopt;
      const auto& again = whole.lines->reported();
      auto it = std::find_if(again.begin(), again.end(), [&](const SilenceLines::Reported& r) { return r.start == start; });
      if (it == again.end() || cutOff(whole, *it)) return std::nullopt;
      spans.push_back(whole.lines->spans()[static_cast<size_t>(it - again.begin())]);
    }
  }
  return spans;
}

std::optional<std::vector<Clip>> detectFromLevels(const common::File& copy, const Args& args, double duration,
                                                  const ProgressFn& onProgress) {
  // The settings as the detector reads them from its arguments (six decimals).
  const std::string levelText = common::SixDecimals(args.level);
  const std::string durationText = common::SixDecimals(args.minSilenceDuration);
  char* end = nullptr;
  const double decibels = std::strtod(levelText.c_str(), &end);
  if (end != levelText.c_str() + levelText.size() || !std::isfinite(decibels)) return std::nullopt;
  const double seconds = std::strtod(durationText.c_str(), &end);
  if (end != durationText.c_str() + durationText.size() || !(seconds > 0) || seconds > 1e9) return std::nullopt;
  const double noise = levelindex::noiseRatio(decibels);
  if (!(noise <= std::numeric_limits<double>::max())) return std::nullopt;  // the detector refuses it

  const std::string path = media::levelIndexPath(copy.absPath);
  auto index = levelindex::read(path);
  if (!index) return std::nullopt;

  // The index holds the samples as decoded; the detector's times follow its frames'
  // time stamps, which count those samples from zero when the copy's time line starts
  // at its first sample and its length is the samples' (an AAC copy may decode up to
  // two frames of padding past its declared length).
  auto facts = media::ProbeCopyFacts(copy.absPath);
  if (!facts.ok() || facts->audioStreams != 1 || facts->videoStreams != 0) return std::nullopt;
  if (facts->sampleRate != index->sampleRate || facts->channels != index->channels) return std::nullopt;
  if (std::fabs(facts->startTime) > 1e-6) return std::nullopt;
  const double rate = static_cast<double>(index->sampleRate);
  const double decoded = static_cast<double>(index->frames) / rate;
  if (!(std::fabs(decoded - facts->declared) <= 2048 / rate + 0.001)) return std::nullopt;

  // The minimum duration in samples as the detector takes it: microseconds, rescaled rounding to nearest.
  const auto us = static_cast<__int128>(std::llround(seconds * 1e6));
  const auto frames = static_cast<int64_t>((us * index->sampleRate + 500000) / 1000000);
  auto lines = levelindex::silenceLines(*index, noise, frames);
  if (!lines) return std::nullopt;
  SilenceLines spans(duration, onProgress);
  for (const auto& line : *lines) spans(line);
  if (spans.lineError()) return std::nullopt;
  return spans.spans();
}

Result<std::vector<Clip>> detectSilence(const common::Media& media, int64_t soundtrackIndex, const Args& args,
                                        const ProgressFn& onProgress) {
  const auto count = static_cast<int64_t>(media.audioCaches.size());
  if (soundtrackIndex < 0 || soundtrackIndex >= count) {
    return Error::msg("soundtrack index " + std::to_string(soundtrackIndex) + " is out of range: the media has " +
                      std::to_string(count) + " audio " + (count == 1 ? "copy" : "copies"));
  }
  const auto& copy = media.audioCaches[static_cast<size_t>(soundtrackIndex)];
  // Settings that the level index answers need no decoding at all.
  if (auto spans = detectFromLevels(copy, args, media.info.format.duration, onProgress)) return std::move(*spans);
  if (media.info.format.duration >= kPartedMinDuration) {
    // The copy's own codec and length decide whether it can be read in parts.
    if (auto probed = common::CreateMedia(copy.absPath); probed.ok() && !probed->info.audioStreams.empty()) {
      const double length = probed->info.format.duration;
      auto edges = partEdges(length, probed->info.audioStreams.front().codec_name, env::ParallelRuns());
      if (!edges.empty()) {
        if (auto spans = detectInParts(copy.absPath, args, edges, env::ParallelRuns(), length, onProgress)) {
          return std::move(*spans);
        }
      }
    }
  }
  SilenceLines lines(media.info.format.duration, onProgress);
  auto runErr = ffmpeg::RunFFmpeg(detectArgs(copy.absPath, args), [&lines](std::string_view line) { lines(line); });
  // The runner has joined its readers: the spans are complete here.
  if (lines.lineError()) return *lines.lineError();
  if (runErr) return *runErr;
  return lines.spans();
}

void DetectSilence(send::Conn& conn, std::string_view message) {
  auto fail = send::NewErrorSender(conn);
  auto progress = send::NewProgressSender(conn);

  auto req = ParseDetectSilenceRequest(message);
  if (!req) return fail(Error::wrap("error unmarshaling upstream message: ", req.error()));

  auto db = database::GetInstance();
  if (!db) return fail(Error::wrap("error getting database instance: ", db.error()));
  auto media = db.value()->ReadMedia(req->assetId);
  if (!media) return fail(Error::wrap("asset not in cache: ", media.error()));
  const std::string& name = media->original.absPath;

  auto spans = detectSilence(*media, req->soundtrackIndex, req->args,
                             [&](double f) { progress(name, 1, 1, f); });
  if (!spans) return fail(Error::wrap("error detecting silence: ", spans.error()));

  const double D = media->info.format.duration;
  auto clips = computeClips(req->args.paddingLeft, req->args.paddingRight, D, std::move(spans.value()), req->args);

  progress(name, 1, 1, 1);
  auto err = send::SendSuccess(conn, "detect silence result", [&](common::json::Writer& w) {
    w.begin_object().key("clips");
    write_clips(w, clips);
    w.end_object();
  });
  if (err) fail(*err);
}

}  // namespace vellmark::silence
