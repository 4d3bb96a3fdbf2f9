// Probing real files made by ffmpeg at test time, and the prober's retry with stand-in scripts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "process/process.hpp"
#include "service/common/probe.hpp"

using namespace vellmark::common;
namespace stdfs = std::filesystem;

namespace {

class ProbeMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/probe-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ffprobe_ = process::find_program("ffprobe");
    ffmpeg_ = process::find_program("ffmpeg");
    ASSERT_FALSE(ffprobe_.empty()) << "ffprobe is not on PATH";
    ASSERT_FALSE(ffmpeg_.empty()) << "ffmpeg is not on PATH";
    setenv("ffprobePath", ffprobe_.c_str(), 1);
    cwd_ = stdfs::current_path();
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::current_path(cwd_, ec);
    stdfs::remove_all(dir_, ec);
    unsetenv("ffprobePath");
  }

  // Runs ffmpeg with these arguments after "-v error -y"; the last one is the output file.
  std::string ffmpeg(std::vector<std::string> args) {
    process::Options o;
    o.argv = {ffmpeg_, "-hide_banner", "-v", "error", "-y"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = process::run(o);
    EXPECT_TRUE(r.ok()) << r.err;
    return args.back();
  }
  // One second of a tiny test picture with a tone.
  std::string make_av(const std::string& name) {
    return ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=1", "-f", "lavfi", "-i",
                   "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest",
                   dir_ + "/" + name});
  }
  std::string make_audio(const std::string& name) {
    return ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac", dir_ + "/" + name});
  }
  std::string write_file(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_, ffprobe_, ffmpeg_;
  stdfs::path cwd_;
};

// The number of lines of a file (0 when it does not exist).
size_t ReadLines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

const std::regex kUuidV3("^[0-9a-f]{8}-[0-9a-f]{4}-3[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

}  // namespace

TEST_F(ProbeMedia, VideoWithAudio) {
  std::string path = make_av("Clip.MP4");
  auto m = CreateMedia(path);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(std::regex_match(m->id, kUuidV3)) << m->id;
  EXPECT_EQ(m->infoSum.size(), 64u);
  EXPECT_EQ(m->contentSum, "");
  EXPECT_TRUE(m->audioCaches.empty());
  EXPECT_EQ(m->type, "video");
  EXPECT_EQ(m->audioCount, 1);
  EXPECT_EQ(m->videoCount, 1);
  EXPECT_EQ(m->original.absPath, path);
  EXPECT_EQ(m->original.dir, dir_);
  EXPECT_EQ(m->original.base, "Clip.MP4");
  EXPECT_EQ(m->original.ext, ".mp4");
  EXPECT_EQ(m->original.name, "Clip");
  EXPECT_EQ(m->original.size, static_cast<int64_t>(stdfs::file_size(path)));
  EXPECT_EQ(m->info.format.size, m->original.size);

  EXPECT_NEAR(m->info.format.duration, 1.0, 0.1);
  EXPECT_LE(m->info.format.min_duration, m->info.format.duration);
  EXPECT_GT(m->info.format.min_duration, 0.0);
  ASSERT_EQ(m->info.videoStreams.size(), 1u);
  const auto& v = m->info.videoStreams[0];
  EXPECT_EQ(v.codec_name, "h264");
  EXPECT_EQ(v.width, 64);
  EXPECT_EQ(v.height, 48);
  EXPECT_FALSE(v.inverse);
  EXPECT_EQ(v.fps, 25.0);
  EXPECT_EQ(v.time_scale, 12800);
  ASSERT_EQ(m->info.audioStreams.size(), 1u);
  EXPECT_EQ(m->info.audioStreams[0].codec_name, "aac");
  EXPECT_EQ(m->info.audioStreams[0].sample_rate, 44100);
  EXPECT_EQ(m->info.audioStreams[0].channels, 1);

  // The record survives its JSON form unchanged.
  auto text = ToJSON(*m);
  ASSERT_TRUE(text.ok());
  auto back = MediaFromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, *m);

  // The same file again: a new id, the same sum.
  auto again = CreateMedia(path);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->id, m->id);
  EXPECT_EQ(again->infoSum, m->infoSum);
}

TEST_F(ProbeMedia, RotatedVideoIsShownUpright) {
  std::string path = make_av("rotated.mp4");
  // Turn the picture by a quarter: rewrite the track header's display matrix.
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t tkhd = bytes.find("tkhd");
  ASSERT_NE(tkhd, std::string::npos);
  size_t matrix = tkhd + 4 + 40;
  ASSERT_LT(matrix + 36, bytes.size());
  const unsigned char quarter[36] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
  bytes.replace(matrix, 36, reinterpret_cast<const char*>(quarter), 36);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  auto info = GetMediaInfo(path);
  ASSERT_TRUE(info.ok()) << info.error().message();
  ASSERT_EQ(info->videoStreams.size(), 1u);
  const auto& v = info->videoStreams[0];
  EXPECT_TRUE(v.inverse);
  EXPECT_EQ(v.raw_rotation, -90);
  EXPECT_EQ(v.width, 48);
  EXPECT_EQ(v.height, 64);
}

