// The control stream of the test platform: when QV_HOTKEY_TEST_CONTROL names a Unix
// socket, qv-hotkey runs on the doubles of test-platform.h and on the test clock, and
// takes commands from that socket, one JSON object per line, answering each with one
// line once it has been carried out on the main loop:
//   {"cmd":"press"|"release","code":49,"modifiers":768}   a hot-key event
//   {"cmd":"monitor","type":12,"flags":524288}             a global monitor event
//   {"cmd":"advance","ms":300}                             moves the test clock
//   {"cmd":"pasteboard"}                                   reads (fetches) the pasteboard
//   {"cmd":"seed","items":[[["public.utf8-plain-text","hi"]]]}
//   {"cmd":"keystrokes"}                                   the posted keystrokes
//   {"cmd":"permissions","mic":3,"accessibility":true,"postEvent":true,
//    "micAnswer":3|null,"postEventAnswer":true,"openResult":true}
//   {"cmd":"answerMic"}    answers waiting microphone requests from another thread
//   {"cmd":"opened"}       the settings links opened
//   {"cmd":"failRegister","status":-9878}, {"cmd":"failMonitor","fail":true}
//   {"cmd":"registered"}   the hot keys registered
//   {"cmd":"flush"}        waits until the queued event lines are written
// QV_HOTKEY_TEST_MIC selects the microphone: a WAV path, "none" (the default) or
// "error:<text>"; QV_HOTKEY_TEST_PERMISSIONS sets the starting permissions, e.g.
// "mic=3,accessibility=1,postEvent=1".
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "qv-hotkey/main-loop.h"
#include "qv-hotkey/test-platform.h"

namespace qv_hotkey {

class TestControl {
 public:
  TestControl(PollLoop& loop, TestPlatform& platform, std::function<void()> flush);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  // Connects to the socket and starts serving it; false when it cannot connect.
  bool connect(const std::string& path);
  // Runs one command and returns its answer (also used directly by tests).
  nlohmann::json run(const nlohmann::json& command);

 private:
  void onReadable();

  PollLoop& loop_;
  TestPlatform& test_;
  std::function<void()> flush_;
  int fd_ = -1;
  std::string buffer_;
};

// Applies a QV_HOTKEY_TEST_PERMISSIONS text to the store.
void applyPermissionText(FakePermissions& permissions, const std::string& text);

}  // namespace qv_hotkey
