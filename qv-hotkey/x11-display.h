// One connection to the X display shared by the X services, with their event dispatch
// on the main loop and a scoped trap for protocol errors.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <vector>

#include "qv-hotkey/main-loop.h"

namespace qv_hotkey {

class X11Display {
 public:
  using EventHandler = std::function<bool(XEvent& event)>;  // true when it took the event

  explicit X11Display(PollLoop& loop);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  bool open() const { return display_ != nullptr; }
  Display* display() const { return display_; }
  Window root() const { return root_; }
  // An unmapped window of our own (selection owner and requestor).
  Window window() const { return window_; }
  Atom atom(const char* name);
  std::string atomName(Atom atom);

  void addHandler(EventHandler handler) { handlers_.push_back(std::move(handler)); }
  // Handles every event that has arrived.
  void dispatchEvents();
  // Waits up to `timeoutMs` for an event that `match` accepts, leaving other events
  // queued for the main loop; false when none came in time.
  bool waitFor(XEvent& event, int timeoutMs, const std::function<bool(const XEvent&)>& match);
  // A server timestamp (from a property change on our window).
  Time serverTime();

  // Collects protocol errors between begin and end; end returns the first error code
  // (0: none), after a round trip.
  void beginTrap();
  int endTrap();

 private:
  PollLoop& loop_;
  Display* display_ = nullptr;
  Window root_ = 0;
  Window window_ = 0;
  std::vector<EventHandler> handlers_;
};

}  // namespace qv_hotkey
