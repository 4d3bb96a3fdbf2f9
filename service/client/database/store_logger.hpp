// The media store's logger: RocksDB's messages of error level and above become
// service log lines on standard error; nothing else is written.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include <rocksdb/env.h>

#include "service/common/log.hpp"

namespace vellmark::database {

// The store's own messages of error level and above, as service log lines;
// everything below error level, and the header lines it writes at open, are dropped.
class StoreLogger : public rocksdb::Logger {
 public:
  StoreLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::ERROR_LEVEL) {}

  void Logv(const char* format, va_list ap) override {}  // messages without a level: informational
  void LogHeader(const char* format, va_list ap) override {}
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < rocksdb::InfoLogLevel::ERROR_LEVEL || level >= rocksdb::InfoLogLevel::HEADER_LEVEL) return;
    try {
      write(level, format, ap);
    } catch (...) {
      // The store is not exception-safe: a message that cannot be written is dropped.
    }
  }

 private:
  static void write(rocksdb::InfoLogLevel level, const char* format, va_list ap) {
    std::string text = level == rocksdb::InfoLogLevel::FATAL_LEVEL ? "[FATAL] " : "[ERROR] ";
    char buf[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(buf, sizeof buf, format, copy);
    va_end(copy);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof buf) {
      text += buf;
    } else {
      std::string big(static_cast<size_t>(n) + 1, '\0');
      std::vsnprintf(big.data(), big.size(), format, ap);
      big.resize(static_cast<size_t>(n));
      text += big;
    }
    common::log_line(text);
  }
};

}  // namespace vellmark::database
