// Timed-text deliveries without ffmpeg: request reading, the drawing commands
// and the argument list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/client/overlay/text_shape/tests/font_store.hpp"
#include "service/client/overlay/text_shape/text_shape.hpp"

namespace vellmark::textshape {
namespace {

using Args = std::vector<std::string>;
using fontstoretest::kDejaVuSans;

// An item that passes every check, with a box and one line of text. Tests change only the fields
// they are about, and the times 1 and 2.5 come back in commands as 1.000000 and 2.500000.
TextItem Item(std::string text) {
  TextItem it;
  it.x = 10;
  it.y = 20;
  it.fontFamily = "思源黑体 CN";
  it.fontSize = 30;
  it.fontWeight = 400;
  it.fill = "#ff0000";
  it.stroke = 2;
  it.strokeFill = "#000000";
  it.text = std::move(text);
  it.textX = 15;
  it.textY = 25;
  it.align = "left";
  it.backgroundWidth = 200;
  it.backgroundHeight = 40;
  it.backgroundFill = "#00ff00";
  it.timeStart = 1;
  it.timeEnd = 2.5;
  return it;
}

// A lookup that records what it was asked and answers with the DejaVu file.
struct Lookup {
  // One entry for each call, as "family/weight" in the order asked, so a test can also tell which
  // items were never looked up.
  std::vector<std::string> asked;
  FontLookup fn() {
    // The function keeps a pointer to this object, so the Lookup must outlive every use of it.
    return [this](std::string_view family, int64_t weight) -> common::Result<std::string> {
      asked.push_back(std::string(family) + "/" + std::to_string(weight));
      // Weight 800 plays the font that cannot be had, which lets a test choose failure through the
      // item alone.
      if (weight == 800) return common::Error::msg("font not found");
      return std::string(kDejaVuSans);
    };
  }
};

// A std::string, so that literals can be joined to it with + in the expected commands.
const std::string kFont = kDejaVuSans;

TEST(TextShapeRequest, ReadsItemsAndRefusesBadOnes) {
  auto req = ParseDeliverMediaRequest(R"({"outputDirPath":"/out","assetId":"a1","variantGroupName":"A",
    "textItems":[{"x":1,"y":2,"fontFamily":"霞鹜文楷","fontSize":30,"fontWeight":400,"fill":"#fff000","stroke":3,
    "strokeFill":"#000000","text":"hi","textX":5,"textY":6,"align":"center","backgroundWidth":7,"backgroundHeight":8,
    "backgroundFill":"#123456","timeStart":0.5,"timeEnd":1.25,"extra":true}]})");
  // The key "extra" belongs to no field and does not make the request fail.
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->outputDirPath, "/out");
  EXPECT_EQ(req->variantGroupName, "A");
  ASSERT_EQ(req->textItems.size(), 1u);
  const TextItem& it = req->textItems[0];
  EXPECT_EQ(it.x, 1);
  EXPECT_EQ(it.fontFamily, "霞鹜文楷");
  EXPECT_EQ(it.stroke, 3);
  EXPECT_EQ(it.align, "center");
  EXPECT_EQ(it.backgroundHeight, 8);
  EXPECT_EQ(it.timeStart, 0.5);
  EXPECT_EQ(it.timeEnd, 1.25);

  auto empty = ParseDeliverMediaRequest(R"({"assetId":"a"})");
  // A request without the list is valid and has no items.
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->textItems.empty());

  struct Bad {
    std::string message, want;
  } bad[] = {
      {R"({"textItems":{}})", "cannot read \"textItems\": expected a list of items, found object"},
      {R"({"textItems":[3]})", "cannot read \"textItems\": item 0 is integer, not an object"},
      {R"({"textItems":[{"fontSize":12.5}]})", "cannot read \"textItems\" item 0: "},
      {R"({"textItems":[{},{"text":5}]})", "cannot read \"textItems\" item 1: "},
  };
  // Each want is only the beginning of the message. Items count from 0: in the last case {} is
  // item 0 and is accepted, so the bad text is reported for item 1. A font size of 12.5 is
  // refused, not cut to 12.
  for (const auto& b : bad) {
    auto r = ParseDeliverMediaRequest(b.message);
    ASSERT_FALSE(r.ok()) << b.message;
    EXPECT_EQ(r.error().message().rfind(b.want, 0), 0u) << r.error().message();
  }
}

