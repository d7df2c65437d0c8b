// The load guard: a fatal signal while it lives ends the process with the line that names
// the model file in use and status 66; once it is gone, the process's own handling is back.
#include "qv-sotto/load-guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/ort-utils/ort-utils.h"

namespace load_guard {

struct ChildEnd {
  int status = -1;  // exit status, or 128 + the signal that ended it
  std::string out;  // what the child wrote to its standard output
};

// Runs `body` in a forked child whose standard output is a pipe; a body that returns
// ends the child with status 0.
ChildEnd run_child(const std::function<void()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    // A fault the guard does not take is reported there by the sanitizers: not news.
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDERR_FILENO);
    body();
    ::_exit(0);
  }
  ::close(out[1]);
  ChildEnd end;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) end.out.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return end;
}

// Reads a page that may not be read: a real fault (a null pointer would be reported by
// the undefined-behaviour sanitizer before it faults).
void read_unreadable() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::abort();
  volatile const int* volatile nowhere = static_cast<const int*>(page);
  [[maybe_unused]] const int value = *nowhere;
}

// Recurses until the stack runs out (the limit is far beyond any stack).
int exhaust_stack(long depth) {
  volatile char frame[4096];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (depth > (1L << 40)) return frame[0];
  return exhaust_stack(depth + 1) + frame[0];
}

const std::string kFolder = "/models/sotto";

std::string fault_line(const char* file) { return qv_sotto::LoadGuard::fault_line(kFolder, file) + "\n"; }

TEST(LoadGuard, FaultLineNamesTheFileTheRuntimeWasReading) {
  EXPECT_EQ(fault_line("/models/sotto/cross_kv.ort"),
            "{\"error\":\"failed to load model /models/sotto: cross_kv.ort is damaged\",\"ready\":false}\n");
  EXPECT_EQ(fault_line(nullptr),
            "{\"error\":\"failed to load model /models/sotto: a model file is damaged\",\"ready\":false}\n");
}

TEST(LoadGuard, AFaultWhileTheRuntimeReadsAModelFileEndsWithTheLineNamingItAnd66) {
  struct Case {
    const char* file_in_use;  // nullptr: no model file is being read
    std::string line;
  };
  const std::vector<Case> cases = {
      {"/models/sotto/cross_kv.ort", fault_line("cross_kv.ort")},
      {"/models/sotto/frontend.weights.ort", fault_line("frontend.weights.ort")},
      {"/models/sotto//decoder_kv.ort", fault_line("decoder_kv.ort")},
      {"frontend.ort", fault_line("frontend.ort")},
      // A file that is none of a model folder's is not named.
      {"/models/sotto/tokenizer.bin", fault_line(nullptr)},
      {"/models/sotto/cross_kv.ort.bak", fault_line(nullptr)},
      {nullptr, fault_line(nullptr)},
  };
  for (const Case& c : cases) {
    const ChildEnd end = run_child([&c] {
      const qv_sotto::LoadGuard guard(kFolder);
      if (c.file_in_use == nullptr) {
        read_unreadable();
      } else {
        const std::string path = c.file_in_use;
        const OrtModelFileScope in_use(path);
        read_unreadable();
      }
    });
    const std::string what = c.file_in_use == nullptr ? "no file" : c.file_in_use;
    EXPECT_EQ(end.status, 66) << what;
    EXPECT_EQ(end.out, c.line) << what;
  }
}

TEST(LoadGuard, EveryFatalSignalAndAnExhaustedStackEndWithTheLine) {
  std::vector<std::pair<std::string, std::function<void()>>> faults;
  for (const int signal : qv_sotto::LoadGuard::kSignals) {
    faults.emplace_back(strsignal(signal), [signal] { ::raise(signal); });
  }
  faults.emplace_back("exhausted stack", [] { exhaust_stack(0); });
  for (const auto& [what, fault] : faults) {
    const ChildEnd end = run_child([&fault = fault] {
      const qv_sotto::LoadGuard guard(kFolder);
      const std::string path = "/models/sotto/encoder.ort";
      const OrtModelFileScope in_use(path);
      fault();
    });
    EXPECT_EQ(end.status, 66) << what;
    EXPECT_EQ(end.out, fault_line("encoder.ort")) << what;
  }
}

void count_signal(int) {}

TEST(LoadGuard, GivesBackThePreviousHandlersAndStackSoALaterFaultIsNotHidden) {
  const ChildEnd end = run_child([] {
    struct sigaction own {};
    own.sa_handler = count_signal;
    ::sigaction(SIGBUS, &own, nullptr);
    struct sigaction segv_before {};
    ::sigaction(SIGSEGV, nullptr, &segv_before);
    stack_t before{};
    ::sigaltstack(nullptr, &before);
    { const qv_sotto::LoadGuard guard(kFolder); }
    struct sigaction bus {};
    ::sigaction(SIGBUS, nullptr, &bus);
    struct sigaction segv {};
    ::sigaction(SIGSEGV, nullptr, &segv);
    stack_t after{};
    ::sigaltstack(nullptr, &after);
    if (bus.sa_handler != count_signal || segv.sa_sigaction != segv_before.sa_sigaction ||
        after.ss_sp != before.ss_sp || after.ss_flags != before.ss_flags) {
      ::_exit(1);
    }
    read_unreadable();
  });
  EXPECT_NE(end.status, 1) << "the handlers or the signal stack were not given back";
  EXPECT_NE(end.status, 66);
  EXPECT_EQ(end.out, "");
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(end.status, 128 + SIGSEGV);  // the sanitizer's own handler reports it otherwise
#endif
}

}  // namespace load_guard
