#include "qv-speech/process.h"

#include <csignal>
#include <cstdlib>
#include <thread>

#include "helper-io/concurrency.h"
#include "helper-io/lines.h"
#include "qv-speech/helper.h"

namespace qv_speech {

void runProcess(std::shared_ptr<SpeechBackend> backend, const Clock& clock) {
  // A host that stops reading loses the lines; it must not end the helper.
  std::signal(SIGPIPE, SIG_IGN);
  // Lives until the process exits: tasks may still be running then.
  static StdoutSink sink;
  auto* helper = new SpeechHelper(backend, clock, sink, helper_io::macosVersion);
  helper_io::emitLine(helper->readyLine());

  auto* requests = new helper_io::BlockingQueue<json>;
  std::thread reader([requests] {
    helper_io::readRequests([requests](json request) { requests->push(std::move(request)); },
                            [requests] { requests->finish(); });
  });
  reader.detach();
  helper_io::Semaphore end(0);
  std::thread task([helper, requests, &end] {
    while (std::optional<json> request = requests->pop()) {
      if (helper->dispatch(*request) == SpeechHelper::Next::kExit) std::_Exit(0);
    }
    end.signal();
  });
  task.detach();
  end.wait();
  std::_Exit(0);
}

}  // namespace qv_speech
