/*
 * Turns a multi-line text into separately placed lines by measuring it with FreeType. SplitLines
 * cuts the text, MeasureText gives one advance width per line plus the shared ink extent and line
 * height, and PlaceLines combines the two into coordinates. SplitLines and MeasureText cut the
 * text in separate loops, so a change to the break rule in one must be made in the other, or
 * widths and lines no longer pair by index. FreeType's 26.6 fixed-point values become whole pixels
 * here.
 */
#include "service/client/overlay/text_shape/layout.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H

#include <algorithm>
#include <map>
#include <memory>

namespace vellmark::textshape {

using common::Error;
using common::Result;

Align AlignOf(std::string_view align) {
  if (align == "right") return Align::Right;
  if (align == "center") return Align::Center;
  return Align::Left;
}

namespace {

bool isLineBreak(uint32_t c) { return c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One code point from UTF-8 at `at` (advanced past it). A malformed sequence
// reads as U+FFFD, as drawtext reads it.
uint32_t nextCodePoint(std::string_view s, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b = byte(at++);
  if (b < 0x80) return b;
  int more = 0;
  uint32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    more = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    more = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    more = 3;
    cp = b & 0x07;
  } else {
    return 0xFFFD;
  }
  // A byte that does not continue the sequence is left unread, so the next call starts on it: E4
  // B8 41 gives U+FFFD and then "A".
  for (int i = 0; i < more; ++i) {
    if (at >= s.size() || (byte(at) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (byte(at++) & 0x3F);
  }
  return cp;
}

std::vector<uint32_t> codePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t at = 0; at < s.size();) out.push_back(nextCodePoint(s, at));
  return out;
}

std::string ftError(const char* what, FT_Error err) {
  // FT_Error_String returns null when FreeType is built without its message table, hence the
  // fallback to the number.
  const char* text = FT_Error_String(err);
  return std::string(what) + " (" + (text ? text : "FreeType error " + std::to_string(err)) + ")";
}

struct Library {
  FT_Library lib = nullptr;
  ~Library() {
    if (lib) FT_Done_FreeType(lib);
  }
};
struct Face {
  FT_Face face = nullptr;
  ~Face() {
    if (face) FT_Done_Face(face);
  }
};

// What drawtext keeps of a glyph for its layout.
struct GlyphBox {
  int64_t advance = 0;  // whole pixels
  int64_t yMax = 0;     // ink box of the rendered glyph, whole pixels
  int64_t yMin = 0;
};

// Loads and renders each character once, then answers from the cache, which lets MeasureText run
// two passes cheaply. The face is borrowed and must outlive this object; its size must be set
// before the first get, since cached boxes are not refreshed.
class Glyphs {
 public:
  explicit Glyphs(FT_Face face) : face_(face) {}

  Result<GlyphBox> get(uint32_t code) {
    if (auto it = cache_.find(code); it != cache_.end()) return it->second;
    if (FT_Error err = FT_Load_Char(face_, code, FT_LOAD_DEFAULT)) {
      return Error::msg(ftError("cannot load a glyph", err));
    }
    FT_Glyph glyph = nullptr;
    if (FT_Error err = FT_Get_Glyph(face_->glyph, &glyph)) return Error::msg(ftError("cannot copy a glyph", err));
    // Frees the outline copy if rendering fails. On success FT_Glyph_To_Bitmap, told to destroy
    // its source, has already freed it, so the release below prevents a second free.
    std::unique_ptr<FT_GlyphRec_, void (*)(FT_Glyph)> hold(glyph, FT_Done_Glyph);
    GlyphBox box;
    // The shift drops the fraction: an advance of 752 (11.75 pixels) counts as 11.
    box.advance = face_->glyph->advance.x >> 6;
    FT_Glyph rendered = glyph;
    if (FT_Error err = FT_Glyph_To_Bitmap(&rendered, FT_RENDER_MODE_NORMAL, nullptr, 1)) {
      return Error::msg(ftError("cannot render a glyph", err));
    }
    hold.release();
    std::unique_ptr<FT_GlyphRec_, void (*)(FT_Glyph)> holdRendered(rendered, FT_Done_Glyph);
    FT_BBox bbox;
    FT_Glyph_Get_CBox(rendered, FT_GLYPH_BBOX_PIXELS, &bbox);
    box.yMax = bbox.yMax;
    box.yMin = bbox.yMin;
    cache_.emplace(code, box);
    return box;
  }

 private:
  FT_Face face_;
  std::map<uint32_t, GlyphBox> cache_;
};

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  // Starting with one line makes an empty text yield one empty line, as MeasureText yields one
  // width for it.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n' && i > 0 && text[i - 1] == '\r') continue;  // "\r\n" is one break
    if (isLineBreak(static_cast<unsigned char>(c))) {
      lines.emplace_back();
    } else {
      lines.back().push_back(c);
    }
  }
  return lines;
}

