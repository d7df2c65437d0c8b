#include "qv-speech/speech-services.h"

#include <utility>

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

void ResultSequence::fail(const std::string& error) {
  items_.push(Item{std::nullopt, error});
  items_.finish();
}

void ResultSequence::end() { items_.finish(); }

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
        feedError_ = error.what();
      }
      endResults(error.what());
      cancelled_.store(true, std::memory_order_release);
    }
  }
}

void SpeechAnalyzer::joinFeeder() {
  if (feeder_.joinable()) feeder_.join();
}

std::optional<double> SpeechAnalyzer::analyzeSequence(const AudioFile& file) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (begun_) throw HelperError("the analyzer has already started");
    begun_ = true;
  }
  recognizer_->begin();
  const ResultSink sink = [this](const ModuleResult& result) { emit(result); };
  const std::optional<AudioFormat> target = recognizer_->bestFormat();
  const AudioBuffer& source = file.buffer();
  if (!target || *target == source.format()) {
    recognizer_->feed(source, cancelled_, sink);
  } else {
    std::unique_ptr<helper_io::AudioConverter> converter = helper_io::AudioConverter::make(source.format(), *target);
    if (!converter) throw HelperError("no converter " + source.format().description() + " -> " + target->description());
    const std::optional<std::uint32_t> capacity =
        helper_io::convertedCapacity(source.frameLength(), source.format().sampleRate, target->sampleRate);
    std::optional<AudioBuffer> out;
    if (capacity && static_cast<double>(*capacity) <= target->sampleRate * kMaxConvertedSeconds) {
      out = AudioBuffer::make(*target, *capacity);
    }
    if (!out) throw HelperError("no output buffer");
    std::string error;
    if (!converter->convert(source, *out, helper_io::AudioConverter::InputEnd::kEndOfStream, error)) {
      throw HelperError(error.empty() ? "audio conversion failed" : error);
    }
    recognizer_->feed(*out, cancelled_, sink);
  }
  return static_cast<double>(file.length()) / file.sampleRate();
}

void SpeechAnalyzer::finalizeAndFinish(double /*throughSeconds*/) {
  try {
    recognizer_->finish([this](const ModuleResult& result) { emit(result); });
  } catch (const std::exception& error) {
    endResults(error.what());
    throw;
  }
  if (recognizer_->holdsResultsOpen()) return;
  endResults(recognizer_->resultsError());
}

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

void SpeechAnalyzer::cancelAndFinishNow() {
  cancelled_.store(true, std::memory_order_release);
  if (input_) input_->finish();
  joinFeeder();
  endResults("");
}

}  // namespace qv_speech
