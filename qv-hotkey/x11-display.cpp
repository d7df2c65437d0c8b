/*
 * Opens the X connection and pumps its events from the main loop. dispatchEvents offers each event
 * to the handlers in the order they were added until one takes it, while waitFor blocks for one
 * particular event and leaves the rest in Xlib's queue. Since events can sit in that queue with
 * nothing left to read on the socket, the loop watch also has an XPending check. Protocol errors
 * go to a process-wide handler, and beginTrap and endTrap turn them into a return value.
 */
#include "qv-hotkey/x11-display.h"

#include <X11/Xatom.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "helper-io/lines.h"

namespace qv_hotkey {

namespace {

// Xlib's error handler is process-wide; the trap records into it.
int trappedError = 0;
// Nested traps share trappedError, so an inner endTrap also reports an error raised earlier in the
// outer one.
int trapDepth = 0;

// Returning keeps the process alive, where Xlib's default handler would end it.
int onXError(Display*, XErrorEvent* error) {
  if (trapDepth > 0 && trappedError == 0) trappedError = error->error_code;
  return 0;
}

// A lost connection to the display cannot be recovered from: the process ends with a
// failure status (Xlib would end it anyway).
int onXIOError(Display*) {
  helper_io::debugLog("lost the connection to the X display");
  ::_exit(1);
}

}  // namespace

X11Display::X11Display(PollLoop& loop) : loop_(loop) {
  XInitThreads();
  display_ = XOpenDisplay(nullptr);
  if (!display_) return;
  XSetErrorHandler(onXError);
  XSetIOErrorHandler(onXIOError);
  root_ = DefaultRootWindow(display_);
  window_ = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(display_, window_, PropertyChangeMask);
  XFlush(display_);
  loop_.watch(
      ConnectionNumber(display_), [this] { dispatchEvents(); },
      [this] { return XPending(display_) > 0; });
}

X11Display::~X11Display() {
  if (!display_) return;
  loop_.unwatch(ConnectionNumber(display_));
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

Atom X11Display::atom(const char* name) { return XInternAtom(display_, name, False); }

std::string X11Display::atomName(Atom atom) {
  char* name = XGetAtomName(display_, atom);
  if (!name) return {};
  std::string text(name);
  XFree(name);
  return text;
}

void X11Display::dispatchEvents() {
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    for (auto& handler : handlers_) {
      if (handler(event)) break;
    }
  }
  XFlush(display_);
}

bool X11Display::waitFor(XEvent& event, int timeoutMs, const std::function<bool(const XEvent&)>& match) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
  struct Ctx {
    const std::function<bool(const XEvent&)>* match;
  } ctx{&match};
  auto predicate = [](Display*, XEvent* e, XPointer arg) -> Bool {
    return (*reinterpret_cast<Ctx*>(arg)->match)(*e) ? True : False;
  };
  XFlush(display_);
  for (;;) {
    if (XCheckIfEvent(display_, &event, predicate, reinterpret_cast<XPointer>(&ctx))) return true;
    // Worked out anew on each pass, so unrelated events do not extend the wait: of 1000 ms, a
    // wake-up after 300 leaves at most 700.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left)) > 0) {
      // Reads what arrived into Xlib's queue without taking any event from it.
      XEventsQueued(display_, QueuedAfterReading);
    }
  }
}

Time X11Display::serverTime() {
  const Atom property = atom("_QV_HOTKEY_TIME");
  // Appending nothing leaves the value alone but still brings a PropertyNotify that carries the
  // server's time.
  XChangeProperty(display_, window_, property, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  const Window window = window_;
  if (waitFor(event, 1000, [window, property](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == property;
      })) {
    return event.xproperty.time;
  }
  return CurrentTime;
}

void X11Display::beginTrap() {
  // Errors of earlier requests must arrive before the trap opens, or they would count as its own.
  XSync(display_, False);
  if (trapDepth++ == 0) trappedError = 0;
}

int X11Display::endTrap() {
  XSync(display_, False);
  const int error = trappedError;
  if (--trapDepth == 0) trappedError = 0;
  return error;
}

}  // namespace qv_hotkey
