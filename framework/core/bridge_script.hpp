// The script that initialises every page of ours (top frame of app://localhost only).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace framework {

// The mark before the text of every answer to a page's call. Answers travel as the text of
// the call's rejection (no JavaScript value is made on the native side); the bridge takes a
// rejection text that begins with this mark for an answer, and any other for a failure of
// WebKit's own. WebKit's texts are English sentences and never begin with a control character.
inline constexpr char kAnswerMark[] = "\x01" "answer" "\x01";

// kAnswerMark followed by `answer_json` ({"ok":true,"value":...} or {"ok":false,"error":"..."}).
std::string marked_answer(std::string_view answer_json);

// window.__MORVANE__ = {invoke, listen, unlisten, __emit, platform, ...properties}.
// `properties` is an object of extra members (already JSON values), e.g. {"assetBase": "http://..."}.
std::string bridge_script(const std::string& invoke_key, const nlohmann::json& properties);

// The call that delivers one event to the bridge of a page (payload_json is encoded JSON).
std::string emit_script(const std::string& event, const std::string& payload_json);

// A close request of the window manager. The bridge answers it at once with the call
// kCloseReceiptCommand {handled}: true when the page listens to "morvane://close-requested"
// (the listeners then get the event and decide: the page's own close, or a refusal), false
// when it does not (the window closes). Without a receipt the window closes after a while.
inline constexpr char kCloseRequestedEvent[] = "morvane://close-requested";
inline constexpr char kCloseReceiptCommand[] = "__close_request_seen";
std::string close_request_script();

}  // namespace framework
