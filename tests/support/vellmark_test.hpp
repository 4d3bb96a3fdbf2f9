// Support for tests that run the real vellmark: the service started in private
// temporary folders, a job client for its WebSocket routes, tiny media made
// with ffmpeg and facts read back with ffprobe.
//
// This header is kept light on purpose (no Boost): the WebSocket client is
// compiled once, in the library vm_test_support.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vmtest {

// ---- the service ------------------------------------------------------------------------

struct ServiceOptions {
  // Prefix of the temporary folder's name (under the system's temporary folder).
  std::string name = "vellmark-test";
  // Where vellmark (and `buildTools`) are taken from; empty: MORVANE_BUILD_DIR,
  // else the current folder.
  std::string buildDir;
  // Folders made under the root besides bin/, tmp/ and home/ (e.g. "media", "out").
  std::vector<std::string> dirs = {"media", "out"};
  // XDG_CACHE_HOME, relative to the root.
  std::string cacheDir = "home/.cache";
  // The service takes ffmpeg and ffprobe from its own folder: they are linked
  // into bin/ beside it. With `logFfmpegRuns`, bin/ffmpeg is a small script that
  // appends each run's arguments to `ffmpegLog()` and hands over to the real one.
  bool logFfmpegRuns = false;
  // Programs of the build folder copied into bin/ as well (e.g. "audiowaveform").
  std::vector<std::string> buildTools;
  // PATH of the service: as ours, bin/ in front of ours, or bin/ only.
  enum class Path { Inherit, BinFirst, BinOnly } path = Path::Inherit;
  // Extra environment entries ("NAME=value"); they win over the ones set above.
  std::vector<std::string> env;
  // Arguments after the program.
  std::vector<std::string> args = {"i"};
  // How long to wait for the "Secret" and "Running on" lines.
  std::chrono::seconds startTimeout{60};
  // The root of another ServiceProcess to start in (its programs, folders and
  // files as that one left them: a start after it ended), instead of a new one.
  // It stays when this one stops.
  std::string sharedRoot;
};

// One vellmark, copied from the build folder into <root>/bin and started with
// TMPDIR=<root>/tmp, HOME=<root>/home, XDG_RUNTIME_DIR=<root>/run (mode 0700)
// and XDG_CACHE_HOME=<root>/<cacheDir>.
// Every line it prints is kept; its secret (the "Secret" line) is noted for its
// port, so the job client offers it by itself (ServiceSecret).
// stop() (or the destructor) sends SIGTERM,
// waits for the end (SIGKILL after 10 s) and removes the root.
class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Prepares the folders and starts the service; true once it printed its
  // "Secret" and "Running on" lines. On failure `error()` says why (nothing is reported to
  // the test framework here).
  bool start();
  // start(), adding a test failure with the reason when it fails.
  bool startOrFail();
  void stop();

  const std::string& error() const { return error_; }
  const std::string& root() const { return root_; }
  // The port of the "Running on" line; empty until then.
  std::string port() const;
  // The secret of the "Secret" line; empty until then.
  std::string secret() const;
  bool running() const;
  std::vector<std::string> stdoutLines() const;
  std::vector<std::string> stderrLines() const;

  std::string bin() const { return root_ + "/bin"; }
  std::string tmp() const { return root_ + "/tmp"; }
  std::string home() const { return root_ + "/home"; }
  std::string runtimeDir() const { return root_ + "/run"; }
  std::string cacheHome() const { return root_ + "/" + options_.cacheDir; }
  std::string media(const std::string& rel) const { return root_ + "/media/" + rel; }
  // <root>/out/<name>, made when missing.
  std::string out(const std::string& name) const;

  // The service's process id while it runs, else -1.
  pid_t pid() const;

  std::string ffmpegLog() const { return root_ + "/ffmpeg.log"; }
  // The number of ffmpeg runs so far (with `logFfmpegRuns`).
  size_t ffmpegRuns() const;

 private:
  bool prepare();

  ServiceOptions options_;
  std::string root_, error_;
  std::thread runner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string port_, secret_;
  std::vector<std::string> outLines_, errLines_;
  pid_t pid_ = -1;
  bool started_ = false, ended_ = false;
};

