/*
 * Turns a request for timed texts over a video into a single ffmpeg run and hands the result on
 * for delivery. The JSON message becomes items, the shown items get a font file and, if they have
 * several lines, measurements, and each then becomes drawbox and drawtext filters joined into one
 * chain. Items must be resolved before commands are built, because the builders rely on the checks
 * and measurements made there. The order of the items is kept throughout, since a later filter
 * draws over an earlier one. A failed step returns its error at once, and fonts are reached
 * through a lookup function that the caller can replace.
 */
#include "service/client/overlay/text_shape/text_shape.hpp"

#include <cstdio>
#include <utility>

#include "service/client/ffmpeg/args.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"
#include "service/client/overlay/text_shape/escape.hpp"
#include "service/client/send/request.hpp"
#include "service/common/numeric.hpp"

namespace vellmark::textshape {

using common::Error;
using common::Media;
using common::Result;
using common::Status;

namespace {

// An empty status means success, so each branch is the failure case. Reading stops at the first
// bad field with the earlier ones already stored, so the caller must drop the item on an error.
// Only the two times may be fractions.
Status readItem(const nlohmann::json& o, TextItem& it) {
  if (auto e = send::ReadInt(o, "x", it.x)) return e;
  if (auto e = send::ReadInt(o, "y", it.y)) return e;
  if (auto e = send::ReadString(o, "fontFamily", it.fontFamily)) return e;
  if (auto e = send::ReadInt(o, "fontSize", it.fontSize)) return e;
  if (auto e = send::ReadInt(o, "fontWeight", it.fontWeight)) return e;
  if (auto e = send::ReadString(o, "fill", it.fill)) return e;
  if (auto e = send::ReadInt(o, "stroke", it.stroke)) return e;
  if (auto e = send::ReadString(o, "strokeFill", it.strokeFill)) return e;
  if (auto e = send::ReadString(o, "text", it.text)) return e;
  if (auto e = send::ReadInt(o, "textX", it.textX)) return e;
  if (auto e = send::ReadInt(o, "textY", it.textY)) return e;
  if (auto e = send::ReadString(o, "align", it.align)) return e;
  if (auto e = send::ReadInt(o, "backgroundWidth", it.backgroundWidth)) return e;
  if (auto e = send::ReadInt(o, "backgroundHeight", it.backgroundHeight)) return e;
  if (auto e = send::ReadString(o, "backgroundFill", it.backgroundFill)) return e;
  if (auto e = send::ReadNumber(o, "timeStart", it.timeStart)) return e;
  if (auto e = send::ReadNumber(o, "timeEnd", it.timeEnd)) return e;
  return std::nullopt;
}

// ffmpeg's between includes both ends, so an item ending at 2.5 and one starting at 2.5 are both
// drawn on a frame at exactly 2.5. The quotes keep the commas from splitting the filter chain.
std::string enableBetween(const TextItem& it) {
  return "enable='between(t," + common::SixDecimals(it.timeStart) + "," + common::SixDecimals(it.timeEnd) + ")'";
}

// These must stay the characters at which SplitLines cuts. A break not listed here would leave the
// text unmeasured and send all its lines to one drawtext.
bool hasLineBreak(std::string_view text) {
  return text.find_first_of("\n\r\f\v") != std::string_view::npos;
}

// y is a string because it can be an expression such as "65-ascent". Values inside quotes and bare
// values need different escapes, hence the two helpers. With expansion=none a text like "%{pts}"
// is drawn as it stands.
std::string drawtext(const ResolvedItem& r, std::string_view text, int64_t x, const std::string& y) {
  const TextItem& it = r.item;
  return "drawtext=fontfile='" + QuotedChainValue(r.fontPath) + "':text='" + QuotedChainValue(text) +
         "':fontcolor=" + ChainValue(it.fill) + ":fontsize=" + std::to_string(it.fontSize) +
         ":x=" + std::to_string(x) + ":y=" + y + ":borderw=" + std::to_string(it.stroke) +
         ":bordercolor=" + ChainValue(it.strokeFill) + ":" + enableBetween(it) + ":expansion=none";
}

}  // namespace

Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message) {
  auto obj = send::ParseRequest(message);
  if (!obj) return obj.error();
  const auto& o = *obj;
  DeliverMediaRequest req;
  if (auto e = send::ReadString(o, "outputDirPath", req.outputDirPath)) return *e;
  if (auto e = send::ReadString(o, "assetId", req.assetId)) return *e;
  if (auto e = send::ReadString(o, "variantGroupName", req.variantGroupName)) return *e;
  auto items = o.find("textItems");
  // A missing list and a null one both mean a request without items.
  if (items != o.end() && !items->is_null()) {
    if (!items->is_array()) {
      return Error::msg("cannot read \"textItems\": expected a list of items, found " + send::KindName(*items));
    }
    for (size_t i = 0; i < items->size(); ++i) {
      const auto& one = (*items)[i];
      TextItem item;
      // A null entry is accepted and becomes an item with its default fields, just as {} does.
      if (!one.is_null()) {
        if (!one.is_object()) {
          return Error::msg("cannot read \"textItems\": item " + std::to_string(i) + " is " + send::KindName(one) +
                            ", not an object");
        }
        if (auto e = readItem(one, item)) {
          return Error::wrap("cannot read \"textItems\" item " + std::to_string(i) + ": ", *e);
        }
      }
      req.textItems.push_back(std::move(item));
    }
  }
  return req;
}

