// Points the line skeleton's output (and debug) descriptors at pipes and collects what
// is written, so tests can read the lines a helper wrote. It can also stand for a host
// that stops reading: stopReading() leaves the line pipe unread, so the helper's writes
// fill it and then wait, until startReading().
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helper-io/lines.h"

namespace qvtest {

class OutputCapture {
 public:
  // Configures helper-io with `name` and `debugVariable`, writing into pipes. `pipeBytes`,
  // when not 0, sets the capacity of the line pipe (at least one page).
  OutputCapture(const std::string& name = "qv-test", const std::string& debugVariable = "QV_TEST_DEBUG",
                int pipeBytes = 0) {
    open(out_);
    open(err_);
    if (pipeBytes > 0 && ::fcntl(out_[1], F_SETPIPE_SZ, pipeBytes) < 0) throw std::runtime_error("F_SETPIPE_SZ");
    control_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (control_ < 0) throw std::runtime_error("eventfd");
    helper_io::configure({name, debugVariable, out_[1], err_[1]});
    outReader_ = std::thread([this] { readLines(); });
    errReader_ = std::thread([this] { readDebug(); });
  }
  ~OutputCapture() { finish(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Returns once the line pipe is no longer read; what is written stays in the pipe.
  void stopReading() {
    std::unique_lock<std::mutex> hold(mutex_);
    reading_ = false;
    poke();
    changed_.wait(hold, [this] { return stopped_; });
  }

  void startReading() {
    std::lock_guard<std::mutex> hold(mutex_);
    reading_ = true;
    poke();
  }

  // Waits until the debug output holds `text`; false when it has not after `timeout`.
  bool waitForDebug(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return errText_.find(text) != std::string::npos; });
  }

  // The debug output so far.
  std::string debugText() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return errText_;
  }

  // Stops capturing (call once every writer has finished) and points helper-io back at
  // the standard descriptors.
  void finish() {
    if (finished_) return;
    finished_ = true;
    startReading();
    helper_io::configure({"qv-test", "", 1, 2});
    ::close(out_[1]);
    ::close(err_[1]);
    outReader_.join();
    errReader_.join();
    ::close(out_[0]);
    ::close(err_[0]);
    ::close(control_);
  }

  // Standard-output text; call after finish().
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // The output read so far split at "\n"; a last piece without "\n" is returned as it is.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < outText_.size()) {
      const std::size_t nl = outText_.find('\n', start);
      if (nl == std::string::npos) {
        result.push_back(outText_.substr(start));
        break;
      }
      result.push_back(outText_.substr(start, nl - start));
      start = nl + 1;
    }
    return result;
  }

 private:
  static void open(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }

  void poke() {
    const std::uint64_t one = 1;
    if (::write(control_, &one, sizeof one) < 0) throw std::runtime_error("eventfd write");
  }

  void readLines() {
    char buffer[65536];
    for (;;) {
      bool reading = false;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        reading = reading_;
        stopped_ = !reading;
        changed_.notify_all();
      }
      struct pollfd fds[2] = {{control_, POLLIN, 0}, {out_[0], static_cast<short>(reading ? POLLIN : 0), 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        const ssize_t got = ::read(control_, &count, sizeof count);
        static_cast<void>(got);
        continue;  // look at the request first
      }
      if (fds[1].revents == 0) continue;
      const ssize_t n = ::read(out_[0], buffer, sizeof buffer);
      if (n <= 0) return;
      std::lock_guard<std::mutex> hold(mutex_);
      outText_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void readDebug() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(err_[0], buffer, sizeof buffer);
      if (n <= 0) return;
      std::lock_guard<std::mutex> hold(mutex_);
      errText_.append(buffer, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }

  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  int control_ = -1;
  mutable std::mutex mutex_;  // guards what follows
  std::condition_variable changed_;
  bool reading_ = true;
  bool stopped_ = false;
  std::string outText_;
  std::string errText_;
  std::thread outReader_;
  std::thread errReader_;
  bool finished_ = false;
};

}  // namespace qvtest
