/*
 * Exercises the file helpers, the scope check in front of them and the folder watcher against real
 * files in temporary folders. The helpers that read, write, list, make and copy answer with an
 * empty optional on success and an error text otherwise, so EXPECT_TRUE on such a call means that
 * a failure is wanted. The plain forms take a path as given, while the forms ending in _at take
 * one that is already resolved, such as the `open` member that scoped_place hands back. Watcher
 * events travel from the callback into a Collector, on which the test then waits.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/acl/scope.hpp"
#include "framework/plugins/fs_args.hpp"
#include "framework/plugins/fs_ops.hpp"
#include "framework/plugins/fs_watch.hpp"
#include "framework/plugins/tests/test_util.hpp"

namespace fsops = framework::plugins::fsops;
using framework::plugins::DirWatcher;
using framework::plugins::WatchEvent;
using testutil::TempDir;
namespace stdfs = std::filesystem;

// The steps share one file and build on each other's content, so they cannot be reordered freely.
TEST(FsOps, WritesReplaceAtomically) {
  TempDir t;
  std::string f = t / "table.mrvtl";
  // The first text is longer than the second, so a write that reused the file without cutting it
  // would leave a tail behind "short".
  ASSERT_EQ(fsops::write_text_file(f, "a much longer first text"), std::nullopt);
  ::chmod(f.c_str(), 0640);
  ASSERT_EQ(fsops::write_text_file(f, "short"), std::nullopt);
  EXPECT_EQ(testutil::read_file(f), "short");
  EXPECT_EQ(stdfs::status(f).permissions(), stdfs::perms(0640));  // the mode is kept
  // Appending works on what the previous step left: "short" and "+more" give "short+more".
  ASSERT_EQ(fsops::write_text_file(f, "+more", {.append = true}), std::nullopt);
  EXPECT_EQ(testutil::read_file(f), "short+more");
  ASSERT_EQ(fsops::write_text_file(f, ""), std::nullopt);
  EXPECT_EQ(testutil::read_file(f), "");

  // A failed write leaves the old content and no temporary file.
  ASSERT_EQ(fsops::write_text_file(f, "keep me"), std::nullopt);
  // Despite its name the folder keeps its normal mode; it serves as a target that exists but is no
  // file.
  std::string sub = t / "locked";
  stdfs::create_directory(sub);
  EXPECT_TRUE(fsops::write_text_file(sub, "x"));  // a folder
  // A write does not make missing parent folders, and with create set to false a missing target is
  // an error instead of a new file.
  EXPECT_TRUE(fsops::write_text_file(t / "missing/dir/file.txt", "x"));
  EXPECT_TRUE(fsops::write_text_file(t / "new.txt", "x", {.create = false}));
  EXPECT_EQ(testutil::read_file(f), "keep me");
  // A leftover is recognised only by ".tmp-" in its name, so this check has to follow if the
  // naming of temporary files changes.
  for (auto& e : stdfs::directory_iterator(t.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // Writing through a link replaces the file it leads to and keeps the link.
  stdfs::create_symlink(f, t / "link.txt");
  // Had the new file been renamed over the link itself, link.txt would now be a regular file and f
  // would still hold "keep me".
  ASSERT_EQ(fsops::write_text_file(t / "link.txt", "through"), std::nullopt);
  EXPECT_TRUE(stdfs::is_symlink(t / "link.txt"));
  EXPECT_EQ(testutil::read_file(f), "through");
}

TEST(FsOps, ReadListCreateCopy) {
  TempDir t;
  std::string text;
  // Error 2 is ENOENT; the number is part of the text that callers get, not just of a log.
  auto e = fsops::read_text_file(t / "nope.txt", text);
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("(os error 2)"), std::string::npos);
  EXPECT_TRUE(fsops::read_text_file(t.path.string(), text));

  // An empty path counts as absent. So does a link whose target was never made, because the check
  // follows the link instead of looking at the link itself.
  EXPECT_FALSE(fsops::exists(""));
  EXPECT_TRUE(fsops::exists(t.path.string()));
  stdfs::create_symlink(t / "gone", t / "dangling");
  EXPECT_FALSE(fsops::exists(t / "dangling"));

  ASSERT_EQ(fsops::make_dir(t / "a/b/c", true), std::nullopt);
  ASSERT_EQ(fsops::make_dir(t / "a/b/c", true), std::nullopt);  // existing is fine
  // Without the recursive flag both an existing folder and a missing parent are errors.
  EXPECT_TRUE(fsops::make_dir(t / "a/b/c", false));
  EXPECT_TRUE(fsops::make_dir(t / "x/y", false));
  testutil::write_file(t / "a/file", "f");
  EXPECT_TRUE(fsops::make_dir(t / "a/file/sub", true));  // through a file

  std::vector<fsops::DirEntry> entries;
  ASSERT_EQ(fsops::read_dir(t / "a", entries), std::nullopt);
  // Two entries, "b" and "file": the deeper "c" is not listed, nor are "." and "..". The loop
  // tells them apart by name because the order of a listing is not fixed.
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& en : entries) {
    if (en.name == "b") {
      EXPECT_TRUE(en.is_directory);
    } else {
      EXPECT_TRUE(en.is_file);
    }
  }
  EXPECT_TRUE(fsops::read_dir(t / "a/file", entries));

  testutil::write_file(t / "res/utils.lua", "lua source");
  ::chmod((t / "res/utils.lua").c_str(), 0755);
  testutil::write_file(t / "run/utils.lua", "old");
  // The target already exists with other content and without execute rights, so the new text and
  // the mode 0755 can only have come from the source.
  ASSERT_EQ(fsops::copy_file(t / "res/utils.lua", t / "run/utils.lua"), std::nullopt);
  EXPECT_EQ(testutil::read_file(t / "run/utils.lua"), "lua source");
  EXPECT_EQ(stdfs::status(t / "run/utils.lua").permissions(), stdfs::perms(0755));
  // A missing source must fail before the target is created, or an empty x.lua would stay behind.
  EXPECT_TRUE(fsops::copy_file(t / "res/missing.lua", t / "run/x.lua"));
  EXPECT_FALSE(stdfs::exists(t / "run/x.lua"));
}

namespace {

// Gathers the watcher's batches under a lock, since the callback may run on another thread than
// the test. Events are kept and never consumed, so a test may wait for them in another order than
// they came, and one event can satisfy several waits.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WatchEvent> events;
  void add(const std::vector<WatchEvent>& batch) {
    std::lock_guard lk(mu);
    events.insert(events.end(), batch.begin(), batch.end());
    cv.notify_all();
  }
  // Waits until an event of this kind for this path has come.
  bool wait_for(const std::string& kind, const std::string& path) {
    std::unique_lock lk(mu);
    // The predicate runs with the lock held and before the first sleep, so an event that came
    // before the call is found at once. After 5 seconds without a match the result is false.
    return cv.wait_for(lk, std::chrono::seconds(5), [&] {
      for (const auto& e : events)
        if (e.kind == kind && e.path == path) return true;
      return false;
    });
  }
};

}  // namespace

// The watch is not recursive here, which is why work/bgm is passed as a folder of its own. Both
// folders must exist before the start.
TEST(FsWatch, ReportsCreatedChangedAndRemovedFiles) {
  TempDir t;
  stdfs::create_directories(t / "work/bgm");
  Collector c;
  std::string err;
  // The callback holds a reference to c. As c is declared before w, it is destroyed after the
  // watcher, so no callback can reach a dead collector.
  auto w = DirWatcher::start({t / "work", t / "work/bgm"}, false, [&](const auto& b) { c.add(b); }, &err);
  ASSERT_TRUE(w) << err;
  testutil::write_file(t / "work/clip.mp4", "1");
  EXPECT_TRUE(c.wait_for("create", t / "work/clip.mp4"));
  EXPECT_TRUE(c.wait_for("modify", t / "work/clip.mp4"));
  testutil::write_file(t / "work/bgm/song.mp3", "2");
  EXPECT_TRUE(c.wait_for("create", t / "work/bgm/song.mp3"));
  // A rename inside a watched folder comes as two events, a removal of the old name and a creation
  // of the new one.
  stdfs::rename(t / "work/clip.mp4", t / "work/renamed.mp4");
  EXPECT_TRUE(c.wait_for("remove", t / "work/clip.mp4"));
  EXPECT_TRUE(c.wait_for("create", t / "work/renamed.mp4"));
  stdfs::remove(t / "work/renamed.mp4");
  EXPECT_TRUE(c.wait_for("remove", t / "work/renamed.mp4"));

  w->stop();
  // The size is read without the lock, which relies on stop() returning only after the last
  // callback has ended.
  size_t seen = c.events.size();
  testutil::write_file(t / "work/after.mp4", "3");
  // Gives a late event 50 ms to show up before the count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lk(c.mu);
  EXPECT_EQ(c.events.size(), seen);  // nothing after stop
}

// Only the root is passed: a folder that was there at the start and one made later must both be
// covered.
TEST(FsWatch, RecursiveFollowsNewFolders) {
  TempDir t;
  stdfs::create_directories(t / "root/old");
  Collector c;
  std::string err;
  auto w = DirWatcher::start({t / "root"}, true, [&](const auto& b) { c.add(b); }, &err);
  ASSERT_TRUE(w) << err;
  testutil::write_file(t / "root/old/a.txt", "a");
  EXPECT_TRUE(c.wait_for("create", t / "root/old/a.txt"));
  // The test waits for the folder's own event before it writes into it, so b.txt is made after the
  // watcher has noticed the folder.
  stdfs::create_directory(t / "root/new");
  EXPECT_TRUE(c.wait_for("create", t / "root/new"));
  testutil::write_file(t / "root/new/b.txt", "b");
  EXPECT_TRUE(c.wait_for("create", t / "root/new/b.txt"));

  // A folder that cannot be watched gives an empty handle and a reason in err instead of a watcher
  // that stays silent.
  EXPECT_FALSE(DirWatcher::start({t / "missing"}, false, [](const auto&) {}, &err));
  EXPECT_NE(err.find("cannot watch"), std::string::npos);
}

// Uses a child process because a file size limit holds for the whole process and, once the hard
// limit is lowered, cannot be raised again without privilege.
TEST(FsOps, AWriteThatFailsHalfwayKeepsThePreviousFile) {
  TempDir t;
  std::string f = t / "notation.mrvmn";
  testutil::write_file(f, "previous content");
  // In a child limited to 64-byte files, a longer write fails part way.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit returns an error instead of killing the
    // child. The 16 bytes of old content fit the limit, the 4096 new ones do not.
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    // The result travels in the exit status: 0 when an error with "os error" in it was reported.
    // _exit skips destructors, so the child does not delete the temporary folder that the parent
    // still looks into.
    auto e = fsops::write_text_file(f, std::string(4096, 'n'));
    ::_exit(e && e->find("os error") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not report its failure";
  EXPECT_EQ(testutil::read_file(f), "previous content");
  for (auto& e : stdfs::directory_iterator(t.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// Only regular files are read as text, and only up to the bound: a pipe named like a task
// table answers at once (nobody writes to it), a file beyond the bound is refused unread.
TEST(FsOps, ReadsOnlyRegularFilesUpToTheBound) {
  TempDir t;
  // An ordinary blocking open of a pipe for reading waits for a writer, so a reader without the
  // check would hang here instead of failing.
  const std::string fifo = t / "x.mrvtl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = t / "big.mrvtl";
  {
    // Sparse: one byte more than the bound, without writing it.
    testutil::write_file(big, "");
    // truncate works on an existing file only, hence the empty write before it.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(fsops::kMaxTextFileBytes + 1)), 0);
  }
  testutil::write_file(t / "small.mrvtl", "表");
  // The checked form does not follow links, so the folder's path must hold none, even where the
  // temporary folder is itself reached through one.
  const std::string canon = stdfs::canonical(t.path).string();
  // The path is appended to the folder as it stands, so the empty one names the folder itself and
  // gives error 21, EISDIR.
  struct Case {
    std::string path;
    std::string error_part;  // empty: read
  };
  const std::vector<Case> cases = {
      {"/x.mrvtl", "not a regular file"},
      {"/big.mrvtl", "larger than 640 MiB"},
      {"/small.mrvtl", ""},
      {"", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    for (bool checked : {false, true}) {
      // Starts with old content to show that a refused read empties the text and does not leave a
      // previous answer in it.
      std::string text = "stale";
      auto e = checked ? fsops::read_text_file_at(canon + c.path, text) : fsops::read_text_file(t.path.string() + c.path, text);
      if (c.error_part.empty()) {
        EXPECT_EQ(e, std::nullopt) << c.path;
        EXPECT_EQ(text, "表");
      } else {
        ASSERT_TRUE(e) << c.path;
        EXPECT_NE(e->find(c.error_part), std::string::npos) << *e;
        EXPECT_EQ(text, "");
      }
    }
  }
  // Nor is a pipe copied.
  auto e = fsops::copy_file_at(canon + "/x.mrvtl", canon + "/copy.mrvtl");
  ASSERT_TRUE(e);
  EXPECT_NE(e->find("not a regular file"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(t / "copy.mrvtl"));
}

// The plug-in's operations on a link inside an admitted folder that is swapped, over and over,
// between a folder inside and one outside: the checked form is opened without following links,
// so nothing outside is ever read, listed or written.
TEST(FsOps, ALinkSwappedAfterTheCheckLeadsNowhereOutside) {
  TempDir t;
  const std::string root = stdfs::canonical(t.path).string();
  const std::string granted = root + "/granted", inside = granted + "/inside", outside = root + "/outside";
  // The same name with different content on both sides lets a read tell which folder it reached.
  testutil::write_file(inside + "/note.txt", "inside");
  testutil::write_file(outside + "/note.txt", "secret");
  framework::acl::FsScope scope;
  // Only the granted folder is allowed; its sibling "outside" stays beyond the scope, although
  // both lie under the same root.
  ASSERT_FALSE(scope.runtime().allow_directory(granted, true));
  framework::plugins::paths::Environment env{"id.example", root + "/app"};
  const std::string link = granted + "/link", spare = granted + "/.link-next";
  ASSERT_EQ(::symlink(inside.c_str(), link.c_str()), 0);
  std::atomic<bool> stop{false};
  // Between this start and the join no ASSERT may return early: destroying a thread that is still
  // joinable ends the whole program.
  std::thread swapper([&] {
    for (bool out = true; !stop; out = !out) {
      ::unlink(spare.c_str());
      // The new link is made under a spare name and renamed over the old one. Since rename
      // replaces in one step, the link is never missing, only pointing to one side or the other.
      if (::symlink((out ? outside : inside).c_str(), spare.c_str()) == 0) ::rename(spare.c_str(), link.c_str());
    }
  });
  int leaks = 0, reads_inside = 0;
  for (int i = 0; i < 300; ++i) {
    std::string err, text;
    // A refusal is a normal outcome, met when the link leads outside at the moment of the check.
    // What counts is the gap between a passed check and the open that follows.
    if (auto p = framework::plugins::scoped_place(scope, {{"path", link + "/note.txt"}}, "path", env, &err)) {
      if (!fsops::read_text_file_at(p->open, text)) {
        if (text == "secret") ++leaks;
        if (text == "inside") ++reads_inside;
      }
    }
    std::vector<fsops::DirEntry> entries;
    if (auto p = framework::plugins::scoped_place(scope, {{"path", link}}, "path", env, &err))
      if (!fsops::read_dir_at(p->open, entries))
        for (const auto& en : entries) leaks += en.name.rfind("written-", 0) == 0 && stdfs::exists(outside + "/" + en.name);
    // The round number gives each attempt its own name, so a stray file could be traced to its
    // round.
    const std::string name = "/written-" + std::to_string(i) + ".txt";
    if (auto p = framework::plugins::scoped_place(scope, {{"path", link + name}}, "path", env, &err))
      (void)fsops::write_text_file_at(p->open, "w");
    if (auto p = framework::plugins::scoped_place(scope, {{"path", link + "/made-" + std::to_string(i)}}, "path", env, &err))
      (void)fsops::make_dir_at(p->open, true);
  }
  // The flag must be set before the join, or the swapper would loop forever.
  stop = true;
  swapper.join();
  EXPECT_EQ(leaks, 0);
  // Without this, a run in which every access was refused would pass without having tested
  // anything.
  EXPECT_GT(reads_inside, 0);
  std::vector<std::string> outside_now;
  for (auto& e : stdfs::directory_iterator(outside)) outside_now.push_back(e.path().filename().string());
  // Comparing the full listing catches stray files, folders and temporary files alike.
  EXPECT_EQ(outside_now, std::vector<std::string>{"note.txt"});
  EXPECT_EQ(testutil::read_file(outside + "/note.txt"), "secret");
}

// The answer of read_text_file: text as it is (escaped where JSON must); what holds control
// characters or is no UTF-8 refused as no text.
TEST(FsOps, TextFileAnswersAreBoundedOrRefused) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::string error;  // empty: answered with the text itself
  };
  const std::string no_utf8 = "not a text file: it is not UTF-8 (the first byte that is no UTF-8, ";
  const std::string control = "not a text file: it holds control characters (the first, ";
  // Positions count bytes, not characters: "é" takes two, so the bad byte after it is at 2, and
  // "表" takes three, so the cut sequence starts at 3. Tab, LF, FF, CR, DEL and a byte order mark
  // pass as text. The s suffix keeps the NUL inside its literal, and "a\xFF" is split from "b"
  // because the hex escape would otherwise swallow the b.
  const std::vector<Case> cases = {
      {"plain {\"st\":\"AAE=\"}", ""},
      {"tab\tLF\nFF\fCR\r back\\slash", ""},
      {"任务表 ✓ 😀 \xEF\xBB\xBF", ""},
      {"del \x7f", ""},
      {"", ""},
      {"key\0data"s, control + "0x00, at byte 3)"},
      {"\x1b[31mred", control + "0x1B, at byte 0)"},
      {"ok\n\x01", control + "0x01, at byte 3)"},
      {"\b", control + "0x08, at byte 0)"},
      {"a\xFF" "b", no_utf8 + "0xFF, at byte 1)"},
      {"é\xC0\xAF", no_utf8 + "0xC0, at byte 2)"},       // an overlong form
      {"\xED\xA0\x80", no_utf8 + "0xED, at byte 0)"},    // a surrogate
      {"表\xE4\xBB", no_utf8 + "0xE4, at byte 3)"},       // cut short at the end
      {"\xF4\x90\x80\x80", no_utf8 + "0xF4, at byte 0)"},  // above U+10FFFF
      {"\x80", no_utf8 + "0x80, at byte 0)"},
  };
  for (const auto& c : cases) {
    std::string json = "stale";
    const auto e = fsops::text_file_json(c.bytes, json);
    if (!c.error.empty()) {
      EXPECT_EQ(e.value_or(""), c.error) << c.bytes;
      continue;
    }
    ASSERT_EQ(e, std::nullopt) << c.bytes;
    // JSON the page parses to the very text.
    ASSERT_TRUE(nlohmann::json::accept(json)) << json;
    EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), c.bytes);
  }
  // What a file costs: its own size, plus one byte for each character JSON escapes.
  const size_t n = 1 << 20;
  // The 2 stands for the surrounding quotes. With n = 1048576, plain letters give 1048578 bytes,
  // while line feeds or quotes, written as two bytes each, give 2097154.
  for (const auto& [text, size] : std::vector<std::pair<std::string, size_t>>{
           {std::string(n, 'a'), n + 2}, {std::string(n, '\n'), 2 * n + 2}, {std::string(n, '"'), 2 * n + 2}}) {
    std::string json;
    ASSERT_EQ(fsops::text_file_json(text, json), std::nullopt);
    EXPECT_EQ(json.size(), size);
  }
  // A file of NULs is refused at its first byte, whatever its size.
  std::string json;
  EXPECT_EQ(fsops::text_file_json(std::string(n, '\0'), json).value_or(""), control + "0x00, at byte 0)");
}
