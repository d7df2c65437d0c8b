// qv-tap-test-double: qv-tap on the WAV-fed capture double of fake-capture.h, for the
// tests that talk to the helper through its pipes:
//
//   qv-tap-test-double <file.wav> [faults]
//
// Each "start" plays the file as fake-capture.h tells; `faults` is its comma-separated
// list of settings and faults. Everything else is qv-tap's own: the lines, QV_TAP_DEBUG
// and the exit statuses. A file that cannot be read or an unknown fault ends it with
// status 64 before the ready line, with the reason on standard error.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "helper-io/lines.h"
#include "protocol/standard-output.h"
#include "qv-tap/dispatcher.h"
#include "tests/qv-tap/doubles/fake-capture.h"

int main(int argc, char** argv) {
  using namespace qv_tap;
  protocol::claim_standard_output();
  helper_io::configure({kHelperName, "QV_TAP_DEBUG"});
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: qv-tap-test-double <file.wav> [faults]\n");
    return 64;
  }
  std::string error;
  FakeSettings settings;
  if (argc == 3 && !parseFakeFaults(argv[2], settings, error)) {
    std::fprintf(stderr, "qv-tap: %s\n", error.c_str());
    return 64;
  }
  std::optional<helper_io::AudioBuffer> audio;
  if (!readWav(argv[1], audio, error)) {
    std::fprintf(stderr, "qv-tap: %s\n", error.c_str());
    return 64;
  }
  auto backend = std::make_unique<FakeCapture>(settings, *audio);
  const int status = serve(*backend);
  // As qv-tap: release the capture layer, then end without waiting for the reader.
  backend.reset();
  ::_exit(status);
}
