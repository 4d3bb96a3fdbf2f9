/*
 * Checks how the prober's JSON is condensed into a record and how the whole command answers. The
 * ProberOutput tests hand written JSON straight to the reader, or a path to the name splitter, and
 * start no process. The ProbeStub tests put a shell script in the prober's place, which shows the
 * arguments it was given and lets failures be staged. The ProbeReal tests encode short clips with
 * the installed ffmpeg and probe them with the real ffprobe, and are skipped where either is
 * missing.
 */
#include "src/media/media.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "process/process.hpp"
#include "src/media/tests/temp_dir.hpp"

using morvane::testing::read_file;
using morvane::testing::TempDir;
using morvane::testing::write_file;
using nlohmann::json;
namespace media = morvane::media;

namespace {

// A prober output with one stream object and an ordinary container section.
std::string with_streams(const std::string& streams, const std::string& format = "") {
  // An empty `format` selects the default section of 10 s and 128000 bit/s, so a case that needs
  // the section absent has to spell out the whole text itself.
  const std::string f = format.empty() ? R"({"start_time":"0.000000","duration":"10.000000","bit_rate":"128000"})"
                                       : format;
  return R"({"streams":[)" + streams + R"(],"format":)" + f + "}";
}

// A failed read is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then gets an empty record, which is why the tests check the stream count or
// use at() before touching a stream.
media::MediaRecordInfo read_ok(const std::string& text) {
  auto r = media::read_prober_output(text);
  EXPECT_TRUE(r.info.has_value()) << r.error << "\n" << text;
  return r.info.value_or(media::MediaRecordInfo{});
}

std::string read_error(const std::string& text) {
  auto r = media::read_prober_output(text);
  EXPECT_FALSE(r.info.has_value()) << text;
  return r.error;
}

// Its 9.5 s is shorter than the default container's 10 s, so a min_duration of 9.5 can only have
// come from the stream.
const char* kAudio = R"({"index":0,"codec_type":"audio","codec_name":"aac","duration":"9.5","bit_rate":"128000",)"
                     R"("sample_fmt":"fltp","sample_rate":"48000","channels":2,"channel_layout":"stereo",)"
                     R"("bits_per_sample":0,"disposition":{"default":1}})";

}  // namespace

TEST(ProberOutput, ReadsAndCondenses) {
  // The first side data entry has no rotation, the second says -90 and the third 90. The expected
  // -90 shows that the first entry with a rotation counts, not simply the first entry or the last
  // one. The bit rate "N/A" has to read as 0 without failing the stream.
  const std::string video =
      R"({"codec_type":"video","codec_name":"h264","duration":"10.01","bit_rate":"N/A","avg_frame_rate":"30000/1001",)"
      R"("width":1920,"height":1080,"pix_fmt":"yuv420p","side_data_list":[{"side_data_type":"Display Matrix"},)"
      R"({"side_data_type":"Display Matrix","rotation":-90},{"rotation":90}]})";
  const auto info = read_ok(with_streams(std::string(kAudio) + "," + video));
  ASSERT_EQ(info.audio_streams.size(), 1u);
  ASSERT_EQ(info.video_streams.size(), 1u);
  const auto& a = info.audio_streams[0];
  EXPECT_EQ(a.codec_name, "aac");
  EXPECT_EQ(a.duration, 9.5);
  EXPECT_EQ(a.bit_rate, 128000u);
  EXPECT_EQ(a.sample_rate, 48000u);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.channel_layout, "stereo");
  const auto& v = info.video_streams[0];
  // Exact equality holds because the rate is split at the slash and divided as two doubles, just
  // as the expected value is.
  EXPECT_EQ(v.fps, 30000.0 / 1001.0);
  EXPECT_EQ(v.raw_rotation, -90);
  EXPECT_EQ(v.width, 1920u);  // never exchanged by the rotation
  EXPECT_EQ(v.height, 1080u);
  EXPECT_EQ(v.bit_rate, 0u);
  EXPECT_EQ(info.format.min_duration, 9.5);
  EXPECT_EQ(info.format.duration, 10.0);
  EXPECT_EQ(info.format.bit_rate, 128000u);
  // Whole doubles keep their ".0" while the bit rate is written as an integer. These bytes are
  // also what info_sum hashes, so their form matters beyond looks.
  EXPECT_EQ(media::format_json(info.format),
            R"({"startTime":0.0,"duration":10.0,"bitRate":128000,"minDuration":9.5,"startTimeCode":""})");
}

TEST(ProberOutput, StreamsThatAreNotRecorded) {
  // Cover art (avg_frame_rate 0/0), a data stream, a subtitle, an audio stream without codec_name.
  const auto info = read_ok(with_streams(
      std::string(kAudio) +
      R"(,{"codec_type":"video","codec_name":"mjpeg","avg_frame_rate":"0/0","duration":"0.04"},)"
      R"({"codec_type":"data","tags":{"handler_name":"x"}},{"codec_type":"subtitle","codec_name":"mov_text"},)"
      R"({"codec_type":"attachment","whatever":[1,2]},{"codec_type":"audio"})"));
  // Of six streams only the first is kept. If the cover were recorded, its 0.04 s would become the
  // minimum in place of 9.5.
  EXPECT_EQ(info.audio_streams.size(), 1u);
  EXPECT_EQ(info.video_streams.size(), 0u);
  EXPECT_EQ(info.format.min_duration, 9.5);  // the cover does not count
}

