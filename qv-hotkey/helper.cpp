/*
 * Turns JSON requests and key events into recordings, pasted text and reply lines. Two sources
 * press the same logical key: a registered hot key, whose release is debounced, and an Option-key
 * hold, whose state machine holdStep is fed by the monitor or by "holdInput" requests. Both meet
 * in keyDown and sendKeyUp and share keyIsDown_ and keyRecording_, so one of them is armed at a
 * time. An injection borrows the pasteboard: it saves the contents, sets its text, posts a paste
 * and restores later from a timer or the fetch handler. The state has no lock and relies on
 * running on the loop's thread.
 */
#include "qv-hotkey/helper.h"

#include <cmath>

#include "helper-io/lines.h"

namespace qv_hotkey {

using helper_io::json;

namespace {

// Both keys report to one handler, and these ids are how onHotKeyEvent tells them apart.
constexpr int kArmedKeyId = 1;
constexpr int kTapKeyId = 2;
constexpr double kDebounceMs = 60;
// Flag bits outside this mask are dropped before the comparison with kOptionFlag, so they cannot
// make a lone Option look like a combination.
constexpr std::uint64_t kHoldModifierMask = kShiftFlag | kControlFlag | kOptionFlag | kCommandFlag | kFunctionFlag;
// onMonitorEvent treats whatever is neither a key press nor a flags change as a click, so an event
// type added to this mask would count as one.
constexpr std::uint64_t kHoldEventMask = 0x200140A;

// Texts of this helper's own choosing.
constexpr const char* kPingHelper = "qv-hotkey";
constexpr const char* kPostEventKey = "postEvent";
constexpr const char* kHoldInputOp = "holdInput";
constexpr const char* kNotHolding = "not-holding";
constexpr const char* kBadRequest = "bad-request";
constexpr const char* kTextMissing = "text missing";
constexpr const char* kUnknownOp = "unknown-op";
constexpr const char* kPostEventHint = "grant Accessibility (System Settings, Privacy and Security) and try again";

bool boolOr(const json& request, const char* key, bool fallback) {
  const bool* value = helper_io::boolField(request, key);
  return value ? *value : fallback;
}

std::int64_t clampMs(std::int64_t value, std::int64_t lo, std::int64_t hi) {
  return value <= lo ? lo : (value >= hi ? hi : value);
}

}  // namespace

// One injection from its pasteboard write to its reply. injects_ and the timer closures share it,
// so it stays valid for a closure after it has left the list. Of the injections in the list, at
// most one is neither done nor superseded, and that one owes the user the restore.
struct Helper::PendingInject {
  json id;
  std::vector<PasteboardItem> snapshot;
  bool dryRun = false;
  bool posted = false;
  bool fetched = false;
  bool delayOver = false;
  bool superseded = false;  // a later injection took over the restore
  bool done = false;
  std::optional<TimerId> timer;
};

Helper::Helper(Platform& platform) : platform_(platform), loop_(*platform.loop) {
  // A fetch belongs to the injection that still owns the restore. With a delay of 300 ms, a fetch
  // at 120 is only noted and the timer finishes at 300; a fetch at 450 finds the delay over and
  // finishes at once.
  platform_.pasteboard->setFetchHandler([this] {
    for (auto it = injects_.rbegin(); it != injects_.rend(); ++it) {
      // A copy, because finishInject erases the list's own pointer. The break then leaves the loop
      // before the invalidated iterator is used again.
      auto pending = *it;
      if (pending->done || pending->superseded) continue;
      pending->fetched = true;
      if (pending->delayOver) finishInject(pending);
      break;
    }
  });
}

Helper::~Helper() {
  // The handler and the injection timers capture this, so they are taken back first. Pending
  // injections are not restored or answered here; that is the work of finishAllInjects, which
  // shutdown and endOfInput call.
  platform_.pasteboard->setFetchHandler(nullptr);
  for (auto& pending : injects_) {
    if (pending->timer) loop_.cancel(*pending->timer);
  }
  cancelHoldTimer();
  if (holdMonitor_) platform_.monitor->remove(*holdMonitor_);
  if (recorder_) recorder_->shutDownEngine();
}

Recorder& Helper::recorder() {
  if (!recorder_) recorder_ = Recorder::make(*platform_.permissions, *platform_.audio);
  return *recorder_;
}

void Helper::flush() {
  if (recorder_) recorder_->flush();
}

// ---- Hot keys ----

bool Helper::installHotKeyHandler() {
  // Installed once for both keys. A failed attempt leaves the flag false, so the next registration
  // tries again.
  if (handlerInstalled_) return true;
  handlerInstalled_ = platform_.hotKeys->installHandler([this](int id, bool pressed) { onHotKeyEvent(id, pressed); });
  return handlerInstalled_;
}

std::int32_t Helper::registerArmedKey(const HotKeySpec& hotKey) {
  // The old key or hold goes first, so a hot key and a hold are not armed together. If the new
  // registration fails, the old key is not brought back and nothing is armed.
  tearDownKeys();
  if (!installHotKeyHandler()) return -1;
  const std::int32_t status = platform_.hotKeys->registerKey(kArmedKeyId, hotKey.code, hotKey.modifiers);
  armedRegistered_ = status == 0;
  return status;
}

std::int32_t Helper::registerTapKey(std::uint32_t code, std::uint32_t modifiers) {
  unregisterTapKey();
  if (!installHotKeyHandler()) return -1;
  const std::int32_t status = platform_.hotKeys->registerKey(kTapKeyId, code, modifiers);
  tapRegistered_ = status == 0;
  return status;
}

void Helper::unregisterTapKey() {
  if (tapRegistered_) {
    platform_.hotKeys->unregisterKey(kTapKeyId);
    tapRegistered_ = false;
  }
  tapKey_.reset();
}

// Also ends a press in progress. A debounce timer may still be scheduled, and clearing the two
// flags is what makes it do nothing when it fires.
void Helper::tearDownKeys() {
  if (armedRegistered_) {
    platform_.hotKeys->unregisterKey(kArmedKeyId);
    armedRegistered_ = false;
  }
  tearDownHold();
  armedKey_.reset();
  keyIsDown_ = false;
  releasePending_ = false;
  // The key's recording ends here, without an event.
  keyRecording_.reset();
  recorder().shutDownEngine();
}

void Helper::keyDown() {
  keyIsDown_ = true;
  keyDownAtMs_ = loop_.nowMs();
  // Written before the capture starts, so that it precedes the lines the recorder writes for this
  // press.
  helper_io::emitLine({{"event", "keydown"}});
  if (recordOnKey_) keyRecording_ = recorder().startCapture(streamOnKey_).recording;
}

// Callers clear keyIsDown_ first. For a hot key, heldMs includes the debounce: pressed at 1000 and
// released at 1500, the line is written at 1560 and says 560. For a hold it counts from the
// keydown event: Option pressed at 0 with holdMs 300 and released at 1000 gives 700.
void Helper::sendKeyUp() {
  helper_io::emitLine({{"event", "keyup"}, {"heldMs", helper_io::wholeMs(loop_.nowMs() - keyDownAtMs_)}});
  if (recordOnKey_) recorder().finishCapture(keyRecording_);
  keyRecording_.reset();
}

void Helper::onHotKeyEvent(int id, bool pressed) {
  if (id == kTapKeyId) {
    if (pressed && tapKey_) {
      helper_io::emitLine({{"event", "tap"}, {"key", tapKey_->name}, {"at", loop_.nowMs()}});
    }
    return;
  }
  if (pressed) {
    // A press while the key counts as down withdraws the pending release and keeps the recording
    // going. After a release at 0 and a press at 20, the timer at 60 finds nothing pending and no
    // keyup is sent.
    if (keyIsDown_) {
      releasePending_ = false;
    } else {
      keyDown();
    }
  } else if (keyIsDown_) {
    releasePending_ = true;
    loop_.schedule(kDebounceMs, [this] { debouncedKeyUp(); });
  }
}

void Helper::debouncedKeyUp() {
  if (!releasePending_ || !keyIsDown_) return;
  releasePending_ = false;
  keyIsDown_ = false;
  sendKeyUp();
}

// ---- Option-key hold ----

bool Helper::installHoldMonitor(bool monitor) {
  tearDownHold();
  holdArmed_ = true;
  // Without the monitor, the hold is driven by "holdInput" requests alone.
  if (!monitor) return true;
  holdMonitor_ = platform_.monitor->add(kHoldEventMask, [this](const MonitorEvent& event) { onMonitorEvent(event); });
  return holdMonitor_.has_value();
}

// holdTimer_ also means "Option is down and the hold time is running", so it must be emptied along
// with the cancellation.
void Helper::cancelHoldTimer() {
  if (holdTimer_) {
    loop_.cancel(*holdTimer_);
    holdTimer_.reset();
  }
}

void Helper::tearDownHold() {
  holdArmed_ = false;
  cancelHoldTimer();
  holdSpoiled_ = false;
  optionDown_ = false;
  if (holdMonitor_) {
    platform_.monitor->remove(*holdMonitor_);
    holdMonitor_.reset();
  }
}

void Helper::onMonitorEvent(const MonitorEvent& event) {
  if (event.type == kKeyDown) {
    holdStep(HoldInput::kKey);
  } else if (event.type == kFlagsChanged) {
    // Option alone gives kOption, Option with Shift gives kModifier, and Shift alone gives
    // kRelease, since Option is no longer among the flags. A release without a hold in progress is
    // harmless.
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

// The hold is idle, waiting (holdTimer_ set), down (keyIsDown_) or spoiled. Option starts the wait
// and the timer turns it into a keydown. Another key, modifier or click ends a wait silently but
// ends a hold that is down with a cancel event.
void Helper::holdStep(HoldInput input) {
  switch (input) {
    case HoldInput::kOption:
      optionDown_ = true;
      // Letting go of Shift while Option stays down reports Option alone again. The spoiled flag
      // keeps that from starting a new wait; only a full release clears it.
      if (keyIsDown_ || holdTimer_ || holdSpoiled_) return;
      holdTimer_ = loop_.schedule(static_cast<double>(holdMs_), [this] {
        // Emptied before keyDown so that the following release is taken as the end of a hold and
        // not as a wait to cancel.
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
      // Typing with Option up must not spoil anything, or the next Option press would be ignored.
      if (optionDown_) holdSpoiled_ = true;
      if (holdTimer_) {
        cancelHoldTimer();
      } else {
        holdCancel(holdInputName(input));
      }
      return;
  }
}

void Helper::holdKeyUp() {
  if (!keyIsDown_) return;
  keyIsDown_ = false;
  sendKeyUp();
}

// The counterpart of holdKeyUp for an interrupted hold: the recording is discarded instead of
// finished, and the host gets a cancel event with the reason in place of a keyup.
void Helper::holdCancel(const char* why) {
  cancelHoldTimer();
  if (!keyIsDown_) return;
  keyIsDown_ = false;
  if (recordOnKey_) recorder().discardCapture(keyRecording_);
  keyRecording_.reset();
  helper_io::emitLine(
      {{"event", "cancel"}, {"why", why}, {"heldMs", helper_io::wholeMs(loop_.nowMs() - keyDownAtMs_)}});
}

// ---- Operations ----

// The request's "key" text; anything else is answered "bad-key" here.
std::optional<std::string> Helper::keyField(const json& id, const json& request) {
  if (const std::string* keyText = helper_io::stringField(request, "key")) return *keyText;
  const auto it = request.find("key");
  helper_io::emitError(id, "bad-key", {{"key", it == request.end() ? json("") : *it}});
  return std::nullopt;
}

// Hold names and ordinary key specifications take separate paths, and the hold names must be
// tested first because they never reach parseHotKeySpec. Either path replaces what was armed
// before.
void Helper::arm(const json& id, const json& request) {
  const auto keyText = keyField(id, request);
  if (!keyText) return;
  const std::string& key = *keyText;
  if (isHoldKeyName(key)) {
    tearDownKeys();
    recordOnKey_ = boolOr(request, "record", true);
    streamOnKey_ = recordOnKey_ ? boolOr(request, "stream", false) : false;
    std::int64_t hold = 300;
    helper_io::integerField(request, "holdMs", hold);
    holdMs_ = clampMs(hold, 100, 2000);
    if (!installHoldMonitor(boolOr(request, "monitor", true))) {
      helper_io::emitError(id, "register-failed", {{"status", -1}, {"key", key}, {"detail", "monitor"}});
      return;
    }
    // A hold has no key code of its own: 0 fills the field here, while the reply reports -1.
    armedKey_ = HotKeySpec{0, kOptionKey, key};
    if (recordOnKey_) recorder().prepareEngine();
    helper_io::emitLine({{"id", id},
                         {"ok", true},
                         {"key", key},
                         {"keyCode", -1},
                         {"modifiers", 2048},
                         {"record", recordOnKey_},
                         {"stream", streamOnKey_},
                         {"hold", true},
                         {"holdMs", holdMs_},
                         {"trusted", platform_.permissions->accessibilityTrusted(false)}});
    return;
  }
  const auto hotKey = parseHotKeySpec(key);
  if (!hotKey) {
    helper_io::emitError(id, "bad-key", {{"key", key}});
    return;
  }
  if (tapKey_ && tapKey_->sameKey(*hotKey)) {
    helper_io::emitError(id, "register-failed", {{"status", 0}, {"key", key}, {"detail", "in-use-by-tap"}});
    return;
  }
  recordOnKey_ = boolOr(request, "record", true);
  streamOnKey_ = recordOnKey_ ? boolOr(request, "stream", false) : false;
  const std::int32_t status = registerArmedKey(*hotKey);
  if (status != 0) {
    helper_io::emitError(id, "register-failed", {{"status", status}, {"key", key}});
    return;
  }
  armedKey_ = hotKey;
  if (recordOnKey_) recorder().prepareEngine();
  helper_io::emitLine({{"id", id},
                       {"ok", true},
                       {"key", key},
                       {"keyCode", hotKey->code},
                       {"modifiers", hotKey->modifiers},
                       {"record", recordOnKey_},
                       {"stream", streamOnKey_}});
}

void Helper::tap(const json& id, const json& request) {
  const auto keyText = keyField(id, request);
  if (!keyText) return;
  const std::string& key = *keyText;
  const auto hotKey = parseHotKeySpec(key);
  if (!hotKey) {
    helper_io::emitError(id, "bad-key", {{"key", key}});
    return;
  }
  // Refused before registerTapKey, which would drop the current tap key; after this error the old
  // one still works.
  if (armedKey_ && armedKey_->sameKey(*hotKey)) {
    helper_io::emitError(id, "register-failed", {{"status", 0}, {"key", key}, {"detail", "in-use-by-arm"}});
    return;
  }
  const std::int32_t status = registerTapKey(hotKey->code, hotKey->modifiers);
  if (status != 0) {
    helper_io::emitError(id, "register-failed", {{"status", status}, {"key", key}});
    return;
  }
  tapKey_ = hotKey;
  helper_io::emitLine({{"id", id}, {"ok", true}, {"key", key}, {"keyCode", hotKey->code}, {"modifiers", hotKey->modifiers}});
}

void Helper::record(const json& id, const json& request) {
  double seconds = 1.0;
  helper_io::numberField(request, "seconds", seconds);
  if (keyIsDown_ || (recorder_ && recorder_->capturing())) {
    helper_io::emitError(id, "busy", {{"detail", "already recording"}});
    return;
  }
  // Limits the length to between 0.2 and 10 seconds, so 0 records for 200 ms.
  if (!(seconds >= 0.2)) seconds = 0.2;  // NaN cannot come from JSON; kept safe anyway
  if (seconds > 10.0) seconds = 10.0;
  const bool stream = boolOr(request, "stream", false);
  const Recorder::StartResult started = recorder().startCapture(stream);
  if (!started.ok) {
    json extras = json::object();
    if (!started.detail.empty()) extras["detail"] = started.detail;
    helper_io::emitError(id, started.error, extras);
    return;
  }
  const double delay = std::trunc(seconds * 1000.0);
  loop_.schedule(delay, [this, id, seconds, recording = started.recording] {
    recorder().finishCapture(recording);
    helper_io::emitLine({{"id", id}, {"ok", true}, {"seconds", seconds}});
  });
}

void Helper::inject(const json& id, const std::string& text, std::int64_t restoreMs, bool dryRun) {
  auto pending = std::make_shared<PendingInject>();
  pending->id = id;
  pending->dryRun = dryRun;
  // While an earlier injection waits for its restore, the pasteboard holds its text:
  // the user's own contents are the ones that injection saved, and the restore is
  // handed over to this one.
  std::shared_ptr<PendingInject> earlier;
  for (auto it = injects_.rbegin(); it != injects_.rend(); ++it) {
    if (!(*it)->done && !(*it)->superseded) {
      earlier = *it;
      break;
    }
  }
  // With "A" on the pasteboard, injecting "B" and then "C" before the restore gives the second
  // injection the snapshot "A". Reading the pasteboard instead would save "B" and lose the user's
  // contents.
  if (earlier) {
    pending->snapshot = earlier->snapshot;
    earlier->superseded = true;
  } else {
    pending->snapshot = platform_.pasteboard->items();
  }
  // Listed before the paste is posted, so that the fetch handler can find it.
  injects_.push_back(pending);
  platform_.pasteboard->setString(text);
  if (!dryRun) {
    // The keystroke is tried only when posting is permitted.
    pending->posted = platform_.permissions->preflightPostEvent() && platform_.keystrokes->postPaste();
    // Nothing will be pasted, so the contents go back now and the injection leaves the list, where
    // it is the last entry. An earlier injection stays superseded: it still sends its own reply
    // later but does not touch the pasteboard.
    if (!pending->posted) {
      pending->done = true;
      injects_.pop_back();
      platform_.pasteboard->clear();
      if (!pending->snapshot.empty()) platform_.pasteboard->write(pending->snapshot);
      helper_io::emitError(id, "post-event-denied", {{"hint", kPostEventHint}});
      return;
    }
  }
  // At least 50 ms pass before the restore, so 0 or a negative value gives 50.
  const double delay = static_cast<double>(restoreMs <= 50 ? 50 : restoreMs);
  pending->timer = loop_.schedule(delay, [this, pending] {
    pending->timer.reset();
    pending->delayOver = true;
    // A dry run posts no paste, so there is no fetch to wait for, and a superseded injection has
    // nothing left to restore.
    if (pending->dryRun || pending->fetched || pending->superseded) {
      finishInject(pending);
      return;
    }
    // The paste has not fetched the text yet: wait for it, for a bounded time.
    pending->timer = loop_.schedule(kFetchGraceMs, [this, pending] {
      pending->timer.reset();
      finishInject(pending);
    });
  });
}

// The timers, the fetch handler and finishAllInjects can all end up here; the done flag lets only
// the first one restore and reply. Pass a pointer held outside injects_: the erase below destroys
// the list's own, and the reply still reads through this reference.
void Helper::finishInject(const std::shared_ptr<PendingInject>& pending) {
  if (pending->done) return;
  pending->done = true;
  if (pending->timer) {
    loop_.cancel(*pending->timer);
    pending->timer.reset();
  }
  bool restored = false;
  if (!pending->superseded) {
    platform_.pasteboard->clear();
    // An empty snapshot counts as restored once the pasteboard is cleared. A superseded injection
    // skips this and reports false.
    restored = pending->snapshot.empty() || platform_.pasteboard->write(pending->snapshot);
  }
  for (auto it = injects_.begin(); it != injects_.end(); ++it) {
    if (*it == pending) {
      injects_.erase(it);
      break;
    }
  }
  helper_io::emitLine({{"id", pending->id},
                       {"ok", true},
                       {"posted", pending->posted},
                       {"restored", restored},
                       {"dryRun", pending->dryRun}});
}

void Helper::finishAllInjects() {
  // The one that holds the restore last, so the others' replies come first.
  const auto pending = injects_;
  for (const auto& p : pending) {
    if (p->superseded) finishInject(p);
  }
  for (const auto& p : pending) finishInject(p);
}

std::string Helper::micStatusName() {
  switch (platform_.permissions->micStatus()) {
    case kMicNotDetermined: return "notDetermined";
    case kMicRestricted: return "restricted";
    case kMicDenied: return "denied";
    case kMicAuthorized: return "authorized";
    default: return "unknown";
  }
}

json Helper::permissionsReport() {
  return {{"mic", micStatusName()},
          {"accessibility", platform_.permissions->accessibilityTrusted(false)},
          {"postEvent", platform_.permissions->preflightPostEvent()}};
}

void Helper::requestMic(const json& id) {
  struct Request {
    json id;
    bool answered = false;
    std::optional<TimerId> timer;
  };
  auto request = std::make_shared<Request>();
  request->id = id;
  // The system's callback does not keep the request alive: if it comes after the request is gone,
  // lock() fails and nothing is sent. The answered flag covers the time when the request still
  // exists.
  std::weak_ptr<Request> weak = request;
  // Both ends answer at most once: the system's callback, or the wait running out.
  auto answer = [this](const std::shared_ptr<Request>& r) {
    if (r->answered) return;
    r->answered = true;
    if (r->timer) loop_.cancel(*r->timer);
    helper_io::emitLine({{"id", r->id}, {"mic", micStatusName()}});
  };
  request->timer = loop_.schedule(kMicAnswerWaitMs, [request, answer] {
    request->timer.reset();
    answer(request);
  });
  MainLoop* loop = &loop_;
  platform_.permissions->requestMic([loop, weak, answer](bool) {
    // The answer is posted instead of given in place, so it runs on the loop like the timeout
    // does. The granted flag is ignored, since the reply reads the status afresh.
    loop->post([weak, answer] {
      if (auto r = weak.lock()) answer(r);
    });
  });
}

bool Helper::openPrivacyPane(const std::string& pane) {
  // An unknown or missing pane name keeps this general anchor; "microphone" gives an address
  // ending in "?Privacy_Microphone".
  const char* anchor = "Privacy";
  if (pane == "accessibility") {
    anchor = "Privacy_Accessibility";
  } else if (pane == "microphone") {
    anchor = "Privacy_Microphone";
  } else if (pane == "inputMonitoring") {
    anchor = "Privacy_ListenEvent";
  }
  return platform_.permissions->openUrl(std::string(kPrivacySettingsUrl) + "?" + anchor);
}

// The replies of pending injections are written here, ahead of the reply to "shutdown" that
// dispatch sends afterwards.
void Helper::shutdown() {
  tearDownKeys();
  unregisterTapKey();
  finishAllInjects();
}

void Helper::endOfInput() {
  // Restoring comes first, so the user's pasteboard contents are back before the loop is told to
  // quit.
  finishAllInjects();
  tearDownKeys();
  flush();
  loop_.quit(0);
}

void Helper::dispatch(const json& request) {
  const json id = helper_io::requestId(request);
  const std::string* opText = helper_io::stringField(request, "op");
  const std::string op = opText ? *opText : std::string();

  if (op == "ping") {
    helper_io::emitLine({{"id", id},
                         {"ok", true},
                         {"helper", kPingHelper},
                         {"version", kVersion},
                         {"stream", true},
                         {"tap", true},
                         {"hold", true},
                         {"level", true}});
  } else if (op == "permissions") {
    json reply = permissionsReport();
    reply["id"] = id;
    helper_io::emitLine(reply);
  } else if (op == "requestMic") {
    requestMic(id);
  } else if (op == "requestAccessibility") {
    helper_io::emitLine({{"id", id}, {"accessibility", platform_.permissions->accessibilityTrusted(true)}});
  } else if (op == "requestPostEvent") {
    helper_io::emitLine({{"id", id}, {kPostEventKey, platform_.permissions->requestPostEvent()}});
  } else if (op == "openSettings") {
    const std::string* pane = helper_io::stringField(request, "pane");
    helper_io::emitLine({{"id", id}, {"ok", openPrivacyPane(pane ? *pane : std::string())}});
  } else if (op == "arm") {
    arm(id, request);
  } else if (op == "disarm") {
    tearDownKeys();
    helper_io::emitLine({{"id", id}, {"ok", true}});
  } else if (op == "tap") {
    tap(id, request);
  } else if (op == kHoldInputOp) {
    if (!holdArmed_) {
      helper_io::emitError(id, kNotHolding);
      return;
    }
    const std::string* inputText = helper_io::stringField(request, "input");
    const auto input = inputText ? holdInputFromText(*inputText) : std::nullopt;
    if (!input) {
      helper_io::emitError(id, kBadRequest, {{"detail", "input"}});
      return;
    }
    // The step runs before the reply, so an event it causes at once, such as the keyup for a
    // release, is written ahead of the "ok" line.
    holdStep(*input);
    helper_io::emitLine({{"id", id}, {"ok", true}});
  } else if (op == "untap") {
    unregisterTapKey();
    helper_io::emitLine({{"id", id}, {"ok", true}});
  } else if (op == "record") {
    record(id, request);
  } else if (op == "inject") {
    const std::string* text = helper_io::stringField(request, "text");
    // Only a missing text is refused; an empty one is passed on to inject.
    if (!text) {
      helper_io::emitError(id, kBadRequest, {{"detail", kTextMissing}});
      return;
    }
    std::int64_t restoreMs = 300;
    helper_io::integerField(request, "restoreMs", restoreMs);
    inject(id, *text, restoreMs, boolOr(request, "dryRun", false));
  } else if (op == "shutdown") {
    shutdown();
    helper_io::emitLine({{"id", id}, {"ok", true}});
    flush();
    loop_.quit(0);
  } else {
    helper_io::emitError(id, kUnknownOp, {{"op", op}});
  }
}

}  // namespace qv_hotkey
