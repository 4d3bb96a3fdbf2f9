#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <set>

#include "framework/core/bridge_script.hpp"
#include "framework/core/context.hpp"
#include "framework/core/invoke_key.hpp"
#include "framework/core/worker_pool.hpp"

using framework::Version;

TEST(InvokeKey, Z85MatchesTheReferenceVectorAndKeysDiffer) {
  const unsigned char hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(framework::z85_encode(std::string_view(reinterpret_cast<const char*>(hello), 8)), "HelloWorld");
  EXPECT_THROW(framework::z85_encode("abc"), std::invalid_argument);
  std::set<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    auto k = framework::draw_invoke_key();
    EXPECT_EQ(k.size(), 20u);
    keys.insert(k);
  }
  EXPECT_EQ(keys.size(), 16u);
}

TEST(Version, ParsesAndOrders) {
  auto v = Version::parse("2.23.1");
  EXPECT_EQ(v.major, 2);
  EXPECT_EQ(v.minor, 23);
  EXPECT_EQ(v.patch, 1);
  EXPECT_EQ(v.text(), "2.23.1");
  struct Case {
    const char *a, *b;
    int order;
  } cases[] = {
      {"2.23.1", "2.23.1", 0},  {"2.23.1", "2.23.2", -1},      {"2.24.0", "2.23.9", 1},
      {"10.0.0", "9.9.9", 1},   {"1.0.0-alpha", "1.0.0", -1},  {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0+build.5", "1.0.0", 0}, {"1.0.0-rc.1", "1.0.0-beta.11", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Version::compare(Version::parse(c.a), Version::parse(c.b)), c.order) << c.a << " vs " << c.b;
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "v1.2.3"})
    EXPECT_THROW(Version::parse(bad), std::invalid_argument) << bad;
}