Result<TextMetrics> MeasureText(const std::string& fontPath, int64_t pixelSize, std::string_view text) {
  auto fail = [](const std::string& why) { return Error::msg("error measuring text: " + why); };
  // Checked before the cast to FT_UInt, where a negative size would wrap to a huge one.
  if (pixelSize < 1 || pixelSize > 0xFFFF) return fail("invalid font size " + std::to_string(pixelSize));
  // Declared before the face so that it is destroyed after it: FT_Done_FreeType also frees the
  // library's faces, and a later FT_Done_Face would touch freed memory.
  Library lib;
  if (FT_Error err = FT_Init_FreeType(&lib.lib)) return fail(ftError("cannot start FreeType", err));
  Face face;
  if (FT_Error err = FT_New_Face(lib.lib, fontPath.c_str(), 0, &face.face)) {
    return fail(ftError(("cannot read the font " + fontPath).c_str(), err));
  }
  if (FT_Error err = FT_Set_Pixel_Sizes(face.face, 0, static_cast<FT_UInt>(pixelSize))) {
    return fail(ftError(("cannot set the font size " + std::to_string(pixelSize)).c_str(), err));
  }
  const bool kerning = FT_HAS_KERNING(face.face);
  Glyphs glyphs(face.face);

  auto space = glyphs.get(' ');
  if (!space) return fail(space.error().message());
  const int64_t tabSize = 4 * space->advance;

  TextMetrics m;
  // Adding 32, half of 64, rounds to the nearest pixel: 1490 gives 23 and 1504 gives 24.
  m.lineHeight = (face.face->size->metrics.height + 32) >> 6;

  // The ink extent over the characters that are drawn. (A multi-line
  // drawtext also counts the glyph that the font gives a line break, often
  // the empty box; drawn line by line, the breaks take no room.)
  int64_t yMax = -32000, yMin = 32000;
  // Stays false for an empty text or one of breaks alone, so the extreme starting values above
  // never reach the result and ascent and descent remain 0.
  bool inked = false;
  const std::vector<uint32_t> codes = codePoints(text);
  for (uint32_t code : codes) {
    if (isLineBreak(code)) continue;
    inked = true;
    auto g = glyphs.get(code);
    if (!g) return fail(g.error().message());
    yMax = std::max(yMax, g->yMax);
    yMin = std::min(yMin, g->yMin);
  }
  if (inked) {
    m.ascent = yMax;
    m.descent = yMin;
  }

  // Advance widths, each line on its own as its own drawtext lays it out.
  int64_t x = 0;
  bool havePrev = false;
  uint32_t prev = 0, prevCode = 0;
  for (uint32_t code : codes) {
    // The "\r" has already closed the line. For "a\r\nb" this skip leaves two widths, matching the
    // two lines of SplitLines.
    if (prevCode == '\r' && code == '\n') {
      prevCode = code;
      continue;
    }
    prevCode = code;
    if (isLineBreak(code)) {
      m.widths.push_back(x);
      x = 0;
      // Kerning must not reach across a break, as the lines are drawn separately.
      havePrev = false;
      continue;
    }
    auto g = glyphs.get(code);
    if (!g) return fail(g.error().message());
    if (kerning && havePrev) {
      // drawtext hands the characters themselves to the kerning lookup.
      FT_Vector delta{0, 0};
      if (FT_Get_Kerning(face.face, prev, code, FT_KERNING_DEFAULT, &delta) == 0) x += delta.x >> 6;
    }
    if (code == '\t') {
      // Moves to the next stop strictly beyond x: with stops every 24 pixels, 30 goes to 48 and 48
      // goes to 72. The check avoids dividing by zero when the font's blank has no advance.
      if (tabSize > 0) x = (x / tabSize + 1) * tabSize;
    } else {
      x += g->advance;
    }
    prev = code;
    havePrev = true;
  }
  // The last line has no break to close it, so its width is added here, even when it is 0.
  m.widths.push_back(x);
  return m;
}

std::vector<PlacedLine> PlaceLines(const std::vector<std::string>& lines, const TextMetrics& m, Align align,
                                   int64_t textX, int64_t textY) {
  int64_t widest = 0;
  for (int64_t w : m.widths) widest = std::max(widest, w);
  std::vector<PlacedLine> out;
  for (size_t j = 0; j < lines.size(); ++j) {
    if (lines[j].empty()) continue;
    const int64_t w = j < m.widths.size() ? m.widths[j] : widest;
    int64_t shift = 0;
    // With a widest line of 101 and this one 40, centring shifts by 30 and right alignment by 61.
    if (align == Align::Center) shift = (widest - w) / 2;
    if (align == Align::Right) shift = widest - w;
    out.push_back({j, lines[j], textX + shift, textY + m.ascent + static_cast<int64_t>(j) * m.lineHeight});
  }
  return out;
}

}  // namespace vellmark::textshape
