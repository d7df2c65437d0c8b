// Shared helpers of the transcriber and transcript tests: options without a speech model, a
// scripted speaker diarizer and the factory guard that installs it, and speaker turns.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/speaker-diarizer.h"
#include "core/transcriber.h"

namespace transcriber_test {

// Transcriber options that load no speech model (model source SOTTO_MODEL_SOURCE_NONE).
inline TranscriberOptions no_model_options() {
  TranscriberOptions options;
  options.model_source = SOTTO_MODEL_SOURCE_NONE;
  return options;
}

// A diarizer that reports scripted turns and records how it was called.
class FakeDiarizer : public SpeakerDiarizer {
 public:
  struct Calls {
    int count = 0;
    const float* samples = nullptr;
    uint64_t sample_count = 0;
    int32_t sample_rate = 0;
    SpeakerDiarizerOptions options;
  };

  FakeDiarizer(const SpeakerDiarizerOptions& options, std::vector<SpeakerTurn> turns, Calls* calls, bool fail)
      : SpeakerDiarizer(options, NoModelCheck{}), turns_(std::move(turns)), calls_(calls), fail_(fail) {
    calls_->options = options;
  }

 protected:
  std::vector<SpeakerTurn> run_diarization(const float* samples, uint64_t count,
                                           int32_t sample_rate) override {
    ++calls_->count;
    calls_->samples = samples;
    calls_->sample_count = count;
    calls_->sample_rate = sample_rate;
    if (fail_) throw std::runtime_error("scripted failure");
    return turns_;
  }

 private:
  std::vector<SpeakerTurn> turns_;
  Calls* calls_;
  bool fail_;
};

// Installs a diarizer factory for the life of the guard.
class DiarizerFactoryGuard {
 public:
  explicit DiarizerFactoryGuard(SpeakerDiarizer::Factory factory)
      : previous_(SpeakerDiarizer::set_factory(std::move(factory))) {}
  ~DiarizerFactoryGuard() { SpeakerDiarizer::set_factory(previous_); }

 private:
  SpeakerDiarizer::Factory previous_;
};

inline SpeakerTurn turn(float start, float duration, uint64_t id, int32_t index = 0) {
  SpeakerTurn t;
  t.start = start;
  t.duration = duration;
  t.speaker_id = id;
  t.speaker_index = index;
  return t;
}

}  // namespace transcriber_test
