// Helpers shared by the plug-ins: argument reading, JSON answers, event channels.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/core/app.hpp"
#include "framework/core/plugin.hpp"

namespace framework::plugins {

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string to_json(const nlohmann::json& j);

// Argument checks. Each returns nullopt and fills `error` when the argument is
// missing or of the wrong type ("invalid args: `path` must be a string").
std::optional<std::string> text_arg(const nlohmann::json& args, const char* key, std::string* error);
std::optional<bool> bool_arg(const nlohmann::json& args, const char* key, std::string* error);
std::optional<long long> int_arg(const nlohmann::json& args, const char* key, std::string* error);
// Optional values: the fallback when absent or null; wrong types are errors.
std::optional<bool> opt_bool(const nlohmann::json& obj, const char* key, bool fallback, std::string* error);
std::optional<std::string> opt_text(const nlohmann::json& obj, const char* key, const std::string& fallback,
                                    std::string* error);

// An event channel named by a page ("onEvent"): letters, digits and "_:/.-", at most 128.
bool valid_channel(std::string_view name);
std::optional<std::string> channel_arg(const nlohmann::json& args, std::string* error);

// Sends {"event": kind, "data": data} on a page's channel (an event to all pages).
void send_on_channel(App* app, const std::string& channel, const std::string& kind,
                     const nlohmann::json& data = nullptr);

// Answers with a JSON value / the text.
inline void answer(const Reply& r, const nlohmann::json& value) { r.ok(to_json(value)); }
inline void refuse(const Reply& r, const std::string& text) { r.fail(text); }

}  // namespace framework::plugins
