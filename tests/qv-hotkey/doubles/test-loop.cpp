/*
 * Puts the main loop on a clock that only advance() moves, and tracks waiting timers and the first
 * quit status for tests to inspect.
 */
#include "tests/qv-hotkey/doubles/test-loop.h"

#include <memory>
#include <utility>

namespace qv_hotkey {

TimerId TestLoop::schedule(double delayMs, Block block) {
  // The block needs its own id, which is known only once PollLoop::schedule returns; the shared
  // slot is filled in then.
  auto id = std::make_shared<TimerId>(0);
  *id = PollLoop::schedule(delayMs, [this, id, block = std::move(block)] {
    waiting_.erase(*id);
    block();
  });
  waiting_.insert(*id);
  return *id;
}

void TestLoop::cancel(TimerId id) {
  waiting_.erase(id);
  PollLoop::cancel(id);
}

void TestLoop::quit(int status) {
  if (!quit_) {
    quit_ = true;
    status_ = status;
  }
  PollLoop::quit(status);
}

void TestLoop::advance(double ms) {
  const double target = now_ + (ms > 0 ? ms : 0);
  runPending();
  for (;;) {
    const auto due = firstDueMs();
    if (quit_ || !due || *due > target) break;
    // An overdue timer must not turn the clock back. With a timer due at 300, advance(400) from 0
    // runs it at 300 and ends at 400.
    if (*due > now_) now_ = *due;
    runDueTimers(*due);
    runPosted();
  }
  if (now_ < target) now_ = target;
  runPending();
}

}  // namespace qv_hotkey
