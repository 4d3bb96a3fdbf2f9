#include "service/client/media/output_check.hpp"

#include <gtest/gtest.h>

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
  f.frameSeconds = 0.04;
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
    media::OutputPlan plan = media::PlanSpan(*c.source, c.start, c.end, "clip");
    plan.allowLonger = c.longer;
    EXPECT_EQ(media::OutputFault(plan, c.facts).value_or(""), c.fault) << c.name;
  }
  // A render of the whole: the sound asked for as long as given.
  auto whole = media::PlanWhole(both, true, 10);
  EXPECT_EQ(media::OutputFault(whole, got(true, 10, true, 9.5)).value_or(""),
            "is short of sound: asked 10.000000 s, got 9.500000 s");
  EXPECT_EQ(media::OutputFault(media::PlanWhole(both, false), got(true, 10, false, 0)).value_or(""), "");
}
