/*
 * Answers JSON requests by driving one capture, and runs the helper from start to exit. A detached
 * reader thread fills a queue, and a single task takes requests from it and finishes each before
 * the next, so requests do not overlap on the capture. Both ways out of the loop stop the capture
 * first, which lets serve release it once the task is joined.
 */
#include "qv-tap/dispatcher.h"

#include <signal.h>

#include <memory>
#include <thread>

#include "protocol/request-fields.h"

namespace qv_tap {

using helper_io::json;

json readyLine() {
  return {{"ready", true}, {"helper", kHelperName}, {"version", kVersion}, {"macos", helper_io::macosVersion()}};
}

bool Dispatcher::dispatchRequest(const json& request) {
  const json id = protocol::request_id(request);
  const std::string* opField = protocol::string_field(request, "op");
  // A missing or non-string "op" becomes empty text and ends as "unknown-op".
  const std::string op = opField != nullptr ? *opField : std::string();

  if (op == "ping") {
    helper_io::emitLine(
        {{"id", id}, {"ok", true}, {"helper", kHelperName}, {"version", kVersion}, {"macos", helper_io::macosVersion()}});
  } else if (op == "permissions") {
    helper_io::emitLine({{"id", id}, {"screen", backend_.preflightScreenCaptureAccess()}});
  } else if (op == "requestPermission") {
    // The permission is checked again when the request returns false, so access that is granted by
    // then is still reported as true.
    const bool granted = backend_.requestScreenCaptureAccess() || backend_.preflightScreenCaptureAccess();
    helper_io::emitLine({{"id", id}, {"screen", granted}});
  } else if (op == "openSettings") {
    helper_io::emitLine({{"id", id}, {"ok", backend_.openScreenRecordingSettings()}});
  } else if (op == "start") {
    // Checked before starting so that a missing permission gets its own error and hint instead of
    // a general "capture-failed".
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
    // Stopped before the reply, so the host's "ok" means that the capture has ended.
    tap_.stopStream();
    helper_io::emitLine({{"id", id}, {"ok", true}});
    return false;
  } else {
    helper_io::emitError(id, "unknown-op", {{"op", op}});
  }
  return true;
}

void Dispatcher::serveRequests(helper_io::BlockingQueue<json>& requests) {
  // An empty result means the input has ended and every queued request was served.
  while (auto request = requests.pop()) {
    if (!dispatchRequest(*request)) return;
  }
  tap_.stopStream();
}

int serve(CaptureBackend& backend) {
  // A host that has gone makes writes fail instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto tap = std::make_unique<Tap>(backend);
  Dispatcher dispatcher(backend, *tap);

  // Written before the reader starts, so the ready line precedes every reply.
  helper_io::emitLine(readyLine());

  // The reader stays blocked on standard input until the process ends, so it is never
  // joined and what it uses is never destroyed.
  auto* requests = new helper_io::BlockingQueue<json>;
  std::thread([requests] {
    helper_io::readRequests([requests](json request) { requests->push(std::move(request)); },
                            [requests] { requests->finish(); });
  }).detach();

  helper_io::Semaphore end;
  helper_io::Task requestTask([&](const helper_io::StopFlag&) {
    dispatcher.serveRequests(*requests);
    end.signal();
  });
  end.wait();
  // The task refers to the dispatcher, the tap and the semaphore on this stack, so it must be over
  // before they go.
  requestTask.join();

  // The capture has been stopped; release it.
  tap.reset();
  return 0;
}

}  // namespace qv_tap
