/*
 * Turns lists of video paths into joined videos by transcoding each distinct source once and then
 * concatenating the copies order by order. DeliverMedia runs the steps in sequence: parse, plan,
 * probe, check durations, deliver; the first error ends the job and is sent to the page. The
 * records, transcoded files and piece lengths are parallel lists in the order of the plan's paths,
 * and the plan's orders are indices into them, so none of these lists may be sorted or filtered on
 * its own. Cleanup hangs on local objects in deliverVideo, which makes every early return there
 * remove the temporary copies.
 */
#include "service/client/concat/random/random.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "service/client/check/check.hpp"
#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/args.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/fs/fs.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/join.hpp"
#include "service/client/media/slow_picture.hpp"
#include "service/client/send/request.hpp"
#include "service/common/log.hpp"
#include "service/common/probe.hpp"

namespace vellmark::random {

using common::Error;
using common::Media;
using common::Result;
using common::Status;

using media::RemoveOnExit;

namespace {

// Fixed notation with six decimals, never an exponent: 12.5 becomes "12.500000".
std::string numberText(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", value);
  return buf;
}

std::string channelLayout(int64_t channels) {
  switch (channels) {
    case 1: return "mono";
    case 6: return "5.1";
    default: return "stereo";  // the output's "-ac" brings it to the common count
  }
}

}  // namespace

// A missing or null "assetPathOrders" is no parse error and leaves the list empty; deliverMedia
// later refuses an empty list of records.
Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message) {
  auto obj = send::ParseRequest(message);
  if (!obj.ok()) return obj.error();
  const auto& o = obj.value();
  DeliverMediaRequest req;
  if (auto err = send::ReadString(o, "outputDirPath", req.outputDirPath)) return *err;
  auto it = o.find("assetPathOrders");
  if (it == o.end() || it->is_null()) return req;
  if (!it->is_array()) {
    return Error::msg("cannot read \"assetPathOrders\": expected a list of lists, found " + send::KindName(*it));
  }
  for (size_t i = 0; i < it->size(); ++i) {
    // Each order is read like a list-valued key of its own.
    nlohmann::json holder = nlohmann::json::object();
    // Wrapping the inner list in an object lets ReadStringList apply its usual checks to it, since
    // that helper reads by key.
    holder["order"] = (*it)[i];
    std::vector<std::string> order;
    if (auto err = send::ReadStringList(holder, "order", order)) {
      // This index counts from 0, unlike the order numbers in PlanJoin's messages, which count
      // from 1.
      return Error::wrap("cannot read \"assetPathOrders\": order " + std::to_string(i) + ": ", *err);
    }
    req.assetPathOrders.push_back(std::move(order));
  }
  return req;
}

// For example, the orders {a, b} and {b, c, b} give the paths {a, b, c} and the index lists {0, 1}
// and {1, 2, 1}.
Result<JoinPlan> PlanJoin(const std::vector<std::vector<std::string>>& orders) {
  JoinPlan plan;
  plan.orders.reserve(orders.size());
  // Place of each distinct path in plan.paths: a job may name hundreds of thousands.
  std::unordered_map<std::string_view, std::size_t> placeOf;
  std::size_t entries = 0;
  for (const auto& order : orders) entries += order.size();
  // The number of entries, repeats included, is an upper bound for the distinct paths, so the map
  // need not rehash while it fills.
  placeOf.reserve(entries);
  for (size_t i = 0; i < orders.size(); ++i) {
    if (orders[i].empty()) return Error::msg("order " + std::to_string(i + 1) + " is empty");
    std::vector<std::size_t> indices;
    indices.reserve(orders[i].size());
    for (size_t k = 0; k < orders[i].size(); ++k) {
      const std::string& path = orders[i][k];
      if (path.empty()) {
        return Error::msg("order " + std::to_string(i + 1) + ", item " + std::to_string(k + 1) + ": empty path");
      }
      // For a new path the current size is the index that the push_back below gives it; for a
      // known one try_emplace keeps the stored index. The keys are views into the caller's
      // strings, which stay put during the call. Views into plan.paths could dangle when that
      // vector grows.
      auto [it, added] = placeOf.try_emplace(path, plan.paths.size());
      if (added) plan.paths.push_back(path);
      indices.push_back(it->second);
    }
    plan.orders.push_back(std::move(indices));
  }
  return plan;
}

