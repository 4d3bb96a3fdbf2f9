/*
 * Checks the judgement of finished media files against what was asked for, with made-up numbers
 * and no real media. A source description and a span go into PlanSpan, or a whole source into
 * PlanWhole, which gives the expected streams and lengths; OutputFault then compares that plan
 * with the measured facts and returns a message or nothing. The tables turn "nothing" into an
 * empty string, so an empty expected fault means the output is accepted. Most rows sit just inside
 * or just outside a tolerance, so changing a limit in the checker should make a row fail.
 */
#include "service/client/media/output_check.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace vellmark;
using common::Media;

namespace {

// A 10 s source at 25 frames a second whose sound ends at 9.5 s.
Media source(bool video, bool audio) {
  Media m;
  m.type = video ? "video" : "audio";
  m.original.absPath = "/m/talk.mp4";
  m.info.format.duration = 10;
  if (video) {
    common::VideoStream v;
    v.fps = 25;
    v.duration = 10;
    m.info.videoStreams.push_back(v);
    m.videoCount = 1;
  }
  if (audio) {
    common::AudioStream a;
    // The sound ends half a second before the picture, so a span can reach past the one and not
    // the other: 8 to 10 s holds 2 s of picture but 1.5 s of sound.
    a.duration = 9.5;
    m.info.audioStreams.push_back(a);
    m.audioCount = 1;
  }
  return m;
}

media::OutputFacts got(bool video, double videoSeconds, bool audio, double audioSeconds) {
  media::OutputFacts f;
  f.video = video;
  f.videoSeconds = videoSeconds;
  f.audio = audio;
  f.audioSeconds = audioSeconds;
  // One frame at 25 frames a second. Against 2 s asked, 1.961 s is short by 0.039 s and passes,
  // while 1.95 s is short by 0.05 s and fails.
  f.frameSeconds = 0.04;
  // About 0.0213 s, the slack for sound: 2.02 s passes for 2 s asked, and 1.97 s is too short.
  f.packetSeconds = 1024.0 / 48000;
  return f;
}

}  // namespace

TEST(OutputCheck, PlansAndFaults) {
  const Media both = source(true, true), picture = source(true, false), sound = source(false, true);
  struct Case {
    const char* name;
    const Media* source;
    double start, end;
    bool longer;
    media::OutputFacts facts;
    std::string fault;  // empty: sound
  } cases[] = {
      {"exact", &both, 1, 3, false, got(true, 2, true, 2), ""},
      {"within a frame and a packet", &both, 1, 3, false, got(true, 1.961, true, 2.02), ""},
      {"a frame and more short", &both, 1, 3, false, got(true, 1.95, true, 2),
       "is short of video: asked 2.000000 s, got 1.950000 s"},
      {"sound a packet and more short", &both, 1, 3, false, got(true, 2, true, 1.97),
       "is short of sound: asked 2.000000 s, got 1.970000 s"},
      {"longer than planned", &both, 1, 3, false, got(true, 2.1, true, 2),
       "is longer than planned in video: asked 2.000000 s, got 2.100000 s"},
      {"a stream copy may be longer", &both, 1, 3, true, got(true, 2.6, true, 2.3), ""},
      {"no video", &both, 1, 3, false, got(false, 0, true, 2), "holds no video, though the source has video there"},
      {"no sound", &both, 1, 3, false, got(true, 2, false, 0), "holds no sound, though the source has sound there"},
      {"the sound ends with the source's", &both, 8, 10, false, got(true, 2, true, 1.5), ""},
      {"sound filled up to the picture", &both, 8, 10, false, got(true, 2, true, 2), ""},
      {"sound past the picture", &both, 8, 10, false, got(true, 2, true, 2.2),
       "is longer than planned in sound: asked 1.500000 s, got 2.200000 s"},
      {"past the sound's end none is asked", &both, 9.6, 10, false, got(true, 0.4, false, 0), ""},
      {"an end past the length is the length", &both, 9, 10.8, false, got(true, 1, true, 0.5), ""},
      {"a truncated MP3: asked 1 s, got 0.209 s", &sound, 1, 2, false, got(false, 0, true, 0.209),
       "is short of sound: asked 1.000000 s, got 0.209000 s"},
      {"picture alone", &picture, 0, 4, false, got(true, 4, false, 0), ""},
      {"too short to hold a frame", &both, 5, 5.05, false, got(false, 0, false, 0), ""},
  };
  for (const auto& c : cases) {
    // The plan cuts the span to what the source holds. From 9 to 10.8 s it asks for 1 s of picture
    // and 0.5 s of sound, and from 9.6 s on it asks for no sound.
    media::OutputPlan plan = media::PlanSpan(*c.source, c.start, c.end, "clip");
    plan.allowLonger = c.longer;
    // Sound may run on to the picture's length: for 8 to 10 s both 1.5 s and 2 s pass, but 2.2 s
    // is reported against the 1.5 s of the source.
    EXPECT_EQ(media::OutputFault(plan, c.facts).value_or(""), c.fault) << c.name;
  }
  // A render of the whole: the sound asked for as long as given.
  auto whole = media::PlanWhole(both, true, 10);
  // The given length of 10 s replaces the source's 9.5 s, so sound that merely matches the source
  // is now too short.
  EXPECT_EQ(media::OutputFault(whole, got(true, 10, true, 9.5)).value_or(""),
            "is short of sound: asked 10.000000 s, got 9.500000 s");
  // With sound switched off in the plan its absence is no fault, although the source has some.
  EXPECT_EQ(media::OutputFault(media::PlanWhole(both, false), got(true, 10, false, 0)).value_or(""), "");
}

