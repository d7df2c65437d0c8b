// qv-hotkey's request dispatcher and the state behind it: the armed key and the tap key
// (hot-keys.cpp), the Option-key hold (hold.cpp), the recorder, text injection
// (inject.h) and the permission replies (permissions.h). Every method runs on the main
// thread (the platform's main loop).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "qv-hotkey/hot-key-text.h"
#include "qv-hotkey/inject.h"
#include "qv-hotkey/main-loop.h"
#include "qv-hotkey/platform.h"
#include "qv-hotkey/recorder.h"

namespace qv_hotkey {

inline constexpr const char* kVersion = "0.4.0";
inline constexpr const char* kHelperName = "qv-hotkey";

class Dispatcher {
 public:
  explicit Dispatcher(Platform& platform);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Serves one request (a JSON object).
  void dispatchRequest(const nlohmann::json& request);
  // End of input: carries out pending restores, drops the keys and ends the loop.
  void endOfInput();

  // Waits until the recorder's queued lines are written.
  void flush();

  // The key and hold state that requests and key events change.
  bool keyIsDown() const { return keyIsDown_; }
  bool holdArmed() const { return holdArmed_; }
  const std::optional<HotKeySpec>& armedSpec() const { return armedSpec_; }
  const std::optional<HotKeySpec>& tapSpec() const { return tapSpec_; }

 private:
  Recorder& recorder();

  // The armed key and the tap key (hot-keys.cpp).
  bool installHotKeyHandler();
  void onHotKeyEvent(int id, bool pressed);
  std::int32_t registerArmedKey(const HotKeySpec& hotKey);
  std::int32_t registerTapKey(std::uint32_t code, std::uint32_t modifiers);
  void unregisterTapKey();
  void tearDownKeys();
  void debouncedKeyUp();
  void keyDown();
  void sendKeyUp();

  // The Option-key hold (hold.cpp): the global monitor and the "holdInput" operation
  // feed its machine.
  bool installHoldMonitor(bool monitor);
  void onMonitorEvent(const MonitorEvent& event);
  void holdStep(HoldInput input);
  void tearDownHold();
  void cancelHoldTimer();
  void holdKeyUp();
  void holdCancel(const char* why);

  // Operations.
  std::optional<std::string> keyField(const nlohmann::json& id, const nlohmann::json& request);
  void arm(const nlohmann::json& id, const nlohmann::json& request);
  void tap(const nlohmann::json& id, const nlohmann::json& request);
  void record(const nlohmann::json& id, const nlohmann::json& request);
  void shutdown();

  Platform& platform_;
  MainLoop& loop_;
  std::shared_ptr<Recorder> recorder_;
  Injector injector_;

  bool handlerInstalled_ = false;
  bool armedRegistered_ = false;
  std::optional<HotKeySpec> armedSpec_;
  bool tapRegistered_ = false;
  std::optional<HotKeySpec> tapSpec_;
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
};

// Serves the host: writes the ready line, reads requests on a thread of its own and
// hands each to `dispatcher` on `loop`, and runs the loop until "shutdown" or the end of
// input. Returns the exit status once the queued lines are written; the reader thread
// still runs, so the caller ends the process before anything it uses is torn down.
int serve(Dispatcher& dispatcher, PollLoop& loop);

}  // namespace qv_hotkey
