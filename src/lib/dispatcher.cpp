/*
 * Turns a named call with JSON arguments into a run of one table entry and an answer through the
 * reply. dispatch looks the name up and has run_command work in place or in a task; that reads the
 * arguments, calls the bound handler with an environment and sends its Answer or the text of a
 * failure. The table is made in two steps, rows first and handlers after, and a row left without a
 * handler counts as unknown. The handlers that list, test or write files first ask the scopes
 * through admitted and work on the form it returns.
 */
#include "src/lib/dispatcher.hpp"

#include <exception>

#include "src/permission/permission.hpp"
#include "src/media/media.hpp"
#include "src/file_map/file_map.hpp"
#include "src/download/download.hpp"
#include "src/browser_clone/browser_clone.hpp"

namespace morvane {

namespace {

// How a JSON value is named in a type error ("integer `5`", "string \"a\"", "sequence").
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      // Invalid UTF-8 is replaced, since the strict default of dump would throw and the type error
      // would be lost.
      return "string " + v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string arg_error(const std::string& key, const std::string& command, const std::string& reader_message) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reader_message;
}

Answer unavailable() { return Answer::reject("this command is not available"); }

// The commands that touch files directly stay inside the scopes the pages were given: the
// form of the path to open (the one the check admitted, opened without following links), or
// the rejection. Without scopes nothing is admitted.
struct Admitted {
  // Set when the path is admitted; when empty, `refusal` holds the answer to give.
  std::optional<std::string> open;
  Answer refusal = Answer::null();
};

// `entry` chooses which set of forms the scopes compare; write_text_file is the handler that sets
// it.
Admitted admitted(const CommandEnv& e, const std::string& path, bool entry = false) {
  if (!e.scopes) return {std::nullopt, unavailable()};
  std::string refusal;
  auto form = e.scopes->admitted_form(path, entry, &refusal);
  if (!form) return {std::nullopt, Answer::reject(refusal)};
  return {std::move(form), Answer::null()};
}

}  // namespace

// Stops at the first bad key, so `out` may already hold earlier ones and is complete only when
// nothing is returned. Success guarantees that each key of the spec is present, which the handlers
// rely on: text() and list() throw for an absent key. Keys the spec does not name are ignored. For
// write_text_file with path "/a" and text 5, the path is stored and the result ends in "invalid
// type: integer `5`, expected a string".
std::optional<std::string> read_arguments(const Command& spec, const nlohmann::json& args, Arguments& out) {
  for (const auto& a : spec.args) {
    // Arguments that are no object count as an object with no keys, so a command without arguments
    // still accepts them.
    auto it = args.is_object() ? args.find(a.key) : args.end();
    if (!args.is_object() || it == args.end())
      return arg_error(a.key, spec.name, "command " + spec.name + " missing required key " + a.key);
    const nlohmann::json& v = *it;
    if (a.type == ArgType::Text) {
      if (!v.is_string()) return arg_error(a.key, spec.name, "invalid type: " + describe(v) + ", expected a string");
      out.texts[a.key] = v.get<std::string>();
    } else {
      if (!v.is_array()) return arg_error(a.key, spec.name, "invalid type: " + describe(v) + ", expected a sequence");
      // Filled aside and moved in when complete, so a bad element leaves no partial list in `out`.
      // The error then describes the element, not the array. An empty array is a valid, empty
      // list.
      std::vector<std::string> list;
      list.reserve(v.size());
      for (const auto& e : v) {
        if (!e.is_string()) return arg_error(a.key, spec.name, "invalid type: " + describe(e) + ", expected a string");
        list.push_back(e.get<std::string>());
      }
      out.lists[a.key] = std::move(list);
    }
  }
  return std::nullopt;
}

