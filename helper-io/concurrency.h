// Threading building blocks shared by the helpers: an unbounded blocking queue that can
// be finished, a counting semaphore, a task (thread) with a stop flag that is always
// joined, and a serial queue that runs blocks one after the other on its own task.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace helper_io {

// Unbounded multi-producer, multi-consumer queue. After finish() no item is accepted;
// pop() still hands out every item queued before it, then reports the end.
template <typename T>
class BlockingQueue {
 public:
  // Queues `item`; false (and the item is dropped) once the queue is finished.
  bool push(T item) {
    // Notified under the lock: a consumer may destroy the queue as soon as it wakes.
    std::lock_guard<std::mutex> hold(mutex_);
    if (finished_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }

  // No more items. Wakes every waiting pop(). Calling it again does nothing.
  void finish() {
    std::lock_guard<std::mutex> hold(mutex_);
    finished_ = true;
    ready_.notify_all();
  }

  // The next item, waiting for one; nullopt once the queue is finished and empty.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [this] { return !items_.empty() || finished_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  bool finished() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return finished_;
  }

  std::size_t size() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool finished_ = false;
};

// Counting semaphore.
class Semaphore {
 public:
  explicit Semaphore(int count = 0) : count_(count) {}
  void signal();
  void wait();
  // Takes one count when there is one, without waiting.
  bool tryWait();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  int count_;
};

// Read side of a task's stop flag.
class StopFlag {
 public:
  bool stopRequested() const { return stop_.load(std::memory_order_acquire); }

 private:
  friend class Task;
  std::atomic<bool> stop_{false};
};

// One thread running `body`. Destroying a Task requests a stop and joins it, so a task
// never outlives its owner. The stop flag only asks: a body that waits (on a queue, a
// semaphore, a poll) must also be woken by its owner, e.g. by finishing its queue.
class Task {
 public:
  using Body = std::function<void(const StopFlag& stop)>;

  Task() = default;
  explicit Task(Body body);
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  void requestStop();
  // Waits for the body to return. Safe to call more than once; not from the task itself.
  void join();
  bool running() const { return thread_.joinable(); }
  // True on the task's own thread.
  bool isCurrent() const { return id_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

 private:
  StopFlag flag_;
  std::atomic<std::thread::id> id_{};
  std::thread thread_;
};

// A serial queue: blocks run one at a time, in the order they were queued, on one task.
// Destroying it runs the blocks already queued, then joins the task.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Queues `block` and returns at once. False when the queue has been shut down.
  bool async(std::function<void()> block);

  // Runs `block` as a block of this queue without waking the queue's task when it can:
  // when no block is queued or running, `block` runs at once on the calling thread
  // (isCurrent() is true inside it, and blocks queued meanwhile wait for it); otherwise
  // it is queued behind the others as async() does. For a producer whose own thread
  // may as well do the work: handing each item to another thread costs a wake-up. Not
  // to be called once the queue is being destroyed (no more than async()).
  // Returns true when `block` ran here (and so is done), false when it was queued.
  template <typename Block>
  bool runOrAsync(Block&& block) {
    if (!claimIdle()) {
      async(std::function<void()>(std::forward<Block>(block)));
      return false;
    }
    InlineRun run(*this);
    block();
    return true;
  }

  // Runs `block` on the queue after every block queued before it, and waits for it to
  // finish. Called from a block of this queue, it runs `block` at once instead.
  void sync(const std::function<void()>& block);

  // True inside one of the queue's blocks: on its own thread, or on the thread that
  // runs a block through runOrAsync.
  bool isCurrent() const;

 private:
  // Holds the queue for a block run on the calling thread.
  class InlineRun {
   public:
    explicit InlineRun(SerialQueue& queue);
    ~InlineRun();
    InlineRun(const InlineRun&) = delete;
    InlineRun& operator=(const InlineRun&) = delete;

   private:
    SerialQueue& queue_;
    std::unique_lock<std::mutex> running_;
    const SerialQueue* outer_;
  };

  // Marks one block as running when none is queued or running; false otherwise.
  bool claimIdle();

  std::string label_;
  // Blocks queued or running, inline ones included; a block's count is returned once it
  // has run.
  std::atomic<std::size_t> pending_{0};
  std::mutex running_;  // held while a block runs, on the task or inline
  BlockingQueue<std::function<void()>> blocks_;
  Task task_;
};

}  // namespace helper_io
