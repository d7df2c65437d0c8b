// The results of a transcriber module as pieces of text, read on a thread of their own,
// and the seconds of their debug lines.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qv-speech/clock.h"
#include "qv-speech/speech-services.h"

namespace qv_speech {

// One recognised span of speech.
struct Piece {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  bool isFinal = false;
};

// Reads a module's results on a thread of its own and hands each one, as a Piece, to a
// callback, in order.
class ResultCollector {
 public:
  using Callback = std::function<void(const Piece&)>;
  ResultCollector(ModulePtr module, Callback callback);
  // Cancels and waits for the thread.
  ~ResultCollector();
  ResultCollector(const ResultCollector&) = delete;
  ResultCollector& operator=(const ResultCollector&) = delete;

  // No callback runs after cancel() has returned; the thread ends soon after.
  void cancel();
  // Waits for the end of the results and for the callbacks of every result before it;
  // throws the sequence's error, or a HelperError when the analyzer did not end the
  // sequence within `timeoutMs` on `clock`. Only the analyzer's silence counts: callbacks
  // that take long (their lines wait for a host that reads slowly) are waited for as
  // long as they take.
  void await(const Clock& clock, double timeoutMs);

 private:
  void run();

  ModulePtr module_;
  Callback callback_;
  std::string label_;
  std::mutex callbackMutex_;  // held while a callback runs; cancel() takes it
  bool cancelled_ = false;    // guarded by callbackMutex_
  std::mutex stateMutex_;
  std::condition_variable doneChanged_;
  bool done_ = false;
  std::string error_;
  std::thread thread_;
};

std::unique_ptr<ResultCollector> startResultCollector(const ModulePtr& module, ResultCollector::Callback callback);

// Seconds as the result debug lines print them: the shortest digits that read back as
// the same double, "10.0", "0.25", "0.0001", and "1e-05" or "1e+16" outside 1e-4..2^53.
std::string secondsText(double value);

}  // namespace qv_speech