TEST_F(ProbeMedia, AudioOnly) {
  auto m = CreateMedia(make_audio("tone.m4a"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->type, "audio");
  EXPECT_EQ(m->videoCount, 0);
  EXPECT_EQ(m->audioCount, 1);
  EXPECT_TRUE(m->info.videoStreams.empty());
  EXPECT_NEAR(m->info.format.duration, 1.0, 0.1);
}

TEST_F(ProbeMedia, Failures) {
  // A missing file is reported before anything runs, even without a prober.
  unsetenv("ffprobePath");
  std::string missing = dir_ + "/missing.mp4";
  auto r = CreateMedia(missing);
  ASSERT_FALSE(r.ok());
  auto* fne = r.error().find<FileNotExistsError>();
  ASSERT_NE(fne, nullptr) << r.error().message();
  EXPECT_EQ(fne->path, missing);
  EXPECT_EQ(r.error().message(), "file does not exist: " + missing);

  std::string text = write_file("notes.mp4", "this is not a video\n");
  r = CreateMedia(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ffprobePath is not set in the environment variables");

  // A text file named like a video.
  setenv("ffprobePath", ffprobe_.c_str(), 1);
  r = CreateMedia(text);
  ASSERT_FALSE(r.ok());
  auto* fe = r.error().find<FFprobeError>();
  ASSERT_NE(fe, nullptr) << r.error().message();
  EXPECT_EQ(fe->path, text);
  std::string command =
      ffprobe_ + " -v error -hide_banner -print_format json=c=1 -show_format -show_streams " + text;
  EXPECT_EQ(fe->message_text.rfind(command, 0), 0u) << fe->message_text;
  EXPECT_NE(fe->message_text.find("Invalid data found"), std::string::npos) << fe->message_text;
  EXPECT_EQ(r.error().record(), fe);  // sent to the pages as the record itself

  // A folder: the prober cannot read it either.
  r = CreateMedia(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find<FFprobeError>(), nullptr) << r.error().message();

  auto real = CreateReal(dir_);
  ASSERT_FALSE(real.ok());
  EXPECT_EQ(real.error().message(), "unable to CreateReal on " + dir_ + " since it's a directory");
  real = CreateReal(missing);
  ASSERT_FALSE(real.ok());
  EXPECT_NE(real.error().find<FileNotExistsError>(), nullptr);
}

TEST_F(ProbeMedia, PathsAreNeverOptionsOrProtocols) {
  make_av("-clip.mp4");
  make_audio("concat:tone.m4a");
  stdfs::current_path(dir_);
  for (std::string rel : {"-clip.mp4", "concat:tone.m4a"}) {
    auto m = CreateMedia(rel);
    ASSERT_TRUE(m.ok()) << rel << ": " << m.error().message();
    EXPECT_EQ(m->original.base, rel);
  }
  auto m = CreateMedia(dir_ + "/-clip.mp4");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->videoCount, 1);
}

TEST_F(ProbeMedia, ProberRunsOnceMoreAfterAFailure) {
  std::string media = write_file("any.mp4", "x");
  const std::string good =
      R"({"streams":[{"index":0,"codec_name":"aac","codec_type":"audio","sample_rate":"8000"}],)"
      R"("format":{"duration":"2.5"}})";

  // Fails once with a usable output, then succeeds: the first output is read.
  std::string marker = dir_ + "/ran";
  std::string flaky = write_file("flaky.sh",
                                 "#!/bin/sh\nif [ -e '" + marker + "' ]; then echo '{}'; exit 0; fi\n: > '" + marker +
                                     "'\necho '" + good + "'\nexit 1\n",
                                 0755);
  setenv("ffprobePath", flaky.c_str(), 1);
  auto info = GetMediaInfo(media);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->format.duration, 2.5);
  ASSERT_EQ(info->audioStreams.size(), 1u);
  EXPECT_EQ(info->audioStreams[0].sample_rate, 8000);

  // Fails twice: the record carries the command and the second run's whole output.
  std::string broken = write_file("broken.sh", "#!/bin/sh\necho 'to stdout'\necho 'to stderr' >&2\nexit 3\n", 0755);
  setenv("ffprobePath", broken.c_str(), 1);
  auto bad = GetMediaInfo(media);
  ASSERT_FALSE(bad.ok());
  auto* fe = bad.error().find<FFprobeError>();
  ASSERT_NE(fe, nullptr) << bad.error().message();
  std::string command = broken + " -v error -hide_banner -print_format json=c=1 -show_format -show_streams " + media;
  EXPECT_EQ(fe->message_text.rfind(command + "to std", 0), 0u) << fe->message_text;
  EXPECT_NE(fe->message_text.find("to stdout\n"), std::string::npos);
  EXPECT_NE(fe->message_text.find("to stderr\n"), std::string::npos);
  EXPECT_EQ(fe->path, media);

  // The combined output is kept as the prober wrote it: blank lines stay and no
  // line break is added after the last line.
  std::string terse = write_file("terse.sh", "#!/bin/sh\nprintf '{\\n\\n}\\nno moov'\nexit 1\n", 0755);
  setenv("ffprobePath", terse.c_str(), 1);
  bad = GetMediaInfo(media);
  ASSERT_FALSE(bad.ok());
  fe = bad.error().find<FFprobeError>();
  ASSERT_NE(fe, nullptr) << bad.error().message();
  EXPECT_EQ(fe->message_text,
            terse + " -v error -hide_banner -print_format json=c=1 -show_format -show_streams " + media +
                "{\n\n}\nno moov");

  // Succeeds with nothing readable.
  std::string empty = write_file("empty.sh", "#!/bin/sh\nexit 0\n", 0755);
  setenv("ffprobePath", empty.c_str(), 1);
  EXPECT_EQ(GetMediaInfo(media).error().message(), "error unmarshaling ffprobe output");

  // A prober that cannot be started at all.
  setenv("ffprobePath", (dir_ + "/no-such-prober").c_str(), 1);
  bad = GetMediaInfo(media);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find<FFprobeError>(), nullptr) << bad.error().message();
}

