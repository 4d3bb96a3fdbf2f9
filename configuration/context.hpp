// The application context of Morvane: identity, the window "main", the pages' security
// policy, side programs and plug-in settings, assembled once at start from the settings
// of configuration/settings.json (compiled in) and read-only afterwards.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "framework/core/context.hpp"

namespace morvane {

// The compiled-in settings (configuration/settings.json).
const nlohmann::json& compiled_settings();

// Whether this build lets MORVANE_UPDATE_PUBKEY replace the update key: only a test build
// (the build setting MORVANE_TEST_BUILD) does. Elsewhere a key from the environment would
// let anyone who can set it have their own packages installed.
bool update_key_from_environment_allowed();

// Assembles the context from `settings`. Environment overrides for tests and staging:
// MORVANE_UPDATE_ENDPOINT (the whole update endpoint URL; every package is still checked
// against the update key), MORVANE_UPDATE_PUBKEY (only when `update_key_from_environment`),
// MORVANE_WEB_SERVICE_BASE and MORVANE_PREVIEW_WEB_SERVICE_BASE (the pages' web-service
// addresses, settings "webServiceBase" and "previewWebServiceBase"), MORVANE_OBJECT_STORAGE_HOST
// (the object-storage host the security policy admits: a host pattern, over https, or an
// origin; plain http only on the loopback host).
// Throws std::runtime_error naming the setting when one is missing or malformed.
framework::Context assemble_context(const nlohmann::json& settings,
                                    bool update_key_from_environment = update_key_from_environment_allowed());

// The application context from the compiled-in settings. Called once at start.
framework::Context generated_context();

// The update endpoint path with its placeholders.
inline constexpr const char* kUpdatePath = "/api/update/{{target}}/{{arch}}/{{current_version}}";

// The pattern every address or path given to the shell's open operation must match.
inline constexpr const char* kShellOpenPattern =
    R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)|(file://\w+)|([A-Za-z]:\\)|(/[A-Za-z0-9_.-]+)+).+)";

// Adds loopback to no_proxy and NO_PROXY, so a proxy set in the environment never
// carries traffic to 127.0.0.1, localhost or ::1. Call before any thread starts.
void keep_loopback_off_proxy();

}  // namespace morvane
