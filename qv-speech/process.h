// qv-speech's process: start-up, the reader thread, the request task and the exit.
#pragma once

namespace qv_speech {

// Runs the helper on standard input and output; never returns (the process exits with
// status 0 at end of input or after "shutdown", 1 when the test script cannot be read).
[[noreturn]] void runProcess();

}  // namespace qv_speech
