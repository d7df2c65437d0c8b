// The wall clock qv-speech reads its times from, and sleeps that a cancellation ends
// early. The helper is handed its clock, so that its tests can drive one of their own
// instead of waiting for real time to pass.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace qv_speech {

// A cancellation that wakes whoever sleeps on it.
class CancelToken {
 public:
  using Deadline = std::chrono::time_point<std::chrono::steady_clock, std::chrono::duration<double, std::nano>>;

  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sleeps until the token is cancelled, `due` holds (tested again whenever wake() is
  // called) or, when given, `until` has come. False when it was cancelled.
  bool sleep(const std::function<bool()>& due, std::optional<Deadline> until = {});
  // Wakes the sleepers so that they test their `due` again (a clock whose time moved on).
  void wake();

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970, fraction kept.
  virtual double nowMs() const = 0;
  // Sleeps `ms`; returns false at once when `token` is cancelled before or meanwhile.
  virtual bool sleepFor(double ms, CancelToken& token) const = 0;
};

class SystemClock final : public Clock {
 public:
  double nowMs() const override;
  bool sleepFor(double ms, CancelToken& token) const override;
};

}  // namespace qv_speech