TEST_F(ProbeMedia, OnlyRegularFilesReachTheProber) {
  // A stand-in prober that notes every start: none of these may start it.
  const std::string starts = dir_ + "/starts";
  const std::string noting = write_file("noting.sh", "#!/bin/sh\necho run >> '" + starts + "'\nexit 1\n", 0755);
  setenv("ffprobePath", noting.c_str(), 1);

  const std::string fifo = dir_ + "/live.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_ + "/link.mov";
  stdfs::create_symlink(fifo, link);
  for (const std::string& path : {fifo, link, std::string("/dev/null")}) {
    auto r = CreateMedia(path);
    ASSERT_FALSE(r.ok()) << path;
    auto* fe = r.error().find<FFprobeError>();
    ASSERT_NE(fe, nullptr) << r.error().message();
    EXPECT_EQ(fe->message_text, "not a regular file: " + path);
    EXPECT_EQ(fe->path, path);
  }
  EXPECT_FALSE(stdfs::exists(starts));

  // A regular file still goes to the prober (which fails here, twice).
  auto r = CreateMedia(write_file("plain.mp4", "x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ReadLines(starts), 2u);
}

TEST_F(ProbeMedia, AProberThatHangsIsEndedAndNotRunAgain) {
  const std::string starts = dir_ + "/starts";
  const std::string hanging =
      write_file("hanging.sh", "#!/bin/sh\necho run >> '" + starts + "'\necho partial\nexec sleep 30\n", 0755);
  const std::string media = write_file("any.mp4", "x");
  setenv("ffprobePath", hanging.c_str(), 1);
  auto out = runFFprobe({"-show_format", media}, media, std::chrono::milliseconds(300));
  ASSERT_FALSE(out.ok());
  auto* fe = out.error().find<FFprobeError>();
  ASSERT_NE(fe, nullptr) << out.error().message();
  EXPECT_EQ(fe->message_text, hanging + " -show_format " + media + "\nffprobe did not finish within 300 milliseconds");
  EXPECT_EQ(fe->path, media);
  EXPECT_EQ(ReadLines(starts), 1u);  // no second run after a timeout
  EXPECT_EQ(probeTimeoutText(), "ffprobe did not finish within 60 seconds");
}

// Where an MPEG-TS file's packets end: a picture encoded on its source's clock
// (-enc_time_base -1) is muxed without packet durations, and some packets
// carry side data (an extra field in the prober's lines). The picture ends
// where its last frame ends, its first frame's time plus its frames at 25 a
// second, muxed with durations or without.
TEST_F(ProbeMedia, DataEndOfAnMpegTsPictureWithoutPacketDurations) {
  const std::string source = ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=4", "-f", "lavfi",
                                     "-i", "sine=duration=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                     "yuv420p", "-c:a", "aac", dir_ + "/source.ts"});
  for (bool ownClock : {false, true}) {
    SCOPED_TRACE(ownClock ? "on the source's clock" : "on the encoder's clock");
    std::vector<std::string> args = {"-i", source, "-ss", "1", "-to", "3.28", "-c:a", "copy", "-c:v", "libx264"};
    if (ownClock) args.insert(args.end(), {"-enc_time_base", "-1"});
    args.push_back(dir_ + (ownClock ? "/own.ts" : "/encoder.ts"));
    const std::string clip = ffmpeg(args);
    process::Options o;
    o.argv = {ffprobe_, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=start_time,nb_read_frames", "-of", "csv=p=0", clip};
    auto r = process::run(o);
    ASSERT_TRUE(r.ok()) << r.err;
    double start = 0;
    int frames = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf,%d", &start, &frames), 2) << r.out;
    EXPECT_GE(frames, 56);
    auto end = ReadDataEnd(clip, 0);
    ASSERT_TRUE(end.has_value());
    ASSERT_EQ(end->streams.count(0), 1u);
    EXPECT_NEAR(end->streams[0], start + frames / 25.0, 0.002) << "the picture's end";
    EXPECT_NEAR(end->end, end->streams[0], 0.03);
  }
}