TEST(TextShapeCommands, OneLineItemsFollowTheCommandForm) {
  Lookup lookup;
  TextItem second = Item("B");
  second.backgroundHeight = 0;  // 200 wide but no height: no box
  second.align = "Right";       // not exactly "right": left
  TextItem skipped = Item("never");
  // Equal start and end times leave no time to be shown, so the item is dropped before its font is
  // asked for.
  skipped.timeStart = 5;
  skipped.timeEnd = 5;
  skipped.fontWeight = 800;  // would fail if it were looked up
  auto items = ResolveItems({Item("A"), skipped, second}, lookup.fn());
  ASSERT_TRUE(items.ok()) << items.error().message();
  // Two entries for three items: the hidden one is absent, and the font shared by the other two is
  // asked for twice, because ResolveItems remembers no earlier answer.
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"思源黑体 CN/400", "思源黑体 CN/400"}));

  const std::string text = "drawtext=fontfile='" + kFont +
                           "':text='A':fontcolor=#ff0000:fontsize=30:x=15:y=25:borderw=2:bordercolor=#000000:"
                           "enable='between(t,1.000000,2.500000)':expansion=none";
  EXPECT_EQ(drawCommands(*items),
            (Args{"drawbox=x=10:y=20:w=200:h=40:color=#00ff00@1.000000:t=fill:enable='between(t,1.000000,2.500000)'",
                  text,
                  "drawtext=fontfile='" + kFont +
                      "':text='B':fontcolor=#ff0000:fontsize=30:x=15:y=25:borderw=2:bordercolor=#000000:"
                      "enable='between(t,1.000000,2.500000)':expansion=none"}));

  // Two items with boxes: box 1, text 1, box 2, text 2.
  TextItem boxed = Item("C");
  // Only the box moves, so its x tells which item a drawbox belongs to.
  boxed.x = 30;
  auto two = ResolveItems({Item("A"), boxed}, lookup.fn());
  ASSERT_TRUE(two.ok());
  auto cmds = drawCommands(*two);
  // The order matters because filters draw one over another: the second item's box covers the
  // first item's text where they overlap, but never its own.
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_TRUE(cmds[0].starts_with("drawbox=x=10:")) << cmds[0];
  EXPECT_EQ(cmds[1], text);
  EXPECT_TRUE(cmds[2].starts_with("drawbox=x=30:")) << cmds[2];
  EXPECT_NE(cmds[3].find(":text='C':"), std::string::npos) << cmds[3];
}

TEST(TextShapeCommands, ValuesAreEscaped) {
  Lookup lookup;
  TextItem it = Item("It's 50% off: a,b;c [x] \\ ok");
  // Left as they are, the colon would begin another drawtext option and the comma another filter.
  it.fill = "red:x=1";
  it.backgroundFill = "blue,drawtext=text=x";
  auto items = ResolveItems({it}, lookup.fn());
  ASSERT_TRUE(items.ok());
  auto cmds = drawCommands(*items);
  ASSERT_EQ(cmds.size(), 2u);
  // The comma takes one backslash because the color stands outside quotes. The opacity is added
  // after the escaping and stays a separate part.
  EXPECT_NE(cmds[0].find(":color=blue\\,drawtext=text=x@1.000000:"), std::string::npos) << cmds[0];
  // Without the C++ escapes this is It\'\''s. The first quote closes the quoted stretch, \' gives
  // a quote, and the last one opens it again. That leaves It\'s for the option reader, which turns
  // \' into a plain quote. Commas, semicolons and brackets are already protected by the quotes.
  EXPECT_NE(cmds[1].find(":text='It\\'\\''s 50% off\\: a,b;c [x] \\\\ ok':"), std::string::npos) << cmds[1];
  // Outside quotes the colon needs two backslashes: the chain reader takes one away, and the
  // option reader needs the other to see a colon that belongs to the value.
  EXPECT_NE(cmds[1].find(":fontcolor=red\\\\:x=1:"), std::string::npos) << cmds[1];
}

TEST(TextShapeCommands, SeveralLinesOneDrawtextEach) {
  Lookup lookup;
  TextItem it = Item("Hi\n\nWorld wide");  // the empty line keeps its room
  it.backgroundWidth = 0;
  it.align = "right";
  auto items = ResolveItems({it}, lookup.fn());
  ASSERT_TRUE(items.ok());
  // Metrics exist only for text with a line break, and TextCommands decides by them whether to
  // place lines one by one.
  ASSERT_TRUE((*items)[0].metrics.has_value());
  const TextMetrics& m = *(*items)[0].metrics;
  ASSERT_EQ(m.widths.size(), 3u);
  auto cmds = drawCommands(*items);
  // Three measured lines but two commands, since the empty line draws nothing.
  ASSERT_EQ(cmds.size(), 2u);
  const int64_t base = 25 + m.ascent;
  EXPECT_NE(cmds[0].find(":text='Hi':"), std::string::npos);
  // Both lines end at 15 + widths[2], the right edge of the widest line, so "Hi" starts further
  // right by the difference of the two widths.
  EXPECT_NE(cmds[0].find(":x=" + std::to_string(15 + m.widths[2] - m.widths[0]) + ":y=" + std::to_string(base) +
                         "-ascent:"),
            std::string::npos)
      << cmds[0];
  EXPECT_NE(cmds[1].find(":text='World wide':"), std::string::npos);
  // Two line heights below the first baseline: the empty line counts although it has no command.
  EXPECT_NE(cmds[1].find(":x=15:y=" + std::to_string(base + 2 * m.lineHeight) + "-ascent:"), std::string::npos)
      << cmds[1];
}

