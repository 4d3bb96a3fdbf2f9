// The facts derived from the prober's JSON, on small hand-written outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "service/common/probe.hpp"

using namespace vellmark::common;

namespace {

// The frame rate failure quotes this path back, so the expected text in
// FrameRateAndTimeBaseFailures has to change with it.
const std::string kPath = "/media/clip.mov";

// A prober output: the stream objects joined into the list, then the format.
std::string output(const std::string& streams, const std::string& format) {
  // The parts are pasted in unescaped: the caller puts the commas between streams, and a test can
  // slip in anything, such as the bare 7 where a stream object is due.
  return R"({"streams":[)" + streams + R"(],"format":)" + format + "}";
}

// Start and duration are passed without quotes, which the text below adds. Whatever goes into
// extra must open with a comma, because it follows the last key. The name matters to
// ContainerDuration, where it decides whether a positive start is taken off.
std::string format(const std::string& start, const std::string& duration, const std::string& extra = "",
                   const std::string& name = "mov,mp4,m4a,3gp,3g2,mj2") {
  // nb_streams says 3 however many streams a test supplies, so these tests also rely on the parser
  // not holding that count against the list.
  return R"({"filename":"/media/clip.mov","nb_streams":3,"nb_programs":0,"format_name":")" + name +
         R"(",)"
         R"("format_long_name":"QuickTime / MOV","start_time":")" +
         start + R"(","duration":")" + duration + R"(","size":"1048576","bit_rate":"838860","probe_score":100)" +
         extra + "}";
}

// As in format(), extra must open with a comma. The rate fills both frame rate keys, so an
// expected fps holds whichever of them the parser reads. timeBase is the whole key with its
// trailing comma, which lets a test drop the key altogether.
std::string video(const std::string& extra = "", const std::string& rate = "30000/1001",
                  const std::string& timeBase = R"("time_base":"1/90000",)") {
  return R"({"index":0,"codec_name":"h264","profile":"High","codec_type":"video","codec_tag_string":"avc1",)"
         R"("codec_tag":"0x31637661","width":1920,"height":1080,"coded_width":1920,"coded_height":1088,)"
         R"("closed_captions":0,"film_grain":0,"has_b_frames":2,"pix_fmt":"yuv420p","level":40,)"
         R"("color_space":"bt709","refs":1,"r_frame_rate":")" +
         rate + R"(","avg_frame_rate":")" + rate + R"(",)" + timeBase +
         R"("duration_ts":900000,"duration":"10.000000","bit_rate":"700000","nb_frames":"300")" + extra + "}";
}

// Its frame rates of 0/0 must not fail the parse, unlike a video stream's 25/0.
const std::string kAudio =
    R"({"index":1,"codec_name":"aac","profile":"LC","codec_type":"audio","codec_tag_string":"mp4a",)"
    R"("codec_tag":"0x6134706d","sample_fmt":"fltp","sample_rate":"48000","channels":2,"channel_layout":"stereo",)"
    R"("bits_per_sample":0,"initial_padding":1024,"r_frame_rate":"0/0","avg_frame_rate":"0/0","time_base":"1/48000",)"
    R"("duration_ts":480000,"duration":"10.000000","bit_rate":"128000","nb_frames":"469"})";

// In a raw literal the \n stays a two-character JSON escape; a real line break inside a JSON
// string would be invalid.
const std::string kSideDataMinus90 =
    R"(,"side_data_list":[{"side_data_type":"Display Matrix","displaymatrix":"\n00000000: 0 65536 0\n","rotation":-90}])";

// EXPECT is used because ASSERT needs a function returning void. After a failure the caller goes
// on with an empty MediaInfo, so a test has to check a stream list's size with ASSERT before
// indexing into it.
MediaInfo parse_ok(const std::string& out) {
  auto r = parseFFprobeOutput(out, kPath);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : MediaInfo{};
}

// An unexpected success comes back as text that no expected message equals, so the caller's
// comparison fails.
std::string parse_err(const std::string& out) {
  auto r = parseFFprobeOutput(out, kPath);
  return r.ok() ? "(no failure)" : r.error().message();
}

}  // namespace

