// The real desktop: hot keys, the modifier monitor, the CLIPBOARD selection and the
// paste keystroke on the X display named by DISPLAY, and the microphone from the
// PulseAudio server's default source. Without a display every X service reports
// failure (hot keys and the monitor cannot be registered, nothing is posted, the
// permissions are not granted); without PulseAudio there is no input.
#pragma once

#include <memory>

#include "qv-hotkey/main-loop.h"
#include "qv-hotkey/platform.h"

namespace qv_hotkey {

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  virtual Platform& platform() = 0;
  // Last work before the process ends.
  virtual void beforeExit() = 0;
};

std::unique_ptr<DesktopPlatform> openDesktopPlatform(PollLoop& loop);

}  // namespace qv_hotkey
