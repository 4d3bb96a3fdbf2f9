/*
 * Takes an update through its stages: reading the service's answer, downloading the package,
 * checking its minisign signature and replacing the application folder. Packages are built on the
 * spot, by the tar program for ordinary ones and by write_tar_gz for entries that tar would not
 * produce. Two small servers on the loopback address play the other side: LocalHttp gives complete
 * answers, and RawAnswer streams a body without announcing its length. Failures come back as error
 * texts, and after a refused install the tests check that the old program is still in place.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "framework/plugins/minisign.hpp"
#include "framework/plugins/update_check.hpp"
#include "framework/plugins/update_flow.hpp"
#include "framework/plugins/update_install.hpp"
#include "framework/plugins/tests/test_util.hpp"
#include "process/process.hpp"

namespace ms = framework::plugins::minisign;
namespace up = framework::plugins::update;
using framework::Version;
using testutil::TempDir;

namespace {

// True only if the program started and ended well within 30 seconds; callers keep the result in
// their own ok flag.
bool run(std::vector<std::string> argv, const std::string& cwd = "") {
  process::Options o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  o.deadline = std::chrono::seconds(30);
  return process::run(o).ok();
}

// Turns three bytes into four characters of six bits each: "sig" gives "c2ln", the signature used
// in the answers below. One byte left over gives two characters and "==", so "M" becomes "TQ==";
// two give three characters and "=".
std::string base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < s.size(); i += 3) {
    // Without the casts, bytes from 0x80 up would be negative where char is signed and would spoil
    // the bits above them.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// A minimal ustar writer, for packages that the tar program would refuse to make.
struct TarEntry {
  std::string name;
  char type;
  std::string link;
  std::string data;
  uint64_t claimed_size = 0;  // a size in the header other than the data's (0: the data's)
};

// Writes the entries in the order given, which the tests on links depend on. Names and links
// longer than 99 bytes are cut. False means that the archive could not be opened or written
// completely.
bool write_tar_gz(const std::string& path, const std::vector<TarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", e.name.c_str());
    // Files get mode 0644, so the program in these packages has no execute right; the installer
    // does not refuse it for that.
    std::snprintf(h + 100, 8, "%07o", e.type == '5' ? 0755 : 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo",
                  static_cast<unsigned long long>(e.claimed_size ? e.claimed_size : e.data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    // The checksum is taken with its own field filled with spaces, so they must be in place before
    // the sum. Afterwards six octal digits and a NUL overwrite seven of them, and the eighth stays
    // a space.
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    std::snprintf(h + 157, 100, "%s", e.link.c_str());
    // Two literals, because "\0" directly followed by "00" would be read as a single octal escape.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    unsigned sum = 0;
    // Read as unsigned, since the checksum adds byte values from 0 to 255.
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    tar += e.data;
    // Content is padded to whole blocks: 50000 bytes leave 336 in the last block and get 176
    // zeros. The outer remainder keeps empty or exact content from getting a whole extra block.
    tar.append((512 - e.data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of the archive.
  tar.append(1024, '\0');
  gzFile gz = gzopen(path.c_str(), "wb");
  if (!gz) return false;
  bool ok = gzwrite(gz, tar.data(), static_cast<unsigned>(tar.size())) == static_cast<int>(tar.size());
  // gzclose stands first so that the file is closed even when the write failed; it also reports
  // errors of the final flush.
  return gzclose(gz) == Z_OK && ok;
}

// A key pair made by Debian's minisign, without a password.
struct Keys {
  TempDir dir;
  std::string pub, sec;
  // The flag -W makes a key without a password, since nobody could type one here. If the program
  // fails, ok turns false and the test stops at its ASSERT.
  Keys() {
    pub = dir / "key.pub";
    sec = dir / "key.sec";
    ok = run({"minisign", "-G", "-W", "-p", pub, "-s", sec});
  }
  // Signs a file; legacy selects the "Ed" form.
  std::string sign(const std::string& file, bool legacy, const std::string& comment = "c") {
    std::string sig = file + (legacy ? ".legacy" : ".minisig");
    std::vector<std::string> argv{"minisign", "-S", "-s", sec, "-m", file, "-x", sig, "-t", comment};
    if (legacy) argv.push_back("-l");
    return run(argv) ? testutil::read_file(sig) : std::string();
  }
  bool ok = false;
};

}  // namespace

// Runs the same checks for both signature forms, on the file and on its content in memory, then
// changes one thing at a time.
TEST(Minisign, VerifiesBothFormsAndRefusesTampering) {
  if (process::find_program("minisign").empty()) GTEST_SKIP() << "minisign is not installed";
  // Two independent key pairs, so that a valid key which is the wrong one can be tried.
  Keys keys, other;
  ASSERT_TRUE(keys.ok && other.ok);
  TempDir t;
  std::string file = t / "package.tar.gz";
  testutil::write_file(file, std::string(300000, 'p') + "end");
  std::string pub_text = testutil::read_file(keys.pub);
  // Keys are accepted both in Base64 and, as with the other key below, as the file's own text.
  auto key = ms::parse_public_key(base64(pub_text), nullptr);  // the form settings carry
  ASSERT_TRUE(key);
  auto other_key = ms::parse_public_key(testutil::read_file(other.pub), nullptr);
  ASSERT_TRUE(other_key);

  for (bool legacy : {false, true}) {
    std::string sig_text = keys.sign(file, legacy, "timestamp:1 file:package.tar.gz");
    ASSERT_FALSE(sig_text.empty());
    std::string err;
    auto sig = ms::parse_signature(base64(sig_text), &err);
    ASSERT_TRUE(sig) << err;
    // The default form signs a hash of the file, the legacy form the content itself, so the flag
    // must be the opposite of legacy.
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(ms::verify_file(file, *key, *sig), std::nullopt) << legacy;
    EXPECT_EQ(ms::verify(testutil::read_file(file), *key, *sig), std::nullopt) << legacy;
    // The file's own text is accepted too.
    EXPECT_TRUE(ms::parse_signature(sig_text, nullptr));

    // Changed content.
    EXPECT_TRUE(ms::verify(testutil::read_file(file) + "x", *key, *sig));
    // Another key.
    auto wrong = ms::verify_file(file, *other_key, *sig);
    // A key carries an id that the signature repeats, so a mismatch is reported as such and not as
    // a damaged file.
    ASSERT_TRUE(wrong);
    EXPECT_NE(wrong->find("key id"), std::string::npos);
    // A changed trusted comment.
    auto changed = *sig;
    // The signature over the file still holds here; a second one, which covers the trusted
    // comment, is what fails.
    changed.trusted_comment += "!";
    auto bad_comment = ms::verify_file(file, *key, changed);
    ASSERT_TRUE(bad_comment);
    EXPECT_NE(bad_comment->find("trusted comment"), std::string::npos);
  }
  EXPECT_FALSE(ms::parse_public_key("not a key", nullptr));
  EXPECT_FALSE(ms::parse_signature("untrusted comment: x\nAAAA\n", nullptr));
}

TEST(UpdateCheck, AnswersAndAddresses) {
  // The running version against which the answers are compared.
  Version cur = Version::parse("2.23.1");
  const std::string sig = "c2ln";
  // The two flags are separate because having no update is a good answer: ok with no update means
  // up to date, while not ok means that the answer was unusable.
  struct Case {
    long status;
    std::string body;
    bool ok;
    bool update;
  } cases[] = {
      {204, "", true, false},
      {200, R"({"version":"2.23.1","url":"https://u.example/p.tar.gz","signature":"c2ln"})", true, false},
      {200, R"({"version":"2.23.0","url":"https://u.example/p.tar.gz","signature":"c2ln"})", true, false},
      {200, R"({"version":"2.23.1-beta","url":"https://u.example/p.tar.gz","signature":"c2ln"})", true, false},
      {200, R"({"version":"2.23.2","url":"https://u.example/p.tar.gz","signature":"c2ln"})", true, true},
      {200, R"({"version":"v3.0.0","url":"https://u.example/p.tar.gz","signature":"c2ln"})", true, true},
      {200, R"({"version":"3.0.0","platforms":{"linux-x86_64":{"url":"https://u.example/l","signature":"c2ln"}}})",
       true, true},
      {200, R"({"version":"3.0.0","platforms":{"darwin-x86_64":{"url":"https://u.example/d","signature":"c2ln"}}})",
       false, false},
      {200, R"({"version":"3.0.0","url":"http://u.example/p.tar.gz","signature":"c2ln"})", false, false},
      {200, R"({"version":"3.0.0","url":"https://u.example/p.tar.gz"})", false, false},
      {200, R"({"version":"three"})", false, false},
      {200, "not json", false, false},
      {500, "", false, false},
  };
  // An equal or older version offers nothing, and neither does 2.23.1-beta, since a pre-release
  // ranks below its release. A leading "v" is accepted. A platforms table must hold the asked
  // platform, so one with darwin alone is an error, as are a missing signature and plain http to a
  // foreign host.
  for (const auto& c : cases) {
    auto r = up::read_answer(c.status, c.body, cur, "linux-x86_64");
    EXPECT_EQ(r.ok(), c.ok) << c.body << " " << r.error;
    EXPECT_EQ(r.update.has_value(), c.update) << c.body;
  }
  EXPECT_EQ(up::fill_endpoint("https://h.example/api/update/{{target}}/{{arch}}/{{current_version}}", "linux",
                              "x86_64", "2.23.1"),
            "https://h.example/api/update/linux/x86_64/2.23.1");
  // A true result is a refusal. Plain http passes for loopback addresses only, and the host is
  // compared as a whole: "127.0.0.1.evil.example" merely begins like one and is refused.
  EXPECT_FALSE(up::refuse_url("https://h.example/x"));
  EXPECT_FALSE(up::refuse_url("http://127.0.0.1:8080/x"));
  EXPECT_FALSE(up::refuse_url("http://[::1]:8080/x"));
  EXPECT_TRUE(up::refuse_url("http://h.example/x"));
  EXPECT_TRUE(up::refuse_url("http://127.0.0.1.evil.example/x"));
  EXPECT_TRUE(up::refuse_url("ftp://h.example/x"));
  EXPECT_TRUE(up::refuse_url("file:///etc/passwd"));
}

// Runs the check and the download over a real connection to a server in this process.
TEST(UpdateCheck, AgainstALocalServiceAndDownload) {
  std::string package(200000, 'z');
  testutil::LocalHttp server([&](const testutil::LocalHttp::Request& req) {
    testutil::LocalHttp::Response res{boost::beast::http::status::ok, 11};
    if (req.target().starts_with("/api/update/")) {
      // The package address points to port 1, where nothing is expected to answer: the check only
      // reports the address and does not fetch it.
      res.body() = R"({"version":"2.24.0","notes":"n","url":"http://127.0.0.1:1/never","signature":"c2ln"})";
    } else if (req.target() == "/pkg") {
      res.body() = package;
    } else {
      res.result(boost::beast::http::status::not_found);
    }
    return res;
  });
  auto r = up::check({server.url("/api/update/{{target}}/{{arch}}/{{current_version}}")}, "linux", "x86_64",
                     Version::parse("2.23.1"));
  ASSERT_TRUE(r.ok()) << r.error;
  ASSERT_TRUE(r.update);
  EXPECT_EQ(r.update->version, "2.24.0");
  // Shows that the placeholders were filled in before the request was sent.
  EXPECT_EQ(server.last_target(), "/api/update/linux/x86_64/2.23.1");

  TempDir t;
  std::optional<uint64_t> announced;
  int starts = 0;
  uint64_t received = 0;
  up::DownloadEvents ev;
  ev.started = [&](std::optional<uint64_t> len) {
    ++starts;
    announced = len;
  };
  ev.chunk = [&](uint64_t n) {
    // The start must be announced before the first piece; a progress display needs the total
    // first.
    EXPECT_EQ(starts, 1);
    received += n;
  };
  ASSERT_EQ(up::download(server.url("/pkg"), t / "pkg", ev), std::nullopt);
  EXPECT_EQ(starts, 1);
  // The server sends a content length, so the total is known at the start and must equal the sum
  // of the pieces.
  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(testutil::read_file(t / "pkg"), package);

  // An HTTP error must not pass as a package; its status is named in the text.
  auto missing = up::download(server.url("/nothing"), t / "pkg2", ev);
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("404"), std::string::npos);
}

namespace {

// The application folder with an old version, and a package with a new one.
struct InstallFixture {
  TempDir t;
  std::string app, archive;
  InstallFixture(bool top_folder, bool with_exe = true) {
    app = t / "apps/Morvane";
    testutil::write_file(app + "/Morvane", "old program");
    testutil::write_file(app + "/vellmark", "old service");
    // Built outside "apps", so that the source does not count as a leftover.
    std::string src = t / "src/Morvane";
    if (with_exe) testutil::write_file(src + "/Morvane", "new program");
    testutil::write_file(src + "/vellmark", "new service");
    testutil::write_file(src + "/resources/utils.lua", "lua");
    // Together with the relative link below, this shows whether modes and links survive the way
    // through the archive.
    std::filesystem::permissions(src + "/vellmark", std::filesystem::perms(0755));
    std::filesystem::create_symlink("resources/utils.lua", src + "/utils-link.lua");
    archive = t / "pkg.tar.gz";
    // Packages come in two shapes, with the files under one "Morvane" folder or directly at the
    // top, and the installer must take both.
    if (top_folder)
      ok = run({"tar", "czf", archive, "Morvane"}, t / "src");
    else
      ok = run({"tar", "czf", archive, "."}, src);
  }
  bool ok = false;
};

}  // namespace

TEST(UpdateInstall, SwapsTheApplicationFolder) {
  for (bool top : {false, true}) {
    InstallFixture f(top);
    ASSERT_TRUE(f.ok);
    // The last argument names the program that the package must contain.
    ASSERT_EQ(up::install_tar_gz(f.archive, f.app, "Morvane"), std::nullopt) << top;
    EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "new program");
    // Reading through the link also proves that its target was installed along with it.
    EXPECT_EQ(testutil::read_file(f.app + "/utils-link.lua"), "lua");
    EXPECT_NE(std::filesystem::status(f.app + "/vellmark").permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
    // Nothing left beside it but the folder itself.
    int entries = 0;
    // A staging folder or a backup of the old version left beside the application would make the
    // count 2.
    for (auto& e : std::filesystem::directory_iterator(f.t / "apps")) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1);
  }
}

TEST(UpdateInstall, RefusedPackagesLeaveTheInstalledVersion) {
  // The package is sound except that the program itself is missing; installing it would leave
  // nothing to start.
  InstallFixture no_exe(false, false);
  ASSERT_TRUE(no_exe.ok);
  auto e = up::install_tar_gz(no_exe.archive, no_exe.app, "Morvane");
  ASSERT_TRUE(e);
  EXPECT_EQ(testutil::read_file(no_exe.app + "/Morvane"), "old program");

  // Unsafe names and links.
  struct Bad {
    const char* what;
    TarEntry entry;
  } bads[] = {
      {"parent", {"../escape.txt", '0', "", "x"}},
      {"absolute", {"/tmp/abs-escape.txt", '0', "", "x"}},
      {"link", {"Morvane", '2', "../../etc/passwd", ""}},
      {"hardlink", {"h", '1', "x", ""}},
      {"device", {"dev", '3', "", ""}},
  };
  for (const auto& b : bads) {
    // A fresh fixture per case keeps one refusal from hiding the effects of another.
    InstallFixture f(false);
    std::string bad = f.t / "bad.tar.gz";
    // A good program comes first, so the package does not fail for lack of one and the refusal is
    // due to the entry after it.
    ASSERT_TRUE(write_tar_gz(bad, {{"Morvane", '0', "", "new"}, b.entry})) << b.what;
    auto err = up::install_tar_gz(bad, f.app, "Morvane");
    EXPECT_TRUE(err) << b.what;
    EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "old program") << b.what;
    // Unpacked into a folder directly below "apps", "../escape.txt" would land here.
    EXPECT_FALSE(std::filesystem::exists(f.t / "apps/escape.txt"));
  }
  // The same writer's harmless package installs (the refusals above are not its doing).
  {
    InstallFixture f(false);
    std::string good = f.t / "good.tar.gz";
    ASSERT_TRUE(write_tar_gz(good, {{"Morvane", '0', "", "new"}, {"lib", '5', "", ""}, {"lib/x", '0', "", "x"},
                                    {"link", '2', "lib/x", ""}}));
    EXPECT_EQ(up::install_tar_gz(good, f.app, "Morvane"), std::nullopt);
    EXPECT_EQ(testutil::read_file(f.app + "/link"), "x");
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/abs-escape.txt"));

  // A damaged package.
  InstallFixture f(false);
  std::string data = testutil::read_file(f.archive);
  // Half of a gzip stream: the start unpacks, then the data ends too early. Nothing may be
  // replaced before the whole archive has been read.
  testutil::write_file(f.archive, data.substr(0, data.size() / 2));
  EXPECT_TRUE(up::install_tar_gz(f.archive, f.app, "Morvane"));
  EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "old program");
}

// Links that read as staying inside the package but lead out once they are on disk:
// through a link written before them ("s" -> "." makes "s/t" the folder's own "t"), or
// along another link on their way. None of them is installed.
TEST(UpdateInstall, LinksThatLeadOutThroughOtherLinksAreRefused) {
  // Holds a list of entries, since these cases depend on several entries and their order.
  struct Bad {
    const char* what;
    std::vector<TarEntry> entries;
  } bads[] = {
      {"s -> . then s/t -> ..", {{"s", '2', ".", ""}, {"s/t", '2', "..", ""}}},
      {"s -> . then a file through it", {{"s", '2', ".", ""}, {"s/escape.txt", '0', "", "x"}}},
      {"a -> . then b -> a/a/..", {{"a", '2', ".", ""}, {"b", '2', "a/a/..", ""}}},
      {"a link to a missing place", {{"nowhere", '2', "missing/x", ""}}},
  };
  for (const auto& b : bads) {
    InstallFixture f(false);
    std::string bad = f.t / "bad.tar.gz";
    std::vector<TarEntry> entries{{"Morvane", '0', "", "new"}};
    entries.insert(entries.end(), b.entries.begin(), b.entries.end());
    ASSERT_TRUE(write_tar_gz(bad, entries)) << b.what;
    auto err = up::install_tar_gz(bad, f.app, "Morvane");
    EXPECT_TRUE(err) << b.what;
    EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "old program") << b.what;
    // Looks at the link itself: a check that followed it would report a link to a missing place as
    // absent.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f.app + "/t"))) << b.what;
    // Nothing is left beside the application folder (the staging folder is removed).
    int entries_beside = 0;
    for (auto& e : std::filesystem::directory_iterator(f.t / "apps")) {
      (void)e;
      ++entries_beside;
    }
    EXPECT_EQ(entries_beside, 1) << b.what;
  }
  // A link to a link inside, and a folder link used only as a link, install.
  InstallFixture f(false);
  std::string good = f.t / "good.tar.gz";
  // x2 leads to x1, x1 to libdir/x, and libdir to lib, so the content "x" is reached in three
  // steps that stay inside. This guards against refusing links altogether.
  ASSERT_TRUE(write_tar_gz(good, {{"Morvane", '0', "", "new"}, {"lib", '5', "", ""}, {"lib/x", '0', "", "x"},
                                  {"libdir", '2', "lib", ""}, {"x1", '2', "libdir/x", ""}, {"x2", '2', "x1", ""}}));
  EXPECT_EQ(up::install_tar_gz(good, f.app, "Morvane"), std::nullopt);
  EXPECT_EQ(testutil::read_file(f.app + "/x2"), "x");
}

// Runs the install in a child, which can drop its rights for good while the parent keeps those
// needed to check and clean up.
TEST(UpdateInstall, AnUnwritableApplicationFolderIsReportedAndUntouched) {
  InstallFixture f(false);
  ASSERT_TRUE(f.ok);
  // The folders belong to someone else than the installing user: as root, the
  // install runs in a child that has given up root; otherwise the folders lose write access.
  std::filesystem::permissions(f.t.path, std::filesystem::perms(0755));
  // The temporary folder is made for its owner alone. Unless the folder and the package are opened
  // up, a child under another user would fail on reading the package and not on the application
  // folder.
  std::filesystem::permissions(f.archive, std::filesystem::perms(0644));
  // The exit status tells whether the install failed, and the pipe carries the text of the error.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    if (::geteuid() == 0) {
      // The group has to go first, because after giving up the user id the process may no longer
      // change its group. Status 3 tells the parent to skip the test.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    } else {
      ::chmod((f.t / "apps").c_str(), 0555);
      ::chmod(f.app.c_str(), 0555);
    }
    // The sense is turned round: an error is the wanted result and gives status 0.
    auto e = up::install_tar_gz(f.archive, f.app, "Morvane");
    std::string msg = e.value_or("");
    (void)!::write(pipefd[1], msg.data(), msg.size());
    ::_exit(e ? 0 : 1);
  }
  ::close(pipefd[1]);
  // The parent has closed its writing end, so reading ends when the child exits. It reads before
  // it waits, so the child cannot block on a full pipe.
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  // The modes are restored before the checks, since a failed ASSERT leaves at once and the cleanup
  // restores rights on the top folder only.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod((f.t / "apps").c_str(), 0755);
  ::chmod(f.app.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot give up root here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "install did not fail";
  EXPECT_NE(msg.find("cannot be written"), std::string::npos) << msg;
  EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "old program");
}

// Runs download, signature check and install as one call, with two signatures that must stop it
// and then the right one.
TEST(UpdateFlow, VerifiesBeforeReplacing) {
  if (process::find_program("minisign").empty()) GTEST_SKIP() << "minisign is not installed";
  Keys keys, other;
  ASSERT_TRUE(keys.ok && other.ok);
  InstallFixture f(false);
  ASSERT_TRUE(f.ok);
  std::string package = testutil::read_file(f.archive);
  // Any address gets the package, so the outcome depends on the signature alone.
  testutil::LocalHttp server([&](const testutil::LocalHttp::Request&) {
    testutil::LocalHttp::Response res{boost::beast::http::status::ok, 11};
    res.body() = package;
    return res;
  });
  std::string pubkey = base64(testutil::read_file(keys.pub));

  up::Update u;
  u.version = "2.24.0";
  u.url = server.url("/pkg.tar.gz");

  // Signed by another key: refused after the download, nothing replaced.
  u.signature = base64(other.sign(f.archive, false));
  std::vector<std::string> events;
  up::InstallEvents ev;
  ev.started = [&](std::optional<uint64_t> n) { events.push_back("Started:" + std::to_string(n.value_or(0))); };
  ev.progress = [&](uint64_t) {
    // Repeated progress is folded into one entry, so the list does not depend on how many pieces
    // the network made. Looking at the last entry relies on the start having been reported before.
    if (events.back() != "Progress") events.push_back("Progress");
  };
  ev.finished = [&] { events.push_back("Finished"); };
  auto e = up::download_and_install(u, pubkey, f.app, "Morvane", ev);
  ASSERT_TRUE(e);
  // The package itself arrived in full; the text must name the signature as the cause.
  EXPECT_NE(e->find("signature"), std::string::npos) << *e;
  EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "old program");

  // A signature of other content.
  std::string decoy = f.t / "decoy";
  testutil::write_file(decoy, "something else");
  // Made with the right key but over another file, so the key id matches and only the content does
  // not. It is passed as plain text, without Base64.
  u.signature = keys.sign(decoy, false);
  EXPECT_TRUE(up::download_and_install(u, pubkey, f.app, "Morvane", ev));
  EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "old program");

  // The right signature: installed, with the events in order.
  events.clear();
  u.signature = base64(keys.sign(f.archive, false));
  ASSERT_EQ(up::download_and_install(u, pubkey, f.app, "Morvane", ev), std::nullopt);
  EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "new program");
  // The exact list also shows that the end is reported once, after the progress.
  EXPECT_EQ(events, (std::vector<std::string>{"Started:" + std::to_string(package.size()), "Progress", "Finished"}));
}

namespace {

// Answers one request with `head` and then a body without announced length: chunks of
// `chunk` bytes, `pause` apart, until `total` bytes are sent (0: never) or the client goes
// away (or the server is dropped), then closes.
class RawAnswer {
 public:
  // The socket listens before the thread starts, so url() can be used as soon as the object
  // exists.
  RawAnswer(std::string head, size_t chunk, std::chrono::milliseconds pause, uint64_t total = 0)
      : head_(std::move(head)), chunk_(chunk), pause_(pause), total_(total) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is zero, so the system picks one, and getsockname writes it back
    // into the same structure.
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      std::string got;
      // The request is read to its blank line first. Closing a connection with unread input can
      // reset it, and the client could then lose the answer.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // With MSG_NOSIGNAL a client that hangs up gives an error here; otherwise SIGPIPE would end
      // the test program.
      bool ok = ::send(c, head_.data(), head_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head_.size());
      const std::string body(chunk_, 'e');
      while (ok && !stop_ && (total_ == 0 || sent_ < total_)) {
        // The last piece is cut to fit. With a total of 300000 and pieces of 65536, four full ones
        // make 262144 and the last is 37856. A send may also take less than was offered, so what
        // it returned is what counts.
        const size_t want = total_ == 0 ? body.size() : std::min<uint64_t>(body.size(), total_ - sent_);
        ssize_t n = ::send(c, body.data(), want, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent_ += static_cast<uint64_t>(n);
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept. The descriptor is closed only after the
  // join, as its number could otherwise be reused while the thread still holds it.
  ~RawAnswer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pkg"; }
  // Counts bytes handed to the system, which may be more than the client has read.
  uint64_t sent() const { return sent_; }

 private:
  std::string head_;
  size_t chunk_;
  std::chrono::milliseconds pause_;
  uint64_t total_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace

// A package above the cap: refused on its announced length before any of it is written,
// or stopped while it streams when no length was announced; no partial file stays.
TEST(UpdateDownload, APackageAboveTheCapIsRefused) {
  const uint64_t cap = 100000;
  testutil::LocalHttp server([&](const testutil::LocalHttp::Request& req) {
    testutil::LocalHttp::Response res{boost::beast::http::status::ok, 11};
    // The small package has exactly 100000 bytes and the large one 300000, both with their length
    // announced.
    res.body() = std::string(req.target() == "/small" ? cap : 3 * cap, 'z');
    return res;
  });
  TempDir t;
  uint64_t received = 0;
  up::DownloadEvents ev;
  ev.chunk = [&](uint64_t n) { received += n; };
  // exactly the cap is taken
  ASSERT_EQ(up::download(server.url("/small"), t / "small", ev, cap), std::nullopt);
  EXPECT_EQ(received, cap);

  received = 0;
  auto e = up::download(server.url("/large"), t / "large", ev, cap);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("larger than"), std::string::npos) << *e;
  // No piece was reported, so the announced length alone was enough to refuse.
  EXPECT_EQ(received, 0u);
  EXPECT_FALSE(std::filesystem::exists(t / "large"));

  // Without an announced length the client can find the excess only by counting what arrives.
  RawAnswer stream("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 64 << 10, std::chrono::milliseconds(0), 3 * cap);
  received = 0;
  e = up::download(stream.url(), t / "streamed", ev, cap);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("larger than"), std::string::npos) << *e;
  // Pieces up to the cap may be reported, but not the one that crosses it.
  EXPECT_LE(received, cap);
  EXPECT_FALSE(std::filesystem::exists(t / "streamed"));
}

// A small package that unpacks to more than the application can be is refused before
// its content is written, and the installed version stays.
TEST(UpdateInstall, UnpackingIsBoundedByTheApplicationsPlausibleSize) {
  {
    // The claimed size is 2147483648 bytes, twice the default limit, with no content behind it.
    // The refusal must therefore rest on the header.
    InstallFixture f(false);
    std::string bomb = f.t / "bomb.tar.gz";
    // The header claims 2 GiB; the package itself is a few hundred bytes.
    ASSERT_TRUE(write_tar_gz(bomb, {{"Morvane", '0', "", "new"}, {"zeros", '0', "", "", 2ull << 30}}));
    EXPECT_LT(std::filesystem::file_size(bomb), 4096u);
    auto err = up::install_tar_gz(bomb, f.app, "Morvane");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "the update package unpacks to more than 1024 MB, more than the application can be");
    EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "old program");
  }
  {
    // A limit made small for the test, against real content.
    InstallFixture f(false);
    std::string pkg = f.t / "big.tar.gz";
    ASSERT_TRUE(write_tar_gz(pkg, {{"Morvane", '0', "", "new"}, {"data", '0', "", std::string(50000, 'd')}}));
    // The limit covers the content of the entries together: 3 and 50000 bytes against 20000.
    up::ExtractLimits small;
    small.max_total_bytes = 20000;
    EXPECT_TRUE(up::install_tar_gz(pkg, f.app, "Morvane", small));
    EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "old program");
    // The same package installs under the default limits, so the refusal above was due to the
    // small one, and it left nothing that hinders a later install.
    EXPECT_EQ(up::install_tar_gz(pkg, f.app, "Morvane"), std::nullopt);
    EXPECT_EQ(testutil::read_file(f.app + "/Morvane"), "new");
  }
}

// An error answer whose body never ends is read only as far as a reason goes: the download
// ends at once with the status, having taken a bounded part of the body; and a package that
// trickles in ends at the exchange's time limit.
TEST(UpdateDownload, ErrorBodiesAndTheWholeExchangeAreBounded) {
  TempDir t;
  up::DownloadEvents ev;
  uint64_t received = 0;
  ev.chunk = [&](uint64_t n) { received += n; };
  {
    // No total is given, so the server goes on until the client hangs up or the object is
    // destroyed.
    RawAnswer server("HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n", 64 << 10,
                     std::chrono::milliseconds(0));
    const auto start = std::chrono::steady_clock::now();
    auto e = up::download(server.url(), t / "pkg", ev);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(e);
    EXPECT_NE(e->find("status 500"), std::string::npos) << *e;
    // The body of an error answer is not part of a package, so it must not show up as progress.
    EXPECT_EQ(received, 0u);
    EXPECT_FALSE(std::filesystem::exists(t / "pkg"));
    // Without the bound the body was read until the server gave up (a minute, 153 GB).
    EXPECT_LT(took, std::chrono::seconds(20));
    // 64 MiB is a loose bound on purpose: what lies in the system's socket buffers counts as sent
    // although the client never read it.
    EXPECT_LT(server.sent(), uint64_t{64} << 20) << "bytes the server could send before the download ended";
  }
  {
    // 1 kB every 100 ms keeps above any low-speed limit; the total limit ends it.
    RawAnswer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 1000, std::chrono::milliseconds(100));
    up::DownloadTimes times;
    times.total = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    // The size cap is passed with the package maximum only because the times come after it in the
    // argument list.
    auto e = up::download(server.url(), t / "slow", ev, up::kMaxPackageBytes, times);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(e);
    EXPECT_NE(e->find("took too long"), std::string::npos) << *e;
    // The lower bound shows that the 2 second limit ended the download and not an earlier error.
    // About 20 kB can arrive by then, far below the cap.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(30));
    // The pieces that did arrive must not stay behind as a partial file.
    EXPECT_FALSE(std::filesystem::exists(t / "slow"));
  }
}
