// The speech-analyzer layer qv-speech stands on: transcriber modules with their result
// sequences, an analyzer that takes audio from an input stream or a file, and the asset
// inventory of the locales. The generic parts (streams, result fan-out, the analyzer's
// feeding thread) live here; a backend supplies the recognizer and the inventory
// (speech-backend.h).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helper-io/audio.h"
#include "helper-io/concurrency.h"
#include "qv-speech/audio-file.h"
#include "qv-speech/clock.h"
#include "qv-speech/helper-error.h"

namespace qv_speech {

using helper_io::AudioBuffer;
using helper_io::AudioFormat;

// The longest audio converted in one piece: four hours at the target rate. Longer output
// (a payload or file whose rate is far below the target's) is refused before allocating.
constexpr double kMaxConvertedSeconds = 4 * 3600.0;

// An audio file is read and converted in pieces of about this many bytes.
constexpr std::size_t kFilePieceBytes = 1 << 16;

// Ordered from least to most available; kUnknown is none of them.
enum class AssetStatus { kUnsupported = 0, kSupported = 1, kDownloading = 2, kInstalled = 3, kUnknown = 100 };

// A locale named by its identifier as given ("en_US").
struct Locale {
  std::string identifier;
  // The BCP 47 form: "_" becomes "-" ("en_US" and "en-US" give "en-US").
  std::string bcp47() const;
  bool sameLanguageTag(const Locale& other) const { return bcp47() == other.bcp47(); }
};

enum class ModuleKind { kSpeechTranscriber, kDictationTranscriber };

// One result of a module.
struct ModuleResult {
  std::string text;
  double start = 0.0;             // seconds from the start of the audio
  double end = 0.0;               // start plus duration
  bool isFinal = false;
  double finalizationTime = 0.0;  // audio up to here will not change any more
};

// The sequence of a module's results: results in order, then its end or an error.
class ResultSequence {
 public:
  // The next result, waiting for one; nullopt at the end. Throws HelperError when the
  // sequence failed.
  std::optional<ModuleResult> next();

  // Producer side (the analyzer). False once the sequence has ended.
  bool deliver(const ModuleResult& result);
  void fail(const std::string& error);
  void end();

  // Waits until the producer has ended the sequence (its end or its error is queued,
  // whether or not the consumer has reached it), at most `ms` on `clock`. False when the
  // time ran out first.
  bool waitForEnd(const Clock& clock, double ms);

 private:
  struct Item {
    std::optional<ModuleResult> result;
    std::string error;
  };
  helper_io::BlockingQueue<Item> items_;
  CancelToken ended_;  // cancelled once the producer has ended the sequence
};

// A transcriber module: which recogniser, for which locale, with or without volatile
// results. Dictation modules also carry the short-form hint and punctuation.
class TranscriberModule {
 public:
  TranscriberModule(ModuleKind kind, Locale locale, bool volatileResults)
      : kind_(kind), locale_(std::move(locale)), volatileResults_(volatileResults) {}

  ModuleKind kind() const { return kind_; }
  const Locale& locale() const { return locale_; }
  bool volatileResults() const { return volatileResults_; }
  bool shortFormHint() const { return kind_ == ModuleKind::kDictationTranscriber; }
  bool punctuation() const { return kind_ == ModuleKind::kDictationTranscriber; }
  bool audioTimeRange() const { return true; }

  ResultSequence& results() { return results_; }

 private:
  ModuleKind kind_;
  Locale locale_;
  bool volatileResults_;
  ResultSequence results_;
};

using ModulePtr = std::shared_ptr<TranscriberModule>;
using ModuleList = std::vector<ModulePtr>;

// The analyzer's input: buffers in the analyzer's format, unbounded.
class AnalyzerInputStream {
 public:
  // False (and the buffer is dropped) once the stream is finished.
  bool yield(AudioBuffer buffer) { return buffers_.push(std::move(buffer)); }
  void finish() { buffers_.finish(); }
  // Consumer side: the next buffer, nullopt after the end.
  std::optional<AudioBuffer> next() { return buffers_.pop(); }

