// Lines of an item and their places, from FreeType's measurements of
// DejaVu Sans (fonts-dejavu-core).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/client/overlay/text_shape/layout.hpp"
#include "service/client/overlay/text_shape/tests/font_store.hpp"

namespace vellmark::textshape {
namespace {

using fontstoretest::kDejaVuSans;

TEST(Layout, AlignmentWords) {
  EXPECT_EQ(AlignOf("right"), Align::Right);
  EXPECT_EQ(AlignOf("center"), Align::Center);
  EXPECT_EQ(AlignOf("left"), Align::Left);
  EXPECT_EQ(AlignOf(""), Align::Left);
  EXPECT_EQ(AlignOf("Right"), Align::Left);
  EXPECT_EQ(AlignOf("centre"), Align::Left);
}

TEST(Layout, LinesAreCutAsDrawtextCutsThem) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},
      {"one", {"one"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\fc\vd", {"a", "b", "c", "d"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n", {"a", ""}},
      {"a\n\r\nb", {"a", "", "b"}},
      {"中文\n行", {"中文", "行"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.text), c.lines) << c.text;
}

TEST(Layout, PlacesFromMetrics) {
  TextMetrics m;
  m.widths = {100, 40, 0, 71};
  m.ascent = 15;
  m.descent = -4;
  m.lineHeight = 23;
  const std::vector<std::string> lines = {"widest", "mid", "", "odd"};
  struct Case {
    Align align;
    std::vector<int64_t> xs;
  } cases[] = {
      {Align::Left, {10, 10, 10}},
      {Align::Center, {10, 10 + 30, 10 + 14}},  // (100-71)/2 = 14.5 rounds down
      {Align::Right, {10, 10 + 60, 10 + 29}},
  };
  for (const auto& c : cases) {
    auto placed = PlaceLines(lines, m, c.align, 10, 50);
    ASSERT_EQ(placed.size(), 3u);  // the empty line keeps its room but draws nothing
    std::vector<int64_t> xs;
    for (const auto& p : placed) xs.push_back(p.x);
    EXPECT_EQ(xs, c.xs);
    EXPECT_EQ(placed[0].baseline, 50 + 15);
    EXPECT_EQ(placed[1].baseline, 50 + 15 + 23);
    EXPECT_EQ(placed[2].index, 3u);
    EXPECT_EQ(placed[2].baseline, 50 + 15 + 3 * 23);
    EXPECT_EQ(placed[2].text, "odd");
  }
}

TEST(Layout, MeasuresDejaVuSans) {
  // Whole-pixel hinted advances of DejaVu Sans at 20 px: H 15, e 12, l 6, o 12,
  // i 6; its line height at that size is 23 px and capitals reach 15 px.
  auto hello = MeasureText(kDejaVuSans, 20, "Hello");
  ASSERT_TRUE(hello.ok()) << hello.error().message();
  EXPECT_EQ(hello->widths, (std::vector<int64_t>{51}));
  EXPECT_EQ(hello->ascent, 15);
  EXPECT_EQ(hello->descent, 0);
  EXPECT_EQ(hello->lineHeight, 23);

  auto two = MeasureText(kDejaVuSans, 20, "Hi\nWorld wide");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->widths, (std::vector<int64_t>{21, 112}));
  EXPECT_EQ(two->ascent, 15);
  EXPECT_EQ(two->descent, 0);  // line breaks are no ink

  auto desc = MeasureText(kDejaVuSans, 20, "gy");
  ASSERT_TRUE(desc.ok());
  EXPECT_LT(desc->descent, 0);

  // A width is the sum of the advances; tabs stop every four blanks.
  auto h = MeasureText(kDejaVuSans, 20, "H");
  auto space = MeasureText(kDejaVuSans, 20, " ");
  auto tab = MeasureText(kDejaVuSans, 20, "H\tH");
  ASSERT_TRUE(h.ok() && space.ok() && tab.ok());
  EXPECT_EQ(tab->widths[0], 4 * space->widths[0] + h->widths[0]);

  // Twice the size, about twice the width and height.
  auto big = MeasureText(kDejaVuSans, 40, "Hello");
  ASSERT_TRUE(big.ok());
  EXPECT_NEAR(static_cast<double>(big->widths[0]), 2.0 * 51, 4);
  EXPECT_EQ(big->lineHeight, 47);
}

TEST(Layout, MeasuringFailsClearly) {
  auto missing = MeasureText("/nonexistent/font.ttf", 20, "a\nb");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("error measuring text: cannot read the font /nonexistent/font.ttf", 0), 0u)
      << missing.error().message();
  auto zero = MeasureText(kDejaVuSans, 0, "a");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message(), "error measuring text: invalid font size 0");
}

}  // namespace
}  // namespace vellmark::textshape