// Turns a plan's indices back into file names: with the files {x, y}, the order {1, 0, 1} gives
// {y, x, y}.
Result<std::vector<std::string>> OrderFiles(const JoinPlan& plan, std::size_t order,
                                            const std::vector<std::string>& files) {
  if (order >= plan.orders.size()) {
    return Error::msg("order " + std::to_string(order + 1) + " does not exist (" +
                      std::to_string(plan.orders.size()) + " orders)");
  }
  std::vector<std::string> out;
  out.reserve(plan.orders[order].size());
  for (std::size_t index : plan.orders[order]) {
    // Holds when `files` has one entry per planned path; a shorter list ends in an error instead
    // of a read past its end.
    if (index >= files.size()) {
      return Error::msg("order " + std::to_string(order + 1) + " names source " + std::to_string(index + 1) +
                        " of " + std::to_string(files.size()));
    }
    out.push_back(files[index]);
  }
  return out;
}

// Sources of 10 and 4 seconds in the order {1, 0, 1} give 4 + 10 + 4 = 18. These are container
// lengths, so the sum can differ from that of the PieceLength values used for the same join.
Result<double> OrderDuration(const JoinPlan& plan, std::size_t order, std::span<const Media> records) {
  if (order >= plan.orders.size()) {
    return Error::msg("order " + std::to_string(order + 1) + " does not exist (" +
                      std::to_string(plan.orders.size()) + " orders)");
  }
  double total = 0;
  for (std::size_t index : plan.orders[order]) {
    if (index >= records.size()) {
      return Error::msg("order " + std::to_string(order + 1) + " names source " + std::to_string(index + 1) +
                        " of " + std::to_string(records.size()));
    }
    total += records[index].info.format.duration;
  }
  return total;
}

std::string OutputName(std::size_t index, std::string_view ext) { return std::to_string(index + 1) + std::string(ext); }

// The second of four transcodes, half done, gives (0.5 + 1) / 4 * 0.5 = 0.1875. A count of zero
// returns the end of this half without dividing.
double TranscodeFraction(std::size_t index, std::size_t count, double fraction) {
  if (count == 0) return 0.5;
  return (fraction + static_cast<double>(index)) / static_cast<double>(count) * 0.5;
}

// The same step as a join gives 0.1875 + 0.5 = 0.6875, so the bar continues where the transcodes
// stopped.
double JoinFraction(std::size_t index, std::size_t count, double fraction) {
  if (count == 0) return 1;
  return (fraction + static_cast<double>(index)) / static_cast<double>(count) * 0.5 + 0.5;
}

std::vector<std::string> SilentSourceArgs(std::vector<std::string> transcodeArgs, const media::CommonVideoArgs& args,
                                          double duration) {
  std::string source = "anullsrc=channel_layout=" + channelLayout(args.Channels);
  // Without a common sample rate the option is left out and the filter uses its own default.
  if (args.SampleRate > 0) source += ":sample_rate=" + std::to_string(args.SampleRate);
  // Zero, negative, NaN and infinite lengths all count as unknown, since none of them can serve as
  // a "-t" value.
  const bool known = duration > 0 && std::isfinite(duration);
  std::vector<std::string> silence = {"-f", "lavfi"};
  // Placed before the "-i" of the silence, "-t" limits that input alone. The generated source has
  // no end of its own.
  if (known) silence.insert(silence.end(), {"-t", numberText(duration)});
  // Explicit maps replace ffmpeg's own choice of streams. Input 0 is the source and input 1 the
  // silence, which holds only because the silence is inserted after the source.
  silence.insert(silence.end(), {"-i", source, "-map", "0:v:0", "-map", "1:a:0"});
  // Without a known length the silence ends with the picture.
  if (!known) silence.push_back("-shortest");
  // Right after the source's own "-i <path>": what follows are output options.
  std::size_t at = 0;
  while (at < transcodeArgs.size() && transcodeArgs[at] != "-i") ++at;
  // With {"-y", "-i", "a.mp4", "-c:v", ...} the search stops at 1 and the insertion goes to 3,
  // between the path and "-c:v". The minimum keeps the position within the list when no "-i" is
  // found.
  at = std::min(at + 2, transcodeArgs.size());
  transcodeArgs.insert(transcodeArgs.begin() + static_cast<std::ptrdiff_t>(at), silence.begin(), silence.end());
  return transcodeArgs;
}

