/*
 * Cuts a group of audio spans as stream copies in one ffmpeg process and works out from its log
 * how many of the resulting files can be kept. CutInOrder asks BatchingOf whether this path
 * applies, takes the group size from BatchSize, then calls CutAudioBatch once per group. A single
 * index ties everything together: span i is input i, output i and counts.packets[i]. Results are a
 * prefix of the spans, so the caller can tell from the length alone where single cuts must take
 * over.
 */
#include "service/client/media/cut_batch.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "service/client/env/run_env.hpp"
#include "service/client/ffmpeg/args.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/media/checked_cut.hpp"
#include "service/client/media/files.hpp"
#include "service/client/media/mp4_sound.hpp"
#include "service/client/media/output_check.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::media {

namespace {

using CutFnPtr = common::Result<std::string> (*)(const common::Media&, double, double, const ProgressFn&);

// Packets muxed per output stream, from "  Output stream #F:S (...): N packets muxed (...)".
struct MuxedCounts {
  std::vector<int64_t> packets;  // per output file, summed over its streams; -1: not reported
  // Lines that don't fit the pattern are passed over, leaving their file at -1. "Output stream
  // #3:0 (audio): 120 packets muxed" adds 120 to packets[3].
  void operator()(std::string_view line) {
    static constexpr std::string_view kHead = "Output stream #";
    const auto at = line.find(kHead);
    if (at == std::string_view::npos) return;
    line.remove_prefix(at + kHead.size());
    size_t file = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), file);
    if (ec != std::errc() || p == line.data() + line.size() || *p != ':') return;
    const auto muxed = line.find(" packets muxed");
    if (muxed == std::string_view::npos) return;
    // Searching backwards from " packets muxed" finds the separator next to the count, whatever
    // text stands before it.
    const auto colon = line.rfind(": ", muxed);
    if (colon == std::string_view::npos) return;
    int64_t n = 0;
    auto [q, ec2] = std::from_chars(line.data() + colon + 2, line.data() + muxed, n);
    if (ec2 != std::errc() || q != line.data() + muxed || file >= packets.size()) return;
    // The max lifts -1 to 0 before the first addition, so a reported zero stays distinct from no
    // report.
    packets[file] = std::max<int64_t>(packets[file], 0) + n;
  }
};

}  // namespace

CutBatching BatchingOf(const common::Media& media, const CutFn& cut) {
  if (media.type != common::MediaTypeAudio || media.info.audioStreams.size() != 1) return CutBatching::None;
  const auto streams = static_cast<int64_t>(media.info.audioStreams.size() + media.info.videoStreams.size());
  // A subtitle or data stream makes nb_streams larger than this sum and rules the record out.
  if (media.info.format.nb_streams != streams) return CutBatching::None;
  const auto& a = media.info.audioStreams.front();
  if (ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, true).CA !=
      std::vector<std::string>{"-c:a", "copy"}) {
    return CutBatching::None;
  }
  // target() yields a pointer only when the CutFn holds a plain function of exactly this type. A
  // lambda around a mode gives null and is cut singly, as is a mode whose signature no longer
  // matches CutFnPtr.
  const CutFnPtr* fn = cut.target<CutFnPtr>();
  if (!fn) return CutBatching::None;
  if (*fn == &LoselessCut || *fn == &RoughCut || *fn == &AccurateCut || *fn == &CutAudio) return CutBatching::Plain;
  if (*fn == &CheckedLoselessCut || *fn == &CheckedRoughCut || *fn == &CheckedAccurateCut) return CutBatching::Checked;
  return CutBatching::None;
}

size_t BatchSize(const common::Media& media, size_t n, size_t width) {
  if (n < 2) return 1;
  // About 2.9 MB per input of a 30-minute recording: 1 MB plus its packet index.
  const double duration = std::max(0.0, media.info.format.duration);
  const double perInput = 1e6 + 1050.0 * (std::isfinite(duration) ? duration : 0);
  // For 1800 s perInput is 2.89e6, so 44 inputs fit. With n = 100 and width = 4 the spread is 25,
  // and 25 wins. Clamping before the cast keeps the value in range.
  const auto byMemory = static_cast<size_t>(std::clamp(kBatchMemoryBytes / perInput, 1.0, double(kMaxBatch)));
  const size_t spread = (n + std::max<size_t>(width, 1) - 1) / std::max<size_t>(width, 1);
  return std::max<size_t>(1, std::min({byMemory, spread, kMaxBatch}));
}