// Equal times count as not shown, and so does a start after the end.
bool IsShown(const TextItem& item) { return item.timeStart < item.timeEnd; }

// The result keeps the order of the items but can be shorter, so its indexes do not match those of
// the request. The first failing item fails the whole call. The lookup runs once for each shown
// item, even when two share a font.
Result<std::vector<ResolvedItem>> ResolveItems(const std::vector<TextItem>& items, const FontLookup& lookup) {
  std::vector<ResolvedItem> out;
  for (const TextItem& item : items) {
    // This comes before every check, so a hidden item with a bad size or an unknown font does not
    // stop the delivery.
    if (!IsShown(item)) continue;
    if (item.fontSize < 1) return Error::msg("invalid font size " + std::to_string(item.fontSize));
    // An argument ends at a NUL character: the rest of the chain would be lost.
    for (const auto& [key, value] : {std::pair<const char*, const std::string&>{"text", item.text},
                                     {"fill", item.fill},
                                     {"strokeFill", item.strokeFill},
                                     {"backgroundFill", item.backgroundFill}}) {
      // The font family and the alignment are not among these values because they never enter the
      // chain: one is only looked up, the other only picks a case.
      if (value.find('\0') != std::string::npos) {
        return Error::msg(std::string("invalid ") + key + " of a text item: it holds a NUL character");
      }
    }
    auto path = lookup(item.fontFamily, item.fontWeight);
    if (!path) return Error::wrap("error getting local font path: ", path.error());
    ResolvedItem r{item, *path, std::nullopt};
    // A single line is not measured, so its alignment has no effect and it starts at textX itself.
    if (hasLineBreak(item.text)) {
      // Measured with the same file and size that drawtext will use; otherwise the computed places
      // would not fit the drawn glyphs.
      auto m = MeasureText(r.fontPath, item.fontSize, item.text);
      // Returned as it is, since MeasureText's messages already begin with "error measuring text:
      // ".
      if (!m) return m.error();
      r.metrics = std::move(*m);
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> BackgroundCommand(const TextItem& it) {
  // Both sides must be positive: a box 200 wide and 0 high gives no command.
  if (!(it.backgroundWidth >= 1 && it.backgroundHeight > 0)) return std::nullopt;
  // Without t=fill drawbox would draw only an outline. The color carries a fixed opacity of 1, and
  // the box shares the text's enable times, so both appear and vanish together.
  return "drawbox=x=" + std::to_string(it.x) + ":y=" + std::to_string(it.y) +
         ":w=" + std::to_string(it.backgroundWidth) + ":h=" + std::to_string(it.backgroundHeight) +
         ":color=" + ChainValue(it.backgroundFill) + "@" + common::SixDecimals(1) + ":t=fill:" + enableBetween(it);
}

// Lines without text yield no command, so the result can be shorter than the number of lines. The
// metrics must belong to this very text, because lines and widths are matched by index.
std::vector<std::string> TextCommands(const ResolvedItem& r) {
  const TextItem& it = r.item;
  if (!r.metrics) return {drawtext(r, it.text, it.textX, std::to_string(it.textY))};
  std::vector<std::string> out;
  // With textY 50, an ascent of 15 and a line height of 23, the first two lines get y "65-ascent"
  // and "88-ascent", where ascent is drawtext's own value for the line it draws.
  for (const PlacedLine& line : PlaceLines(SplitLines(it.text), *r.metrics, AlignOf(it.align), it.textX, it.textY)) {
    // drawtext puts the line's own highest ink at y: y = baseline - ascent
    // keeps every line on its baseline.
    out.push_back(drawtext(r, line.text, line.x, std::to_string(line.baseline) + "-ascent"));
  }
  return out;
}

std::vector<std::string> drawCommands(const std::vector<ResolvedItem>& items) {
  std::vector<std::string> out;
  for (const ResolvedItem& r : items) {
    // The box goes in before its own text, which it would otherwise cover. The next item's box
    // follows both.
    if (auto box = BackgroundCommand(r.item)) out.push_back(std::move(*box));
    for (auto& t : TextCommands(r)) out.push_back(std::move(t));
  }
  return out;
}

// ffmpeg applies options to the file named after them, so the hardware options stand before -i and
// the filters and encoder options between the input and the output.
std::vector<std::string> BuildArgs(const Media& media, const std::vector<std::string>& commands,
                                   const dimension::VideoGroups& groups, const std::string& outputPath) {
  std::vector<std::string> args = groups.hw;
  args.insert(args.end(), {"-i", ffmpeg::PathArg(media.original.absPath)});
  std::vector<std::string> filters;
  // A slow picture is made its output rate first: each item is drawn over its
  // own times (drawtext's enable) on the output frames, not only on the source
  // frames that happen to fall in them (a slide of 2 s would hide a text of
  // half a second in its middle).
  if (!groups.rateFilter.empty()) filters.push_back(groups.rateFilter);
  filters.insert(filters.end(), commands.begin(), commands.end());
  if (!media.info.videoStreams.empty()) {
    const auto& v = media.info.videoStreams.front();
    // The padding adds a column or row at the right or bottom: nothing drawn moves.
    const auto even = ffmpeg::EvenFrameGroup(v.width, v.height);
    // Only the last element, the filter itself, is taken: the padding has to join this chain,
    // because ffmpeg does not add up several -vf options for one stream. For 65x45 the frame
    // becomes 66x46.
    if (!even.empty()) filters.push_back(even.back());
  }
  // An empty -vf would be an error, so the option is left out when nothing is to be filtered.
  if (!filters.empty()) {
    std::string chain;
    for (size_t i = 0; i < filters.size(); ++i) {
      if (i > 0) chain += ",";
      chain += filters[i];
    }
    args.insert(args.end(), {"-vf", std::move(chain)});
  }
  auto enc = dimension::EncoderArgs(groups);
  args.insert(args.end(), enc.begin(), enc.end());
  // -y lets ffmpeg replace a file already at the output path without asking.
  args.insert(args.end(), {ffmpeg::PathArg(outputPath), "-y"});
  return args;
}

Result<std::string> DeliverVideo(const Media& media, const DeliverMediaRequest& req, const std::vector<Font>& table,
                                 const dimension::ProgressFn& progress) {
  // The table is captured by reference, which holds because the lookup is used only during this
  // call.
  FontLookup lookup = [&table](std::string_view family, int64_t weight) {
    return getLocalFontPath(table, family, weight);
  };
  return DeliverVideo(media, req, lookup, progress);
}

// The source is checked before any font is looked up, since a lookup may download. The temporary
// output is made only after the items are resolved, so a bad item or font leaves no such file
// behind.
Result<std::string> DeliverVideo(const Media& media, const DeliverMediaRequest& req, const FontLookup& lookup,
                                 const dimension::ProgressFn& progress) {
  auto groups = dimension::VideoGroupsOf(media);
  if (!groups) return groups.error();
  if (auto err = dimension::CheckInputFile("source video", media.original.absPath)) return *err;

  auto items = ResolveItems(req.textItems, lookup);
  if (!items) return items.error();
  const std::vector<std::string> commands = drawCommands(*items);

  auto out = dimension::CreateTempOutput("overlay-text-shape-", groups->ext);
  if (!out) return out.error();

  auto args = BuildArgs(media, commands, *groups, *out);
  if (auto err = ffmpeg::RunFFmpeg(args, dimension::ProgressLines(media.info.format.duration, progress),
                                   {.mediaSeconds = media.info.format.duration})) return *err;
  // Reported only after ffmpeg has succeeded. The callback may be empty, hence the test.
  if (progress) progress(1);
  // The temporary file is not removed here; it passes to the caller with its path.
  return *out;
}

// The group name is joined unchanged, slashes included, so "../a/b" gives "Clip_../a/b". The
// result is no file name until dimension::DeliveredName has dropped the slashes.
std::string DeliveredStem(const Media& media, std::string_view variantGroupName) {
  return media.original.name + "_" + std::string(variantGroupName);
}

void DeliverMedia(send::Conn& conn, std::string_view message) {
  auto req = ParseDeliverMediaRequest(message);
  // A message that cannot be read is answered on the connection, since this function returns
  // nothing to its caller.
  if (!req) return send::NewErrorSender(conn)(Error::wrap("error unmarshaling upstream message: ", req.error()));
  const DeliverMediaRequest& r = *req;
  // Both callbacks refer to r, which lives only until this function returns, so they must not be
  // kept for later use.
  dimension::DeliverWith(
      conn, r.outputDirPath, r.assetId,
      [&r](const Media& media, const dimension::ProgressFn& progress) { return DeliverVideo(media, r, fonts, progress); },
      [&r](const Media& media) { return DeliveredStem(media, r.variantGroupName); });
}

}  // namespace vellmark::textshape
