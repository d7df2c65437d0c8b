// The sound server connection's main loop on its own, through the interface libpulse
// uses: descriptors, timers and deferred events, events freed in their own and in each
// other's callbacks, wake-ups from other threads and the end of the loop. No server is
// needed: pipes stand in for its socket.
#include "helper-io/pulse-loop.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using helper_io::PulseLoop;
using namespace std::chrono_literals;

// A loop running on a thread of its own under `mutex`, ended and joined on destruction.
class RunningLoop {
 public:
  RunningLoop() = default;
  ~RunningLoop() { stop(); }

  pa_mainloop_api* api() { return loop_.api(); }
  std::mutex& mutex() { return mutex_; }

  void start() {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> hold(mutex_);
      loop_.run(hold);
      ended_.set_value();
    });
  }
  // Waits (a bounded time) for run() to return by itself.
  bool ended() { return endedFuture_.wait_for(10s) == std::future_status::ready; }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      loop_.quit();
    }
    thread_.join();
  }

 private:
  PulseLoop loop_;
  std::mutex mutex_;
  std::thread thread_;
  std::promise<void> ended_;
  std::future<void> endedFuture_ = ended_.get_future();
};

class LoopPipe {
 public:
  LoopPipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~LoopPipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  void put() { ASSERT_EQ(write(fds_[1], "x", 1), 1); }
  void take() {
    char c = 0;
    ASSERT_EQ(read(fds_[0], &c, 1), 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

// What the callbacks saw, and a way to wait for it from the test's thread.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::function<void()> then;  // run (on the loop's thread) after each call

  void add(const std::string& call) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      calls.push_back(call);
    }
    changed.notify_all();
    if (then) then();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, 10s, [&] { return calls.size() >= count; });
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }
};

void onIo(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t flags, void* data) {
  std::string text = "io " + std::to_string(fd);
  if (flags & PA_IO_EVENT_INPUT) text += " in";
  if (flags & PA_IO_EVENT_OUTPUT) text += " out";
  if (flags & PA_IO_EVENT_HANGUP) text += " hup";
  static_cast<Record*>(data)->add(text);
}
void onTime(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  static_cast<Record*>(data)->add("time");
}
void onDefer(pa_mainloop_api*, pa_defer_event*, void* data) { static_cast<Record*>(data)->add("defer"); }
void onIoDestroy(pa_mainloop_api*, pa_io_event*, void* data) { static_cast<Record*>(data)->add("io destroyed"); }
void onTimeDestroy(pa_mainloop_api*, pa_time_event*, void* data) { static_cast<Record*>(data)->add("time destroyed"); }
void onDeferDestroy(pa_mainloop_api*, pa_defer_event*, void* data) {
  static_cast<Record*>(data)->add("defer destroyed");
}

// A time of the wall clock, as libpulse hands them to a loop of the application's.
timeval wallClockIn(std::chrono::microseconds from) {
  timeval now{};
  gettimeofday(&now, nullptr);
  const long long at = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_usec + from.count();
  return timeval{static_cast<time_t>(at / 1000000), static_cast<suseconds_t>(at % 1000000)};
}

TEST(PulseLoop, ReportsReadyDescriptorsWithTheirEvents) {
  LoopPipe pipe;
  Record record;
  RunningLoop loop;
  pa_mainloop_api* api = loop.api();
  pa_io_event* input = nullptr;
  pa_io_event* output = nullptr;
  const std::string in = "io " + std::to_string(pipe.readEnd()) + " in";
  const std::string out = "io " + std::to_string(pipe.writeEnd()) + " out";
  {
    std::lock_guard<std::mutex> hold(loop.mutex());
    input = api->io_new(api, pipe.readEnd(), PA_IO_EVENT_INPUT, onIo, &record);
    ASSERT_NE(input, nullptr);
  }
  // Once is enough for each: no more events from it.
  record.then = [&] {
    if (record.seen().back() == in) {
      pipe.take();
      api->io_enable(input, PA_IO_EVENT_NULL);
    } else {
      api->io_enable(output, PA_IO_EVENT_NULL);
    }
  };
  loop.start();
  pipe.put();  // wakes the loop's wait
  ASSERT_TRUE(record.waitFor(1));
  {
    // Now waiting for room to write, added from another thread while the loop waits.
    std::lock_guard<std::mutex> hold(loop.mutex());
    output = api->io_new(api, pipe.writeEnd(), PA_IO_EVENT_OUTPUT, onIo, &record);
    ASSERT_NE(output, nullptr);
  }
  ASSERT_TRUE(record.waitFor(2));
  loop.stop();
  EXPECT_EQ(record.seen(), (std::vector<std::string>{in, out}));
}

TEST(PulseLoop, FiresDueTimersOnlyAndRestartsThem) {
  Record record;
  RunningLoop loop;
  pa_mainloop_api* api = loop.api();
  pa_time_event* later = nullptr;
  pa_time_event* due = nullptr;
  {
    std::lock_guard<std::mutex> hold(loop.mutex());
    const timeval past = wallClockIn(-1s);
    const timeval inAnHour = wallClockIn(std::chrono::hours(1));
    later = api->time_new(api, &inAnHour, onTime, &record);
    pa_time_event* disabled = api->time_new(api, nullptr, onTime, &record);
    due = api->time_new(api, &past, onTime, &record);
    ASSERT_NE(later, nullptr);
    ASSERT_NE(disabled, nullptr);
    ASSERT_NE(due, nullptr);
    pa_time_event* freed = api->time_new(api, &past, onTime, &record);
    api->time_set_destroy(freed, onTimeDestroy);
    api->time_free(freed);  // before it could fire
  }
  loop.start();
  ASSERT_TRUE(record.waitFor(2));
  {
    // A fired timer stays off until restarted; restarted, it fires again. The one due
    // in an hour, once brought forward, fires too.
    std::lock_guard<std::mutex> hold(loop.mutex());
    EXPECT_EQ(record.seen(), (std::vector<std::string>{"time", "time destroyed"}));
    const timeval now = wallClockIn(0us);
    api->time_restart(due, &now);
    api->time_restart(later, &now);
  }
  ASSERT_TRUE(record.waitFor(4));
  loop.stop();
  EXPECT_EQ(record.seen(), (std::vector<std::string>{"time", "time destroyed", "time", "time"}));
}

