/*
 * Checks the command table and the dispatcher that finds a command in it, checks its arguments and
 * runs its handler. The tests that dispatch take the real table but replace its handlers, so names
 * and argument rules are the real ones while no command does its actual work. The return value of
 * `dispatch` tells whether the name was handled; the answer itself comes through the reply, which
 * `capture` writes into an `Outcome`. Without a spawner the answer is there when `dispatch`
 * returns; with one, an asynchronous command answers only once the queued function has run.
 */
#include "src/lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

using morvane::Answer;
using morvane::ArgType;
using morvane::Command;
using morvane::CommandDispatcher;
using morvane::CommandEnv;

namespace {

struct Outcome {
  // Tells a call that got no answer from one that was rejected, since `ok` is false in both.
  bool answered = false;
  bool ok = false;
  std::string text;
};

framework::Reply capture(Outcome& o) {
  framework::Reply r;
  // Both callbacks hold a reference to `o`, so the Outcome must outlive the reply, including a run
  // that is queued for later.
  r.ok = [&o](std::string v) { o = {true, true, std::move(v)}; };
  r.fail = [&o](std::string e) { o = {true, false, std::move(e)}; };
  return r;
}

// The real table's names and argument lists, with handlers that record their run.
std::vector<Command> recording_table(std::atomic<int>& runs) {
  auto t = morvane::command_table();
  for (auto& c : t)
    c.run = [&runs, name = c.name](const morvane::Arguments& a, const CommandEnv&) {
      // Counted first, so an unchanged `runs` proves that the handler was not entered. The counter
      // is held by reference and must outlive each dispatcher built from this table.
      ++runs;
      nlohmann::json echo = nlohmann::json::object();
      for (auto& [k, v] : a.texts) echo[k] = v;
      for (auto& [k, v] : a.lists) echo[k] = v;
      return Answer::value(echo.dump());
    };
  return t;
}

}  // namespace

TEST(CommandTable, HoldsTheCommandsWithTheirArguments) {
  auto t = morvane::command_table();
  std::map<std::string, std::vector<std::string>> got;
  // A command without arguments gets no entry in `got` here, which is why the names are gathered
  // separately below.
  for (const auto& c : t)
    for (const auto& a : c.args) got[c.name].push_back(a.key);
  std::set<std::string> names;
  for (const auto& c : t) names.insert(c.name);
  EXPECT_EQ(names.size(), 16u);
  EXPECT_EQ(got["allow_file"], (std::vector<std::string>{"path"}));
  EXPECT_EQ(got["download_file"], (std::vector<std::string>{"url", "destDirPath", "fileName", "sessionId"}));
  EXPECT_EQ(got["rename_browser_clone"], (std::vector<std::string>{"shortcutPath", "newName"}));
  EXPECT_EQ(got["write_text_file"], (std::vector<std::string>{"path", "text"}));
  EXPECT_TRUE(got["list_browser_clones"].empty());
  for (const auto& c : t) EXPECT_EQ(c.synchronous, c.name == "open_win_update") << c.name;
}

// The `rename_browser_clone` case is wrong twice: `shortcutPath` has the wrong type and `newName`
// is missing. The expected text names `shortcutPath`, the first of the two in the table. The last
// three cases show that an empty list, an unknown extra key and an empty object for a command
// without arguments are accepted.
TEST(CommandDispatcher, RejectsMissingOrIllTypedArgumentsBeforeRunning) {
  std::atomic<int> runs{0};
  CommandDispatcher d(recording_table(runs));
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // empty: runs
  } cases[] = {
      {"download_file", R"({"destDirPath":"/d","sessionId":"s"})",
       "invalid args `url` for command `download_file`: command download_file missing required key url"},
      {"download_file", R"({"url":"http://x","destDirPath":"/d","fileName":7,"sessionId":"s"})",
       "invalid args `fileName` for command `download_file`: invalid type: integer `7`, expected a string"},
      {"list_deep_files", R"({"paths":"/a"})",
       "invalid args `paths` for command `list_deep_files`: invalid type: string \"/a\", expected a sequence"},
      {"list_deep_files", R"({"paths":["/a",1.5]})",
       "invalid args `paths` for command `list_deep_files`: invalid type: floating point `1.5`, expected a string"},
      {"probe_media", R"({"path":null})",
       "invalid args `path` for command `probe_media`: invalid type: null, expected a string"},
      {"write_text_file", R"({"path":"/p","text":{"a":1}})",
       "invalid args `text` for command `write_text_file`: invalid type: map, expected a string"},
      {"rename_browser_clone", R"({"shortcutPath":true})",
       "invalid args `shortcutPath` for command `rename_browser_clone`: invalid type: boolean `true`, expected a string"},
      {"list_deep_files", R"({"paths":[]})", ""},
      {"probe_media", R"({"path":"/m.mp4","extra":1})", ""},
      {"list_browser_clones", R"({})", ""},
  };
  for (const auto& c : cases) {
    Outcome o;
    // `runs` adds up over the cases, so each one compares with the count taken just before its own
    // call.
    int before = runs.load();
    ASSERT_TRUE(d.dispatch(c.command, nlohmann::json::parse(c.args), capture(o), nullptr, nullptr)) << c.command;
    ASSERT_TRUE(o.answered) << c.command;
    if (*c.error) {
      EXPECT_FALSE(o.ok) << c.args;
      EXPECT_EQ(o.text, c.error);
      EXPECT_EQ(runs.load(), before) << "the command must not run: " << c.args;
    } else {
      EXPECT_TRUE(o.ok) << c.args << ": " << o.text;
      EXPECT_EQ(runs.load(), before + 1);
    }
  }
}

