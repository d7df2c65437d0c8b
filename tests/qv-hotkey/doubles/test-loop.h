// qv-hotkey's main loop on a test clock: the time starts at `startMs` and moves only
// through advance(), which runs every timer at its own time, so timing is tested without
// sleeping. run() waits only for posted blocks and watched descriptors.
#pragma once

#include <cstddef>
#include <set>

#include "qv-hotkey/main-loop.h"

namespace qv_hotkey {

class TestLoop : public PollLoop {
 public:
  explicit TestLoop(double startMs = 1.7e12) : now_(startMs) {}

  double nowMs() override { return now_; }
  TimerId schedule(double delayMs, Block block) override;
  void cancel(TimerId id) override;
  void quit(int status) override;

  // Runs the posted blocks and the due timers without waiting.
  using PollLoop::runPending;
  // Moves the clock forward by `ms`, running every timer that falls due at its own
  // time, and the blocks they post.
  void advance(double ms);

  bool quitting() const { return quit_; }
  int status() const { return status_; }
  // Timers waiting.
  std::size_t timerCount() const { return waiting_.size(); }

 protected:
  double monoMs() override { return now_; }
  int timerWaitMs(double) override { return -1; }

 private:
  double now_;
  bool quit_ = false;
  int status_ = 0;
  std::set<TimerId> waiting_;
};

}  // namespace qv_hotkey
