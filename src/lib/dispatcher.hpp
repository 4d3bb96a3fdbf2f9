// The pages' own native commands: the command table and the dispatcher that the
// framework calls for every call that is not a plug-in command.
//
// A call names a command exactly (case matters) and carries a JSON object of arguments
// with camelCase keys. The arguments are read in the table's order; the first key that
// is missing or of the wrong type rejects the call before the command runs. Answers
// are JSON values; rejections plain texts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/core/plugin.hpp"
#include "src/media/answer.hpp"

namespace morvane::permission {
struct ScopeGrants;
}

namespace morvane {

enum class ArgType { Text, TextList };

struct ArgSpec {
  std::string key;  // camelCase
  ArgType type;
};

// The arguments of one call, read and checked.
struct Arguments {
  std::map<std::string, std::string> texts;
  std::map<std::string, std::vector<std::string>> lists;
  const std::string& text(const std::string& key) const { return texts.at(key); }
  const std::vector<std::string>& list(const std::string& key) const { return lists.at(key); }
};

// What the commands may use of the running application.
struct CommandEnv {
  std::function<void(const std::string& event, const std::string& payload_json)> emit;
  std::shared_ptr<permission::ScopeGrants> scopes;  // the file-system and asset scopes
  std::string exe_dir;                        // the side programs lie here
};

using CommandFn = std::function<Answer(const Arguments&, const CommandEnv&)>;

struct Command {
  std::string name;
  std::vector<ArgSpec> args;
  bool synchronous = false;  // runs on the delivering thread (open_win_update)
  CommandFn run;             // empty: treated as an unknown command
};

// The sixteen commands, bound to their handlers.
std::vector<Command> command_table();

// Reads `args` for `spec` in order. On success fills `out` and returns nothing; otherwise
// returns the rejection text naming the key and the command.
std::optional<std::string> read_arguments(const Command& spec, const nlohmann::json& args, Arguments& out);

class CommandDispatcher {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  using EnvFn = std::function<CommandEnv()>;

  explicit CommandDispatcher(std::vector<Command> table = command_table());

  // Returns false when `name` is not a command (the framework then rejects the call).
  // Otherwise answers through `reply`: open_win_update at once, every other command in
  // a task started with `spawn`. Returns without waiting for the command.
  bool dispatch(const std::string& name, const nlohmann::json& args, framework::Reply reply, const EnvFn& env,
                const Spawn& spawn) const;

  const Command* find(const std::string& name) const;

 private:
  std::vector<Command> table_;
};

}  // namespace morvane
