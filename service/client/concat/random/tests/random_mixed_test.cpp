// Random join end to end on the media people bring: phone clips of different
// frame sizes, portrait with landscape, a piece stored sideways with rotation
// metadata, non-square pixels, 10-bit with 8-bit, 25 with 29.97 frames a
// second, a piece without sound, a frame rate that changes inside a piece and
// dropped frames. Every result is read back: frame size, square pixels, pixel
// format, length, the frame number shown at every output frame and the
// position of every beep.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "process/process.hpp"
#include "service/client/split/duration/tests/ws_fixture.hpp"

namespace {

using jobtest::json;
using jobtest::listing;

constexpr const char* kRoute = "/concat/random/deliver-media";

// A source of the table: how it is made and what it shows.
struct Source {
  std::string name;
  vmtest::StripedSpec spec;
  double rate;                         // the rate its frame numbers count at
  int shownWidth, shownHeight;         // displayed (rotation and pixel shape applied)
  std::function<bool(int)> kept = [](int) { return true; };  // frames the source holds
  bool lengthKnown = true;  // whether the container gives the picture's length

  int drawn() const { return static_cast<int>(std::ceil(spec.seconds * rate - 1e-9)); }
  double length() const { return drawn() / rate; }
  double timeOf(int n) const { return n / rate; }
  // The time of the first frame the source holds after frame n (infinite past the last).
  double nextTime(int n) const {
    for (int m = n + 1; m < drawn(); ++m) {
      if (kept(m)) return timeOf(m);
    }
    return 1e9;
  }
};

const double k2997 = 30000.0 / 1001.0;

std::vector<Source> sources() {
  auto striped = [](double seconds, int w, int h, const char* rate) {
    vmtest::StripedSpec s;
    s.seconds = seconds, s.width = w, s.height = h, s.rate = rate;
    return s;
  };
  std::vector<Source> out;
  // Phone sizes, a sixth of 1080 x 1920 and of 720 x 1280 (kept at 9:16), and 1920 x 1080.
  out.push_back({"tall.mp4", striped(3, 180, 320, "30000/1001"), k2997, 180, 320});
  out.push_back({"small tall.mp4", striped(3, 126, 224, "30000/1001"), k2997, 126, 224});
  out.push_back({"wide.mp4", striped(2, 320, 180, "30000/1001"), k2997, 320, 180});
  {
    Source s{"turned.mp4", striped(2, 180, 320, "30000/1001"), k2997, 180, 320};
    s.spec.rotation = 90;  // stored 320 x 180, shown upright
    out.push_back(s);
  }
  {
    Source s{"four by three.mp4", striped(2, 240, 180, "25"), 25, 320, 180};
    s.spec.sar = "4/3";  // 240 pixels of 4:3 shown 320 wide
    out.push_back(s);
  }
  out.push_back({"pal.mp4", striped(3, 320, 180, "25"), 25, 320, 180});
  // Matroska gives no length of its own to a stream: the piece's frames count.
  {
    Source s{"wide.mkv", striped(2, 320, 180, "30000/1001"), k2997, 320, 180};
    s.lengthKnown = false;  // the piece's own frames count, within a frame
    out.push_back(s);
  }
  {
    Source s{"mute.mp4", striped(2, 180, 320, "30000/1001"), k2997, 180, 320};
    s.spec.sound = false;
    out.push_back(s);
  }
  {
    // 30 frames a second, 15 from 1 s to 2 s (a phone in low light).
    Source s{"varying.mp4", striped(3, 180, 320, "30"), 30, 180, 320};
    s.spec.select = "not(between(n,30,59)*mod(n,2))";
    s.kept = [](int n) { return !(n >= 30 && n <= 59 && n % 2 == 1); };
    out.push_back(s);
  }
  {
    Source s{"dropped.mp4", striped(2, 320, 180, "30"), 30, 320, 180};
    s.spec.select = "not(eq(n,10)+eq(n,11)+eq(n,40))";
    s.kept = [](int n) { return n != 10 && n != 11 && n != 40; };
    out.push_back(s);
  }
  {
    Source s{"ten bit.mp4", striped(2, 320, 180, "30000/1001"), k2997, 320, 180};
    s.spec.tenBit = true;
    out.push_back(s);
  }
  return out;
}

// The first video stream of a result as ffprobe gives it.
struct VideoFacts {
  int width = 0, height = 0;
  std::string sar, pixFmt, codec, rate;
  double videoSeconds = 0, audioSeconds = 0;
};

VideoFacts probeVideo(const std::string& path) {
  VideoFacts f;
  auto r = process::run({.argv = {"ffprobe", "-v", "error", "-show_entries",
                                  "stream=codec_type,codec_name,width,height,sample_aspect_ratio,pix_fmt,r_frame_rate,"
                                  "duration",
                                  "-of", "json", path}});
  if (!r.ok()) return f;
  auto j = json::parse(r.out, nullptr, false);
  if (j.is_discarded()) return f;
  for (const auto& s : j.value("streams", json::array())) {
    const double seconds = std::atof(s.value("duration", "0").c_str());
    if (s.value("codec_type", "") == "video" && f.width == 0) {
      f.width = s.value("width", 0), f.height = s.value("height", 0);
      f.sar = s.value("sample_aspect_ratio", "");
      f.pixFmt = s.value("pix_fmt", "");
      f.codec = s.value("codec_name", "");
      f.rate = s.value("r_frame_rate", "");
      f.videoSeconds = seconds;
    } else if (s.value("codec_type", "") == "audio" && f.audioSeconds == 0) {
      f.audioSeconds = seconds;
    }
  }
  return f;
}

class RandomJoinMixed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new jobtest::Service;
    service_->start();
  }
  static void TearDownTestSuite() {
    service_->stop();
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (service_->port.empty()) GTEST_SKIP() << "service did not start";
  }
  // A source of the table, made on first use (each test runs on its own).
  static std::string m(const std::string& name) {
    static std::set<std::string> made;
    const std::string path = service_->media(name);
    if (made.insert(name).second) EXPECT_TRUE(vmtest::MakeStripedMedia(path, source(name).spec)) << name;
    return path;
  }
  static const Source& source(const std::string& name) {
    static const std::vector<Source> all = sources();
    for (const auto& s : all) {
      if (s.name == name) return s;
    }
    throw std::runtime_error("no source " + name);
  }

  // Checks one joined result of the pieces named, in order, at `rate` frames a second.
  static void checkJoin(const std::string& result, const std::vector<std::string>& names, int rate,
                        const std::string& pixFmt) {
    SCOPED_TRACE(result);
    const Source& first = source(names.front());
    const int W = first.shownWidth, H = first.shownHeight;
    const VideoFacts facts = probeVideo(result);
    // The first piece's displayed size, square pixels, the common rate.
    EXPECT_EQ(facts.width, W);
    EXPECT_EQ(facts.height, H);
    EXPECT_TRUE(facts.sar == "1:1" || facts.sar.empty() || facts.sar == "N/A") << facts.sar;
    EXPECT_EQ(facts.rate, std::to_string(rate) + "/1");
    if (!pixFmt.empty()) EXPECT_EQ(facts.pixFmt, pixFmt);

    // Where each piece begins on the output's frame grid: piece i ends at
    // round(sum of lengths up to it * rate).
    std::vector<int> start = {0};
    double sum = 0;
    bool anySound = false;
    for (const auto& n : names) {
      sum += source(n).length();
      start.push_back(static_cast<int>(std::llround(sum * rate)));
      anySound = anySound || source(n).spec.sound;
    }
    const double frame = 1.0 / rate;
    // A last piece of a length the container does not give may take a frame more or less.
    const bool lastKnown = source(names.back()).lengthKnown;
    const double slack = lastKnown ? frame : 2 * frame;
    EXPECT_NEAR(facts.videoSeconds, sum, slack);
    if (anySound) EXPECT_NEAR(facts.audioSeconds, sum, slack);

    std::string error;
    const auto frames = vmtest::GreyFrames(result, W, H, &error);
    ASSERT_FALSE(frames.empty()) << error;
    if (lastKnown) {
      EXPECT_EQ(static_cast<int>(frames.size()), start.back()) << "frames in all";
    } else {
      EXPECT_NEAR(static_cast<double>(frames.size()), start.back(), 1) << "frames in all";
      start.back() = static_cast<int>(frames.size());
    }
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_NEAR((start[i + 1] - start[i]) * frame, source(names[i]).length(), frame + 1e-9) << names[i];
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const Source& s = source(names[i]);
      // The piece's picture, fitted inside the frame and centred.
      const double f = std::min(static_cast<double>(W) / s.shownWidth, static_cast<double>(H) / s.shownHeight);
      const int w = static_cast<int>(std::lround(s.shownWidth * f)), h = static_cast<int>(std::lround(s.shownHeight * f));
      const int x = (W - w) / 2, y = (H - h) / 2;
      for (int k = start[i]; k < start[i + 1] && k < static_cast<int>(frames.size()); ++k) {
        const std::string& grey = frames[static_cast<size_t>(k)];
        const int n = vmtest::StripedNumber(grey, W, x, y, w, h);
        const double local = (k - start[i]) * frame;  // the piece's own time at this output frame
        ASSERT_GE(n, 0) << names[i] << ": output frame " << k << " unreadable";
        EXPECT_TRUE(s.kept(n)) << names[i] << ": output frame " << k << " shows frame " << n
                               << ", which the source does not hold";
        // The frame the source shows at that instant, within one frame.
        EXPECT_LE(s.timeOf(n), local + frame + 1e-6) << names[i] << ": output frame " << k << " shows " << n;
        EXPECT_GE(s.nextTime(n), local - frame - 1e-6) << names[i] << ": output frame " << k << " shows " << n;
        if (k == (start[i] + start[i + 1]) / 2) {
          // Its displayed shape: picture right inside its edges, black outside.
          auto at = [&](int px, int py) { return static_cast<unsigned char>(grey[static_cast<size_t>(py) * W + px]); };
          if (x >= 4) {
            EXPECT_LT(at(x - 4, H / 2), 30) << names[i] << ": left of the picture";
            EXPECT_LT(at(W - x + 3, H / 2), 30) << names[i] << ": right of the picture";
          }
          if (y >= 4) {
            EXPECT_LT(at(W / 2, y - 4), 30) << names[i] << ": above the picture";
            EXPECT_LT(at(W / 2, H - y + 3), 30) << names[i] << ": below the picture";
          }
          EXPECT_GT(at(x + 3, H / 2), 45) << names[i] << ": the picture's left edge";
          EXPECT_GT(at(x + w - 4, H / 2), 45) << names[i] << ": the picture's right edge";
          EXPECT_GT(at(W / 2, y + 3), 45) << names[i] << ": the picture's top";
          EXPECT_GT(at(W / 2, y + h - 4), 45) << names[i] << ": the picture's bottom";
        }
      }
    }

    // Every beep at its own piece's time, within a frame of where the piece
    // begins in the result; none from a piece without sound.
    if (!anySound) return;
    const auto onsets = vmtest::ReadBeepOnsets(result, &error);
    ASSERT_TRUE(error.empty()) << error;
    std::vector<double> expected;
    for (size_t i = 0; i < names.size(); ++i) {
      const Source& s = source(names[i]);
      if (!s.spec.sound) continue;
      const double pieceEnd = (start[i + 1] - start[i]) * frame;
      for (int k = 0; vmtest::BeepTime(k) + 0.03 < std::min(pieceEnd, s.spec.seconds); ++k) {
        expected.push_back(start[i] * frame + vmtest::BeepTime(k));
      }
    }
    EXPECT_EQ(onsets.size(), expected.size());
    for (double e : expected) {
      double nearest = 1e9;
      for (double u : onsets) {
        if (std::abs(u - e) < std::abs(nearest - e)) nearest = u;
      }
      EXPECT_NEAR(nearest, e, frame) << "beep expected at " << e << " s";
    }
  }

  static jobtest::Service* service_;
};
jobtest::Service* RandomJoinMixed::service_ = nullptr;

