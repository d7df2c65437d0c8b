// The permission replies: the microphone's status name, the "permissions" report, the
// answer to "requestMic" and the settings panes that "openSettings" opens.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "qv-hotkey/platform.h"

namespace qv_hotkey {

// The settings link that "openSettings" builds on.
inline constexpr const char* kPrivacySettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security";
// How long "requestMic" waits for the system's answer before it replies with the status
// as it stands.
constexpr double kMicAnswerWaitMs = 30000;

std::string micStatusName(Permissions& permissions);
// {"mic","accessibility","postEvent"}, without prompts.
nlohmann::json permissionsReport(Permissions& permissions);
// Asks for microphone access and replies {"id","mic"} on the main loop once, when the
// system answers or when kMicAnswerWaitMs have passed without an answer.
void requestMic(Permissions& permissions, MainLoop& loop, const nlohmann::json& id);
// Opens the privacy pane named by "pane"; false when nothing was opened.
bool openPrivacyPane(Permissions& permissions, const std::string& pane);

}  // namespace qv_hotkey
