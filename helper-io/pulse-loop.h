// The main loop under the capture helpers' sound server connection: libpulse's main
// loop interface (pa_mainloop_api) on poll(2), run by one thread under a mutex that it
// releases only while it waits for events.
//
// libpulse's own loop writes a byte to a wake-up pipe whenever one of its deferred events
// is enabled, also from its own thread in the middle of dispatching, and reads it back
// before the next wait. A record stream enables one for every piece of audio it reads
// (the piece's memory goes back to the server that way): three system calls a piece that
// wake nothing. This loop runs the events its own thread enables before it waits again,
// and wakes itself (an eventfd) only when another thread changes its events while it
// waits.
#pragma once

#include <poll.h>
#include <pulse/mainloop-api.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace helper_io {

class PulseLoop {
 public:
  // Check valid(): the wake-up descriptor may not be had.
  PulseLoop();
  // Frees every event left (calling their destroy callbacks); run() has returned.
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  bool valid() const { return wakeFd_ >= 0; }
  // The interface libpulse uses. Its functions are called with the loop's mutex held,
  // from the loop's thread (in callbacks) or from any other (while the loop waits), or
  // with no loop running at all.
  pa_mainloop_api* api() { return &api_; }

  // Dispatches events until quit(), on the calling thread: `hold` holds the loop's mutex
  // and is released only while the loop waits for events. Deferred events that are
  // enabled run first, and again until none is; then the loop waits for its descriptors
  // and the first timer, and dispatches the timers that are due and the descriptors
  // that are ready.
  void run(std::unique_lock<std::mutex>& hold);
  // Ends run() (from now on, or at once when it is called next), from any thread, the
  // mutex held. The interface's quit() does the same.
  void quit();

  struct Io;
  struct Time;
  struct Defer;

 private:
  struct Calls;

  // Wakes the loop when it waits (the mutex held): the events it waits for changed.
  void changed();
  // The time until the first enabled timer is due, in milliseconds rounded up; -1 for
  // none.
  int nextTimeout() const;
  void dispatchDefers();
  void dispatchTimers();
  void dispatchIo();
  // Frees the events freed since the last sweep.
  void sweep();

  pa_mainloop_api api_{};
  int wakeFd_ = -1;
  bool quit_ = false;
  bool waiting_ = false;  // in poll(), the mutex released
  bool woken_ = false;    // the wake-up descriptor was written since the loop last waited
  std::size_t enabledDefers_ = 0;
  std::size_t dead_ = 0;  // events freed but not yet swept
  std::vector<Io*> ios_;
  std::vector<Time*> times_;
  std::vector<Defer*> defers_;
  // The descriptors of the last wait (the wake-up descriptor first) and their events.
  std::vector<pollfd> pollfds_;
  std::vector<Io*> polled_;
};

}  // namespace helper_io