// Stream durations as containers write them. MP4, MOV, MPEG-TS, WAV and MP3 give
// every stream its duration, and the record keeps it (a tag beside it changes
// nothing); Matroska and WebM give none but a "DURATION" tag per stream, which
// the stream takes; without a usable tag it takes the container's duration.
TEST(ProberOutput, StreamDurationsOfEachContainer) {
  // `extra` is spliced in before the closing brace, so it must be empty or begin with a comma.
  const auto audio = [](const std::string& extra) {
    return R"({"codec_type":"audio","codec_name":"opus","sample_rate":"48000","channels":2)" + extra + "}";
  };
  const auto video = [](const std::string& extra) {
    return R"({"codec_type":"video","codec_name":"h264","avg_frame_rate":"30/1","width":64,"height":48)" + extra +
           "}";
  };
  // `value` is inserted as raw JSON: text has to bring its own quotes, and a bare 40 makes a tag
  // of the wrong type on purpose.
  const auto tag = [](const std::string& key, const std::string& value) {
    return R"(,"tags":{"language":"eng","HANDLER_NAME":"x",")" + key + R"(":)" + value + "}";
  };
  // 40.02 differs from the streams' own 40.0 and 39.989333, so a wrong fallback to the container
  // would show up in the result.
  const std::string container = R"({"start_time":"0.000000","duration":"40.020000","bit_rate":"880000"})";
  const std::string unknown_length = R"({"start_time":"0.000000","duration":"N/A","bit_rate":"N/A"})";
  struct Case {
    const char* name;
    std::string video, audio, format;
    double video_duration, audio_duration, min_duration;
  };
  // A tag is read as hours, minutes and seconds: "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5.
  // "40.02" lacks the colons and "00:61:00.000" has more than 59 minutes, so both fall through to
  // the container's 40.02. A numeric tag, or a tags value that is a list, is passed over in the
  // same way and does not make the output unreadable.
  const std::vector<Case> cases = {
      {"mp4: the streams' own", video(R"(,"duration":"40.000000")"), audio(R"(,"duration":"39.989333")"),
       container, 40.0, 39.989333, 39.989333},
      {"own duration beside a tag", video(R"(,"duration":"40.000000")" + tag("DURATION", R"("00:00:12.000000000")")),
       audio(R"(,"duration":"39.989333")"), container, 40.0, 39.989333, 39.989333},
      {"mkv: the tags", video(tag("DURATION", R"("00:00:40.020000000")")),
       audio(tag("DURATION", R"("00:00:40.001000000")")), container, 40.02, 40.001, 40.001},
      {"webm: N/A and tags", video(R"(,"duration":"N/A")" + tag("DURATION", R"("00:00:40.020000000")")),
       audio(R"(,"duration":"N/A")" + tag("DURATION", R"("00:00:40.020000000")")), container, 40.02, 40.02, 40.02},
      {"mkvmerge: tags named after the language", video(tag("DURATION-eng", R"("01:02:03.5")")),
       audio(tag("DURATION-eng", R"("01:02:03.480000000")")), container, 3723.5, 3723.48, 3723.48},
      {"no tags: the container's", video(""), audio(""), container, 40.02, 40.02, 40.02},
      {"one stream of each kind", video(tag("DURATION", R"("00:00:20.000000000")")),
       audio(R"(,"duration":"9.500000")"), container, 20.0, 9.5, 9.5},
      {"tags that give no length: the container's", video(tag("DURATION", R"("40.02")")),
       audio(tag("DURATION", R"("00:61:00.000")")), container, 40.02, 40.02, 40.02},
      {"a tag of another type, tags of another type", video(tag("DURATION", "40")), audio(R"(,"tags":[1])"),
       container, 40.02, 40.02, 40.02},
      {"nothing gives a length", video(""), audio(tag("DURATION", R"("N/A")")), unknown_length, 0, 0, 0},
  };
  // Both counts are asserted before index 0 is used. min_duration is the smaller of the two stream
  // durations, also when these came from tags or from the container.
  for (const Case& c : cases) {
    const auto info = read_ok(with_streams(c.video + "," + c.audio, c.format));
    ASSERT_EQ(info.video_streams.size(), 1u) << c.name;
    ASSERT_EQ(info.audio_streams.size(), 1u) << c.name;
    EXPECT_EQ(info.video_streams[0].duration, c.video_duration) << c.name;
    EXPECT_EQ(info.audio_streams[0].duration, c.audio_duration) << c.name;
    EXPECT_EQ(info.format.min_duration, c.min_duration) << c.name;
  }
  // The record as written and its sum: for streams with their own durations
  // exactly what it always was.
  const auto mp4 = read_ok(with_streams(cases[0].video + "," + cases[0].audio, container));
  EXPECT_EQ(media::format_json(mp4.format),
            R"({"startTime":0.0,"duration":40.02,"bitRate":880000,"minDuration":39.989333,"startTimeCode":""})");
  // A fixed digest guards the written form: a different key order or number spelling in
  // format_json changes it, even if the values stay equal.
  EXPECT_EQ(media::info_sum(mp4.format), "5abb9ee607ae5614af98d7e5bb7861d79932f1aca5045a617c5b28a1041d42c9");
  // The container's 40.02 stays the duration, while the minimum comes from the audio tag's 40.001.
  const auto mkv = read_ok(with_streams(cases[2].video + "," + cases[2].audio, container));
  EXPECT_EQ(media::format_json(mkv.format),
            R"({"startTime":0.0,"duration":40.02,"bitRate":880000,"minDuration":40.001,"startTimeCode":""})");
}

