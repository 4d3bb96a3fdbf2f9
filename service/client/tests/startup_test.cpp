// Where the service keeps its lock and address files, and what a second start
// takes from the address file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "service/client/startup.hpp"

using namespace vellmark::client;
namespace stdfs = std::filesystem;

namespace {

// Each instance owns a fresh folder, so tests and cases can't see each other's files. Its removal
// in the destructor also covers a test that a failed ASSERT leaves early.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp overwrites the six X's in the buffer it is given, so the template has to be a
    // writable string and not a literal. The pointer it returns points into `tmpl`, and assigning
    // it to `path` copies the name before `tmpl` goes away.
    std::string tmpl = (stdfs::temp_directory_path() / "vm-startup-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code remove_all reports a failed removal there instead of throwing
    // filesystem_error out of a destructor.
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

}  // namespace

// Only the form counts here: an empty host and a plain name pass. The port must be digits from 0
// to 65535, so 65535 passes and 65536 doesn't. The address must be the whole text, which is why
// one blank or line break at either end is refused.
TEST(StartupAddress, OnlyOneWellFormedAddress) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"[::]:4444", true},
      {"127.0.0.1:13115", true},
      {"[::1]:1", true},
      {":0", true},
      {"localhost:80", true},
      {"[::]:65535", true},
      {"", false},
      {"[::]:", false},
      {"[::]:65536", false},
      {"[::]:123456", false},
      {"[::]:4444\nUsing cache /", false},
      {"[::]:4444\n", false},
      {"[::]:4444 ", false},
      {" [::]:4444", false},
      {"[::]:44a4", false},
      {"[::]:-1", false},
      {"[]:1", false},
      {"[::]x:1", false},
      {"[::\n]:1", false},
      {"host name:1", false},
      {"a/b:1", false},
  };
  // The quotes around the text make an empty case, or one that differs only by a blank or a line
  // break, visible in a failure report.
  for (const auto& c : cases) EXPECT_EQ(IsListenAddressText(c.text), c.ok) << '"' << c.text << '"';
}

TEST(StartupAddress, OnlyAddressesOnThisMachine) {
  struct Case {
    const char* text;
    bool local;
  } cases[] = {
      {"[::]:4444", true},      {"0.0.0.0:1", true},     {"[::1]:1", true},         {"127.0.0.1:13115", true},
      {"127.8.9.10:5", true},   {"localhost:80", true},  {":0", true},              {"10.0.0.5:4100", false},
      {"[fe80::1]:1", false},   {"192.0.2.1:1", false},  {"evil.example:1", false}, {"[::ffff:10.0.0.1]:1", false},
      {"[::ffff:127.0.0.1]:1", true}, {"[::]:65536", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalListenAddress(c.text), c.local) << '"' << c.text << '"';
}

TEST(StartupAddress, FilesFolderIsTheRuntimeFolderOnlyWhenPrivate) {
  TempDir t;
  // Stands for the runtime folder that is offered first; `tmp` is where the fallback folder is
  // made.
  const std::string run = t.path + "/run";
  const std::string tmp = t.path + "/tmp";
  stdfs::create_directory(run);
  stdfs::create_directory(tmp);
  ::chmod(run.c_str(), 0700);
  // The fallback's name carries the effective user id, so two users who share a temporary folder
  // get different folders.
  const std::string own = tmp + "/vellmark-" + std::to_string(::geteuid());
  EXPECT_EQ(ServiceFilesDir(run.c_str(), tmp).value(), run);
  // The answer comes back without the trailing slash, so both spellings lead to the same lock and
  // address files.
  EXPECT_EQ(ServiceFilesDir((run + "/").c_str(), tmp).value(), run);
  // This must be checked before the next call, which creates the folder: choosing the runtime
  // folder may not leave a fallback behind.
  EXPECT_FALSE(stdfs::exists(own));
  // Elsewhere: a folder of this user alone in the temporary folder, made when missing.
  EXPECT_EQ(ServiceFilesDir(nullptr, tmp).value(), own);
  // lstat doesn't follow links, so the mode checked below belongs to the entry itself.
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  // The mask drops the file type bits but keeps set-id and sticky bits, so the comparison fails if
  // any of those were set too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // From here on the fallback folder already exists, so these calls also show that a second start
  // accepts the folder the first one made.
  EXPECT_EQ(ServiceFilesDir("", tmp).value(), own);
  EXPECT_EQ(ServiceFilesDir("run", tmp).value(), own);  // relative
  EXPECT_EQ(ServiceFilesDir((t.path + "/missing").c_str(), tmp).value(), own);
  // The unnamed stream is closed at the end of the statement, so the file is complete before the
  // next line offers it as a runtime folder.
  std::ofstream(t.path + "/file") << "x";
  EXPECT_EQ(ServiceFilesDir((t.path + "/file").c_str(), tmp).value(), own);
  // Each mode gives group or others at least one bit: 0750 only the group, 0705 only others. In
  // 01777 the sticky bit limits deleting, not entering, so it doesn't make the folder private.
  for (mode_t mode : {0750, 0705, 0777, 01777}) {
    ::chmod(run.c_str(), mode);
    EXPECT_EQ(ServiceFilesDir(run.c_str(), tmp).value(), own) << std::oct << mode;
  }
  // Giving a folder away takes root, so other runs skip this part. The mode goes back to 0700
  // first, which leaves the owner as the only reason to turn the folder down.
  if (::geteuid() == 0) {
    ::chmod(run.c_str(), 0700);
    ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ServiceFilesDir(run.c_str(), tmp).value(), own);
  }
}

