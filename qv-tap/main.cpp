// qv-tap: captures the audio the machine plays and streams it to the host as 16 kHz
// mono 16-bit "chunk" events, in JSON lines on standard input and output, on PulseAudio.
#include <unistd.h>

#include <memory>

#include "helper-io/lines.h"
#include "protocol/standard-output.h"
#include "qv-tap/capture.h"
#include "qv-tap/dispatcher.h"

int main() {
  protocol::claim_standard_output();
  helper_io::configure({qv_tap::kHelperName, "QV_TAP_DEBUG"});
  std::unique_ptr<qv_tap::CaptureBackend> backend = qv_tap::makePulseBackend();
  const int status = qv_tap::serve(*backend);
  // Release the capture layer, then end without waiting for the reader.
  backend.reset();
  ::_exit(status);
}
