// The host's standard output after claim_standard_output(): only the line writers reach
// it. Each case runs in a child process whose descriptors 1 and 2 are pipes.
#include "protocol/standard-output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "protocol/line-protocol.h"

namespace standard_output {

struct ChildRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Runs `body` in a child whose standard output and error are pipes; with
// `host_stops_reading` the read end of standard output is closed before it starts.
ChildRun run_child(const std::function<void()>& body, bool host_stops_reading = false) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    body();
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (host_stops_reading) ::close(out[0]);
  ChildRun run;
  run.err = drain(err[0]);
  if (!host_stops_reading) run.out = drain(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(StandardOutput, OnlyLineRecordsReachTheHostOnceClaimed) {
  const ChildRun run = run_child([] {
    protocol::claim_standard_output();
    std::printf("a library's printf\n");
    std::fflush(stdout);
    (void)!::write(1, "a raw write\n", 12);
    // A child process (a debugger ggml starts, say) writes to descriptor 1 and never
    // inherits the channel.
    (void)!std::system("echo a child process");
    if ((::fcntl(protocol::line_output_fd(), F_GETFD) & FD_CLOEXEC) != 0) std::fputs("closed on exec\n", stderr);
    protocol::emit(protocol::json{{"ready", true}});
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"ready\":true}\n");
  EXPECT_NE(run.err.find("a library's printf\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("a raw write\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("a child process\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("closed on exec\n"), std::string::npos) << run.err;
}

TEST(StandardOutput, AHostThatStopsReadingLosesLinesWithoutEndingTheHelper) {
  const ChildRun run = run_child(
      [] {
        protocol::claim_standard_output();
        for (int i = 0; i < 3; ++i) protocol::emit(protocol::json{{"n", i}});
        std::fputs("still running\n", stderr);
      },
      true);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "still running\n");
}

}  // namespace standard_output