// The folder in the temporary folder is used only when it is a folder of this
// user that nobody else may enter; anything else refuses the start.
TEST(StartupAddress, FilesFolderInTheTemporaryFolderMustBeOursAlone) {
  // Every case plants one thing at the fallback's path before the call. Open modes are set with
  // chmod after mkdir, because the umask would trim a mode passed to mkdir.
  struct Case {
    const char* what;
    // `own` is the fallback's path and `root` the case's whole temporary folder, for things that
    // must lie outside `tmp`.
    std::function<void(const std::string& own, const std::string& root)> make;
    const char* error;  // empty: used
    bool needsRoot = false;
  } cases[] = {
      {"ours, private", [](const std::string& own, const std::string&) { ::mkdir(own.c_str(), 0700); }, ""},
      {"others may enter", [](const std::string& own, const std::string&) {
         ::mkdir(own.c_str(), 0700);
         ::chmod(own.c_str(), 0755);
       }, "may be entered by other users"},
      {"others may write", [](const std::string& own, const std::string&) {
         ::mkdir(own.c_str(), 0700);
         ::chmod(own.c_str(), 01777);
       }, "may be entered by other users"},
      {"a link to a private folder of ours", [](const std::string& own, const std::string& root) {
         ::mkdir((root + "/elsewhere").c_str(), 0700);
         // The link's target would pass by itself, being private and of this user, so only the
         // link can be the reason for the refusal.
         stdfs::create_symlink(root + "/elsewhere", own);
       }, "is not a folder"},
      {"a file", [](const std::string& own, const std::string&) { std::ofstream(own) << "x"; }, "is not a folder"},
      {"another user's", [](const std::string& own, const std::string&) {
         ::mkdir(own.c_str(), 0700);
         (void)!::chown(own.c_str(), 65534, 65534);
       }, "belongs to another user", true},
  };
  for (const auto& c : cases) {
    // Without root the chown in such a case has no effect, and the folder would wrongly count as
    // ours.
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Made anew for each case, since `own` has the same name every time and a leftover would make
    // the next mkdir or symlink fail.
    TempDir t;
    const std::string tmp = t.path + "/tmp";
    stdfs::create_directory(tmp);
    const std::string own = tmp + "/vellmark-" + std::to_string(::geteuid());
    c.make(own, t.path);
    // No runtime folder is offered, which forces the choice onto the planted entry.
    auto dir = ServiceFilesDir(nullptr, tmp);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(dir) << c.what << ": " << dir.error().message();
      EXPECT_EQ(dir.value(), own) << c.what;
    } else {
      ASSERT_FALSE(dir) << c.what;
      EXPECT_NE(dir.error().message().find(c.error), std::string::npos) << c.what << ": " << dir.error().message();
      // The message has to name the path as well as the reason, so a user can find the folder that
      // stops the start.
      EXPECT_NE(dir.error().message().find(own), std::string::npos) << c.what << ": " << dir.error().message();
    }
  }
}

