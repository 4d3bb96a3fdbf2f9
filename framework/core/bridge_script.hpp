// The script that initialises every page of ours (top frame of app://localhost only).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace framework {

// window.__MORVANE__ = {invoke, listen, unlisten, __emit, platform, ...properties}.
// `properties` is an object of extra members (already JSON values), e.g. {"assetBase": "http://..."}.
std::string bridge_script(const std::string& invoke_key, const nlohmann::json& properties);

// The call that delivers one event to the bridge of a page (payload_json is encoded JSON).
std::string emit_script(const std::string& event, const std::string& payload_json);

}  // namespace framework
