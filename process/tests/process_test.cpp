#include "process/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <functional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(Process, CollectsOutputAndExitStatus) {
  auto r = process::run({.argv = {"sh", "-c", "printf 'a\\nb'; printf oops >&2; exit 3"}});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "a\nb");
  EXPECT_EQ(r.err, "oops");
  EXPECT_FALSE(r.ok());
}

TEST(Process, ArgumentsAreNeverParsedByAShell) {
  auto r = process::run({.argv = {"printf", "%s|", "a b", "$(echo x)", ";rm -rf /"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.out, "a b|$(echo x)|;rm -rf /|");
}

TEST(Process, LinesSplitAtCarriageReturnWhenAsked) {
  std::vector<std::string> lines;
  auto r = process::run({.argv = {"sh", "-c", "printf 'one\\rtwo\\r\\nthree\\n\\nfour' >&2"},
                         .on_stderr_line = [&](std::string_view l) { lines.emplace_back(l); },
                         .split_at_cr = true});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_TRUE(r.err.empty());
}

TEST(Process, StdinIsDevNull) {
  auto r = process::run({.argv = {"cat"}, .deadline = 5s});
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "");
}

TEST(Process, DeadlineKills) {
  auto r = process::run({.argv = {"sleep", "10"}, .deadline = 200ms});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGKILL);
}

TEST(Process, MissingProgramIsNotStarted) {
  auto r = process::run({.argv = {"no-such-program-here"}});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("executable file not found"), std::string::npos);
}

TEST(Process, OurDescriptorsAreNotInherited) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto r = process::run({.argv = {"sh", "-c", "ls /proc/self/fd | wc -l"}});
  ::close(fd);
  ASSERT_TRUE(r.ok());
  // 0, 1, 2 and the descriptor ls uses to read /proc/self/fd.
  EXPECT_EQ(std::stoi(r.out), 4);
}

TEST(Process, KillAllChildrenEndsRunningOnes) {
  std::thread t([] {
    auto r = process::run({.argv = {"sleep", "30"}});
    EXPECT_EQ(r.term_signal, SIGKILL);
  });
  for (int i = 0; i < 200 && process::running_children() == 0; ++i) std::this_thread::sleep_for(10ms);
  process::kill_all_children();
  t.join();
  EXPECT_EQ(process::running_children(), 0u);
}

TEST(Process, ExtraEnvironment) {
  auto r = process::run({.argv = {"sh", "-c", "printf %s \"$FOO\""}, .env = {"FOO=bar baz"}});
  EXPECT_EQ(r.out, "bar baz");
}