TEST(TextShapeCommands, FailuresOfAnItem) {
  Lookup lookup;
  TextItem missing = Item("x");
  missing.fontWeight = 800;
  auto r = ResolveItems({Item("ok"), missing}, lookup.fn());
  // The first item was fine, yet the whole call fails: no partial list comes back.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error getting local font path: font not found");

  TextItem zero = Item("x");
  zero.fontSize = 0;
  auto z = ResolveItems({zero}, lookup.fn());
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().message(), "invalid font size 0");

  // The length has to be given: built from the literal alone, the string would end at the NUL and
  // hold just "cut".
  TextItem nul = Item(std::string("cut\0rest", 8));
  auto n = ResolveItems({nul}, lookup.fn());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "invalid text of a text item: it holds a NUL character");
}

TEST(TextShapeArgs, OrderAndNoEmptyChain) {
  common::Media m;
  m.type = "video";
  // An absolute path goes through unchanged, even with "http:" inside it.
  m.original.absPath = "/in/http:clip.mp4";
  dimension::VideoGroups g;
  g.ext = ".mp4";
  g.hw = {"-hwaccel", "x"};
  g.cv = {"-c:v", "libx264"};
  g.ba = {"-b:a", "128000"};
  g.bv = {"-b:v", "800000"};
  g.fps = {"-r", "30"};
  EXPECT_EQ(BuildArgs(m, {"drawbox=a", "drawtext=b"}, g, "/run/overlay-text-shape-1.mp4"),
            (Args{"-hwaccel", "x", "-i", "/in/http:clip.mp4", "-vf", "drawbox=a,drawtext=b", "-c:v", "libx264", "-b:a",
                  "128000", "-b:v", "800000", "-r", "30", "/run/overlay-text-shape-1.mp4", "-y"}));
  g.quality = {"-crf", "20"};
  // With a quality set, -crf takes the place of -b:v although the bit rate is still filled in.
  // Without commands there is no -vf at all, and the output's leading dash gets "file:" in front
  // so that it is not read as an option.
  EXPECT_EQ(BuildArgs(m, {}, g, "-out.mp4"),
            (Args{"-hwaccel", "x", "-i", "/in/http:clip.mp4", "-c:v", "libx264", "-b:a", "128000", "-crf", "20", "-r",
                  "30", "file:-out.mp4", "-y"}));

  // A slow picture is made 25 frames a second first: each text is drawn over
  // its own times on the output's frames; the padding of an odd frame stays last.
  g.fps = {"-r", "25"};
  g.rateFilter = "fps=25";
  // The rate filter alone is enough to make a -vf.
  EXPECT_EQ(BuildArgs(m, {}, g, "/run/o.mp4"),
            (Args{"-hwaccel", "x", "-i", "/in/http:clip.mp4", "-vf", "fps=25", "-c:v", "libx264", "-b:a", "128000",
                  "-crf", "20", "-r", "25", "/run/o.mp4", "-y"}));
  common::VideoStream odd;
  // Both sides are odd, so the padding rounds 65x45 up to 66x46.
  odd.width = 65;
  odd.height = 45;
  m.info.videoStreams.push_back(odd);
  EXPECT_EQ(BuildArgs(m, {"drawtext=b"}, g, "/run/o.mp4"),
            (Args{"-hwaccel", "x", "-i", "/in/http:clip.mp4", "-vf", "fps=25,drawtext=b,pad=ceil(iw/2)*2:ceil(ih/2)*2",
                  "-c:v", "libx264", "-b:a", "128000", "-crf", "20", "-r", "25", "/run/o.mp4", "-y"}));
}

TEST(TextShapeNames, StemWithTheGroup) {
  common::Media m;
  m.original.name = "Clip";
  EXPECT_EQ(DeliveredStem(m, "A"), "Clip_A");
  // The extension comes from the rendered file, not from the source's name.
  EXPECT_EQ(dimension::DeliveredName(DeliveredStem(m, "A"), "/run/overlay-text-shape-x.mp4"), "mrv_Clip_A.mp4");
  // Slashes are dropped and dots stay, so a group name cannot lead into another folder.
  EXPECT_EQ(dimension::DeliveredName(DeliveredStem(m, "../a/b"), "/run/t.mov"), "mrv_Clip_..ab.mov");
}

}  // namespace
}  // namespace vellmark::textshape
