/*
 * Exercises the ffmpeg runner by putting small shell scripts in ffmpeg's place, so that output,
 * exit status and timing of a run are known exactly. Each script is made current through the
 * "ffmpegPath" environment variable, which the next run picks up; the variable belongs to the
 * whole process and is restored after the test. The scripts drive failure classification, line
 * cutting, callback order, removal of partial outputs, input checking, deadlines and cancellation.
 * Two tests use an installed ffmpeg and are skipped without one, and the remaining ones check the
 * pattern and path helpers directly.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process/process.hpp"
#include "service/client/ffmpeg/ffmpeg.hpp"

namespace stdfs = std::filesystem;
using namespace vellmark;
using namespace vellmark::ffmpeg;

namespace {

// A temporary folder for fake "ffmpeg" scripts; ffmpegPath is restored afterwards.
class FakeFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char tmpl[] = "/tmp/vm_ffmpeg_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Copied into a string, since the pointer from getenv may stop being valid once setenv changes
    // the variable. When the variable is not set, saved_ stays empty and TearDown unsets it again
    // instead of leaving an empty value behind.
    if (const char* old = std::getenv("ffmpegPath")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("ffmpegPath", saved_->c_str(), 1);
    } else {
      ::unsetenv("ffmpegPath");
    }
    // With an error code the removal reports failure without throwing, so leftovers in the folder
    // cannot make a passed test fail.
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  // Writes an executable shell script and makes it the ffmpeg of the next runs.
  std::string use_script(const std::string& name, const std::string& body) {
    stdfs::path p = stdfs::path(dir_) / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement. That
    // matters because Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    stdfs::permissions(p, stdfs::perms::owner_all);
    ::setenv("ffmpegPath", p.c_str(), 1);
    return p.string();
  }
  // A script that writes `err` to standard error and ends with `code`.
  void use_failing(const std::string& err, int code) {
    // The quotes around EOF stop the shell from expanding "$" or backquotes, so the text arrives
    // exactly as written. A line reading just "EOF" inside it would end the text early. The
    // counter gives each call a script of its own.
    use_script("ffmpeg_" + std::to_string(counter_++), "cat >&2 <<'EOF'\n" + err + "\nEOF\nexit " +
                                                           std::to_string(code) + "\n");
  }

  std::string dir_;
  std::optional<std::string> saved_;
  int counter_ = 0;
};

// The callback adds to the vector without a lock, which is correct because the runner calls it for
// one line at a time and not after it has returned. The status is overwritten by each run, so a
// test can pass the same variable again.
std::vector<std::string> collect_run(const std::vector<std::string>& args, common::Status* status) {
  std::vector<std::string> lines;
  *status = RunFFmpeg(args, [&](std::string_view l) { lines.emplace_back(l); });
  return lines;
}

}  // namespace

// Two orders are at work. Among the kept lines the oldest telling one decides, and within a single
// line the corruption text comes before the missing file. A full disk ranks below both, which is
// why the "own checks" row expects InputNotFoundError although its first line speaks of the disk.
TEST_F(FakeFFmpeg, FailuresAreClassifiedByTheOldestTellingLine) {
  struct Case {
    const char* what;
    std::string err;
    int code;
    // With a non-zero code, nullptr stands for a failure that has a plain message and no typed
    // record, as in the "case matters" row.
    const char* record;  // nullptr: success
  } cases[] = {
      {"nal and missing file in one line", "x\nInvalid NAL unit size (No such file or directory)\ny", 1,
       "FileCorruptionError"},
      {"older missing file decides", "a: No such file or directory\nInvalid NAL unit size", 1, "InputNotFoundError"},
      {"missing picture", "[h264] missing picture in access unit with size 5", 1, "FileCorruptionError"},
      {"encoder memory", "[hevc_nvenc] CreateBitstreamBuffer failed: out of memory (10): x", 1, "OutOfMemoryError"},
      {"full disk", "frame=1\nav_interleaved_write_frame(): No space left on device\nConversion failed!", 1,
       "NoSpaceError"},
      {"own checks before the full disk", "out.mp4: No space left on device\nin.mp4: No such file or directory", 1,
       "InputNotFoundError"},
      {"case matters", "no such file or directory", 1, nullptr},
      {"status 0 wins over telling texts", "in.mp4: No such file or directory\nInvalid NAL unit size", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_failing(c.err, c.code);
    common::Status st;
    collect_run({"-i", "in.mp4"}, &st);
    // Status 0 settles the matter before the texts are looked at, so there is no error object to
    // inspect in such a row.
    if (c.code == 0) {
      EXPECT_FALSE(st.has_value());
      continue;
    }
    ASSERT_TRUE(st.has_value());
    if (c.record == nullptr) {
      EXPECT_EQ(st->record(), nullptr) << st->message();
    } else {
      ASSERT_NE(st->record(), nullptr) << st->message();
      EXPECT_STREQ(st->record()->name(), c.record);
    }
  }
}

TEST_F(FakeFFmpeg, NVDriverErrorCarriesArgsAndKeptLines) {
  use_failing("Input #0\n[h264_nvenc] Driver does not support the required nvenc API version. Required: 12.0\nbye", 1);
  common::Status st;
  collect_run({"-i", "a.mp4", "-c:v", "h264_nvenc", "out.mp4"}, &st);
  ASSERT_TRUE(st);
  const auto* rec = st->find<common::NVDriverError>();
  ASSERT_NE(rec, nullptr);
  // The record holds the arguments as ffmpeg received them, with "-hide_banner" in front, not the
  // shorter list the caller passed.
  EXPECT_EQ(rec->args, (std::vector<std::string>{"-hide_banner", "-i", "a.mp4", "-c:v", "h264_nvenc", "out.mp4"}));
  // The kept lines joined by line feeds, oldest first, without one at the end. Lines before and
  // after the telling one are included.
  EXPECT_EQ(rec->output,
            "Input #0\n[h264_nvenc] Driver does not support the required nvenc API version. Required: 12.0\nbye");
  use_failing("Invalid NAL unit size", 1);
  collect_run({"-i", "b.mp4"}, &st);
  ASSERT_TRUE(st);
  const auto* corrupt = st->find<common::FileCorruptionError>();
  ASSERT_NE(corrupt, nullptr);
  EXPECT_EQ(corrupt->args, (std::vector<std::string>{"-hide_banner", "-i", "b.mp4"}));
}

TEST_F(FakeFFmpeg, OnlyTheLastTwentyErrorLinesAreKept) {
  // The telling line is followed by 20 more lines: it has left the window.
  std::string err = "in.mp4: No such file or directory";
  for (int i = 1; i <= 20; ++i) err += "\nline " + std::to_string(i);
  use_failing(err, 3);
  common::Status st;
  auto lines = collect_run({"-i", "in.mp4"}, &st);
  EXPECT_EQ(lines.size(), 21u);  // the callback saw everything
  ASSERT_TRUE(st);
  EXPECT_EQ(st->record(), nullptr);
  std::string expected = "ffmpeg failed with code: 3\nargs: -hide_banner -i in.mp4\nline 1";
  for (int i = 2; i <= 20; ++i) expected += "\nline " + std::to_string(i);
  EXPECT_EQ(st->message(), expected);

  // With 19 lines after it, it is still the oldest kept line.
  err = "in.mp4: No such file or directory";
  for (int i = 1; i <= 19; ++i) err += "\nline " + std::to_string(i);
  use_failing(err, 3);
  collect_run({"-i", "in.mp4"}, &st);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is<common::InputNotFoundError>());
}

TEST_F(FakeFFmpeg, AFullDiskIsToldByAnyLineOfTheRun) {
  // The disk fills early; ffmpeg goes on printing far more than the kept lines.
  std::string err = "frame=1\nav_interleaved_write_frame(): No space left on device";
  // These lines move the disk message far out of the window. Of the 63 lines in all, the last 20
  // are "frame=43" to "frame=61" and "Conversion failed!", so the message can be noticed only
  // while the lines pass by.
  for (int i = 1; i <= 60; ++i) err += "\nframe=" + std::to_string(i + 1) + " size=1kB";
  err += "\nConversion failed!";
  use_failing(err, 1);
  common::Status st;
  auto lines = collect_run({"-i", "in.mp4", "out.mp4"}, &st);
  EXPECT_EQ(lines.size(), 63u);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is<common::NoSpaceError>()) << st->message();

  // Said on standard output, too.
  use_script("ffmpeg_out_full", "echo 'out.mp4: No space left on device'\ni=0; while [ $i -lt 30 ]; do "
                                "echo \"line $i\" >&2; i=$((i+1)); done\nexit 1\n");
  // Lines of standard output are not kept for the report, and 30 lines on the error stream follow.
  // The result therefore rests on the note taken when the line was read, not on the window.
  collect_run({"out.mp4"}, &st);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is<common::NoSpaceError>()) << st->message();

  // The runner's own checks of the kept lines still come first.
  use_failing("a: No space left on device\nin.mp4: No such file or directory", 1);
  collect_run({"-i", "in.mp4"}, &st);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is<common::InputNotFoundError>()) << st->message();
}

TEST_F(FakeFFmpeg, AFailedRunLeavesNoPartialOutput) {
  // Writes 1 MB into each output it announces (the arguments after "-o"), then ends with $CODE.
  const std::string script =
      "code=$1; shift\n"
      "while [ $# -gt 0 ]; do\n"
      "  if [ \"$1\" = -o ]; then f=$2; p=${f#file:}; head -c 1048576 /dev/zero > \"$p\";\n"
      "    echo \"Output #0, mp4, to '$f':\" >&2; shift; fi\n"
      "  shift\n"
      "done\n"
      "echo 'Conversion failed!' >&2\nexit $code\n";
  // The runner puts "-hide_banner" first, so one extra shift is needed before the script can read
  // its exit code from $1.
  use_script("ffmpeg_writer", "shift\n" + script);  // drops "-hide_banner"
  const std::string out = dir_ + "/render-1.mp4";
  // The blank and the apostrophe test the reading of the announcement, which itself encloses the
  // name in apostrophes: the name must not end at the first one found.
  const std::string spaced = dir_ + "/a b's.mp4";
  const std::string prefixed = dir_ + "/-dash.mp4";

  common::Status st;
  // The third output is passed and announced as "file:" plus the path. The runner has to take the
  // prefix off before removing the file, as the script does before writing it.
  collect_run({"1", "-o", out, "-o", spaced, "-o", "file:" + prefixed}, &st);
  ASSERT_TRUE(st);
  EXPECT_FALSE(stdfs::exists(out));
  EXPECT_FALSE(stdfs::exists(spaced));
  EXPECT_FALSE(stdfs::exists(prefixed));

  // A successful run keeps its output.
  collect_run({"0", "-o", out}, &st);
  EXPECT_FALSE(st);
  EXPECT_EQ(stdfs::file_size(out), 1048576u);

  // Only files the caller named are removed: an announced name that is not one
  // of the arguments stays, and so does anything that is not a regular file.
  const std::string other = dir_ + "/other.mp4";
  // This file is announced as an output but does not appear among the arguments, so an
  // announcement alone must not be enough for removal.
  std::ofstream(other) << "keep";
  use_script("ffmpeg_liar", "echo \"Output #0, mp4, to '" + other +
                                "':\" >&2\necho \"Output #1, null, to '/dev/null':\" >&2\nexit 1\n");
  // Here "/dev/null" is both announced and one of the arguments, which leaves the check for a
  // regular file as the reason it stays.
  collect_run({"-f", "null", "/dev/null", "-y"}, &st);
  ASSERT_TRUE(st);
  EXPECT_TRUE(stdfs::exists(other));
  EXPECT_TRUE(stdfs::exists("/dev/null"));

  // An input is never removed, even when a line names it as an output (an
  // input whose name holds a line break can print such a line).
  const std::string source = dir_ + "/source.mp4";
  std::ofstream(source) << "the user's file";
  use_script("ffmpeg_posing", "echo \"Output #0, mp4, to '" + source + "':\" >&2\nexit 1\n");
  // The first input's name contains a line break followed by a forged announcement. The real file
  // is announced and is also among the arguments, so the rule that inputs are left alone is what
  // has to keep it.
  collect_run({"-i", dir_ + "/x\nOutput #0, mp4, to '" + source, "-i", source, out}, &st);
  ASSERT_TRUE(st);
  EXPECT_TRUE(stdfs::exists(source));
}

// The whole line must have the announced form: a leading blank or a missing final colon gives
// nothing. The name comes back as printed, including an inner apostrophe and the "file:" prefix.
// "pipe:" is returned too, so a result does not have to be a file on disk.
TEST(FFmpegOutputs, AnnouncedOutputNamesTheFileAsGiven) {
  struct Case {
    const char* line;
    std::optional<std::string> file;
  } cases[] = {
      {"Output #0, mp4, to '/run/mrv1/transcode-Ab12.mp4':", "/run/mrv1/transcode-Ab12.mp4"},
      {"Output #1, nut, to 'file:o'ut x.mp4':", "file:o'ut x.mp4"},
      {"Output #0, null, to 'pipe:':", "pipe:"},
      {"Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'in.mp4':", std::nullopt},
      {"  Output #0, mp4, to 'x.mp4':", std::nullopt},
      {"Output #0, mp4, to 'x.mp4'", std::nullopt},
      {"frame=1 size=0kB", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AnnouncedOutput(c.line), c.file) << c.line;
}

TEST_F(FakeFFmpeg, StandardOutputLinesReachTheCallbackButAreNotKept) {
  // The text on standard output would give an InputNotFoundError if it were kept, so the plain
  // message below proves that only the error stream feeds the report.
  use_script("ffmpeg_out", "echo 'in.mp4: No such file or directory'\necho 'err line' >&2\nexit 1\n");
  common::Status st;
  auto lines = collect_run({}, &st);
  // Just the count is checked, because the two streams are read by separate threads and either
  // line may come first.
  EXPECT_EQ(lines.size(), 2u);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message(), "ffmpeg failed with code: 1\nargs: -hide_banner\nerr line");
}

TEST_F(FakeFFmpeg, SignalGivesCodeMinusOne) {
  // "$$" is the shell's own process number, so the script ends itself. A process killed by a
  // signal has no exit status, which the message shows as -1, yet the line written before is still
  // reported.
  use_script("ffmpeg_sig", "echo 'about to die' >&2\nkill -KILL $$\n");
  common::Status st;
  collect_run({"-i", "x"}, &st);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message(), "ffmpeg failed with code: -1\nargs: -hide_banner -i x\nabout to die");
}

TEST_F(FakeFFmpeg, LinesAreCutAtCarriageReturnsAndLineFeeds) {
  use_script("ffmpeg_cr", "printf 'frame=1\\rframe=2\\r\\n\\n\\rlast' >&2\n");
  common::Status st;
  auto lines = collect_run({}, &st);
  EXPECT_FALSE(st);
  // The run of "\r\n\n\r" between the second and third text gives no empty lines, and "last" is
  // delivered at the end of the stream although nothing terminates it.
  EXPECT_EQ(lines, (std::vector<std::string>{"frame=1", "frame=2", "last"}));
}

TEST_F(FakeFFmpeg, CallbackRunsOneLineAtATimeInStreamOrder) {
  // Both streams at full speed at once.
  use_script("ffmpeg_busy",
             "i=0; while [ $i -lt 1500 ]; do echo \"out $i\"; i=$((i+1)); done &\n"
             "j=0; while [ $j -lt 1500 ]; do echo \"err $j\" >&2; j=$((j+1)); done\nwait\n");
  // Counts the callbacks in progress. A second one entering before the first has left would find a
  // value other than 0 and set overlapped.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  // Maps a stream's name to the number expected next. A new entry starts at 0, which is also the
  // first number each loop prints. This map and "ordered" have no lock, so they too rely on the
  // callbacks not overlapping.
  std::map<std::string, int> next;  // written only inside the callback
  bool ordered = true;
  auto st = RunFFmpeg({}, [&](std::string_view line) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    for (int k = 0; k < 50; ++k) std::this_thread::yield();  // widen the window an overlap would hit
    std::string stream(line.substr(0, 3));
    // "out 12" is taken apart as "out" from the first three characters and 12 from position 4 on.
    // Order is checked within each stream, as nothing fixes the order between the two.
    int n = std::stoi(std::string(line.substr(4)));
    if (next[stream] != n) ordered = false;
    next[stream] = n + 1;
    inside.fetch_sub(1);
  });
  EXPECT_FALSE(st);
  EXPECT_FALSE(overlapped.load());
  EXPECT_TRUE(ordered);
  // Together with the unbroken numbering, the final count shows that no line was lost or delivered
  // twice.
  EXPECT_EQ(next["out"], 1500);
  EXPECT_EQ(next["err"], 1500);
}

TEST_F(FakeFFmpeg, SettingAndStartFailures) {
  ::unsetenv("ffmpegPath");
  bool called = false;
  auto st = RunFFmpeg({"-version"}, [&](std::string_view) { called = true; });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message(), "ffmpegPath is not set in the environment variables");
  ::setenv("ffmpegPath", "", 1);
  // An empty value has to be treated like a missing one, with the same message and without any
  // call of the callback.
  st = RunFFmpeg({"-version"}, [&](std::string_view) { called = true; });
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message(), "ffmpegPath is not set in the environment variables");
  EXPECT_FALSE(called);

  ::setenv("ffmpegPath", (dir_ + "/does-not-exist").c_str(), 1);
  st = RunFFmpeg({}, [&](std::string_view) { called = true; });
  ASSERT_TRUE(st);
  // A program that cannot be started is a plain failure. It must not look like a missing input,
  // which has a typed record of its own.
  EXPECT_EQ(st->record(), nullptr);
  EXPECT_FALSE(called);

  use_script("ffmpeg_ok", "exit 0\n");
  // nullptr becomes an empty std::function. Calling that would throw, so the run has to refuse it
  // and report a failure.
  st = RunFFmpeg({}, nullptr);
  ASSERT_TRUE(st);  // the callback is required
}

TEST_F(FakeFFmpeg, ThrowingCallbackFailsTheRunWithoutEndingTheProcess) {
  use_script("ffmpeg_lines", "i=0; while [ $i -lt 200 ]; do echo \"l $i\" >&2; i=$((i+1)); done\n");
  int calls = 0;
  // The callback runs on a reader thread, where an exception that escapes ends the whole process.
  // It has to be caught there and carried into the returned status.
  auto st = RunFFmpeg({}, [&](std::string_view) {
    ++calls;
    throw std::runtime_error("progress writer gone");
  });
  ASSERT_TRUE(st);
  EXPECT_NE(st->message().find("progress writer gone"), std::string::npos);
  // After the first exception the callback is not called again, although the script goes on to
  // print 200 lines.
  EXPECT_EQ(calls, 1);
}

TEST(FFmpegRealRun, ProgressLinesCarryProcessedTime) {
  std::string ffmpeg = process::find_program("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg not installed";
  // This test stands outside the fixture and therefore saves and restores the setting by hand.
  std::optional<std::string> saved;
  if (const char* old = std::getenv("ffmpegPath")) saved = old;
  ::setenv("ffmpegPath", ffmpeg.c_str(), 1);

  std::vector<double> times;
  auto st = RunFFmpeg({"-f", "lavfi", "-i", "testsrc=duration=0.5:size=64x48:rate=10", "-f", "null", "-"},
                      [&](std::string_view line) {
                        if (auto s = ProcessedSeconds(line)) times.push_back(*s);
                      });
  EXPECT_FALSE(st) << st->message();
  ASSERT_FALSE(times.empty());
  // The source has five frames of 0.1 s each. The tolerance of 0.11 accepts a last report that is
  // one frame short, 0.4 s instead of 0.5 s.
  EXPECT_NEAR(times.back(), 0.5, 0.11);

  // A missing input is ffmpeg's "No such file or directory".
  st = RunFFmpeg({"-i", "/nonexistent-dir/none.mp4", "-f", "null", "-"}, [](std::string_view) {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is<common::InputNotFoundError>()) << st->message();

  if (saved) {
    ::setenv("ffmpegPath", saved->c_str(), 1);
  } else {
    ::unsetenv("ffmpegPath");
  }
}

// A real render onto a volume too small for it: the run fails as a full disk
// and gives the space back. Needs the right to mount a small memory volume.
TEST(FFmpegRealRun, FullVolumeIsReportedAndItsSpaceGivenBack) {
  std::string ffmpeg = process::find_program("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg not installed";
  char tmpl[] = "/tmp/vm_full_volume_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Mounting needs privileges that an ordinary test run may lack, so a refusal skips the test
  // instead of failing it.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
    ::rmdir(dir.c_str());
    GTEST_SKIP() << "cannot mount a small volume here: " << std::strerror(errno);
  }
  std::optional<std::string> saved;
  if (const char* old = std::getenv("ffmpegPath")) saved = old;
  ::setenv("ffmpegPath", ffmpeg.c_str(), 1);

  const std::string out = dir + "/render.nut";
  std::ofstream(out).flush();  // made beforehand, as the operations do
  // The source gives 4 s at 25 frames a second, that is 100 frames. Even at one byte a pixel 64x48
  // raw frames need 307,200 bytes, more than the 262,144 of the volume, so the disk is sure to
  // fill. "-y" is needed because the output file already exists.
  auto st = RunFFmpeg({"-f", "lavfi", "-i", "testsrc=duration=4:size=64x48:rate=25", "-c:v", "rawvideo", "-f", "nut",
                       out, "-y"},
                      [](std::string_view) {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is<common::NoSpaceError>()) << st->message();
  EXPECT_FALSE(stdfs::exists(out));
  struct statvfs vs {};
  ASSERT_EQ(::statvfs(dir.c_str(), &vs), 0);
  // Blocks of a removed file stay in use while anyone holds it open, so this also shows that no
  // descriptor for the output is left over.
  EXPECT_EQ(vs.f_bfree, vs.f_blocks);  // nothing left on the volume

  if (saved) {
    ::setenv("ffmpegPath", saved->c_str(), 1);
  } else {
    ::unsetenv("ffmpegPath");
  }
  ::umount2(dir.c_str(), MNT_DETACH);
  ::rmdir(dir.c_str());
}

// Times are converted to seconds: "01:02:03.25" is 3600 + 120 + 3.25 = 3723.25. Negative, absent
// and fraction-less times must give nothing instead of 0, which a caller would take for real
// progress.
TEST(FFmpegPatterns, TimeAndSilenceValues) {
  struct Case {
    const char* line;
    std::optional<double> time;
  } times[] = {
      {"frame=   12 fps=0.0 q=-0.0 size=N/A time=00:00:00.48 bitrate=N/A speed=12x", 0.48},
      {"size=     256kB time=01:02:03.25 bitrate= 7.2kbits/s", 3723.25},
      {"time= 00:00:09.5", 9.5},
      {"time=00:00:00", std::nullopt},              // no fraction
      {"time=-00:00:00.02 bitrate=N/A", std::nullopt},
      {"time=N/A", std::nullopt},
      {"time=00:00:9.07029e-05", 9.07029e-05},
  };
  for (const auto& c : times) {
    SCOPED_TRACE(c.line);
    auto got = ProcessedSeconds(c.line);
    // Checked first and as an ASSERT, because the values may be read only when both sides hold
    // one.
    ASSERT_EQ(got.has_value(), c.time.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.time);
    }
  }

  struct SCase {
    // A pointer to the shared pattern, since RE2 objects cannot be copied into the table.
    const re2::RE2* re;
    const char* line;
    std::optional<double> value;
  } silences[] = {
      {&SILENCE_START(), "[silencedetect @ 0x1] silence_start: -0.0125", -0.0125},
      {&SILENCE_START(), "[silencedetect @ 0x1] silence_start: 9.07029e-05", 9.07029e-05},
      {&SILENCE_END(), "[silencedetect @ 0x1] silence_end: 3.5 | silence_duration: 1.2E-3", 3.5},
      {&SILENCE_DURATION(), "[silencedetect @ 0x1] silence_end: 3.5 | silence_duration: 1.2E-3", 1.2e-3},
      {&SILENCE_DURATION(), "silence_duration: 2.25e+01", 22.5},
      {&SILENCE_END(), "silence_end:3.5", std::nullopt},  // one blank is required
  };
  for (const auto& c : silences) {
    SCOPED_TRACE(c.line);
    auto got = SilenceValue(*c.re, c.line);
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.value);
    }
  }
  // FindFirst returns the matched text itself, still in exponent notation; turning it into a
  // number is left to SilenceValue.
  EXPECT_EQ(FindFirst(SILENCE_START(), "silence_start: 9.07029e-05 x"), "9.07029e-05");
}

TEST(FFmpegPatterns, TimeStringToSeconds) {
  EXPECT_DOUBLE_EQ(TimeStringToSeconds("01:00:00.00"), 3600);
  EXPECT_DOUBLE_EQ(TimeStringToSeconds("00:01:02.50"), 62.5);
  EXPECT_DOUBLE_EQ(TimeStringToSeconds("00:00:01.5:99"), 1.5);  // parts after the third are ignored
  EXPECT_DOUBLE_EQ(TimeStringToSeconds("xx:01:02.5"), 62.5);    // a part that does not read counts as 0
  // Parts are counted from the left, so "02:30" means 2 hours and 30 minutes: 7200 + 1800 = 9000.
  // It is not read as minutes and seconds.
  EXPECT_DOUBLE_EQ(TimeStringToSeconds("02:30"), 9000);         // fewer parts: no seconds
  EXPECT_DOUBLE_EQ(TimeStringToSeconds(""), 0);
}

// What decides is how the text starts: a slash or a blank before the colon rules out a protocol
// name. "file:x.mp4" gets a second prefix because the input is taken as a plain file name, so
// PathArg must be applied once to a path and not to its own result.
TEST(FFmpegPaths, PathsNeverBecomeOptionsOrProtocols) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/u/video.mp4", "/home/u/video.mp4"},
      {"relative/clip.mov", "relative/clip.mov"},
      {"-y.mp4", "file:-y.mp4"},
      {"-", "file:-"},
      {"http://example.invalid/a.mp4", "file:http://example.invalid/a.mp4"},
      {"concat:a.mp4|b.mp4", "file:concat:a.mp4|b.mp4"},
      {"subfile,,start,0,end,10,,:x.mp4", "file:subfile,,start,0,end,10,,:x.mp4"},
      {"file:x.mp4", "file:file:x.mp4"},
      {"my clip: take 2.mp4", "my clip: take 2.mp4"},  // blank before the colon: not a protocol
      {"/tmp/a:b.mp4", "/tmp/a:b.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathArg(c.in), c.out) << c.in;
}

TEST_F(FakeFFmpeg, APipedRunHandsItsOutputOverAsBytes) {
  // Media on standard output (line ends included), messages on standard error.
  use_script("ffmpeg_pipe", "printf 'RIFF\\r\\n\\000\\001' ; printf 'size=1\\rtime=00:00:01.00\\n' >&2\n");
  // Collects the bytes in the order they come. They may arrive in several pieces, so appending is
  // needed and no single call can be compared with the whole.
  std::string out;
  std::vector<std::string> lines;
  auto st = RunFFmpegToPipe({"-i", "in", "-f", "wav", "pipe:1"}, [&](std::string_view l) { lines.emplace_back(l); },
                            [&](std::string_view b) { out.append(b); });
  EXPECT_FALSE(st) << st->message();
  // The length is given because the text contains a zero byte, at which a plain literal would
  // stop: 4 letters, 2 line end bytes and 2 binary bytes make 8. The line end must still be there,
  // as media bytes are not cut into lines.
  EXPECT_EQ(out, std::string("RIFF\r\n\0\1", 8));
  EXPECT_EQ(lines, (std::vector<std::string>{"size=1", "time=00:00:01.00"}));

  use_failing("x: No such file or directory", 1);
  // Failures of a piped run are classified from the error stream in the same way as those of
  // RunFFmpeg.
  st = RunFFmpegToPipe({"-i", "x", "pipe:1"}, [](std::string_view) {}, [](std::string_view) {});
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->is<common::InputNotFoundError>());
}

// Inputs are checked as the files they are and handed over as such: a FIFO (or a
// device) in an input's place fails the run at once, ffmpeg never starts; a
// regular file reaches ffmpeg as the opened file, whatever its name becomes.
TEST_F(FakeFFmpeg, InputsAreTheCheckedRegularFiles) {
  // The script writes this file as its first step, so its existence tells whether ffmpeg was
  // started.
  const std::string argsFile = dir_ + "/args";
  const std::string contentFile = dir_ + "/content";
  // Records its arguments and what its first input holds, then swaps nothing itself.
  use_script("ffmpeg_args", "printf '%s\\n' \"$@\" > '" + argsFile + "'\ncat \"$3\" > '" + contentFile + "'\n");
  const std::string media = dir_ + "/in put 中文.mp4";
  std::ofstream(media) << "the checked file";
  const std::string fifo = dir_ + "/fifo.mp4";
  // Nobody writes to this FIFO, so an ordinary open for reading would wait forever. The runner has
  // to find out what it is without blocking.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string list = dir_ + "/list.txt";
  std::ofstream(list) << "file 'x'\n";

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string error;               // empty: the run goes ahead
    // "FD" is a placeholder, because the descriptor number is not known beforehand; the comparison
    // below then checks just the "/dev/fd/" prefix.
    std::vector<std::string> given;  // the arguments ffmpeg got (after -hide_banner); "FD": /dev/fd/<n>
  } cases[] = {
      {"plain path", {"-i", media, "out.mp4"}, "", {"-i", "FD", "out.mp4"}},
      {"file: form", {"-ss", "1", "-i", "file:" + media, "out.mp4"}, "", {"-ss", "1", "-i", "FD", "out.mp4"}},
      {"FIFO", {"-i", fifo, "out.mp4"}, "input is not a regular file: " + fifo, {}},
      {"FIFO as second input", {"-i", media, "-i", "file:" + fifo, "out.mp4"}, "input is not a regular file: " + fifo,
       {}},
      {"device", {"-i", "/dev/zero", "out.mp4"}, "input is not a regular file: /dev/zero", {}},
      {"folder", {"-i", dir_, "out.mp4"}, "input is not a regular file: " + dir_, {}},
      {"missing file is left to ffmpeg", {"-i", dir_ + "/none.mp4", "o.mp4"}, "", {"-i", dir_ + "/none.mp4", "o.mp4"}},
      {"explicit format keeps the name", {"-f", "concat", "-safe", "0", "-i", list, "o.mp4"}, "",
       {"-f", "concat", "-safe", "0", "-i", list, "o.mp4"}},
      {"lavfi source", {"-f", "lavfi", "-i", "nullsrc", "-i", media, "o.mp4"}, "",
       {"-f", "lavfi", "-i", "nullsrc", "-i", "FD", "o.mp4"}},
      {"pipe", {"-i", "pipe:0", "o.mp4"}, "", {"-i", "pipe:0", "o.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without these removals the files of the previous row would still be there, and a run that
    // was refused would look as if ffmpeg had started.
    stdfs::remove(argsFile);
    stdfs::remove(contentFile);
    const auto t0 = std::chrono::steady_clock::now();
    common::Status st;
    collect_run(c.args, &st);
    // The limit turns a blocked open of the FIFO into a visible failure of the row once the run is
    // over.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    if (!c.error.empty()) {
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->message(), c.error);
      EXPECT_FALSE(stdfs::exists(argsFile)) << "ffmpeg was started";
      continue;
    }
    // The status of these runs is left unchecked on purpose: in some rows "$3" is not the input,
    // such as "1" after "-ss", and the script's cat then fails although the arguments were passed
    // on correctly.
    ASSERT_TRUE(stdfs::exists(argsFile));
    std::ifstream in(argsFile);
    std::vector<std::string> got;
    for (std::string l; std::getline(in, l);) got.push_back(l);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "-hide_banner");
    // Dropping "-hide_banner" makes the positions line up with the expected list.
    got.erase(got.begin());
    ASSERT_EQ(got.size(), c.given.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (c.given[i] == "FD") {
        EXPECT_EQ(got[i].rfind("/dev/fd/", 0), 0u) << got[i];
      } else {
        EXPECT_EQ(got[i], c.given[i]);
      }
    }
  }
  // The file reached ffmpeg even though its name was swapped for a FIFO after
  // the check (here: while ffmpeg starts; the name is never opened again).
  use_script("ffmpeg_swap", "mv '" + fifo + "' '" + media + "'\ncat \"$3\" > '" + contentFile + "'\n");
  common::Status st;
  collect_run({"-i", media, "o.mp4"}, &st);
  EXPECT_FALSE(st.has_value()) << st->message();
  std::ifstream content(contentFile);
  std::string text;
  std::getline(content, text);
  EXPECT_EQ(text, "the checked file");
}

// A run over media of a known length ends when its deadline passes; what it had
// announced as its output is removed.
TEST_F(FakeFFmpeg, RunsEndAtTheirDeadline) {
  ::setenv("VELLMARK_RUN_DEADLINE_FLOOR_MS", "300", 1);
  ::setenv("VELLMARK_RUN_DEADLINE_FACTOR", "2", 1);
  // The floor of 300 ms plus 2 times 0.1 s, which is 200 ms, makes 500 ms.
  EXPECT_EQ(RunDeadline(0.1).count(), 500);
  // A negative length adds nothing, and neither does one that is not a number in the next line;
  // without this rule the deadline could fall below the floor.
  EXPECT_EQ(RunDeadline(-3).count(), 300);
  EXPECT_EQ(RunDeadline(std::nan("")).count(), 300);
  const std::string out = dir_ + "/out.mp4";
  // The output is announced and partly written before the wait starts, so there is something to
  // remove. "exec" puts sleep in the place of the shell; as a child of it, sleep could outlive the
  // shell and hold the output streams open.
  use_script("ffmpeg_slow", "echo \"Output #0, mp4, to '" + out + "':\" >&2\necho partial > '" + out +
                                "'\nexec sleep 30\n");
  const auto t0 = std::chrono::steady_clock::now();
  // The length of 0.1 s gives the 500 ms computed above, against a script that would take 30 s.
  auto st = RunFFmpeg({"-f", "lavfi", "-i", "nullsrc", out}, [](std::string_view) {}, {.mediaSeconds = 0.1});
  const auto took = std::chrono::steady_clock::now() - t0;
  ::unsetenv("VELLMARK_RUN_DEADLINE_FLOOR_MS");
  ::unsetenv("VELLMARK_RUN_DEADLINE_FACTOR");
  // Both settings are taken back before this line because a failing ASSERT leaves the test at once
  // and would otherwise hand the short deadline to later tests.
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(st->message().find("took longer than its time limit"), std::string::npos) << st->message();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(stdfs::exists(out));
  // Without a length there is no deadline of the run's own, and the defaults are generous.
  EXPECT_EQ(RunDeadline(3600).count(), 10 * 60 * 1000 + 10 * 3600 * 1000);
}

// A cancelled job: its running ffmpeg ends, its output is removed, and no new run starts.
TEST_F(FakeFFmpeg, CancelledJobEndsItsRun) {
  const std::string out = dir_ + "/out.mp4";
  // The script creates this marker after announcing and writing its output, so the cancellation
  // cannot arrive before there is a partial file to remove.
  const std::string started = dir_ + "/started";
  use_script("ffmpeg_slow", "echo \"Output #0, mp4, to '" + out + "':\" >&2\necho partial > '" + out +
                                "'\ntouch '" + started + "'\nexec sleep 30\n");
  auto group = std::make_shared<process::Group>();
  // Ties the runs started while the scope lives to this group. It covers both runs below, which is
  // what makes the second one refuse to start.
  process::GroupScope scope(group);
  // Cancelling has to come from another thread, as this one is held inside RunFFmpeg until the run
  // ends. No media length is given there, so the run has no deadline that could end it first.
  std::thread cancel([&] {
    while (!stdfs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    group->cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto st = RunFFmpeg({"-f", "lavfi", "-i", "nullsrc", out}, [](std::string_view) {});
  // Joined before the first ASSERT, since leaving the test with a thread that is still joinable
  // would end the process.
  cancel.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->message(), "ffmpeg run cancelled: the job's client went away");
  EXPECT_FALSE(stdfs::exists(out));
  // Takes the first run's marker away, so that its absence at the end shows that the second script
  // did not run.
  stdfs::remove(started);
  // The group stays cancelled, so a later run of the same job fails with the same message instead
  // of starting ffmpeg again.
  auto next = RunFFmpeg({"-f", "lavfi", "-i", "nullsrc", out}, [](std::string_view) {});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->message(), "ffmpeg run cancelled: the job's client went away");
  EXPECT_FALSE(stdfs::exists(started));
}
