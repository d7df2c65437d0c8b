// qv-speech-test-double: qv-speech on the scripted backend of scripted-backend.h, for the
// tests that talk to the helper through its pipes:
//
//   qv-speech-test-double <script.json>
//
// Everything the speech services report comes from the script; the rest is qv-speech's
// own: the lines, the wall clock, QV_SPEECH_DEBUG and the exit statuses. A script that
// cannot be read ends it with status 1 before the ready line (the reason is a debug line).
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "helper-io/lines.h"
#include "protocol/standard-output.h"
#include "qv-speech/dispatcher.h"
#include "tests/qv-speech/doubles/scripted-backend.h"

int main(int argc, char** argv) {
  using namespace qv_speech;
  protocol::claim_standard_output();
  helper_io::configure({kHelperName, "QV_SPEECH_DEBUG"});
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-speech-test-double <script.json>\n");
    return 64;
  }
  const SystemClock clock;
  std::shared_ptr<SpeechBackend> backend;
  try {
    backend = makeScriptedBackendFromFile(argv[1], clock);
  } catch (const std::exception& error) {
    helper_io::debugLog(error.what());
    return 1;
  }
  runProcess(backend, clock);
}
