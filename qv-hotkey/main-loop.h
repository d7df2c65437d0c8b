// The main loop: posted blocks, timers and file descriptors watched with poll(), on the
// thread that calls run(). Timers fall due by the steady clock; a loop on another clock
// (the tests' clock, which moves only when a test moves it) derives from this one.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qv-hotkey/platform.h"

namespace qv_hotkey {

class PollLoop : public MainLoop {
 public:
  PollLoop();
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

 protected:
  // The clock that timers fall due by, in milliseconds.
  virtual double monoMs();
  // How long run() may wait for the first timer, due at `dueMs` (monoMs): milliseconds,
  // or -1 to wait until something else wakes the loop.
  virtual int timerWaitMs(double dueMs);
  // Runs the posted blocks and the due timers until none is left, without waiting.
  void runPending();
  // Runs the blocks posted so far; true when there were any.
  bool runPosted();
  // Runs the timers due at or before `upTo`, in due order, and those they schedule
  // that fall due by then; true when any ran.
  bool runDueTimers(double upTo);
  // When the first timer falls due; nullopt when none waits.
  std::optional<double> firstDueMs() const;

 private:
  struct Watch {
    int fd;
    Block ready;
    std::function<bool()> pending;
  };
  void wait(int timeoutMs);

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