// A service for a whole suite, with its root folder, port and secret as plain
// fields once started (all stay empty when it did not start).
struct SuiteService {
  std::unique_ptr<ServiceProcess> process;
  std::string root;
  std::string port;
  std::string secret;

  // Starts the service; on failure a test failure says why.
  bool start(ServiceOptions options = {});
  void stop();

  std::string media(const std::string& rel) const { return root + "/media/" + rel; }
  // <root>/out/<name>, made when missing.
  std::string out(const std::string& name) const;
  // The number of ffmpeg runs so far (with `logFfmpegRuns`).
  size_t ffmpegRuns() const { return process ? process->ffmpegRuns() : 0; }
  // Imports one file through an import route ({"paths": [path]}); the new
  // record's id, or empty with a test failure (see ImportAsset).
  std::string import(const std::string& route, const std::string& path);
};

// ---- jobs ---------------------------------------------------------------------------------

struct Frame {
  bool text = true;
  std::string data;
};

struct JobOptions {
  // A read that waits longer than this ends the job (a hung job fails the test
  // instead of hanging it).
  std::chrono::seconds readTimeout{120};
  // The subprotocol the opening offers: nullopt for the secret's subprotocol of
  // the service on that port (SecretProtocol), "" for none, or any other text.
  std::optional<std::string> protocol;
};

// ---- the secret -------------------------------------------------------------------------

// The secret of the service that ServiceProcess started on `port` ("" when none).
std::string ServiceSecret(const std::string& port);
// Notes the secret of a service on `port` (ServiceProcess does it by itself).
void NoteServiceSecret(const std::string& port, const std::string& secret);
// "vellmark.<secret>": what a request to the service on `port` offers in its
// Sec-WebSocket-Protocol header.
std::string SecretProtocol(const std::string& port);
// The header line of it, for requests written by hand ("Sec-WebSocket-Protocol: ...\r\n").
std::string SecretHeaderLine(const std::string& port);

// Opens a WebSocket to 127.0.0.1:<port><route> offering the service's secret
// (JobOptions::protocol), sends `request` as one text message and returns
// every message until the service closes the connection. A connection or
// handshake failure, or an answer that does not name the offered subprotocol,
// throws std::runtime_error.
std::vector<Frame> RunJob(const std::string& port, const std::string& route, const std::string& request,
                          const JobOptions& options = {});

// RunJob with a JSON request; each frame parsed (a frame that is no JSON is a
// discarded value, see nlohmann::json::is_discarded()).
std::vector<nlohmann::json> RunJobEvents(const std::string& port, const std::string& route,
                                         const nlohmann::json& request, const JobOptions& options = {});

// Imports through an import route; the first new record, or an empty object
// (with a test failure) when the job did not succeed with one.
nlohmann::json ImportRecord(const std::string& port, const std::string& route, const nlohmann::json& request);

// ImportRecord's id, or empty.
std::string ImportAsset(const std::string& port, const std::string& route, const nlohmann::json& request);

// ---- raw connections ----------------------------------------------------------------------

// A TCP connection to host:port (an IPv4 or IPv6 address); -1 when it cannot
// be made. The caller closes it.
int ConnectTcp(const std::string& host, unsigned short port);
// Sends all of `bytes`; false when the connection failed.
bool SendAll(int fd, const std::string& bytes);
// What the peer sent until it closed (or reset) the connection; nullopt when
// the connection was still open after `wait`.
std::optional<std::string> ReadUntilClosed(int fd, std::chrono::milliseconds wait);

// The resident memory of a process in bytes (VmRSS); -1 when it cannot be read.
long long ResidentBytes(pid_t pid);
// The most resident memory the process has had so far (VmHWM), in bytes; -1 when unknown.
long long PeakResidentBytes(pid_t pid);

// ---- media --------------------------------------------------------------------------------

// Runs `ffmpeg -hide_banner -v error -y <args>`; a failure (with ffmpeg's
// message) when it did not succeed.
::testing::AssertionResult Ffmpeg(const std::vector<std::string>& args);
// The same, adding a (non-fatal) test failure when it failed; true when it worked.
bool MakeWithFfmpeg(const std::vector<std::string>& args);

