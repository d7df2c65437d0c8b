/*
 * Serves the host's JSON requests: dispatchRequest chooses a branch by the "op" text and either
 * answers there or hands over to arm, tap, record, the injector or the permission functions. In
 * serve, a reader thread posts requests to the main loop, so they run on the loop's thread and the
 * dispatcher's state needs no lock. Some replies come later from a timer, as record's does. Both
 * ways out, "shutdown" and the end of input, finish the pending injections and drop the armed key
 * before they flush the recorder's lines and quit the loop.
 */
#include "qv-hotkey/dispatcher.h"

#include <cmath>
#include <thread>

#include "helper-io/lines.h"
#include "protocol/request-fields.h"
#include "qv-hotkey/permissions.h"

namespace qv_hotkey {

using helper_io::json;

namespace {

// Texts of this helper's own choosing.
constexpr const char* kPostEventKey = "postEvent";
constexpr const char* kHoldInputOp = "holdInput";
constexpr const char* kNotHolding = "not-holding";
constexpr const char* kBadRequest = "bad-request";
constexpr const char* kTextMissing = "text missing";
constexpr const char* kUnknownOp = "unknown-op";

bool boolOr(const json& request, const char* key, bool fallback) {
  const bool* value = protocol::bool_field(request, key);
  return value ? *value : fallback;
}

// With the limits arm uses, 50 becomes 100, 300 stays and 5000 becomes 2000.
std::int64_t clampMs(std::int64_t value, std::int64_t lo, std::int64_t hi) {
  return value <= lo ? lo : (value >= hi ? hi : value);
}

}  // namespace

Dispatcher::Dispatcher(Platform& platform) : platform_(platform), loop_(*platform.loop), injector_(platform) {}

// The hold timer lives in the loop and the monitor in the platform, both only referenced here, so
// they must be given back before this object goes.
Dispatcher::~Dispatcher() {
  cancelHoldTimer();
  if (holdMonitor_) platform_.monitor->remove(*holdMonitor_);
  if (recorder_) recorder_->shutDownEngine();
}

// The recorder is made on first use. Code that must not create one, such as flush, the destructor
// and the busy test in record, looks at recorder_ itself instead.
Recorder& Dispatcher::recorder() {
  if (!recorder_) recorder_ = Recorder::make(*platform_.permissions, *platform_.audio);
  return *recorder_;
}

void Dispatcher::flush() {
  if (recorder_) recorder_->flush();
}

// The request's "key" text; anything else is answered "bad-key" here.
std::optional<std::string> Dispatcher::keyField(const json& id, const json& request) {
  if (const std::string* keyText = protocol::string_field(request, "key")) return *keyText;
  const auto it = request.find("key");
  // The refused value is echoed as it came, so a numeric key 5 returns as the number 5; a missing
  // key is echoed as empty text.
  helper_io::emitError(id, "bad-key", {{"key", it == request.end() ? json("") : *it}});
  return std::nullopt;
}

void Dispatcher::arm(const json& id, const json& request) {
  const auto keyText = keyField(id, request);
  if (!keyText) return;
  const std::string& key = *keyText;
  if (isHoldKeyName(key)) {
    // The old key goes before the new settings are stored, so its teardown still sees the settings
    // it was armed with.
    tearDownKeys();
    recordOnKey_ = boolOr(request, "record", true);
    // Streaming needs a recording: with "record" false, a request for "stream" is ignored and the
    // reply says false.
    streamOnKey_ = recordOnKey_ ? boolOr(request, "stream", false) : false;
    std::int64_t hold = 300;
    protocol::integer_field(request, "holdMs", hold);
    holdMs_ = clampMs(hold, 100, 2000);
    if (!installHoldMonitor(boolOr(request, "monitor", true))) {
      helper_io::emitError(id, "register-failed", {{"status", -1}, {"key", key}, {"detail", "monitor"}});
      return;
    }
    armedSpec_ = HotKeySpec{0, kOptionKey, key};
    if (recordOnKey_) recorder().prepareEngine();
    helper_io::emitLine({{"id", id},
                         {"ok", true},
                         {"key", key},
                         {"keyCode", -1},
                         {"modifiers", kOptionKey},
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
  // This refusal comes before any state changes, so the key that was armed before stays armed with
  // its own record and stream settings.
  if (tapSpec_ && tapSpec_->sameKey(*hotKey)) {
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
  // Stored only after registration succeeded, because tap compares its key with this one to refuse
  // the same key twice.
  armedSpec_ = hotKey;
  if (recordOnKey_) recorder().prepareEngine();
  helper_io::emitLine({{"id", id},
                       {"ok", true},
                       {"key", key},
                       {"keyCode", hotKey->code},
                       {"modifiers", hotKey->modifiers},
                       {"record", recordOnKey_},
                       {"stream", streamOnKey_}});
}

void Dispatcher::tap(const json& id, const json& request) {
  const auto keyText = keyField(id, request);
  if (!keyText) return;
  const std::string& key = *keyText;
  const auto hotKey = parseHotKeySpec(key);
  if (!hotKey) {
    helper_io::emitError(id, "bad-key", {{"key", key}});
    return;
  }
  if (armedSpec_ && armedSpec_->sameKey(*hotKey)) {
    helper_io::emitError(id, "register-failed", {{"status", 0}, {"key", key}, {"detail", "in-use-by-arm"}});
    return;
  }
  const std::int32_t status = registerTapKey(hotKey->code, hotKey->modifiers);
  if (status != 0) {
    helper_io::emitError(id, "register-failed", {{"status", status}, {"key", key}});
    return;
  }
  tapSpec_ = hotKey;
  helper_io::emitLine({{"id", id}, {"ok", true}, {"key", key}, {"keyCode", hotKey->code}, {"modifiers", hotKey->modifiers}});
}

void Dispatcher::record(const json& id, const json& request) {
  double seconds = 1.0;
  protocol::number_field(request, "seconds", seconds);
  // One recording at a time: a key held down blocks this operation as much as a capture that is
  // still running.
  if (keyIsDown_ || (recorder_ && recorder_->capturing())) {
    helper_io::emitError(id, "busy", {{"detail", "already recording"}});
    return;
  }
  // The negated comparison sends NaN to the lower limit too, since a comparison with NaN is false.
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
  // Whole milliseconds, rounded down: 1.2345 seconds gives a delay of 1234.
  const double delay = std::trunc(seconds * 1000.0);
  // The reply waits for the end of the recording and carries the limited length, so a request for
  // 30 seconds is answered after 10 with "seconds" 10. The closure keeps the recording it started
  // and hands back that one, whatever has been started since.
  loop_.schedule(delay, [this, id, seconds, recording = started.recording] {
    recorder().finishCapture(recording);
    helper_io::emitLine({{"id", id}, {"ok", true}, {"seconds", seconds}});
  });
}

// Only releases the keys and finishes the injections. The reply, the flush and the quit belong to
// the "shutdown" branch of dispatchRequest, so the injections are finished before the reply is
// written.
void Dispatcher::shutdown() {
  tearDownKeys();
  unregisterTapKey();
  injector_.finishAllInjects();
}

// No request is waiting here, so there is no reply of its own. Quitting comes last, after the
// pending injections are finished and the recorder's lines are written.
void Dispatcher::endOfInput() {
  injector_.finishAllInjects();
  tearDownKeys();
  flush();
  loop_.quit(0);
}

void Dispatcher::dispatchRequest(const json& request) {
  const json id = protocol::request_id(request);
  const std::string* opText = protocol::string_field(request, "op");
  // A missing "op" becomes empty text, matches no branch and is answered as an unknown operation
  // instead of being dropped.
  const std::string op = opText ? *opText : std::string();

  if (op == "ping") {
    helper_io::emitLine({{"id", id},
                         {"ok", true},
                         {"helper", kHelperName},
                         {"version", kVersion},
                         {"stream", true},
                         {"tap", true},
                         {"hold", true},
                         {"level", true}});
  } else if (op == "permissions") {
    json reply = permissionsReport(*platform_.permissions);
    reply["id"] = id;
    helper_io::emitLine(reply);
  } else if (op == "requestMic") {
    requestMic(*platform_.permissions, loop_, id);
  } else if (op == "requestAccessibility") {
    helper_io::emitLine({{"id", id}, {"accessibility", platform_.permissions->accessibilityTrusted(true)}});
  } else if (op == "requestPostEvent") {
    helper_io::emitLine({{"id", id}, {kPostEventKey, platform_.permissions->requestPostEvent()}});
  } else if (op == "openSettings") {
    const std::string* pane = protocol::string_field(request, "pane");
    helper_io::emitLine({{"id", id}, {"ok", openPrivacyPane(*platform_.permissions, pane ? *pane : std::string())}});
  } else if (op == "arm") {
    arm(id, request);
  } else if (op == "disarm") {
    tearDownKeys();
    helper_io::emitLine({{"id", id}, {"ok", true}});
  } else if (op == "tap") {
    tap(id, request);
  } else if (op == kHoldInputOp) {
    // Without an armed hold there is no state for the input to act on, so it is refused before its
    // text is even read.
    if (!holdArmed_) {
      helper_io::emitError(id, kNotHolding);
      return;
    }
    const std::string* inputText = protocol::string_field(request, "input");
    const auto input = inputText ? holdInputFromText(*inputText) : std::nullopt;
    if (!input) {
      helper_io::emitError(id, kBadRequest, {{"detail", "input"}});
      return;
    }
    holdStep(*input);
    helper_io::emitLine({{"id", id}, {"ok", true}});
  } else if (op == "untap") {
    unregisterTapKey();
    helper_io::emitLine({{"id", id}, {"ok", true}});
  } else if (op == "record") {
    record(id, request);
  } else if (op == "inject") {
    const std::string* text = protocol::string_field(request, "text");
    if (!text) {
      helper_io::emitError(id, kBadRequest, {{"detail", kTextMissing}});
      return;
    }
    // The default stands unless integer_field stores a value from the request.
    std::int64_t restoreMs = 300;
    protocol::integer_field(request, "restoreMs", restoreMs);
    injector_.injectText(id, *text, restoreMs, boolOr(request, "dryRun", false));
  } else if (op == "shutdown") {
    shutdown();
    helper_io::emitLine({{"id", id}, {"ok", true}});
    // The reply is written before the loop is told to quit, and the flush between them lets the
    // recorder's queued lines out first.
    flush();
    loop_.quit(0);
  } else {
    helper_io::emitError(id, kUnknownOp, {{"op", op}});
  }
}

int serve(Dispatcher& dispatcher, PollLoop& loop) {
  helper_io::emitLine({{"helper", kHelperName}, {"ready", true}, {"version", kVersion}});
  // The reader ends with the process; it only hands requests to the main loop.
  std::thread([&loop, &dispatcher] {
    helper_io::readRequests(
        [&loop, &dispatcher](helper_io::json request) {
          // This runs on the reader thread, so it only moves the request into a task;
          // dispatchRequest itself runs later, on the thread that is in loop.run().
          loop.post([&dispatcher, request = std::move(request)] { dispatcher.dispatchRequest(request); });
        },
        [&loop, &dispatcher] { loop.post([&dispatcher] { dispatcher.endOfInput(); }); });
  }).detach();
  const int status = loop.run();
  dispatcher.flush();
  return status;
}

}  // namespace qv_hotkey
