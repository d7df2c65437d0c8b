/*
 * Feeds audio from a stream or a file to one recognizer and fans its results out to the modules'
 * result queues. An analyzer is begun once, either by start(), whose thread runs feedLoop(), or by
 * analyzeSequence(), which works on the caller's thread; a finalize call then collects the last
 * results and closes the queues. cancelled_ is the stop signal shared by both paths, and
 * endResults() closes the queues at most once, whichever of finishing, failing or cancelling comes
 * first.
 */
#include "qv-speech/speech-services.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "helper-io/audio-converter.h"

namespace qv_speech {

std::string Locale::bcp47() const {
  std::string tag = identifier;
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  return tag;
}

std::optional<ModuleResult> ResultSequence::next() {
  std::optional<Item> item = items_.pop();
  if (!item) return std::nullopt;
  if (!item->result) throw HelperError(item->error);
  return std::move(item->result);
}

bool ResultSequence::deliver(const ModuleResult& result) { return items_.push(Item{result, {}}); }

// The error is queued before finish(), because a finished queue takes no more items; the consumer
// therefore still gets the earlier results first. ended_ comes last, so waitForEnd() reports the
// end when the error is already in place.
void ResultSequence::fail(const std::string& error) {
  items_.push(Item{std::nullopt, error});
  items_.finish();
  ended_.cancel();
}

void ResultSequence::end() {
  items_.finish();
  ended_.cancel();
}

bool ResultSequence::waitForEnd(const Clock& clock, double ms) { return !clock.sleepFor(ms, ended_); }

SpeechAnalyzer::SpeechAnalyzer(ModuleList modules, std::unique_ptr<Recognizer> recognizer)
    : modules_(std::move(modules)), recognizer_(std::move(recognizer)) {}

SpeechAnalyzer::~SpeechAnalyzer() {
  cancelAndFinishNow();
}

void SpeechAnalyzer::setContext(const std::vector<std::string>& words) { recognizer_->setContext(words); }

std::optional<AudioFormat> SpeechAnalyzer::bestAvailableAudioFormat() { return recognizer_->bestFormat(); }

void SpeechAnalyzer::emit(const ModuleResult& result) {
  for (const ModulePtr& module : modules_) {
    if (result.isFinal || module->volatileResults()) module->results().deliver(result);
  }
}

// The first caller decides how the sequences end; later calls do nothing, so a cancel after a
// failure keeps the error.
void SpeechAnalyzer::endResults(const std::string& error) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_) return;
    ended_ = true;
  }
  for (const ModulePtr& module : modules_) {
    if (error.empty()) {
      module->results().end();
    } else {
      module->results().fail(error);
    }
  }
}

// begun_ is set before begin() runs, so an analyzer whose recognizer failed to start cannot be
// started again. input_ must be in place before the thread, which reads it without a lock.
void SpeechAnalyzer::start(std::shared_ptr<AnalyzerInputStream> input) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (begun_) throw HelperError("the analyzer has already started");
    begun_ = true;
  }
  recognizer_->begin();
  input_ = std::move(input);
  feeder_ = std::thread([this] { feedLoop(); });
}

void SpeechAnalyzer::feedLoop() {
  const ResultSink sink = [this](const ModuleResult& result) { emit(result); };
  while (std::optional<AudioBuffer> buffer = input_->next()) {
    if (cancelled_.load(std::memory_order_acquire)) continue;  // drain what is queued
    try {
      recognizer_->feed(*buffer, cancelled_, sink);
    } catch (const std::exception& error) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        feedError_ = errorDetail(error);
      }
      // Ends the results with the error right away, then sets cancelled_ so that the loop discards
      // further buffers instead of feeding a failed recognizer. The thread still runs until the
      // stream is finished.
      endResults(errorDetail(error));
      cancelled_.store(true, std::memory_order_release);
    }
  }
}

void SpeechAnalyzer::joinFeeder() {
  if (feeder_.joinable()) feeder_.join();
}