 private:
  helper_io::BlockingQueue<AudioBuffer> buffers_;
};

// Receives the recognizer's results.
using ResultSink = std::function<void(const ModuleResult&)>;

// The recognition engine behind one analyzer (a backend makes one per analyzer). Its
// calls come from one thread at a time.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Contextual words; throws HelperError when they are refused.
  virtual void setContext(const std::vector<std::string>& words) = 0;
  // The format the recognizer works in, or none when it takes any.
  virtual std::optional<AudioFormat> bestFormat() = 0;
  // Called once before the first audio; throws when the recognizer cannot start.
  virtual void begin() = 0;
  // Recognises more audio; `cancelled` may turn true meanwhile (stop early then).
  virtual void feed(const AudioBuffer& buffer, const std::atomic<bool>& cancelled, const ResultSink& sink) = 0;
  // No more audio: reports what is left as final results. Throws on failure.
  virtual void finish(const ResultSink& sink) = 0;
  // A test recognizer may make the results end with an error after finishing, or keep
  // them open (a backend that never reports their end).
  virtual std::string resultsError() const { return {}; }
  virtual bool holdsResultsOpen() const { return false; }
};

// The analyzer: runs one recognizer for a list of modules and hands each module its
// results (volatile results only to modules that asked for them).
class SpeechAnalyzer {
 public:
  SpeechAnalyzer(ModuleList modules, std::unique_ptr<Recognizer> recognizer);
  // Cancels whatever still runs and ends the modules' results.
  ~SpeechAnalyzer();
  SpeechAnalyzer(const SpeechAnalyzer&) = delete;
  SpeechAnalyzer& operator=(const SpeechAnalyzer&) = delete;

  void setContext(const std::vector<std::string>& words);
  std::optional<AudioFormat> bestAvailableAudioFormat();

  // Starts analysing the stream on a thread of its own. Throws when the recognizer
  // cannot start.
  void start(std::shared_ptr<AnalyzerInputStream> input);
  // Analyses a whole file, read and converted to the recognizer's format in pieces, and
  // returns the time of its last sample. Throws on failure.
  std::optional<double> analyzeSequence(AudioFile& file);
  // Ends the analysis after a file: reports the last results and ends the modules'
  // results. Throws on failure (the results then end with the error).
  void finalizeAndFinish(double throughSeconds);
  // Waits until the input stream (finished by its owner) is used up, then as above.
  void finalizeAndFinishThroughEndOfInput();
  // Stops at once: the rest of the input is dropped, the modules' results end.
  void cancelAndFinishNow();

 private:
  void emit(const ModuleResult& result);
  void endResults(const std::string& error);
  void feedLoop();
  void joinFeeder();

  ModuleList modules_;
  std::unique_ptr<Recognizer> recognizer_;
  std::shared_ptr<AnalyzerInputStream> input_;
  std::atomic<bool> cancelled_{false};
  std::thread feeder_;
  std::mutex mutex_;  // guards the fields below
  std::string feedError_;
  bool begun_ = false;
  bool ended_ = false;
};

// A running installation of assets.
class InstallationRequest {
 public:
  virtual ~InstallationRequest() = default;
  // Fraction completed, 0 to 1; read from any thread.
  virtual double fractionCompleted() const = 0;
  // Downloads and installs; returns when done, throws HelperError on failure.
  virtual void downloadAndInstall() = 0;
};

// The assets of the locales.
class AssetInventory {
 public:
  virtual ~AssetInventory() = default;
  // The lesser status of the modules' assets (kInstalled for an empty list).
  virtual AssetStatus status(const ModuleList& modules) = 0;
  virtual std::vector<Locale> reservedLocales() = 0;
  // Reserves the locale; throws HelperError on failure.
  virtual bool reserve(const Locale& locale) = 0;
  // A request that installs the assets of every module, or nullptr when there is
  // nothing to install. Throws HelperError on failure.
  virtual std::unique_ptr<InstallationRequest> installationRequest(const ModuleList& modules) = 0;
  // The dictation transcriber's installed and supported locales.
  virtual std::vector<Locale> installedLocales() = 0;
  virtual std::vector<Locale> supportedLocales() = 0;
};

}  // namespace qv_speech
