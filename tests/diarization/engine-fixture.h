// Diarization engines over the stand-in models that the test-model kit
// generates, and the two-voice recording with its true turns.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "diarization/engine.h"

namespace diartest {

std::string model_path(const std::string& name);  // <test models>/diarization/<name>.ort
diarization::ModelSources stand_in_sources();

// One engine over the stand-in models, built once and shared by the tests
// (tests that change its discovered sizes restore them).
diarization::DiarizationEngine& shared_engine();

struct VoiceTurn {
  std::string voice;  // "low" or "high"
  double start = 0.0;
  double end = 0.0;
};

// The two-voice recording at 16 kHz and its true turns.
const std::vector<float>& two_voices();
const std::vector<VoiceTurn>& two_voice_turns();

}  // namespace diartest
