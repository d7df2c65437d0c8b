/*
 * Keeps a time that moves only through advance(). A sleeper files its token and deadline in a
 * shared map and blocks on the token; advance() raises the time and wakes the tokens that are due.
 * The two waiting calls watch the same map and the count of sleeps, so a test can tell when its
 * threads have settled.
 */
#include "tests/qv-speech/doubles/manual-clock.h"

#include <algorithm>
#include <chrono>

namespace qv_speech {

bool ManualClock::sleepFor(double ms, CancelToken& token) const {
  const double deadline = nowMs() + ms;
  std::multimap<CancelToken*, double>::iterator entry;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    entry = sleeping_.emplace(&token, deadline);
    ++sleeps_;
    sleepersChanged_.notify_all();
  }
  const bool woken = token.sleep([&] { return nowMs() >= deadline; });
  std::lock_guard<std::mutex> hold(mutex_);
  sleeping_.erase(entry);
  sleepersChanged_.notify_all();
  return woken;
}

void ManualClock::advance(double ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  now_.store(now_.load() + ms, std::memory_order_release);
  // The lock is held while waking: a sleeper needs it to remove its entry, so the token pointers
  // stay valid during the loop.
  for (const auto& [token, deadline] : sleeping_) {
    if (deadline <= now_.load()) token->wake();
  }
}

bool ManualClock::waitForSleepers(std::vector<double> endOffsets, double realMs) const {
  std::sort(endOffsets.begin(), endOffsets.end());
  std::unique_lock<std::mutex> hold(mutex_);
  return sleepersChanged_.wait_for(hold, std::chrono::duration<double, std::milli>(realMs), [&] {
    std::vector<double> pending;
    for (const auto& [token, deadline] : sleeping_) pending.push_back(deadline - start_);
    std::sort(pending.begin(), pending.end());
    return pending == endOffsets;
  });
}

bool ManualClock::waitForSleeps(std::size_t count, double realMs) const {
  std::unique_lock<std::mutex> hold(mutex_);
  return sleepersChanged_.wait_for(hold, std::chrono::duration<double, std::milli>(realMs),
                                   [&] { return sleeps_ >= count; });
}

}  // namespace qv_speech
