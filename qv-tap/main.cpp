// qv-tap: captures the audio the machine plays and streams it to the host as 16 kHz
// mono 16-bit "chunk" events, in JSON lines on standard input and output.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "helper-io/concurrency.h"
#include "helper-io/lines.h"
#include "protocol/standard-output.h"
#include "qv-tap/capture.h"
#include "qv-tap/dispatcher.h"
#include "qv-tap/tap.h"

int main() {
  protocol::claim_standard_output();
  // A host that has gone makes writes fail instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  helper_io::configure({qv_tap::kHelperName, "QV_TAP_DEBUG"});

  std::string error;
  std::unique_ptr<qv_tap::CaptureBackend> backend = qv_tap::makeCaptureBackend(error);
  if (!backend) {
    std::fprintf(stderr, "qv-tap: %s\n", error.c_str());
    return 64;
  }
  auto tap = std::make_unique<qv_tap::Tap>(*backend);
  qv_tap::Dispatcher dispatcher(*backend, *tap);

  helper_io::emitLine(qv_tap::readyLine());

  // The reader stays blocked on standard input until the process ends, so it is never
  // joined and what it uses is never destroyed.
  auto* requests = new helper_io::BlockingQueue<helper_io::json>;
  std::thread([requests] {
    helper_io::readRequests([requests](helper_io::json request) { requests->push(std::move(request)); },
                            [requests] { requests->finish(); });
  }).detach();

  helper_io::Semaphore end;
  helper_io::Task requestTask([&](const helper_io::StopFlag&) {
    dispatcher.serveRequests(*requests);
    end.signal();
  });
  end.wait();
  requestTask.join();

  // The capture has been stopped; release it, then end without waiting for the reader.
  tap.reset();
  backend.reset();
  ::_exit(0);
}