TEST(StartupAddress, WrittenFileIsReadBackAndReplacedWhole) {
  TempDir t;
  // 60 + 4 = 64 characters, letters and digits mixed: the length the reader accepts.
  const std::string secret = std::string(60, 'e') + "0123";
  const std::string file = t.path + "/vellmark_address";
  // A missing file is not a failure. The outer result says whether reading worked, and the
  // optional inside it whether there was a file, so both levels are checked.
  auto none = ReadAddressFile(file);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value());  // none yet
  // A link in the file's place is replaced, never written through.
  std::ofstream(t.path + "/target") << "keep";
  stdfs::create_symlink(t.path + "/target", file);
  // The returned status holds an error only on failure, so "false" means the file was written.
  ASSERT_FALSE(WriteAddressFile(file, "[::]:4242", secret));
  EXPECT_FALSE(stdfs::is_symlink(file));
  // Read through the target's own path: had the writer followed the link, the address would stand
  // here instead of "keep".
  std::ifstream target(t.path + "/target");
  std::string kept;
  target >> kept;
  EXPECT_EQ(kept, "keep");
  {
    // The raw bytes are compared, line breaks included, because the reader refuses a file whose
    // second line break is missing.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "[::]:4242\n" + secret + "\n");
  }
  auto read = ReadAddressFile(file);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read.value());
  EXPECT_EQ(read.value()->address, "[::]:4242");
  EXPECT_EQ(read.value()->secret, secret);
  EXPECT_TRUE(read.value()->live);  // its writer, this process, runs
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Counts what is left in the folder: the link's old target and the address file make two, and a
  // third entry would be a leftover of the writing.
  size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(t.path)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // no temporary file left
  // One extra bit is enough for a refusal, whether it lets others read (0640, 0604) or write
  // (0602), since the file holds the secret.
  for (mode_t mode : {0640, 0604, 0660, 0602}) {
    ::chmod(file.c_str(), mode);
    EXPECT_FALSE(ReadAddressFile(file)) << std::oct << mode;
  }
  ::chmod(file.c_str(), 0600);
  // The same file is accepted again with 0600, so the refusals above came from the mode and not
  // from the content.
  EXPECT_TRUE(ReadAddressFile(file));
}

