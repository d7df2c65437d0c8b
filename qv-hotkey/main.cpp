// qv-hotkey: push-to-talk keys, microphone recording and text injection for the host,
// in JSON lines on standard input and output, on the X11 desktop and PulseAudio.
#include <unistd.h>

#include "helper-io/lines.h"
#include "protocol/standard-output.h"
#include "qv-hotkey/desktop-platform.h"
#include "qv-hotkey/dispatcher.h"
#include "qv-hotkey/main-loop.h"

int main() {
  protocol::claim_standard_output();
  helper_io::configure({qv_hotkey::kHelperName, "QV_HOTKEY_DEBUG"});
  qv_hotkey::PollLoop loop;
  const auto desktop = qv_hotkey::openDesktopPlatform(loop);
  qv_hotkey::Dispatcher dispatcher(desktop->platform());
  const int status = qv_hotkey::serve(dispatcher, loop);
  desktop->beforeExit();
  // The reader thread may still hand requests to the loop: the process ends here,
  // before anything it uses is torn down.
  ::_exit(status);
}