// A lavfi test picture, optionally with a sine tone, encoded with libx264.
struct VideoSpec {
  double seconds = 1;
  int width = 64, height = 64;
  int rate = 25;
  std::string source = "testsrc";  // testsrc, testsrc2, ...
  bool audio = true;
  int tone = 440;             // Hz
  std::string audioCodec = "aac";
  std::string audioBitrate;   // e.g. "64k"; empty: ffmpeg's default
  bool fast = true;           // -preset ultrafast -pix_fmt yuv420p
  bool shortest = false;      // -shortest
};
bool MakeVideo(const std::string& path, const VideoSpec& spec = {});

// A sine tone alone.
struct AudioSpec {
  double seconds = 1;
  int tone = 440;  // Hz
  std::string codec = "aac";
  std::string bitrate;  // empty: ffmpeg's default
  int sampleRate = 0;   // 0: the source's default
};
bool MakeAudio(const std::string& path, const AudioSpec& spec = {});

// A still picture of one colour (PNG by the name).
bool MakePicture(const std::string& path, const std::string& color, int width, int height);
// An animated picture (GIF, or APNG for a name ending in ".apng"): one frame
// of each colour in turn, each shown for `frameSeconds`, the first at 0. Its
// file says how it repeats: `loop` -1 plays once (a GIF without a loop
// extension, an APNG of one play), 0 without end, N: a GIF's loop count N, an
// APNG's N plays.
bool MakePlayingPicture(const std::string& path, const std::vector<std::string>& colors, double frameSeconds,
                        int width, int height, int loop = -1);

// An animated picture whose frames have delays of their own: frame i of
// colour colors[i] shown for delays[i] seconds (whole hundredths), the last
// one's delay the file's final delay; `loop` as for MakePlayingPicture.
bool MakeTimedPicture(const std::string& path, const std::vector<std::string>& colors,
                      const std::vector<double>& delays, int width, int height, int loop = -1);

// What ffprobe says about a file.
struct Probed {
  bool ran = false;          // ffprobe ran and its answer was read
  std::string error;         // ffprobe's message when it did not
  double duration = 0;       // container
  int videoStreams = 0, audioStreams = 0;
  int64_t width = 0, height = 0;   // last video stream
  std::string videoCodec, audioCodec;  // first stream of each kind
  double audioDuration = 0;  // first audio stream, 0 without one
  int audioChannels = 0;     // first audio stream, 0 without one
  double videoDuration = 0;  // first video stream, 0 without one
  bool hasAudio = false, hasVideo = false;
};
Probed Probe(const std::string& path);
// The container's duration; -1 when ffprobe fails.
double ProbeDuration(const std::string& path);

// One RGB pixel of the first frame of a video or picture ({-1,-1,-1} on failure).
struct Rgb {
  int r = -1, g = -1, b = -1;
};
Rgb Pixel(const std::string& path, int x, int y);

// The frame at `t` seconds as 8-bit grey bytes (empty on failure, with `error`).
std::string GreyFrameAt(const std::string& path, double t, std::string* error = nullptr);

// Bands of rows with ink (grey above `threshold`) inside rows [top, bottom) of
// a width x height grey frame, one per line of text, each with its ink's first
// and last column; empty when the frame is not of that size.
struct InkBand {
  int top, bottom, left, right;
};
std::vector<InkBand> InkBands(const std::string& grey, int width, int height, int top, int bottom,
                              int threshold = 128);

// The mean loudness (dB) of the audio from `start` for `length` seconds; false
// (with ffmpeg's output in `error`) when it could not be measured.
bool MeanVolume(const std::string& path, double start, double length, double& db, std::string* error = nullptr);

// A source whose picture and sound can be read back: each frame carries its
// frame number (counted from 0) as a row of 16 black or white blocks along the
// top (block b, 20 pixels wide and 40 high, white when bit b is set), and the
// sound is silence with 12 ms beeps of 1 kHz at the stream's times
// BeepTime(k) (k = 0, 1, ...), spaced unevenly so that no shift of a whole
// period matches. The streams can start late (`videoStart`, `audioStart`:
// seconds added to their timestamps, as a camera's or an edited file's
// streams do). The container follows the path's extension; a picture-less
// source (`picture` false) is sound only.
struct NumberedSpec {
  double seconds = 6;
  double soundSeconds = 0;        // the sound's length when it differs from the picture's (0: the same)
  int width = 320, height = 180;  // at least 320 wide for the 16 blocks
  std::string rate = "30000/1001";
  bool picture = true, sound = true;
  double videoStart = 0, audioStart = 0;
  std::vector<std::string> videoCodec = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
  std::vector<std::string> audioCodec = {"-c:a", "aac", "-b:a", "128k"};
  int sampleRate = 48000;
  // Options of the output file (a camera's time stamps that begin after 0).
  std::vector<std::string> output;
};
bool MakeNumberedMedia(const std::string& path, const NumberedSpec& spec = {});
// The stream time of beep k of a numbered source.
double BeepTime(int k);

