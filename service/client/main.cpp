// vellmark, the media service of Morvane.
#include <exception>
#include <string>

#include "service/client/startup.hpp"
#include "service/common/log.hpp"

int main(int argc, char** argv) {
  // An exception escaping main would end in std::terminate, so both handlers turn it into a fatal
  // log entry instead.
  try {
    return vellmark::client::Main(argc, argv);
  } catch (const std::exception& e) {
    vellmark::common::log_fatal(std::string("start-up failed: ") + e.what());
  } catch (...) {
    vellmark::common::log_fatal("start-up failed");
  }
}
