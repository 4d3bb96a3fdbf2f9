/*
 * Pins the JSON form of the media record byte for byte and checks that reading it back gives an
 * equal record. One builder makes a populated record and one constant holds the text expected for
 * it, so the two have to change together; the round-trip, non-finite and identity tests start from
 * that builder. The other tests cover empty lists and input that must be refused. The identity
 * test also ties the format's sum to a fixed digest, so a change in key order or number printing
 * fails there too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include <nlohmann/json.hpp>

#include "service/common/media.hpp"

using namespace vellmark::common;

namespace {

// Fields left unset here matter as much as the set ones: bits_per_sample, color_space and
// contentSum appear in the expected text as 0 or "", which shows that defaults are written out.
Media sample() {
  Media m;
  m.id = "6f1c2b8e-0d3a-3c4e-9a1b-2c3d4e5f6a7b";
  AudioStream a;
  a.index = 1;
  a.codec_name = "aac";
  a.codec_type = "audio";
  a.codec_tag = "0x6134706d";
  a.r_frame_rate = "0/0";
  a.avg_frame_rate = "0/0";
  a.time_base = "1/48000";
  a.duration_ts = 480000;
  a.duration = 10;
  a.bit_rate = 128000;
  a.nb_frames = 469;
  a.sample_fmt = "fltp";
  a.sample_rate = 48000;
  a.channels = 2;
  a.channel_layout = "stereo";
  a.initial_padding = 1024;
  a.profile = "LC";
  VideoStream v;
  v.codec_name = "h264";
  v.codec_type = "video";
  v.r_frame_rate = "30000/1001";
  v.avg_frame_rate = "30000/1001";
  v.time_base = "1/90000";
  v.duration = 9.976;
  v.width = 1080;
  v.height = 1920;
  v.pix_fmt = "yuv420p";
  v.level = 40;
  v.refs = 1;
  v.inverse = true;
  v.raw_rotation = -90;
  v.time_scale = 90000;
  // This quotient has no short decimal form; the expected text holds 29.97002997002997, enough
  // digits to read back as the same double.
  v.fps = 30000.0 / 1001.0;
  // Copied only after v is complete, so the streams differ in just the four fields below. With
  // inverse false the key is missing from the second stream's text, while zero numbers such as
  // nb_frames are still written.
  VideoStream plain = v;
  plain.index = 2;
  plain.inverse = false;
  plain.raw_rotation = 180;
  plain.fps = 25;
  m.info.audioStreams = {a};
  m.info.videoStreams = {v, plain};
  m.info.format.nb_streams = 3;
  m.info.format.format_name = "mov,mp4,m4a,3gp,3g2,mj2";
  m.info.format.format_long_name = "QuickTime / MOV";
  m.info.format.start_time = 1.4;
  m.info.format.duration = 8.6;
  m.info.format.min_duration = 7.5;
  m.info.format.size = 1048576;
  m.info.format.bit_rate = 838860;
  m.info.format.probe_score = 100;
  m.info.format.start_time_code = "01:00:00:12";
  m.infoSum = std::string(64, 'a');
  m.original = File{"/media/Clip <1>.MOV", "/media", "Clip <1>.MOV", ".mov", "Clip <1>", 1048576};
  m.audioCount = 1;
  m.videoCount = 2;
  m.type = "video";
  return m;
}

const char* kSampleJSON =
    R"({"id":"6f1c2b8e-0d3a-3c4e-9a1b-2c3d4e5f6a7b","info":{"audioStreams":[{"index":1,"codec_name":"aac",)"
    R"("codec_type":"audio","codec_tag":"0x6134706d","r_frame_rate":"0/0","avg_frame_rate":"0/0",)"
    R"("time_base":"1/48000","duration_ts":480000,"duration":10,"bit_rate":128000,"nb_frames":469,)"
    R"("sample_fmt":"fltp","sample_rate":48000,"channels":2,"channel_layout":"stereo","bits_per_sample":0,)"
    R"("initial_padding":1024,"profile":"LC"}],"videoStreams":[{"index":0,"codec_name":"h264",)"
    R"("codec_type":"video","codec_tag":"","r_frame_rate":"30000/1001","avg_frame_rate":"30000/1001",)"
    R"("time_base":"1/90000","duration_ts":0,"duration":9.976,"bit_rate":0,"nb_frames":0,"width":1080,)"
    R"("height":1920,"closed_captions":0,"film_grain":0,"has_b_frames":0,"pix_fmt":"yuv420p","color_space":"",)"
    R"("level":40,"refs":1,"inverse":true,"raw_rotation":-90,"time_scale":90000,"fps":29.97002997002997},)"
    R"({"index":2,"codec_name":"h264","codec_type":"video","codec_tag":"","r_frame_rate":"30000/1001",)"
    R"("avg_frame_rate":"30000/1001","time_base":"1/90000","duration_ts":0,"duration":9.976,"bit_rate":0,)"
    R"("nb_frames":0,"width":1080,"height":1920,"closed_captions":0,"film_grain":0,"has_b_frames":0,)"
    R"("pix_fmt":"yuv420p","color_space":"","level":40,"refs":1,"raw_rotation":180,"time_scale":90000,"fps":25}],)"
    R"("format":{"nb_streams":3,"nb_programs":0,"format_name":"mov,mp4,m4a,3gp,3g2,mj2",)"
    R"("format_long_name":"QuickTime / MOV","start_time":1.4,"duration":8.6,"min_duration":7.5,"size":1048576,)"
    R"("bit_rate":838860,"probe_score":100,"start_time_code":"01:00:00:12"}},)"
    R"("infoSum":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","contentSum":"",)"
    R"("original":{"absPath":"/media/Clip \u003c1\u003e.MOV","dir":"/media","base":"Clip \u003c1\u003e.MOV",)"
    R"("ext":".mov","name":"Clip \u003c1\u003e","size":1048576},"audioCaches":[],"audioCount":1,"videoCount":2,)"
    R"("type":"video"})";

}  // namespace

TEST(MediaJSON, ExactTextAndRoundTrip) {
  Media m = sample();
  auto text = ToJSON(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kSampleJSON);

  // The second video stream has no inverse key in this text, so equality with m also shows that a
  // missing key reads as false.
  auto back = MediaFromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(*ToJSON(*back), *text);

  // Filled-in fields survive too, including awkward numbers.
  m.contentSum = "deadbeef";
  m.audioCaches = {File{"/tmp/mrv1/soundtrack-1.m4a", "/tmp/mrv1", "soundtrack-1.m4a", ".m4a", "soundtrack-1", 3}};
  // Must print as 1e-7, with no zero padding in the exponent.
  m.info.format.start_time = 1e-7;
  // The sum is not the double nearest to 0.3, so it takes 17 significant digits; printing 0.3
  // would read back as a different value and break the comparison with m.
  m.info.format.duration = 0.1 + 0.2;
  m.info.videoStreams[0].duration = 123456789.123456789;
  auto text2 = ToJSON(m);
  ASSERT_TRUE(text2.ok());
  EXPECT_NE(text2->find(R"("start_time":1e-7,"duration":0.30000000000000004)"), std::string::npos) << *text2;
  auto back2 = MediaFromJSON(*text2);
  ASSERT_TRUE(back2.ok()) << back2.error().message();
  EXPECT_EQ(*back2, m);
  EXPECT_EQ(*ToJSON(*back2), *text2);
}

TEST(MediaJSON, EmptyListsAreWrittenAsEmpty) {
  Media m;
  auto text = ToJSON(m);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("info":{"audioStreams":[],"videoStreams":[],)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("audioCaches":[])"), std::string::npos) << *text;
  // Null lists read back as empty ones.
  auto back = MediaFromJSON(R"({"id":"x","info":{"audioStreams":null},"audioCaches":null})");
  // The input also lacks videoStreams, format and the counts: absent keys are accepted, unlike
  // keys holding the wrong type.
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->id, "x");
  EXPECT_TRUE(back->audioCaches.empty());
}

TEST(MediaJSON, ReadingIsStrict) {
  // Integers are judged by how they are written as well as by value: 1e3 is a whole number but is
  // refused for its exponent, and 18446744073709551615 is 2^64 - 1, beyond int64. The nested cases
  // show that type checks reach into streams, format and caches. The last two are syntax failures,
  // one with text after the object and one without its closing brace.
  const char* bad[] = {
      R"({"audioCount":1.5})",
      R"({"audioCount":"1"})",
      R"({"audioCount":1e3})",
      R"({"audioCount":18446744073709551615})",
      R"({"id":7})",
      R"({"info":{"videoStreams":[{"inverse":"yes"}]}})",
      R"({"info":{"videoStreams":{}}})",
      R"({"info":{"format":{"duration":"8.6"}}})",
      R"({"info":[]})",
      R"({"audioCaches":[{"size":"3"}]})",
      R"([])",
      R"({"id":"x"} trailing)",
      R"({"id":"x")",
  };
  for (const char* text : bad) EXPECT_FALSE(MediaFromJSON(text).ok()) << text;
  auto r = MediaFromJSON(R"({"audioCount":1.5})");
  // The message names the JSON kind, the field and the expected type, so renaming a key changes
  // this text too.
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number into field audioCount of type int64");
}

TEST(MediaJSON, NonFiniteNumbersCannotBeWritten) {
  Media m = sample();
  // JSON has no notation for NaN, so the writer has to fail instead of emitting text that no
  // parser would accept.
  m.info.format.duration = std::nan("");
  auto text = ToJSON(m);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "json: unsupported value: NaN");
  auto id = computeId(m.info.format);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), "json: unsupported value: NaN");
  // The same encoding failure surfaces in both helpers, but computeId passes the message on as it
  // is while this one puts its own context in front.
  auto sum = computeFormat(m.info.format);
  ASSERT_FALSE(sum.ok());
  EXPECT_EQ(sum.error().message(), "failed to encode format to JSON: json: unsupported value: NaN");
}

TEST(MediaIdentity, FreshNameBasedIdsAndAStableSum) {
  Format f = sample().info.format;
  // Two calls on the same format must give different ids, so an id cannot serve to tell whether
  // two formats are equal; the sum below can.
  auto a = computeId(f);
  auto b = computeId(f);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // The fixed 3 is the UUID version for name-based ids, and [89ab] is the standard variant. The
  // regex takes lower-case hex only.
  static const std::regex kV3("^[0-9a-f]{8}-[0-9a-f]{4}-3[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(*a, kV3)) << *a;
  EXPECT_TRUE(std::regex_match(*b, kV3)) << *b;

  // SHA-256 of the format's compact JSON, which is exactly this text.
  EXPECT_EQ(*ToJSON(f),
            R"({"nb_streams":3,"nb_programs":0,"format_name":"mov,mp4,m4a,3gp,3g2,mj2",)"
            R"("format_long_name":"QuickTime / MOV","start_time":1.4,"duration":8.6,"min_duration":7.5,)"
            R"("size":1048576,"bit_rate":838860,"probe_score":100,"start_time_code":"01:00:00:12"})");
  auto sum = computeFormat(f);
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, "02d39fca645ea595cdcb80288cc859fca096ecececd89259d7c745f83d0b4fa4");
  EXPECT_EQ(*computeFormat(f), *sum);
  // Moving one field from 7.5 to 7.4 is enough to change the sum.
  f.min_duration = 7.4;
  EXPECT_NE(*computeFormat(f), *sum);
}