// The address file tells whether its writer still runs: a file left by a service
// that ended without a stop (killed, a power cut) is never taken for a live one's.
TEST(StartupAddress, FileOfAServiceThatEndedIsNotLive) {
  TempDir t;
  const std::string secret(64, 'a');
  const std::string file = t.path + "/vellmark_address";
  // `go` carries the parent's order to end, and `written` carries the child's report that the file
  // is there.
  int go[2], written[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(written), 0);
  // A real second process is needed, because a file written by the test itself would have a
  // running writer for as long as the test lasts.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child must leave through _exit. Returning would run its copy of TempDir's destructor,
  // deleting the folder the parent still reads, and would go on with the remaining tests in a
  // second process.
  if (writer == 0) {
    // A service: writes its address and runs until it is told to end.
    const bool ok = !WriteAddressFile(file, "[::]:4242", secret);
    // The outcome travels as one byte, since a failed gtest check in the child would not be
    // counted in the parent.
    char c = ok ? 'y' : 'n';
    (void)!::write(written[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has reported, so the file can't be read before it was written.
  ASSERT_EQ(::read(written[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto running = ReadAddressFile(file);
  ASSERT_TRUE(running) << running.error().message();
  ASSERT_TRUE(running.value());
  EXPECT_TRUE(running.value()->live);
  // Reading it twice, as two second starts at once do, changes nothing.
  EXPECT_TRUE(ReadAddressFile(file).value()->live);

  (void)!::write(go[1], "x", 1);
  int status = 0;
  // Waits for the actual end of the child; reading right after the order to end would race with
  // its exit.
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  auto left = ReadAddressFile(file);
  ASSERT_TRUE(left) << left.error().message();
  ASSERT_TRUE(left.value());
  // A file left behind is still read in full and is no error: only `live` tells it from a running
  // service's file.
  EXPECT_EQ(left.value()->address, "[::]:4242");
  EXPECT_FALSE(left.value()->live);
  for (int fd : {go[0], go[1], written[0], written[1]}) ::close(fd);

  // A service that writes the file again keeps it live.
  ASSERT_FALSE(WriteAddressFile(file, "[::]:4343", secret));
  // The writer is now this process, so the file turns live again although an ended one wrote it
  // before.
  auto again = ReadAddressFile(file);
  ASSERT_TRUE(again && again.value());
  EXPECT_EQ(again.value()->address, "[::]:4343");
  EXPECT_TRUE(again.value()->live);
}

// The format is two lines, each closed by a line break, and nothing after them. The texts differ
// from a good file in one respect each, and the expected message shows which check refused them.
TEST(StartupAddress, AddressFileHoldsExactlyAnAddressAndASecret) {
  const std::string secret(64, 'c');
  struct Case {
    const char* what;
    std::string text;
    // Part of the expected message. Note that "not an address" is also the start of "not an
    // address file", so those cases accept either message.
    const char* error;  // empty: read
  } cases[] = {
      {"address and secret", "127.0.0.1:13115\n" + secret + "\n", ""},
      {"empty", "", "not an address file"},
      {"the address alone (an older service)", "[::]:4242", "not an address file"},
      {"the address alone, with its line break", "[::]:4242\n", "not an address file"},
      {"no line break after the secret", "[::]:4242\n" + secret, "not an address file"},
      {"a third line", "[::]:4242\n" + secret + "\nx\n", "not an address file"},
      {"an empty line more", "[::]:4242\n" + secret + "\n\n", "not an address file"},
      {"an empty address", "\n" + secret + "\n", "not an address"},
      {"a port out of range", "[::]:70000\n" + secret + "\n", "not an address"},
      {"an address elsewhere", "10.0.0.5:4242\n" + secret + "\n", "not on this machine"},
      {"a short secret", "[::]:4242\n" + secret.substr(1) + "\n", "not a secret"},
      {"a secret in capitals", "[::]:4242\n" + std::string(64, 'C') + "\n", "not a secret"},
      {"a secret with a blank", "[::]:4242\n" + secret + " \n", "not a secret"},
      {"far too long", std::string(400, '1') + "\n" + secret + "\n", "not an address file"},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string file = t.path + "/vellmark_address";
    // The stream is closed at the end of the statement, before the mode is set. Without the chmod
    // a usual umask would leave the file readable by others, and the mode would be refused before
    // the text is looked at.
    std::ofstream(file, std::ios::binary) << c.text;
    ::chmod(file.c_str(), 0600);
    auto read = ReadAddressFile(file);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(read) << c.what << ": " << read.error().message();
      ASSERT_TRUE(read.value()) << c.what;
      EXPECT_EQ(read.value()->secret, secret) << c.what;
    } else {
      ASSERT_FALSE(read) << c.what;
      // The short secret still has 63 characters, so the search for its first 16 below would find
      // it if the message quoted the line.
      EXPECT_NE(read.error().message().find(c.error), std::string::npos) << c.what << ": " << read.error().message();
      // The file's text is never quoted.
      EXPECT_EQ(read.error().message().find(secret.substr(0, 16)), std::string::npos) << c.what;
    }
  }
}

// The per-run folder a run file names is kept only when both are this user's
// own and nobody else's to read or enter, and the folder is a per-run folder
// directly in the temporary folder; anything else starts afresh.
TEST(StartupRunFile, OnlyOurOwnPerRunFolderIsKept) {
  // Any id other than the running user's will do; it is used only in cases that run as root.
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* what;
    // Prepares the temporary folder `tmp` and the run file `file`; answers the folder expected kept ("" for none).
    std::function<std::string(const std::string& tmp, const std::string& file)> plant;
    bool needsRoot = false;
  } cases[] = {
      {"our folder, as written",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/mrv42").c_str(), 0700);
         // WriteRunFile takes whatever path it is given, as the cases below rely on; judging the
         // path is left to KeptRunDir.
         EXPECT_FALSE(WriteRunFile(file, tmp + "/mrv42"));
         return tmp + "/mrv42";
       }},
      {"no run file", [](const std::string&, const std::string&) { return std::string(); }},
      {"the folder is gone",
       [](const std::string& tmp, const std::string& file) {
         // The folder is never made, so the run file is sound but names nothing.
         EXPECT_FALSE(WriteRunFile(file, tmp + "/mrv42"));
         return std::string();
       }},
      {"a folder outside the temporary folder",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/sub").c_str(), 0700);
         ::mkdir((tmp + "/sub/mrv42").c_str(), 0700);
         // Name, owner and mode are all fine; only the extra level between the folder and `tmp` is
         // wrong.
         EXPECT_FALSE(WriteRunFile(file, tmp + "/sub/mrv42"));
         return std::string();
       }},
      {"a folder of another name",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/home").c_str(), 0700);
         // Private, ours and directly in `tmp`, so only the name can be the reason.
         EXPECT_FALSE(WriteRunFile(file, tmp + "/home"));
         return std::string();
       }},
      {"a path with dots",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/mrv42").c_str(), 0700);
         // Folding the dots as text would give `tmp`/mrv42, which exists and would be kept. The
         // path has to be refused as it is written.
         EXPECT_FALSE(WriteRunFile(file, tmp + "/x/../mrv42"));
         return std::string();
       }},
      {"a link named like a per-run folder",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/elsewhere").c_str(), 0700);
         // The link points to a private folder of this user, so following it would make the entry
         // look acceptable.
         stdfs::create_directory_symlink(tmp + "/elsewhere", tmp + "/mrv42");
         EXPECT_FALSE(WriteRunFile(file, tmp + "/mrv42"));
         return std::string();
       }},
      {"a folder others may enter",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/mrv42").c_str(), 0700);
         ::chmod((tmp + "/mrv42").c_str(), 0755);
         EXPECT_FALSE(WriteRunFile(file, tmp + "/mrv42"));
         return std::string();
       }},
      {"a run file others may write",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/mrv42").c_str(), 0700);
         // Written before the mode is opened, so the content is good and only the mode speaks
         // against the file.
         EXPECT_FALSE(WriteRunFile(file, tmp + "/mrv42"));
         ::chmod(file.c_str(), 0622);
         return std::string();
       }},
      {"two lines",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/mrv42").c_str(), 0700);
         // The line break inside the argument makes a file of two lines, each of which would be
         // accepted alone.
         EXPECT_FALSE(WriteRunFile(file, tmp + "/mrv42\n" + tmp + "/mrv42"));
         return std::string();
       }},
      {"a link in the run file's place",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/mrv42").c_str(), 0700);
         // The file behind the link is valid, which leaves the link itself as the reason.
         EXPECT_FALSE(WriteRunFile(tmp + "/real", tmp + "/mrv42"));
         stdfs::create_symlink(tmp + "/real", file);
         return std::string();
       }},
      {"another user's folder",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/mrv42").c_str(), 0700);
         EXPECT_EQ(::chown((tmp + "/mrv42").c_str(), kOtherUser, kOtherUser), 0);
         EXPECT_FALSE(WriteRunFile(file, tmp + "/mrv42"));
         return std::string();
       },
       true},
      {"another user's run file",
       [](const std::string& tmp, const std::string& file) {
         ::mkdir((tmp + "/mrv42").c_str(), 0700);
         EXPECT_FALSE(WriteRunFile(file, tmp + "/mrv42"));
         // Handed over only after writing; the folder stays ours, so the run file's owner alone
         // decides.
         EXPECT_EQ(::chown(file.c_str(), kOtherUser, kOtherUser), 0);
         return std::string();
       },
       true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;
    TempDir root;
    // The run file lies outside `tmp`, so it can't be mistaken for an entry of the folder that is
    // searched for per-run folders.
    const std::string tmp = root.path + "/tmp", files = root.path + "/run";
    stdfs::create_directories(tmp);
    stdfs::create_directories(files);
    const std::string file = files + "/" + kRunFileName;
    const std::string expected = c.plant(tmp, file);
    std::string why;
    // `plant` has to run first, since it sets up what is judged here. `why` receives the reason
    // when no folder is kept.
    const auto kept = KeptRunDir(file, tmp, &why);
    EXPECT_EQ(kept.value_or(""), expected) << c.what << ": " << why;
    // Starting afresh must always come with a reason, even in the plain case where there is no run
    // file.
    if (expected.empty()) EXPECT_FALSE(why.empty()) << c.what;
  }
}