TEST(ProberOutput, DerivedValues) {
  struct FpsCase {
    const char* rate;
    double fps;
  };
  // "a/b" is divided and a lone number stands for itself; a zero divisor, a third part or
  // unreadable text gives 0. Each of these streams is still recorded, so an fps of 0 alone does
  // not drop a stream the way the cover art's "0/0" does.
  for (const FpsCase& c : std::vector<FpsCase>{{"30000/1001", 30000.0 / 1001.0},
                                                {"25/1", 25},
                                                {"25", 25},
                                                {"0/1", 0},
                                                {"1/0", 0},
                                                {"N/A", 0},
                                                {"1/2/3", 0},
                                                {"", 0},
                                                {"2.5/0.5", 5}}) {
    const auto info = read_ok(
        with_streams(std::string(R"({"codec_type":"video","codec_name":"h264","avg_frame_rate":")") + c.rate + "\"}"));
    ASSERT_EQ(info.video_streams.size(), 1u) << c.rate;
    EXPECT_EQ(info.video_streams[0].fps, c.fps) << c.rate;
  }
  // Absent avg_frame_rate: recorded, fps 0.
  EXPECT_EQ(read_ok(with_streams(R"({"codec_type":"video","codec_name":"h264"})")).video_streams.at(0).fps, 0);

  struct NumberCase {
    const char* bit_rate;
    const char* sample_rate;
    uint64_t bit;
    uint32_t sample;
  };
  // A leading plus is accepted, but a minus sign, a leading blank or a fraction makes the value 0.
  // The limits follow the field's width: 18446744073709551615 is the largest 64-bit value and is
  // kept, while 4294967296 is one more than 32 bits hold and becomes 0 instead of wrapping or
  // being cut to the maximum.
  for (const NumberCase& c : std::vector<NumberCase>{{"N/A", "+48000", 0, 48000},
                                                     {"+5", "-1", 5, 0},
                                                     {"18446744073709551615", "4294967296", UINT64_MAX, 0},
                                                     {"1.5", " 44100", 0, 0}}) {
    const auto info = read_ok(with_streams(std::string(R"({"codec_type":"audio","codec_name":"aac","bit_rate":")") +
                                           c.bit_rate + R"(","sample_rate":")" + c.sample_rate + "\"}"));
    EXPECT_EQ(info.audio_streams.at(0).bit_rate, c.bit) << c.bit_rate;
    EXPECT_EQ(info.audio_streams.at(0).sample_rate, c.sample) << c.sample_rate;
  }

  // An audio stream without duration lasts the container's 10 s beside one of 9.5 s.
  auto info = read_ok(with_streams(R"({"codec_type":"audio","codec_name":"aac"},)" + std::string(kAudio)));
  EXPECT_EQ(info.audio_streams.at(0).duration, 10.0);
  EXPECT_EQ(info.format.min_duration, 9.5);
  EXPECT_EQ(info.format.duration, 10.0);
  // No recorded stream: 0.
  EXPECT_EQ(read_ok(with_streams("")).format.min_duration, 0);
  // Start time: "-0.021" reads, "N/A" gives 0, absent gives 0.
  EXPECT_EQ(read_ok(with_streams("", R"({"start_time":"-0.021","duration":"1","bit_rate":"1"})")).format.start_time,
            -0.021);
  // Exponent notation is understood, so "1e3" reads as 1000.
  EXPECT_EQ(read_ok(with_streams("", R"({"start_time":"N/A","duration":"1e3","bit_rate":"1"})")).format.duration,
            1000);
  // The duration key must be present, yet its text may be unreadable: "x" gives 0, whereas leaving
  // the key out is an error, as UnreadableOutputs checks. A null start_time counts as absent.
  EXPECT_EQ(read_ok(with_streams("", R"({"start_time":null,"duration":"x","bit_rate":"1"})")).format.duration, 0);
}

