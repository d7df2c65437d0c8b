/*
 * Serves the diarization tests a ready engine and one recorded conversation with its labelled
 * turns. The engine, the audio and the turns are function-local statics, so each is built on first
 * use and then shared by reference within the test program. All of their files lie under the
 * diarization folder of the test models directory.
 */
#include "tests/diarization/engine-fixture.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/audio.h"

namespace diartest {

std::string model_path(const std::string& name) {
  return std::string(QV_TEST_MODELS_DIR) + "/diarization/" + name + ".ort";
}

diarization::ModelSources stand_in_sources() {
  diarization::ModelSources sources;
  sources.segmentation.path = model_path("segmentation");
  sources.embedding.path = model_path("embedding");
  return sources;
}

diarization::DiarizationEngine& shared_engine() {
  static diarization::DiarizationEngine engine(stand_in_sources());
  return engine;
}

const std::vector<float>& two_voices() {
  static const std::vector<float> audio =
      qvtest::read_wav_mono16(std::string(QV_TEST_MODELS_DIR) + "/diarization/two_voices.wav");
  return audio;
}

const std::vector<VoiceTurn>& two_voice_turns() {
  static const std::vector<VoiceTurn> turns = [] {
    // A file that can't be opened makes the parse throw, and a static whose initialiser throws
    // stays uninitialised, so the next call tries again.
    std::ifstream in(std::string(QV_TEST_MODELS_DIR) + "/diarization/two_voices.json");
    const nlohmann::json doc = nlohmann::json::parse(in);
    std::vector<VoiceTurn> out;
    for (const auto& t : doc.at("turns")) {
      out.push_back({t.at("voice").get<std::string>(), t.at("start").get<double>(), t.at("end").get<double>()});
    }
    return out;
  }();
  return turns;
}

}  // namespace diartest