TEST(PulseLoop, RunsDeferredEventsBeforeWaitingAgain) {
  LoopPipe pipe;
  Record record;
  RunningLoop loop;
  pa_mainloop_api* api = loop.api();
  pa_defer_event* defer = nullptr;
  {
    std::lock_guard<std::mutex> hold(loop.mutex());
    defer = api->defer_new(api, onDefer, &record);  // enabled from the start
    ASSERT_NE(defer, nullptr);
    ASSERT_NE(api->io_new(api, pipe.readEnd(), PA_IO_EVENT_INPUT, onIo, &record), nullptr);
  }
  const std::string io = "io " + std::to_string(pipe.readEnd()) + " in";
  // Each descriptor callback enables the deferred event, which turns itself off: it runs
  // once after each, before the loop waits again. The loop does not wake itself for it,
  // so it would not run at all if the loop waited first.
  record.then = [&] {
    const std::vector<std::string> calls = record.seen();
    if (calls.back() == io) {
      pipe.take();
      api->defer_enable(defer, 1);
    } else {
      api->defer_enable(defer, 0);
    }
  };
  loop.start();
  ASSERT_TRUE(record.waitFor(1));
  pipe.put();
  ASSERT_TRUE(record.waitFor(3));
  pipe.put();
  ASSERT_TRUE(record.waitFor(5));
  {
    // Enabled from another thread while the loop waits: it wakes the loop.
    std::lock_guard<std::mutex> hold(loop.mutex());
    api->defer_enable(defer, 1);
  }
  ASSERT_TRUE(record.waitFor(6));
  loop.stop();
  EXPECT_EQ(record.seen(), (std::vector<std::string>{"defer", io, "defer", io, "defer", "defer"}));
}

TEST(PulseLoop, EventsFreedInCallbacksAreNotDispatchedAndDestroyedOnce) {
  LoopPipe first;
  LoopPipe second;
  Record record;
  RunningLoop loop;
  pa_mainloop_api* api = loop.api();
  pa_io_event* a = nullptr;
  pa_io_event* b = nullptr;
  pa_defer_event* defer = nullptr;
  {
    std::lock_guard<std::mutex> hold(loop.mutex());
    a = api->io_new(api, first.readEnd(), PA_IO_EVENT_INPUT, onIo, &record);
    b = api->io_new(api, second.readEnd(), PA_IO_EVENT_INPUT, onIo, &record);
    defer = api->defer_new(api, onDefer, &record);
    api->io_set_destroy(a, onIoDestroy);
    api->io_set_destroy(b, onIoDestroy);
    api->defer_set_destroy(defer, onDeferDestroy);
    api->defer_enable(defer, 0);
    // Both ready before the loop first waits: whichever is dispatched first frees both
    // (itself too), so the other is not dispatched, and enables the deferred event.
    first.put();
    second.put();
  }
  record.then = [&] {
    const std::vector<std::string> calls = record.seen();
    if (calls.size() == 1) {
      api->io_free(a);
      api->io_free(b);
      api->defer_enable(defer, 1);
    } else if (calls.back() == "defer") {
      api->defer_free(defer);  // in its own callback
    }
  };
  loop.start();
  ASSERT_TRUE(record.waitFor(5));
  loop.stop();
  const std::vector<std::string> calls = record.seen();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_TRUE(calls[0] == "io " + std::to_string(first.readEnd()) + " in" ||
              calls[0] == "io " + std::to_string(second.readEnd()) + " in")
      << calls[0];
  const std::vector<std::string> rest(calls.begin() + 1, calls.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"io destroyed", "io destroyed", "defer", "defer destroyed"}));
}

TEST(PulseLoop, EndsOnQuitAndFreesWhatIsLeft) {
  Record record;
  {
    RunningLoop loop;
    pa_mainloop_api* api = loop.api();
    {
      std::lock_guard<std::mutex> hold(loop.mutex());
      const timeval inAnHour = wallClockIn(std::chrono::hours(1));
      pa_time_event* timer = api->time_new(api, &inAnHour, onTime, &record);
      api->time_set_destroy(timer, onTimeDestroy);
      pa_defer_event* defer = api->defer_new(api, onDefer, &record);
      api->defer_set_destroy(defer, onDeferDestroy);
      api->defer_enable(defer, 0);
    }
    loop.start();
    {
      // The interface's quit, from another thread while the loop waits for an hour.
      std::lock_guard<std::mutex> hold(loop.mutex());
      api->quit(api, 0);
    }
    EXPECT_TRUE(loop.ended());
    EXPECT_TRUE(record.seen().empty());
  }
  EXPECT_EQ(record.seen(), (std::vector<std::string>{"time destroyed", "defer destroyed"}));
}

}  // namespace