// The frame numbers drawn into every frame of a numbered video, in order
// (-1 for a frame whose blocks cannot be read); empty on failure.
std::vector<int> ReadFrameNumbers(const std::string& path, int width, int height, std::string* error = nullptr);

// The times (seconds from the first sample of the first audio stream, as
// decoded) at which beeps of a numbered source begin; empty on failure.
std::vector<double> ReadBeepOnsets(const std::string& path, std::string* error = nullptr);

// The start times of a file's container and of its first video and audio
// streams (as ffprobe gives them; 0 when missing), and the video frame count.
struct StartTimes {
  double format = 0, video = 0, audio = 0;
  bool ok = false;
};
StartTimes ProbeStartTimes(const std::string& path);

// ---- striped sources: joins of mixed frame sizes ---------------------------------------

// A source whose frame numbers can be read after scaling and padding: the
// picture is cut into 8 upright bands of equal width, band b light (230) when
// bit b of the frame number (counted from 0 at `rate`, before `select`) is set,
// else dark (60); the sound, unless `sound` is false, is that of a numbered
// source (12 ms beeps at BeepTime(k)). Written as MP4 with H.264 (8 bits) or
// HEVC (`tenBit`: yuv420p10le).
struct StripedSpec {
  double seconds = 2;
  int width = 160, height = 90;  // the picture as drawn (see `rotation` and `sar`)
  std::string rate = "30000/1001";
  std::string sar;     // e.g. "4/3": pixels of this shape, shown width * sar wide
  int rotation = 0;    // 90: stored sideways with rotation metadata, shown upright
  std::string select;  // the frames kept, a select expression on n (e.g. dropped frames); empty: all
  bool sound = true;
  bool tenBit = false;
};
bool MakeStripedMedia(const std::string& path, const StripedSpec& spec);

// Every frame of a video's first stream (as decoded, rotation applied) as
// 8-bit grey bytes, width * height each; empty on failure.
std::vector<std::string> GreyFrames(const std::string& path, int width, int height, std::string* error = nullptr);

// The frame number of a striped picture shown in the rectangle (x, y, w, h)
// of a grey frame `frameWidth` wide; -1 when a band cannot be read.
int StripedNumber(const std::string& grey, int frameWidth, int x, int y, int w, int h);

// ---- numbered sources whose picture leaves frames out ------------------------------------
// A numbered source (MakeNumberedMedia) whose picture leaves frames out, as a
// phone does in low light (half its rate for a while) or an encoder under load
// (a frame here and there): the frames kept keep their times and their numbers,
// so a frame's number is still its time over the frame step of `spec.rate`
// (from the picture's start), while the picture's rate changes.
struct UnevenPicture {
  struct Stretch {
    double from = 0, to = 0;  // seconds of the picture
    int keepOneIn = 2;        // of the frames in [from, to), those whose number is a multiple of this are kept
  };
  std::vector<Stretch> slower;
  std::vector<int> dropped;  // frame numbers left out
  bool even() const { return slower.empty() && dropped.empty(); }
  // Whether the frame of number n is in the picture.
  bool keeps(int n, double frameStep) const;
};
bool MakeUnevenNumberedMedia(const std::string& path, const NumberedSpec& spec, const UnevenPicture& uneven);