TEST(ProbeDerivation, PhoneClipWithRotationStartTimeAndTimeCodes) {
  // 225000 ticks of 1/30000 s make 7.5 s. The stream ends up in neither list, yet its duration and
  // time code reach the container's facts.
  const std::string data =
      R"({"index":2,"codec_type":"data","codec_tag_string":"tmcd","codec_tag":"0x64636d74","r_frame_rate":"0/0",)"
      R"("avg_frame_rate":"0/0","time_base":"1/30000","duration_ts":225000,"duration":"7.500000",)"
      R"("tags":{"timecode":"01:00:00:12","handler_name":"TimeCodeHandler"}})";
  auto info = parse_ok(output(video(kSideDataMinus90) + "," + kAudio + "," + data,
                              format("1.400000", "10.000000", R"(,"tags":{"timecode":"00:00:00:00"})")));

  // Container: duration less the positive start time; the data stream is the shortest.
  EXPECT_EQ(info.format.start_time, 1.4);
  // EXPECT_EQ compares doubles exactly, so 10.0 less 1.4 must arrive at the very double written
  // 8.6.
  EXPECT_EQ(info.format.duration, 8.6);
  EXPECT_EQ(info.format.min_duration, 7.5);
  EXPECT_EQ(info.format.start_time_code, "01:00:00:12");  // the data stream's wins over the container's
  EXPECT_EQ(info.format.size, 1048576);
  EXPECT_EQ(info.format.bit_rate, 838860);
  EXPECT_EQ(info.format.nb_streams, 3);
  EXPECT_EQ(info.format.probe_score, 100);

  ASSERT_EQ(info.videoStreams.size(), 1u);
  const VideoStream& v = info.videoStreams[0];
  EXPECT_TRUE(v.inverse);
  EXPECT_EQ(v.raw_rotation, -90);
  EXPECT_EQ(v.width, 1080);  // the coded 1920 x 1080 shown upright
  EXPECT_EQ(v.height, 1920);
  // This is the time base 1/90000 inverted, which fits a time base of 0/1 failing as a division by
  // zero further down.
  EXPECT_EQ(v.time_scale, 90000);
  EXPECT_EQ(v.fps, 30000.0 / 1001.0);
  EXPECT_EQ(v.duration, 10.0);  // a stream's duration is left as given
  EXPECT_EQ(v.bit_rate, 700000);
  EXPECT_EQ(v.nb_frames, 300);
  EXPECT_EQ(v.has_b_frames, 2);
  EXPECT_EQ(v.level, 40);
  EXPECT_EQ(v.color_space, "bt709");
  EXPECT_EQ(v.codec_tag, "0x31637661");

  ASSERT_EQ(info.audioStreams.size(), 1u);
  const AudioStream& a = info.audioStreams[0];
  EXPECT_EQ(a.index, 1);
  EXPECT_EQ(a.sample_rate, 48000);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.channel_layout, "stereo");
  EXPECT_EQ(a.initial_padding, 1024);
  EXPECT_EQ(a.profile, "LC");
  EXPECT_EQ(a.time_base, "1/48000");
}

TEST(ProbeDerivation, OnlyTheFirstDisplayMatrixCountsAndRotateTagsDoNot) {
  // Turns of 90 and 270 swap the sides and set inverse, while 180 does neither. The angle is kept
  // as given, so 270 does not become -90. The last case shows that the side data type is matched
  // with its capitals.
  struct Case {
    std::string extra;
    bool inverse;
    int64_t rotation;
    int64_t width, height;
  } cases[] = {
      // A rotation given only as a tag is not a display rotation.
      {R"(,"tags":{"rotate":"90"})", false, 0, 1920, 1080},
      {R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":180}])", false, 180, 1920, 1080},
      {R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":270}])", true, 270, 1080, 1920},
      // Other side data first; then two matrices, of which the first counts.
      {R"(,"side_data_list":[{"side_data_type":"Spherical Mapping"},)"
       R"({"side_data_type":"Display Matrix","rotation":90},{"side_data_type":"Display Matrix","rotation":180}])",
       true, 90, 1080, 1920},
      {R"(,"side_data_list":[{"side_data_type":"display matrix","rotation":90}])", false, 0, 1920, 1080},
  };
  for (const auto& c : cases) {
    auto info = parse_ok(output(video(c.extra), format("0.000000", "10.000000")));
    ASSERT_EQ(info.videoStreams.size(), 1u) << c.extra;
    const auto& v = info.videoStreams[0];
    EXPECT_EQ(v.inverse, c.inverse) << c.extra;
    EXPECT_EQ(v.raw_rotation, c.rotation) << c.extra;
    EXPECT_EQ(v.width, c.width) << c.extra;
    EXPECT_EQ(v.height, c.height) << c.extra;
  }
}

