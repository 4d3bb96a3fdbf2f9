// The drawing commands on the real ffmpeg: frames rendered from a black
// canvas and compared pixel by pixel with references drawn another way.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "service/client/overlay/text_shape/escape.hpp"
#include "service/client/overlay/text_shape/tests/font_store.hpp"
#include "service/client/overlay/text_shape/text_shape.hpp"
#include "tests/support/vellmark_test.hpp"

namespace vellmark::textshape {
namespace {

namespace stdfs = std::filesystem;
using fontstoretest::kDejaVuSans;

constexpr int kW = 320, kH = 120;

// The first frame of a black kW x kH canvas under `chain`, as 8-bit grey.
std::string render(const std::string& chain) {
  auto r = process::run({.argv = {"ffmpeg", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                                  "color=black:s=" + std::to_string(kW) + "x" + std::to_string(kH) + ":r=1:d=1", "-vf",
                                  chain, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"}});
  EXPECT_TRUE(r.ok()) << r.err << "\nchain: " << chain;
  EXPECT_EQ(r.out.size(), static_cast<size_t>(kW * kH));
  return r.out;
}

std::string join(const std::vector<std::string>& commands) {
  std::string s;
  for (const auto& c : commands) s += (s.empty() ? "" : ",") + c;
  return s;
}

class TempDir {
 public:
  TempDir() {
    std::string t = (stdfs::temp_directory_path() / "textshape-render-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path;
};

TextItem item(const std::string& text, const std::string& align) {
  TextItem it;
  it.fontSize = 20;
  it.fill = "#ffffff";
  it.strokeFill = "#000000";
  it.text = text;
  it.textX = 12;
  it.textY = 10;
  it.align = align;
  it.timeStart = 0;
  it.timeEnd = 5;
  return it;
}

std::vector<std::string> commandsFor(const TextItem& it) {
  FontLookup lookup = [](std::string_view, int64_t) -> common::Result<std::string> { return std::string(kDejaVuSans); };
  auto resolved = ResolveItems({it}, lookup);
  EXPECT_TRUE(resolved.ok()) << resolved.error().message();
  return resolved.ok() ? drawCommands(*resolved) : std::vector<std::string>{};
}

bool anyInk(const std::string& frame) {
  return std::any_of(frame.begin(), frame.end(), [](char c) { return static_cast<unsigned char>(c) > 128; });
}

// Rows of ink, grouped into bands (one per line of text), each with its ink's
// first and last column.
std::vector<vmtest::InkBand> bands(const std::string& frame) {
  return vmtest::InkBands(frame, kW, kH, 0, kH, 100);
}

TEST(Render, TextIsDrawnLiterally) {
  // The same text from a file (read as it is, without expansion) is the reference.
  TempDir dir;
  for (const std::string text : {"It's 50% off: a,b;c [x] \\ ok", "%{pts} \\n '' ::", "  spaced  "}) {
    auto ours = render(join(commandsFor(item(text, "left"))));
    const std::string file = dir.file("text.txt", text);
    auto reference = render("drawtext=fontfile='" + std::string(kDejaVuSans) + "':textfile='" + file +
                            "':expansion=none:fontcolor=#ffffff:fontsize=20:x=12:y=10:borderw=0:bordercolor=#000000");
    EXPECT_TRUE(anyInk(ours)) << text;
    EXPECT_TRUE(ours == reference) << text;
  }
}

TEST(Render, LeftAlignedLinesMatchOneMultiLineDrawtext) {
  // One multi-line drawtext steps lines by its ink height; with the line
  // spacing that makes the step the face's line height it is the reference.
  const std::string text = "Ag World|\njy Hi (|)\nPlan B";
  auto m = MeasureText(kDejaVuSans, 20, text);
  ASSERT_TRUE(m.ok());
  const int64_t spacing = m->lineHeight - (m->ascent - m->descent);
  TempDir dir;
  const std::string file = dir.file("block.txt", text);
  auto reference = render("drawtext=fontfile='" + std::string(kDejaVuSans) + "':textfile='" + file +
                          "':expansion=none:fontcolor=#ffffff:fontsize=20:x=12:y=10:line_spacing=" +
                          std::to_string(spacing) + ":borderw=0:bordercolor=#000000");
  auto commands = commandsFor(item(text, "left"));
  EXPECT_EQ(commands.size(), 3u);
  auto ours = render(join(commands));
  EXPECT_TRUE(anyInk(ours));
  EXPECT_TRUE(ours == reference);
}

TEST(Render, LinesAreAlignedByTheirInk) {
  // Lines of very different widths; the ink of each line is compared.
  const std::string text = "WWWWWWW\nHIH\nHHHHH";
  for (const std::string align : {"left", "center", "right"}) {
    auto frame = render(join(commandsFor(item(text, align))));
    auto b = bands(frame);
    ASSERT_EQ(b.size(), 3u) << align;
    for (size_t j = 1; j < b.size(); ++j) {
      if (align == "left") {
        EXPECT_NEAR(b[j].left, b[0].left, 2) << align << " line " << j;
      } else if (align == "right") {
        EXPECT_NEAR(b[j].right, b[0].right, 2) << align << " line " << j;
      } else {
        EXPECT_NEAR(b[j].left + b[j].right, b[0].left + b[0].right, 3) << align << " line " << j;
      }
      // The face's line height (23 px at 20 px) apart; capitals share their tops.
      EXPECT_EQ(b[j].top - b[j - 1].top, 23) << align;
    }
    EXPECT_EQ(b[0].top, 10) << align;  // the highest ink sits at textY
    if (align == "left") {
      EXPECT_NEAR(b[0].left, 12, 2);
    }
  }
}

TEST(Render, BoxAndTextOnlyWhileShown) {
  TextItem it = item("Box", "left");
  it.x = 100;
  it.y = 60;
  it.backgroundWidth = 50;
  it.backgroundHeight = 20;
  it.backgroundFill = "#808080";
  it.timeStart = 0;
  it.timeEnd = 0.5;
  auto frame = render(join(commandsFor(it)));
  EXPECT_EQ(static_cast<unsigned char>(frame[static_cast<size_t>(70 * kW + 120)]), 128);  // inside the box
  EXPECT_EQ(static_cast<unsigned char>(frame[static_cast<size_t>(70 * kW + 160)]), 0);    // right of it
  it.timeStart = 0.5;
  it.timeEnd = 1;
  auto later = render(join(commandsFor(it)));
  EXPECT_FALSE(std::any_of(later.begin(), later.end(), [](char c) { return c != 0; }));
}

}  // namespace
}  // namespace vellmark::textshape