// Names must match exactly, in case and in separators. An unhandled name shows only in the false
// return: neither callback of the reply is called.
TEST(CommandDispatcher, UnknownNamesAndOtherCaseAreNotHandled) {
  std::atomic<int> runs{0};
  CommandDispatcher d(recording_table(runs));
  for (const char* name : {"Probe_media", "PROBE_MEDIA", "probe-media", "plugin:fs|exists", ""}) {
    Outcome o;
    EXPECT_FALSE(d.dispatch(name, nlohmann::json::object(), capture(o), nullptr, nullptr)) << name;
    EXPECT_FALSE(o.answered);
  }
  EXPECT_EQ(runs.load(), 0);
  // A command whose handler is not built in is unknown as well.
  auto t = morvane::command_table();
  // The names stay in the table and only the handlers are emptied, so the false below comes from
  // the missing handler, not from a failed lookup.
  for (auto& c : t) c.run = nullptr;
  CommandDispatcher empty(t);
  Outcome o;
  EXPECT_FALSE(empty.dispatch("file_exists", nlohmann::json{{"path", "/"}}, capture(o), nullptr, nullptr));
}

TEST(CommandDispatcher, OnlyOpenWinUpdateRunsOnTheCallingThread) {
  std::atomic<int> runs{0};
  CommandDispatcher d(recording_table(runs));
  std::vector<std::function<void()>> queued;
  // Stores the work instead of running it, so the test decides when the command runs and can look
  // at the state before that.
  auto spawn = [&](std::function<void()> fn) { queued.push_back(std::move(fn)); };
  Outcome sync, async;
  ASSERT_TRUE(d.dispatch("open_win_update", nlohmann::json::object(), capture(sync), nullptr, spawn));
  // Answered with nothing queued: the handler ran inside `dispatch` although a spawner was given.
  EXPECT_TRUE(sync.answered);
  EXPECT_TRUE(queued.empty());
  ASSERT_TRUE(d.dispatch("file_exists", nlohmann::json{{"path", "/"}}, capture(async), nullptr, spawn));
  EXPECT_FALSE(async.answered) << "the dispatcher returns before the command runs";
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_TRUE(async.answered);
  EXPECT_TRUE(async.ok);
}

// A handler that throws must look to the page like one that returns a rejection, with the
// exception's `what()` as the text.
TEST(CommandDispatcher, RejectionsAndThrowsReachThePage) {
  auto t = morvane::command_table();
  for (auto& c : t) {
    if (c.name == "file_exists") c.run = [](const morvane::Arguments&, const CommandEnv&) { return Answer::reject("nope"); };
    if (c.name == "list_direct_files")
      c.run = [](const morvane::Arguments&, const CommandEnv&) -> Answer { throw std::runtime_error("broken"); };
    if (c.name == "open_win_update") c.run = [](const morvane::Arguments&, const CommandEnv&) { return Answer::null(); };
  }
  CommandDispatcher d(t);
  Outcome a, b, c;
  d.dispatch("file_exists", nlohmann::json{{"path", "/"}}, capture(a), nullptr, nullptr);
  EXPECT_EQ(a.ok, false);
  EXPECT_EQ(a.text, "nope");
  d.dispatch("list_direct_files", nlohmann::json{{"path", "/"}}, capture(b), nullptr, nullptr);
  EXPECT_EQ(b.ok, false);
  EXPECT_EQ(b.text, "broken");
  d.dispatch("open_win_update", nlohmann::json::object(), capture(c), nullptr, nullptr);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.text, "null");
}