Result<std::string> TranscodeForJoin(const Media& media, const media::CommonVideoArgs& args,
                                     const media::ProgressFn& onProgress) {
  const bool silent = media.info.audioStreams.empty();
  // Silence is added only to a video that has a picture but no sound, and only when the output has
  // sound. Anything else takes the ordinary route.
  if (!args.HasAudio || !silent || media.type != common::MediaTypeVideo || media.info.videoStreams.empty()) {
    return media::TranscodeVideo(media, args, onProgress);
  }
  auto dir = env::TempDirPath();
  if (!dir.ok()) return dir.error();
  auto out = media::CreateTempFile(dir.value(), "transcode-", media::transcodeVideoExt(args));
  if (!out.ok()) return out.error();
  const double duration = media.info.format.duration;
  auto cmd = SilentSourceArgs(media::transcodeVideoArgs(media, args, out.value()), args, duration);
  // The duration serves twice: it scales the log's progress lines to a fraction and is passed
  // along as the run's media length.
  auto err = ffmpeg::RunFFmpeg(cmd, [&](std::string_view line) {
    if (!onProgress) return;
    if (auto f = ffmpeg::ProcessedFraction(line, duration)) onProgress(*f);
  }, {.mediaSeconds = duration});
  if (err) return *err;
  // Closes the step at 1, since the last progress line need not reach the full length.
  if (onProgress) onProgress(1);
  // The caller owns this file; deliverVideo hands it to its cleanup list.
  return out.value();
}

Result<std::vector<Media>> ProbeSources(const JoinPlan& plan) {
  std::vector<Media> records;
  records.reserve(plan.paths.size());
  for (const std::string& path : plan.paths) {
    // Checked before the prober opens anything, because reading a pipe with no writer would block
    // the job. Folders and devices are refused as well.
    struct stat st {};
    // A missing path is left to the prober, which names it in a FileNotExistsError.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return Error::msg("not a regular file: " + path);
    }
    auto record = common::CreateMedia(path);
    if (!record.ok()) return record.error();
    records.push_back(std::move(record.value()));
  }
  return records;
}

Result<std::string> deliverMedia(std::span<const Media> records, const JoinPlan& plan, const std::string& outputDirPath,
                                 const send::ProgressSender& progress) {
  // The test for no records has to come first: back() on an empty span is undefined.
  if (records.empty() || records.back().type != common::MediaTypeVideo) return Error::msg("unknown media type");
  return deliverVideo(records, plan, outputDirPath, progress);
}

