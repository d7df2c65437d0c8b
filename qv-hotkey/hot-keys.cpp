// The armed key and the tap key: their registrations, their pressed and released
// events, the debounced release and the teardown of the armed key.
#include "qv-hotkey/dispatcher.h"

#include "helper-io/lines.h"

namespace qv_hotkey {

namespace {

constexpr int kArmedKeyId = 1;
constexpr int kTapKeyId = 2;
constexpr double kDebounceMs = 60;

}  // namespace

bool Dispatcher::installHotKeyHandler() {
  // The handler is installed once and serves both keys, told apart by id. After a failure the flag
  // stays false, so the next registration tries again.
  if (handlerInstalled_) return true;
  handlerInstalled_ = platform_.hotKeys->installHandler([this](int id, bool pressed) { onHotKeyEvent(id, pressed); });
  return handlerInstalled_;
}

std::int32_t Dispatcher::registerArmedKey(const HotKeySpec& hotKey) {
  // The old key, any hold and a running recording end before the new registration, even if that
  // then fails. armedSpec_ is empty on return, whatever the status.
  tearDownKeys();
  if (!installHotKeyHandler()) return -1;
  const std::int32_t status = platform_.hotKeys->registerKey(kArmedKeyId, hotKey.code, hotKey.modifiers);
  armedRegistered_ = status == 0;
  return status;
}

std::int32_t Dispatcher::registerTapKey(std::uint32_t code, std::uint32_t modifiers) {
  unregisterTapKey();
  if (!installHotKeyHandler()) return -1;
  const std::int32_t status = platform_.hotKeys->registerKey(kTapKeyId, code, modifiers);
  tapRegistered_ = status == 0;
  return status;
}

void Dispatcher::unregisterTapKey() {
  if (tapRegistered_) {
    platform_.hotKeys->unregisterKey(kTapKeyId);
    tapRegistered_ = false;
  }
  tapSpec_.reset();
}

void Dispatcher::tearDownKeys() {
  if (armedRegistered_) {
    platform_.hotKeys->unregisterKey(kArmedKeyId);
    armedRegistered_ = false;
  }
  tearDownHold();
  armedSpec_.reset();
  // A debounce timer may still be scheduled at this point; clearing these two flags makes
  // debouncedKeyUp do nothing when it fires.
  keyIsDown_ = false;
  releasePending_ = false;
  // The key's recording ends here, without an event.
  keyRecording_.reset();
  recorder().shutDownEngine();
}

// Shared by the hot key and the hold timer, so both send the same event and start a recording the
// same way.
void Dispatcher::keyDown() {
  keyIsDown_ = true;
  keyDownAtMs_ = loop_.nowMs();
  helper_io::emitLine({{"event", "keydown"}});
  if (recordOnKey_) keyRecording_ = recorder().startCapture(streamOnKey_).recording;
}

void Dispatcher::sendKeyUp() {
  // The time is taken when the event is sent, so a hot key's debounce counts: pressed at 1000 ms
  // and released at 1500 ms, it reports heldMs 560.
  helper_io::emitLine({{"event", "keyup"}, {"heldMs", helper_io::wholeMs(loop_.nowMs() - keyDownAtMs_)}});
  if (recordOnKey_) recorder().finishCapture(keyRecording_);
  keyRecording_.reset();
}

void Dispatcher::onHotKeyEvent(int id, bool pressed) {
  // The tap key acts on the press alone; its release is ignored and it never touches the recording
  // state.
  if (id == kTapKeyId) {
    if (pressed && tapSpec_) {
      helper_io::emitLine({{"event", "tap"}, {"key", tapSpec_->name}, {"at", loop_.nowMs()}});
    }
    return;
  }
  if (pressed) {
    if (keyIsDown_) {
      // A press while a release is still pending withdraws that release, so the bounce sends no
      // second keydown and the recording goes on.
      releasePending_ = false;
    } else {
      keyDown();
    }
  } else if (keyIsDown_) {
    releasePending_ = true;
    loop_.schedule(kDebounceMs, [this] { debouncedKeyUp(); });
  }
}

void Dispatcher::debouncedKeyUp() {
  if (!releasePending_ || !keyIsDown_) return;
  releasePending_ = false;
  keyIsDown_ = false;
  sendKeyUp();
}

}  // namespace qv_hotkey