TEST(ProberOutput, StartTimeCode) {
  struct Case {
    std::string data_code;    // empty: no data stream tag
    std::string format_code;  // empty: no container tag
    std::string expected;
  };
  // A data stream's code goes before the container's, and an all-zero code is written as empty. In
  // the first case the zeros of the data stream still win, so the container's 10:00:00:00 is not
  // used as a substitute. "::" contains no zeros at all and is kept as it is.
  const std::vector<Case> cases = {
      {"00:00:00:00", "10:00:00:00", ""},
      {"01:00:00;00", "", "01:00:00;00"},
      {"", "10:00:00:00", "10:00:00:00"},
      {"", "00:00:00;00", ""},
      {"::", "", "::"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // The first data stream has no tag and must be passed over; the one holding 23:00:00:00 comes
    // last and must lose to the code before it.
    std::string streams = R"({"codec_type":"data"})";
    if (!c.data_code.empty()) streams += R"(,{"codec_type":"data","tags":{"timecode":")" + c.data_code + "\"}}";
    streams += R"(,{"codec_type":"data","tags":{"timecode":"23:00:00:00"}})";
    // Replaces everything built so far, including the 23:00:00:00 stream, so that no data stream
    // offers a code and the container's tag is reached.
    if (c.data_code.empty()) streams = R"({"codec_type":"data","tags":{}})";
    std::string format = R"({"duration":"1","bit_rate":"1")";
    if (!c.format_code.empty()) format += R"(,"tags":{"timecode":")" + c.format_code + "\"}";
    format += "}";
    EXPECT_EQ(read_ok(with_streams(streams, format)).format.start_time_code, c.expected)
        << c.data_code << " / " << c.format_code;
  }
}

