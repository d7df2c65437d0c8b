// The result collector and the seconds of its debug lines.
#include "qv-speech/result-collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv-speech/modules.h"
#include "tests/qv-speech/speech-test-support.h"

namespace {

using qv_speech::Piece;

TEST(ResultCollector, DeliversInOrderAndNothingAfterCancel) {
  const auto module = qv_speech::makeTranscriberModule("transcriber", {"en_US"}, true);
  std::vector<std::string> seen;
  // The callback runs on a thread other than the one that delivers, so the list is guarded. It is
  // read without the lock below only because await() has returned by then.
  std::mutex mutex;
  auto collector = qv_speech::startResultCollector(module, [&](const Piece& piece) {
    std::lock_guard<std::mutex> hold(mutex);
    seen.push_back(piece.text);
  });
  module->results().deliver({"a", 0, 1, false, 0});
  module->results().deliver({"b", 0, 1, true, 1});
  module->results().end();
  qv_speech::ManualClock clock;
  collector->await(clock, 30000);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  const auto failing = qv_speech::makeTranscriberModule("dictation", {"en_US"}, true);
  auto second = qv_speech::startResultCollector(failing, [](const Piece&) {});
  failing->results().fail("broken");
  // A failure of the sequence does not surface where it is raised; await() turns it into an
  // exception for its caller.
  EXPECT_THROW(second->await(clock, 30000), qv_speech::HelperError);

  // A sequence that never ends is given up after the deadline.
  const auto silent = qv_speech::makeTranscriberModule("dictation", {"en_US"}, true);
  auto third = qv_speech::startResultCollector(silent, [](const Piece&) { ADD_FAILURE(); });
  // The clock may move only once await() sleeps until exactly 30000 ms from now. Advanced earlier,
  // it would already stand at 30000 when the deadline is set, and the wait would last until 60000,
  // which nobody reaches.
  std::thread mover([&] {
    if (clock.waitForSleepers({clock.elapsedMs() + 30000})) clock.advance(30000);
  });
  EXPECT_THROW(third->await(clock, 30000), qv_speech::HelperError);
  mover.join();
  third->cancel();
  // The callback of this collector reports a failure whenever it runs, so a delivery after
  // cancel() must be dropped.
  silent->results().deliver({"late", 0, 1, true, 1});
}

TEST(ResultCollector, AwaitsSlowCallbacksOnceTheSequenceHasEnded) {
  const auto module = qv_speech::makeTranscriberModule("transcriber", {"en_US"}, true);
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false, waiting = false;
  auto collector = qv_speech::startResultCollector(module, [&](const Piece&) {
    std::unique_lock<std::mutex> hold(mutex);
    waiting = true;
    changed.notify_all();
    changed.wait(hold, [&] { return open; });
  });
  module->results().deliver({"a", 0, 1, true, 1});
  module->results().end();
  qv_speech::ManualClock clock;
  // An exception leaving a thread function would end the whole test program, so it is caught and
  // reported inside the thread.
  std::thread awaiting([&] { EXPECT_NO_THROW(collector->await(clock, 30000)); });
  {
    std::unique_lock<std::mutex> hold(mutex);
    ASSERT_TRUE(changed.wait_for(hold, std::chrono::seconds(30), [&] { return waiting; }));
  }
  ASSERT_TRUE(clock.waitForSleeps(1));
  // Twice the deadline passes while the callback is still held. The sequence has already ended, so
  // await() must keep waiting and not give up.
  clock.advance(60000);
  {
    std::lock_guard<std::mutex> hold(mutex);
    open = true;
    changed.notify_all();
  }
  awaiting.join();
}

TEST(SecondsText, PrintsSecondsAsTheDebugLinesShowThem) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},       {1.5, "1.5"},           {10.0, "10.0"},   {20.0, "20.0"},
      {100000.0, "100000.0"}, {123456.789, "123456.789"}, {0.1, "0.1"},     {0.03, "0.03"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"},     {1.5e-7, "1.5e-07"}, {1e17, "1e+17"},
      {-2.5, "-2.5"},     {1.0 / 3.0, "0.3333333333333333"}, {9007199254740992.0, "9007199254740992.0"},
  };
  // Whole numbers keep a ".0" and fractions show the digits needed to read the same double back.
  // Exponents appear for the small end, 0.0001 staying plain and 0.00001 becoming 1e-05, and at
  // 1e17.
  for (const auto& c : cases) EXPECT_EQ(qv_speech::secondsText(c.seconds), c.text) << c.seconds;
}

}  // namespace
