// The guard around qv-sotto's model loading. ONNX Runtime checks the structure of a
// model file but not every field it reads: a damaged file can make it fault while it
// loads. While a LoadGuard lives, a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) ends the process as a model that cannot be loaded does: the ready line with
// "ready": false and an error naming the file the runtime was reading, then status 66.
// The handler runs on a stack of its own (a fault may come from a stack that has run
// out), writes a line made before loading began and ends the process; it does nothing
// that is not async-signal-safe. The destructor puts the previous handlers and stack
// back, so a fault after loading is not hidden.
#pragma once

#include <signal.h>

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv_sotto {

class LoadGuard {
 public:
  // `model_folder` as given on the command line, for the lines. Installs the handlers
  // for the calling thread's loading; only one guard may live at a time.
  explicit LoadGuard(const std::string& model_folder);
  ~LoadGuard();
  LoadGuard(const LoadGuard&) = delete;
  LoadGuard& operator=(const LoadGuard&) = delete;

  // The line written when the runtime faults while reading `file_in_use` (a path, or
  // nullptr when no model file was being read), without its line feed.
  static std::string fault_line(const std::string& model_folder, const char* file_in_use);

  static constexpr std::array<int, 5> kSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

 private:
  std::vector<std::pair<const char*, std::string>> lines_;  // a model file's name, its line
  std::string other_line_;                                 // for a fault outside them
  std::unique_ptr<char[]> stack_;
  stack_t previous_stack_{};
  std::array<struct sigaction, kSignals.size()> previous_{};

  static void on_fatal_signal(int signal);
};

}  // namespace qv_sotto