// Each row gives the name, the arguments in reading order, the synchronous flag and an empty
// handler that a bind call below fills. The argument order decides which error a call with several
// faults gets.
std::vector<Command> command_table() {
  const ArgSpec path{"path", ArgType::Text};
  std::vector<Command> t = {
      {"allow_dir", {path}, false, {}},
      {"allow_asset_scope", {path}, false, {}},
      {"allow_file", {path}, false, {}},
      {"probe_media", {path}, false, {}},
      {"list_direct_files", {path}, false, {}},
      {"list_direct_folders", {path}, false, {}},
      {"list_deep_files", {{"paths", ArgType::TextList}}, false, {}},
      {"build_shared_dub_map", {path}, false, {}},
      {"file_exists", {path}, false, {}},
      {"write_text_file", {path, {"text", ArgType::Text}}, false, {}},
      {"list_browser_clones", {}, false, {}},
      {"create_browser_clone", {{"name", ArgType::Text}}, false, {}},
      {"rename_browser_clone", {{"shortcutPath", ArgType::Text}, {"newName", ArgType::Text}}, false, {}},
      {"delete_browser_clone", {{"shortcutPath", ArgType::Text}}, false, {}},
      {"download_file",
       {{"url", ArgType::Text}, {"destDirPath", ArgType::Text}, {"fileName", ArgType::Text}, {"sessionId", ArgType::Text}},
       false,
       {}},
      {"open_win_update", {}, true, {}},
  };
  // A name that matches no row changes nothing and raises no error, so the spelling here must
  // equal the row's.
  auto bind = [&t](const char* name, CommandFn fn) {
    for (auto& c : t)
      if (c.name == name) c.run = std::move(fn);
  };
  bind("allow_dir", [](const Arguments& a, const CommandEnv& e) {
    return e.scopes ? permission::allow_dir(*e.scopes, a.text("path")) : unavailable();
  });
  bind("allow_asset_scope", [](const Arguments& a, const CommandEnv& e) {
    return e.scopes ? permission::allow_asset_scope(*e.scopes, a.text("path")) : unavailable();
  });
  bind("allow_file", [](const Arguments& a, const CommandEnv& e) {
    return e.scopes ? permission::allow_file(*e.scopes, a.text("path")) : unavailable();
  });
  bind("file_exists", [](const Arguments& a, const CommandEnv& e) {
    // Never rejects: a path outside the scopes is one the pages cannot see.
    const auto at = admitted(e, a.text("path"));
    // Also the answer when there are no scopes at all, where the other file commands reject.
    if (!at.open) return Answer::value("false");
    return permission::file_exists_at(*at.open);
  });
  bind("write_text_file", [](const Arguments& a, const CommandEnv& e) {
    const auto at = admitted(e, a.text("path"), true);
    if (!at.open) return at.refusal;
    return permission::write_text_file(a.text("path"), a.text("text"), *at.open);
  });
  bind("open_win_update", [](const Arguments&, const CommandEnv&) { return permission::open_win_update(); });
  bind("probe_media",
       [](const Arguments& a, const CommandEnv& e) { return media::probe_media(a.text("path"), e.exe_dir); });
  bind("list_direct_files", [](const Arguments& a, const CommandEnv& e) {
    const auto at = admitted(e, a.text("path"));
    if (!at.open) return at.refusal;
    // A Place carries the path as the page wrote it together with the form the scopes admitted.
    return file_map::list_direct_files(file_map::Place{a.text("path"), *at.open});
  });
  bind("list_direct_folders", [](const Arguments& a, const CommandEnv& e) {
    const auto at = admitted(e, a.text("path"));
    if (!at.open) return at.refusal;
    return file_map::list_direct_folders(file_map::Place{a.text("path"), *at.open});
  });
  bind("list_deep_files", [](const Arguments& a, const CommandEnv& e) {
    std::vector<file_map::Place> places;
    // All or nothing: one refused path ends the call with its refusal before any listing starts.
    for (const std::string& path : a.list("paths")) {
      const auto at = admitted(e, path);
      if (!at.open) return at.refusal;
      places.push_back(file_map::Place{path, *at.open});
    }
    return file_map::list_deep_files(places);
  });
  bind("build_shared_dub_map", [](const Arguments& a, const CommandEnv& e) {
    const auto at = admitted(e, a.text("path"));
    if (!at.open) return at.refusal;
    return file_map::build_shared_dub_map(file_map::Place{a.text("path"), *at.open});
  });
  bind("list_browser_clones", [](const Arguments&, const CommandEnv&) { return browser_clone::list_browser_clones(); });
  bind("create_browser_clone",
       [](const Arguments& a, const CommandEnv&) { return browser_clone::create_browser_clone(a.text("name")); });
  bind("rename_browser_clone", [](const Arguments& a, const CommandEnv&) {
    return browser_clone::rename_browser_clone(a.text("shortcutPath"), a.text("newName"));
  });
  bind("delete_browser_clone", [](const Arguments& a, const CommandEnv&) {
    return browser_clone::delete_browser_clone(a.text("shortcutPath"));
  });
  bind("download_file", [](const Arguments& a, const CommandEnv& e) {
    // Borrows the environment, which lives only until the command has run, so this function must
    // not be kept beyond the call. Without an emit in the environment the events are dropped.
    download::EmitFn emit = [&e](const std::string& ev, const std::string& payload) {
      if (e.emit) e.emit(ev, payload);
    };
    return download::download_file(a.text("url"), a.text("destDirPath"), a.text("fileName"), a.text("sessionId"),
                                   emit);
  });
  return t;
}

CommandDispatcher::CommandDispatcher(std::vector<Command> table) : table_(std::move(table)) {}

// The pointer leads into table_, so it is good only as long as the dispatcher lives.
const Command* CommandDispatcher::find(const std::string& name) const {
  for (const auto& c : table_)
    if (c.name == name && c.run) return &c;
  return nullptr;
}

namespace {

// Whatever reading the arguments or the handler throws becomes a rejection, so the page still gets
// an answer and the exception does not reach the code that runs the task.
void run_command(const Command& cmd, const nlohmann::json& args, const framework::Reply& reply,
                 const CommandEnv& env) {
  try {
    Arguments a;
    if (auto err = read_arguments(cmd, args, a)) {
      reply.fail(*err);
      return;
    }
    Answer answer = cmd.run(a, env);
    // An empty text is not valid JSON, so a success without a value is sent as null.
    if (answer.ok)
      reply.ok(answer.text.empty() ? "null" : answer.text);
    else
      reply.fail(answer.text);
  } catch (const std::exception& e) {
    reply.fail(e.what());
  } catch (...) {
    reply.fail("command " + cmd.name + " failed");
  }
}

}  // namespace

bool CommandDispatcher::dispatch(const std::string& name, const nlohmann::json& args, framework::Reply reply,
                                 const EnvFn& env, const Spawn& spawn) const {
  const Command* cmd = find(name);
  if (!cmd) return false;
  if (cmd->synchronous) {
    run_command(*cmd, args, reply, env ? env() : CommandEnv{});
    return true;
  }
  // The task may outlast this call, so it owns its command, arguments, reply and `env` instead of
  // pointing into the table or the caller's stack. `env` is called inside the task, which builds
  // the environment on the thread that runs the command.
  Command copy = *cmd;
  auto task = [copy = std::move(copy), args, reply = std::move(reply), env]() {
    run_command(copy, args, reply, env ? env() : CommandEnv{});
  };
  // Without a spawn function the command runs right here, and dispatch returns after it has
  // finished.
  if (spawn)
    spawn(std::move(task));
  else
    task();
  return true;
}

}  // namespace morvane
