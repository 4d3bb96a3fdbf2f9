/*
 * Drives the store plug-in through `invoke`, as a page would, in a temporary folder. One instance
 * fills and saves a store, then a second one on the same folder loads it, so what the second sees
 * must have come from disk.
 */
#include "src/lib/store_plugin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace stdfs = std::filesystem;

namespace {

struct Out {
  bool ok = false;
  std::string text;
};

Out call(framework::Plugin& p, const std::string& cmd, const nlohmann::json& args) {
  Out o;
  framework::Reply r;
  r.ok = [&o](std::string v) { o = {true, std::move(v)}; };
  r.fail = [&o](std::string e) { o = {false, std::move(e)}; };
  EXPECT_TRUE(p.invoke(cmd, args, r, framework::CallContext{})) << cmd;
  return o;
}

}  // namespace

TEST(StorePlugin, KeepsValuesAcrossSaveAndLoadAndStaysInsideItsFolder) {
  // mkdtemp writes the final name into this array, so it can't be a pointer to a literal.
  char tmpl[] = "/tmp/mvstoreXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  stdfs::path base = tmpl;
  {
    auto p = morvane::store_plugin(base);
    auto rid = call(*p, "load", {{"path", "settings.json"}, {"options", {{"defaults", {{"a", 1}}}}}});
    ASSERT_TRUE(rid.ok);
    int r = std::stoi(rid.text);
    EXPECT_EQ(call(*p, "get", {{"rid", r}, {"key", "a"}}).text, "[1,true]");
    EXPECT_TRUE(call(*p, "set", {{"rid", r}, {"key", "b"}, {"value", {{"x", "y"}}}}).ok);
    // The default `a` counts beside the newly set `b`, hence 2.
    EXPECT_EQ(call(*p, "length", {{"rid", r}}).text, "2");
    // Asking for an open store by path gives back the same rid.
    EXPECT_EQ(call(*p, "get_store", {{"path", "settings.json"}}).text, rid.text);
    EXPECT_TRUE(call(*p, "save", {{"rid", r}}).ok);
    EXPECT_EQ(call(*p, "delete", {{"rid", r}, {"key", "zz"}}).text, "false");
    EXPECT_FALSE(call(*p, "load", {{"path", "../escape.json"}}).ok);
    EXPECT_FALSE(call(*p, "load", {{"path", "/etc/passwd"}}).ok);
    EXPECT_FALSE(call(*p, "get", {{"rid", 99}, {"key", "a"}}).ok);
  }
  {
    // Loaded without defaults, so `a` is there only because the save wrote it too.
    auto p = morvane::store_plugin(base);
    int r = std::stoi(call(*p, "load", {{"path", "settings.json"}}).text);
    EXPECT_EQ(call(*p, "get", {{"rid", r}, {"key", "b"}}).text, R"([{"x":"y"},true])");
    EXPECT_EQ(call(*p, "keys", {{"rid", r}}).text, R"(["a","b"])");
  }
  stdfs::remove_all(base);
}
