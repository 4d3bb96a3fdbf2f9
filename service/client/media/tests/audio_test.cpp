// Audio copies per stream and waveform data, on small generated media, with
// our waveform program and with stand-ins for it.
#include "service/client/media/audio.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "process/process.hpp"
#include "tests/support/vellmark_test.hpp"
#include "service/common/probe.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using common::Media;
using Args = std::vector<std::string>;

namespace {

std::string g_dir;

std::string p(const std::string& rel) { return g_dir + "/" + rel; }
std::string run_dir() { return p("run"); }

// Makes a small medium; a failure fails the test.
void ffmpeg(const std::vector<std::string>& args) { vmtest::MakeWithFfmpeg(args); }

std::string read(const std::string& path) { return vmtest::ReadFile(path); }

Media probe(const std::string& path) {
  auto m = common::CreateMedia(path);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return m.ok() ? m.value() : Media{};
}

std::vector<std::string> run_files(const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(run_dir())) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// The peak frequency of a mono or stereo audio file, from its zero crossings.
double zero_crossing_rate(const std::string& path) {
  auto r = process::run({.argv = {"ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-f", "s16le", "-acodec",
                                  "pcm_s16le", "-ar", "48000", "-"}});
  EXPECT_TRUE(r.ok()) << r.err;
  size_t n = r.out.size() / 2;
  if (n < 2) return 0;
  int crossings = 0;
  int16_t prev = 0;
  for (size_t i = 0; i < n; ++i) {
    int16_t s;
    std::memcpy(&s, r.out.data() + 2 * i, 2);
    if (i > 0 && ((prev < 0) != (s < 0))) ++crossings;
    prev = s;
  }
  return crossings / 2.0 / (n / 48000.0);
}

void write_script(const std::string& path, const std::string& body) {
  std::ofstream f(path);
  f << "#!/bin/sh\n" << body;
  f.close();
  stdfs::permissions(path, stdfs::perms::owner_all);
}

std::string waveform_program() {
  const char* build = std::getenv("MORVANE_BUILD_DIR");
  std::string path = std::string(build ? build : ".") + "/audiowaveform";
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

int32_t le32(const std::string& data, size_t at) {
  int32_t v = 0;
  if (at + 4 <= data.size()) std::memcpy(&v, data.data() + at, 4);
  return v;
}

class AudioCopies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (stdfs::temp_directory_path() / "audio-copies-XXXXXX").string();
    g_dir = ::mkdtemp(tmpl.data());
    stdfs::create_directories(run_dir());
    ::setenv("tempDirPath", run_dir().c_str(), 1);
    ::setenv("ffprobePath", "ffprobe", 1);
    ::setenv("ffmpegPath", "ffmpeg", 1);
    // Two soundtracks of different pitch and length behind one video stream.
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=300:duration=2:sample_rate=48000", "-f", "lavfi", "-i",
            "sine=frequency=2000:duration=1:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-map", "2:a", "-c:v",
            "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", p("two.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:duration=1.5:sample_rate=44100", "-c:a", "aac", p("talk.m4a")});
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=500:duration=1:sample_rate=8000", "-c:a", "pcm_s16le",
            p("tone.wav")});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    stdfs::remove_all(g_dir, ec);
  }
  void SetUp() override {
    for (auto& e : stdfs::directory_iterator(run_dir())) stdfs::remove_all(e.path());
    ::setenv("ffmpegPath", "ffmpeg", 1);
    ::setenv("hasAudioWaveform", "true", 1);
    std::string prog = waveform_program();
    ::setenv("audioWaveformPath", prog.c_str(), 1);
  }
};

}  // namespace

