/*
 * Turns the results queued in a module's sequence into callbacks on a background thread, and
 * formats their times for the debug output. The thread starts in the constructor and loops until
 * the sequence ends or fails or the collector is cancelled; it then publishes done_ and error_,
 * which await() waits for. Two locks split the work: callbackMutex_ orders callbacks against
 * cancel(), stateMutex_ guards the outcome.
 */
#include "qv-speech/result-collector.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "helper-io/lines.h"

namespace qv_speech {

// Shortest digits that read back as the same double, laid out as the debug lines print
// seconds: plain decimals with at least one fractional digit ("10.0", "0.0001",
// "123456.789") from 1e-4 up to 2^53, exponent form ("1e-05", "1.5e+20") outside.
std::string secondsText(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char text[40];
  // Tries one significant digit, then two, up to 17, which is enough for any finite double to read
  // back. 0.25 first gives "2e-01", which reads back as 0.2, then "2.5e-01", which matches.
  for (int precision = 0; precision <= 16; ++precision) {
    std::snprintf(text, sizeof text, "%.*e", precision, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  const std::string scientific = text;  // "-d.ddde+XX"
  const std::size_t e = scientific.find('e');
  const bool negative = scientific[0] == '-';
  std::string digits;
  for (std::size_t i = negative ? 1 : 0; i < e; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  const double magnitude = std::fabs(value);
  if (magnitude < 1e-4 || magnitude > 9007199254740992.0) {
    std::string out = negative ? "-" : "";
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    return out + tail;
  }
  std::string whole, fraction;
  if (exponent < 0) {
    whole = "0";
    fraction = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    // exponent + 1 digits belong before the point: 123456.789 has exponent 5, so six of its nine
    // digits are the whole part. 10.0 has the single digit "1" and point 2, so one zero is padded
    // on.
    const std::size_t point = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= point) {
      whole = digits + std::string(point - digits.size(), '0');
    } else {
      whole = digits.substr(0, point);
      fraction = digits.substr(point);
    }
  }
  if (fraction.empty()) fraction = "0";
  return (negative ? "-" : "") + whole + "." + fraction;
}

// label_ reads module_, not the moved-from parameter; this relies on module_ being declared first.
// The thread starts in the body, once the other members exist.
ResultCollector::ResultCollector(ModulePtr module, Callback callback)
    : module_(std::move(module)),
      callback_(std::move(callback)),
      label_(module_->kind() == ModuleKind::kSpeechTranscriber ? "transcriber final=" : "dictation final=") {
  thread_ = std::thread([this] { run(); });
}

ResultCollector::~ResultCollector() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void ResultCollector::run() {
  std::string error;
  try {
    while (std::optional<ModuleResult> result = module_->results().next()) {
      // Recognised text never goes to the debug output: only its length does.
      helper_io::debugLog(label_ + (result->isFinal ? "true" : "false") + " range=" + secondsText(result->start) + ".." +
                          secondsText(result->end) + " fin=" + secondsText(result->finalizationTime) +
                          " chars=" + std::to_string(result->text.size()));
      const Piece piece{result->text, result->start, result->end, result->isFinal};
      // Checking cancelled_ under the same lock as the callback makes cancel() either wait for a
      // running callback or prevent the next one.
      std::lock_guard<std::mutex> hold(callbackMutex_);
      if (cancelled_) break;
      callback_(piece);
    }
  } catch (const std::exception& failure) {
    error = errorDetail(failure);
  }
  // Reached after a normal end, an error and a cancellation alike, so a waiting await() is
  // released in each case.
  std::lock_guard<std::mutex> hold(stateMutex_);
  done_ = true;
  error_ = error;
  doneChanged_.notify_all();
}

// Must not be called from the callback, whose thread already holds the non-recursive
// callbackMutex_.
void ResultCollector::cancel() {
  {
    std::lock_guard<std::mutex> hold(callbackMutex_);
    cancelled_ = true;
  }
  // Wakes the thread if it still waits for results: their end is not awaited any more.
  module_->results().end();
}

// Waits twice: up to timeoutMs for the producer to end the sequence, then without limit for the
// thread to work through what is queued.
void ResultCollector::await(const Clock& clock, double timeoutMs) {
  if (!module_->results().waitForEnd(clock, timeoutMs)) {
    throw HelperError("the speech analyzer did not report the end of its results");
  }
  std::unique_lock<std::mutex> hold(stateMutex_);
  doneChanged_.wait(hold, [this] { return done_; });
  if (!error_.empty()) throw HelperError(error_);
}

std::unique_ptr<ResultCollector> startResultCollector(const ModulePtr& module, ResultCollector::Callback callback) {
  return std::make_unique<ResultCollector>(module, std::move(callback));
}

}  // namespace qv_speech