TEST_F(RandomJoinMixed, PiecesOfEveryShapeAndRateJoinInTime) {
  // One job (one set of common settings: 29.97 is the fastest, so 29 frames a
  // second), an order per kind of mix.
  const std::vector<std::vector<std::string>> orders = {
      {"tall.mp4", "small tall.mp4", "wide.mp4", "four by three.mp4"},  // phone sizes, portrait with landscape
      {"wide.mp4", "turned.mp4", "four by three.mp4", "wide.mkv"},  // rotation metadata, 4:3 pixels, Matroska
      {"pal.mp4", "tall.mp4", "mute.mp4", "small tall.mp4"},  // 25 with 29.97, a piece without sound
      {"varying.mp4", "dropped.mp4", "tall.mp4"},             // a change of rate, dropped frames
  };
  json request = json::array();
  for (const auto& order : orders) {
    json paths = json::array();
    for (const auto& n : order) paths.push_back(m(n));
    request.push_back(paths);
  }
  const std::string out = service_->out("mixed");
  auto events = service_->job(kRoute, json{{"outputDirPath", out}, {"assetPathOrders", request}});
  ASSERT_TRUE(events.success()) << events.last().dump();
  for (size_t i = 0; i < orders.size(); ++i) {
    checkJoin(events.outputPath() + "/" + std::to_string(i + 1) + ".mp4", orders[i], 29, "yuv420p");
  }
}