TEST(ProberOutput, UnreadableOutputs) {
  struct Case {
    std::string text;
    std::string expected;  // text the message contains
  };
  // Types are strict: a quoted width, 1920.0 for an integer and a bare number for a textual
  // duration are all refused. Numbers must also fit their fields, so 256 channels exceed the 8-bit
  // maximum of 255 and a rotation of 40000 exceeds the 16-bit maximum of 32767. A key that is read
  // may not occur twice, and nothing but white space may follow the closing brace.
  const std::vector<Case> cases = {
      {"", "JSON error: "},
      {R"({"streams":[]})", "missing field `format`"},
      {R"({"format":{"duration":"1","bit_rate":"1"}})", "missing field `streams`"},
      {with_streams("", R"({"duration":"1"})"), "missing field `bit_rate`"},
      {with_streams("", R"({"bit_rate":"1"})"), "missing field `duration`"},
      {with_streams(R"({"codec_name":"aac"})"), "missing field `codec_type`"},
      {with_streams(R"({"codec_type":"video","codec_name":"h264","width":"1920"})"), "invalid type"},
      {with_streams(R"({"codec_type":"video","codec_name":"h264","width":1920.0})"), "invalid type"},
      {with_streams(R"({"codec_type":"audio","codec_name":"aac","duration":9.5})"), "invalid type"},
      {with_streams(R"({"codec_type":"audio","codec_name":"aac","channels":256})"), "invalid value"},
      {with_streams(R"({"codec_type":"audio","codec_name":"aac","channels":-1})"), "invalid value"},
      {with_streams(R"({"codec_type":"audio","codec_name":"aac","sample_fmt":null})"), "invalid type: null"},
      {with_streams(R"({"codec_type":"video","codec_name":"h264","side_data_list":[{"rotation":40000}]})"),
       "invalid value"},
      {with_streams(R"({"codec_type":7})"), "invalid type"},
      {with_streams(R"({"codec_type":"audio","codec_name":"aac","codec_name":"mp3"})"), "duplicate field `codec_name`"},
      {R"({"streams":[],"format":{"duration":"1","bit_rate":"1","duration":"2"}})", "duplicate field `duration`"},
      {R"({"streams":[],"streams":[],"format":{"duration":"1","bit_rate":"1"}})", "duplicate field `streams`"},
      {with_streams(R"({"codec_type":"data","tags":{"timecode":"1","timecode":"2"}})"), "duplicate field `timecode`"},
      {with_streams("") + "x", "JSON error: "},
      {R"([1,2])", "invalid type"},
  };
  for (const Case& c : cases) {
    // rfind with start position 0 can match only at the very beginning, which makes it a prefix
    // test. The same idiom is used for the error texts further down.
    const std::string err = read_error(c.text);
    EXPECT_EQ(err.rfind("JSON error: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.expected), std::string::npos) << c.text << "\n  -> " << err;
  }
  // White space may follow; keys nobody reads may repeat inside skipped values.
  read_ok(with_streams("") + " \n\t\r");
  // The repeated "x" sits in a stream that is not recorded, and in the next two reads repeated
  // keys sit in places the reader skips. The duplicate check therefore applies only to keys it
  // actually uses.
  read_ok(with_streams(R"({"codec_type":"subtitle","x":1,"x":2},)" + std::string(kAudio)));
  read_ok(with_streams(R"({"codec_type":"audio","codec_name":"aac","tags":{"a":"1","a":"2"}})"));
  read_ok(with_streams(R"({"codec_type":"audio","codec_name":"aac","x":1,"x":1})", R"({"duration":"1","bit_rate":"1","y":1,"y":2})"));
  // Optional keys given as null read as absent.
  const auto info = read_ok(with_streams(
      R"({"codec_type":"audio","codec_name":null,"duration":null},{"codec_type":"video","codec_name":"h264","side_data_list":null})"));
  // The null codec_name counts as missing, so the audio stream is dropped as if it had no codec at
  // all, while a null side_data_list leaves the video stream in place.
  EXPECT_EQ(info.audio_streams.size(), 0u);
  EXPECT_EQ(info.video_streams.size(), 1u);
}

TEST(ProberOutput, FileNameParts) {
  struct Case {
    const char* path;
    const char* base;
    const char* ext;
    const char* name;
  };
  // The extension starts at the last dot, but a dot that opens the name does not start one:
  // ".profile" has none and ".profile.JPG" has ".jpg". A trailing dot gives the extension ".".
  // Lower-casing touches only ext and reaches beyond ASCII, as É becomes é. A closing slash is
  // ignored, and a path ending in ".." has no last element, so all parts are empty.
  const std::vector<Case> cases = {
      {"/m/Clip.Final.MOV", "Clip.Final.MOV", ".mov", "Clip.Final"},
      {"/m/.profile.JPG", ".profile.JPG", ".jpg", ".profile"},
      {"/m/.profile", ".profile", "", ".profile"},
      {"/m/file.", "file.", ".", "file"},
      {"/m/noext", "noext", "", "noext"},
      {"/m/dir/", "dir", "", "dir"},
      {"/m/ÄÖ.ÉPREUVE", "ÄÖ.ÉPREUVE", ".épreuve", "ÄÖ"},
      {"/", "", "", ""},
      {"/m/..", "", "", ""},
  };
  for (const Case& c : cases) {
    const auto f = media::split_file_name(c.path);
    EXPECT_EQ(f.base, c.base) << c.path;
    EXPECT_EQ(f.ext, c.ext) << c.path;
    EXPECT_EQ(f.name, c.name) << c.path;
  }
}

// Every test gets a fresh fixture and so its own folder. The stub writes args.txt only when it
// runs, so tests that expect a refusal read an empty args.txt as proof that no prober was started.
class ProbeStub : public ::testing::Test {
 protected:
  // An "ffprobe" that records its arguments and answers with the given output.
  void stub(const std::string& out, const std::string& err, int code) {
    // Both outputs go through files that the script prints with cat, so the JSON's quotes never
    // have to be escaped for the shell.
    write_file(dir / "out.txt", out);
    write_file(dir / "err.txt", err);
    // printf repeats its format for each argument, which puts one argument on each line and keeps
    // their borders visible. The order is arguments, standard output, standard error, then the
    // exit status, so even a failing run leaves its arguments behind.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args.txt") + "'\ncat '" +
                               (dir / "out.txt") + "'\ncat '" + (dir / "err.txt") + "' >&2\nexit " +
                               std::to_string(code) + "\n";
    write_file(dir / "bin/ffprobe", script);
    ::chmod((dir / "bin/ffprobe").c_str(), 0755);
  }

  TempDir dir;
};

TEST_F(ProbeStub, PassesExactArgumentsAndReadsTheRecord) {
  write_file(dir / "media/take1.MOV", std::string(1234, 'x'));
  // The command is given a link whose name and extension differ from its target's, so the test can
  // tell which of the two each field describes.
  ASSERT_EQ(::symlink((dir / "media/take1.MOV").c_str(), (dir / "clip.mp4").c_str()), 0);
  stub(with_streams(kAudio), "", 0);
  const auto a = media::probe_media(dir / "clip.mp4", dir / "bin");
  ASSERT_TRUE(a.ok) << a.text;
  // The prober receives the path as it was given, not the resolved one, and as the last argument.
  EXPECT_EQ(read_file(dir / "args.txt"),
            "-v\nerror\n-hide_banner\n-print_format\njson\n-show_format\n-show_streams\n" + (dir / "clip.mp4") + "\n");
  const json j = json::parse(a.text);
  // path and size describe the target, take1.MOV with its 1234 bytes; base, ext and name come from
  // the link that was passed in.
  EXPECT_EQ(j["original"], json::parse(R"({"path":")" + (dir / "media/take1.MOV") +
                                       R"(","base":"clip.mp4","ext":".mp4","name":"clip","size":1234})"));
  EXPECT_EQ(j["type"], "audio");
  EXPECT_EQ(j["audioCount"], 1);
  EXPECT_EQ(j["videoCount"], 0);
  // The record as written: key order and number forms.
  const std::string expected_info =
      R"({"audioStreams":[{"codecName":"aac","duration":9.5,"bitRate":128000,"sampleFmt":"fltp","sampleRate":48000,)"
      R"("channels":2,"channelLayout":"stereo","bitsPerSample":0}],"videoStreams":[],"format":{"startTime":0.0,)"
      R"("duration":10.0,"bitRate":128000,"minDuration":9.5,"startTimeCode":""}})";
  // Compared as text, because parsing would hide the key order and the difference between 10.0 and
  // 10.
  EXPECT_EQ(a.text.rfind("{\"info\":" + expected_info + ",\"infoSum\":\"", 0), 0u) << a.text;
  // infoSum is the SHA-256 of the written format record.
  write_file(dir / "format.json", expected_info.substr(expected_info.find("\"format\":") + 9,
                                                       expected_info.size() - expected_info.find("\"format\":") - 10));
  // The file written above holds just the format object: the cut begins 9 characters on, after the
  // quoted key and its colon, and leaves out the last brace, which closes info. sha256sum prints
  // the 64 hex digits first and the file name after them, so the digest is checked by a separate
  // program.
  const auto sum = process::run({.argv = {"sha256sum", dir / "format.json"}});
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(j["infoSum"], sum.out.substr(0, 64));
  // A second probe of the unchanged file must give the same bytes, so nothing in the answer may
  // depend on the time or the run.
  const auto b = media::probe_media(dir / "clip.mp4", dir / "bin");
  EXPECT_EQ(a.text, b.text);
}

TEST_F(ProbeStub, Failures) {
  write_file(dir / "f.mp4", "x");
  // The output is a valid record, but exit status 1 takes precedence over it. The stub's second
  // line has no line end, while the expected text does: the message ends each line of the error
  // output with one.
  stub(with_streams(kAudio), "first line\nsecond line", 1);
  EXPECT_EQ(media::probe_media(dir / "f.mp4", dir / "bin").text,
            "ffprobe execution failed: first line\nsecond line\n");
  stub("", "", 3);
  // A prober that fails silently leaves only the prefix, without a made-up reason.
  EXPECT_EQ(media::probe_media(dir / "f.mp4", dir / "bin").text, "ffprobe execution failed: ");
  stub("not json", "", 0);
  EXPECT_EQ(media::probe_media(dir / "f.mp4", dir / "bin").text.rfind("JSON error: ", 0), 0u);
  stub(with_streams("", R"({"duration":"1"})"), "", 0);
  EXPECT_NE(media::probe_media(dir / "f.mp4", dir / "bin").text.find("missing field `bit_rate`"), std::string::npos);
  // The prober succeeded but the file is gone: an IO error.
  stub(with_streams(kAudio), "", 0);
  // The stub never opens its argument and so succeeds for a missing file; the command notices only
  // when it looks at the file itself. With the real prober the same situation ends as an execution
  // failure, as the last part of AudioWithCoverArtAndMissingFile shows.
  EXPECT_EQ(media::probe_media(dir / "gone.mp4", dir / "bin").text,
            "IO error: No such file or directory (os error 2): " + (dir / "gone.mp4"));
  // No prober at all.
  const auto missing = media::probe_media(dir / "f.mp4", dir / "nowhere");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text.rfind("ffprobe execution failed: ", 0), 0u) << missing.text;
}

