// The real backend: CMU PocketSphinx with the US English model of the Debian package
// pocketsphinx-en-us.
//
// Every analyzer takes a decoder of its own from a pool (loading the model takes most of a
// second, so decoders are kept for the next request) and resets it: a new stream, and the
// live cepstral-mean normalisation set back to the prior below, so a request never
// depends on what came before it. Audio is taken as 16 kHz mono 16-bit samples in steps
// of 10 ms; an utterance ends where the decoder's own voice-activity detection reports
// the end of speech. Volatile results come from the partial hypothesis while speech goes
// on (when its text changes), final results with the times of the first and last word
// from the segment list at each utterance end and at finalisation.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "qv-speech/speech-backend.h"

namespace qv_speech {

constexpr const char* kDefaultPocketSphinxModelDir = "/usr/share/pocketsphinx/model/en-us";

// Samples per decoding step (one 10 ms frame at 16 kHz).
constexpr std::size_t kPocketSphinxStep = 160;

// Prior of the live cepstral-mean normalisation: the mean cepstrum of read speech at a
// normal recording level (measured on the pocketsphinx test recordings). The model's own
// default (41, ...) is far below ordinary recordings, so the first utterance of every
// request would be decoded against a wrong mean.
constexpr std::array<float, 13> kCepstralMeanPrior = {53.2f, 6.4f, -4.6f, 21.6f, -16.9f, 7.5f, -8.2f,
                                                      -7.4f, 3.4f,  -3.8f, 4.0f,  -3.1f, 0.4f};

// The model files inside a model folder.
struct PocketSphinxModel {
  std::string dir;
  std::string acousticModel() const { return dir + "/en-us"; }
  std::string languageModel() const { return dir + "/en-us.lm.bin"; }
  std::string dictionary() const { return dir + "/cmudict-en-us.dict"; }
  // All three are there.
  bool present() const;
};

std::shared_ptr<SpeechBackend> makePocketSphinxBackend(const std::string& modelDir, bool engineLog);

}  // namespace qv_speech
