/*
 * Builds the JavaScript text for a page: the start script that installs window.__MORVANE__, and
 * the short calls that reach that object later and do nothing where it was not installed. A page's
 * call goes out through the invoke message handler together with the key. Its answer comes back as
 * a rejection text, which marked_answer() begins with the same mark that bridge_script() wrote
 * into the template, so both sides must use one constant.
 */
#include "framework/core/bridge_script.hpp"

namespace framework {

namespace {

// Invalid UTF-8 becomes U+FFFD, where the default error handler would throw. The result brings its
// own quotes, so the template's placeholders have none.
std::string js_string(const std::string& s) {
  // JSON text is a valid JS literal; escape "</" and the two line separators JSON leaves raw.
  std::string j = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(j.size());
  for (std::size_t i = 0; i < j.size(); ++i) {
    // The separator is three bytes in UTF-8: i += 2 and the loop's own step pass over it whole.
    if (j.compare(i, 3, "\xE2\x80\xA8") == 0) { out += "\\u2028"; i += 2; continue; }
    if (j.compare(i, 3, "\xE2\x80\xA9") == 0) { out += "\\u2029"; i += 2; continue; }
    out += j[i];
  }
  return out;
}

// The key stays in a variable of the closure and is not a member of the bridge object. jsonArgs()
// sends what is not flat through JSON text, where NaN becomes null and -0 becomes 0; the 1 / v
// test tells -0 from 0. __emit() walks a copy of the listeners, so a handler may call unlisten()
// meanwhile, and one that throws does not stop the others. A property whose name the bridge
// already has is skipped.
constexpr const char* kBridge = R"JS((function () {
  'use strict';
  if (window.top !== window || location.protocol !== 'app:' || location.host !== 'localhost') return;
  if (Object.prototype.hasOwnProperty.call(window, '__MORVANE__')) return;
  var key = @KEY@;
  var mark = @MARK@;
  var closeEvent = @CLOSE_EVENT@;
  var closeReceipt = @CLOSE_RECEIPT@;
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
  var listeners = new Map();
  var nextId = 1;
  // The native side answers with JSON text, parsed here so that objects keep the order
  // of their keys as the command wrote them. The text comes as the message of the call's
  // rejection, after the mark; a rejection without the mark is WebKit's own failure.
  function unwrap(answer) {
    if (typeof answer === 'string') {
      try { answer = JSON.parse(answer); } catch (e) { throw 'invalid answer from the native side'; }
    }
    if (answer && answer.ok === true) return answer.value === undefined ? null : answer.value;
    throw (answer && typeof answer.error === 'string') ? answer.error : 'invalid answer from the native side';
  }
  // The arguments as JSON values. Flat arguments (texts, finite numbers, booleans, null)
  // are taken as they are: the round trip through JSON text gives the same values, but it
  // would copy a text of hundreds of megabytes (a file being written) twice more.
  function jsonArgs(args) {
    if (args === undefined || args === null) return {};
    if (typeof args === 'object' && Object.getPrototypeOf(args) === Object.prototype) {
      var out = {};
      var keys = Object.keys(args);
      for (var i = 0; i < keys.length; i++) {
        var k = keys[i];
        var v = args[k];
        var t = typeof v;
        if (k === '__proto__' || !(t === 'string' || t === 'boolean' || v === null || (t === 'number' && isFinite(v) && (v !== 0 || 1 / v > 0)))) {
          out = null;
          break;
        }
        out[k] = v;
      }
      if (out) return out;
    }
    return JSON.parse(JSON.stringify(args));
  }
  var bridge = {
    platform: 'linux',
    invoke: function (cmd, args) {
      if (!port) return Promise.reject('native bridge unavailable');
      var message;
      try {
        message = { cmd: String(cmd), args: jsonArgs(args), key: key };
      } catch (e) {
        return Promise.reject('invalid arguments: ' + (e && e.message ? e.message : String(e)));
      }
      return port.postMessage(message).then(unwrap, function (e) {
        var text = (e && typeof e.message === 'string') ? e.message : String(e);
        if (text.length >= mark.length && text.slice(0, mark.length) === mark) return unwrap(text.slice(mark.length));
        throw text;
      });
    },
    listen: function (event, handler) {
      var id = nextId++;
      var m = listeners.get(event);
      if (!m) { m = new Map(); listeners.set(event, m); }
      m.set(id, handler);
      return id;
    },
    unlisten: function (id) {
      listeners.forEach(function (m) { m.delete(id); });
    },
    __emit: function (event, payload) {
      var m = listeners.get(event);
      if (!m) return;
      Array.from(m.entries()).forEach(function (entry) {
        try { entry[1]({ event: event, id: entry[0], payload: payload }); }
        catch (e) { console.error(e); }
      });
    },
    // A close request of the window manager: the receipt first (whether the page decides),
    // then the page's listeners.
    __closeRequested: function () {
      var m = listeners.get(closeEvent);
      var handled = !!(m && m.size);
      if (port) port.postMessage({ cmd: closeReceipt, args: { handled: handled }, key: key }).catch(function () {});
      if (handled) bridge.__emit(closeEvent, null);
    }
  };
  var props = @PROPS@;
  Object.keys(props).forEach(function (k) { if (!(k in bridge)) bridge[k] = props[k]; });
  Object.defineProperty(window, '__MORVANE__', { value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false });
})();
)JS";

void replace_once(std::string& s, const std::string& what, const std::string& with) {
  auto p = s.find(what);
  if (p != std::string::npos) s.replace(p, what.size(), with);
}

}  // namespace

std::string bridge_script(const std::string& invoke_key, const nlohmann::json& properties) {
  std::string s = kBridge;
  // Anything but an object, null for instance, becomes {}, because Object.keys(null) would throw
  // in the page before the bridge is defined.
  nlohmann::json props = properties.is_object() ? properties : nlohmann::json::object();
  std::string props_text = props.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Inside a script, "</" and the line separators must not appear raw.
  std::string safe;
  for (std::size_t i = 0; i < props_text.size(); ++i) {
    if (props_text.compare(i, 3, "\xE2\x80\xA8") == 0) { safe += "\\u2028"; i += 2; continue; }
    if (props_text.compare(i, 3, "\xE2\x80\xA9") == 0) { safe += "\\u2029"; i += 2; continue; }
    safe += props_text[i];
  }
  // Filled first although it stands last in the template: the other placeholders come before it,
  // so each later search meets the template's own one even when a property's text contains, say,
  // "@KEY@".
  replace_once(s, "@PROPS@", safe);
  replace_once(s, "@KEY@", js_string(invoke_key));
  replace_once(s, "@MARK@", js_string(kAnswerMark));
  replace_once(s, "@CLOSE_EVENT@", js_string(kCloseRequestedEvent));
  replace_once(s, "@CLOSE_RECEIPT@", js_string(kCloseReceiptCommand));
  return s;
}

std::string close_request_script() {
  return "window.__MORVANE__&&window.__MORVANE__.__closeRequested&&window.__MORVANE__.__closeRequested();";
}

std::string marked_answer(std::string_view answer_json) {
  std::string out(kAnswerMark);
  out.append(answer_json);
  return out;
}

// Only the event name is quoted here; payload_json goes in as it stands and must be one complete
// value: "a" with {"n":1} ends in __emit("a",{"n":1});
std::string emit_script(const std::string& event, const std::string& payload_json) {
  return "window.__MORVANE__&&window.__MORVANE__.__emit(" + js_string(event) + "," + payload_json + ");";
}

}  // namespace framework
