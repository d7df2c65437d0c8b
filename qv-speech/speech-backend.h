// The backends of the analyzer layer.
//
// - PocketSphinx (the default): recognises US English with the Debian pocketsphinx-en-us
//   model; en-US is installed when its model folder is present, every other locale is
//   unsupported; nothing is ever downloaded.
// - Scripted (tests): when QV_SPEECH_SCRIPT names a JSON file, everything the analyzer
//   layer reports comes from that script (see scripted-backend.h).
#pragma once

#include <memory>
#include <string>

#include "qv-speech/clock.h"
#include "qv-speech/speech-services.h"

namespace qv_speech {

class SpeechBackend {
 public:
  virtual ~SpeechBackend() = default;
  virtual AssetInventory& assets() = 0;
  // The recognizer of a new analyzer for `modules`.
  virtual std::unique_ptr<Recognizer> makeRecognizer(const ModuleList& modules) = 0;
};

// The scripted backend when QV_SPEECH_SCRIPT is set, else PocketSphinx (its model folder
// from QV_SPEECH_MODEL_DIR, default /usr/share/pocketsphinx/model/en-us). Throws
// HelperError when the script cannot be read.
std::shared_ptr<SpeechBackend> backendFromEnvironment(const Clock& clock, bool engineLog);

}  // namespace qv_speech
