/*
 * Runs posted blocks, timers and descriptor callbacks one at a time on the thread that calls
 * run(). post() takes a lock and writes to an eventfd, so another thread can end a poll() in
 * progress; timers and watches have no lock and belong to the loop's thread. Each round of run()
 * drains posted blocks and due timers, then serves one watch with buffered input, and sleeps in
 * poll() only when neither found work. The quit flag is checked between callbacks, so blocks still
 * queued after quit() do not run.
 */
#include "qv-hotkey/main-loop.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "helper-io/lines.h"

namespace qv_hotkey {

PollLoop::PollLoop() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw std::runtime_error("eventfd failed");
}

PollLoop::~PollLoop() { ::close(wakeFd_); }

void PollLoop::post(Block block) {
  {
    std::lock_guard<std::mutex> hold(postedMutex_);
    posted_.push_back(std::move(block));
  }
  const std::uint64_t one = 1;
  // A full counter still wakes the loop; nothing to do on failure.
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

double PollLoop::monoMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double PollLoop::nowMs() { return helper_io::nowMs(); }

int PollLoop::timerWaitMs(double dueMs) {
  const double left = dueMs - monoMs();
  // A far timer (a huge delay from a request) waits in steps of an hour.
  return left <= 0 ? 0 : static_cast<int>(std::ceil(std::min(left, 3600000.0)));
}

std::optional<double> PollLoop::firstDueMs() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

TimerId PollLoop::schedule(double delayMs, Block block) {
  // The negated test also turns NaN into 0, which keeps NaN out of the ordered map's keys.
  if (!(delayMs > 0)) delayMs = 0;
  const TimerId id = nextTimer_++;
  const double due = monoMs() + delayMs;
  timers_.emplace(std::make_pair(due, id), std::move(block));
  timerDue_.emplace(id, due);
  return id;
}

void PollLoop::cancel(TimerId id) {
  const auto it = timerDue_.find(id);
  if (it == timerDue_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timerDue_.erase(it);
}

void PollLoop::quit(int status) {
  // The first status wins; later calls change nothing.
  if (quit_) return;
  quit_ = true;
  status_ = status;
}

void PollLoop::watch(int fd, Block ready, std::function<bool()> pending) {
  unwatch(fd);
  watches_.push_back({fd, std::move(ready), std::move(pending)});
}

void PollLoop::unwatch(int fd) {
  for (auto it = watches_.begin(); it != watches_.end(); ++it) {
    if (it->fd == fd) {
      watches_.erase(it);
      return;
    }
  }
}

bool PollLoop::runPosted() {
  std::deque<Block> batch;
  {
    std::lock_guard<std::mutex> hold(postedMutex_);
    // The batch runs without the lock, so a block may call post() itself; what it posts goes into
    // the next batch.
    batch.swap(posted_);
  }
  std::uint64_t count;
  [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
  for (auto& block : batch) {
    if (quit_) return true;
    block();
  }
  return !batch.empty();
}

bool PollLoop::runDueTimers(double upTo) {
  bool ran = false;
  while (!quit_ && !timers_.empty() && timers_.begin()->first.first <= upTo) {
    // Leaves both maps before it runs, so the block may cancel its own id or schedule new timers.
    auto node = timers_.extract(timers_.begin());
    timerDue_.erase(node.key().second);
    node.mapped()();
    ran = true;
  }
  return ran;
}

void PollLoop::runPending() {
  while (!quit_) {
    const bool posted = runPosted();
    const bool timers = runDueTimers(monoMs());
    if (!posted && !timers) break;
  }
}

void PollLoop::wait(int timeoutMs) {
  std::vector<pollfd> fds;
  // Slot 0 has no callback, so the loop over the results starts at 1.
  fds.push_back({wakeFd_, POLLIN, 0});
  for (const auto& w : watches_) fds.push_back({w.fd, POLLIN, 0});
  const int n = ::poll(fds.data(), fds.size(), timeoutMs);
  if (n <= 0) return;
  // Copies: a callback may change the watch list.
  for (std::size_t i = 1; i < fds.size() && !quit_; ++i) {
    if (fds[i].revents == 0) continue;
    // Looked up afresh, so a watch removed by an earlier callback in this pass is skipped.
    for (const auto& w : watches_) {
      if (w.fd == fds[i].fd) {
        Block ready = w.ready;
        ready();
        break;
      }
    }
  }
}

int PollLoop::run() {
  while (!quit_) {
    runPending();
    if (quit_) break;
    bool buffered = false;
    for (std::size_t i = 0; i < watches_.size(); ++i) {
      if (watches_[i].pending && watches_[i].pending()) {
        Block ready = watches_[i].ready;
        ready();
        buffered = true;
        break;
      }
    }
    if (buffered) continue;
    wait(timers_.empty() ? -1 : timerWaitMs(timers_.begin()->first.first));
  }
  return status_;
}

}  // namespace qv_hotkey
