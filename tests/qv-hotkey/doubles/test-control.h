// The control stream of qv-hotkey-test-double: it connects to a Unix socket of the test
// at start and takes commands from it, one JSON object per line, answering each with
// one line once it has been carried out on the main loop:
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
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/qv-hotkey/doubles/test-loop.h"
#include "tests/qv-hotkey/doubles/test-platform.h"

namespace qv_hotkey {

class TestControl {
 public:
  TestControl(TestLoop& loop, TestPlatform& platform, std::function<void()> flush);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  // Connects to the socket and starts serving it; false when it cannot connect.
  bool connect(const std::string& path);
  // Runs one command and returns its answer.
  nlohmann::json run(const nlohmann::json& command);

 private:
  void onReadable();

  TestLoop& loop_;
  TestPlatform& test_;
  std::function<void()> flush_;
  int fd_ = -1;
  std::string buffer_;
};

// Sets the store from a text such as "mic=3,accessibility=1,postEvent=1".
void applyPermissionText(FakePermissions& permissions, const std::string& text);

}  // namespace qv_hotkey
