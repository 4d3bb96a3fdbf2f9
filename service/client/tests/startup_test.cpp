// Where the service keeps its lock and address files, and what a second start
// takes from the address file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/client/startup.hpp"

using namespace vellmark::client;
namespace stdfs = std::filesystem;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (stdfs::temp_directory_path() / "vm-startup-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

}  // namespace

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
  for (const auto& c : cases) EXPECT_EQ(IsListenAddressText(c.text), c.ok) << '"' << c.text << '"';
}

TEST(StartupAddress, FilesFolderIsTheRuntimeFolderOnlyWhenPrivate) {
  TempDir t;
  const std::string run = t.path + "/run";
  stdfs::create_directory(run);
  ::chmod(run.c_str(), 0700);
  EXPECT_EQ(ServiceFilesDir(run.c_str(), "/tmp"), run);
  EXPECT_EQ(ServiceFilesDir((run + "/").c_str(), "/tmp"), run);
  EXPECT_EQ(ServiceFilesDir(nullptr, "/tmp"), "/tmp");
  EXPECT_EQ(ServiceFilesDir("", "/tmp"), "/tmp");
  EXPECT_EQ(ServiceFilesDir("run", "/tmp"), "/tmp");  // relative
  EXPECT_EQ(ServiceFilesDir((t.path + "/missing").c_str(), "/tmp"), "/tmp");
  std::ofstream(t.path + "/file") << "x";
  EXPECT_EQ(ServiceFilesDir((t.path + "/file").c_str(), "/tmp"), "/tmp");
  for (mode_t mode : {0750, 0705, 0777, 01777}) {
    ::chmod(run.c_str(), mode);
    EXPECT_EQ(ServiceFilesDir(run.c_str(), "/tmp"), "/tmp") << std::oct << mode;
  }
  if (::geteuid() == 0) {
    ::chmod(run.c_str(), 0700);
    ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ServiceFilesDir(run.c_str(), "/tmp"), "/tmp");
  }
}

TEST(StartupAddress, WrittenFileIsReadBackAndReplacedWhole) {
  TempDir t;
  const std::string file = t.path + "/vellmark_address";
  EXPECT_EQ(ReadAddressFile(file).value(), "");  // none yet
  // A link in the file's place is replaced, never written through.
  std::ofstream(t.path + "/target") << "keep";
  stdfs::create_symlink(t.path + "/target", file);
  ASSERT_FALSE(WriteAddressFile(file, "[::]:4242"));
  EXPECT_FALSE(stdfs::is_symlink(file));
  std::ifstream target(t.path + "/target");
  std::string kept;
  target >> kept;
  EXPECT_EQ(kept, "keep");
  auto read = ReadAddressFile(file);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read.value(), "[::]:4242");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  size_t entries = 0;
  for (const auto& e : stdfs::directory_iterator(t.path)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u);  // no temporary file left
  ::chmod(file.c_str(), 0664);
  EXPECT_FALSE(ReadAddressFile(file));
  ::chmod(file.c_str(), 0600);
  std::ofstream(file, std::ios::trunc) << std::string(400, '1');
  EXPECT_FALSE(ReadAddressFile(file));
}
