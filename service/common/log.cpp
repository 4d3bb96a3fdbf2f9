/*
 * Writes whole lines to standard error or standard output and flushes them at once, with one lock
 * for both streams.
 */
#include "service/common/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace vellmark::common {

namespace {
std::mutex g_out_mu;
}

void log_line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // The line is put together before the lock is taken, so the lock covers only the write, and
  // lines from several threads do not mix.
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void log_fatal(std::string_view message) {
  log_line(message);
  std::exit(1);
}

void print_line(std::string_view line) {
  std::lock_guard lock(g_out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace vellmark::common
