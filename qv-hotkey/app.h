// qv-hotkey's process: start-up, the request reader, the main loop and the end.
#pragma once

namespace qv_hotkey {

// Runs the helper and ends the process with its exit status; returns only with 1 when
// the test platform's control socket cannot be reached.
int runHelper();

}  // namespace qv_hotkey
