// The small routines qv-speech's handlers share between the line protocol and the
// analyzer layer: status names, transcriber modules, result collectors, pcm16 payloads,
// audio conversion, transcript assembly and contextual words.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv-speech/speech-services.h"

namespace qv_speech {

using json = nlohmann::json;

// One recognised span of speech.
struct Piece {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  bool isFinal = false;
};

// "unsupported", "supported", "downloading", "installed" or "unknown".
std::string assetStatusName(AssetStatus status);

// "transcriber" (exactly) gives a speech transcriber, any other engine text a dictation
// transcriber.
ModulePtr makeTranscriberModule(const std::string& engine, const Locale& locale, bool volatileResults);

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

// The channel count of a request's pcm16 audio ("channels"): 1 when the key is absent or
// holds no number, a whole number as it is (2.0 is 2), and 0, which every format refuses
// ("bad pcm format"), for a number with a fraction.
std::int64_t channelCount(const json& request);

// A pcm16 payload (strict base64 of 16-bit little-endian samples, channels interleaved)
// as one buffer. Throws HelperError: "pcm16 is not base64", "bad pcm format",
// "pcm16 is empty".
AudioBuffer pcm16Buffer(const std::string& base64, double sampleRate, std::int64_t channels);

// `buffer` in `target`'s format, converted in one call (the same buffer when the formats
// are equal). Throws HelperError.
AudioBuffer convertBuffer(AudioBuffer buffer, const AudioFormat& target);

struct Transcript {
  std::string text;
  json segments = json::array();
};

// The reply text and segments from the final pieces, or from the volatile text when
// there are none.
Transcript assembleTranscript(const std::vector<Piece>& finals, const std::string& volatileText);

// The request's contextual words: "words" when it is a non-empty array of strings, else
// the pieces of "prompt" cut at commas and line feeds, else none.
std::vector<std::string> contextualWords(const json& request);

// Seconds as the result debug lines print them: the shortest digits that read back as
// the same double, "10.0", "0.25", "0.0001", and "1e-05" or "1e+16" outside 1e-4..2^53.
std::string secondsText(double value);

// x rounded to milliseconds, halves away from zero.
double roundMs(double seconds);

}  // namespace qv_speech
