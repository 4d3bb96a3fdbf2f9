/*
 * Keeps media records as JSON text in a RocksDB folder and gives the process one shared handle to
 * it. Writes encode the record before taking the lock, and reads decode after releasing it, so
 * JSON work never holds up Close. Operations hold `mu_` shared while Close holds it exclusively,
 * which keeps the store pointer valid for a running call; a null `db_` means closed. GetInstance
 * opens at most once, and CloseInstance shuts the store but leaves the DB object alive, so
 * pointers handed out earlier fail cleanly instead of dangling.
 */
#include "service/client/database/database.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include "service/client/database/store_logger.hpp"
#include "service/common/log.hpp"

namespace vellmark::database {

namespace {

using common::Error;
using common::Media;
using common::Result;
using common::Status;

constexpr uint64_t kValueLogFileSize = 64ULL << 20;  // 67108864 bytes

Error store_error(const rocksdb::Status& s) { return Error::msg(s.ToString()); }

Error closed_error() { return Error::msg("database is closed"); }

}  // namespace

DB::DB(rocksdb::DB* db) : db_(db) {}

DB::~DB() { Close(); }

Result<std::unique_ptr<DB>> NewDB(const std::string& dir) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.enable_blob_files = true;
  options.blob_file_size = kValueLogFileSize;
  // Supplying a logger also keeps RocksDB from creating its own LOG file in the folder.
  options.info_log = std::make_shared<StoreLogger>();
  options.info_log_level = rocksdb::InfoLogLevel::ERROR_LEVEL;

  // Made here rather than by the store, which reports a missing folder as an
  // error-level message on every first open (a line on standard error that
  // the pages would take for a failed start).
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // mkdir makes one level only, so a missing parent fails here. EEXIST passes for a plain file
    // too; the open below then fails.
    return Error::msg("mkdir " + dir + ": " + std::strerror(errno));
  }

  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, dir, &raw);
  if (!s.ok()) {
    delete raw;
    return store_error(s);
  }
  return std::unique_ptr<DB>(new DB(raw));
}

Result<Media> DB::ReadMedia(const std::string& id) {
  std::string value;
  {
    std::shared_lock lock(mu_);
    if (!db_) return closed_error();
    rocksdb::Status s = db_->Get(rocksdb::ReadOptions(), id, &value);
    if (s.IsNotFound()) return Error::msg(kKeyNotFound);
    if (!s.ok()) return store_error(s);
  }
  return common::MediaFromJSON(value);
}

Status DB::put(const Media& media) {
  // Encoding comes first: a record without a JSON form returns here and leaves any entry under its
  // id as it was.
  auto text = common::ToJSON(media);
  if (!text) return text.error();
  std::shared_lock lock(mu_);
  if (!db_) return closed_error();
  rocksdb::Status s = db_->Put(rocksdb::WriteOptions(), media.id, *text);
  if (!s.ok()) return store_error(s);
  return std::nullopt;
}

Status DB::CreateMedia(const Media& media) { return put(media); }

Status DB::UpdateMedia(const Media& media) { return put(media); }

Status DB::DeleteMedia(const std::string& id) {
  std::shared_lock lock(mu_);
  if (!db_) return closed_error();
  rocksdb::Status s = db_->Delete(rocksdb::WriteOptions(), id);
  if (!s.ok()) return store_error(s);
  return std::nullopt;
}

Status DB::ClearAll() {
  std::shared_lock lock(mu_);
  if (!db_) return closed_error();
  // The batch is applied atomically, so a failed write removes nothing. Writers share the lock: a
  // new id stored after the iterator was made is outside its view and survives.
  rocksdb::WriteBatch batch;
  {
    std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) batch.Delete(it->key());
    // Valid() also turns false on a read error; without this check a partial batch would pass for
    // a full clear.
    if (!it->status().ok()) return store_error(it->status());
  }
  rocksdb::Status s = db_->Write(rocksdb::WriteOptions(), &batch);
  if (!s.ok()) return store_error(s);
  return std::nullopt;
}

Status DB::Close() {
  std::unique_lock lock(mu_);
  if (!db_) return std::nullopt;
  rocksdb::Status s = db_->Close();
  delete db_;
  // Cleared even when the close failed, so the pointer is never used or deleted twice.
  db_ = nullptr;
  if (!s.ok()) return store_error(s);
  return std::nullopt;
}

// ---- The process-wide handle ---------------------------------------------------------------

namespace {
std::mutex g_once_mu;
bool g_tried = false;
DB* g_instance = nullptr;  // lives until the process ends
}  // namespace

Result<DB*> GetInstance() {
  std::lock_guard<std::mutex> lock(g_once_mu);
  if (g_tried) {
    if (!g_instance) return Error::msg("database is not open");
    return g_instance;
  }
  // Set before the attempt, so a failed open is not retried, even if the environment variable is
  // set later.
  g_tried = true;
  const char* env = std::getenv("tempDirPath");
  std::string tempDirPath = env ? env : "";
  if (tempDirPath.empty()) return Error::msg("tempDirPath is not set in the environment variables");
  auto db = NewDB(tempDirPath + "/data");
  if (!db) return db.error();
  g_instance = db->release();
  return g_instance;
}

Status CloseInstance() {
  DB* db = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_once_mu);
    // Only the pointer is read under this lock; Close may wait for running operations and must not
    // block GetInstance meanwhile.
    db = g_instance;
  }
  if (!db) return std::nullopt;
  return db->Close();
}

bool IsKeyNotFound(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->message() == kKeyNotFound) return true;
  }
  return false;
}

}  // namespace vellmark::database
