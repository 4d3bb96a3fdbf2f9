// The timed-text tool: draws text items, each optionally on a filled box and
// shown between two times, onto one imported video. The page sends one
// delivery per video and variant group; each yields one file,
// "mrv_" + the video's name + "_" + the group's name + the result's extension.
//
// Route "/overlay/text-shape/deliver-media" binds DeliverMedia. The import
// route is the shared import step (check::TextShapeCreateAssets).
//
// Every value of a request that enters the filter chain is escaped for both
// readings of the chain (see escape.hpp) and drawtext's text expansion is off,
// so a text is drawn exactly as typed. Lines of an item are aligned by drawing
// each with a drawtext of its own (see layout.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/client/modify/dimension/deliver.hpp"
#include "service/client/overlay/text_shape/fonts.hpp"
#include "service/client/overlay/text_shape/layout.hpp"
#include "service/client/send/send.hpp"
#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace vellmark::textshape {

// One item; positions and sizes in pixels of the frame, times in seconds.
struct TextItem {
  int64_t x = 0;  // box corner
  int64_t y = 0;
  std::string fontFamily;
  int64_t fontSize = 0;
  int64_t fontWeight = 0;
  std::string fill;  // text colour
  int64_t stroke = 0;  // outline width (0: none)
  std::string strokeFill;
  std::string text;
  int64_t textX = 0;  // text corner
  int64_t textY = 0;
  std::string align;  // "left", "center" or "right"
  int64_t backgroundWidth = 0;  // 0: no box
  int64_t backgroundHeight = 0;
  std::string backgroundFill;
  double timeStart = 0;
  double timeEnd = 0;
};

// The delivery request. Missing keys keep their zero values.
struct DeliverMediaRequest {
  std::string outputDirPath;
  std::string assetId;
  std::string variantGroupName;  // part of the delivered name
  std::vector<TextItem> textItems;  // drawn in order, later ones on top
};

common::Result<DeliverMediaRequest> ParseDeliverMediaRequest(std::string_view message);

// Whether an item is drawn at all: its start lies before its end.
bool IsShown(const TextItem& item);

// An item ready to be drawn: its font file and, for a text of several lines,
// its measurements in that font.
struct ResolvedItem {
  TextItem item;
  std::string fontPath;
  std::optional<TextMetrics> metrics;
};

// Finds (and fetches when missing) the font file of a family and weight.
using FontLookup = std::function<common::Result<std::string>(std::string_view family, int64_t weight)>;

// The shown items in order, each with its font (looked up one item at a time;
// a failure ends the call with "error getting local font path: %w") and, when
// its text has several lines, its measurements (a failure is returned as it
// is). Skipped items are neither looked up nor measured. An item whose
// font size is below 1, or whose text or a colour holds a NUL character, is
// refused ("invalid font size ...", "invalid text of a text item: ...").
common::Result<std::vector<ResolvedItem>> ResolveItems(const std::vector<TextItem>& items, const FontLookup& lookup);

// The background command of an item: a filled box, when both its sides are
// above 0.
std::optional<std::string> BackgroundCommand(const TextItem& item);

// The drawtext commands of an item: one for a text of one line (at textX,
// textY), else one per non-empty line, placed by PlaceLines.
std::vector<std::string> TextCommands(const ResolvedItem& item);

// Every command, item after item, the box before the text.
std::vector<std::string> drawCommands(const std::vector<ResolvedItem>& items);

// The whole ffmpeg argument list (without "-hide_banner"): hw, "-i" source,
// "-vf" and the commands joined by "," (left out when there is no filter), after
// the rate filter of a slow or bursty picture (the groups' rateFilter: the items' times then
// hold on the output's frames) and with a padding to even sides last when the
// frame's width or height is odd (the video encoders need even sides), cv,
// tagv, ba, quality or bv, fps, output, "-y".
std::vector<std::string> BuildArgs(const common::Media& media, const std::vector<std::string>& commands,
                                   const dimension::VideoGroups& groups, const std::string& outputPath);

// Renders into a new temporary file "overlay-text-shape-*<ext>" in the
// per-run folder and returns its path. Every font the items need is in the
// font cache before ffmpeg starts.
common::Result<std::string> DeliverVideo(const common::Media& media, const DeliverMediaRequest& req,
                                         const std::vector<Font>& table, const dimension::ProgressFn& progress);
// The same with a font lookup of the caller's.
common::Result<std::string> DeliverVideo(const common::Media& media, const DeliverMediaRequest& req,
                                         const FontLookup& lookup, const dimension::ProgressFn& progress);

// The stem of the delivered name: the video's name, "_" and the group's name.
std::string DeliveredStem(const common::Media& media, std::string_view variantGroupName);

// The job handler of "/overlay/text-shape/deliver-media".
void DeliverMedia(send::Conn& conn, std::string_view message);

}  // namespace vellmark::textshape
