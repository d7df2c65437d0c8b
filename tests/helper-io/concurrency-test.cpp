/*
 * Checks the blocking queue, semaphore, task and serial queue with real threads and no sleeps.
 * Where order matters, a Semaphore holds a block or task back until the test is ready; elsewhere
 * the expected result holds for either order. Tests read what another thread wrote only after a
 * join, a sync or the owner's destruction. A lost wake-up or a self-deadlock shows as a hang, not
 * as a failed assertion.
 */
#include "helper-io/concurrency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using helper_io::BlockingQueue;
using helper_io::Semaphore;
using helper_io::SerialQueue;
using helper_io::StopFlag;
using helper_io::Task;

TEST(BlockingQueue, HandsOutQueuedItemsAfterFinishThenEnds) {
  BlockingQueue<std::string> queue;
  EXPECT_TRUE(queue.push("a"));
  EXPECT_TRUE(queue.push("b"));
  queue.finish();
  EXPECT_FALSE(queue.push("late"));
  EXPECT_EQ(queue.pop(), "a");
  EXPECT_EQ(queue.pop(), "b");
  EXPECT_EQ(queue.pop(), std::nullopt);
  EXPECT_EQ(queue.pop(), std::nullopt);
  queue.finish();  // twice is harmless
}

TEST(BlockingQueue, FinishWakesAWaitingConsumer) {
  BlockingQueue<int> queue;
  // Starts with a value, so the final nullopt can only have come from pop().
  std::optional<int> got = 1;
  std::thread consumer([&] { got = queue.pop(); });
  // The consumer may or may not be waiting in pop() yet; either way it must get nullopt.
  queue.finish();
  consumer.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(BlockingQueue, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 5000;
  BlockingQueue<int> queue;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      // Tests the optional, not the number in it, so item 0 does not end the loop.
      while (auto v = queue.pop()) {
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producer p pushes p * 5000 to p * 5000 + 4999, so the four together push 0 to 19999, each
      // once.
      for (int i = 0; i < kEach; ++i) queue.push(p * kEach + i);
    });
  }
  for (auto& t : producers) t.join();
  // After the producers' join, since a finished queue refuses pushes; before the consumers' join,
  // since they loop until the queue ends.
  queue.finish();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kEach;
  EXPECT_EQ(count.load(), n);
  // The count alone would miss one item lost and another handed out twice; the sum, 199990000 for
  // n = 20000, would not.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Semaphore, CountsSignals) {
  Semaphore sem(1);
  EXPECT_TRUE(sem.tryWait());
  EXPECT_FALSE(sem.tryWait());
  std::thread signaller([&] {
    sem.signal();
    sem.signal();
  });
  sem.wait();
  sem.wait();
  signaller.join();
  EXPECT_FALSE(sem.tryWait());
}

TEST(Task, DestructionRequestsStopAndJoins) {
  std::atomic<bool> sawStop{false};
  Semaphore started;
  {
    Task task([&](const StopFlag& stop) {
      started.signal();
      while (!stop.stopRequested()) std::this_thread::yield();
      sawStop = true;
    });
    started.wait();
    EXPECT_TRUE(task.running());
  }
  // True only if the destructor both asked for the stop and waited for the body to end.
  EXPECT_TRUE(sawStop.load());
}

TEST(Task, KnowsItsOwnThread) {
  std::atomic<bool> inside{false};
  Task* self = nullptr;
  Semaphore ready;
  Task task([&](const StopFlag&) {
    // The thread may start while self is still null; the signal follows the assignment, so the
    // pointer is set after this wait.
    ready.wait();
    inside = self->isCurrent();
  });
  self = &task;
  ready.signal();
  task.join();
  EXPECT_TRUE(inside.load());
  EXPECT_FALSE(task.isCurrent());
  task.join();  // again: harmless
}

