// Points the line skeleton's output (and debug) descriptors at pipes and collects what
// is written, so tests can read the lines a helper wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helper-io/lines.h"

namespace qvtest {

class OutputCapture {
 public:
  // Configures helper-io with `name` and `debugVariable`, writing into pipes.
  OutputCapture(const std::string& name = "qv-test", const std::string& debugVariable = "QV_TEST_DEBUG") {
    open(out_);
    open(err_);
    helper_io::configure({name, debugVariable, out_[1], err_[1]});
    outReader_ = std::thread([this] { drain(out_[0], outText_); });
    errReader_ = std::thread([this] { drain(err_[0], errText_); });
  }
  ~OutputCapture() { finish(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Stops capturing (call once every writer has finished) and points helper-io back at
  // the standard descriptors.
  void finish() {
    if (finished_) return;
    finished_ = true;
    helper_io::configure({"qv-test", "", 1, 2});
    ::close(out_[1]);
    ::close(err_[1]);
    outReader_.join();
    errReader_.join();
    ::close(out_[0]);
    ::close(err_[0]);
  }

  // Standard-output text; call after finish().
  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }

  // The output split at "\n"; a last piece without "\n" is returned as it is.
  std::vector<std::string> lines() const {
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
  static void drain(int fd, std::string& text) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }

  int out_[2] = {-1, -1};
  int err_[2] = {-1, -1};
  std::string outText_;
  std::string errText_;
  std::thread outReader_;
  std::thread errReader_;
  bool finished_ = false;
};

}  // namespace qvtest
