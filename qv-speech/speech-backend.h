// A backend of the analyzer layer: the asset inventory and the recognizers behind it.
// The program runs on PocketSphinx (pocketsphinx-backend.h); its tests hand it a
// scripted one.
#pragma once

#include <memory>

#include "qv-speech/speech-services.h"

namespace qv_speech {

class SpeechBackend {
 public:
  virtual ~SpeechBackend() = default;
  virtual AssetInventory& assets() = 0;
  // The recognizer of a new analyzer for `modules`.
  virtual std::unique_ptr<Recognizer> makeRecognizer(const ModuleList& modules) = 0;
};

}  // namespace qv_speech
