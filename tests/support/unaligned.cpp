// Numbered sources whose picture and sound do not start, end or tick together,
// and the check of a piece delivered from one of them.
#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "tests/support/vellmark_test.hpp"

namespace vmtest {

namespace {

double rateOfText(const std::string& rate) {
  const auto slash = rate.find('/');
  const double num = std::strtod(rate.c_str(), nullptr);
  const double den = slash == std::string::npos ? 1 : std::strtod(rate.c_str() + slash + 1, nullptr);
  return den > 0 ? num / den : 0;
}

std::string fixed(double v) {
  std::ostringstream s;
  s.precision(4);
  s << std::fixed << v;
  return s.str();
}

}  // namespace

std::vector<UnalignedKind> AllUnalignedKinds() {
  return {UnalignedKind::EndAfterFrame, UnalignedKind::PictureEndsFirst, UnalignedKind::PictureEndsLast,
          UnalignedKind::RateChanges,   UnalignedKind::SoundLate,        UnalignedKind::SoundEarly,
          UnalignedKind::SparseThenSmooth, UnalignedKind::SlideshowHalf, UnalignedKind::SlideshowFive};
}

UnalignedSource DescribeUnalignedSource(UnalignedKind kind, SourceEncoding encoding) {
  UnalignedSource s;
  s.kind = kind;
  s.encoding = encoding;
  s.ext = ".mp4";
  NumberedSpec& spec = s.spec;
  spec.width = 320, spec.height = 180;
  spec.audioCodec = {"-c:a", "aac", "-b:a", "96k"};
  switch (kind) {
    case UnalignedKind::EndAfterFrame:
      s.name = "end-after-frame";
      spec.rate = "25", spec.seconds = 40;
      s.spans = {{10, 12.5}, {38.7655, 40}};
      break;
    case UnalignedKind::PictureEndsFirst:
      s.name = "picture-ends-first";
      spec.rate = "30", spec.seconds = 357.5 / 30, spec.soundSeconds = 12;  // 358 frames
      s.spans = {{2, 4}, {8.5, 12}};
      break;
    case UnalignedKind::PictureEndsLast:
      s.name = "picture-ends-last";
      spec.rate = "30", spec.seconds = 361.5 / 30, spec.soundSeconds = 12;  // 362 frames
      s.spans = {{2, 4}, {8.5, 362.0 / 30}};
      break;
    case UnalignedKind::RateChanges:
      s.name = "rate-changes";
      spec.rate = "60", spec.seconds = 12;
      s.uneven.slower = {{0, 4, 2}, {4, 8, 4}};
      s.spans = {{0, 4}, {4, 8}, {3.5, 8.5}, {9.5, 12}};
      break;
    case UnalignedKind::SoundLate:
      s.name = "sound-late";
      spec.rate = "25", spec.seconds = 10, spec.audioStart = 0.5;
      s.spans = {{0, 9.5}, {3, 5}, {8, 10.5}};
      break;
    case UnalignedKind::SoundEarly:
      s.name = "sound-early";
      spec.rate = "25", spec.seconds = 10, spec.videoStart = 0.5;
      s.spans = {{0, 2}, {3, 5}, {8, 10.5}};
      break;
    case UnalignedKind::SparseThenSmooth:
      s.name = "sparse-then-smooth";
      spec.rate = "30", spec.seconds = 16;
      s.uneven.slower = {{0, 10, 30}};
      s.spans = {{0.37, 2.39}, {9.5, 11.5}, {12, 16}};
      break;
    case UnalignedKind::SlideshowHalf:
      s.name = "slideshow-half";
      spec.rate = "1/2", spec.seconds = 12;
      s.spans = {{1, 5}, {7, 12}};
      break;
    case UnalignedKind::SlideshowFive:
      s.name = "slideshow-five";
      spec.rate = "5", spec.seconds = 6;
      s.spans = {{0.3, 2.1}, {4, 6}};
      break;
  }
  switch (encoding) {
    case SourceEncoding::Plain:
      break;
    case SourceEncoding::BFrames:
      s.name += "-bframes";
      spec.videoCodec = {"-c:v", "libx264", "-preset", "medium", "-pix_fmt", "yuv420p"};
      if (kind == UnalignedKind::RateChanges) {
        // Ends inside the 15 fps stretch, where the last frame before the end
        // is shown for up to a whole 15th of a second.
        s.spans.insert(s.spans.end(), {{0, 5}, {2, 6.5}});
      }
      break;
    case SourceEncoding::ScreenMkv:
      s.name += "-screen";
      s.ext = ".mkv";
      spec.videoCodec = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
      spec.audioCodec = {"-c:a", "libopus", "-b:a", "64k"};
      if (kind == UnalignedKind::EndAfterFrame) {
        // Between key frames (0, 10, 20 and 30 s), and one on a key frame.
        s.spans = {{18.1355, 20.5264}, {0.37, 2.3895}, {21, 23}, {0, 2}, {38.7655, 40}};
      }
      break;
    case SourceEncoding::CameraTs:
      s.name += "-camera";
      s.ext = ".mts";
      spec.rate = "30000/1001";
      spec.videoCodec = {"-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-pix_fmt", "yuv420p"};
      spec.audioCodec = {"-c:a", "ac3", "-b:a", "192k"};
      // MPEG-TS keeps the AC-3 encoder's priming (256 samples) before the picture.
      s.soundDelay = 256.0 / spec.sampleRate;
      if (kind == UnalignedKind::EndAfterFrame) {
        spec.seconds = 30;
        s.spans = {{25.8394, 26.7997}, {3, 5.5}, {28.5, 30}};
      }
      break;
    case SourceEncoding::Camera25Ac3:
    case SourceEncoding::Camera2997Aac:
    case SourceEncoding::Camera50Ac3:
    case SourceEncoding::Camera5994Aac:
    case SourceEncoding::Camera23976Ac3: {
      struct Camera {
        const char* name;
        const char* rate;
        const char* keyEvery;
        bool ac3;
        double from;
        std::pair<double, double> shortSpan;  // 0.1 to 0.3 s between key frames
      };
      const Camera c = encoding == SourceEncoding::Camera25Ac3     ? Camera{"-cam25", "25", "12", true, 0.9, {5.5, 5.6}}
                       : encoding == SourceEncoding::Camera2997Aac ? Camera{"-cam2997", "30000/1001", "15", false, 1.4,
                                                                            {4.46, 4.56}}
                       : encoding == SourceEncoding::Camera50Ac3   ? Camera{"-cam50", "50", "24", true, 2.1, {3.37, 3.67}}
                       : encoding == SourceEncoding::Camera5994Aac ? Camera{"-cam5994", "60000/1001", "30", false, 1.2,
                                                                            {6.61, 6.81}}
                                                                   : Camera{"-cam23976", "24000/1001", "12", true, 1.3,
                                                                            {5.52, 5.72}};
      s.name += c.name;
      s.ext = ".mts";
      spec.rate = c.rate;
      spec.videoCodec = {"-c:v", "libx264", "-preset", "medium", "-g", c.keyEvery, "-pix_fmt", "yuv420p"};
      if (c.ac3) spec.audioCodec = {"-c:a", "ac3", "-b:a", "192k"};
      // MPEG-TS keeps the encoder's priming (AAC: 1,024 samples, AC-3: 256):
      // the stream begins that much before the picture, and every sound of it
      // that much later.
      s.soundDelay = (c.ac3 ? 256.0 : 1024.0) / spec.sampleRate;
      spec.output = {"-muxdelay", "0", "-muxpreload", "0", "-output_ts_offset", fixed(c.from)};
      if (kind == UnalignedKind::EndAfterFrame) {
        spec.seconds = 11;
        // A short clip, equal pieces of 2.2 s from the start to the end, and
        // two pieces that meet between key frames.
        s.spans = {c.shortSpan, {0, 2.2}, {2.2, 4.4}, {4.4, 6.6}, {6.6, 8.8}, {8.8, 11}, {0, 3.3}, {3.3, 5.0}};
        // The silence page's last kept clip: to the file's end, and ending a
        // tenth of a second or a few milliseconds before it.
        s.spans.insert(s.spans.end(), {{9.008, UnalignedSource::kToFileEnd}, {10.1, 10.91}, {9.6, 10.995}});
      }
      break;
    }
  }
  s.videoStart = spec.videoStart + s.soundDelay;
  // The picture's generator makes a frame at every step before its length.
  const double rate = rateOfText(spec.rate);
  s.videoEnd = s.videoStart + std::ceil(spec.seconds * rate - 1e-9) / rate;
  s.audioStart = spec.audioStart;
  s.audioEnd = spec.audioStart + (spec.soundSeconds > 0 ? spec.soundSeconds : spec.seconds);
  s.fileEnd = std::max(s.videoEnd, s.audioEnd);
  return s;
}

UnalignedSource MakeUnalignedSource(UnalignedKind kind, const std::string& path, bool* made,
                                    SourceEncoding encoding) {
  UnalignedSource s = DescribeUnalignedSource(kind, encoding);
  const bool ok = s.uneven.even() ? MakeNumberedMedia(path, s.spec) : MakeUnevenNumberedMedia(path, s.spec, s.uneven);
  if (made) *made = ok;
  return s;
}

double UnalignedSource::FrameTime(int n) const { return videoStart + n / rateOfText(spec.rate); }

int UnalignedSource::FrameAt(double t) const {
  const double rate = rateOfText(spec.rate);
  const int count = static_cast<int>(std::ceil(spec.seconds * rate - 1e-9));
  int shown = -1;
  for (int n = 0; n < count; ++n) {
    if (!uneven.keeps(n, 1 / rate)) continue;
    if (shown < 0 || FrameTime(n) <= t + 1e-6) shown = n;
    if (FrameTime(n) > t + 1e-6) break;
  }
  return shown;
}

std::vector<double> UnalignedSource::BeepsIn(double from, double to) const {
  std::vector<double> out;
  const double sound = audioEnd - audioStart;
  for (int k = 0; BeepTime(k) + 0.012 <= sound + 1e-9; ++k) {
    const double t = audioStart + soundDelay + BeepTime(k);
    if (t >= from && t < to) out.push_back(t);
  }
  return out;
}

bool ReencodedByService(const std::string& path) { return ReadFile(path).find("crf=17.0") != std::string::npos; }

void ExpectDeliversSpan(const std::string& result, const UnalignedSource& source, double start, double end,
                        SpanDelivery delivery, const std::string& what) {
  const bool copied = delivery == SpanDelivery::Copied;
  SCOPED_TRACE(what + " [" + fixed(start) + ", " + fixed(end) + ") of " + source.name +
               (copied ? " (copied) " : " (re-encoded) ") + result);
  end = std::min(end, source.fileEnd);
  const Probed probed = Probe(result);
  ASSERT_TRUE(probed.ran) << probed.error;
  const StartTimes starts = ProbeStartTimes(result);
  ASSERT_TRUE(starts.ok);

  std::string error;
  auto frames = ReadTimedFrameNumbers(result, source.spec.width, source.spec.height, &error);
  // An MPEG-4 or QuickTime file's time line begins at 0 (a stream may begin
  // after it); other containers' at their first packet.
  const bool fromZero = result.ends_with(".mp4") || result.ends_with(".mov");
  // Sound that a re-encoded piece fills (after a sound that ends before the
  // file's end, before one that begins late) is encoded anew; MPEG-TS keeps
  // its encoder's priming before the span's first sample, as a camera's file
  // does (soundDelay): the result's time line begins that much before the span.
  const bool mpegTs = result.ends_with(".mts") || result.ends_with(".ts");
  const double frameLength = 1 / rateOfText(source.spec.rate);
  const bool ac3 =
      std::find(source.spec.audioCodec.begin(), source.spec.audioCodec.end(), "ac3") != source.spec.audioCodec.end();
  // Where the source's sound stream ends: its priming and samples in whole
  // blocks (AAC: 1,024 samples, AC-3: 1,536), from the stream's start.
  const double block = ac3 ? 1536 : 1024, rate = source.spec.sampleRate;
  const double soundEnd =
      source.audioStart +
      std::ceil(((source.audioEnd - source.audioStart) * rate + source.soundDelay * rate) / block - 1e-9) * block / rate;
  const bool soundFilled = !copied && (source.audioStart > start + 0.002 ||
                                       (end >= source.fileEnd - frameLength - 0.002 && soundEnd < end - 0.002));
  const double priming = mpegTs && soundFilled ? (ac3 ? 256.0 : 1024.0) / source.spec.sampleRate : 0;
  const double zero = fromZero ? 0 : starts.format + priming;
  for (auto& f : frames) f.time += starts.format - zero;
  const double videoFrom = std::max(start, source.videoStart), videoTo = std::min(end, source.videoEnd);
  const double audioFrom = std::max(start, source.audioStart), audioTo = std::min(end, source.audioEnd);
  const bool wantVideo = videoTo - videoFrom > 0.1, wantAudio = audioTo - audioFrom > 0.1;

  // One frame of the result: the longest spacing of its frames (a re-encoded
  // slow picture is laid on a 25 fps grid; a passed-through one keeps its own).
  double step = 1.0 / 25;
  for (size_t i = 1; i < frames.size(); ++i) step = std::max(step, frames[i].time - frames[i - 1].time);
  step = std::min(step, 2.0);

  if (wantVideo) {
    ASSERT_TRUE(probed.hasVideo) << "no picture";
    ASSERT_FALSE(frames.empty()) << error;
    const double asked = copied ? videoTo - videoFrom : end - start;
    EXPECT_GE(probed.videoDuration, asked - step - 0.002) << "picture short";
    // An MP4 copy may hold from the key frame before the span (x264: every 250
    // frames; its edit list hides that lead-in); a copy in another container
    // shows what it holds, so it may run on by a frame more at most.
    const double longer = !copied ? 0 : source.ext == ".mp4" ? 250 / rateOfText(source.spec.rate) : step;
    EXPECT_LE(probed.videoDuration, asked + step + longer + 0.002) << "picture long";
    int wrong = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      const double at = start + frames[i].time;
      const double shown = i + 1 < frames.size() ? frames[i + 1].time - frames[i].time : step;
      const double within = std::max(shown, 1.0 / 25) + 0.002;
      const int low = source.FrameAt(at - within), high = source.FrameAt(at + within);
      if (frames[i].number < low || frames[i].number > high) {
        if (++wrong <= 5) {
          ADD_FAILURE() << "output frame " << i << " at " << fixed(frames[i].time) << " s (source " << fixed(at)
                        << " s) shows frame " << frames[i].number << ", the source shows " << source.FrameAt(at);
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "frames shown at the wrong instants";
    // Where the source shows a picture from the span's start, so does the
    // result: its first frame within a frame of its start, and that frame is
    // the one the source shows at the start (or the next).
    const double frame = 1 / rateOfText(source.spec.rate);
    if (videoFrom <= start + 1e-6) {
      EXPECT_LE(frames.front().time, frame + 0.002) << "the picture starts late";
      const int first = source.FrameAt(start);
      EXPECT_TRUE(frames.front().number == first || frames.front().number == source.FrameAt(start + frame))
          << "the first frame is " << frames.front().number << ", the source shows " << first << " at the start";
    }
    // Each source frame due inside the span (after the first frame shown and
    // before the last) that the result shows is shown for at least half the
    // time the source shows it: none is squeezed to an instant (frames stamped
    // on a clock coarser than their rate). A result laid on a 25 fps grid may
    // leave out frames that last less than its step.
    std::map<int, double> shownFor;
    for (size_t i = 0; i + 1 < frames.size(); ++i) shownFor[frames[i].number] += frames[i + 1].time - frames[i].time;
    const double rate = rateOfText(source.spec.rate);
    const int count = static_cast<int>(std::ceil(source.spec.seconds * rate - 1e-9));
    int squeezed = 0;
    for (int n = 0, prev = -1; n <= count; ++n) {
      if (n < count && !source.uneven.keeps(n, 1 / rate)) continue;
      if (prev >= 0) {
        const double from = source.FrameTime(prev), to = n < count ? source.FrameTime(n) : source.videoEnd;
        const bool inside = from > start + frames.front().time + 0.002 && to < start + frames.back().time - 0.002;
        const auto seen = shownFor.find(prev);
        if (inside && seen != shownFor.end() && seen->second < (to - from) / 2 - 0.002 && ++squeezed <= 5) {
          ADD_FAILURE() << "source frame " << prev << " (" << fixed(from) << " s to " << fixed(to) << " s) is shown for "
                        << fixed(seen->second) << " s";
        }
      }
      prev = n;
    }
    EXPECT_EQ(squeezed, 0) << "frames shown for less than half their time";
  }

  if (wantAudio) {
    ASSERT_TRUE(probed.hasAudio) << "no sound";
    const double asked = copied ? audioTo - audioFrom : end - start;
    const double packet = 2 * 1024.0 / 48000;
    EXPECT_NEAR(probed.audioDuration, asked, std::max(step, packet) + (copied ? packet : 0) + 0.002)
        << "sound not the span's length";
    const auto onsets = ReadBeepOnsets(result, &error);
    const double audioZero = starts.audio - zero;
    // The sound begins with the span: nothing from before it.
    EXPECT_LE(std::abs(audioZero - (copied ? audioFrom - start : 0)), packet + 0.002)
        << "the sound starts " << fixed(audioZero) << " s into the result";
    const auto expected = source.BeepsIn(start - 0.05, end + 0.05);
    std::vector<double> heard;
    for (double o : onsets) heard.push_back(start + audioZero + o);
    for (double h : heard) {
      const bool known = std::any_of(expected.begin(), expected.end(), [&](double b) { return std::abs(b - h) <= 0.02; });
      EXPECT_TRUE(known) << "a beep heard at source instant " << fixed(h) << " s that the source does not sound there";
    }
    for (double b : source.BeepsIn(start + 0.03, end - 0.03)) {
      const bool found = std::any_of(heard.begin(), heard.end(), [&](double h) { return std::abs(b - h) <= 0.02; });
      EXPECT_TRUE(found) << "the beep at source instant " << fixed(b) << " s is not heard within 20 ms";
    }
  }
}

}  // namespace vmtest
