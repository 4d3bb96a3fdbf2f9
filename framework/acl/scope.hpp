// Path scopes: which files the file-system plug-in and the asset protocol may touch.
//
// A scope is a set of allow patterns and deny patterns over absolute paths. A
// pattern is a list of components; a component is either literal text (a part
// of an admitted path, never interpreted), a glob within one component ("*"
// any run of characters, "?" one character; neither crosses a "/"), or "**",
// which matches any number of components (none included).
//
// Paths are compared after lexical normalisation ("." dropped, ".." taking
// away the component before it, repeated "/" collapsed). When the path, or the
// part of it that exists, leads through a symbolic link, the resolved path must
// be admitted as well, so that a link inside an admitted folder cannot reach
// outside it. Admitting a path also admits its resolved form.
//
// Scopes only grow while the application runs; every addition and every check
// takes the scope's lock, so a completed admission is seen by every later check.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl/grants.hpp"
#include "framework/acl/no_links.hpp"

namespace framework::acl {

// Lexically normalised absolute path, or nullopt for an empty or relative path
// or one that holds a NUL character.
std::optional<std::string> normalize_absolute(std::string_view path);

class PathPattern {
 public:
  enum class Kind { Literal, Glob, AnyDepth };
  struct Segment {
    Kind kind;
    std::string text;
    bool operator==(const Segment&) const = default;
  };

  // A pattern text with globs: "/opt/app/*", "/data/**". Each component that
  // holds "*" or "?" is a glob; "**" alone is any depth. Must be absolute.
  static std::optional<PathPattern> parse(std::string_view pattern);
  // An admitted path taken literally, followed by an optional glob tail ("*" or "**").
  static std::optional<PathPattern> literal(std::string_view path, std::string_view tail = {});

  bool matches(std::string_view normalized_path) const;
  std::string to_string() const;
  bool operator==(const PathPattern&) const = default;

 private:
  std::vector<Segment> segments_;
};

class PathScope {
 public:
  // Admits exactly this path.
  Rejection allow_file(std::string_view path);
  // Admits the folder itself and its direct entries ("/*"), or with `recursive`
  // everything below it ("/**"). The path need not exist.
  Rejection allow_directory(std::string_view path, bool recursive);
  // Admits exactly these absolute paths as they are: nothing is resolved again, nothing below
  // them is admitted (the forms of one file that one resolution found: resolve_one_file in
  // no_links.hpp).
  Rejection allow_exact(const std::vector<std::string>& paths);
  // Configured patterns with globs.
  Rejection allow_pattern(std::string_view pattern);
  Rejection deny_pattern(std::string_view pattern);

  // Allowed by an allow pattern and by no deny pattern (see the header comment for links).
  bool is_allowed(std::string_view path) const;
  // The same for the forms of a path that check_forms gave.
  bool allows_forms(const std::vector<std::string>& forms) const;
  bool is_denied(std::string_view path) const;
  bool empty() const;
  std::vector<std::string> allowed_patterns() const;

 private:
  friend class FsScope;
  bool matches_allow_locked(const std::string& normalized) const;
  bool matches_deny_locked(const std::string& normalized) const;
  Rejection add_literal(std::string_view path, std::string_view tail);
  void push_unique(std::vector<PathPattern>& list, PathPattern p);

  mutable std::mutex mu_;
  std::vector<PathPattern> allow_;
  std::vector<PathPattern> deny_;
};

// The forms of a path that a check compares: the lexical form and, when it
// differs, the form with symbolic links resolved. nullopt when not absolute.
std::optional<std::vector<std::string>> check_forms(std::string_view path);

// The forms of a path that is itself written, replaced or looked at (not what a link there
// leads to): the lexical form and, when it differs, the form with the links of its folder
// resolved, followed by its last name. nullopt when not absolute.
std::optional<std::vector<std::string>> entry_check_forms(std::string_view path);

// The form of a checked path that a command opens: the last of its check forms (the one with
// links resolved as the check saw them), to be opened with open_no_links (no_links.hpp), so that
// a link swapped after the check cannot lead anywhere the check did not admit.
inline const std::string& form_to_open(const std::vector<std::string>& forms) { return forms.back(); }

// "forbidden path: <path>"
std::string forbidden(std::string_view path);

// The file-system plug-in's scope: the configured (global) scope beside the
// run-time scope that allow_dir and the open dialog widen. A path is open when
// either allows it and neither denies it.
class FsScope {
 public:
  PathScope& global() { return global_; }
  PathScope& runtime() { return runtime_; }
  const PathScope& global() const { return global_; }
  const PathScope& runtime() const { return runtime_; }

