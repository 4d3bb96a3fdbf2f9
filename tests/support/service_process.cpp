// The real vellmark in private temporary folders.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "process/process.hpp"
#include "tests/support/vellmark_test.hpp"

namespace vmtest {

namespace stdfs = std::filesystem;

namespace {

// Guards g_secrets, which the stdout callbacks of several services may write while a test reads
// it.
std::mutex g_secrets_mu;
std::map<std::string, std::string> g_secrets;  // port -> secret

// A single-quoted shell word (the logging script is ours, its paths are not).
std::string shellQuoted(const std::string& s) {
  // Inside single quotes a shell takes everything literally but the quote itself, so each one
  // closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

// Gives an empty string for a port that no service has announced.
std::string ServiceSecret(const std::string& port) {
  std::lock_guard lock(g_secrets_mu);
  auto it = g_secrets.find(port);
  return it == g_secrets.end() ? std::string() : it->second;
}

// A port that is used again by a later service takes that service's secret, since the assignment
// replaces the old entry.
void NoteServiceSecret(const std::string& port, const std::string& secret) {
  std::lock_guard lock(g_secrets_mu);
  g_secrets[port] = secret;
}

std::string SecretProtocol(const std::string& port) { return "vellmark." + ServiceSecret(port); }

// Ends with its own CRLF, so it can be put straight among the header lines of a request written by
// hand.
std::string SecretHeaderLine(const std::string& port) {
  return "Sec-WebSocket-Protocol: " + SecretProtocol(port) + "\r\n";
}

ServiceProcess::ServiceProcess(ServiceOptions options) : options_(std::move(options)) {}

ServiceProcess::~ServiceProcess() { stop(); }

bool ServiceProcess::prepare() {
  // With a shared root nothing is made or copied here: the folder must already hold bin/vellmark
  // and its tools, and stop() leaves it in place.
  if (!options_.sharedRoot.empty()) {
    root_ = options_.sharedRoot;
    return true;
  }
  const char* build = std::getenv("MORVANE_BUILD_DIR");
  // The option wins over the environment variable, and the current folder is the last resort.
  const std::string buildDir = !options_.buildDir.empty() ? options_.buildDir : build ? build : ".";
  const std::string exe = buildDir + "/vellmark";
  if (!stdfs::exists(exe)) {
    error_ = "vellmark is not built: " + exe;
    return false;
  }
  std::string tmpl = (stdfs::temp_directory_path() / (options_.name + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside tmpl itself, so afterwards tmpl holds the real folder's path.
  if (!::mkdtemp(tmpl.data())) {
    error_ = "cannot make a temporary folder from " + tmpl;
    return false;
  }
  // Set as soon as the folder exists, so that stop() removes it even when a later step here fails.
  root_ = tmpl;
  std::error_code ec;
  std::vector<std::string> dirs = {"bin", "tmp", "home", "run", options_.cacheDir};
  dirs.insert(dirs.end(), options_.dirs.begin(), options_.dirs.end());
  for (const auto& d : dirs) {
    stdfs::create_directories(root_ + "/" + d, ec);
    if (ec) {
      error_ = "cannot make " + root_ + "/" + d + ": " + ec.message();
      return false;
    }
  }
  // The user's runtime folder (lock and address files): private, as the system makes it.
  ::chmod(runtimeDir().c_str(), 0700);
  // The service takes its tools from its own folder.
  stdfs::copy_file(exe, bin() + "/vellmark", ec);
  if (ec) {
    error_ = "cannot copy " + exe + ": " + ec.message();
    return false;
  }
  const std::string ffprobe = process::find_program("ffprobe");
  const std::string ffmpeg = process::find_program("ffmpeg");
  if (ffprobe.empty() || ffmpeg.empty()) {
    error_ = ffprobe.empty() ? "ffprobe not found" : "ffmpeg not found";
    return false;
  }
  stdfs::create_symlink(ffprobe, bin() + "/ffprobe", ec);
  // The script adds one line per run, with all arguments joined by "$*", and ffmpegRuns() counts
  // those lines. The exec then puts the real ffmpeg in the shell's place, so signals and the exit
  // status pass directly between it and the service.
  if (!ec && options_.logFfmpegRuns) {
    std::ofstream script(bin() + "/ffmpeg");
    script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << shellQuoted(ffmpegLog()) << "\nexec " << shellQuoted(ffmpeg)
           << " \"$@\"\n";
    script.close();
    // A file written through a stream has no execute permission, and the service could not run the
    // script without it.
    stdfs::permissions(bin() + "/ffmpeg", stdfs::perms::owner_all | stdfs::perms::group_read |
                                              stdfs::perms::group_exec | stdfs::perms::others_read |
                                              stdfs::perms::others_exec,
                       ec);
  } else if (!ec) {
    stdfs::create_symlink(ffmpeg, bin() + "/ffmpeg", ec);
  }
  // Serves both branches above as well as the ffprobe link: when that link fails, neither branch
  // runs and ec still holds its error.
  if (ec) {
    error_ = "cannot place ffmpeg and ffprobe: " + ec.message();
    return false;
  }
  for (const auto& tool : options_.buildTools) {
    const std::string from = buildDir + "/" + tool;
    if (!stdfs::exists(from)) {
      error_ = tool + " is not built: " + from;
      return false;
    }
    stdfs::copy_file(from, bin() + "/" + tool, ec);
    if (ec) {
      error_ = "cannot copy " + from + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// Runs the service on a thread of its own and returns once a port is known, the process has ended
// or startTimeout has passed. One object starts at most one process, because started_ is not reset
// by stop(). After a failure error_ says why, and stop() still has to clear up.
bool ServiceProcess::start() {
  if (started_) {
    error_ = "already started";
    return false;
  }
  if (!prepare()) return false;

  process::Options o;
  o.argv = {bin() + "/vellmark"};
  o.argv.insert(o.argv.end(), options_.args.begin(), options_.args.end());
  o.env = {"TMPDIR=" + tmp(), "HOME=" + home(), "XDG_CACHE_HOME=" + cacheHome(), "XDG_RUNTIME_DIR=" + runtimeDir()};
  const char* ourPath = std::getenv("PATH");
  const std::string path = ourPath ? ourPath : "/usr/bin:/bin";
  // For any other value of options_.path no PATH entry is added here.
  if (options_.path == ServiceOptions::Path::BinFirst) o.env.push_back("PATH=" + bin() + ":" + path);
  if (options_.path == ServiceOptions::Path::BinOnly) o.env.push_back("PATH=" + bin());
  o.env.insert(o.env.end(), options_.env.begin(), options_.env.end());
  o.on_start = [this](pid_t pid) {
    std::lock_guard lock(mu_);
    pid_ = pid;
  };
  o.on_stdout_line = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    outLines_.emplace_back(line);
    // Taken only while no port is known, so the secret must be printed before the "Running on"
    // line.
    if (secret_.empty() && port_.empty() && line.starts_with("Secret ")) secret_ = std::string(line.substr(7));
    if (port_.empty() && line.starts_with("Running on ")) {
      // The port is whatever follows the last colon, so a line ending in ":8080" gives "8080".
      port_ = std::string(line.substr(line.rfind(':') + 1));
      // Done before the waiting start() is woken, so ServiceSecret(port) already answers when
      // start() returns. This takes g_secrets_mu while mu_ is held; taking them in the opposite
      // order elsewhere could deadlock.
      NoteServiceSecret(port_, secret_);
    }
    cv_.notify_all();
  };
  o.on_stderr_line = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    errLines_.emplace_back(line);
  };
  started_ = true;
  runner_ = std::thread([this, o] {
    auto r = process::run(o);
    std::lock_guard lock(mu_);
    if (!r.started) errLines_.push_back("cannot start vellmark: " + r.error);
    ended_ = true;
    // Once run() has returned the process id must not be signalled any more, and stop() sends
    // signals only to a positive one.
    pid_ = -1;
    cv_.notify_all();
  });

  std::unique_lock lock(mu_);
  // Waiting for ended_ too makes a service that dies early fail at once, not after the whole
  // timeout.
  cv_.wait_for(lock, options_.startTimeout, [this] { return !port_.empty() || ended_; });
  if (port_.empty()) {
    error_ = ended_ ? "vellmark ended before it listened:" : "vellmark did not start in time:";
    for (const auto& l : errLines_) error_ += "\n" + l;
    return false;
  }
  if (secret_.empty()) {
    error_ = "vellmark printed no \"Secret\" line before \"Running on\"";
    return false;
  }
  return true;
}

bool ServiceProcess::startOrFail() {
  if (start()) return true;
  ADD_FAILURE() << "service did not start: " << error_;
  return false;
}

// Can be called again, as the destructor does after an explicit stop: by then ended_ is set, the
// thread is joined and root_ is empty, so nothing is left to do.
void ServiceProcess::stop() {
  if (started_) {
    std::unique_lock lock(mu_);
    if (!ended_ && pid_ > 0) ::kill(pid_, SIGTERM);
    // The wait releases mu_, which the runner needs to set ended_. Only a service that outlasts
    // these ten seconds is killed outright.
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_; }) && pid_ > 0) {
      ::kill(pid_, SIGKILL);
    }
  }
  // Must stay outside the block above: the runner takes mu_ before it finishes, so joining with
  // the lock held would never return. The folder is removed only after this, when run() has
  // returned.
  if (runner_.joinable()) runner_.join();
  if (!root_.empty() && options_.sharedRoot.empty()) {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
    root_.clear();
  }
}

pid_t ServiceProcess::pid() const {
  std::lock_guard lock(mu_);
  return ended_ ? -1 : pid_;
}

std::string ServiceProcess::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string ServiceProcess::secret() const {
  std::lock_guard lock(mu_);
  return secret_;
}

bool ServiceProcess::running() const {
  std::lock_guard lock(mu_);
  return started_ && !ended_;
}

std::vector<std::string> ServiceProcess::stdoutLines() const {
  std::lock_guard lock(mu_);
  return outLines_;
}

std::vector<std::string> ServiceProcess::stderrLines() const {
  std::lock_guard lock(mu_);
  return errLines_;
}

// Makes the folder on demand. After stop() has cleared root_ the result is empty, so no folder
// appears at the top of the file system.
std::string ServiceProcess::out(const std::string& name) const {
  if (root_.empty()) return {};
  const std::string dir = root_ + "/out/" + name;
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  return dir;
}

// Without a log file, as before the first logged run, the loop reads nothing and the count is 0.
size_t ServiceProcess::ffmpegRuns() const {
  std::ifstream in(ffmpegLog());
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

bool SuiteService::start(ServiceOptions options) {
  // Assigning over an earlier process destroys it, which stops that service before the new one
  // starts.
  process = std::make_unique<ServiceProcess>(std::move(options));
  if (!process->startOrFail()) return false;
  root = process->root();
  port = process->port();
  secret = process->secret();
  return true;
}

void SuiteService::stop() {
  if (process) process->stop();
}

std::string SuiteService::out(const std::string& name) const {
  return process && !root.empty() ? process->out(name) : std::string();
}

std::string SuiteService::import(const std::string& route, const std::string& path) {
  return ImportAsset(port, route, nlohmann::json{{"paths", {path}}});
}

}  // namespace vmtest