TEST_F(AudioCopies, OneCopyPerStreamInStreamOrder) {
  const Media two = probe(p("two.mp4"));
  ASSERT_EQ(two.info.audioStreams.size(), 2u);
  std::vector<double> seconds;
  auto copies = media::ExtractAudio(two, [&](double s) { seconds.push_back(s); });
  ASSERT_TRUE(copies.ok()) << copies.error().message();
  ASSERT_EQ(copies->size(), 2u);
  for (const auto& c : copies.value()) {
    EXPECT_EQ(stdfs::path(c).parent_path(), stdfs::path(run_dir()));
    EXPECT_EQ(stdfs::path(c).filename().string().rfind("soundtrack-", 0), 0u) << c;
    EXPECT_EQ(stdfs::path(c).extension(), ".m4a");
  }
  // Copy k holds stream k: its own length and pitch.
  Media first = probe(copies->at(0)), second = probe(copies->at(1));
  EXPECT_NEAR(first.info.format.duration, 2.0, 0.1);
  EXPECT_NEAR(second.info.format.duration, 1.0, 0.1);
  EXPECT_EQ(first.videoCount, 0);
  EXPECT_NEAR(zero_crossing_rate(copies->at(0)), 300, 30);
  EXPECT_NEAR(zero_crossing_rate(copies->at(1)), 2000, 100);
  // Seconds written, each run from its own start.
  ASSERT_FALSE(seconds.empty());
  for (double s : seconds) EXPECT_LE(s, 2.1);

  Media none = two;
  none.info.audioStreams.clear();
  auto refused = media::ExtractAudio(none, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "no audio streams found in the media");
  EXPECT_EQ(run_files("").size(), 2u);
}

TEST_F(AudioCopies, WaveDataWithOurProgram) {
  if (waveform_program().empty()) GTEST_SKIP() << "the waveform program is not built";
  auto copies = media::ExtractAudio(probe(p("talk.m4a")), nullptr);
  ASSERT_TRUE(copies.ok());
  const std::string copy = copies->at(0);
  std::vector<double> reports;
  auto dat = media::CreateWaveData(copy, "/not/read", [&](double f) { reports.push_back(f); });
  ASSERT_TRUE(dat.ok()) << dat.error().message();
  EXPECT_EQ(dat.value(), media::waveDataPath(run_dir(), copy));
  EXPECT_EQ(stdfs::path(dat.value()).stem(), stdfs::path(copy).stem());

  const std::string data = read(dat.value());
  ASSERT_GE(data.size(), 20u);
  EXPECT_EQ(le32(data, 0), 1);       // version
  EXPECT_EQ(le32(data, 4) & 1, 1);   // 8-bit values
  EXPECT_EQ(le32(data, 8), 44100);   // sample rate
  EXPECT_EQ(le32(data, 12), 256);    // samples per point
  const int32_t length = le32(data, 16);
  EXPECT_NEAR(length, 1.5 * 44100 / 256, 8);
  EXPECT_EQ(data.size(), 20u + 2u * static_cast<size_t>(length));

  // The AAC copy went through a PCM copy (0 to 0.5), then the program (0.5 to 1).
  ASSERT_FALSE(reports.empty());
  for (double f : reports) {
    EXPECT_GE(f, 0);
    EXPECT_LE(f, 1);
  }
  EXPECT_GT(reports.back(), 0.5);
  EXPECT_TRUE(run_files("soundtrack-for-waveform-").empty());
}

TEST_F(AudioCopies, PCMInputGoesStraightToTheProgram) {
  if (waveform_program().empty()) GTEST_SKIP() << "the waveform program is not built";
  // No conversion may run: ffmpeg is unavailable here.
  ::setenv("ffmpegPath", "/bin/false", 1);
  const std::string wav = run_dir() + "/tone.wav";
  stdfs::copy_file(p("tone.wav"), wav);
  std::vector<double> reports;
  auto dat = media::CreateWaveData(wav, run_dir(), [&](double f) { reports.push_back(f); });
  ASSERT_TRUE(dat.ok()) << dat.error().message();
  EXPECT_EQ(dat.value(), run_dir() + "/tone.dat");
  ASSERT_FALSE(reports.empty());
  EXPECT_GE(reports.front(), 0.5);
  EXPECT_EQ(le32(read(dat.value()), 8), 8000);
  EXPECT_TRUE(run_files("soundtrack-for-waveform-").empty());
}