TEST_F(RandomJoinMixed, TenBitWithEightBitStaysTenBit) {
  const std::vector<std::string> order = {"wide.mp4", "ten bit.mp4", "tall.mp4"};
  json paths = json::array();
  for (const auto& n : order) paths.push_back(m(n));
  const std::string out = service_->out("ten");
  auto events = service_->job(kRoute, json{{"outputDirPath", out}, {"assetPathOrders", json::array({paths})}});
  ASSERT_TRUE(events.success()) << events.last().dump();
  const std::string result = events.outputPath() + "/1.mp4";
  checkJoin(result, order, 29, "yuv420p10le");
  EXPECT_EQ(probeVideo(result).codec, "hevc");
}

// Makes a folder take no file, even from a privileged process; false when that cannot be done here.
bool makeImmutable(const std::string& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(RandomJoinMixed, AFolderThatTakesNoFileIsRefusedBeforeAnyTranscode) {
  const std::string locked = service_->out("locked");
  const bool immutable = makeImmutable(locked, true);
  if (!immutable) {
    if (::geteuid() == 0) GTEST_SKIP() << "cannot make a folder that takes no file here";
    ::chmod(locked.c_str(), 0555);
  }
  const size_t runs = service_->ffmpegRuns();
  auto events = service_->job(
      kRoute, json{{"outputDirPath", locked}, {"assetPathOrders", json::array({json::array({m("wide.mp4"), m("tall.mp4")})})}});
  if (immutable) makeImmutable(locked, false);
  ::chmod(locked.c_str(), 0755);
  EXPECT_FALSE(events.success());
  EXPECT_TRUE(events.error().starts_with("output folder is not writable: ")) << events.error();
  EXPECT_NE(events.error().find(locked), std::string::npos) << events.error();
  EXPECT_TRUE(events.progress().empty());
  EXPECT_EQ(service_->ffmpegRuns(), runs) << "no transcode started";
  EXPECT_TRUE(listing(locked).empty());
}

TEST_F(RandomJoinMixed, AFailedJoinLeavesNoEmptyFolderAndSaysWhyInOneLine) {
  // The service's ffmpeg, for this test, fails every join the way a filter
  // graph fails, with the log ffmpeg writes then; transcodes run as before.
  const std::string script = service_->root + "/bin/ffmpeg";
  const std::string original = vmtest::ReadFile(script);
  ASSERT_EQ(original.rfind("#!/bin/sh\n", 0), 0u);
  {
    std::ofstream s(script, std::ios::trunc);
    s << "#!/bin/sh\n"
         "case \"$*\" in *-filter_complex_script*)\n"
         "  echo 'Stream mapping:' >&2\n"
         "  echo '  Stream #0:0 (h264) -> setpts:default' >&2\n"
         "  echo '[Parsed_concat_9 @ 0x5581c0] Input link in1:v0 parameters (size 126x224, SAR 1:1) do not match "
         "the corresponding output link in0:v0 parameters (180x320, SAR 1:1)' >&2\n"
         "  echo '[Parsed_concat_9 @ 0x5581c0] Failed to configure output pad on Parsed_concat_9' >&2\n"
         "  echo 'Error reinitializing filters!' >&2\n"
         "  echo 'Failed to inject frame into filter network: Invalid argument' >&2\n"
         "  echo 'Conversion failed!' >&2\n"
         "  exit 1;;\n"
         "esac\n"
      << original.substr(10);
  }
  const std::string out = service_->out("failing");
  auto events = service_->job(
      kRoute, json{{"outputDirPath", out}, {"assetPathOrders", json::array({json::array({m("tall.mp4"), m("small tall.mp4")})})}});
  {
    std::ofstream s(script, std::ios::trunc);
    s << original;
  }
  ASSERT_FALSE(events.success());
  EXPECT_EQ(events.error(),
            "error concat video: ffmpeg failed (code 1): Input link in1:v0 parameters (size 126x224, SAR 1:1) do not "
            "match the corresponding output link in0:v0 parameters (180x320, SAR 1:1)");
  EXPECT_TRUE(listing(out).empty()) << "the dated folder that holds nothing is removed";
}

}  // namespace
