// qv-hotkey's request dispatcher and the state behind it: the armed key and the tap key,
// the Option-key hold, the recorder, text injection and the permission replies. Every
// method runs on the main thread (the platform's main loop).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qv-hotkey/hot-key.h"
#include "qv-hotkey/platform.h"
#include "qv-hotkey/recorder.h"

namespace qv_hotkey {

inline constexpr const char* kVersion = "0.4.0";
inline constexpr const char* kHelperName = "qv-hotkey";
// The settings link that "openSettings" builds on.
inline constexpr const char* kPrivacySettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security";
// How long "inject" waits past its delay for the target to fetch the text before the
// pasteboard is restored anyway.
constexpr double kFetchGraceMs = 2000;
// How long "requestMic" waits for the system's answer before it replies with the status
// as it stands.
constexpr double kMicAnswerWaitMs = 30000;

class Helper {
 public:
  explicit Helper(Platform& platform);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // Serves one request (a JSON object).
  void dispatch(const nlohmann::json& request);
  // End of input: carries out pending restores, drops the keys and ends the loop.
  void endOfInput();

  // Hold machine input (also the monitor's).
  void holdStep(HoldInput input);
  void onMonitorEvent(const MonitorEvent& event);
  void onHotKeyEvent(int id, bool pressed);

  // Waits until the recorder's queued lines are written.
  void flush();

  // State, for tests.
  bool keyIsDown() const { return keyIsDown_; }
  bool holdArmed() const { return holdArmed_; }
  const std::optional<HotKeySpec>& armedKey() const { return armedKey_; }
  const std::optional<HotKeySpec>& tapKey() const { return tapKey_; }
  std::int64_t holdMs() const { return holdMs_; }

 private:
  struct PendingInject;

  Recorder& recorder();

  // Keys.
  bool installHotKeyHandler();
  std::int32_t registerArmedKey(const HotKeySpec& hotKey);
  std::int32_t registerTapKey(std::uint32_t code, std::uint32_t modifiers);
  void unregisterTapKey();
  void tearDownKeys();
  void debouncedKeyUp();
  void keyDown();
  void sendKeyUp();

  // Hold.
  bool installHoldMonitor(bool monitor);
  void tearDownHold();
  void cancelHoldTimer();
  void holdKeyUp();
  void holdCancel(const char* why);

  // Operations.
  std::optional<std::string> keyField(const nlohmann::json& id, const nlohmann::json& request);
  void arm(const nlohmann::json& id, const nlohmann::json& request);
  void tap(const nlohmann::json& id, const nlohmann::json& request);
  void record(const nlohmann::json& id, const nlohmann::json& request);
  void inject(const nlohmann::json& id, const std::string& text, std::int64_t restoreMs, bool dryRun);
  void finishInject(const std::shared_ptr<PendingInject>& pending);
  void finishAllInjects();
  void requestMic(const nlohmann::json& id);
  bool openPrivacyPane(const std::string& pane);
  nlohmann::json permissionsReport();
  std::string micStatusName();
  void shutdown();

  Platform& platform_;
  MainLoop& loop_;
  std::shared_ptr<Recorder> recorder_;

  bool handlerInstalled_ = false;
  bool armedRegistered_ = false;
  std::optional<HotKeySpec> armedKey_;
  bool tapRegistered_ = false;
  std::optional<HotKeySpec> tapKey_;
  bool recordOnKey_ = false;
  bool streamOnKey_ = false;
  bool keyIsDown_ = false;
  double keyDownAtMs_ = 0;
  bool releasePending_ = false;
  // The recording the key (or the hold) started, until its keyup, cancel or teardown.
  std::shared_ptr<Recording> keyRecording_;

  bool holdArmed_ = false;
  std::int64_t holdMs_ = 300;
  std::optional<int> holdMonitor_;
  std::optional<TimerId> holdTimer_;
  bool optionDown_ = false;
  bool holdSpoiled_ = false;

  // Injections waiting for their restore, oldest first.
  std::vector<std::shared_ptr<PendingInject>> injects_;
};

}  // namespace qv_hotkey
