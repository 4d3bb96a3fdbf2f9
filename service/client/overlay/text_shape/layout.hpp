// Lines of a timed-text item and where each one is drawn.
//
// ffmpeg's drawtext (as shipped with Debian 12) draws a text block with every
// line starting at the same left edge; it cannot centre or right-align lines.
// An item with several lines is therefore drawn with one drawtext per line:
//
//   - every line is measured the way drawtext lays it out (the same font file
//     and pixel size through FreeType: whole-pixel advances, the face's kerning
//     pairs as drawtext looks them up, tab stops every four blanks);
//   - line j starts at x = textX + k * (W - w_j), k = 0, 1/2 or 1 for left,
//     centre or right, w_j its advance width and W the widest line's (the half
//     rounded down);
//   - baselines are one line height apart (the face's line height at that
//     size, from FreeType's size metrics), the first one placed so that the
//     highest ink of the whole text touches textY, as drawtext places the top
//     of a block;
//   - each line's drawtext is given y = baseline - ascent, drawtext's own
//     "ascent" of that line, so the line sits on its baseline whatever its
//     glyphs are.
// A left-aligned block thus looks exactly like one multi-line drawtext whose
// line spacing makes up the difference between its own line step (the height
// of the text's ink) and the face's line height, wherever the glyph that the
// font gives a line break (which such a drawtext counts as ink) lies within
// the text's own ink.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/common/error.hpp"

namespace vellmark::textshape {

enum class Align { Left, Center, Right };

// "right" -> Right, "center" -> Center, anything else (also "Right") -> Left.
Align AlignOf(std::string_view align);

// The lines of a text as drawtext cuts them: at "\n", "\r", "\f" and "\v",
// with "\r\n" counted once. A text without any of them is one line; a
// trailing break gives an empty last line.
std::vector<std::string> SplitLines(std::string_view text);

// What the layout needs to know about a text in one face at one size, in
// whole pixels.
struct TextMetrics {
  std::vector<int64_t> widths;  // advance width of each line (SplitLines order)
  int64_t ascent = 0;           // highest ink above the baseline over the text's characters (breaks left out)
  int64_t descent = 0;          // lowest ink (negative below the baseline), likewise
  int64_t lineHeight = 0;       // the face's line height at this size
};

// Measures `text` in the font file at `pixelSize`. Fails with
// "error measuring text: <reason>" when the font cannot be read.
common::Result<TextMetrics> MeasureText(const std::string& fontPath, int64_t pixelSize, std::string_view text);

// One line of a block and its place.
struct PlacedLine {
  size_t index = 0;      // position among the text's lines
  std::string text;      // the line (never empty)
  int64_t x = 0;         // left edge of the line's advance box
  int64_t baseline = 0;  // y of the line's baseline
};

// Places the lines of a text (empty lines take their room but are not
// returned). `lines` and `m.widths` are of equal length.
std::vector<PlacedLine> PlaceLines(const std::vector<std::string>& lines, const TextMetrics& m, Align align,
                                   int64_t textX, int64_t textY);

}  // namespace vellmark::textshape