  bool is_allowed(std::string_view path) const;
  bool allows_forms(const std::vector<std::string>& forms) const;
  // nullopt when allowed, else "forbidden path: <path>".
  Rejection check(std::string_view path) const;

 private:
  PathScope global_;
  PathScope runtime_;
};

// The two scopes that grow while the application runs, held by the application.
struct Scopes {
  FsScope fs;
  PathScope asset;
};

// Configures the file-system plug-in's global scope: the resource folder and
// its direct entries ("$RESOURCE", "$RESOURCE/*").
Rejection configure_fs_global(FsScope& scope, std::string_view resource_dir);

// Refuses admitting "/" or a folder of the system at run time: the path (lexical and
// with links resolved) must not be "/", nor lie in or hold one of /bin, /boot, /dev,
// /etc, /lib*, /opt, /proc, /root, /run, /sbin, /srv, /sys, /usr, /var (and the like),
// nor be an ancestor of `home` (such as "/home", which holds every user's home). The
// user's own areas inside those stay admissible: anything in `home` (even when it lies
// in one of them, as "/root" does for root), /var/tmp, /run/user/<uid> of this user, and
// /run/media/<user> with everything in it, where the system mounts this user's cards and
// drives (`user` is the user's login name; empty: none).
// nullopt when admissible, else "cannot admit a system folder: <path>".
Rejection refuse_system_folder(std::string_view path, std::string_view home, unsigned uid, std::string_view user);
// The same for forms of a path found already (as resolve_one_file's): each is taken as it is,
// no link on it resolved again. The refusal names `shown`.
Rejection refuse_system_forms(std::string_view shown, const std::vector<std::string>& forms, std::string_view home,
                              unsigned uid, std::string_view user);

// A pick in the open dialog: a file is admitted as that single file to both
// scopes; a folder to the asset scope with everything below it and to the
// file-system scope with its direct entries.
Rejection admit_pick(Scopes& scopes, std::string_view path, bool is_folder);
// A drop on the window: a file is admitted to the asset scope; a folder with
// everything below it (the pages import its whole tree). Drops do not widen the file-system scope. Folders are told
// apart by looking at the path.
Rejection admit_drop(Scopes& scopes, std::string_view path);

// The shell plug-in's process-start scope.
struct SpawnEntry {
  std::string name;               // "binaries/vellmark"
  bool sidecar = false;           // must be started as a side program
  std::vector<std::string> args;  // the arguments the process always receives
};

class SpawnScope {
 public:
  // `side_programs` is the configured side-program list ("binaries/vellmark", ...).
  SpawnScope(std::vector<SpawnEntry> entries, std::vector<std::string> side_programs);
  // The scope of the one capability: "binaries/vellmark" as side program with ["i"].
  static SpawnScope desktop(std::vector<std::string> side_programs);

  struct Plan {
    std::vector<std::string> argv;  // argv[0]: the executable beside the application's own
  };
  // Resolves a start request. The arguments of the started process come from
  // the scope, never from the request. Returns the plan or the refusal text.
  std::optional<Plan> resolve(std::string_view program, bool sidecar, std::string_view exe_dir,
                              std::string* error) const;

 private:
  std::vector<SpawnEntry> entries_;
  std::vector<std::string> side_programs_;
};

}  // namespace framework::acl