TEST_F(ProbeStub, OnlyAbsolutePathsReachTheProber) {
  stub(with_streams(kAudio), "", 0);
  // ffprobe would take "-version" as an option and "http:" or "pipe:" as a protocol to open.
  // Requiring a leading slash keeps all of these from being passed on as arguments.
  for (const std::string p : {"-version", "http://example.com/a.mp4", "relative/a.mp4", "", "pipe:0"}) {
    const auto a = media::probe_media(p, dir / "bin");
    EXPECT_FALSE(a.ok) << p;
    EXPECT_EQ(a.text.rfind("IO error: ", 0), 0u) << a.text;
  }
  // The explicit length keeps the NUL inside the string. As a C argument the path would end at
  // "/a" and name a different file from the one asked for.
  EXPECT_FALSE(media::probe_media(std::string("/a\0b", 4), dir / "bin").ok);
  EXPECT_EQ(read_file(dir / "args.txt"), "");  // never started
}

TEST_F(ProbeStub, OnlyRegularFilesReachTheProber) {
  stub(with_streams(kAudio), "", 0);
  // Opening a pipe for reading waits until somebody writes, so a prober started on it could hang.
  // The check has to come before the start.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  ::mkdir((dir / "folder.mp4").c_str(), 0700);
  ASSERT_EQ(::symlink((dir / "pipe.mp4").c_str(), (dir / "link.mp4").c_str()), 0);
  // The link leads to the pipe, so the check must look at what a link points to. The message still
  // names the path as given.
  for (const std::string name : {"pipe.mp4", "folder.mp4", "link.mp4"}) {
    const auto a = media::probe_media(dir / name, dir / "bin");
    EXPECT_EQ(a.text, "IO error: not a regular file: " + (dir / name)) << name;
  }
  EXPECT_EQ(read_file(dir / "args.txt"), "");  // never started
}

