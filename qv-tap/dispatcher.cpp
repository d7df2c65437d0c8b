#include "qv-tap/dispatcher.h"

namespace qv_tap {

using helper_io::json;

json readyLine() {
  return {{"ready", true}, {"helper", kHelperName}, {"version", kVersion}, {"macos", helper_io::macosVersion()}};
}

bool Dispatcher::dispatchRequest(const json& request) {
  const json id = helper_io::requestId(request);
  const std::string* opField = helper_io::stringField(request, "op");
  const std::string op = opField != nullptr ? *opField : std::string();

  if (op == "ping") {
    helper_io::emitLine(
        {{"id", id}, {"ok", true}, {"helper", kHelperName}, {"version", kVersion}, {"macos", helper_io::macosVersion()}});
  } else if (op == "permissions") {
    helper_io::emitLine({{"id", id}, {"screen", backend_.preflightScreenCaptureAccess()}});
  } else if (op == "requestPermission") {
    const bool granted = backend_.requestScreenCaptureAccess() || backend_.preflightScreenCaptureAccess();
    helper_io::emitLine({{"id", id}, {"screen", granted}});
  } else if (op == "openSettings") {
    helper_io::emitLine({{"id", id}, {"ok", backend_.openScreenRecordingSettings()}});
  } else if (op == "start") {
    if (!backend_.preflightScreenCaptureAccess()) {
      helper_io::emitError(id, "screen-denied", {{"hint", kScreenDeniedHint}});
      return true;
    }
    try {
      const double startedAt = tap_.startStream();
      helper_io::emitLine(
          {{"id", id}, {"ok", true}, {"startedAt", helper_io::wholeMs(startedAt)}, {"sampleRate", kOutputRate}});
    } catch (const std::exception& error) {
      helper_io::emitError(id, "capture-failed", {{"detail", error.what()}});
    }
  } else if (op == "stop") {
    tap_.stopStream();
    helper_io::emitLine({{"id", id}, {"ok", true}});
  } else if (op == "shutdown") {
    tap_.stopStream();
    helper_io::emitLine({{"id", id}, {"ok", true}});
    return false;
  } else {
    helper_io::emitError(id, "unknown-op", {{"op", op}});
  }
  return true;
}

void Dispatcher::serveRequests(helper_io::BlockingQueue<json>& requests) {
  while (auto request = requests.pop()) {
    if (!dispatchRequest(*request)) return;
  }
  tap_.stopStream();
}

}  // namespace qv_tap
