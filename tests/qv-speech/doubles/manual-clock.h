// A clock for qv-speech's tests that moves only when a test moves it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "qv-speech/clock.h"

namespace qv_speech {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double startMs = 1.7e12) : start_(startMs), now_(startMs) {}
  double nowMs() const override { return now_.load(std::memory_order_acquire); }
  bool sleepFor(double ms, CancelToken& token) const override;
  // Milliseconds since the clock's start.
  double elapsedMs() const { return nowMs() - start_; }
  // Moves the time on and wakes the sleepers whose time has come.
  void advance(double ms);
  // Waits (at most `realMs` of real time) until the sleeps still pending end exactly at
  // these times, in milliseconds after the clock's start, in any order. For tests that
  // must know where every sleeper stands before they move the time on.
  bool waitForSleepers(std::vector<double> endOffsets, double realMs = 30000) const;
  // Waits (at most `realMs` of real time) until sleepFor() has been called `count` times
  // in all, including sleeps that ended at once because their token was cancelled.
  bool waitForSleeps(std::size_t count, double realMs = 30000) const;

 private:
  double start_;
  std::atomic<double> now_;
  mutable std::mutex mutex_;
  mutable std::condition_variable sleepersChanged_;
  mutable std::multimap<CancelToken*, double> sleeping_;
  mutable std::size_t sleeps_ = 0;
};

}  // namespace qv_speech
