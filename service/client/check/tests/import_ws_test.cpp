// The import routes end to end: the real vellmark, started in a temporary
// TMPDIR and HOME with ffmpeg and ffprobe beside it, answering over WebSocket.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "process/process.hpp"

namespace stdfs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using nlohmann::json;
using tcp = asio::ip::tcp;

namespace {

void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = process::run({.argv = argv});
  ASSERT_TRUE(r.ok()) << r.err;
}

// One running service for the whole suite.
struct Service {
  std::string root;  // temporary folder: bin/, tmp/, home/, media/
  std::string port;
  std::thread runner;
  process::Result result;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> out_lines, err_lines;
  bool ended = false;

  bool start() {
    const char* build = std::getenv("MORVANE_BUILD_DIR");
    std::string exe = std::string(build ? build : ".") + "/vellmark";
    if (!stdfs::exists(exe)) {
      ADD_FAILURE() << "vellmark is not built: " << exe;
      return false;
    }
    std::string tmpl = (stdfs::temp_directory_path() / "import-ws-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (auto d : {"bin", "tmp", "home", "media"}) stdfs::create_directories(root + "/" + d);
    // The service takes its tools from its own folder.
    stdfs::copy_file(exe, root + "/bin/vellmark");
    for (auto tool : {"ffmpeg", "ffprobe"}) {
      std::string found = process::find_program(tool);
      if (found.empty()) {
        ADD_FAILURE() << tool << " not found";
        return false;
      }
      stdfs::create_symlink(found, root + "/bin/" + tool);
    }
    runner = std::thread([this] {
      process::Options o;
      o.argv = {root + "/bin/vellmark", "i"};
      o.env = {"TMPDIR=" + root + "/tmp", "HOME=" + root + "/home", "XDG_CACHE_HOME=" + root + "/home/.cache"};
      o.on_stdout_line = [this](std::string_view line) {
        std::lock_guard lock(mu);
        out_lines.emplace_back(line);
        if (line.starts_with("Running on ")) {
          auto colon = line.rfind(':');
          port = std::string(line.substr(colon + 1));
        }
        cv.notify_all();
      };
      o.on_stderr_line = [this](std::string_view line) {
        std::lock_guard lock(mu);
        err_lines.emplace_back(line);
      };
      auto r = process::run(o);
      std::lock_guard lock(mu);
      result = r;
      ended = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [this] { return !port.empty() || ended; });
    if (port.empty()) {
      std::string all;
      for (auto& l : err_lines) all += l + "\n";
      ADD_FAILURE() << "service did not start: " << all;
      return false;
    }
    return true;
  }

  void stop() {
    process::kill_all_children();
    if (runner.joinable()) runner.join();
    std::error_code ec;
    if (!root.empty()) stdfs::remove_all(root, ec);
  }

  // Opens a job on `route`, sends the request and returns every frame until the service closes.
  std::vector<std::string> job(const std::string& route, const std::string& request) {
    asio::io_context io;
    tcp::resolver resolver(io);
    websocket::stream<tcp::socket> ws(io);
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
    ws.handshake("127.0.0.1:" + port, route);
    ws.text(true);
    ws.write(asio::buffer(request));
    std::vector<std::string> frames;
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.read(buf, ec);
      if (ec) break;  // the service closes the connection without a closing handshake
      frames.push_back(beast::buffers_to_string(buf.data()));
    }
    return frames;
  }
};

Service* g_service = nullptr;

std::string media(const std::string& rel) { return g_service->root + "/media/" + rel; }

class ImportRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_service = new Service;
    if (!g_service->start()) return;
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5", "-f", "lavfi", "-i",
            "sine=duration=0.5", "-shortest", "-c:v", "libx264", "-c:a", "aac", media("b.mp4")});
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=48x64:rate=10:duration=0.5", "-c:v", "libx264", media("a.mov")});
    ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.5", "-c:a", "libmp3lame", media("tone.mp3")});
    stdfs::copy_file(media("b.mp4"), media(".hidden.mp4"));
  }
  static void TearDownTestSuite() {
    g_service->stop();
    delete g_service;
    g_service = nullptr;
  }
  void SetUp() override {
    if (g_service->port.empty()) GTEST_SKIP() << "service not running";
  }
  json last(const std::vector<std::string>& frames) {
    EXPECT_FALSE(frames.empty());
    return frames.empty() ? json() : json::parse(frames.back());
  }
};

}  // namespace

