#include "service/client/media/frame_times.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "service/common/file_state.hpp"
#include "service/common/probe.hpp"

namespace vellmark::media {

using common::Error;
using common::Media;
using common::Result;

namespace {

// A time base ("1/15360"); {0, 1} when it cannot be read.
struct TimeBase {
  int64_t num = 0, den = 1;
};

TimeBase parseTimeBase(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return {};
  TimeBase tb;
  const char* b = text.data();
  if (std::from_chars(b, b + slash, tb.num).ec != std::errc()) return {};
  if (std::from_chars(b + slash + 1, b + text.size(), tb.den).ec != std::errc()) return {};
  if (tb.num <= 0 || tb.den <= 0) return {};
  return tb;
}

// The first video stream's frame times, and the times of its key frames.
struct ReadTimes {
  std::vector<double> times, keys;
};

// The prober's packet times of the first video stream.
Result<ReadTimes> readFrameTimes(const Media& media, TimeBase tb) {
  auto out = common::runFFprobe({"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,flags", "-of",
                                 "csv=p=0", common::ffprobeInputArg(media.original.absPath)},
                                media.original.absPath);
  if (!out.ok()) return out.error();
  ReadTimes read;
  const double start = media.info.format.start_time;
  std::istringstream lines(out.value());
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    const std::string pts = line.substr(0, comma);
    const std::string flags = comma == std::string::npos ? "" : line.substr(comma + 1);
    if (flags.find('D') != std::string::npos) continue;  // dropped by the container's edit list
    int64_t v = 0;
    if (std::from_chars(pts.data(), pts.data() + pts.size(), v).ec != std::errc()) continue;
    const double t = static_cast<double>(static_cast<long double>(v) * tb.num / tb.den) - start;
    read.times.push_back(t);
    if (flags.find('K') != std::string::npos) read.keys.push_back(t);
  }
  for (auto* list : {&read.times, &read.keys}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return read;
}

// Frame times read before, for the files as they were then: a second delivery of the
// same file (other clips, the other mode) need not wait for the prober again.
// At most 32 files' and 64 MB of them.
struct KnownTimes {
  std::string timeBase;
  double start = 0;
  std::shared_ptr<const ReadTimes> read;
};
common::KnownFiles<KnownTimes> knownFrameTimes(32, 64 << 20, [](const KnownTimes& k) {
  return (k.read->times.size() + k.read->keys.size()) * sizeof(double);
});

Result<std::shared_ptr<const ReadTimes>> probeTimes(const Media& media) {
  if (media.info.videoStreams.empty()) return Error::msg("can't read frame times: the media has no video stream");
  const std::string& timeBase = media.info.videoStreams.front().time_base;
  const TimeBase tb = parseTimeBase(timeBase);
  if (tb.num <= 0) return Error::msg("can't read frame times: the video stream has no time base");
  const std::string& path = media.original.absPath;
  const double start = media.info.format.start_time;
  const auto before = common::FileState::Of(path);
  if (!before) {
    auto read = readFrameTimes(media, tb);
    if (!read.ok()) return read.error();
    return std::make_shared<const ReadTimes>(std::move(read.value()));
  }
  // Kept only when the file stayed as it was while it was read.
  std::optional<Error> failure;
  auto known = knownFrameTimes.FindOrLearn(
      path, *before,
      [&]() -> std::optional<KnownTimes> {
        auto times = readFrameTimes(media, tb);
        if (!times.ok()) {
          failure = times.error();
          return std::nullopt;
        }
        return KnownTimes{timeBase, start, std::make_shared<const ReadTimes>(std::move(times.value()))};
      },
      [&](const KnownTimes& k) { return k.timeBase == timeBase && k.start == start; });
  if (!known) return *failure;
  return known->read;
}

}  // namespace

Result<std::vector<double>> ProbeFrameTimes(const Media& media) {
  auto read = probeTimes(media);
  if (!read.ok()) return read.error();
  return read.value()->times;
}

Result<std::vector<double>> ProbeKeyFrameTimes(const Media& media) {
  auto read = probeTimes(media);
  if (!read.ok()) return read.error();
  return read.value()->keys;
}

size_t FrameShownAt(const std::vector<double>& times, double t, double step, size_t from) {
  // The first frame due half a step after t or later; the one before it is shown.
  const auto after = std::lower_bound(times.begin() + static_cast<std::ptrdiff_t>(from), times.end(), t + step / 2);
  const size_t k = static_cast<size_t>(after - times.begin());
  return k > from ? k - 1 : from;
}

long long GridPointOf(double t, double start, double step) {
  return std::max(0LL, static_cast<long long>(std::floor((t - start) / step + 0.5)));
}

bool OnGrid(const std::vector<double>& times, size_t first, size_t count, double start, double step) {
  if (first + count > times.size()) return false;
  double low = 0, high = 0;
  for (size_t j = 0; j < count; ++j) {
    const double off = times[first + j] - (start + static_cast<double>(j) * step);
    if (std::abs(off) >= step) return false;
    low = std::min(low, off), high = std::max(high, off);
    if (high - low >= step * 3 / 4) return false;
  }
  return true;
}

}  // namespace vellmark::media
