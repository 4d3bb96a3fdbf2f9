/*
 * Runs the media store against real RocksDB folders in temporary directories, covering stored
 * values, settings, log output, threads and the process-wide handle. The fixture opens a fresh
 * store for each of its tests, while the other tests build what they need themselves. A Status
 * holds an error or nothing, so ASSERT_FALSE on one means success, whereas a Result is checked
 * with ok(). The process-wide handle can be opened only once per process, so the tests of its
 * failing first open run in child processes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <rocksdb/db.h>

#include "service/client/database/database.hpp"
#include "service/client/database/store_logger.hpp"

using namespace vellmark;
using common::Media;
namespace stdfs = std::filesystem;

namespace {

std::string make_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/store-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so `pattern` then holds the real path. An empty
  // string reports failure.
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

// Builds a record with nested values filled in, so a round trip covers more than the id. `name`
// goes only into the fields of `original`, which lets a test tell which write it reads back.
Media record(const std::string& id, const std::string& name = "clip") {
  Media m;
  m.id = id;
  m.info.format.duration = 8.6;
  m.info.format.min_duration = 7.5;
  m.info.format.format_name = "mov,mp4,m4a,3gp,3g2,mj2";
  common::AudioStream a;
  a.codec_name = "aac";
  a.codec_type = "audio";
  a.duration = 8.6;
  a.sample_rate = 48000;
  m.info.audioStreams.push_back(a);
  m.infoSum = std::string(64, '0');
  m.original = common::File{"/media/" + name + ".mp4", "/media", name + ".mp4", ".mp4", name, 42};
  m.audioCount = 1;
  m.type = "audio";
  return m;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    // The temporary folder exists but "data" does not, so each fixture test also goes through
    // NewDB's folder creation.
    auto db = database::NewDB(dir_ + "/data");
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // The store must be closed before its files are removed. reset() also copes with a SetUp that
    // stopped before opening, and the error_code form keeps a failed removal from throwing.
    db_.reset();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  std::string dir_;
  std::unique_ptr<database::DB> db_;
};

}  // namespace

TEST_F(Store, WriteReadReplaceAndNotFound) {
  auto missing = db_->ReadMedia("00000000-0000-3000-8000-000000000000");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Key not found");
  EXPECT_TRUE(database::IsKeyNotFound(missing.error()));
  // The wrapped error has a different text of its own, so this passes only if the causes are
  // searched too.
  EXPECT_TRUE(database::IsKeyNotFound(common::Error::wrap("asset not in cache: ", missing.error())));

  Media m = record("6f1c2b8e-0d3a-3c4e-9a1b-2c3d4e5f6a7b");
  ASSERT_FALSE(db_->CreateMedia(m));
  auto back = db_->ReadMedia(m.id);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(*common::ToJSON(*back), *common::ToJSON(m));

  // Writing the id again replaces the value, filled-in fields included.
  m.contentSum = "feedface";
  m.audioCaches = {common::File{"/tmp/mrv1/soundtrack-1.m4a", "/tmp/mrv1", "soundtrack-1.m4a", ".m4a", "soundtrack-1", 7}};
  ASSERT_FALSE(db_->UpdateMedia(m));
  back = db_->ReadMedia(m.id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->contentSum, "feedface");
  ASSERT_EQ(back->audioCaches.size(), 1u);
  EXPECT_EQ(*common::ToJSON(*back), *common::ToJSON(m));

  // A record that cannot be written leaves nothing behind.
  Media bad = record("bad-record");
  // NaN has no JSON form, so the encoding fails before the store is touched and the id stays
  // unknown.
  bad.info.format.duration = std::nan("");
  auto st = db_->CreateMedia(bad);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->message(), "json: unsupported value: NaN");
  EXPECT_TRUE(database::IsKeyNotFound(db_->ReadMedia("bad-record").error()));

  ASSERT_FALSE(db_->DeleteMedia(m.id));
  EXPECT_TRUE(database::IsKeyNotFound(db_->ReadMedia(m.id).error()));
  ASSERT_FALSE(db_->CreateMedia(record("a")));
  ASSERT_FALSE(db_->CreateMedia(record("b")));
  ASSERT_FALSE(db_->ClearAll());
  EXPECT_TRUE(database::IsKeyNotFound(db_->ReadMedia("a").error()));
  EXPECT_TRUE(database::IsKeyNotFound(db_->ReadMedia("b").error()));

  // Closed: every operation fails plainly, closing again does nothing.
  ASSERT_FALSE(db_->Close());
  // The second Close finds a null store pointer and returns an empty Status, which counts as
  // success.
  EXPECT_FALSE(db_->Close());
  EXPECT_EQ(db_->ReadMedia("a").error().message(), "database is closed");
  EXPECT_EQ(db_->CreateMedia(record("a"))->message(), "database is closed");
}

TEST_F(Store, SettingsLoggingAndUnreadableValues) {
  ASSERT_FALSE(db_->CreateMedia(record("kept")));
  // RocksDB locks an open folder, so the fixture's store has to be closed before the opens further
  // down can succeed.
  ASSERT_FALSE(db_->Close());

  // Values go to 64 MiB blob files; the store keeps no log file of its own.
  bool found_options = false;
  for (const auto& e : stdfs::directory_iterator(dir_ + "/data")) {
    std::string name = e.path().filename().string();
    EXPECT_NE(name, "LOG") << "the store wrote its own log file";
    // rfind with position 0 is a prefix test. RocksDB saves its effective settings in such a file,
    // and 64 * 1024 * 1024 gives the 67108864 looked for below.
    if (name.rfind("OPTIONS-", 0) == 0) {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_NE(ss.str().find("enable_blob_files=true"), std::string::npos);
      EXPECT_NE(ss.str().find("blob_file_size=67108864"), std::string::npos);
      found_options = true;
    }
  }
  // Without this, a folder lacking an options file would skip the setting checks and still pass.
  EXPECT_TRUE(found_options);

  // A value that is not a record: reading it fails with the decoding failure.
  {
    rocksdb::DB* raw = nullptr;
    rocksdb::Options options;
    // This open uses RocksDB's default logger, which creates a LOG file, so it must come after the
    // directory check above.
    ASSERT_TRUE(rocksdb::DB::Open(options, dir_ + "/data", &raw).ok());
    // Valid JSON with a string where a number belongs, written past DB::put, which could not
    // produce it.
    ASSERT_TRUE(raw->Put(rocksdb::WriteOptions(), "junk", "{\"audioCount\":\"one\"}").ok());
    ASSERT_TRUE(raw->Close().ok());
    delete raw;
  }
  auto db = database::NewDB(dir_ + "/data");
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto junk = (*db)->ReadMedia("junk");
  ASSERT_FALSE(junk.ok());
  // A damaged record must not look like a missing one to callers that branch on IsKeyNotFound.
  EXPECT_FALSE(database::IsKeyNotFound(junk.error()));
  EXPECT_EQ(junk.error().message(), "json: cannot unmarshal string into field audioCount of type int64");
  // This record was written before two reopenings, so reading it shows that data outlasts Close
  // and that one bad value does not affect others.
  EXPECT_TRUE((*db)->ReadMedia("kept").ok());

  // A second open of the same folder while the first is open fails.
  auto second = database::NewDB(dir_ + "/data");
  EXPECT_FALSE(second.ok());
}

TEST(StoreOpen, AFreshOpenWritesNothingOnStandardError) {
  // Any line on standard error counts as a failed start of the service.
  std::string dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  ::testing::internal::CaptureStderr();
  {
    auto db = database::NewDB(dir + "/data");
    ASSERT_TRUE(db.ok()) << db.error().message();
    EXPECT_FALSE((*db)->CreateMedia(record("a")));
    EXPECT_TRUE((*db)->ReadMedia("a").ok());
    // Closed while standard error is still captured, so messages from the shutdown count as well.
    EXPECT_FALSE((*db)->Close());
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/data").c_str(), &st), 0);
  // The mask keeps the permission bits: only the owner may read, write or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

// Eight threads store 40 records each under their own ids, 320 in all, and also compete for the id
// "shared". After each write a thread rereads everything it has stored, which is 1 + 2 + ... + 40
// = 820 reads per thread.
TEST_F(Store, ConcurrentJobsSeeEveryCommittedRecord) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed; the slots are read after the
  // joins.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (auto err = db_->CreateMedia(record(id, id))) {
          failures[t] = err->message();
          return;
        }
        // Everything this job wrote so far is there, whatever the others do.
        for (int j = 0; j <= i; ++j) {
          std::string prev = "t" + std::to_string(t) + "-" + std::to_string(j);
          auto r = db_->ReadMedia(prev);
          if (!r.ok() || r->original.name != prev) {
            failures[t] = "lost " + prev;
            return;
          }
        }
        // Everyone writes this one; some complete value stays.
        if (auto err = db_->UpdateMedia(record("shared", id))) failures[t] = err->message();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(db_->ReadMedia("t" + std::to_string(t) + "-" + std::to_string(i)).ok());
  }
  auto shared = db_->ReadMedia("shared");
  ASSERT_TRUE(shared.ok());
  // Whichever write came last, its name has the form "t3-17", so a leading "t" at position 0 shows
  // a complete value from one of the threads.
  EXPECT_EQ(shared->original.name.rfind("t", 0), 0u);
}

TEST(StoreInstance, OpenedOnceForEveryCaller) {
  std::string dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  // Set before any thread starts, because changing the environment while another thread calls
  // getenv is a data race.
  setenv("tempDirPath", dir.c_str(), 1);

  constexpr int kThreads = 8;
  // A thread whose open fails leaves its slot null, which the comparisons after the joins catch.
  std::vector<database::DB*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto db = database::GetInstance();
      if (db.ok()) got[t] = *db;
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_NE(got[0], nullptr);
  for (auto* p : got) EXPECT_EQ(p, got[0]);
  EXPECT_TRUE(stdfs::is_directory(dir + "/data"));

  ASSERT_FALSE(got[0]->CreateMedia(record("x")));
  EXPECT_TRUE((*database::GetInstance())->ReadMedia("x").ok());
  EXPECT_FALSE(database::CloseInstance());
  // The pointer is still valid after CloseInstance, since only the store behind it was closed.
  EXPECT_EQ(got[0]->ReadMedia("x").error().message(), "database is closed");
  unsetenv("tempDirPath");
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

TEST(StoreInstance, FailedFirstOpenLeavesNoHandle) {
  // The handle is process-wide: try the failing first opens in fresh processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports its verdict through the exit code. The second call must give the general
  // error, since the first attempt is not repeated.
  EXPECT_EXIT(
      {
        unsetenv("tempDirPath");
        auto first = database::GetInstance();
        auto later = database::GetInstance();
        bool as_expected = !first.ok() &&
                           first.error().message() == "tempDirPath is not set in the environment variables" &&
                           !later.ok() && later.error().message() == "database is not open";
        _exit(as_expected ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        std::string file = make_temp_dir() + "/plain";
        std::ofstream(file) << "x";
        setenv("tempDirPath", file.c_str(), 1);  // "data" cannot be made inside a file
        auto first = database::GetInstance();
        _exit(!first.ok() && !first.error().message().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StoreLog, OnlyErrorsBecomeLogLines) {
  auto logger = std::make_shared<database::StoreLogger>();
  ::testing::internal::CaptureStderr();
  rocksdb::Log(rocksdb::InfoLogLevel::INFO_LEVEL, logger, "opened %d", 1);
  rocksdb::Log(rocksdb::InfoLogLevel::WARN_LEVEL, logger, "slow %s", "disk");
  rocksdb::Header(logger, "RocksDB version: %s", "7.8");
  rocksdb::Log(logger, "no level %d", 3);
  // The message is 14 + 2000 = 2014 characters, more than the logger's 1024-byte buffer, so this
  // covers the path that formats a second time into a larger string.
  rocksdb::Log(rocksdb::InfoLogLevel::ERROR_LEVEL, logger, "write failed: %s", std::string(2000, 'x').c_str());
  std::string out = ::testing::internal::GetCapturedStderr();
  static const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[ERROR\] write failed: x{2000}\n$)");
  // regex_match needs the whole output to fit, so one line from the four earlier messages, or a
  // cut-off text, would fail it.
  EXPECT_TRUE(std::regex_match(out, kLine)) << out;
}
