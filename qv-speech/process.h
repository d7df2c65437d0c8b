// qv-speech's process: the ready line, the reader thread, the request task and the exit.
#pragma once

#include <memory>

#include "qv-speech/clock.h"
#include "qv-speech/speech-backend.h"

namespace qv_speech {

// Serves the host on standard input and output with `backend` and `clock`; never returns
// (the process exits with status 0 at end of input or after "shutdown"). Call
// helper_io::configure first.
[[noreturn]] void runProcess(std::shared_ptr<SpeechBackend> backend, const Clock& clock);

}  // namespace qv_speech