// A numbered picture whose frames keep their numbers but come at times of
// their own, as recorders stamp them when their capture stalls and then hands
// on its frames in bursts: frame n is at `runs[i].at + (n - runs[i].first) *
// runs[i].step` for the last run i with `first` <= n (the first run starts at
// frame 0).
struct RetimedPicture {
  struct Run {
    int first = 0;   // frame number
    double at = 0;   // its time
    double step = 0; // between the run's frames
  };
  std::vector<Run> runs;
  double time(int n) const;
};
// Writes a numbered source (`spec`: its frames numbered at `spec.rate`, its
// sound as made by MakeNumberedMedia) with its frames at the times of
// `retimed`, on a 1/10000 s clock, and checks with ffprobe that its packets
// carry those times (within 0.1 ms).
bool MakeRetimedNumberedMedia(const std::string& path, const NumberedSpec& spec, const RetimedPicture& retimed);

// Where frame n of a jittered picture lies from its even time, as a share
// of the jitter (from -1 to 1; 0 for frame 0): a pattern that repeats every
// 13 frames, as uneven as a phone's or a screen recorder's clock.
double JitterShare(int n);
// Writes a numbered source (`spec`) whose frame n is at n / rate + jitter *
// JitterShare(n), on a 90 kHz clock (a phone's, a camera's) or in Matroska
// on its clock of milliseconds, and checks with ffprobe that its
// packets carry those times. `jitter` stays below half a frame.
bool MakeJitteredNumberedMedia(const std::string& path, const NumberedSpec& spec, double jitter);

// The frames of a numbered video with their presentation times (seconds from
// the container's start), in order; empty on failure.
struct TimedFrame {
  double time = 0;
  int number = -1;
};
std::vector<TimedFrame> ReadTimedFrameNumbers(const std::string& path, int width, int height,
                                              std::string* error = nullptr);

// Checks a joined result of the clips `clips` (source seconds from the
// container's start, in order) of a numbered source against the clip list: the
// result is at the source's nominal rate, lasts the kept total within a frame;
// at every output frame (every clip boundary, the middle of every clip) the
// frame shown is one the source shows within a frame of the clip list's
// source time there; every beep heard comes from within a frame of the clip
// list's source time, with a frame the source shows within a frame of it.
// Clip i begins at output frame round(asked total before it x rate). Within a
// clip frames never go back, and for an even picture none repeats.
void ExpectJoinedFollowsClipList(const std::string& result, const NumberedSpec& spec, const UnevenPicture& uneven,
                                 const StartTimes& sourceStarts, const std::vector<std::pair<double, double>>& clips);

// Checks a render of a whole numbered source whose picture is slow (below ten
// frames a second: `spec.rate` such as "4" or "1/2"), from its beginning, at
// its frame size: the result is made 25 frames a second, its picture lasts the
// source's (`spec.seconds`) within one such frame, and every frame shows the
// frame the source shows at its instant (within half a frame of the result).
void ExpectRendersSlowPicture(const std::string& result, const NumberedSpec& spec);

// ---- sources whose streams do not line up ------------------------------------------------
// One numbered source (MakeNumberedMedia, MakeUnevenNumberedMedia: frame
// numbers drawn into the picture, beeps at known times) per way in which a
// file's picture and sound fail to start, end or tick together, 320x180 and a
// few seconds long, with what the source shows and sounds at every instant.
enum class UnalignedKind {
  EndAfterFrame,     // 25 fps, 40 s, picture and sound both 40.000 s; a span starting 5.5 ms after a frame
  PictureEndsFirst,  // 30 fps picture of 11.933 s, sound of 12.0 s
  PictureEndsLast,   // 30 fps picture of 12.067 s, sound of 12.0 s
  RateChanges,       // 30 fps for 4 s, 15 fps for 4 s, then 60 fps for 4 s (a 60 fps source leaving frames out)
  SoundLate,         // 25 fps picture of 10 s from 0, sound of 10 s from 0.5 s
  SoundEarly,        // sound of 10 s from 0, 25 fps picture of 10 s from 0.5 s
  SparseThenSmooth,  // one frame a second for 10 s, then 30 fps for 4 s
  SlideshowHalf,     // 0.5 frames a second, 12 s
  SlideshowFive,     // 5 frames a second, 6 s
};