Result<std::string> deliverVideo(std::span<const Media> records, const JoinPlan& plan, const std::string& outputDirPath,
                                 const send::ProgressSender& progress) {
  // The settings are drawn from all the records together, so every source must be probed before
  // the first transcode starts.
  auto common = media::ComputeCommonVideoArgs(records);
  if (!common.ok()) return Error::wrap("error computing common video args: ", common.error());
  // Slow pictures only (slideshows, below ten frames a second, down to a frame
  // every few seconds): joined kSlowPictureRate frames a second, as every
  // render makes them, each frame showing the source's frame of its instant.
  if (common.value().FPS < static_cast<int64_t>(std::lround(1 / media::kSlowFrameSeconds))) {
    // Changed before `args` is bound below, so the transcodes, the piece lengths and the joins all
    // work with the same rate.
    common.value().FPS = media::kSlowPictureRate;
  }
  const media::CommonVideoArgs& args = common.value();
  // The folder that receives the dated folder is made (or found wanting)
  // before the transcodes, not after them.
  if (auto err = fs::MkdirAll(outputDirPath, 0777)) return Error::wrap("error creating output directory: ", *err);
  if (auto err = fs::CheckOutputDir(outputDirPath)) return *err;

  // Every transcoded copy goes when the job ends, whichever way it ends.
  RemoveOnExit transcoded;
  // files[i] is the copy of records[i]. The loop leaves no gaps, as any failure returns at once,
  // and OrderFiles depends on that.
  std::vector<std::string> files;
  files.reserve(records.size());
  const std::size_t m = records.size();
  for (std::size_t i = 0; i < m; ++i) {
    const Media& record = records[i];
    const std::string name = record.original.base;
    // The page is shown a number counted from 1, while TranscodeFraction takes the index from 0.
    auto out = TranscodeForJoin(record, args, [&](double p) {
      if (progress) progress(name, static_cast<long long>(i + 1), static_cast<long long>(m), TranscodeFraction(i, m, p));
    });
    if (!out.ok()) {
      // A plain failure is told in one line, naming the source; a typed record stays as it is.
      if (out.error().kind() != Error::Kind::Plain) return out.error();
      return Error::msg("error transcoding " + record.original.absPath + ": " + ShortFailure(out.error()).message());
    }
    // Registered before the next source starts, so a later failure removes this copy too.
    transcoded.add(out.value());
    files.push_back(out.value());
  }

  const std::string ext = ffmpeg::GetVideoArgsHW(args.Ext, args.CodecName, args.PixFmt, args.ColorSpace).ext;
  // Made only after every transcode has succeeded, so a source that cannot be encoded creates no
  // dated folder.
  auto dir = fs::CreateChildOutputDir(outputDirPath, fs::GetChildOutputDirName(std::string(kOutputDirPrefix)));
  if (!dir.ok()) return Error::wrap("error creating output directory: ", dir.error());
  // A failure before the first result leaves no empty dated folder behind
  // (rmdir removes only an empty one).
  struct RemoveIfEmpty {
    std::string path;
    // Stays false until the last result is in place. If the third join fails, rmdir finds "1" and
    // "2" in the folder and leaves it alone, so finished results survive a failed job.
    bool keep = false;
    ~RemoveIfEmpty() {
      if (!keep) ::rmdir(path.c_str());
    }
  } dated{dir.value()};

  // Each source's own length: the join gives every piece its share of the
  // common rate's frames by these.
  std::vector<double> lengths;
  lengths.reserve(records.size());
  for (const Media& record : records) lengths.push_back(PieceLength(record, args.FPS));

  const std::size_t n = plan.orders.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto list = OrderFiles(plan, i, files);
    if (!list.ok()) return list.error();
    auto total = OrderDuration(plan, i, records);
    if (!total.ok()) return total.error();
    const std::string name = OutputName(i, ext);
    std::vector<double> pieceLengths;
    // No bounds check is needed here: OrderFiles and OrderDuration have just tested the same
    // indices, and `lengths` has one entry per record.
    for (std::size_t index : plan.orders[i]) pieceLengths.push_back(lengths[index]);
    auto joined = media::ConcatDifferentVideo(args, list.value(), total.value(), [&](double p) {
      if (progress) progress(name, static_cast<long long>(i + 1), static_cast<long long>(n), JoinFraction(i, n, p));
    }, pieceLengths);
    if (!joined.ok()) return Error::wrap("error concat video: ", ShortFailure(joined.error()));
    // The join is written elsewhere and moved in when complete, so the numbered name appears in
    // the dated folder only after its join has succeeded.
    if (auto err = media::MoveFile(joined.value(), fs::Join(dir.value(), name))) {
      return Error::wrap("error moving output file: ", *err);
    }
  }
  dated.keep = true;
  return dir.value();
}

double PictureLength(const Media& media) {
  if (media.info.videoStreams.empty()) return 0;
  const double d = media.info.videoStreams.front().duration;
  // NaN fails the first comparison and infinity the second, so callers get either a usable length
  // or 0.
  return d > 0 && std::isfinite(d) ? d : 0;
}

double PieceLength(const Media& media, int64_t rate) {
  const double picture = PictureLength(media);
  const double whole = media.info.format.duration;
  if (picture <= 0) return 0;
  // Written as a negation so that a NaN length lands here too and the picture's length is used.
  if (!(whole > 0) || !std::isfinite(whole)) return picture;
  // Without a rate, one frame is taken as 0.04 seconds, the length of a frame at 25 a second.
  const double frame = rate > 0 ? 1.0 / static_cast<double>(rate) : 0.04;
  // At 25 frames a second, a picture of 10 seconds in a file of 10.03 keeps 10, since 0.03 is
  // under one frame; in a file of 10.5 it gets 10.5. A picture longer than its container gives a
  // negative difference and keeps its own length.
  return whole - picture > frame ? whole : picture;
}