TEST_F(AudioCopies, WaveDataRefusalsAndFailures) {
  const std::string wav = run_dir() + "/tone.wav";
  stdfs::copy_file(p("tone.wav"), wav);

  // Without the program at start: refused, nothing made.
  ::setenv("hasAudioWaveform", "false", 1);
  auto r = media::CreateWaveData(wav, run_dir(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "waveform data generation is not supported on macOS without audiowaveform");
  EXPECT_FALSE(stdfs::exists(run_dir() + "/tone.dat"));
  ::setenv("hasAudioWaveform", "true", 1);

  // A failing program: its failure, the ".dat" stays, no intermediate wav stays.
  write_script(p("failing"), "printf 'Done: 10%%\\r'\nexit 3\n");
  ::setenv("audioWaveformPath", p("failing").c_str(), 1);
  std::vector<double> reports;
  const std::string m4a = run_dir() + "/talk.m4a";
  stdfs::copy_file(p("talk.m4a"), m4a);
  r = media::CreateWaveData(m4a, run_dir(), [&](double f) { reports.push_back(f); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exit status 3");
  EXPECT_TRUE(stdfs::exists(run_dir() + "/talk.dat"));
  EXPECT_TRUE(run_files("soundtrack-for-waveform-").empty());
  // One pass of decoding into the program: its progress and the program's own, rising only.
  ASSERT_FALSE(reports.empty());
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_TRUE(reports[i] >= 0 && reports[i] <= 1) << reports[i];
    if (i > 0) {
      EXPECT_GT(reports[i], reports[i - 1]);
    }
  }

  // Decoding that fails half way: ffmpeg's failure, and the data of the part that
  // reached the program does not stay (the ".dat" is empty, as before any data).
  write_script(p("half-ffmpeg"),
               "printf 'RIFF\\377\\377\\377\\377WAVEfmt \\020\\0\\0\\0\\1\\0\\1\\0\\100\\037\\0\\0"
               "\\200\\076\\0\\0\\2\\0\\020\\0data\\377\\377\\377\\377'\n"
               "head -c 4000 /dev/zero\n"
               "echo 'Invalid data found when processing input' >&2\nexit 1\n");
  ::setenv("ffmpegPath", p("half-ffmpeg").c_str(), 1);
  if (!waveform_program().empty()) {
    ::setenv("audioWaveformPath", waveform_program().c_str(), 1);
    r = media::CreateWaveData(m4a, run_dir(), nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("ffmpeg failed with code: 1"), std::string::npos) << r.error().message();
    ASSERT_TRUE(stdfs::exists(run_dir() + "/talk.dat"));
    EXPECT_EQ(stdfs::file_size(run_dir() + "/talk.dat"), 0u);
  }
  ::setenv("ffmpegPath", "ffmpeg", 1);

  // No program setting.
  ::setenv("audioWaveformPath", "", 1);
  r = media::CreateWaveData(wav, run_dir(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "audioWaveformPath is not set in the environment variables");

  // An input the prober cannot read: wrapped failure, an empty ".dat" stays.
  std::ofstream(run_dir() + "/junk.m4a") << "not media";
  r = media::CreateWaveData(run_dir() + "/junk.m4a", run_dir(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("error creating media for waveform: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(stdfs::exists(run_dir() + "/junk.dat"));
  EXPECT_EQ(stdfs::file_size(run_dir() + "/junk.dat"), 0u);

  // A file without audio: refused before any process.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=0.4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
          run_dir() + "/mute.mp4"});
  ::setenv("audioWaveformPath", "/bin/false", 1);
  ::setenv("ffmpegPath", "/bin/false", 1);
  r = media::CreateWaveData(run_dir() + "/mute.mp4", run_dir(), nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no audio stream"), std::string::npos) << r.error().message();
}

// Today's way, kept here as the reference: a 16-bit PCM WAV file of the copy,
// then the program over that file.
std::string file_based_wave_data(const std::string& copy, const std::string& dir) {
  const std::string stem = stdfs::path(copy).stem().string();
  const std::string wav = dir + "/" + stem + ".wav", dat = dir + "/" + stem + ".dat";
  ffmpeg({"-i", copy, "-vn", "-c:a", "pcm_s16le", wav});
  auto r = process::run({.argv = {waveform_program(), "-i", wav, "-o", dat, "-b", "8", "-z", "256"}});
  EXPECT_TRUE(r.ok()) << r.err;
  return read(dat);
}

TEST_F(AudioCopies, PipedWaveDataEqualsTheFileBasedData) {
  if (waveform_program().empty()) GTEST_SKIP() << "the waveform program is not built";
  // AAC in MPEG-4 (one pass: copy and data together), two AAC streams of a video,
  // stereo AAC in MPEG-TS with a start offset, and MP3 (re-encoded copy: the copy
  // first, then its data through the pipe). Lengths are not whole blocks of 256.
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=700:duration=1.3:sample_rate=48000", "-f", "lavfi", "-i",
          "anoisesrc=d=1.3:a=0.3:r=48000", "-filter_complex", "[0:a][1:a]join=inputs=2:channel_layout=stereo",
          "-c:a", "aac", "-output_ts_offset", "1.4", "-f", "mpegts", p("stereo.ts")});
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1.1:sample_rate=22050", "-c:a", "libmp3lame",
          p("tone.mp3")});
  const std::string ref_dir = p("reference");
  stdfs::create_directories(ref_dir);
  for (const std::string name : {"talk.m4a", "two.mp4", "stereo.ts", "tone.mp3"}) {
    SCOPED_TRACE(name);
    const Media source = probe(p(name));
    std::vector<double> reports;
    auto made = media::ExtractAudioWithWaveData(source, [&](double f) { reports.push_back(f); });
    ASSERT_FALSE(made.extractError) << made.extractError->message();
    ASSERT_FALSE(made.waveDataError) << made.waveDataError->message();
    ASSERT_EQ(made.copies.size(), source.info.audioStreams.size());
    ASSERT_EQ(made.waveData.size(), made.copies.size());

    auto separate = media::ExtractAudio(source, nullptr);
    ASSERT_TRUE(separate.ok());
    for (size_t k = 0; k < made.copies.size(); ++k) {
      EXPECT_EQ(made.waveData[k], media::waveDataPath(run_dir(), made.copies[k]));
      EXPECT_EQ(read(made.copies[k]), read(separate->at(k))) << "copy " << k;
      const std::string data = read(made.waveData[k]);
      EXPECT_GT(data.size(), 20u);
      EXPECT_TRUE(data == file_based_wave_data(separate->at(k), ref_dir)) << "waveform data " << k;
    }
    ASSERT_FALSE(reports.empty());
    for (double f : reports) EXPECT_TRUE(f >= 0 && f <= 1) << f;
  }
  EXPECT_TRUE(run_files("soundtrack-for-waveform-").empty());
}

TEST_F(AudioCopies, WaveformReaderHandsUpOnlyCarriageReturnTexts) {
  write_script(p("talker"),
               "printf 'Input file: x\\nDone: 50%%\\rDone: 60%%\\nDone: 50 %%\\r\\rDone: 7%%\\rtail'\n"
               "printf 'Done: 99%%\\r' >&2\n");
  ::setenv("audioWaveformPath", p("talker").c_str(), 1);
  std::vector<std::string> out_texts;
  bool err_seen = false;
  auto st = media::runAudioWaveform({"-i", "x"}, [&](std::string_view t) {
    if (t == "Done: 99%") {
      err_seen = true;
    } else {
      out_texts.emplace_back(t);
    }
  });
  ASSERT_FALSE(st) << st->message();
  EXPECT_EQ(out_texts, (Args{"Done: 50%", "Done: 50 %", "", "Done: 7%"}));
  EXPECT_TRUE(err_seen);

  // The progress rule over those texts: only whole "Done: N%" texts count.
  std::vector<double> fractions;
  for (const auto& t : out_texts) {
    std::string digits;
    if (re2::RE2::FullMatch(t, media::PROCESSED_PERCENT(), &digits)) fractions.push_back(std::stod(digits));
  }
  EXPECT_EQ(fractions, (std::vector<double>{50, 7}));

  write_script(p("killed"), "kill -9 $$\n");
  ::setenv("audioWaveformPath", p("killed").c_str(), 1);
  st = media::runAudioWaveform({}, nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message(), "signal: killed");
}

TEST(WaveDataPath, StemIsTheNameWithoutItsLastExtension) {
  EXPECT_EQ(media::waveDataPath("/run", "/run/soundtrack-123.m4a"), "/run/soundtrack-123.dat");
  EXPECT_EQ(media::waveDataPath("/run", "/a.b/c.d.wav"), "/run/c.d.dat");
  EXPECT_EQ(media::waveDataPath("/run", "/a.b/noext"), "/run/noext.dat");
}

namespace {

// Where the sound first rises above -30 dB in a file (seconds of its first audio stream).
double sound_onset(const std::string& path) {
  auto r = process::run({.argv = {"ffmpeg", "-hide_banner", "-nostats", "-i", path, "-map", "0:a:0", "-af",
                                  "silencedetect=n=-30dB:d=0.2", "-f", "null", "-"}});
  EXPECT_TRUE(r.ok()) << r.err;
  const std::string text = r.out + r.err;
  auto at = text.find("silence_end: ");
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? -1 : std::stod(text.substr(at + 13));
}

}  // namespace

TEST_F(AudioCopies, CopyCountsFromTheContainerStartWhenTheSoundStartsLater) {
  // A camera-like source: the picture starts at 1.44 s, the sound 0.4 s later; its tone
  // begins 1 s into the sound, so 1.4 s after the container's start, where the clip lists
  // and the cuts count from. Also in MP4 (an edit list keeps the late start), and a source
  // whose sound starts first, which is still copied as it is.
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=4", "-itsoffset", "0.4", "-f", "lavfi", "-i",
          "sine=frequency=1000:sample_rate=48000:duration=3,volume=enable='lt(t,1)':volume=0", "-c:v", "libx264",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-output_ts_offset", "1.44", "-muxdelay", "0", "-muxpreload", "0",
          "-f", "mpegts", p("late sound.mts")});
  ffmpeg({"-i", p("late sound.mts"), "-c", "copy", p("late sound.mp4")});
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=3", "-f", "lavfi", "-i",
          "sine=frequency=1000:sample_rate=48000:duration=3,volume=enable='lt(t,1)':volume=0", "-c:v", "libx264",
          "-pix_fmt", "yuv420p", "-c:a", "aac", "-output_ts_offset", "2", p("early sound.mp4")});
  struct Case {
    const char* name;
    double onset;  // seconds after the container's start
    bool copied;   // the copy holds the stream's own packets
  };
  for (const Case& c : {Case{"late sound.mts", 1.4, false}, Case{"late sound.mp4", 1.4, false},
                        Case{"early sound.mp4", 1.0, true}}) {
    SCOPED_TRACE(c.name);
    const Media source = probe(p(c.name));
    auto copies = media::ExtractAudio(source, nullptr);
    ASSERT_TRUE(copies.ok()) << copies.error().message();
    // The tone where the source has it (AAC's own delay moves it by up to a packet).
    EXPECT_NEAR(sound_onset(copies->at(0)), c.onset, 0.045);
    auto made = media::ExtractAudioWithWaveData(source, nullptr);
    ASSERT_FALSE(made.extractError) << made.extractError->message();
    ASSERT_EQ(made.copies.size(), 1u);
    EXPECT_NEAR(sound_onset(made.copies[0]), c.onset, 0.045);
    const auto packets = [](const std::string& path) {
      auto r = process::run({.argv = {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                      "packet=size", "-of", "csv=p=0", path}});
      return r.out;
    };
    if (c.copied) EXPECT_EQ(packets(copies->at(0)), packets(p(c.name)));
  }
}
