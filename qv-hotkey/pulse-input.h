// The microphone from the PulseAudio server's default source. Each input has its own
// threaded main loop, whose thread is the audio thread that runs the tap.
#pragma once

#include <string>

#include "qv-hotkey/platform.h"

namespace qv_hotkey {

class PulseAudioSystem : public AudioSystem {
 public:
  std::unique_ptr<AudioInput> makeInput() override;
};

// True when the server is reachable and has a default source to capture from.
bool pulseHasCaptureSource();

}  // namespace qv_hotkey