namespace {

// A sound file of `seconds` as its header states them (an MP3's counts the
// encoder's delay and padding).
Media soundFile(const std::string& codec, double rate, double seconds) {
  Media m;
  m.type = "audio";
  m.original.absPath = "/m/song";
  m.info.format.duration = seconds;
  common::AudioStream a;
  a.codec_name = codec;
  a.sample_rate = static_cast<int64_t>(rate);
  // The stream and the container get the same length, so a span up to that length reaches the end
  // of both.
  a.duration = seconds;
  m.info.audioStreams.push_back(a);
  m.audioCount = 1;
  return m;
}

// A picture of `fps` frames a second (and no sound) for `seconds`.
Media pictureAt(double fps, double seconds) {
  Media m;
  m.type = "video";
  m.original.absPath = "/m/slides.mp4";
  m.info.format.duration = seconds;
  common::VideoStream v;
  v.fps = fps;
  v.duration = seconds;
  m.info.videoStreams.push_back(v);
  m.videoCount = 1;
  return m;
}

media::OutputFacts sound(double seconds, double packet) {
  media::OutputFacts f;
  f.audio = true;
  f.audioSeconds = seconds;
  f.packetSeconds = packet;
  return f;
}

media::OutputFacts picture(double seconds, double frame) {
  media::OutputFacts f;
  // Zero seconds stands for an output without a video stream, not for an empty one.
  f.video = seconds > 0;
  f.videoSeconds = seconds;
  f.frameSeconds = frame;
  return f;
}

}  // namespace

TEST(OutputCheck, AtASoundsEndTheEncodersDelayAndPaddingMayBeMissingAndNoMore) {
  const Media mp3 = soundFile("mp3", 44100, 60.029388), mp3At48 = soundFile("mp3", 48000, 6.048);
  const Media aac = soundFile("aac", 44100, 6.0), opus = soundFile("opus", 48000, 6.0);
  const Media wav = soundFile("pcm_s16le", 44100, 6.0);
  // An MP3 frame holds 1152 samples, here about 0.026 s. The first row is short by 0.0495 s, more
  // than one packet, so it passes only through the allowance at the sound's end.
  const double mp3Packet = 1152.0 / 44100;
  struct Case {
    const char* name;
    const Media* source;
    double start, end;
    media::OutputFacts facts;
    std::string fault;
  } cases[] = {
      {"an MP3's last span", &mp3, 50, 60.029388, sound(9.979841, mp3Packet), ""},
      {"an MP3's last span asked past the end", &mp3, 50, 60.5, sound(9.979841, mp3Packet), ""},
      {"an MP3 at 48 kHz", &mp3At48, 4, 6.048, sound(1.97, 1152.0 / 48000), ""},
      {"short by more than the padding", &mp3, 50, 60.029388, sound(9.9, mp3Packet),
       "is short of sound: asked 10.029388 s, got 9.900000 s"},
      {"a span before the end has no allowance", &mp3, 40, 50, sound(9.95, mp3Packet),
       "is short of sound: asked 10.000000 s, got 9.950000 s"},
      {"a file cut short still fails", &mp3, 50, 60.029388, sound(4.2, mp3Packet),
       "is short of sound: asked 10.029388 s, got 4.200000 s"},
      {"AAC's priming", &aac, 4, 6, sound(1.93, 1024.0 / 44100), ""},
      {"Opus's pre-skip", &opus, 4, 6, sound(1.95, 960.0 / 48000), ""},
      {"PCM keeps every sample", &wav, 4, 6, sound(1.88, 4608.0 / 44100),
       "is short of sound: asked 2.000000 s, got 1.880000 s"},
  };
  for (const auto& c : cases) {
    // An end of 60.5 s is cut back to 60.029388 s and still counts as reaching the end. A span of
    // 40 to 50 s does not, so there a lack of 0.05 s is a fault. PCM has no encoder delay, and its
    // lack of 0.12 s exceeds its packet of about 0.104 s.
    const media::OutputPlan plan = media::PlanSpan(*c.source, c.start, c.end, "clip");
    EXPECT_EQ(media::OutputFault(plan, c.facts).value_or(""), c.fault) << c.name;
  }
}

