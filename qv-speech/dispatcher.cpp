// The dispatcher of qv-speech, the helper's shared state and the process around them.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "helper-io/concurrency.h"
#include "helper-io/lines.h"
#include "protocol/request-fields.h"
#include "qv-speech/dispatcher.h"
#include "qv-speech/modules.h"

namespace qv_speech {

// The extras are written last, so one named "id" or "error" would replace the standard field.
void LineSink::error(const json& id, const std::string& code, const json& extras) {
  json object = {{"id", id}, {"error", code}};
  for (const auto& [key, value] : extras.items()) object[key] = value;
  line(object);
}

void StdoutSink::line(const json& object) { helper_io::emitLine(object); }

// Gives a JSON value as text that can serve as a key. Numbers that are equal but written
// differently meet: 3 and 3.0 both give "3", as does the string "3", while 2.5 keeps its JSON
// form.
std::string keyText(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return value.get<std::string>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return value.dump();
    case json::value_t::number_float: {
      const double number = value.get<double>();
      // Below 1e15 a double holds every whole number exactly, and the text is at most 15 digits
      // and a sign, well within the 32 bytes.
      if (std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 1e15) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", number);
        return text;
      }
      return value.dump();
    }
    case json::value_t::boolean:
      return value.get<bool>() ? "1" : "0";
    case json::value_t::null:
      return "<null>";
    default:
      return value.dump();
  }
}

// The clock and the sink are borrowed, so they must outlive the helper and its background tasks.
// `osVersion` is called anew for the ready line and for each ping.
SpeechHelper::SpeechHelper(std::shared_ptr<SpeechBackend> backend, const Clock& clock, LineSink& sink,
                           std::function<std::string()> osVersion, HelperSettings settings)
    : backend_(std::move(backend)),
      clock_(clock),
      sink_(sink),
      osVersion_(std::move(osVersion)),
      settings_(settings) {}

// Streams are ended before the tasks are joined: a task still waiting on an open stream would
// otherwise keep the join waiting.
SpeechHelper::~SpeechHelper() {
  for (auto& [key, session] : streams_) {
    session->cont->finish();
    if (session->collector) session->collector->cancel();
    session->analyzer->cancelAndFinishNow();
  }
  streams_.clear();
  waitForTasks();
}

json SpeechHelper::readyLine() const {
  return {{"ready", true}, {"helper", kHelperName}, {"version", kVersion}, {"macos", osVersion_()}, {"stream", true}};
}

// Runs `body` on a thread of its own. The body has to handle its own exceptions, since one that
// leaves a thread ends the process.
void SpeechHelper::spawn(std::function<void()> body) {
  std::lock_guard<std::mutex> hold(tasksMutex_);
  // Tasks that have ended are joined as new ones start.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is the last thing a task sets, so this join returns almost at once although the
    // mutex is held.
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared by the thread and its entry in the list, so it stays valid whichever of them goes
  // first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    body();
    done->store(true, std::memory_order_release);
  });
  tasks_.push_back(Background{std::move(thread), done});
}

void SpeechHelper::waitForTasks() {
  std::vector<Background> tasks;
  {
    std::lock_guard<std::mutex> hold(tasksMutex_);
    // The list is taken out under the lock and joined without it, so a task that calls spawn
    // meanwhile does not deadlock.
    tasks.swap(tasks_);
  }
  for (Background& task : tasks) task.thread.join();
}

// Serves one request, chosen by "op"; without that field it is a transcription. Only "shutdown"
// returns kExit; a failed or unknown request still returns kContinue, so the loop in runProcess
// goes on.
SpeechHelper::Next SpeechHelper::dispatch(const json& request) {
  const json id = protocol::request_id(request);
  const std::string* opField = protocol::string_field(request, "op");
  const std::string op = opField ? *opField : "transcribe";
  // A handler that fails in a way it does not answer itself still gets its request an
  // answer here.
  const auto guarded = [&](const char* code, const std::function<void()>& serve) {
    try {
      serve();
    } catch (const std::exception& error) {
      sink_.error(id, code, {{"detail", errorDetail(error)}});
    }
  };
  if (op == "ping") {
    sink_.line({{"id", id}, {"ok", true}, {"helper", kHelperName}, {"version", kVersion}, {"macos", osVersion_()},
                {"stream", true}});
  } else if (op == "status") {
    guarded("status-failed", [&] { handleStatus(request, id); });
  } else if (op == "install") {
    const std::string* localeText = protocol::string_field(request, "locale");
    const Locale locale{localeText ? *localeText : "en_US"};
    try {
      // Built inside the try, so that a module that cannot be made is answered as a failed install
      // too.
      const ModuleList modules = {makeTranscriberModule("dictation", locale, false),
                                  makeTranscriberModule("transcriber", locale, false)};
      handleInstall(locale, modules, id);
    } catch (const std::exception& error) {
      sink_.error(id, "asset-install-failed", {{"detail", errorDetail(error)}});
    }
  } else if (op == "shutdown") {
    // Answered before returning, because runProcess ends the process as soon as it sees kExit.
    sink_.line({{"id", id}, {"ok", true}});
    return Next::kExit;
  } else if (op == "transcribe") {
    guarded("transcription-failed", [&] { handleTranscribe(request, id); });
  } else if (op == "stream") {
    guarded("transcription-failed", [&] { handleStreamOpen(request, id); });
  } else if (op == "chunk") {
    handleChunk(request);
  } else if (op == "end") {
    handleEnd(request);
  } else if (op == "cancel") {
    handleCancel(request);
  } else if (op == "warm") {
    guarded("transcription-failed", [&] { handleWarm(request, id); });
  } else {
    sink_.error(id, "unknown-op", {{"op", op}});
  }
  return Next::kContinue;
}

// One thread reads requests into a queue, a second dispatches them one at a time, and the calling
// thread waits for the end of input. This function never returns: both ways out are std::_Exit.
void runProcess(std::shared_ptr<SpeechBackend> backend, const Clock& clock) {
  // A host that stops reading loses the lines; it must not end the helper.
  std::signal(SIGPIPE, SIG_IGN);
  // Lives until the process exits: tasks may still be running then.
  static StdoutSink sink;
  // Never deleted, like the queue below, so the detached threads can use both until the process
  // ends. The destructor, with its wait for tasks, does not run here.
  auto* helper = new SpeechHelper(backend, clock, sink, helper_io::macosVersion);
  // Written before the reader starts, so it comes ahead of any reply.
  helper_io::emitLine(helper->readyLine());

  auto* requests = new helper_io::BlockingQueue<json>;
  std::thread reader([requests] {
    helper_io::readRequests([requests](json request) { requests->push(std::move(request)); },
                            [requests] { requests->finish(); });
  });
  reader.detach();
  // The detached task may hold a reference to this local because the function does not return
  // before the signal.
  helper_io::Semaphore end(0);
  std::thread task([helper, requests, &end] {
    while (std::optional<json> request = requests->pop()) {
      // Runs no destructors or exit handlers: background tasks still at work are cut off, not
      // waited for. The same holds at the end of input below.
      if (helper->dispatch(*request) == SpeechHelper::Next::kExit) std::_Exit(0);
    }
    end.signal();
  });
  task.detach();
  end.wait();
  std::_Exit(0);
}

}  // namespace qv_speech
