#include "framework/core/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "framework/core/context.hpp"

namespace stdfs = std::filesystem;
using framework::Launch;
using framework::SingleInstance;

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mvsiXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (stdfs::path(dir_) / "app_si.sock").string();
  }
  void TearDown() override {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  std::string dir_, path_;
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Launch> got;
  void push(Launch l) {
    std::lock_guard lk(mu);
    got.push_back(std::move(l));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.size() >= n; });
  }
};

}  // namespace

TEST(SingleInstancePath, ReplacesDotsAndDashes) {
  struct Case {
    const char* identifier;
    const char* path;
  } cases[] = {
      {"com.example.app", "/tmp/com_example_app_si.sock"},
      {"io.my-maker.desk-top", "/tmp/io_my_maker_desk_top_si.sock"},
      {"plain", "/tmp/plain_si.sock"},
      {"a.-b", "/tmp/a__b_si.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(framework::single_instance_socket_path(c.identifier), c.path) << c.identifier;
}

// In the user's own runtime folder when there is a usable one: nobody else can take the
// name first there, and a run with a folder of its own meets no other run.
TEST_F(SingleInstanceTest, SocketInTheUsersRuntimeFolder) {
  const std::string own = dir_ + "/runtime", own_slash = own + "/", open_to_all = dir_ + "/shared",
                    file = dir_ + "/file", missing = dir_ + "/missing";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open_to_all.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_to_all.c_str(), 0755), 0);
  std::ofstream(file) << "x";
  struct Case {
    const char* runtime_dir;
    std::string path;
  } cases[] = {
      {own.c_str(), own + "/com_example_app_si.sock"},
      {own_slash.c_str(), own + "/com_example_app_si.sock"},
      {nullptr, "/tmp/com_example_app_si.sock"},
      {"", "/tmp/com_example_app_si.sock"},
      {"relative/dir", "/tmp/com_example_app_si.sock"},
      {open_to_all.c_str(), "/tmp/com_example_app_si.sock"},  // others may enter it
      {file.c_str(), "/tmp/com_example_app_si.sock"},
      {missing.c_str(), "/tmp/com_example_app_si.sock"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(framework::single_instance_socket_path("com.example.app", c.runtime_dir), c.path)
        << (c.runtime_dir ? c.runtime_dir : "(unset)");
}

TEST_F(SingleInstanceTest, SecondLaunchHandsOverArgumentsAndWorkingFolder) {
  Inbox inbox;
  auto first = SingleInstance::claim(path_, {}, [&](Launch l) { inbox.push(std::move(l)); });
  ASSERT_EQ(first.outcome, SingleInstance::Outcome::Primary);
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u) << "only the owner may connect";

  Launch second{{"--flag", "файл with space"}, "/some/where"};
  auto res = SingleInstance::claim(path_, second, [](Launch) { FAIL() << "the second launch must not listen"; });
  EXPECT_EQ(res.outcome, SingleInstance::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, second.args);
  EXPECT_EQ(inbox.got[0].cwd, second.cwd);

  // A third launch is handed over as well.
  EXPECT_EQ(SingleInstance::claim(path_, {}, nullptr).outcome, SingleInstance::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(2));

  // Ending the first removes its socket file; the next launch becomes the instance.
  first.listener.reset();
  EXPECT_FALSE(stdfs::exists(path_));
  auto next = SingleInstance::claim(path_, {}, nullptr);
  EXPECT_EQ(next.outcome, SingleInstance::Outcome::Primary);
}

TEST_F(SingleInstanceTest, StaleSocketOrLeftOverFileDoesNotBlockAStart) {
  // A socket file nobody listens on (a crashed run).
  {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  ASSERT_TRUE(stdfs::exists(path_));
  Inbox inbox;
  auto res = SingleInstance::claim(path_, {}, [&](Launch l) { inbox.push(std::move(l)); });
  ASSERT_EQ(res.outcome, SingleInstance::Outcome::Primary);
  EXPECT_EQ(SingleInstance::claim(path_, {{"x"}, "/"}, nullptr).outcome, SingleInstance::Outcome::HandedOver);
  ASSERT_TRUE(inbox.wait_for(1));
  res.listener.reset();

  // A plain file of ours at the path.
  std::ofstream(path_) << "junk";
  auto res2 = SingleInstance::claim(path_, {}, nullptr);
  EXPECT_EQ(res2.outcome, SingleInstance::Outcome::Primary);
}

TEST_F(SingleInstanceTest, SocketThatNeverAnswersIsTakenOver) {
  // Something of ours listens but never answers (a hung run).
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  auto res = SingleInstance::claim(path_, {}, nullptr, std::chrono::milliseconds(200));
  EXPECT_EQ(res.outcome, SingleInstance::Outcome::Primary);
  close(fd);
}

TEST_F(SingleInstanceTest, AnotherUsersFileNeverBlocksAndIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  std::ofstream(path_) << "theirs";
  ASSERT_EQ(chown(path_.c_str(), 65534, 65534), 0);
  auto res = SingleInstance::claim(path_, {}, nullptr);
  EXPECT_EQ(res.outcome, SingleInstance::Outcome::Unavailable);
  EXPECT_NE(res.detail.find("another user"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the other user's file stays";
}

TEST_F(SingleInstanceTest, FolderAtThePathDoesNotBlock) {
  stdfs::create_directory(path_);
  auto res = SingleInstance::claim(path_, {}, nullptr);
  EXPECT_EQ(res.outcome, SingleInstance::Outcome::Unavailable);
}