// A frame's length is a fair tolerance while frames are short, but a picture with very long frames
// would then pass at almost any length. The tolerance therefore also depends on the asked length:
// for frames of 1 s it is 0.1 s when 0.2 s are asked and 0.5 s when 2 s are.
TEST(OutputCheck, AFramesToleranceIsBounded) {
  EXPECT_DOUBLE_EQ(media::FrameTolerance(0.04, 0.5), 0.04);
  EXPECT_DOUBLE_EQ(media::FrameTolerance(1.0, 0.2), 0.1);
  EXPECT_DOUBLE_EQ(media::FrameTolerance(1.0, 2), 0.5);
  EXPECT_DOUBLE_EQ(media::FrameTolerance(1.0, 10), 1.0);
  // With frames of 512 s the tolerance stays at 1 s, even for 1000 s asked.
  EXPECT_DOUBLE_EQ(media::FrameTolerance(512, 4), 1.0);
  EXPECT_DOUBLE_EQ(media::FrameTolerance(512, 1000), 1.0);

  // The first source shows one frame for 512 s, two in all; the second shows six slides of a
  // second.
  const Media slow = pictureAt(1.0 / 512, 1024), slides = pictureAt(1, 6);
  struct Case {
    const char* name;
    const Media* source;
    double start, end;
    double longerBy;  // negative: not allowed longer; infinite: any length
    media::OutputFacts facts;
    std::string fault;
  } cases[] = {
      {"512 s for half a second", &slow, 0, 0.5, 0.25, picture(512, 512),
       "is longer than planned in video: asked 0.500000 s, got 512.000000 s"},
      {"a quarter of the length", &slow, 0, 1024, std::numeric_limits<double>::infinity(), picture(513, 512),
       "is short of video: asked 1024.000000 s, got 513.000000 s"},
      {"one second of four", &slow, 0, 4, std::numeric_limits<double>::infinity(), picture(1, 512),
       "is short of video: asked 4.000000 s, got 1.000000 s"},
      {"two slides", &slides, 0, 2, 0.25, picture(2, 1), ""},
      {"two slides, the first dropped by the seek", &slides, 0.5, 2.5, 0.25, picture(1.5, 1), ""},
      {"a slide for half a second", &slides, 0, 0.5, 0.25, picture(1, 1),
       "is longer than planned in video: asked 0.500000 s, got 1.000000 s"},
      {"half a second holding nothing", &slides, 5.5, 6, 0.25, picture(0, 0),
       "holds no stream at all, though the source has video there"},
  };
  for (const auto& c : cases) {
    media::OutputPlan plan = media::PlanSpan(*c.source, c.start, c.end, "clip");
    // An infinite allowance rules out a fault for length, leaving shortness as the thing tested.
    // With 0.25 s, a slide of 1 s for half a second asked is still too long.
    plan.allowLonger = c.longerBy >= 0;
    if (plan.allowLonger) plan.videoLongerBy = c.longerBy;
    // The span from 0.5 to 2.5 s yields 1.5 s, short by exactly the 0.5 s that FrameTolerance
    // gives for 1 s frames and 2 s asked, and passes.
    EXPECT_EQ(media::OutputFault(plan, c.facts).value_or(""), c.fault) << c.name;
  }
}

namespace {

// The plan of a span of the 10 s source whose sound ends at 9.5 s, made either way.
TEST(OutputCheck, ACopyHoldsEachStreamsExtentAndAReencodedPieceTheWholeSpan) {
  const Media m = source(true, true);
  struct Case {
    const char* name;
    double start, end;
    // Decides how much sound is asked for past its end: a copy can hold just what the source has,
    // while re-encoding can add silence up to the span's length.
    media::SpanMaking making;
    double video, audio;
  } cases[] = {
      {"inside, copied", 2, 4, media::SpanMaking::Copied, 2, 2},
      {"inside, re-encoded", 2, 4, media::SpanMaking::Reencoded, 2, 2},
      // Past the sound's end: a copy has the sound up to 9.5 s, a re-encoded piece is filled.
      {"past the sound, copied", 8, 10, media::SpanMaking::Copied, 2, 1.5},
      {"past the sound, re-encoded", 8, 10, media::SpanMaking::Reencoded, 2, 2},
  };
  for (const auto& c : cases) {
    const auto plan = media::PlanSpan(m, c.start, c.end, "clip", c.making);
    EXPECT_NEAR(plan.videoSeconds, c.video, 1e-9) << c.name;
    EXPECT_NEAR(plan.audioSeconds, c.audio, 1e-9) << c.name;
    EXPECT_TRUE(plan.video && plan.audio) << c.name;
  }
  // A re-encoded piece short of its filled sound fails; the picture's last
  // frame, where the span reaches the picture's end, may be missing.
  auto plan = media::PlanSpan(m, 8, 10, "clip", media::SpanMaking::Reencoded);
  // The same facts pass for this span in the first table, where the plan asks for the source's 1.5
  // s; here it asks for the filled 2 s.
  EXPECT_EQ(media::OutputFault(plan, got(true, 2, true, 1.5)).value_or(""),
            "is short of sound: asked 2.000000 s, got 1.500000 s");
  // Short by 0.07 s, more than one frame of 0.04 s, and accepted because the span reaches the
  // picture's end. The 0.1 s missing in the next check is too much even there.
  EXPECT_EQ(media::OutputFault(plan, got(true, 1.93, true, 2)), std::nullopt);
  EXPECT_NE(media::OutputFault(plan, got(true, 1.9, true, 2)), std::nullopt);
}

}  // namespace