// The start comes off only when it is positive, something remains and the format is not one of
// mpegts, mpeg or flv. So 10.0 less 1.4 gives 8.6, whereas 0.5 less 0.5 leaves nothing and 0.5 is
// expected.
TEST(ProbeDerivation, ContainerDuration) {
  struct Case {
    std::string format;
    double duration;  // 0: the probe fails with the image message
  } cases[] = {
      {format("1.400000", "10.000000"), 8.6},
      {format("-0.020000", "5.000000"), 5.0},  // a negative start changes nothing
      {format("0.000000", "3.250000"), 3.25},
      // A camera recording that starts late: the difference leaves nothing, the container's duration stands.
      {format("600.200000", "12.000000"), 12.0},
      {format("0.500000", "0.500000"), 0.5},
      {format("0.000000", "0.000000"), 0},
      {R"({"nb_streams":1,"format_name":"png_pipe"})", 0},
      {R"({"nb_streams":1,"start_time":"1.400000"})", 0},  // no duration at all
      // Containers measured from the first to the last timestamp keep their duration: a 10 s
      // MPEG-TS file written with a 1.44 s offset, a camera's .mts starting 601.39 s in.
      {format("2.816778", "10.023222", "", "mpegts"), 10.023222},
      {format("601.390000", "900.000000", "", "mpegts"), 900},
      {format("3.489089", "5.982044", "", "mpeg"), 5.982044},
      {format("3.477000", "6.023000", "", "flv"), 6.023},
      // Header durations that count from zero lose the start, as the QuickTime family does.
      {format("3.477000", "9.500000", "", "matroska,webm"), 6.023},
      {format("3.454000", "9.546000", "", "asf"), 6.092},
  };
  for (const auto& c : cases) {
    auto r = parseFFprobeOutput(output(kAudio, c.format), kPath);
    // The audio stream's 10 s do not stand in for the container's duration: without the latter the
    // image message is expected all the same.
    if (c.duration == 0) {
      ASSERT_FALSE(r.ok()) << c.format;
      EXPECT_EQ(r.error().message(), "duration is 0, probably an image");
    } else {
      ASSERT_TRUE(r.ok()) << c.format << ": " << r.error().message();
      EXPECT_EQ(r->format.duration, c.duration) << c.format;
      EXPECT_EQ(r->format.min_duration, std::min(c.duration, 10.0)) << c.format;  // the audio stream lasts 10 s
    }
  }
}

TEST(ProbeDerivation, WhichStreamsAreRecorded) {
  // The disposition marks this as an attached picture. Its average rate of 0/0 must not fail the
  // parse.
  const std::string cover =
      R"({"index":1,"codec_name":"mjpeg","codec_type":"video","width":600,"height":600,"r_frame_rate":"90000/1",)"
      R"("avg_frame_rate":"0/0","time_base":"1/90000","duration":"4.250000","disposition":{"attached_pic":1}})";
  const std::string subtitle =
      R"({"index":2,"codec_name":"mov_text","codec_type":"subtitle","duration":"9.000000","time_base":"1/1000"})";
  // An audio stream without a codec name is expected to be left out; kAudio alone makes up the
  // count of 1.
  const std::string nameless = R"({"index":3,"codec_type":"audio","sample_rate":"44100","duration":"10.0"})";
  auto info = parse_ok(output(kAudio + "," + cover + "," + subtitle + "," + nameless, format("0", "10.000000")));
  EXPECT_EQ(info.audioStreams.size(), 1u);
  EXPECT_TRUE(info.videoStreams.empty());  // cover art is not a video
  EXPECT_EQ(info.format.min_duration, 4.25);  // but its duration still counts
  EXPECT_EQ(info.format.start_time_code, "");

  // No streams at all.
  auto bare = parse_ok(R"({"format":{"duration":"2.0"}})");
  // The streams, format_name and start_time keys may all be absent; the duration then stands
  // uncut.
  EXPECT_TRUE(bare.audioStreams.empty());
  EXPECT_TRUE(bare.videoStreams.empty());
  EXPECT_EQ(bare.format.duration, 2.0);
}

TEST(ProbeDerivation, FrameRateAndTimeBaseFailures) {
  // The fps failure names the file, while the two time base failures below come without it.
  EXPECT_EQ(parse_err(output(video("", "25/0"), format("0", "10"))),
            "error computing fps of /media/clip.mov: division by zero");
  // The frame rate is valid here, so the failure comes from the time base, whose key is left out.
  EXPECT_EQ(parse_err(output(video("", "30/1", ""), format("0", "10"))), "invalid fraction format");
  EXPECT_EQ(parse_err(output(video("", "30/1", R"("time_base":"0/1",)"), format("0", "10"))), "division by zero");

  auto odd = parse_ok(output(video("", "24000/1001", R"("time_base":"1/1000000",)"), format("0", "10")));
  ASSERT_EQ(odd.videoStreams.size(), 1u);
  EXPECT_EQ(odd.videoStreams[0].fps, 24000.0 / 1001.0);
  EXPECT_EQ(odd.videoStreams[0].time_scale, 1000000);
  EXPECT_EQ(odd.videoStreams[0].r_frame_rate, "24000/1001");
}

