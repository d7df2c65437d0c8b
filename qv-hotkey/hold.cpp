// The Option-key hold: holding Option alone for the hold time counts as a key press,
// releasing it as the release; another key, click or modifier spoils it.
#include "qv-hotkey/dispatcher.h"

#include "helper-io/lines.h"

namespace qv_hotkey {

namespace {

constexpr std::uint64_t kHoldModifierMask = kShiftFlag | kControlFlag | kOptionFlag | kCommandFlag | kFunctionFlag;
constexpr std::uint64_t kHoldEventMask = 0x200140A;

}  // namespace

bool Dispatcher::installHoldMonitor(bool monitor) {
  tearDownHold();
  holdArmed_ = true;
  if (!monitor) return true;
  holdMonitor_ = platform_.monitor->add(kHoldEventMask, [this](const MonitorEvent& event) { onMonitorEvent(event); });
  return holdMonitor_.has_value();
}

void Dispatcher::cancelHoldTimer() {
  if (holdTimer_) {
    loop_.cancel(*holdTimer_);
    holdTimer_.reset();
  }
}

// Also runs as the first step of installHoldMonitor, so arming again never leaves an older monitor
// or timer behind. It leaves keyIsDown_ alone; tearDownKeys clears that itself.
void Dispatcher::tearDownHold() {
  holdArmed_ = false;
  cancelHoldTimer();
  holdSpoiled_ = false;
  optionDown_ = false;
  if (holdMonitor_) {
    platform_.monitor->remove(*holdMonitor_);
    holdMonitor_.reset();
  }
}

void Dispatcher::onMonitorEvent(const MonitorEvent& event) {
  if (event.type == kKeyDown) {
    holdStep(HoldInput::kKey);
  } else if (event.type == kFlagsChanged) {
    // Other flag bits are masked off before the comparison. Option alone gives kOption, Option
    // with Shift gives kModifier, and Shift left down after Option is let go gives kRelease.
    const std::uint64_t m = event.flags & kHoldModifierMask;
    if (m == kOptionFlag) {
      holdStep(HoldInput::kOption);
    } else if (m & kOptionFlag) {
      holdStep(HoldInput::kModifier);
    } else {
      holdStep(HoldInput::kRelease);
    }
  } else {
    holdStep(HoldInput::kClick);
  }
}

void Dispatcher::holdStep(HoldInput input) {
  switch (input) {
    case HoldInput::kOption:
      optionDown_ = true;
      // A repeated Option event must not restart a running timer, and a spoiled hold stays spoiled
      // until Option is released.
      if (keyIsDown_ || holdTimer_ || holdSpoiled_) return;
      holdTimer_ = loop_.schedule(static_cast<double>(holdMs_), [this] {
        // The id is dropped first because kRelease reads a set holdTimer_ as "not yet a press".
        // With holdMs_ at 300, a release after 200 ms only cancels the timer; one after 900 ms
        // sends a keyup with heldMs 600, counted from keyDown().
        holdTimer_.reset();
        keyDown();
      });
      return;
    case HoldInput::kRelease:
      holdSpoiled_ = false;
      optionDown_ = false;
      if (holdTimer_) {
        cancelHoldTimer();
      } else {
        holdKeyUp();
      }
      return;
    case HoldInput::kModifier:
      optionDown_ = true;
      [[fallthrough]];
    case HoldInput::kKey:
    case HoldInput::kClick:
      // Keys and clicks while Option is up leave the next hold unspoiled.
      if (optionDown_) holdSpoiled_ = true;
      if (holdTimer_) {
        cancelHoldTimer();
      } else {
        holdCancel(holdInputName(input));
      }
      return;
  }
}

void Dispatcher::holdKeyUp() {
  if (!keyIsDown_) return;
  keyIsDown_ = false;
  sendKeyUp();
}

// Ends a press without a keyup: the capture is discarded, not finished, and with keyIsDown_
// cleared the later release of Option sends nothing.
void Dispatcher::holdCancel(const char* why) {
  cancelHoldTimer();
  if (!keyIsDown_) return;
  keyIsDown_ = false;
  if (recordOnKey_) recorder().discardCapture(keyRecording_);
  keyRecording_.reset();
  helper_io::emitLine(
      {{"event", "cancel"}, {"why", why}, {"heldMs", helper_io::wholeMs(loop_.nowMs() - keyDownAtMs_)}});
}

}  // namespace qv_hotkey
