// qv-tap's request side: the ready line, the dispatcher of the seven operations, the
// request loop that serves one request at a time, in the order of the lines, and serve(),
// the helper on a given capture layer from its ready line to its end.
#pragma once

#include <string>

#include "helper-io/concurrency.h"
#include "helper-io/lines.h"
#include "qv-tap/capture.h"
#include "qv-tap/tap.h"

namespace qv_tap {

constexpr const char* kHelperName = "qv-tap";
constexpr const char* kVersion = "0.1.0";
constexpr const char* kScreenDeniedHint =
    "grant Screen Recording (System Settings, Privacy and Security) and reopen the app";

helper_io::json readyLine();

class Dispatcher {
 public:
  Dispatcher(CaptureBackend& backend, Tap& tap) : backend_(backend), tap_(tap) {}

  // Serves one request; false after "shutdown" (the process is to end now).
  bool dispatchRequest(const helper_io::json& request);

  // Serves the requests of `requests` until "shutdown" or until the queue has finished
  // and is empty; at the end of input the running capture is stopped first.
  void serveRequests(helper_io::BlockingQueue<helper_io::json>& requests);

 private:
  CaptureBackend& backend_;
  Tap& tap_;
};

// Runs the helper on `backend`: makes the one Tap, writes the ready line, reads the
// requests on a thread of their own and serves them on the request task until
// "shutdown" or the end of input; the capture has been stopped and released when it
// returns the exit status (0). A host that has gone makes writes fail instead of ending
// the process. The reader thread stays blocked on standard input and uses what it was
// given: the caller ends the process without tearing anything else down.
int serve(CaptureBackend& backend);

}  // namespace qv_tap
