/*
 * Decides which paths may be touched and which programs may be started, from in-memory lists of
 * patterns and entries. A path is first turned into its forms, the lexical one and, when it
 * differs, the one with links resolved; every form must then match an allow pattern and no deny
 * pattern. Admitting a path stores patterns for its forms, so the later check compares like with
 * like. The file system is read before a scope's mutex is taken, and the matching itself is pure
 * string work on components. Refusing system folders is a separate step that changes no scope, so
 * a caller has to run it before admitting.
 */
#include "framework/acl/scope.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace framework::acl {
namespace stdfs = std::filesystem;

namespace {

// Expects a normalised absolute path and starts at index 1 to step over the leading slash. "/a/b"
// gives {"a", "b"}, while "/" gives an empty list, which callers using front() must rule out
// first.
std::vector<std::string> split_components(std::string_view normalized) {
  std::vector<std::string> out;
  size_t i = 1;
  while (i <= normalized.size()) {
    size_t j = normalized.find('/', i);
    if (j == std::string_view::npos) j = normalized.size();
    if (j > i) out.emplace_back(normalized.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool has_glob(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

}  // namespace

std::optional<std::string> normalize_absolute(std::string_view path) { return lexical_form(path); }

std::optional<std::vector<std::string>> check_forms(std::string_view path) {
  auto lexical = normalize_absolute(path);
  if (!lexical) return std::nullopt;
  // The lexical form goes in first and the resolved one last; form_to_open depends on that order
  // because it takes the last element.
  std::vector<std::string> forms{*lexical};
  std::error_code ec;
  auto resolved = stdfs::weakly_canonical(stdfs::path(*lexical), ec);
  if (!ec) {
    auto r = normalize_absolute(resolved.string());
    if (r && *r != *lexical) forms.push_back(*r);
  }
  return forms;
}

std::optional<std::vector<std::string>> entry_check_forms(std::string_view path) {
  auto lexical = normalize_absolute(path);
  if (!lexical) return std::nullopt;
  std::vector<std::string> forms{*lexical};
  const size_t slash = lexical->rfind('/');
  if (*lexical == "/" ) return forms;
  // For "/x" the last slash is at 0 and the substring would be empty, so the root is named
  // outright. The join below then yields "//x", which normalisation collapses to "/x", and the
  // comparison with the lexical form keeps it from being listed twice.
  const std::string parent = slash == 0 ? "/" : lexical->substr(0, slash);
  std::error_code ec;
  auto resolved = stdfs::weakly_canonical(stdfs::path(parent), ec);
  if (!ec) {
    auto r = normalize_absolute(resolved.string() + "/" + lexical->substr(slash + 1));
    if (r && *r != *lexical) forms.push_back(*r);
  }
  return forms;
}

std::string forbidden(std::string_view path) { return "forbidden path: " + std::string(path); }

// ---- admissible folders ----

namespace {

// Compared with the whole first component of a path, so "opt" catches "/opt/app" but not
// "/optional".
const char* const kSystemTops[] = {"bin", "boot", "dev",  "etc",  "lib",  "lib32", "lib64", "libx32", "lost+found",
                                   "opt", "proc", "root", "run",  "sbin", "srv",   "sys",   "usr",    "var",
                                   "snap", "efi", "initrd.img", "vmlinuz"};

// The character after the prefix must be a slash, so "/home/u2" does not count as lying in
// "/home/u". The root needs its own case because its slash is already part of the prefix.
bool is_within(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
                            path[folder.size()] == '/');
}

// One normalised form: true when it may be admitted.
bool admissible_form(const std::string& path, const std::optional<std::string>& home, unsigned uid,
                     std::string_view user) {
  // Besides refusing the root, this guarantees at least one component for the front() call further
  // down. The order of the tests matters: the home and the user's own areas are accepted before
  // the table of system names is consulted, which is how "/root/x" passes when the home is
  // "/root".
  if (path == "/") return false;
  // The user's home and everything in it is the user's own, wherever it lies.
  if (home && *home != "/" && is_within(path, *home)) return true;
  // An ancestor of the home holds other users' homes as well.
  if (home && *home != "/" && is_within(*home, path)) return false;
  // The size test leaves out the folder itself: "/var/tmp/a" is accepted here, but "/var/tmp"
  // falls through to the table and is refused because of "var".
  for (std::string_view own : {std::string_view("/var/tmp"), std::string_view("/dev/shm")})
    if (path.size() > own.size() && is_within(path, own)) return true;
  // With uid 1000 this accepts "/run/user/1000/x", but neither "/run/user/1000" itself nor
  // "/run/user/10001/x".
  const std::string runtime = "/run/user/" + std::to_string(uid);
  if (path.size() > runtime.size() && is_within(path, runtime)) return true;
  // The mount points of this user's removable media (udisks2): the folder itself (as
  // /media/<user> is) and all in it. A name that is no single path element names nothing.
  if (!user.empty() && user != "." && user != ".." && user.find('/') == std::string_view::npos &&
      is_within(path, "/run/media/" + std::string(user)))
    return true;
  const auto comps = split_components(path);
  const std::string& top = comps.front();
  if (top.rfind("lib", 0) == 0) return false;  // lib, lib32, lib64, libexec, ...
  return std::none_of(std::begin(kSystemTops), std::end(kSystemTops), [&](const char* t) { return top == t; });
}

}  // namespace

Rejection refuse_system_folder(std::string_view path, std::string_view home, unsigned uid, std::string_view user) {
  auto forms = check_forms(path);
  if (!forms) return std::nullopt;  // not absolute: the scope itself refuses it
  return refuse_system_forms(path, *forms, home, uid, user);
}

// One inadmissible form is enough to refuse. A link "/home/u/l" leading to "/etc" passes in its
// lexical form, since it lies in the home, and is refused because of "/etc".
Rejection refuse_system_forms(std::string_view shown, const std::vector<std::string>& forms, std::string_view home,
                              unsigned uid, std::string_view user) {
  auto refusal = [&] { return "cannot admit a system folder: " + std::string(shown); };
  std::optional<std::string> own_home;
  // An empty or relative home leaves own_home unset; the rules about the home then drop out and
  // the remaining ones decide alone.
  if (auto h = normalize_absolute(home)) {
    own_home = *h;
    // The home's resolved form counts as the home as well.
    std::error_code ec;
    auto resolved = stdfs::weakly_canonical(stdfs::path(*h), ec);
    if (!ec) {
      if (auto r = normalize_absolute(resolved.string()); r && *r != *h) {
        for (const auto& f : forms)
          if (!admissible_form(f, own_home, uid, user) && !admissible_form(f, *r, uid, user)) return refusal();
        return std::nullopt;
      }
    }
  }
  for (const auto& f : forms)
    if (!admissible_form(f, own_home, uid, user)) return refusal();
  return std::nullopt;
}

// ---- PathPattern ----

std::optional<PathPattern> PathPattern::parse(std::string_view pattern) {
  auto norm = normalize_absolute(pattern);
  if (!norm) return std::nullopt;
  PathPattern p;
  for (auto& c : split_components(*norm)) {
    // Has to come before the glob test, because "**" contains a glob character as well. Only a
    // component that is exactly "**" spans levels; "a**b" is a glob within one component.
    if (c == "**")
      p.segments_.push_back({Kind::AnyDepth, c});
    else if (has_glob(c))
      p.segments_.push_back({Kind::Glob, c});
    else
      p.segments_.push_back({Kind::Literal, c});
  }
  return p;
}

// The path's components are stored as Literal whatever characters they hold; only the tail can
// become a wildcard.
std::optional<PathPattern> PathPattern::literal(std::string_view path, std::string_view tail) {
  auto norm = normalize_absolute(path);
  if (!norm) return std::nullopt;
  PathPattern p;
  for (auto& c : split_components(*norm)) p.segments_.push_back({Kind::Literal, c});
  if (tail == "**")
    p.segments_.push_back({Kind::AnyDepth, "**"});
  else if (!tail.empty())
    p.segments_.push_back({Kind::Glob, std::string(tail)});
  return p;
}

bool PathPattern::matches(std::string_view normalized_path) const {
  auto comps = split_components(normalized_path);
  // match(si, ci): segments from si match components from ci. "**" tries every split.
  auto match = [&](auto& self, size_t si, size_t ci) -> bool {
    while (si < segments_.size()) {
      const auto& seg = segments_[si];
      if (seg.kind == Kind::AnyDepth) {
        for (size_t k = ci; k <= comps.size(); ++k)
          if (self(self, si + 1, k)) return true;
        return false;
      }
      if (ci >= comps.size()) return false;
      bool ok = seg.kind == Kind::Literal ? seg.text == comps[ci] : label_matches(seg.text, comps[ci]);
      if (!ok) return false;
      ++si;
      ++ci;
    }
    // Components left over mean no match, so the literal "/r" does not cover "/r/a".
    return ci == comps.size();
  };
  // The lambda is passed to itself because it cannot refer to its own name while its type is being
  // deduced.
  return match(match, 0, 0);
}

// The kind of a segment is lost in the text: a literal "my*folder" prints just like a glob, so
// feeding the result back to parse can give a wider pattern.
std::string PathPattern::to_string() const {
  std::string out;
  for (const auto& s : segments_) out.append("/").append(s.text);
  return out.empty() ? "/" : out;
}

// ---- PathScope ----

void PathScope::push_unique(std::vector<PathPattern>& list, PathPattern p) {
  // The caller must hold mu_. Equality includes the segment kind, so a literal "*" and a glob "*"
  // stay separate entries.
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

Rejection PathScope::add_literal(std::string_view path, std::string_view tail) {
  if (path.empty()) return std::string("cannot admit an empty path");
  auto forms = check_forms(path);
  if (!forms) return "cannot admit a path that is not absolute: " + std::string(path);
  std::lock_guard lock(mu_);
  for (const auto& f : *forms) {
    if (auto p = PathPattern::literal(f)) push_unique(allow_, std::move(*p));
    if (!tail.empty())
      if (auto p = PathPattern::literal(f, tail)) push_unique(allow_, std::move(*p));
  }
  return std::nullopt;
}

Rejection PathScope::allow_file(std::string_view path) { return add_literal(path, {}); }

// All paths are validated before the lock is taken, so one bad path means none is admitted. A path
// not already in normal form, such as "/a//b", is refused too.
Rejection PathScope::allow_exact(const std::vector<std::string>& paths) {
  std::vector<PathPattern> patterns;
  for (const auto& p : paths) {
    auto norm = normalize_absolute(p);
    if (!norm || *norm != p) return "cannot admit a path that is not absolute: " + p;
    if (auto pattern = PathPattern::literal(*norm)) patterns.push_back(std::move(*pattern));
  }
  if (patterns.empty()) return std::string("cannot admit an empty path");
  std::lock_guard lock(mu_);
  for (auto& pattern : patterns) push_unique(allow_, std::move(pattern));
  return std::nullopt;
}

Rejection PathScope::allow_directory(std::string_view path, bool recursive) {
  return add_literal(path, recursive ? "**" : "*");
}

Rejection PathScope::allow_pattern(std::string_view pattern) {
  auto p = PathPattern::parse(pattern);
  if (!p) return "invalid path pattern: " + std::string(pattern);
  std::lock_guard lock(mu_);
  push_unique(allow_, std::move(*p));
  return std::nullopt;
}

Rejection PathScope::deny_pattern(std::string_view pattern) {
  auto p = PathPattern::parse(pattern);
  if (!p) return "invalid path pattern: " + std::string(pattern);
  std::lock_guard lock(mu_);
  push_unique(deny_, std::move(*p));
  return std::nullopt;
}

// Needs mu_ held by the caller and must not lock it itself, since std::mutex is not recursive.
bool PathScope::matches_allow_locked(const std::string& normalized) const {
  return std::any_of(allow_.begin(), allow_.end(), [&](const PathPattern& p) { return p.matches(normalized); });
}

bool PathScope::matches_deny_locked(const std::string& normalized) const {
  return std::any_of(deny_.begin(), deny_.end(), [&](const PathPattern& p) { return p.matches(normalized); });
}

bool PathScope::is_allowed(std::string_view path) const {
  auto forms = check_forms(path);
  return forms && allows_forms(*forms);
}

bool PathScope::allows_forms(const std::vector<std::string>& forms) const {
  // Without this test the loop would have nothing to reject and an empty list would be allowed.
  if (forms.empty()) return false;
  std::lock_guard lock(mu_);
  for (const auto& f : forms)
    if (!matches_allow_locked(f) || matches_deny_locked(f)) return false;
  return true;
}

// Not the opposite of is_allowed: a path that matches no pattern, or is relative, is neither
// allowed nor denied.
bool PathScope::is_denied(std::string_view path) const {
  auto forms = check_forms(path);
  if (!forms) return false;
  std::lock_guard lock(mu_);
  for (const auto& f : *forms)
    if (matches_deny_locked(f)) return true;
  return false;
}

bool PathScope::empty() const {
  std::lock_guard lock(mu_);
  // Deny patterns do not count: a scope holding only those is still empty.
  return allow_.empty();
}

std::vector<std::string> PathScope::allowed_patterns() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& p : allow_) out.push_back(p.to_string());
  return out;
}

// ---- FsScope ----

bool FsScope::is_allowed(std::string_view path) const {
  auto forms = check_forms(path);
  return forms && allows_forms(*forms);
}

bool FsScope::allows_forms(const std::vector<std::string>& forms) const {
  if (forms.empty()) return false;
  std::scoped_lock lock(global_.mu_, runtime_.mu_);
  for (const auto& f : forms) {
    if (global_.matches_deny_locked(f) || runtime_.matches_deny_locked(f)) return false;
    if (!global_.matches_allow_locked(f) && !runtime_.matches_allow_locked(f)) return false;
  }
  return true;
}

Rejection FsScope::check(std::string_view path) const {
  if (is_allowed(path)) return std::nullopt;
  return forbidden(path);
}

Rejection configure_fs_global(FsScope& scope, std::string_view resource_dir) {
  return scope.global().allow_directory(resource_dir, false);
}

Rejection admit_pick(Scopes& scopes, std::string_view path, bool is_folder) {
  if (is_folder) {
    // The asset scope goes first, and its refusal returns before the file-system scope is changed.
    if (auto r = scopes.asset.allow_directory(path, true)) return r;
    return scopes.fs.runtime().allow_directory(path, false);
  }
  if (auto r = scopes.asset.allow_file(path)) return r;
  return scopes.fs.runtime().allow_file(path);
}

// A dropped folder is admitted with everything below it: the tool pages import the whole
// tree of a dropped folder, and each imported file must be playable in their previews.
Rejection admit_drop(Scopes& scopes, std::string_view path) {
  // With an error code is_directory does not throw; a path that is missing or cannot be examined
  // counts as no folder and is admitted as a single file.
  std::error_code ec;
  if (stdfs::is_directory(stdfs::path(std::string(path)), ec)) return scopes.asset.allow_directory(path, true);
  return scopes.asset.allow_file(path);
}

// ---- SpawnScope ----

SpawnScope::SpawnScope(std::vector<SpawnEntry> entries, std::vector<std::string> side_programs)
    : entries_(std::move(entries)), side_programs_(std::move(side_programs)) {}

SpawnScope SpawnScope::desktop(std::vector<std::string> side_programs) {
  return SpawnScope({SpawnEntry{"binaries/vellmark", true, {"i"}}}, std::move(side_programs));
}

// The request only selects an entry by exact name; what runs is built from that entry and exe_dir.
// With exe_dir "/opt/app/" the entry "binaries/vellmark" with {"i"} becomes {"/opt/app/vellmark",
// "i"}. The error pointer may be null and is written only on refusal.
std::optional<SpawnScope::Plan> SpawnScope::resolve(std::string_view program, bool sidecar,
                                                    std::string_view exe_dir, std::string* error) const {
  auto fail = [&](std::string msg) -> std::optional<Plan> {
    if (error) *error = std::move(msg);
    return std::nullopt;
  };
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const SpawnEntry& e) { return e.name == program; });
  if (it == entries_.end()) return fail("program not allowed by the spawn scope: " + std::string(program));
  Plan plan;
  if (it->sidecar) {
    // The request's flag has to agree with the entry in both directions; the other branch refuses
    // a side-program request for an ordinary entry.
    if (!sidecar) return fail("program may only be started as a side program: " + std::string(program));
    if (std::find(side_programs_.begin(), side_programs_.end(), it->name) == side_programs_.end())
      return fail("program is not a configured side program: " + std::string(program));
    auto slash = it->name.find_last_of('/');
    std::string base = slash == std::string::npos ? it->name : it->name.substr(slash + 1);
    // A name ending in a slash leaves an empty base, and "." or ".." would name a folder rather
    // than a program beside the application.
    if (base.empty() || base == "." || base == "..")
      return fail("program not allowed by the spawn scope: " + std::string(program));
    std::string dir(exe_dir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    plan.argv.push_back(dir + "/" + base);
  } else {
    if (sidecar) return fail("program is not a side program: " + std::string(program));
    plan.argv.push_back(it->name);
  }
  plan.argv.insert(plan.argv.end(), it->args.begin(), it->args.end());
  return plan;
}

}  // namespace framework::acl
