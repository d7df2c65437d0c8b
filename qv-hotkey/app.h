// qv-hotkey's process: start-up, the request reader, the main loop and the end.
#pragma once

namespace qv_hotkey {

// Runs the helper; returns the exit status.
int runHelper();

}  // namespace qv_hotkey