TEST_F(ProbeStub, CallsRunSideBySide) {
  write_file(dir / "f.mp4", "x");
  stub(with_streams(kAudio), "", 0);
  const auto expected = media::probe_media(dir / "f.mp4", dir / "bin");
  // Asserted before the first thread exists: leaving the test early with unjoined threads would
  // end the whole program.
  ASSERT_TRUE(expected.ok) << expected.text;
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 6; ++i) {
    // The lambdas share `expected`, `same` and the folder by reference, which holds because all
    // threads are joined before these go out of scope. The counter is atomic since several threads
    // may raise it at once.
    threads.emplace_back([&] {
      if (media::probe_media(dir / "f.mp4", dir / "bin").text == expected.text) ++same;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, 6);
}

class ProbeReal : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running.
  void SetUp() override {
    if (process::find_program("ffmpeg").empty() || process::find_program("ffprobe").empty()) {
      GTEST_SKIP() << "ffmpeg is not installed";
    }
    ::mkdir((dir / "bin").c_str(), 0755);
    // probe_media looks for "ffprobe" in the folder it is given, so the installed program is
    // linked into the test's own bin folder.
    ASSERT_EQ(::symlink(process::find_program("ffprobe").c_str(), (dir / "bin/ffprobe").c_str()), 0);
  }

  // ASSERT needs a void function and leaves only this helper. After a failed encode the test
  // itself goes on and fails again at its own checks.
  void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error"});
    args.push_back("-y");
    const auto r = process::run({.argv = args});
    ASSERT_TRUE(r.ok()) << r.err;
  }

  TempDir dir;
};

TEST_F(ProbeReal, VideoWithAudio) {
  const std::string out = dir / "clip.mp4";
  // Picture and tone are generated by ffmpeg's lavfi sources, so no media files have to be kept
  // with the tests. Both picture sides are even, which yuv420p needs because it halves the colour
  // planes.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
          "aac", "-shortest", out});
  const auto a = media::probe_media(out, dir / "bin");
  ASSERT_TRUE(a.ok) << a.text;
  const json j = json::parse(a.text);
  EXPECT_EQ(j["type"], "video");
  EXPECT_EQ(j["videoCount"], 1);
  EXPECT_EQ(j["audioCount"], 1);
  const json& v = j["info"]["videoStreams"][0];
  EXPECT_EQ(v["codecName"], "h264");
  EXPECT_EQ(v["width"], 64);
  EXPECT_EQ(v["height"], 48);
  EXPECT_EQ(v["fps"], 25.0);
  EXPECT_EQ(v["pixFmt"], "yuv420p");
  EXPECT_EQ(j["info"]["audioStreams"][0]["sampleRate"], 44100);
  const json& f = j["info"]["format"];
  EXPECT_GT(f["duration"].get<double>(), 0.9);
  EXPECT_GT(f["minDuration"].get<double>(), 0.9);
  // The shortest stream should not outlast the container; the 0.1 s allows for small differences
  // between the two lengths.
  EXPECT_LE(f["minDuration"].get<double>(), f["duration"].get<double>() + 0.1);
  EXPECT_EQ(j["original"]["size"], std::filesystem::file_size(out));
}

TEST_F(ProbeReal, AudioWithCoverArtAndMissingFile) {
  ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=32x32:duration=0.1", "-frames:v", "1", dir / "cover.png"});
  const std::string out = dir / "song.m4a";
  // The attached_pic disposition marks the picture as cover art. Without it the file would have an
  // ordinary video stream, and the counts below would not test the exclusion.
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-i", dir / "cover.png", "-map", "0", "-map", "1",
          "-c:a", "aac", "-c:v", "mjpeg", "-disposition:v:0", "attached_pic", out});
  const auto a = media::probe_media(out, dir / "bin");
  ASSERT_TRUE(a.ok) << a.text;
  const json j = json::parse(a.text);
  EXPECT_EQ(j["videoCount"], 0);
  EXPECT_EQ(j["type"], "audio");
  EXPECT_EQ(j["original"]["ext"], ".m4a");

  // The real prober fails on the missing file before the command examines it, so the system's
  // message arrives inside the prober's error text and not as an "IO error".
  const auto missing = media::probe_media(dir / "missing.mp4", dir / "bin");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text.rfind("ffprobe execution failed: ", 0), 0u) << missing.text;
  EXPECT_NE(missing.text.find("No such file or directory"), std::string::npos) << missing.text;
}

