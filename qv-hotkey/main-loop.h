// The main loop: posted blocks, timers and file descriptors watched with poll(), on the
// thread that calls run(). Its clock is either the real one or a test clock that only
// moves when a test advances it, so timing is tested without sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "qv-hotkey/platform.h"

namespace qv_hotkey {

class PollLoop : public MainLoop {
 public:
  // With `testClock` the clock starts at `startMs` and moves only through advance().
  explicit PollLoop(bool testClock = false, double startMs = 1.7e12);
  ~PollLoop() override;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  void post(Block block) override;
  TimerId schedule(double delayMs, Block block) override;
  void cancel(TimerId id) override;
  double nowMs() override;
  void quit(int status) override;

  // Watches `fd`: `ready` runs on the loop when it can be read. `pending` (optional) is
  // asked before every wait and runs `ready` at once when it says so (a library that
  // buffers input of its own).
  void watch(int fd, Block ready, std::function<bool()> pending = nullptr);
  void unwatch(int fd);

  // Runs until quit(); returns the status given to it.
  int run();
  // Runs the posted blocks and the due timers without waiting (tests).
  void runPending();
  // Test clock only: moves the clock forward by `ms`, running every timer that falls due
  // at its own time, and the blocks they post.
  void advance(double ms);
  bool testClock() const { return testClock_; }
  bool quitting() const { return quit_; }
  int status() const { return status_; }
  // Timers waiting (tests).
  std::size_t timerCount() const { return timers_.size(); }

 private:
  struct Watch {
    int fd;
    Block ready;
    std::function<bool()> pending;
  };
  double monoMs();
  bool runPosted();
  bool runDueTimers(double upTo);
  void wait(int timeoutMs);

  const bool testClock_;
  double testNow_;
  int wakeFd_ = -1;
  std::mutex postedMutex_;
  std::deque<Block> posted_;
  // Due time (loop clock), then id: timers that fall due together run in schedule order.
  std::map<std::pair<double, TimerId>, Block> timers_;
  std::map<TimerId, double> timerDue_;
  TimerId nextTimer_ = 1;
  std::vector<Watch> watches_;
  bool quit_ = false;
  int status_ = 0;
};

}  // namespace qv_hotkey