TEST(SerialQueue, RunsBlocksInOrderOneAtATime) {
  std::vector<int> order;
  std::atomic<int> active{0};
  bool overlapped = false;
  {
    SerialQueue queue("test.serial");
    EXPECT_EQ(queue.label(), "test.serial");
    for (int i = 0; i < 200; ++i) {
      queue.async([&, i] {
        if (++active > 1) overlapped = true;
        order.push_back(i);
        --active;
      });
    }
  }  // destruction runs what was queued
  std::vector<int> expected(200);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncWaitsForEarlierBlocksAndRunsInlineOnTheQueue) {
  SerialQueue queue("test.sync");
  std::vector<std::string> log;
  Semaphore gate;
  queue.async([&] {
    gate.wait();
    log.push_back("first");
  });
  // Needs a thread of its own, because this one is about to block in sync() behind the gated
  // block.
  std::thread opener([&] { gate.signal(); });
  queue.sync([&] { log.push_back("sync"); });
  opener.join();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "sync"}));

  bool nested = false;
  queue.sync([&] {
    EXPECT_TRUE(queue.isCurrent());
    queue.sync([&] { nested = true; });  // would deadlock if it queued
  });
  EXPECT_TRUE(nested);
  EXPECT_FALSE(queue.isCurrent());
}

}  // namespace

TEST(SerialQueue, RunOrAsyncRunsOnTheCallerWhenIdleAndQueuesBehindOtherwise) {
  SerialQueue queue("test.inline");
  std::vector<std::string> log;

  // Idle: the block runs at once, on this thread, as a block of the queue (true: it ran
  // here).
  std::thread::id ranOn;
  bool current = false;
  EXPECT_TRUE(queue.runOrAsync([&] {
    ranOn = std::this_thread::get_id();
    current = queue.isCurrent();
    queue.sync([&] { log.push_back("nested sync"); });  // would deadlock if it queued
    log.push_back("inline");
  }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(current);
  EXPECT_FALSE(queue.isCurrent());

  // Busy: it waits behind the running block, on the queue's thread.
  Semaphore gate;
  queue.async([&] {
    gate.wait();
    log.push_back("first");
  });
  // The gate is still closed, so this must return without waiting: the signal that frees the queue
  // comes only afterwards.
  EXPECT_FALSE(queue.runOrAsync([&] {  // false: queued, not run here
    ranOn = std::this_thread::get_id();
    log.push_back("queued");
  }));
  gate.signal();
  // An empty sync() is a barrier: once it returns, the queued blocks have written ranOn and log.
  queue.sync([] {});
  EXPECT_NE(ranOn, std::this_thread::get_id());

  EXPECT_EQ(log, (std::vector<std::string>{"nested sync", "inline", "first", "queued"}));

  // A block queued while an inline one runs waits for it. (A queue that has just run a
  // block may still count it for a moment, so this one is fresh: idle for sure.)
  SerialQueue fresh("test.inline-fresh");
  bool inlineDone = false;
  bool sawDone = false;
  EXPECT_TRUE(fresh.runOrAsync([&] {
    // Would record false if this block ran before the inline one had finished.
    fresh.async([&] { sawDone = inlineDone; });
    inlineDone = true;
  }));
  fresh.sync([] {});
  EXPECT_TRUE(sawDone);
}

TEST(SerialQueue, RunOrAsyncFromManyThreadsStaysSerialAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kBlocks = 500;
  SerialQueue queue("test.inline-many");
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  // One row per producer: order is promised within a producer's blocks, not between producers.
  std::vector<std::vector<int>> seen(kThreads);  // written by the queue's blocks only
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        auto block = [&, t, i] {
          if (active.fetch_add(1) != 0) overlapped = true;
          seen[t].push_back(i);
          active.fetch_sub(1);
        };
        // Mixes both calls (0 queued, 1 and 2 by runOrAsync, 3 queued), so an inline run that
        // overtook its producer's queued blocks would break the row's order.
        if (i % 3 == 0) {
          queue.async(block);
        } else {
          queue.runOrAsync(block);
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  queue.sync([] {});
  EXPECT_FALSE(overlapped.load());
  std::vector<int> expected(kBlocks);
  std::iota(expected.begin(), expected.end(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], expected) << t;
}