Error ShortFailure(const Error& failure) {
  static constexpr std::string_view kHead = "ffmpeg failed with code: ";
  const std::string& text = failure.message();
  // rfind with position 0 tests the start of the text only. Typed errors pass through whole, so
  // the fields that the page reads are not lost.
  if (failure.kind() != Error::Kind::Plain || text.rfind(kHead, 0) != 0) return failure;
  // The code is whatever stands between the head and the first line break. Without a break the
  // count is huge and substr stops at the end of the text.
  const std::string code = text.substr(kHead.size(), text.find('\n') - kHead.size());
  // The run's whole report stays in the service's log.
  common::log_line(text);
  std::vector<std::string> lines;
  std::size_t at = text.find('\n');
  // Each round takes the text between two line breaks; the last line has no closing break and runs
  // to the end, after which `at` is npos and the loop stops.
  while (at != std::string::npos) {
    const std::size_t end = text.find('\n', at + 1);
    lines.push_back(text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    at = end;
  }
  auto plain = [](std::string line) {
    // "[Parsed_concat_4 @ 0x55d0c]" marks which filter spoke.
    if (!line.empty() && line.front() == '[') {
      const auto close = line.find("] ");
      // The " @ " must come before the closing bracket, so a line that merely begins with some
      // other bracketed word keeps it.
      if (close != std::string::npos && line.find(" @ ") < close) line = line.substr(close + 2);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
  };
  // Lines that only tell that the run stopped, not why.
  auto generic = [](const std::string& line) {
    static const char* const kGeneric[] = {"Conversion failed", "Error while ", "Error reinitializing filters",
                                           "Failed to inject frame", "Error sending frames", "Error marking filters",
                                           "Failed to configure output pad", "Error configuring", "frame=", "size=",
                                           "video:", "Stream mapping", "Press [q]", "Exiting normally"};
    for (const char* g : kGeneric) {
      // A match anywhere in the line counts, since some of these phrases follow other text.
      if (line.find(g) != std::string::npos) return true;
    }
    return false;
  };
  std::string cause, fallback;
  for (std::size_t i = 1; i < lines.size(); ++i) {  // lines[0] is the argument list
    // Only a leading mark and trailing blanks are cut, so the indent that the next test looks for
    // is still there.
    const std::string line = plain(lines[i]);
    if (line.empty() || line.rfind("  ", 0) == 0 || line.rfind("Input #", 0) == 0 || line.rfind("Output #", 0) == 0) {
      continue;
    }
    if (!generic(line)) {
      // The first telling line wins because later ones are often consequences. After "Stream
      // mapping:", an indented stream line, "[Parsed_concat_4 @ 0x55d0c] Input link mismatch" and
      // "Conversion failed!", the first is only the fallback, the second is skipped and the third
      // becomes "Input link mismatch".
      cause = line;
      break;
    }
    if (fallback.empty()) fallback = line;
  }
  if (cause.empty()) cause = fallback.empty() ? "no reason given" : fallback;
  return Error::msg("ffmpeg failed (code " + code + "): " + cause);
}

// Each step returns right after reporting its error, so a failed job sends one error. The checks
// that need only the request come first, before any file is opened.
void DeliverMedia(send::Conn& conn, std::string_view message) {
  auto fail = send::NewErrorSender(conn);
  auto req = ParseDeliverMediaRequest(message);
  if (!req.ok()) return fail(Error::wrap("error unmarshaling upstream message: ", req.error()));
  // An empty folder would put the results beside the service's working folder.
  if (req->outputDirPath.empty()) return fail(Error::msg("no output folder given (outputDirPath is empty)"));
  auto plan = PlanJoin(req->assetPathOrders);
  if (!plan.ok()) return fail(plan.error());

  auto records = ProbeSources(plan.value());
  if (!records.ok()) return fail(records.error());
  // Durations exist only once the files are probed, and the limit is applied here so that an
  // overlong source is refused before any encoding.
  if (auto err = check::CheckDuration(records.value(), 0, kMaxDuration)) return fail(*err);

  auto progress = send::NewProgressSender(conn);
  auto dir = deliverMedia(records.value(), plan.value(), req->outputDirPath, progress);
  if (!dir.ok()) return fail(dir.error());
  if (auto err = send::SendSuccess(conn, send::NewMediaDelivered(dir.value()))) fail(*err);
}

}  // namespace vellmark::random
