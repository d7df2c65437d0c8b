// qv-speech: transcription through the speech analyzer, in JSON lines on standard input
// and output, on PocketSphinx. It takes no arguments; QV_SPEECH_DEBUG (any value) turns
// on the debug lines, and QV_SPEECH_MODEL_DIR names the PocketSphinx model folder
// (default /usr/share/pocketsphinx/model/en-us).
#include <cstdlib>

#include "helper-io/lines.h"
#include "protocol/standard-output.h"
#include "qv-speech/dispatcher.h"
#include "qv-speech/pocketsphinx-backend.h"

int main() {
  protocol::claim_standard_output();
  helper_io::configure({qv_speech::kHelperName, "QV_SPEECH_DEBUG"});
  const char* dir = std::getenv("QV_SPEECH_MODEL_DIR");
  const qv_speech::SystemClock clock;
  qv_speech::runProcess(
      qv_speech::makePocketSphinxBackend(dir && *dir ? dir : qv_speech::kDefaultPocketSphinxModelDir,
                                         helper_io::debugEnabled()),
      clock);
}