TEST(ProbeDerivation, UnreadableOutput) {
  const std::string unreadable = "error unmarshaling ffprobe output";
  // Streams that would not be recorded, such as the subtitle, still have to be well formed. The
  // width case repeats a key that video() has already written, so it relies on the later value
  // being the one that counts.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"({"streams":{},"format":{"duration":"1.0"}})",
      output(kAudio, format("0", "N/A")),                                          // the prober's N/A
      output(kAudio, R"({"duration":"10.0","bit_rate":"N/A"})"),
      output(kAudio, R"({"duration":10.0})"),                                      // unquoted where text is due
      output(kAudio, R"({"duration":""})"),
      output(kAudio, R"({"duration":"10.0","size":"12.5"})"),                      // integer text with a fraction
      output(kAudio, R"({"duration":"10.0","nb_streams":"1"})"),                   // quoted where a number is due
      output(kAudio, R"({"duration":"10.0","tags":{"timecode":5}})"),
      output(R"({"index":0,"codec_type":"subtitle","duration":"N/A"})", format("0", "10")),
      output(R"({"index":0.5,"codec_type":"audio","codec_name":"aac"})", format("0", "10")),
      output(R"({"index":0,"codec_type":"audio","codec_name":"aac","sample_rate":44100})", format("0", "10")),
      output(video(R"(,"width":1.5)"), format("0", "10")),
      output(video(R"(,"side_data_list":[{"side_data_type":"Display Matrix","rotation":"90"}])"), format("0", "10")),
      output(video(R"(,"side_data_list":{})"), format("0", "10")),
      output(R"({"index":2,"codec_type":"data","tags":{"timecode":12}})", format("0", "10")),
      output("7", format("0", "10")),
  };
  for (const auto& c : cases) EXPECT_EQ(parse_err(c), unreadable) << c;

  // Missing keys and nulls leave zero values; "null" as a quoted value too.
  auto info = parse_ok(output(R"({"index":1,"codec_type":"audio","codec_name":"mp3","bit_rate":null,)"
                              R"("nb_frames":"null","profile":null})",
                              format("0", "10")));
  ASSERT_EQ(info.audioStreams.size(), 1u);
  EXPECT_EQ(info.audioStreams[0].bit_rate, 0);
  // A quoted "null" reads as zero, whereas "N/A" in a quoted number fails above.
  EXPECT_EQ(info.audioStreams[0].nb_frames, 0);
  EXPECT_EQ(info.audioStreams[0].profile, "");
}

TEST(ProbeDerivation, InvalidUtf8InTagsDoesNotSpoilTheOutput) {
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a quote follows it. The parser has to get
  // past the byte and leave the quote alone, or the JSON string would not end there.
  auto info = parse_ok(output(kAudio, format("0", "10", ",\"tags\":{\"title\":\"caf\xe9\"}")));
  EXPECT_EQ(info.format.duration, 10.0);
}

TEST(ProbePaths, ParsePathAndProberInput) {
  // The name is the base without its extension, so ".hidden" is all extension and its name is
  // empty. A dot in a folder, as in b.d, does not count. Folders are tidied as text: "/a/../x"
  // becomes "/x".
  struct Case {
    const char* path;
    const char *dir, *base, *ext, *name;
  } cases[] = {
      {"/a/b/Clip.Final.MP4", "/a/b", "Clip.Final.MP4", ".MP4", "Clip.Final"},
      {"/a/.hidden", "/a", ".hidden", ".hidden", ""},
      {"/a//b/noext", "/a/b", "noext", "", "noext"},
      {"/clip.mov", "/", "clip.mov", ".mov", "clip"},
      {"/a/b.d/file", "/a/b.d", "file", "", "file"},
      {"/a/../x/y.wav", "/x", "y.wav", ".wav", "y"},
  };
  for (const auto& c : cases) {
    parsedPath p = parsePath(c.path);
    EXPECT_EQ(p.dir, c.dir) << c.path;
    EXPECT_EQ(p.base, c.base) << c.path;
    EXPECT_EQ(p.ext, c.ext) << c.path;
    EXPECT_EQ(p.name, c.name) << c.path;
  }

  // An absolute path goes through unchanged. The others get "file:" in front, so that ffprobe
  // takes neither a leading dash for an option nor "concat:" or "http:" for a protocol.
  EXPECT_EQ(ffprobeInputArg("/tmp/-x.mp4"), "/tmp/-x.mp4");
  EXPECT_EQ(ffprobeInputArg("-i.mp4"), "file:-i.mp4");
  EXPECT_EQ(ffprobeInputArg("concat:a.mp4|b.mp4"), "file:concat:a.mp4|b.mp4");
  EXPECT_EQ(ffprobeInputArg("http://example.invalid/x.mp4"), "file:http://example.invalid/x.mp4");
  EXPECT_EQ(ffprobeInputArg("subfile,,start,0,end,9,,:/etc/passwd"), "file:subfile,,start,0,end,9,,:/etc/passwd");
  // Odd quarter turns count as rotated whatever their sign: 270 is three of them, 180 is two.
  EXPECT_TRUE(isRotated(-270));
  EXPECT_FALSE(isRotated(-180));
}