TEST_F(ImportRoutes, EveryImportRouteAnswers) {
  const std::string dir = g_service->root + "/media";
  struct Case {
    std::string route;
    json request;
    std::string want_event;
    std::vector<std::string> want_paths;  // for success
    std::string want_error_name;          // for a typed error
  } cases[] = {
      {"/split/duration/create-assets", {{"paths", {dir}}}, "success",
       {dir + "/a.mov", dir + "/b.mp4", dir + "/tone.mp3"}, ""},
      {"/modify/dimension/create-assets", {{"paths", {dir + "/b.mp4"}}}, "success", {dir + "/b.mp4"}, ""},
      {"/modify/dimension/create-assets", {{"paths", {dir}}}, "error", {}, "MediaTypeError"},
      {"/mux/soundtrack/create-assets", {{"paths", {dir + "/a.mov"}}}, "success", {dir + "/a.mov"}, ""},
      {"/mux/soundtrack/create-audio-assets", {{"paths", {dir + "/tone.mp3"}}}, "success", {dir + "/tone.mp3"}, ""},
      {"/mux/soundtrack/create-audio-assets", {{"paths", {dir + "/b.mp4"}}}, "error", {}, "MediaTypeError"},
      {"/overlay/text-shape/create-assets", {{"paths", {dir + "/b.mp4"}}}, "success", {dir + "/b.mp4"}, ""},
      {"/overlay/video-on-image/create-assets", {{"paths", {dir + "/a.mov", dir + "/b.mp4"}}}, "error", {},
       "SameDimensionError"},
  };
  for (const auto& c : cases) {
    auto frames = g_service->job(c.route, c.request.dump());
    auto j = last(frames);
    EXPECT_EQ(j["event"], c.want_event) << c.route << " " << frames.back();
    if (c.want_event == "success") {
      std::vector<std::string> paths;
      for (auto& a : j["payload"]["assets"]) paths.push_back(a["original"]["absPath"]);
      EXPECT_EQ(paths, c.want_paths) << c.route;
      EXPECT_EQ(frames.size(), c.want_paths.size() + 1) << c.route;  // one progress per file
    } else {
      EXPECT_EQ(j["payload"]["name"], c.want_error_name) << c.route;
    }
  }
}

TEST_F(ImportRoutes, ImportedIdsAreCheckedAcrossJobs) {
  const std::string dir = g_service->root + "/media";
  auto first = last(g_service->job("/split/duration/create-assets", json{{"paths", {dir + "/b.mp4"}}}.dump()));
  ASSERT_EQ(first["event"], "success");
  std::string id = first["payload"]["assets"][0]["id"];

  // A hidden file is left out even when it is named directly.
  auto hidden = last(g_service->job("/split/duration/create-assets", json{{"paths", {dir + "/.hidden.mp4"}}}.dump()));
  EXPECT_EQ(hidden, (json{{"event", "success"}, {"payload", {{"assets", json::array()}}}}));

  // The same bytes under another name, in a later job that names the first record.
  stdfs::create_directories(dir + "/copy");
  stdfs::copy_file(dir + "/b.mp4", dir + "/copy/b-again.mp4");
  auto dup = last(g_service->job("/split/duration/create-assets",
                                 json{{"paths", {dir + "/copy"}}, {"importedAssetIds", {id}}}.dump()));
  EXPECT_EQ(dup["payload"],
            (json{{"name", "DuplicateError"}, {"duplicatePaths", {dir + "/b.mp4", dir + "/copy/b-again.mp4"}}}));

  auto unknown = last(g_service->job("/modify/dimension/create-assets",
                                     json{{"paths", json::array()}, {"importedAssetIds", {"nope"}}}.dump()));
  EXPECT_EQ(unknown, (json{{"event", "error"},
                           {"payload", {{"message", "error reading imported asset from database: Key not found"}}}}));
}
