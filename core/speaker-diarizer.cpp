#include "core/speaker-diarizer.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "core/sotto-utils/debug-utils.h"

namespace {

void require_model(const SpeakerDiarizerModel& model, const char* what) {
  if (model.has_bytes() || !model.path.empty()) return;
  throw std::runtime_error(std::string("Speaker diarization needs the ") + what +
                           " model, which is no longer compiled into the library. Download the "
                           "diarization models and pass the directory holding them (see "
                           "docs/diarization-models.md).");
}

std::unique_ptr<SpeakerDiarizer> make_default_diarizer(const SpeakerDiarizerOptions& options) {
  return std::make_unique<SpeakerDiarizer>(options);
}

SpeakerDiarizer::Factory& current_factory() {
  static SpeakerDiarizer::Factory factory = make_default_diarizer;
  return factory;
}

}  // namespace

SpeakerDiarizer::SpeakerDiarizer(const SpeakerDiarizerOptions& opts) : options(opts) {
  require_model(options.segmentation_model, "segmentation");
  require_model(options.embedding_model, "speaker embedding");
  throw std::runtime_error(
      "Speaker diarization is not available in this build: the diarization engine has not "
      "been built yet. Load the transcriber without identify_speakers.");
}

SpeakerDiarizer::SpeakerDiarizer(const SpeakerDiarizerOptions& opts, NoModelCheck) : options(opts) {}

SpeakerDiarizer::~SpeakerDiarizer() = default;

std::vector<SpeakerTurn> SpeakerDiarizer::diarize(const float* samples, uint64_t count, int32_t sample_rate) {
  std::lock_guard<std::mutex> lock(diarize_mutex);
  try {
    return run_diarization(samples, count, sample_rate);
  } catch (const std::exception& e) {
    SOTTO_LOG("Speaker diarization failed: %s", e.what());
  } catch (...) {
    SOTTO_LOG("Speaker diarization failed: %s", "unknown error");
  }
  return {};
}

std::vector<SpeakerTurn> SpeakerDiarizer::run_diarization(const float*, uint64_t, int32_t) {
  throw std::runtime_error("the diarization engine is not available in this build");
}

std::unique_ptr<SpeakerDiarizer> SpeakerDiarizer::create(const SpeakerDiarizerOptions& opts) {
  return current_factory()(opts);
}

SpeakerDiarizer::Factory SpeakerDiarizer::set_factory(Factory factory) {
  Factory previous = std::move(current_factory());
  current_factory() = factory ? std::move(factory) : Factory(make_default_diarizer);
  return previous;
}
