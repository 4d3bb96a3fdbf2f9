/*
 * Keeps JSON key-value stores in memory, each tied to a file below one base folder, and answers
 * the pages' commands on them. load opens a file and gives out a number, the rid; get_store finds
 * that number by path, and the remaining commands name their store by it. Changes stay in memory
 * until save writes them, and reload discards them by reading the file again. One mutex is held
 * throughout invoke, file access included, so commands run one after another.
 */
#include "src/lib/store_plugin.hpp"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "framework/core/app.hpp"
#include "framework/plugins/fs_ops.hpp"

namespace morvane {

namespace stdfs = std::filesystem;

namespace {

// `file` is the store's identity when a path is loaded again. `data` starts from `defaults` and
// returns to them on reset.
struct Store {
  stdfs::path file;
  nlohmann::json defaults = nlohmann::json::object();
  nlohmann::json data = nlohmann::json::object();
};

// Replaces invalid UTF-8 in strings, where the strict default would throw and make a save or an
// answer fail.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A relative path that stays inside the base folder, or nothing.
std::optional<stdfs::path> inside(const stdfs::path& base, const std::string& rel) {
  // A NUL inside the text would cut the path short once it is passed on as a C string.
  if (rel.empty() || rel.find('\0') != std::string::npos) return std::nullopt;
  stdfs::path p(rel);
  if (p.is_absolute()) return std::nullopt;
  // Compared part by part: "a/../b" is refused although it would stay inside, while "a..b" is an
  // ordinary name.
  for (const auto& part : p)
    if (part == "..") return std::nullopt;
  // The normal form lets different spellings meet in one store: "./a.json" and "a.json" give the
  // same path.
  return base / p.lexically_normal();
}

class StorePlugin : public framework::Plugin {
 public:
  explicit StorePlugin(stdfs::path base) : base_(std::move(base)) {}
  std::string name() const override { return "store"; }
  void setup(framework::App& app) override {
    // A base given to the constructor wins. Otherwise the folder is known only from here on, so
    // setup must come before the first load.
    if (base_.empty()) base_ = app.data_dir();
  }

  bool invoke(const std::string& cmd, const nlohmann::json& args, framework::Reply reply,
              const framework::CallContext&) override {
    std::lock_guard lk(mu_);
    try {
      if (cmd == "load" || cmd == "get_store") {
        auto path = args.find("path");
        if (path == args.end() || !path->is_string()) return fail(reply, "invalid args: `path` must be a string");
        auto file = inside(base_, path->get<std::string>());
        if (!file) return fail(reply, "invalid store path: " + path->get<std::string>());
        // Loading an open file again returns its existing rid and ignores the new options, so the
        // callers share one set of data.
        for (auto& [rid, s] : stores_)
          if (s.file == *file) return ok(reply, rid);
        // get_store opens nothing; null tells the page that the file is not loaded.
        if (cmd == "get_store") return ok(reply, nullptr);
        Store s;
        s.file = *file;
        if (auto o = args.find("options"); o != args.end() && o->is_object())
          if (auto d = o->find("defaults"); d != o->end() && d->is_object()) s.defaults = *d;
        // The defaults must be in place by now, because read starts from them.
        read(s);
        int rid = next_++;
        stores_[rid] = std::move(s);
        return ok(reply, rid);
      }
      auto r = args.find("rid");
      if (r == args.end() || !r->is_number_integer()) return fail(reply, "invalid args: `rid` must be a number");
      auto it = stores_.find(r->get<int>());
      if (it == stores_.end()) return fail(reply, "store not found");
      Store& s = it->second;
      auto key = [&](std::string& out) {
        auto k = args.find("key");
        if (k == args.end() || !k->is_string()) return false;
        out = k->get<std::string>();
        return true;
      };
      std::string k;
      if (cmd == "set") {
        if (!key(k)) return fail(reply, "invalid args: `key` must be a string");
        auto v = args.find("value");
        // A missing value is stored as null, and has then answers true for that key.
        s.data[k] = v == args.end() ? nlohmann::json() : *v;
        return ok(reply, nullptr);
      }
      if (cmd == "get" || cmd == "has" || cmd == "delete") {
        if (!key(k)) return fail(reply, "invalid args: `key` must be a string");
        bool exists = s.data.contains(k);
        // The pair separates a stored null, [null, true], from a missing key, [null, false].
        if (cmd == "get") return ok(reply, nlohmann::json::array({exists ? s.data[k] : nlohmann::json(), exists}));
        if (cmd == "delete" && exists) s.data.erase(k);
        // For delete this tells whether the key was there before the removal.
        return ok(reply, exists);
      }
      if (cmd == "clear") { s.data = nlohmann::json::object(); return ok(reply, nullptr); }
      if (cmd == "reset") { s.data = s.defaults; return ok(reply, nullptr); }
      // Objects are iterated in key order, so the three lists match position by position.
      if (cmd == "keys" || cmd == "values" || cmd == "entries") {
        nlohmann::json out = nlohmann::json::array();
        for (auto& [kk, vv] : s.data.items()) {
          if (cmd == "keys") out.push_back(kk);
          else if (cmd == "values") out.push_back(vv);
          else out.push_back(nlohmann::json::array({kk, vv}));
        }
        return ok(reply, out);
      }
      if (cmd == "length") return ok(reply, s.data.size());
      if (cmd == "reload") { read(s); return ok(reply, nullptr); }
      if (cmd == "save") {
        if (auto err = write(s)) return fail(reply, *err);
        return ok(reply, nullptr);
      }
      // The one path that sends no reply; the others answer through ok or fail and return true.
      return false;
    } catch (const std::exception& e) {
      return fail(reply, e.what());
    }
  }

 private:
  static bool ok(const framework::Reply& r, const nlohmann::json& v) { r.ok(dump(v)); return true; }
  static bool fail(const framework::Reply& r, const std::string& t) { r.fail(t); return true; }

  // The defaults remain when the file cannot be read, is not valid JSON or holds something other
  // than an object; parsing with exceptions off yields a discarded value, which is no object. A
  // good file replaces them whole and is not merged: defaults {"a":1,"b":2} with a file {"a":5}
  // give {"a":5}.
  static void read(Store& s) {
    s.data = s.defaults;
    std::string text;
    if (framework::plugins::fsops::read_text_file(s.file.string(), text)) return;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object()) s.data = std::move(j);
  }

  // Written to a temporary file that replaces the store's file, through close-on-exec
  // descriptors.
  static std::optional<std::string> write(const Store& s) {
    std::error_code ec;
    // The error code only keeps this from throwing; if the folder is still missing, the write
    // below reports the failure.
    stdfs::create_directories(s.file.parent_path(), ec);
    if (auto e = framework::plugins::fsops::write_text_file(s.file.string(), dump(s.data)))
      return "cannot write " + s.file.string() + ": " + *e;
    return std::nullopt;
  }

  stdfs::path base_;
  std::mutex mu_;
  // Entries are not removed, so a rid stays valid as long as the plug-in lives. Numbers start at 1
  // and are not reused.
  std::map<int, Store> stores_;
  int next_ = 1;
};

}  // namespace

framework::PluginPtr store_plugin(stdfs::path base) { return std::make_unique<StorePlugin>(std::move(base)); }

}  // namespace morvane
