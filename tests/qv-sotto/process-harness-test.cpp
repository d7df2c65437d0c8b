/*
 * Starts small system programs as child processes and checks that lines, exit statuses, standard
 * error, environment and deadlines come through the harness as expected. Some tests hold a Process
 * and talk to it step by step, while others use run_process, which returns the child's status and
 * all its output in one go.
 */
#include "tests/support/process-harness.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using qvtest::Millis;
using qvtest::Process;

const std::string kSh = "/bin/sh";

TEST(ProcessHarness, ExchangesLinesWithAChild) {
  Process cat("/bin/cat", {});
  ASSERT_TRUE(cat.write_line("first"));
  EXPECT_EQ(cat.read_line(), "first");
  // The keys are written as b, a and compared as a, b: JSON objects compare equal whatever order
  // their members were given in.
  ASSERT_TRUE(cat.write_json({{"b", 1}, {"a", "x/y"}}));
  EXPECT_EQ(cat.read_json(), (nlohmann::json{{"a", "x/y"}, {"b", 1}}));
  ASSERT_TRUE(cat.write("no newline"));
  EXPECT_EQ(cat.finish(), 0);
  // Text without a line feed never counts as a line, so it stays in unread_stdout even after the
  // child has ended.
  EXPECT_EQ(cat.read_line(), std::nullopt);
  EXPECT_EQ(cat.unread_stdout(), "no newline");
}

TEST(ProcessHarness, LargeInputAndOutputDoNotDeadlock) {
  // cat echoes while we write: both pipe buffers would fill if writing did not also read.
  const std::string big(8 << 20, 'x');
  Process cat("/bin/cat", {});
  ASSERT_TRUE(cat.write(big + "\n"));
  EXPECT_EQ(cat.finish(), 0);
  const auto lines = cat.take_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), big.size());

  // A child that floods standard error while we wait for it.
  const auto run = qvtest::run_process(kSh, {"-c", "head -c 3000000 /dev/zero | tr '\\0' e >&2; echo done"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.lines, std::vector<std::string>{"done"});
  EXPECT_EQ(run.stderr_text.size(), 3000000u);
}

TEST(ProcessHarness, ReportsExitStatusSignalsAndEnvironment) {
  EXPECT_EQ(qvtest::run_process(kSh, {"-c", "exit 3"}).status, 3);
  EXPECT_EQ(qvtest::run_process(kSh, {"-c", "kill -9 $$"}).status, 128 + 9);
  const auto env = qvtest::run_process(kSh, {"-c", "printf '%s|%s' \"$QV_A\" \"$HOME\""}, "",
                                       {{"QV_A", "1 2"}, {"HOME", "/nowhere"}});
  EXPECT_EQ(env.trailing, "1 2|/nowhere");
  const auto in = qvtest::run_process(kSh, {"-c", "read a; read b; echo \"$b$a\"; echo err >&2"}, "x\ny\n");
  EXPECT_EQ(in.lines, std::vector<std::string>{"yx"});
  EXPECT_EQ(in.stderr_text, "err\n");
}

TEST(ProcessHarness, DeadlinesEndHangsInsteadOfBlocking) {
  // exec replaces the shell with sleep, so killing the child leaves no grandchild behind holding
  // the pipes open.
  Process sleeper(kSh, {"-c", "exec sleep 30"});
  EXPECT_EQ(sleeper.read_line(Millis(50)), std::nullopt);
  EXPECT_EQ(sleeper.wait(Millis(50)), std::nullopt);  // killed and reaped
}

TEST(ProcessHarness, WritingToAClosedInputFails) {
  Process done(kSh, {"-c", "exec 0<&-; echo closed; exec sleep 30"});
  // Waiting for this line proves the child has already closed its input, so the write below cannot
  // slip into the pipe first.
  EXPECT_EQ(done.read_line(), "closed");
  EXPECT_FALSE(done.write(std::string(1 << 20, 'x')));
  EXPECT_THROW(Process("/nonexistent/program", {}), std::runtime_error);
}

}  // namespace
