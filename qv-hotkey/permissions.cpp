/*
 * Turns the permission services into reply values and, for the microphone request, into a reply
 * line of its own. requestMic() lets the system's callback race a timer on the main loop; the
 * shared request records that one of them has answered. The status in the reply is read at that
 * moment, not taken from the callback's argument.
 */
#include "qv-hotkey/permissions.h"

#include <memory>
#include <optional>

#include "helper-io/lines.h"

namespace qv_hotkey {

using helper_io::json;

std::string micStatusName(Permissions& permissions) {
  switch (permissions.micStatus()) {
    case kMicNotDetermined: return "notDetermined";
    case kMicRestricted: return "restricted";
    case kMicDenied: return "denied";
    case kMicAuthorized: return "authorized";
    default: return "unknown";
  }
}

json permissionsReport(Permissions& permissions) {
  return {{"mic", micStatusName(permissions)},
          {"accessibility", permissions.accessibilityTrusted(false)},
          {"postEvent", permissions.preflightPostEvent()}};
}

void requestMic(Permissions& permissions, MainLoop& loop, const json& id) {
  struct Request {
    json id;
    bool answered = false;
    std::optional<TimerId> timer;
  };
  auto request = std::make_shared<Request>();
  request->id = id;
  // The system may never call back, so its callback holds a weak reference and the timer's block
  // keeps the request alive.
  std::weak_ptr<Request> weak = request;
  // Both ends answer at most once: the system's callback, or the wait running out.
  Permissions* system = &permissions;
  MainLoop* main = &loop;
  auto answer = [system, main](const std::shared_ptr<Request>& r) {
    if (r->answered) return;
    r->answered = true;
    if (r->timer) main->cancel(*r->timer);
    helper_io::emitLine({{"id", r->id}, {"mic", micStatusName(*system)}});
  };
  request->timer = loop.schedule(kMicAnswerWaitMs, [request, answer] {
    // This timer is already running, so its id is dropped and answer() has nothing to cancel.
    request->timer.reset();
    answer(request);
  });
  permissions.requestMic([main, weak, answer](bool) {
    // The callback may come on any thread; posting moves the answer to the main thread, where the
    // request needs no lock.
    main->post([weak, answer] {
      if (auto r = weak.lock()) answer(r);
    });
  });
}

bool openPrivacyPane(Permissions& permissions, const std::string& pane) {
  // Kept for a pane name that matches none below, which opens the link ending in "?Privacy".
  const char* anchor = "Privacy";
  if (pane == "accessibility") {
    anchor = "Privacy_Accessibility";
  } else if (pane == "microphone") {
    anchor = "Privacy_Microphone";
  } else if (pane == "inputMonitoring") {
    anchor = "Privacy_ListenEvent";
  }
  return permissions.openUrl(std::string(kPrivacySettingsUrl) + "?" + anchor);
}

}  // namespace qv_hotkey
