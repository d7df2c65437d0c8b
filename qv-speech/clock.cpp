#include "qv-speech/clock.h"

#include <chrono>

namespace qv_speech {

void CancelToken::cancel() {
  cancelled_.store(true, std::memory_order_release);
  wake();
}

void CancelToken::wake() {
  std::lock_guard<std::mutex> hold(mutex_);
  changed_.notify_all();
}

double SystemClock::nowMs() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(since).count();
}

bool SystemClock::sleepFor(double ms, CancelToken& token) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::milli>(ms);
  std::unique_lock<std::mutex> hold(token.mutex_);
  return !token.changed_.wait_until(hold, until, [&] { return token.cancelled(); });
}

bool ManualClock::sleepFor(double ms, CancelToken& token) const {
  const double deadline = nowMs() + ms;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    sleeping_.insert(&token);
  }
  bool woken;
  {
    std::unique_lock<std::mutex> hold(token.mutex_);
    token.changed_.wait(hold, [&] { return token.cancelled() || nowMs() >= deadline; });
    woken = !token.cancelled();
  }
  std::lock_guard<std::mutex> hold(mutex_);
  sleeping_.erase(sleeping_.find(&token));
  return woken;
}

void ManualClock::advance(double ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  now_.store(now_.load() + ms, std::memory_order_release);
  for (CancelToken* token : sleeping_) token->wake();
}

int ManualClock::sleepers() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<int>(sleeping_.size());
}

}  // namespace qv_speech