TEST(BridgeScript, KeyAndPropertiesAreEmbeddedAsLiterals) {
  auto s = framework::bridge_script("ab\"</script>", nlohmann::json{{"assetBase", "http://127.0.0.1:1/x/"}});
  EXPECT_NE(s.find(R"("ab\"</script>")"), std::string::npos);
  EXPECT_NE(s.find(R"("assetBase":"http://127.0.0.1:1/x/")"), std::string::npos);
  EXPECT_EQ(s.find("@KEY@"), std::string::npos);
  EXPECT_EQ(s.find("@PROPS@"), std::string::npos);
  EXPECT_EQ(framework::emit_script("a\"b", "{\"n\":1}"),
            "window.__MORVANE__&&window.__MORVANE__.__emit(\"a\\\"b\",{\"n\":1});");
}

namespace {

// Evaluates `script` in `ctx`: the result as text; an exception fails the test.
std::string evaluate(JSCContext* ctx, const std::string& script) {
  JSCValue* v = jsc_context_evaluate(ctx, script.c_str(), static_cast<gssize>(script.size()));
  JSCException* e = jsc_context_get_exception(ctx);
  EXPECT_EQ(e, nullptr) << (e ? jsc_exception_get_message(e) : "");
  char* text = jsc_value_to_string(v);
  std::string out = text ? text : "";
  g_free(text);
  g_object_unref(v);
  return out;
}

}  // namespace

// The bridge script in a bare JavaScript context: the arguments it posts for each call are
// the JSON values of the arguments given, whether taken as they are or through JSON text.
TEST(BridgeScript, PostsTheJsonValuesOfTheArguments) {
  JSCContext* ctx = jsc_context_new();
  auto run = [ctx](const std::string& script) { return evaluate(ctx, script); };
  run(R"JS(
    globalThis.window = globalThis;
    globalThis.top = globalThis;
    globalThis.location = { protocol: 'app:', host: 'localhost' };
    globalThis.sent = [];
    globalThis.webkit = { messageHandlers: { invoke: { postMessage: function (m) {
      sent.push(m);
      return Promise.resolve('{"ok":true,"value":null}');
    } } } };
  )JS");
  run(framework::bridge_script("key", nlohmann::json::object()));
  const std::string result = run(R"JS(
    (function () {
      var getter = {};
      Object.defineProperty(getter, 'g', { enumerable: true, get: function () { return 7; } });
      Object.defineProperty(getter, 'hidden', { enumerable: false, value: 'x' });
      var cases = [
        { path: '/a/章节 一.mrvtl', text: 'x\ud800y"\\\u2028', n: 1.5, big: 1e300, b: false, z: null },
        { n: NaN }, { n: Infinity }, { n: -0 }, { u: undefined, s: 's' }, { f: function () {} },
        { list: [1, 'two', null] }, { o: { a: 1, b: [2] } }, { d: new Date(0) },
        JSON.parse('{"__proto__":"p","x":1}'), Object.create(null), getter, undefined, null, {}
      ];
      var wrong = [];
      cases.forEach(function (c, i) {
        window.__MORVANE__.invoke('c', c);
        var got = sent[sent.length - 1];
        var want = (c === undefined || c === null) ? {} : JSON.parse(JSON.stringify(c));
        var names = Object.getOwnPropertyNames(got.args);
        var same = names.every(function (k) {
          var a = got.args[k], b = want[k];
          return typeof a === 'object' && a !== null ? JSON.stringify(a) === JSON.stringify(b) : Object.is(a, b);
        });
        if (got.cmd !== 'c' || got.key !== 'key' || !same || names.join() !== Object.getOwnPropertyNames(want).join())
          wrong.push(i + ': ' + JSON.stringify(got.args));
      });
      return (sent.length === cases.length ? '' : 'posted ' + sent.length + '; ') + (wrong.length ? wrong.join('; ') : 'same');
    })()
  )JS");
  EXPECT_EQ(result, "same");
  g_object_unref(ctx);
}

// Answers come as the text of the call's rejection after the mark: the bridge gives the
// page the answer's value (keys in the written order) or its failure text; a rejection
// without the mark at its start is WebKit's own and reaches the page as its text.
TEST(BridgeScript, TakesMarkedRejectionTextsForAnswers) {
  JSCContext* ctx = jsc_context_new();
  auto run = [ctx](const std::string& script) { return evaluate(ctx, script); };
  run(R"JS(
    globalThis.window = globalThis;
    globalThis.top = globalThis;
    globalThis.location = { protocol: 'app:', host: 'localhost' };
    globalThis.next = null;
    globalThis.webkit = { messageHandlers: { invoke: { postMessage: function () { return next(); } } } };
  )JS");
  run("globalThis.mark = " + nlohmann::json(framework::kAnswerMark).dump() + ";");
  run(framework::bridge_script("key", nlohmann::json::object()));
  // Each case: how the call's promise settles, and what the page gets (JSON of the value
  // with its keys in order, or "rejected: " and the text).
  run(R"JS(
    globalThis.big = 'a章\u2028'.repeat(1 << 20);
    globalThis.cases = [
      [() => Promise.reject(new Error(mark + '{"ok":true,"value":{"z":1,"a":"章节\u2028二","m":[null]}}')),
       '{"z":1,"a":"章节\u2028二","m":[null]}'],
      [() => Promise.reject(new Error(mark + '{"ok":true,"value":null}')), 'null'],
      [() => Promise.reject(new Error(mark + '{"ok":true}')), 'null'],
      [() => Promise.reject(new Error(mark + '{"ok":false,"error":"章节 failed"}')), 'rejected: 章节 failed'],
      [() => Promise.reject(new Error(mark + '{"ok":false,"error":""}')), 'rejected: '],
      [() => Promise.reject(new Error(mark + 'not json')), 'rejected: invalid answer from the native side'],
      [() => Promise.reject(new Error(mark)), 'rejected: invalid answer from the native side'],
      [() => Promise.reject(new Error('Handler for message was not found')), 'rejected: Handler for message was not found'],
      [() => Promise.reject(new Error('x' + mark + '{"ok":true,"value":1}')), 'rejected: x' + mark + '{"ok":true,"value":1}'],
      [() => Promise.reject(new Error(mark.slice(0, -1) + '{"ok":true,"value":1}')), 'rejected: ' + mark.slice(0, -1) + '{"ok":true,"value":1}'],
      [() => Promise.reject('a plain text'), 'rejected: a plain text'],
      [() => Promise.resolve('{"ok":true,"value":[2]}'), '[2]'],
      [() => Promise.reject(new Error(mark + JSON.stringify({ ok: true, value: big }))), JSON.stringify(big)]
    ];
    globalThis.got = [];
    cases.forEach(function (c, i) {
      next = c[0];
      window.__MORVANE__.invoke('c', {}).then(
        function (v) { got[i] = JSON.stringify(v); },
        function (e) { got[i] = typeof e === 'string' ? 'rejected: ' + e : 'rejected with a ' + typeof e; });
    });
  )JS");
  const std::string result = run(R"JS(
    (function () {
      var wrong = [];
      cases.forEach(function (c, i) {
        if (got[i] !== c[1]) wrong.push(i + ': ' + String(got[i]).slice(0, 80));
      });
      return wrong.length ? wrong.join('; ') : 'same';
    })()
  )JS");
  EXPECT_EQ(result, "same");
  EXPECT_EQ(framework::marked_answer("{\"ok\":true}"), std::string("\x01" "answer" "\x01" "{\"ok\":true}"));
  g_object_unref(ctx);
}

TEST(WorkerPool, LongTaskDoesNotHoldBackOthersAndThrowingTaskIsContained) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int done = 0;
  {
    framework::WorkerPool pool(8);
    pool.post([&] {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    });
    pool.post([] { throw std::runtime_error("boom"); });
    pool.post([&] {
      std::lock_guard lk(mu);
      ++done;
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return done == 1; }));
    release = true;
    cv.notify_all();
  }
}
