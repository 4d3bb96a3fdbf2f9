// Attacks on the service from this machine: files planted where a second start
// looks for the running service, and job messages far beyond any real request.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process/process.hpp"
#include "tests/support/vellmark_test.hpp"

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string vellmark_path() {
  const char* dir = std::getenv("MORVANE_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/vellmark";
}

// A user id that is not ours (the files of "another user").
constexpr uid_t kOtherUser = 65534;

// A temporary folder, a home and a runtime folder for one start.
struct Box {
  std::string root;
  Box() {
    std::string tmpl = (stdfs::temp_directory_path() / "vm-bounds-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    stdfs::create_directories(tmp());
    stdfs::create_directories(home());
    stdfs::create_directories(run());
    ::chmod(run().c_str(), 0700);
  }
  ~Box() {
    std::error_code ec;
    stdfs::remove_all(root, ec);
  }
  std::string tmp() const { return root + "/tmp"; }
  std::string home() const { return root + "/home"; }
  std::string run() const { return root + "/run"; }
};

void write(const std::string& path, const std::string& text, mode_t mode = 0644, uid_t owner = ::geteuid()) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
  if (owner != ::geteuid()) ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// Holds the lock of `path` (created when missing) the way a running service does.
struct Holder {
  int fd = -1;
  explicit Holder(const std::string& path) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Holder() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

// A second start believes only an address file of this user's own service: one
// well-formed address on this machine and a secret, in a file only this user
// may read and write, found in the private runtime folder or, without one, in
// this user's own folder of the temporary folder. Anything else is refused with
// a log line and status 1, and nothing of a start runs.
TEST(VellmarkSecondStart, PlantedAddressFilesAreNeverPassedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's files needs root";
  const std::string kSecret(64, '5');
  const std::string kOurs = "[::]:4242\n" + kSecret + "\n";
  const std::string kOther = "[::]:4444\n" + std::string(64, '6') + "\n";
  const std::string kAnother = "Another instance of the program is already running.";
  const std::vector<std::string> kRefused = {kAnother};
  const std::vector<std::string> kAnswered = {kAnother, "Secret " + kSecret, "Running on [::]:4242"};
  const auto own = [](const Box& b) {
    const std::string dir = b.tmp() + "/vellmark-" + std::to_string(::geteuid());
    ::mkdir(dir.c_str(), 0700);
    return dir;
  };
  struct Case {
    const char* what;
    // Prepares the box: files, and where the lock is held ("run", "tmp" for our
    // folder in the temporary folder, "" for nowhere).
    std::function<void(const Box&)> plant;
    std::string lockIn;
    std::string runtimeMode;  // "private", "shared" (0755), "foreign" (another user's), "unset"
    std::vector<std::string> lines;
    int status;
    std::string error;  // in the log line
  } cases[] = {
      {"two lines that are no address and secret, in the runtime folder",
       [&](const Box& b) { write(b.run() + "/vellmark_address", "[::]:4444\nUsing cache /\n", 0600); }, "run",
       "private", kRefused, 1, "not a secret"},
      {"the folder in the temporary folder is another user's, with an address",
       [&](const Box& b) {
         const std::string dir = own(b);
         write(dir + "/vellmark_address", kOther, 0600, kOtherUser);
         ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
       },
       "", "unset", {}, 1, "belongs to another user"},
      {"the folder in the temporary folder may be entered by others",
       [&](const Box& b) { ::chmod(own(b).c_str(), 0755); }, "", "unset", {}, 1, "may be entered by other users"},
      {"another user's file in our folder",
       [&](const Box& b) { write(own(b) + "/vellmark_address", kOther, 0600, kOtherUser); }, "tmp", "unset",
       kRefused, 1, "belongs to another user"},
      {"a file of ours that anybody may write",
       [&](const Box& b) { write(b.run() + "/vellmark_address", kOurs, 0666); }, "run", "private", kRefused, 1,
       "other users"},
      {"a file of ours that anybody may read (the secret)",
       [&](const Box& b) { write(b.run() + "/vellmark_address", kOurs, 0644); }, "run", "private", kRefused, 1,
       "other users"},
      {"a link to a file of ours",
       [&](const Box& b) {
         write(b.root + "/elsewhere", kOurs, 0600);
         stdfs::create_symlink(b.root + "/elsewhere", b.run() + "/vellmark_address");
       },
       "run", "private", kRefused, 1, "vellmark_address"},
      {"a FIFO (nothing waits for a writer)",
       [&](const Box& b) { ASSERT_EQ(::mkfifo((b.run() + "/vellmark_address").c_str(), 0600), 0); }, "run",
       "private", kRefused, 1, "not a regular file"},
      {"an address with a blank", [&](const Box& b) { write(b.run() + "/vellmark_address", "[::]:44 44\n" + kSecret + "\n", 0600); },
       "run", "private", kRefused, 1, "not an address"},
      {"a port out of range", [&](const Box& b) { write(b.run() + "/vellmark_address", "[::]:70000\n" + kSecret + "\n", 0600); },
       "run", "private", kRefused, 1, "not an address"},
      {"an address on another machine",
       [&](const Box& b) { write(b.run() + "/vellmark_address", "192.0.2.7:4242\n" + kSecret + "\n", 0600); }, "run",
       "private", kRefused, 1, "not on this machine"},
      {"an address without a secret (an older service's file)",
       [&](const Box& b) { write(b.run() + "/vellmark_address", "[::]:4242", 0600); }, "run", "private", kRefused, 1,
       "not an address file"},
      {"an empty file", [&](const Box& b) { write(b.run() + "/vellmark_address", "", 0600); }, "run", "private",
       kRefused, 1, "not an address file"},
      {"our own service's address, in the runtime folder",
       [&](const Box& b) {
         write(b.run() + "/vellmark_address", kOurs, 0600);
         write(own(b) + "/vellmark_address", kOther, 0600);
       },
       "run", "private", kAnswered, 0, ""},
      {"a runtime folder others may enter is not used",
       [&](const Box& b) {
         write(b.run() + "/vellmark_address", kOther, 0600);
         write(own(b) + "/vellmark_address", kOurs, 0600);
       },
       "tmp", "shared", kAnswered, 0, ""},
      {"another user's runtime folder is not used",
       [&](const Box& b) {
         write(b.run() + "/vellmark_address", kOther, 0600);
         write(own(b) + "/vellmark_address", kOurs, 0600);
       },
       "tmp", "foreign", kAnswered, 0, ""},
  };
  for (const auto& c : cases) {
    Box box;
    c.plant(box);
    if (c.runtimeMode == "shared") ::chmod(box.run().c_str(), 0755);
    if (c.runtimeMode == "foreign") ASSERT_EQ(::chown(box.run().c_str(), kOtherUser, kOtherUser), 0);
    std::unique_ptr<Holder> lock, address;
    if (!c.lockIn.empty()) {
      const std::string files =
          c.lockIn == "run" ? box.run() : box.tmp() + "/vellmark-" + std::to_string(::geteuid());
      lock = std::make_unique<Holder>(files + "/vellmark.lock");
      ASSERT_GE(lock->fd, 0) << c.what;
      // The running service holds its address file's lock too (a plain file there).
      struct stat st {};
      if (::lstat((files + "/vellmark_address").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        address = std::make_unique<Holder>(files + "/vellmark_address");
        ASSERT_GE(address->fd, 0) << c.what;
      }
    }

    process::Options o;
    o.argv = {vellmark_path(), "i"};
    o.env = {"TMPDIR=" + box.tmp(), "HOME=" + box.home(), "XDG_CACHE_HOME=" + box.home() + "/.cache",
             "XDG_RUNTIME_DIR=" + (c.runtimeMode == "unset" ? std::string() : box.run())};
    o.deadline = 10s;
    const auto started = std::chrono::steady_clock::now();
    auto r = process::run(o);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_LT(took, 5s) << c.what;
    EXPECT_EQ(lines_of(r.out), c.lines) << c.what << "\nstandard error: " << r.err;
    EXPECT_EQ(r.exit_code, c.status) << c.what << "\nstandard error: " << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << c.what << ": " << r.err;
    }
    // No secret of a file reaches the log.
    EXPECT_EQ(r.err.find(kSecret), std::string::npos) << c.what << ": " << r.err;
    // Nothing of a start ran: no per-run folder.
    for (const auto& e : stdfs::directory_iterator(box.tmp()))
      EXPECT_NE(e.path().filename().string().rfind("mrv", 0), 0u) << c.what << ": " << e.path();
  }
}

// A normal start keeps its lock and address files in the private runtime
// folder, the address and the secret in a file only its owner may read; a
// second start answers with both; the file goes at the stop.
TEST(VellmarkSecondStart, FilesOfTheRunGoToTheRuntimeFolder) {
  vmtest::ServiceProcess service;
  ASSERT_TRUE(service.startOrFail());
  const std::string address = service.runtimeDir() + "/vellmark_address";
  // The file is written before the "Running on" line.
  ASSERT_TRUE(stdfs::exists(address));
  std::ifstream in(address);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(service.secret().size(), 64u);
  EXPECT_EQ(text, "[::]:" + service.port() + "\n" + service.secret() + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat(address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat((service.runtimeDir() + "/vellmark.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(stdfs::exists(service.tmp() + "/vellmark_address"));
  EXPECT_FALSE(stdfs::exists(service.tmp() + "/vellmark.lock"));
  EXPECT_FALSE(stdfs::exists(service.tmp() + "/vellmark-" + std::to_string(::geteuid())));
  // Beside them, the run file names the per-run folder (0600); nothing else was
  // left (each file is put in place whole).
  const std::string runFile = service.runtimeDir() + "/vellmark_run";
  ASSERT_EQ(::lstat(runFile.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string runDir;
  for (const auto& line : service.stdoutLines())
    if (line.rfind("Using cache ", 0) == 0) runDir = line.substr(12);
  EXPECT_EQ(vmtest::ReadFile(runFile), runDir + "\n");
  size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(service.runtimeDir())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);

  // A second start finds it: the same secret and address.
  process::Options o;
  o.argv = {service.bin() + "/vellmark", "i"};
  o.env = {"TMPDIR=" + service.tmp(), "HOME=" + service.home(), "XDG_RUNTIME_DIR=" + service.runtimeDir()};
  o.deadline = 10s;
  auto r = process::run(o);
  EXPECT_EQ(r.out, "Another instance of the program is already running.\nSecret " + service.secret() +
                       "\nRunning on [::]:" + service.port() + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // A stop takes the address with it; the secret was never logged.
  const pid_t pid = service.pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (int i = 0; i < 500 && stdfs::exists(address); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(stdfs::exists(address));
  // And the run file: the next start does not keep the folder of a service that stopped.
  for (int i = 0; i < 500 && stdfs::exists(runFile); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(stdfs::exists(runFile));
  for (int i = 0; i < 500 && service.running(); ++i) std::this_thread::sleep_for(10ms);
  for (const auto& line : service.stderrLines()) EXPECT_EQ(line.find(service.secret()), std::string::npos) << line;
}

// What all unfinished job messages hold together is bounded: a handful of
// clients each sending most of a large message and then nothing more cannot
// grow the service past the bound; the message that would pass it is refused
// with an error event, and the service goes on serving.
TEST(VellmarkJobMessage, UnfinishedMessagesTogetherStayWithinTheBound) {
  vmtest::ServiceProcess service;
  ASSERT_TRUE(service.startOrFail());
  const pid_t pid = service.pid();
  const long long peakBefore = vmtest::PeakResidentBytes(pid);
  ASSERT_GT(peakBefore, 0);
  // Eight messages of 24 MiB that never end: 192 MiB unbounded (in text of
  // 32 MiB each as it grows), against a bound of 128 MiB.
  constexpr int kClients = 8;
  const std::string part = "\"" + std::string(24u << 20, 'x');
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = vmtest::ConnectTcp("127.0.0.1", static_cast<unsigned short>(std::stoi(service.port())));
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    std::string head = "GET /split/duration/deliver-clips HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                       "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                       vmtest::SecretHeaderLine(service.port()) + "\r\n";
    ASSERT_TRUE(vmtest::SendAll(fd, head));
    // The answer to the opening.
    std::string answer;
    char c;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer += c;
    ASSERT_EQ(answer.rfind("HTTP/1.1 101 ", 0), 0u) << answer;
    // One text frame that is not the last of its message (unmasked payload is
    // refused by the protocol: masked with a zero key).
    std::string frame = {'\x01', '\xff'};
    for (int b = 7; b >= 0; --b) frame.push_back(static_cast<char>((uint64_t{part.size()} >> (8 * b)) & 0xff));
    frame.append(4, '\0');
    ASSERT_TRUE(vmtest::SendAll(fd, frame));
    // A refused client's rest is read away by the service, so this completes either way.
    ASSERT_TRUE(vmtest::SendAll(fd, part)) << "client " << i;
  }
  // A refused client has its event and the end of the service's side by now;
  // the others wait for the rest of their messages. All are watched for 2 s.
  size_t refused = 0;
  std::vector<bool> seen(fds.size(), false);
  for (const auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (seen[i]) continue;
      auto got = vmtest::ReadUntilClosed(fds[i], 10ms);
      if (!got) continue;
      seen[i] = true;
      ++refused;
    EXPECT_NE(got->find(R"({"event":"error","payload":{"message":"request too large: the job messages still )"
                        R"(arriving may hold at most 134217728 bytes together; try again when the other jobs have )"
                        R"(started"}})"),
              std::string::npos)
          << *got;
    }
  }
  const long long peak = vmtest::PeakResidentBytes(pid);
  std::cout << refused << " of " << kClients << " unfinished messages refused; service peak " << (peak >> 20)
            << " MiB (before " << (peakBefore >> 20) << " MiB)\n";
  EXPECT_GE(refused, 3u);
  EXPECT_LT(peak, peakBefore + (128ll << 20) + (24ll << 20));
  for (int fd : fds) ::close(fd);
  // Still serving once they are gone.
  std::vector<nlohmann::json> events;
  for (int attempt = 0; attempt < 20; ++attempt) {
    events = vmtest::RunJobEvents(service.port(), "/split/duration/deliver-clips",
                                  {{"assetId", "none"}, {"pad", std::string(20u << 20, 'y')}});
    if (!events.empty() && events.back().dump().find("request too large") == std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "error");
  EXPECT_EQ(events.back().dump().find("request too large"), std::string::npos) << events.back().dump();
}

// A job message far beyond any real request, nested as deep as it goes, is
// refused as soon as it is seen to be so: an error event, no parse, and the
// service's memory stays small.
TEST(VellmarkJobMessage, HugeNestedMessageIsRefusedFastWithSmallMemory) {
  vmtest::ServiceProcess service;
  ASSERT_TRUE(service.startOrFail());
  const pid_t pid = service.pid();
  const long long peakBefore = vmtest::PeakResidentBytes(pid);
  ASSERT_GT(peakBefore, 0);

  struct Case {
    const char* what;
    std::string message;
    std::string error;
  } cases[] = {
      {"16 MiB of nested lists", std::string(16u << 20, '['),
       "request nested too deeply: a job message may nest lists and objects at most 32 levels deep"},
      {"40 MiB in one string", "\"" + std::string(40u << 20, 'x') + "\"",
       "request too large: a job message may have at most 33554432 bytes"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<vmtest::Frame> frames;
    try {
      frames = vmtest::RunJob(service.port(), "/split/duration/deliver-clips", c.message, {.readTimeout = 20s});
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(frames.size(), 1u) << c.what;
    EXPECT_EQ(frames[0].data, R"({"event":"error","payload":{"message":")" + c.error + "\"}}") << c.what;
    const long long peak = vmtest::PeakResidentBytes(pid);
    std::cout << c.what << ": refused in " << took.count() << " ms; service peak " << (peak >> 20) << " MiB (before "
              << (peakBefore >> 20) << " MiB)\n";
    EXPECT_LT(took, 10s) << c.what;
    // The whole message is never held: at most a piece beyond the limit.
    EXPECT_LT(peak, peakBefore + (48ll << 20)) << c.what;
  }
  // Still serving.
  auto events = vmtest::RunJobEvents(service.port(), "/split/duration/deliver-clips", {{"assetId", "none"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "error");
}

// A file swapped for a FIFO right after its probe: the import ends with an error
// at once instead of waiting for a writer that never comes.
TEST(VellmarkImportInput, FileSwappedForAFifoAfterTheProbeFailsFast) {
  vmtest::ServiceProcess service;
  ASSERT_TRUE(service.startOrFail());
  const std::string clip = service.media("swapped 片段.mp4");
  ASSERT_TRUE(vmtest::MakeVideo(clip, {.seconds = 1}));
  const std::string real = process::find_program("ffprobe");
  ASSERT_FALSE(real.empty());
  {
    const std::string tmp = service.bin() + "/ffprobe.new";
    std::ofstream(tmp) << "#!/bin/sh\n'" << real << "' \"$@\"\nrc=$?\n"
                       << "if [ -f '" << clip << "' ]; then mv '" << clip << "' '" << clip << ".moved'; mkfifo '" << clip
                       << "'; fi\nexit $rc\n";
    stdfs::permissions(tmp, stdfs::perms::owner_all);
    stdfs::remove(service.bin() + "/ffprobe");
    stdfs::rename(tmp, service.bin() + "/ffprobe");
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<nlohmann::json> events;
  try {
    events = vmtest::RunJobEvents(service.port(), "/remove/silence/create-assets", {{"paths", {clip}}},
                                  {.readTimeout = 20s});
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cout << "import of a swapped file ended in " << took.count() << " ms\n";
  ASSERT_TRUE(stdfs::is_fifo(clip)) << "the file was not swapped";
  ASSERT_FALSE(events.empty()) << "the job hung";
  EXPECT_EQ(events.back()["event"], "error") << events.back().dump();
  EXPECT_NE(events.back().dump().find("input is not a regular file"), std::string::npos) << events.back().dump();
  EXPECT_LT(took, 15s);
  EXPECT_EQ(vmtest::RunJobEvents(service.port(), "/split/duration/deliver-clips", {{"assetId", "none"}}).back()["event"],
            "error");  // still serving
}

// A file with more streams than any recording has is refused before any of
// them is copied (here with a small bound set for the test).
TEST(VellmarkImportInput, FileWithTooManyStreamsIsRefusedAtOnce) {
  vmtest::ServiceProcess service({.env = {"VELLMARK_MAX_IMPORT_STREAMS=4"}});
  ASSERT_TRUE(service.startOrFail());
  const std::string tone = service.media("tone.m4a");
  ASSERT_TRUE(vmtest::MakeAudio(tone, {.seconds = 1}));
  const std::string many = service.media("many.mp4");
  std::vector<std::string> args = {"-i", tone};
  for (int i = 0; i < 6; ++i) args.insert(args.end(), {"-map", "0:a"});
  args.insert(args.end(), {"-c", "copy", many});
  ASSERT_TRUE(vmtest::Ffmpeg(args));
  const auto t0 = std::chrono::steady_clock::now();
  auto events = vmtest::RunJobEvents(service.port(), "/remove/silence/create-assets", {{"paths", {many}}},
                                     {.readTimeout = 20s});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "error");
  EXPECT_EQ(events.back()["payload"]["message"], "too many streams in the media: 6 in " + many + " (at most 4)");
  EXPECT_LT(took, 10s);
  // Nothing was copied into the per-run folder.
  std::string runDir;
  for (const auto& line : service.stdoutLines())
    if (line.rfind("Using cache ", 0) == 0) runDir = line.substr(12);
  ASSERT_FALSE(runDir.empty());
  for (const auto& e : stdfs::directory_iterator(runDir))
    EXPECT_EQ(e.path().filename().string().rfind("soundtrack-", 0), std::string::npos) << e.path();
}

namespace {

// The opening of a job's WebSocket as the pages send it, padded with a
// "User-Agent" line to `size` bytes (when it is shorter).
std::string OpeningHead(const std::string& port, const std::string& path, size_t size, bool secret = true) {
  std::string head = "GET " + path + " HTTP/1.1\r\nHost: localhost:" + port +
                     "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: app://localhost\r\n" +
                     (secret ? vmtest::SecretHeaderLine(port) : std::string());
  const std::string agent = "User-Agent: ";
  if (head.size() + agent.size() + 4 < size) head += agent + std::string(size - head.size() - agent.size() - 4, 'u') + "\r\n";
  return head + "\r\n";
}

// The lines of the service's log that begin with `prefix`.
std::vector<std::string> LogLinesWith(const vmtest::ServiceProcess& service, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : service.stderrLines())
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

}  // namespace

// Many connections from this machine, without the secret, each sending most of
// a megabyte of a request head that never ends: the service holds at most the
// head bound of each (the rest is refused with 431), so its memory stays near
// its idle size, and it goes on serving.
TEST(VellmarkRequestHead, UnfinishedHeadsOfManyConnectionsStayWithinTheBound) {
  vmtest::ServiceProcess service;
  ASSERT_TRUE(service.startOrFail());
  const pid_t pid = service.pid();
  const unsigned short port = static_cast<unsigned short>(std::stoi(service.port()));
  // One job first, so the idle size counts what serving takes.
  ASSERT_FALSE(vmtest::RunJobEvents(service.port(), "/split/duration/deliver-clips", {{"assetId", "none"}}).empty());
  const long long idle = vmtest::ResidentBytes(pid);
  ASSERT_GT(idle, 0);

  constexpr int kClients = 512;
  // A head that never ends: a long path, then header lines, no blank line.
  const std::string start = "GET /split/duration/deliver-clips?" + std::string(900, 'p') + " HTTP/1.1\r\nHost: x\r\n";
  const std::string under = start + std::string(15 * 1024 - start.size(), 'h');  // under the bound: held
  const std::string rest = std::string(1000 * 1024 - under.size(), 'h');          // to ~1000 KiB in all
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = vmtest::ConnectTcp("127.0.0.1", port);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
    ASSERT_TRUE(vmtest::SendAll(fd, under)) << "connection " << i;
  }
  // Every head under the bound is held now (or was cut to make room for newer ones).
  std::this_thread::sleep_for(500ms);
  const long long held = vmtest::ResidentBytes(pid);
  // The rest of every head: each is refused as soon as it passes the bound.
  size_t refused = 0;
  for (int i = 0; i < kClients; ++i) {
    if (!vmtest::SendAll(fds[i], rest)) continue;  // cut to make room: nothing more is read
    ::shutdown(fds[i], SHUT_WR);
    auto got = vmtest::ReadUntilClosed(fds[i], 10s);
    if (got && got->rfind("HTTP/1.1 431 ", 0) == 0) ++refused;
  }
  const long long peak = vmtest::PeakResidentBytes(pid);
  for (int fd : fds) ::close(fd);
  std::cout << kClients << " heads of " << ((under.size() + rest.size()) >> 10) << " KiB: " << refused
            << " answered 431; service idle " << (idle >> 10) << " KiB, holding " << (held >> 10)
            << " KiB, peak " << (peak >> 10) << " KiB: " << ((held - idle) / kClients) << " bytes a waiting connection\n";
  EXPECT_GT(refused, 0u);
  // Unbounded, these heads held 500 MiB; bounded, a few MiB plus the threads'
  // stacks.
  EXPECT_LT(peak, idle + (40ll << 20));
  // Still serving.
  auto events = vmtest::RunJobEvents(service.port(), "/split/duration/deliver-clips", {{"assetId", "none"}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "error");
  EXPECT_EQ(events.back().dump().find("head"), std::string::npos) << events.back().dump();
}

// Heads of each size, with or without the secret: a page's head (2 KiB) opens
// its job; one over the bound is answered 431 and its connection closed; a
// refusal's log line carries at most 200 characters of the path, the cut marked.
TEST(VellmarkRequestHead, HeadsOverTheBoundAreRefusedAndTheirPathsLoggedShort) {
  vmtest::ServiceProcess service;
  ASSERT_TRUE(service.startOrFail());
  const std::string port = service.port();
  const std::string route = "/split/duration/deliver-clips";
  struct Case {
    const char* what;
    std::string head;
    std::string answer;   // the answer's first line
    std::string logged;   // the start of the refusal's log line ("" for none)
    size_t pathBytes;     // the path's whole length, when its log line is cut
  } cases[] = {
      {"a page's opening of 2 KiB", OpeningHead(port, route, 2048), "HTTP/1.1 101 Switching Protocols", "", 0},
      {"a page's opening of 16 KiB less a line", OpeningHead(port, route, 16 * 1024 - 64),
       "HTTP/1.1 101 Switching Protocols", "", 0},
      {"an opening of 17 KiB with the secret", OpeningHead(port, route, 17 * 1024),
       "HTTP/1.1 431 Request Header Fields Too Large", "refused request whose head passes 16384 bytes on " + route, 0},
      {"a path of 900 KB", OpeningHead(port, "/" + std::string(900 * 1000 - 1, 'x'), 0),
       "HTTP/1.1 431 Request Header Fields Too Large",
       "refused request whose head passes 16384 bytes on /" + std::string(199, 'x') + "... (cut: at least ", 0},
      {"a path of 15 KB without the secret", OpeningHead(port, "/" + std::string(15 * 1000 - 1, 'y'), 0, false),
       "HTTP/1.1 403 Forbidden",
       "refused request without the service's secret on /" + std::string(199, 'y') + "... (cut: 15000 bytes in all)",
       15000},
  };
  for (const auto& c : cases) {
    int fd = vmtest::ConnectTcp("127.0.0.1", static_cast<unsigned short>(std::stoi(port)));
    ASSERT_GE(fd, 0) << c.what;
    ASSERT_TRUE(vmtest::SendAll(fd, c.head)) << c.what;
    std::string answer;
    if (c.answer.find(" 101 ") != std::string::npos) {
      // The opening is answered; the job's message runs the job.
      char ch;
      while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &ch, 1, 0) == 1) answer += ch;
      const std::string message = R"({"assetId":"none"})";
      std::string frame = {'\x81', static_cast<char>(0x80 | message.size()), 0, 0, 0, 0};
      ASSERT_TRUE(vmtest::SendAll(fd, frame + message)) << c.what;
      auto events = vmtest::ReadUntilClosed(fd, 20s);
      ASSERT_TRUE(events) << c.what;
      EXPECT_NE(events->find(R"({"event":"error","payload":{"message":)"), std::string::npos) << c.what << *events;
    } else {
      ::shutdown(fd, SHUT_WR);
      auto got = vmtest::ReadUntilClosed(fd, 10s);
      ASSERT_TRUE(got) << c.what << ": the connection stayed open";
      answer = *got;
    }
    ::close(fd);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.answer) << c.what;
    if (c.logged.empty()) continue;
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && lines.empty(); ++i) {
      lines = LogLinesWith(service, c.logged);
      if (lines.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_LT(lines[0].size(), 400u) << c.what << ": " << lines[0];
    if (c.pathBytes) EXPECT_NE(lines[0].find(std::to_string(c.pathBytes) + " bytes in all"), std::string::npos) << lines[0];
  }
  // No line of the log is long, and nothing of the secret is in it.
  for (const auto& line : service.stderrLines()) {
    EXPECT_LT(line.size(), 400u) << line.substr(0, 400);
    EXPECT_EQ(line.find(service.secret()), std::string::npos);
  }
}

// A service that ended without a stop (killed) leaves its per-run folder and
// run file: the next start keeps that folder, so the media records the pages
// hold still name media it knows and their jobs run; after a stop the next
// start makes a new folder as always.
TEST(VellmarkRestart, StartAfterAKillKeepsTheRecordsOfTheRunBefore) {
  struct Case {
    const char* what;
    int signal;
    bool kept;
  } cases[] = {
      {"killed", SIGKILL, true},
      {"stopped", SIGTERM, false},
  };
  const auto runDirOf = [](const vmtest::ServiceProcess& s) {
    std::string dir;
    for (const auto& line : s.stdoutLines())
      if (line.rfind("Using cache ", 0) == 0) dir = line.substr(12);
    return dir;
  };
  for (const auto& c : cases) {
    vmtest::ServiceProcess first;
    ASSERT_TRUE(first.startOrFail()) << c.what;
    const std::string clip = first.media("clip 片段.mp4");
    ASSERT_TRUE(vmtest::MakeVideo(clip, {.seconds = 1}));
    const std::string id = vmtest::ImportAsset(first.port(), "/modify/dimension/create-assets", {{"paths", {clip}}});
    ASSERT_FALSE(id.empty()) << c.what;
    const std::string before = runDirOf(first);
    const pid_t pid = first.pid();
    ASSERT_EQ(::kill(pid, c.signal), 0);
    for (int i = 0; i < 1000 && first.running(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(first.running()) << c.what;

    const auto t0 = std::chrono::steady_clock::now();
    vmtest::ServiceProcess second({.sharedRoot = first.root()});
    ASSERT_TRUE(second.startOrFail()) << c.what;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::cout << c.what << ": started again in " << took.count() << " ms\n";
    EXPECT_NE(second.port(), "");
    EXPECT_EQ(runDirOf(second) == before, c.kept) << c.what << ": " << before << " then " << runDirOf(second);
    EXPECT_EQ(stdfs::exists(before), c.kept) << c.what;
    // No start failure on standard error, which the pages take for a failed start.
    for (const auto& line : second.stderrLines()) ADD_FAILURE() << c.what << ": " << line;
    auto done = vmtest::RunJobEvents(second.port(), "/modify/dimension/deliver-media",
                                     {{"outputDirPath", first.out("delivered")}, {"assetId", id}, {"width", 96}, {"height", 96}});
    ASSERT_FALSE(done.empty()) << c.what;
    if (c.kept) {
      ASSERT_EQ(done.back()["event"], "success") << c.what << ": " << done.back().dump();
      const auto p = vmtest::Probe(done.back()["payload"]["outputPath"].get<std::string>());
      EXPECT_EQ(p.width, 96) << c.what;
      EXPECT_EQ(p.height, 96) << c.what;
      EXPECT_NEAR(p.duration, 1, 0.1) << c.what;
    } else {
      EXPECT_EQ(done.back()["event"], "error") << c.what;
      EXPECT_NE(done.back().dump().find("Key not found"), std::string::npos) << done.back().dump();
    }
    second.stop();
  }
}
