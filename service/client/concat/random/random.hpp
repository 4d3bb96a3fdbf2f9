// Random join: the page sends a list of orders, each an ordered list of video
// files; every file is brought once to common encoding settings and each
// order's copies are then joined, in order, into one video. The results,
// "1.mp4", "2.mp4", ..., land in a new dated folder ("旧版原创混剪_3月7日9时5分").
//
// Route "/concat/random/deliver-media" binds DeliverMedia. There is no import
// route: the job probes the files itself and stores nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/client/media/common_args.hpp"
#include "service/client/media/transcode.hpp"
#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::random {

// The delivery request. Missing keys keep their zero values.
struct DeliverMediaRequest {
  std::string outputDirPath;                              // folder inside which the dated folder is made
  std::vector<std::vector<std::string>> assetPathOrders;  // the orders: video paths in joining order
};

common::Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message);

// The prefix of the dated output folder.
inline constexpr std::string_view kOutputDirPrefix = "旧版原创混剪";

// The longest source accepted, in seconds.
inline constexpr long long kMaxDuration = 1800;

// The orders as indices into one list of distinct paths. A path may appear in
// several orders and more than once in one order; it is probed and
// transcoded once.
struct JoinPlan {
  std::vector<std::string> paths;                // distinct paths, in order of first appearance
  std::vector<std::vector<std::size_t>> orders;  // per order, indices into `paths`
};

// Builds the plan. An empty order, or an empty path in an order, is refused
// ("order 2 is empty", "order 1, item 3: empty path"; both counted from 1),
// so that nothing is probed or encoded for a request that cannot be joined.
common::Result<JoinPlan> PlanJoin(const std::vector<std::vector<std::string>>& orders);

// The files of order `order`: for each of its entries, in order, the entry of
// `files` (one per distinct path). An order or entry out of range fails.
common::Result<std::vector<std::string>> OrderFiles(const JoinPlan& plan, std::size_t order,
                                                    const std::vector<std::string>& files);

// The total duration of order `order`: the sum of the container durations of
// its entries' records (one record per distinct path), a repeated path
// counted each time. An order or entry out of range fails.
common::Result<double> OrderDuration(const JoinPlan& plan, std::size_t order,
                                     std::span<const common::Media> records);

// The name of output `index` (counted from 0): index + 1 followed by `ext`.
std::string OutputName(std::size_t index, std::string_view ext);

// Fractions reported for step `index` of `count` while that step reports
// `fraction`: transcodes fill the first half, joins the second.
double TranscodeFraction(std::size_t index, std::size_t count, double fraction);
double JoinFraction(std::size_t index, std::size_t count, double fraction);

// The regular transcode arguments of a source without sound (`transcodeArgs`,
// as media::transcodeVideoArgs gives them, audio settings included) with a
// second input of silence of `duration` seconds at the common sample rate,
// mapped as the output's audio beside the source's first video stream. Every
// source then carries a sound track of its own length, so a join that starts
// with (or holds) a silent source keeps the sound and timing of the others.
std::vector<std::string> SilentSourceArgs(std::vector<std::string> transcodeArgs, const media::CommonVideoArgs& args,
                                          double duration);

// TranscodeVideo for the join: a source without an audio stream gets a silent
// track when the common settings carry audio; every other source goes through
// media::TranscodeVideo unchanged. Returns the transcoded file.
common::Result<std::string> TranscodeForJoin(const common::Media& media, const media::CommonVideoArgs& args,
                                             const media::ProgressFn& onProgress);

// Probes every distinct path of the plan, in order. Each path must be a
// regular file (links followed); a missing one fails as the prober reports it
// (FileNotExistsError). The first failure ends the probing.
common::Result<std::vector<common::Media>> ProbeSources(const JoinPlan& plan);

// The kind check: the last record probed decides; "video" goes on to
// deliverVideo, anything else (or no record) fails with "unknown media type".
common::Result<std::string> deliverMedia(std::span<const common::Media> records, const JoinPlan& plan,
                                         const std::string& outputDirPath, const send::ProgressSender& progress);

// The work for video records: common settings, the output folder made and
// checked for writing (before any transcode), one transcode per record, the
// dated folder, one join per order moved into it. A plain failure of a
// transcode is told as "error transcoding <path>: " and its short cause
// (ShortFailure). Returns the folder. Every
// transcoded copy is removed before it returns, whatever the outcome, and so
// is the dated folder when the job fails before anything was put into it.
common::Result<std::string> deliverVideo(std::span<const common::Media> records, const JoinPlan& plan,
                                         const std::string& outputDirPath, const send::ProgressSender& progress);

// The short cause of a failed ffmpeg run for the page: a plain "ffmpeg failed
// with code: N" message (its argument list and the log's last lines) becomes
// the log's first line that tells what went wrong, without the filter's
// "[name @ 0x...]" mark ("ffmpeg failed (code N): <line>"); any other failure
// is returned unchanged.
common::Error ShortFailure(const common::Error& failure);

// The length of a source's picture in seconds: its first video stream's
// duration; 0 when the container does not give it (Matroska, WebM), in which
// case the join counts the transcoded piece's own frames.
double PictureLength(const common::Media& media);

// The length a source keeps in a join: the whole source, from the earlier
// stream's start to the later one's end (the container's length), whichever
// stream starts first; its picture's own length (PictureLength) where the
// container lasts no more than one frame of the join's `rate` longer (a sound
// that outlasts its picture by an encoder's padding lengthens no piece), or
// where the container gives no picture length (0: the piece's frames count).
// The transcoded piece shows its first frame from the source's start and its
// last one to its end; its sound is silence where the source has none.
double PieceLength(const common::Media& media, int64_t rate);

// The job handler of "/concat/random/deliver-media".
void DeliverMedia(send::Conn& conn, std::string_view message);

}  // namespace vellmark::random
