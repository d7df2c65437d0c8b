/*
 * Implements sleeps that a cancellation or a caller's own condition can end early, and a clock
 * that gives wall time but times its sleeps on the steady clock, so that setting the system time
 * does not stretch them.
 */
#include "qv-speech/clock.h"

namespace qv_speech {

void CancelToken::cancel() {
  cancelled_.store(true, std::memory_order_release);
  wake();
}

void CancelToken::wake() {
  // Taking the mutex closes the gap between a sleeper's test and its wait, where a notification
  // would be lost.
  std::lock_guard<std::mutex> hold(mutex_);
  changed_.notify_all();
}

bool CancelToken::sleep(const std::function<bool()>& due, std::optional<Deadline> until) {
  std::unique_lock<std::mutex> hold(mutex_);
  const auto stop = [&] { return cancelled() || due(); };
  if (until) {
    changed_.wait_until(hold, *until, stop);
  } else {
    changed_.wait(hold, stop);
  }
  return !cancelled();
}

double SystemClock::nowMs() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(since).count();
}

bool SystemClock::sleepFor(double ms, CancelToken& token) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(ms);
  return token.sleep([] { return false; }, until);
}

}  // namespace qv_speech
