#include "service/client/remove/silence/detect.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "service/client/database/database.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/remove/silence/request.hpp"
#include "service/common/numeric.hpp"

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
}

Result<std::vector<Clip>> detectSilence(const common::Media& media, int64_t soundtrackIndex, const Args& args,
                                        const ProgressFn& onProgress) {
  const auto count = static_cast<int64_t>(media.audioCaches.size());
  if (soundtrackIndex < 0 || soundtrackIndex >= count) {
    return Error::msg("soundtrack index " + std::to_string(soundtrackIndex) + " is out of range: the media has " +
                      std::to_string(count) + " audio " + (count == 1 ? "copy" : "copies"));
  }
  const auto& copy = media.audioCaches[static_cast<size_t>(soundtrackIndex)];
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
