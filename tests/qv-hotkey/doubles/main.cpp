// qv-hotkey-test-double: qv-hotkey on the doubles of test-platform.h and the test clock,
// for the tests that talk to the helper through its pipes:
//
//   qv-hotkey-test-double --control <socket> [--mic <wav>|none|error:<text>]
//                         [--permissions mic=3,accessibility=1,postEvent=1]
//
// It connects to the Unix socket <socket> at start and takes the commands of
// test-control.h from it. --mic is the microphone: a WAV file played in step with the
// test clock, none (no input, the default) or error:<text> (starting fails with <text>);
// --permissions sets the permission store before the first request. Everything else is
// qv-hotkey's own: the lines, QV_HOTKEY_DEBUG and the exit statuses.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "helper-io/lines.h"
#include "protocol/standard-output.h"
#include "qv-hotkey/dispatcher.h"
#include "tests/qv-hotkey/doubles/test-control.h"
#include "tests/qv-hotkey/doubles/test-loop.h"
#include "tests/qv-hotkey/doubles/test-platform.h"

int main(int argc, char** argv) {
  using namespace qv_hotkey;
  protocol::claim_standard_output();
  helper_io::configure({kHelperName, "QV_HOTKEY_DEBUG"});
  std::string control;
  std::string mic = "none";
  std::string permissions;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--control") {
      control = argv[++i];
    } else if (i + 1 < argc && arg == "--mic") {
      mic = argv[++i];
    } else if (i + 1 < argc && arg == "--permissions") {
      permissions = argv[++i];
    } else {
      control.clear();
      break;
    }
  }
  if (control.empty()) {
    std::fprintf(stderr,
                 "usage: qv-hotkey-test-double --control <socket> [--mic <wav>|none|error:<text>] "
                 "[--permissions mic=3,accessibility=1,postEvent=1]\n");
    return 64;
  }

  TestLoop loop;
  TestPlatform test(loop, mic);
  applyPermissionText(*test.permissions, permissions);
  Dispatcher dispatcher(test.platform);
  TestControl controlStream(loop, test, [&dispatcher] { dispatcher.flush(); });
  if (!controlStream.connect(control)) {
    helper_io::debugLog("cannot reach the test control socket");
    return 1;
  }
  const int status = serve(dispatcher, loop);
  // As qv-hotkey: the reader thread may still hand requests to the loop.
  ::_exit(status);
}