// Needs at least one audio stream in the record, which BatchingOf has established.
std::vector<BatchCut> CutAudioBatch(const common::Media& media, const std::vector<CutSpan>& spans, bool checked) {
  const double duration = media.info.format.duration;
  // The single cut's span check; a span it refuses is left to it (it words the refusal).
  std::vector<double> ends;
  for (const auto& s : spans) {
    // One refused span gives up the whole group before any file exists. With a duration of 100, an
    // end of 100.6 becomes 100, while 101.2 returns empty.
    if (s.start < 0 || s.end < 0 || s.start > s.end || s.end > duration + 1) return {};
    ends.push_back(std::min(s.end, duration));
  }
  auto dir = env::TempDirPath();
  if (!dir.ok()) return {};
  const auto& a = media.info.audioStreams.front();
  const auto cli = ffmpeg::getAudioCLIArgs(a.codec_name, a.sample_fmt, a.profile, true);

  std::vector<std::string> outs;
  // Removes the files and shortens outs together, since its length later decides how many cuts are
  // returned.
  auto dropFrom = [&outs](size_t from) {
    for (size_t i = from; i < outs.size(); ++i) ::unlink(outs[i].c_str());
    outs.resize(std::min(from, outs.size()));
  };
  for (size_t i = 0; i < spans.size(); ++i) {
    auto out = CreateTempFile(dir.value(), "audio-", cli.Ext);
    if (!out.ok()) {
      dropFrom(0);
      return {};
    }
    outs.push_back(std::move(out.value()));
  }

  // One input per span, then one output per input with the single cut's options.
  std::vector<std::string> args = {"-v", "verbose"};
  for (size_t i = 0; i < spans.size(); ++i) {
    // Placed before "-i", both times are positions in the source, so "-to" takes the end and not a
    // length.
    ffmpeg::AppendGroup(args, {"-ss", common::SixDecimals(spans[i].start), "-to", common::SixDecimals(ends[i]), "-i",
                               ffmpeg::PathArg(media.original.absPath)});
  }
  for (size_t i = 0; i < spans.size(); ++i) {
    // ffmpeg applies output options to the next output file alone, so the full set is repeated for
    // each. Keeping the outputs in span order makes the file number in the log equal i.
    ffmpeg::AppendGroup(args, {"-map", std::to_string(i) + ":a:0", "-vn"});
    ffmpeg::AppendGroup(args, cli.CA);
    ffmpeg::AppendGroup(args, cli.SampleFmt);
    ffmpeg::AppendGroup(args, cli.AQ);
    ffmpeg::AppendGroup(args, cli.Profile);
    args.push_back(ffmpeg::PathArg(outs[i]));
  }
  // The outputs already exist as empty files, so ffmpeg must be told to overwrite them.
  args.push_back("-y");
  MuxedCounts counts;
  counts.packets.assign(spans.size(), -1);
  // A set result means the run failed. The lambda captures counts by reference so that the totals
  // land in this object and not in a copy.
  if (ffmpeg::RunFFmpeg(args, [&counts](std::string_view line) { counts(line); })) {
    dropFrom(0);  // the spans are cut one by one: their failure reads as before
    return {};
  }
  for (size_t i = 0; i < spans.size(); ++i) {
    // Without a report the file's content is unknown. If output 2 of 5 has none, files 0 and 1
    // stay and 2 to 4 are removed.
    if (counts.packets[i] < 0) {
      dropFrom(i);
      break;
    }
    if (!checked) continue;
    CutFacts facts;
    // Zero packets means a clip without sound: CutFault judges it when checked, while a plain
    // batch keeps it.
    facts.hasAudio = counts.packets[i] > 0;
    if (CutFault(media, spans[i].start, spans[i].end, false, facts)) {
      dropFrom(i);
      break;
    }
  }

  // What the prober would report of each clip: one sound stream (the copy of the
  // record's, so of its codec and rate) as long as the clip's headers say.
  std::vector<BatchCut> cuts;
  cuts.reserve(outs.size());
  const double packet = PacketSeconds(a.codec_name, static_cast<double>(a.sample_rate));
  for (size_t i = 0; i < outs.size(); ++i) {
    BatchCut cut{std::move(outs[i]), std::nullopt};
    // A clip that reported no packets gets no facts, because audio is set to true below.
    if (cli.Ext == ".m4a" && counts.packets[i] > 0) {
      if (auto seconds = Mp4SoundSeconds(cut.path)) {
        OutputFacts facts;
        facts.audio = true;
        facts.audioSeconds = *seconds;
        facts.packetSeconds = packet;
        cut.facts = facts;
      }
    }
    cuts.push_back(std::move(cut));
  }
  return cuts;
}

}  // namespace vellmark::media
