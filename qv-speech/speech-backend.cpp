/*
 * Picks the speech backend from the environment: a scripted one if QV_SPEECH_SCRIPT is set, even
 * to an empty value, else PocketSphinx, where an empty QV_SPEECH_MODEL_DIR counts as unset.
 */
#include "qv-speech/speech-backend.h"

#include <cstdlib>

#include "qv-speech/pocketsphinx-backend.h"
#include "qv-speech/scripted-backend.h"

namespace qv_speech {

std::shared_ptr<SpeechBackend> backendFromEnvironment(const Clock& clock, bool engineLog) {
  if (const char* script = std::getenv("QV_SPEECH_SCRIPT")) return makeScriptedBackendFromFile(script, clock);
  const char* dir = std::getenv("QV_SPEECH_MODEL_DIR");
  return makePocketSphinxBackend(dir && *dir ? dir : kDefaultPocketSphinxModelDir, engineLog);
}

}  // namespace qv_speech