// How a source of the table is encoded and stored, as the programs and devices
// that write such files do (a column of the table of sources):
enum class SourceEncoding {
  Plain,      // x264 ultrafast (no B-frames), AAC, MP4: some picture
  BFrames,    // x264 -preset medium (B-frames, as phones and every ordinary re-encode write), AAC, MP4
  ScreenMkv,  // a screen recording: x264 veryfast (B-frames, a key frame every 250 frames), Opus, Matroska
  CameraTs,   // a camera's: 29.97 fps x264 with a key frame every 30 frames, AC-3, MPEG-TS (".mts")
  // Camcorders' MPEG-TS (".mts") with B-frames (x264 -preset medium), a key
  // frame every 12 to 30 frames and time stamps that begin at 0.9 to 2.1 s:
  Camera25Ac3,    // 25 fps, a key frame every 12 frames, AC-3, from 0.9 s
  Camera2997Aac,  // 29.97 fps, every 15 frames, AAC, from 1.4 s
  Camera50Ac3,    // 50 fps, every 24 frames, AC-3, from 2.1 s
  Camera5994Aac,  // 59.94 fps, every 30 frames, AAC, from 1.2 s
  Camera23976Ac3,  // 23.976 fps, every 12 frames, AC-3, from 1.3 s (its sound ends before its picture)
};

struct UnalignedSource {
  UnalignedKind kind{};
  SourceEncoding encoding = SourceEncoding::Plain;
  std::string name;  // "sound late", for traces and file names (with the encoding unless plain)
  std::string ext;   // the container's file name ending: ".mp4", ".mkv", ".mts"
  NumberedSpec spec;
  UnevenPicture uneven;
  // Where each stream lies on the source's time line, and the file's end.
  double videoStart = 0, videoEnd = 0, audioStart = 0, audioEnd = 0, fileEnd = 0;
  // Sound an encoder put before the first sample (AAC's priming) that the
  // container does not skip: the beeps sound that much after their times.
  double soundDelay = 0;
  // Spans that show the class: inside, across its changes, to the file's end.
  // An end of kToFileEnd is the file's end as the import measures it.
  std::vector<std::pair<double, double>> spans;
  static constexpr double kToFileEnd = 1e9;

  // The number of the frame the source shows at instant t: the last frame due
  // at or before t (the first frame before the picture starts, the last one
  // after it ends: the nearest frame held).
  int FrameAt(double t) const;
  // The time of frame n on the source's time line.
  double FrameTime(int n) const;
  // The source times of the beeps that begin in [from, to).
  std::vector<double> BeepsIn(double from, double to) const;
};

std::vector<UnalignedKind> AllUnalignedKinds();
// Where an encoding has a span of its own to show (a clip between a screen
// recording's key frames, a camera's), the source's spans include it.
UnalignedSource DescribeUnalignedSource(UnalignedKind kind, SourceEncoding encoding = SourceEncoding::Plain);
// Writes the source (in the container its encoding names; `path` ends in its
// `ext`) and returns what it is; `made` false on failure.
UnalignedSource MakeUnalignedSource(UnalignedKind kind, const std::string& path, bool* made = nullptr,
                                    SourceEncoding encoding = SourceEncoding::Plain);

// How a delivered piece was made: re-encoded (every stream lasts the span,
// filled where the source holds nothing) or copied (each stream lasts its own
// extent inside the span; an MP4 copy may hold up to a key-frame interval
// before it, hidden by its edit list, a copy in another container nothing).
enum class SpanDelivery { Reencoded, Copied };

// Whether a delivered clip was re-encoded by the service rather than copied:
// its software H.264 encoder writes its settings, with the rate factor of 17
// it is given, into the stream ("crf=17.0"); the sources of the tables are
// written with x264's default of 23.
bool ReencodedByService(const std::string& path);

// Checks one delivered piece of [start, end) of an unaligned source: each
// stream lasts its span (a copy: its extent inside the span) within one frame
// of the result; the frame shown at every output instant (the first one
// included: a clip shows nothing of the source before its start) is the
// source's frame of that instant within one frame, and each source frame due
// inside the span that it shows is shown for at least half its time; every beep heard is one the source sounds
// at that instant within 20 ms, and every beep the span holds (away from its
// edges) is heard. `what` names the piece in failures.
void ExpectDeliversSpan(const std::string& result, const UnalignedSource& source, double start, double end,
                        SpanDelivery delivery, const std::string& what);

// ---- files --------------------------------------------------------------------------------

// The names directly in a folder, sorted (empty when it cannot be read).
std::vector<std::string> Listing(const std::string& dir);
// A whole file's bytes (empty when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace vmtest