std::optional<double> SpeechAnalyzer::analyzeSequence(AudioFile& file) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (begun_) throw HelperError("the analyzer has already started");
    begun_ = true;
  }
  recognizer_->begin();
  const ResultSink sink = [this](const ModuleResult& result) { emit(result); };
  const AudioFormat& source = file.format();
  const std::optional<AudioFormat> target = recognizer_->bestFormat();
  std::unique_ptr<helper_io::AudioConverter> converter;
  std::uint64_t pieceFrames = std::max<std::uint64_t>(1, kFilePieceBytes / source.bytesPerFrame());
  if (target && *target != source) {
    converter = helper_io::AudioConverter::make(source, *target);
    if (!converter) throw HelperError("no converter " + source.description() + " -> " + target->description());
    // Refused from the header, before anything is read.
    const std::optional<std::uint32_t> whole =
        helper_io::convertedCapacity(file.length(), source.sampleRate, target->sampleRate);
    // At a 16 kHz target the limit is 14400 s * 16000 = 230,400,000 frames.
    if (!whole || static_cast<double>(*whole) > target->sampleRate * kMaxConvertedSeconds) {
      throw HelperError("no output buffer");
    }
    // A piece converts to at most about as many bytes as it holds.
    const double outFrames = static_cast<double>(kFilePieceBytes / target->bytesPerFrame());
    // Shrinks the piece when conversion raises the data rate. From 8 kHz to 16 kHz, both 16-bit
    // mono, 65536 bytes are 32768 frames on either side, so the piece drops to 32768 * 8000 /
    // 16000 = 16384 source frames. The floor of one frame keeps the loop moving.
    pieceFrames = std::min<std::uint64_t>(
        pieceFrames, std::max(1.0, std::floor(outFrames * source.sampleRate / target->sampleRate)));
  }
  std::optional<AudioBuffer> piece = AudioBuffer::make(source, static_cast<std::uint32_t>(pieceFrames));
  std::optional<AudioBuffer> converted;
  if (converter) {
    // Room for the input a conversion may keep back for the next piece, too.
    const std::optional<std::uint32_t> room =
        helper_io::convertedCapacity(2 * pieceFrames, source.sampleRate, target->sampleRate);
    if (room) converted = AudioBuffer::make(*target, *room);
  }
  if (!piece || (converter && !converted)) throw HelperError("no output buffer");
  std::uint64_t left = file.length();
  for (;;) {
    const std::uint32_t frames = file.read(*piece);
    // A read of zero frames also ends the loop, so a file that holds less audio than its length
    // says cannot make it spin.
    const bool last = frames == 0 || frames >= left;
    left -= std::min<std::uint64_t>(left, frames);
    if (converter) {
      std::string error;
      // Input the converter kept back comes out with the last piece, so that piece must be marked
      // as the end of the stream.
      const auto end = last ? helper_io::AudioConverter::InputEnd::kEndOfStream
                            : helper_io::AudioConverter::InputEnd::kNoDataNow;
      if (!converter->convert(*piece, *converted, end, error)) {
        throw HelperError(error.empty() ? "audio conversion failed" : error);
      }
      if (converted->frameLength() > 0) recognizer_->feed(*converted, cancelled_, sink);
    } else if (frames > 0) {
      recognizer_->feed(*piece, cancelled_, sink);
    }
    if (last || cancelled_.load(std::memory_order_acquire)) break;
  }
  return static_cast<double>(file.length()) / file.sampleRate();
}

void SpeechAnalyzer::finalizeAndFinish(double /*throughSeconds*/) {
  try {
    recognizer_->finish([this](const ModuleResult& result) { emit(result); });
  } catch (const std::exception& error) {
    endResults(errorDetail(error));
    throw;
  }
  // The sequences then stay open until cancelAndFinishNow() or the destructor ends them.
  if (recognizer_->holdsResultsOpen()) return;
  endResults(recognizer_->resultsError());
}

// Blocks until the stream's owner has called finish(), as the feeding thread does not return
// before that. feedError_ is checked before cancelled_ because a failed feed sets both, and the
// recognizer's own message should win.
void SpeechAnalyzer::finalizeAndFinishThroughEndOfInput() {
  joinFeeder();
  std::string error;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    error = feedError_;
  }
  if (!error.empty()) throw HelperError(error);
  if (cancelled_.load(std::memory_order_acquire)) throw HelperError("the analysis was cancelled");
  finalizeAndFinish(0.0);
}

// The order matters: the flag makes the feeder skip queued audio, finish() wakes it if it is
// waiting for a buffer, and the join ensures it emits nothing more before the results are ended.
// May be called repeatedly, as the destructor does after an explicit cancel.
void SpeechAnalyzer::cancelAndFinishNow() {
  cancelled_.store(true, std::memory_order_release);
  if (input_) input_->finish();
  joinFeeder();
  endResults("");
}

}  // namespace qv_speech
