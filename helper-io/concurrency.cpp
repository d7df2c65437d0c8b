/*
 * Implements a counting semaphore, a thread joined by its owner, and a serial queue that runs its
 * blocks on such a thread. In the queue, pending_ decides whether a caller may run a block itself,
 * while running_ keeps that caller and the task from running blocks at the same time. The queue's
 * task ignores its stop flag and ends once blocks_ is finished and empty.
 */
#include "helper-io/concurrency.h"

namespace helper_io {

void Semaphore::signal() {
  // Notified under the lock: a waiter may destroy the semaphore as soon as it wakes.
  std::lock_guard<std::mutex> hold(mutex_);
  ++count_;
  ready_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  ready_.wait(hold, [this] { return count_ > 0; });
  --count_;
}

bool Semaphore::tryWait() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (count_ <= 0) return false;
  --count_;
  return true;
}

Task::Task(Body body)
    : thread_([this, body = std::move(body)] {
        // Stored before the body starts, so isCurrent() already holds inside it.
        id_.store(std::this_thread::get_id(), std::memory_order_release);
        body(flag_);
      }) {}

Task::~Task() {
  requestStop();
  join();
}

void Task::requestStop() { flag_.stop_.store(true, std::memory_order_release); }

void Task::join() {
  if (thread_.joinable() && !isCurrent()) thread_.join();
}

namespace {

// The queue whose block runs inline on this thread, if any.
thread_local const SerialQueue* inlineQueue = nullptr;

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), task_([this](const StopFlag&) {
        while (auto block = blocks_.pop()) {
          {
            std::lock_guard<std::mutex> hold(running_);
            (*block)();
          }
          pending_.fetch_sub(1, std::memory_order_acq_rel);
        }
      }) {}

SerialQueue::~SerialQueue() {
  // Must come before join(): otherwise the task would wait in pop() forever.
  blocks_.finish();
  task_.join();
}

bool SerialQueue::async(std::function<void()> block) {
  // Counted before the push, so claimIdle() cannot see zero while a block sits in the queue.
  pending_.fetch_add(1, std::memory_order_acq_rel);
  if (blocks_.push(std::move(block))) return true;
  pending_.fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

bool SerialQueue::claimIdle() {
  std::size_t idle = 0;
  return pending_.compare_exchange_strong(idle, 1, std::memory_order_acq_rel);
}

SerialQueue::InlineRun::InlineRun(SerialQueue& queue)
    : queue_(queue), running_(queue.running_), outer_(inlineQueue) {
  inlineQueue = &queue;
}

SerialQueue::InlineRun::~InlineRun() {
  inlineQueue = outer_;
  // Unlocked before the count drops, so a thread that then claims the idle queue is not held up by
  // this run.
  running_.unlock();
  queue_.pending_.fetch_sub(1, std::memory_order_acq_rel);
}

bool SerialQueue::isCurrent() const { return task_.isCurrent() || inlineQueue == this; }

void SerialQueue::sync(const std::function<void()>& block) {
  if (isCurrent()) {
    block();
    return;
  }
  Semaphore done;
  // Capturing by reference works because wait() keeps this frame alive until the block has run. On
  // a finished queue the block is dropped without running.
  if (!async([&] {
        block();
        done.signal();
      })) {
    return;
  }
  done.wait();
}

}  // namespace helper_io
