#include "qv-hotkey/app.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "helper-io/lines.h"
#include "qv-hotkey/desktop-platform.h"
#include "qv-hotkey/dispatcher.h"
#include "qv-hotkey/main-loop.h"
#include "qv-hotkey/test-control.h"

namespace qv_hotkey {

int runHelper() {
  // A host that stopped reading makes writes fail; the process still ends only by
  // "shutdown" or the end of its input.
  ::signal(SIGPIPE, SIG_IGN);
  helper_io::configure({kHelperName, "QV_HOTKEY_DEBUG"});
  const char* controlPath = std::getenv("QV_HOTKEY_TEST_CONTROL");
  const bool testing = controlPath && *controlPath;

  PollLoop loop(testing);
  std::unique_ptr<TestPlatform> test;
  std::unique_ptr<TestControl> control;
  std::unique_ptr<DesktopPlatform> desktop;
  Platform* platform = nullptr;
  if (testing) {
    const char* mic = std::getenv("QV_HOTKEY_TEST_MIC");
    test = std::make_unique<TestPlatform>(loop, mic && *mic ? mic : "none");
    if (const char* perms = std::getenv("QV_HOTKEY_TEST_PERMISSIONS")) applyPermissionText(*test->permissions, perms);
    platform = &test->platform;
  } else {
    desktop = openDesktopPlatform(loop);
    platform = &desktop->platform();
  }

  Dispatcher helper(*platform);
  if (testing) {
    control = std::make_unique<TestControl>(loop, *test, [&helper] { helper.flush(); });
    if (!control->connect(controlPath)) {
      helper_io::debugLog("cannot reach the test control socket");
      return 1;
    }
  }

  helper_io::emitLine({{"helper", kHelperName}, {"ready", true}, {"version", kVersion}});
  // The reader ends with the process; it only hands requests to the main loop.
  std::thread([&loop, &helper] {
    helper_io::readRequests(
        [&loop, &helper](helper_io::json request) {
          loop.post([&helper, request = std::move(request)] { helper.dispatchRequest(request); });
        },
        [&loop, &helper] { loop.post([&helper] { helper.endOfInput(); }); });
  }).detach();
  const int status = loop.run();
  helper.flush();
  if (desktop) desktop->beforeExit();
  // The reader thread may still hand requests to the loop: the process ends here,
  // before anything it uses is torn down.
  ::_exit(status);
}

}  // namespace qv_hotkey
