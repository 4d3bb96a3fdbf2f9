#include "process/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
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