// Sources as recorders and cameras write them (the encoding is the table's
// column). Where the prober gives a stream its duration (MP4, MOV, MPEG-TS,
// WAV, MP3) the record keeps exactly that value; Matroska and WebM give none
// and the stream takes its "DURATION" tag, so the recording lasts its length.
TEST_F(ProbeReal, StreamLengthsOfEachContainer) {
  // Both values repeat what the generated sources below are told, duration=2 and rate=30, and have
  // to change together with them.
  constexpr double kSeconds = 2;
  constexpr double kFrame = 1.0 / 30;
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"};
  struct Case {
    std::string file;
    bool video;
    std::vector<std::string> encoding;
    bool tagged;  // the container writes the stream lengths as tags
  };
  // The first list is taken by value and returned extended, so h264 can be reused for several
  // cases without growing.
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"clip.mp4", true, with(h264, {"-c:a", "aac"}), false},
      {"camera.mov", true, with(h264, {"-c:a", "aac"}), false},
      {"camera.ts", true, with(h264, {"-c:a", "aac", "-output_ts_offset", "10"}), false},
      {"voice.wav", false, {"-c:a", "pcm_s16le"}, false},
      {"voice.mp3", false, {"-c:a", "libmp3lame"}, false},
      {"screen.mkv", true, with(h264, {"-c:a", "libopus"}), true},
      {"screen.webm", true, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"}, true},
      {"call.webm", true, {"-c:v", "libvpx", "-deadline", "realtime", "-c:a", "libvorbis"}, true},
  };
  // The encoders run at the same time to save waiting. If a later ASSERT leaves the test, the
  // destructors of the remaining futures wait for their encoders, so none is still writing when
  // the fixture's folder goes away.
  std::vector<std::future<process::Result>> made;
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
    if (c.video) argv = with(argv, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:duration=2"});
    argv = with(argv, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2"});
    argv = with(argv, c.encoding);
    argv = with(argv, {"-y", dir / c.file});
    // argv is captured by value because the loop's own vector is gone before the encoder may have
    // started.
    made.push_back(std::async(std::launch::async, [argv] { return process::run({.argv = argv}); }));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto r = made[i].get();
    ASSERT_TRUE(r.ok()) << cases[i].file << ": " << r.err;
  }

  for (const Case& c : cases) {
    const std::string path = dir / c.file;
    const auto a = media::probe_media(path, dir / "bin");
    ASSERT_TRUE(a.ok) << c.file << ": " << a.text;
    const json j = json::parse(a.text);
    // A separate ffprobe run on the same file supplies the reference, so the expected lengths are
    // not tied to particular encoder versions.
    const auto raw_run = process::run(
        {.argv = {"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path}});
    ASSERT_TRUE(raw_run.ok()) << raw_run.err;
    const json raw = json::parse(raw_run.out);

    // What each stream should last: the prober's duration, else its tag.
    std::vector<double> audio, video;
    for (const json& s : raw["streams"]) {
      const std::string kind = s.value("codec_type", "");
      if (kind != "audio" && kind != "video") continue;
      // Checks the table's own assumption: a stream has a duration exactly when its container is
      // not marked as tagged. If that stopped being true, the comparison below would be testing
      // the wrong source.
      EXPECT_EQ(s.contains("duration"), !c.tagged) << c.file << ": " << s.dump();
      double expected = 0;
      if (s.contains("duration")) {
        expected = std::strtod(s["duration"].get<std::string>().c_str(), nullptr);
      } else {
        int h = 0, m = 0;
        double sec = 0;
        ASSERT_EQ(std::sscanf(s["tags"]["DURATION"].get<std::string>().c_str(), "%d:%d:%lf", &h, &m, &sec), 3)
            << c.file;
        // A tag of "00:00:02.007000000", for instance, gives 0 + 0 + 2.007 seconds.
        expected = h * 3600 + m * 60 + sec;
      }
      (kind == "audio" ? audio : video).push_back(expected);
    }
    // Streams were sorted by kind in the prober's order, which the record must keep for index k to
    // mean the same stream on both sides. The sizes are asserted first so that the loops stay
    // within bounds.
    ASSERT_EQ(j["info"]["audioStreams"].size(), audio.size()) << c.file;
    ASSERT_EQ(j["info"]["videoStreams"].size(), video.size()) << c.file;
    ASSERT_EQ(video.size(), c.video ? 1u : 0u) << c.file;
    // Starting from infinity lets the first stream's length replace it, whatever that length is.
    double shortest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < audio.size(); ++k) {
      EXPECT_EQ(j["info"]["audioStreams"][k]["duration"].get<double>(), audio[k]) << c.file;
      shortest = std::min(shortest, audio[k]);
    }
    for (size_t k = 0; k < video.size(); ++k) {
      EXPECT_EQ(j["info"]["videoStreams"][k]["duration"].get<double>(), video[k]) << c.file;
      shortest = std::min(shortest, video[k]);
    }
    const json& f = j["info"]["format"];
    EXPECT_EQ(f["minDuration"].get<double>(), shortest) << c.file;
    EXPECT_EQ(f["duration"].get<double>(), std::strtod(raw["format"]["duration"].get<std::string>().c_str(), nullptr))
        << c.file;
    EXPECT_GT(shortest, 0) << c.file;
    // Only the tagged containers are held to the nominal 2 s, within one frame of about 0.033 s.
    // For the others the exact match with the prober's value is the requirement.
    if (c.tagged) {
      EXPECT_NEAR(shortest, kSeconds, kFrame) << c.file;
    }
    // The sum is the one of the format record as written.
    media::MediaRecordFormat written;
    // The record is rebuilt from the answer's parsed JSON and hashed again. The sums agree only if
    // each double was written with enough digits to read back as the same value.
    written.start_time = f["startTime"].get<double>();
    written.duration = f["duration"].get<double>();
    written.bit_rate = f["bitRate"].get<uint64_t>();
    written.min_duration = f["minDuration"].get<double>();
    written.start_time_code = f["startTimeCode"].get<std::string>();
    EXPECT_EQ(j["infoSum"], media::info_sum(written)) << c.file;
  }
}
