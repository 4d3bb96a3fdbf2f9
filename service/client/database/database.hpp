// The media store: the `Media` records of one run of the service, kept by id in
// an embedded key-value store (RocksDB) in the per-run folder's "data" folder.
//
// One process-wide handle, opened once by its first user (the start-up) and
// shared by every job. All operations are safe to call from many threads.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "service/common/error.hpp"
#include "service/common/media.hpp"

namespace rocksdb {
class DB;
}

namespace vellmark::database {

// The store's not-found text.
inline constexpr const char* kKeyNotFound = "Key not found";

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The record stored under `id`; "Key not found" when there is none, or the
  // failure to read the stored JSON.
  common::Result<common::Media> ReadMedia(const std::string& id);
  // Stores a new record under its id (an existing entry is replaced).
  common::Status CreateMedia(const common::Media& media);
  // Rewrites the entry of a record that is already stored (the same store
  // operation as CreateMedia).
  common::Status UpdateMedia(const common::Media& media);
  // Removes the entry of a record; removing a missing id is not a failure.
  common::Status DeleteMedia(const std::string& id);
  // Removes every entry.
  common::Status ClearAll();
  // Closes the store. Later calls of the operations fail with
  // "database is closed"; closing again does nothing.
  common::Status Close();

  // Opens a store in `dir` (created when missing): blob files ("value log")
  // of 64 MiB, log messages of error level only, as service log lines.
  friend common::Result<std::unique_ptr<DB>> NewDB(const std::string& dir);

 private:
  explicit DB(rocksdb::DB* db);
  common::Status put(const common::Media& media);

  std::shared_mutex mu_;  // shared: operations; exclusive: Close
  rocksdb::DB* db_ = nullptr;
};

common::Result<std::unique_ptr<DB>> NewDB(const std::string& dir);

// The process-wide handle. The first call opens the store in the folder named
// by the environment variable `tempDirPath` joined with "data" (concurrent
// first calls wait for that one open) and returns its failure, if any. Later
// calls return the same handle; when the first open failed they fail with
// "database is not open" (never a missing handle).
common::Result<DB*> GetInstance();

// Closes the process-wide handle when it has been opened (for the stop of the
// service). The result is only informative.
common::Status CloseInstance();

// Whether a failure (or one of its causes) is the store's "Key not found".
bool IsKeyNotFound(const common::Error& err);

}  // namespace vellmark::database
