// The job client: one WebSocket per job, as the desktop opens them.
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>

#include "tests/support/vellmark_test.hpp"

namespace vmtest {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;

// Sends `request` as one text message and gathers frames until a read fails, which is the job's
// normal end. A time-out ends the loop the same way, so the frames got so far are returned. What
// the connect, the opening or the write throws comes out again with the route and port in front.
std::vector<Frame> RunJob(const std::string& port, const std::string& route, const std::string& request,
                          const JobOptions& options) {
  std::vector<Frame> frames;
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    websocket::stream<tcp::socket> ws(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    // Blocking reads do not end by themselves (a receive time-out on the socket
    // only makes the library wait again): a watch shuts the connection down
    // when nothing has come for `readTimeout`, which ends the read.
    const int fd = ws.next_layer().native_handle();
    // Guards `over` and `deadline`, which this thread and the watch share.
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    auto deadline = std::chrono::steady_clock::now() + options.readTimeout;
    std::thread watch([&] {
      std::unique_lock lock(mu);
      while (!over) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::shutdown(fd, SHUT_RDWR);
          return;
        }
        // Waking is just a cue to look again, since `deadline` may have moved: with a time-out of
        // 10 s and a frame at 3 s, the watch wakes at 10 s, finds 13 s and waits on.
        cv.wait_until(lock, deadline);
      }
    });
    struct EndWatch {  // before `ws` closes the descriptor, however this ends
      std::mutex& mu;
      std::condition_variable& cv;
      bool& over;
      std::thread& watch;
      ~EndWatch() {
        {
          // The lock has to be gone before the join, because the watch needs the mutex to leave
          // its wait.
          std::lock_guard lock(mu);
          over = true;
        }
        cv.notify_all();
        watch.join();
      }
    } end_watch{mu, cv, over, watch};
    // A protocol that is set wins even when it is empty, and then no subprotocol is offered.
    const std::string protocol = options.protocol ? *options.protocol : SecretProtocol(port);
    if (!protocol.empty()) {
      ws.set_option(websocket::stream_base::decorator([protocol](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, protocol);
      }));
    }
    websocket::response_type answer;
    ws.handshake(answer, "127.0.0.1:" + port, route);
    const auto named = answer.find(beast::http::field::sec_websocket_protocol);
    // A missing header counts as empty, so an answer naming a subprotocol nobody offered fails
    // too.
    const std::string answered = named == answer.end() ? std::string() : std::string(named->value());
    if (answered != protocol) throw std::runtime_error("the opening's answer names another subprotocol");
    ws.text(true);
    ws.write(asio::buffer(request));
    for (;;) {
      // A fresh buffer for each message, since a read appends to what the buffer already holds.
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) break;  // the service closes the connection without a closing handshake
      frames.push_back({ws.got_text(), beast::buffers_to_string(buf.data())});
      std::lock_guard lock(mu);
      // Moved on after each frame, so `readTimeout` limits the silence between frames and not the
      // whole job.
      deadline = std::chrono::steady_clock::now() + options.readTimeout;
    }
  } catch (const std::exception& e) {
    throw std::runtime_error("job " + route + " on port " + port + ": " + e.what());
  }
  return frames;
}

// Parses without exceptions: a frame that is no JSON becomes a discarded value in its place, so
// events and frames keep the same indexes.
std::vector<json> RunJobEvents(const std::string& port, const std::string& route, const json& request,
                               const JobOptions& options) {
  std::vector<json> events;
  for (auto& f : RunJob(port, route, request.dump(), options)) events.push_back(json::parse(f.data, nullptr, false));
  return events;
}

// Judges the import by its last event alone. The tests run from the outside in, so nothing is
// indexed before it is known to be there. A failure is recorded in the test and gives an empty
// object, from which ImportAsset makes an empty id.
json ImportRecord(const std::string& port, const std::string& route, const json& request) {
  auto events = RunJobEvents(port, route, request);
  const json last = events.empty() ? json() : events.back();
  if (!last.is_object() || last.value("event", "") != "success" || !last.contains("payload") ||
      !last["payload"].contains("assets") || last["payload"]["assets"].empty() ||
      !last["payload"]["assets"][0].contains("id")) {
    ADD_FAILURE() << "import through " << route << " of " << request.dump() << " failed: " << last.dump();
    return json::object();
  }
  return last["payload"]["assets"][0];
}

std::string ImportAsset(const std::string& port, const std::string& route, const json& request) {
  return ImportRecord(port, route, request).value("id", "");
}

}  // namespace vmtest