TEST(Process, RawBytesKeepEveryTerminator) {
  std::string out, err;
  std::vector<std::string> lines;
  process::Options o;
  o.argv = {"sh", "-c", "printf 'a\\r\\rb\\nc' ; printf 'x\\r\\n' >&2"};
  o.on_stdout_bytes = [&](std::string_view b) { out.append(b); };
  o.on_stderr_bytes = [&](std::string_view b) { err.append(b); };
  o.on_stdout_line = [&](std::string_view l) { lines.emplace_back(l); };  // not used beside raw bytes
  auto r = process::run(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(out, "a\r\rb\nc");
  EXPECT_EQ(err, "x\r\n");
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
}

TEST(Process, InputFromAHandedOverDescriptor) {
  // The child reads the pipe to its end, which comes when our write end closes
  // (the child holds no write end of its own).
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([w = fds[1]] {
    const std::string text(200000, 'x');  // more than a pipe holds
    size_t at = 0;
    while (at < text.size()) {
      ssize_t n = ::write(w, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(w);
  });
  auto r = process::run({.argv = {"wc", "-c"}, .deadline = 10s, .stdin_fd = fds[0]});
  writer.join();
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(std::stoi(r.out), 200000);
  // run() took the read end over and closed it.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);

  // Also when the program cannot be started.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto missing = process::run({.argv = {"no-such-program-here"}, .stdin_fd = fds[0]});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  ::close(fds[1]);
}

// A child started to end with its parent: the same streams, descriptors, working folder
// and environment as any child, and when the program that started it dies without a
// word (killed), the kernel ends the child too.
TEST(Process, EndWithParentChildIsStartedLikeAnyOther) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto r = process::run({.argv = {"sh", "-c", "ls /proc/self/fd | wc -l; pwd; printf %s \"$FOO\" >&2; exit 4"},
                         .env = {"FOO=bar"},
                         .cwd = "/usr",
                         .end_with_parent = true});
  ::close(fd);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "4\n/usr\n");
  EXPECT_EQ(r.err, "bar");
  // A program the system cannot run is reported as not started, with the system's reason.
  char tmpl[] = "/tmp/not-a-program-XXXXXX";
  int bad = ::mkstemp(tmpl);
  ASSERT_GE(bad, 0);
  ASSERT_EQ(::write(bad, "\x7f" "ELF?", 5), 5);
  ::close(bad);
  ::chmod(tmpl, 0755);
  auto failed = process::run({.argv = {tmpl}, .end_with_parent = true});
  ::unlink(tmpl);
  EXPECT_FALSE(failed.started);
  EXPECT_NE(failed.error.find("Exec format error"), std::string::npos) << failed.error;
}

namespace {

// Forks a parent that runs `sleep 30` through `start` (which gets the write end to
// report the child's pid), kills the parent, and answers how the orphaned child
// ended (this test process adopts orphans, so it can see it); -1 when it outlived
// its parent by seconds.
int orphanEndAfterTheParentIsKilled(const std::function<void(int report)>& start) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return -2;
  int report[2];
  if (::pipe(report) != 0) return -2;
  pid_t parent = ::fork();
  if (parent < 0) return -2;
  if (parent == 0) {
    ::close(report[0]);
    start(report[1]);
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t child = 0;
  const bool read = ::read(report[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child);
  ::close(report[0]);
  ::kill(parent, SIGKILL);
  int status = 0;
  ::waitpid(parent, &status, 0);
  pid_t got = 0;
  for (int i = 0; read && i < 500 && got == 0; ++i) {
    got = ::waitpid(child, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(10ms);
  }
  if (read && got == 0) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (!read || got != child) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The child reports its pid through `fd` as it starts.
std::function<void(pid_t)> reportPid(int fd) {
  return [fd](pid_t pid) {
    if (::write(fd, &pid, sizeof pid) != sizeof pid) ::_exit(2);
  };
}

}  // namespace

TEST(Process, EndWithParentChildEndsWhenTheParentIsKilled) {
  // The orphan must end by itself (SIGTERM from the kernel), long before its 30 seconds are over.
  EXPECT_EQ(orphanEndAfterTheParentIsKilled([](int fd) {
              process::run({.argv = {"sleep", "30"}, .on_start = reportPid(fd), .end_with_parent = true});
            }),
            SIGTERM);
}

// With end_children_with_parent, every child (no option needed) is ended with the given
// signal when the program that started it is killed.
TEST(Process, AllChildrenEndWithTheParentWhenAsked) {
  EXPECT_EQ(orphanEndAfterTheParentIsKilled([](int fd) {
              process::end_children_with_parent(SIGKILL);
              process::run({.argv = {"sleep", "30"}, .on_start = reportPid(fd)});
            }),
            SIGKILL);
}

// Files handed over by their descriptors: the child reads them as /dev/fd/<n> even
// after their names have gone, and no other descriptor of ours reaches it.
TEST(Process, InheritedDescriptorsAreTheOnlyExtraOnes) {
  int other = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC: still not handed over
  ASSERT_GE(other, 3);
  std::vector<int> fds;
  for (const char* content : {"one", "two"}) {
    char tmpl[] = "/tmp/handed-over-XXXXXX";
    int fd = ::mkostemp(tmpl, O_CLOEXEC);
    ASSERT_GE(fd, 3);
    ASSERT_EQ(::write(fd, content, 3), 3);
    ::unlink(tmpl);
    fds.push_back(fd);
  }
  int spacer = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // between and above them
  const std::string a = "/dev/fd/" + std::to_string(fds[0]), b = "/dev/fd/" + std::to_string(fds[1]);
  for (bool end_with_parent : {false, true}) {
    auto r = process::run({.argv = {"sh", "-c", "cat \"$1\" \"$2\"; echo; ls /proc/self/fd | wc -l", "sh", b, a},
                           .end_with_parent = end_with_parent,
                           .inherit_fds = {fds[1], fds[0]}});
    ASSERT_TRUE(r.ok()) << r.error << r.err;
    EXPECT_EQ(r.out, "twoone\n6\n") << end_with_parent;  // 0, 1, 2, the two files, and ls's own
  }
  for (int fd : fds) {
    EXPECT_GE(::fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ::close(fd);
  }
  auto low = process::run({.argv = {"true"}, .inherit_fds = {1}});
  EXPECT_FALSE(low.started);
  ::close(spacer);
  ::close(other);
}

// Cancelling a group kills its running children, on whatever thread they were started
// (threads take part through in_current_group), and no new child starts in it.
TEST(Process, CancelledGroupEndsItsChildrenAndStartsNoMore) {
  auto group = std::make_shared<process::Group>();
  process::GroupScope scope(group);
  std::vector<process::Result> results(3);
  std::vector<std::thread> threads;
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back(process::in_current_group([&, i] {
      results[i] = process::run({.argv = {"sleep", "30"}, .on_start = [&](pid_t) { ++started; }});
    }));
  }
  // A child outside the group is left alone.
  auto outsider = std::make_shared<process::Group>();
  std::thread other([&] {
    results[2] = process::run({.argv = {"sh", "-c", "sleep 0.5; echo done"}, .group = outsider});
  });
  while (started < 2) std::this_thread::sleep_for(5ms);
  const auto t0 = std::chrono::steady_clock::now();
  group->cancel();
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(results[i].started);
    EXPECT_TRUE(results[i].cancelled);
    EXPECT_EQ(results[i].term_signal, SIGKILL);
  }
  auto after = process::run({.argv = {"true"}});
  EXPECT_FALSE(after.started);
  EXPECT_TRUE(after.cancelled);
  other.join();
  EXPECT_TRUE(results[2].ok());
  EXPECT_EQ(results[2].out, "done\n");
  EXPECT_FALSE(results[2].cancelled);
}
