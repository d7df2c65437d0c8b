/*
 * Checks the line protocol on real descriptors: what the emit functions write, what readRequests
 * accepts, and the small rounding, clock and version helpers. Output tests set up an
 * OutputCapture, which points helper-io at pipes, then emit, call finish() and compare the
 * collected text. Input tests go through readAll, which feeds a string to the reader and gathers
 * requests, the reader's own error lines and end calls. The output configuration and the
 * environment are shared by the whole process, so tests put them back.
 */
#include "helper-io/lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/helper-io/output-capture.h"

namespace {

using helper_io::json;
using qvtest::OutputCapture;

// A descriptor that reads `input` and then reports end of input.
int inputFd(const std::string& input) {
  // An in-memory file takes input of any length before anyone reads, where a pipe could fill and
  // block this thread. The write leaves the offset at the end, hence the seek back to 0. The
  // caller closes the descriptor.
  const int fd = ::memfd_create("input", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

struct ReadResult {
  std::vector<json> requests;
  std::vector<std::string> lines;  // what the reader wrote itself
  int ends = 0;
};

ReadResult readAll(const std::string& input) {
  ReadResult result;
  // Must exist before reading starts, so that the reader's error lines go to the pipe and not to
  // standard output.
  OutputCapture capture;
  const int fd = inputFd(input);
  helper_io::readRequests([&](json request) { result.requests.push_back(std::move(request)); },
                          [&] { ++result.ends; }, fd);
  ::close(fd);
  // Closes the write end and joins the collecting threads, so lines() then sees the complete
  // output.
  capture.finish();
  result.lines = capture.lines();
  return result;
}

TEST(EmitLine, WritesOneCompactSortedLine) {
  OutputCapture capture;
  helper_io::emitLine({{"ready", true}, {"helper", "qv-tap"}, {"version", "0.1.0"}, {"macos", "6.1.0"}});
  // Keys are sorted inside nested objects too, and non-ASCII text goes out as raw UTF-8, not as an
  // escape.
  helper_io::emitLine({{"id", "a/b"}, {"text", "caf\xC3\xA9"}, {"obj", {{"z", 1}, {"a", 2}}}, {"x", 2.5}});
  capture.finish();
  EXPECT_EQ(capture.out(),
            "{\"helper\":\"qv-tap\",\"macos\":\"6.1.0\",\"ready\":true,\"version\":\"0.1.0\"}\n"
            "{\"id\":\"a/b\",\"obj\":{\"a\":2,\"z\":1},\"text\":\"caf\xC3\xA9\",\"x\":2.5}\n");
}

TEST(EmitLine, WritesAPreparedLineTextAsItIs) {
  OutputCapture capture;
  helper_io::emitLineText("{\"a\":1}\n");
  helper_io::emitLine({{"b", 2}});
  capture.finish();
  EXPECT_EQ(capture.out(), "{\"a\":1}\n{\"b\":2}\n");
}

// Reads what the pipe holds now, without waiting.
std::string pipeContents(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    struct pollfd ready = {fd, POLLIN, 0};
    // A timeout of 0 makes poll report an empty pipe at once, where a plain read would block while
    // the write end is open.
    if (::poll(&ready, 1, 0) <= 0) return text;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(EmitLine, TryWritesOnlyWhatTheOutputTakesWithoutWaiting) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // A small pipe is quick to fill, and its size is the basis for the byte counts below.
  ASSERT_GT(::fcntl(out[1], F_SETPIPE_SZ, 4096), 0);
  // Set directly, without OutputCapture, whose reader thread would keep emptying the pipe.
  helper_io::configure({"qv-test", "", out[1], 2});

  EXPECT_TRUE(helper_io::tryEmitLineText("{\"a\":1}\n"));
  EXPECT_EQ(pipeContents(out[0]), "{\"a\":1}\n");
  // Longer than PIPE_BUF: a pipe may take it only in part.
  EXPECT_FALSE(helper_io::tryEmitLineText("{\"a\":\"" + std::string(PIPE_BUF, 'x') + "\"}\n"));
  // The line was 9 bytes longer than PIPE_BUF, so it is refused even though the pipe was empty,
  // and no part of it was written.
  EXPECT_EQ(pipeContents(out[0]), "");

  // A full pipe (nobody reads): nothing is written, nothing waits.
  ::fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string filler(512, 'f');
  std::size_t filled = 0;
  // Relies on O_NONBLOCK: once the pipe is full, write returns -1 and ends the loop, where a
  // blocking write would hang with nobody reading. The flag is cleared again so that the next call
  // meets a blocking descriptor.
  for (ssize_t n; (n = ::write(out[1], filler.data(), filler.size())) > 0;) filled += static_cast<std::size_t>(n);
  ::fcntl(out[1], F_SETFL, 0);
  EXPECT_FALSE(helper_io::tryEmitLineText("{\"b\":2}\n"));
  EXPECT_EQ(pipeContents(out[0]), std::string(filled, 'f'));
  EXPECT_TRUE(helper_io::tryEmitLineText("{\"c\":3}\n"));
  EXPECT_EQ(pipeContents(out[0]), "{\"c\":3}\n");

  // Room for less than the line: none of it is written (no line is ever cut).
  const std::string almost(4096 - 100, 'g');
  // Leaves 100 bytes free in a 4096-byte pipe; the line tried next has 209 bytes (6 before the 200
  // y's, 3 after).
  ASSERT_EQ(::write(out[1], almost.data(), almost.size()), static_cast<ssize_t>(almost.size()));
  EXPECT_FALSE(helper_io::tryEmitLineText("{\"e\":\"" + std::string(200, 'y') + "\"}\n"));
  EXPECT_EQ(pipeContents(out[0]), almost);
  // The descriptor the host handed over keeps its mode: later writes that must wait, do.
  EXPECT_EQ(::fcntl(out[1], F_GETFL) & O_NONBLOCK, 0);

  // The reader has gone: the write fails at once, it does not wait.
  ::signal(SIGPIPE, SIG_IGN);
  ::close(out[0]);
  // True here means only that the call had no need to wait, since nobody can receive the line.
  // SIGPIPE is ignored above because its default action would end the test process.
  EXPECT_TRUE(helper_io::tryEmitLineText("{\"d\":4}\n"));
  // Before the close, so that no later line goes to a descriptor number that is closed or reused.
  helper_io::configure({"qv-test", "", 1, 2});
  ::close(out[1]);
}

TEST(EmitLine, WholeFloatsAreWrittenAsIntegers) {
  OutputCapture capture;
  // Covers negative zero, which loses its sign, and whole numbers inside arrays and objects. 1e20
  // is whole too, but beyond the 64-bit integer range (about 9.2e18), so it keeps its float form.
  helper_io::emitLine({{"a", 2.0},
                       {"b", -0.0},
                       {"c", 0.5},
                       {"d", {1.0, 3, -7.25}},
                       {"e", {{"ts", 1797517786666.0}, {"sampleRate", 16000.0}}},
                       {"f", 1e20},
                       {"g", -1.0}});
  capture.finish();
  EXPECT_EQ(capture.out(),
            "{\"a\":2,\"b\":0,\"c\":0.5,\"d\":[1,3,-7.25],\"e\":{\"sampleRate\":16000,\"ts\":1797517786666},"
            "\"f\":1e+20,\"g\":-1}\n");
}

TEST(EmitLine, DropsALineThatJsonCannotCarry) {
  OutputCapture capture;
  helper_io::emitLine({{"peak", std::nan("")}});
  // One infinite number two levels down drops the whole line; the next line still goes out.
  helper_io::emitLine({{"nested", {{"x", {1.0, std::numeric_limits<double>::infinity()}}}}});
  helper_io::emitLine({{"ok", true}});
  capture.finish();
  EXPECT_EQ(capture.out(), "{\"ok\":true}\n");
}

TEST(EmitError, HoldsIdAndCodeAndLetsExtrasReplaceThem) {
  OutputCapture capture;
  // A null id is written as null, not left out.
  helper_io::emitError(nullptr, "unknown-op");
  helper_io::emitError(7, "unknown-op", {{"op", "Ping"}});
  helper_io::emitError(json{{"b", 1}, {"a", "x/y"}}, "capture-failed", {{"detail", "no display"}});
  // Extras win over the arguments: "other" replaces "bad-request" and 9 replaces "r1".
  helper_io::emitError("r1", "bad-request", {{"error", "other"}, {"id", 9}});
  capture.finish();
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 R"({"error":"unknown-op","id":null})",
                                 R"({"error":"unknown-op","id":7,"op":"Ping"})",
                                 R"({"detail":"no display","error":"capture-failed","id":{"a":"x/y","b":1}})",
                                 R"({"error":"other","id":9})",
                             }));
}

TEST(DebugLog, WritesOnlyWhenTheVariableIsPresentEvenEmpty) {
  struct Case {
    const char* value;  // nullptr: variable absent
    std::string expected;
  };
  for (const Case& c : {Case{nullptr, ""}, Case{"", "qv-demo: hello\n"}, Case{"0", "qv-demo: hello\n"}}) {
    if (c.value == nullptr) {
      ::unsetenv("QV_DEMO_DEBUG");
    } else {
      ::setenv("QV_DEMO_DEBUG", c.value, 1);
    }
    // Created after the environment is set, because the variable is read when helper-io is
    // configured.
    OutputCapture capture("qv-demo", "QV_DEMO_DEBUG");
    EXPECT_EQ(helper_io::debugEnabled(), c.value != nullptr);
    helper_io::debugLog("hello");
    capture.finish();
    EXPECT_EQ(capture.err(), c.expected) << (c.value ? c.value : "(absent)");
    EXPECT_EQ(capture.out(), "");
  }
  ::unsetenv("QV_DEMO_DEBUG");
}

TEST(DebugLog, ReadsTheVariableOnceAtStartUp) {
  ::unsetenv("QV_DEMO_DEBUG");
  // Configures helper-io while the variable is absent; setting it afterwards must not switch the
  // log on.
  OutputCapture capture("qv-demo", "QV_DEMO_DEBUG");
  ::setenv("QV_DEMO_DEBUG", "1", 1);
  helper_io::debugLog("not written");
  ::unsetenv("QV_DEMO_DEBUG");
  capture.finish();
  EXPECT_EQ(capture.err(), "");
}

TEST(ReadRequests, HandsOverObjectsInOrderAndSkipsBlankLines) {
  // Spaces outside ASCII, two and three bytes long in UTF-8: they must count as blank alone on a
  // line and be trimmed around an object.
  const std::string nbsp = "\xC2\xA0";
  const std::string ideographic = "\xE3\x80\x80";
  const ReadResult r = readAll(
      "\n"
      "   \t  \n" +
      nbsp + ideographic + "\n" +
      "{\"op\":\"ping\",\"id\":1}\r\n" +
      "\t " + nbsp + "{\"op\":\"a\"}" + ideographic + " \n" +
      "{\"op\":\"last\"}");  // no terminator
  // The three blank lines yield neither a request nor, as checked below, an error line.
  ASSERT_EQ(r.requests.size(), 3u);
  EXPECT_EQ(r.requests[0], (json{{"op", "ping"}, {"id", 1}}));
  EXPECT_EQ(r.requests[1], (json{{"op", "a"}}));
  EXPECT_EQ(r.requests[2], (json{{"op", "last"}}));
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.ends, 1);
}

TEST(ReadRequests, AnswersEverythingButAnObjectWithBadJsonWithoutId) {
  // Valid JSON that is no object, cut or overlong objects, plain text and 600 nested arrays. The
  // entry ending in two carriage returns is the exception: it is accepted.
  const std::vector<std::string> bad = {"[1,2]", "42", "\"text\"", "null", "{\"id\":1", "{\"id\":1}}", "nope",
                                        "{\"a\":1}\r\r", std::string(600, '[') + std::string(600, ']')};
  std::string input;
  for (const auto& line : bad) input += line + "\n";
  input += "{\"id\":2}\n";
  const ReadResult r = readAll(input);
  // A lone carriage return is not a terminator; JSON takes it as white space.
  ASSERT_EQ(r.requests.size(), 2u);
  EXPECT_EQ(r.requests[0], (json{{"a", 1}}));
  EXPECT_EQ(r.requests[1], (json{{"id", 2}}));
  // Nine entries less the accepted one give eight identical error lines. None carries an id, even
  // where the broken text holds one.
  EXPECT_EQ(r.lines, std::vector<std::string>(bad.size() - 1, "{\"error\":\"bad-json\"}"));
}

TEST(ReadRequests, RepairsTextThatIsNotUtf8) {
  const ReadResult r = readAll("{\"op\":\"p\xFFng\"}\n");
  ASSERT_EQ(r.requests.size(), 1u);
  // The single invalid byte became U+FFFD (three bytes in UTF-8); the line is repaired, not
  // refused.
  EXPECT_EQ(r.requests[0]["op"], "p\xEF\xBF\xBDng");
}

TEST(ReadRequests, ReadsLinesLongerThanItsBuffer) {
  const std::string payload(300000, 'A');
  // The short second line shows that input read along with the end of the long line is not lost.
  const ReadResult r = readAll("{\"pcm16\":\"" + payload + "\"}\n{\"id\":1}\n");
  ASSERT_EQ(r.requests.size(), 2u);
  EXPECT_EQ(r.requests[0]["pcm16"], payload);
}

TEST(ReadRequests, EndOfInputWithoutLinesOnlyEnds) {
  const ReadResult r = readAll("");
  EXPECT_TRUE(r.requests.empty());
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.ends, 1);
}

TEST(Rounding, ThreeDecimalsHalvesAwayFromZeroAndWholeMsTruncate) {
  struct Case {
    double x, expected;
  };
  // 8 / 16000 is 0.0005, a half, and rounds up to 0.001; 7 / 16000 is 0.0004375 and rounds to 0.
  // The comparison is exact, so round3 must return the very double that the literal gives.
  for (const Case& c : {Case{8 / 16000.0, 0.001}, Case{24008 / 16000.0, 1.501}, Case{7 / 16000.0, 0.0},
                        Case{1.2345, 1.235}, Case{0.0005, 0.001}, Case{-0.0005, -0.001}, Case{2.0, 2.0}}) {
    EXPECT_EQ(helper_io::round3(c.x), c.expected) << c.x;
  }
  EXPECT_EQ(helper_io::wholeMs(1700000000123.9), 1700000000123);
  // Truncation goes towards zero; rounding down would give -3.
  EXPECT_EQ(helper_io::wholeMs(-2.7), -2);
}

TEST(Clock, NowMsIsWallClockMillisecondsWithFraction) {
  using namespace std::chrono;
  const double before = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
  const double now = helper_io::nowMs();
  const double after = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
  // Holds as long as the system clock is not set back between the three readings; equal readings
  // are allowed.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(OsVersion, AlwaysThreeNumbers) {
  struct Case {
    const char* release;
    const char* expected;
  };
  // Missing parts become 0 ("5.15" gives "5.15.0"), a fourth number and any suffix are cut off,
  // and text without a leading number gives "0.0.0".
  for (const Case& c : {Case{"6.1.0-18-amd64", "6.1.0"}, Case{"5.15", "5.15.0"}, Case{"6", "6.0.0"},
                        Case{"5.15.153.1-microsoft-standard-WSL2", "5.15.153"}, Case{"6.8.0+", "6.8.0"},
                        Case{"26.0.1", "26.0.1"}, Case{"", "0.0.0"}, Case{"x", "0.0.0"}}) {
    EXPECT_EQ(helper_io::versionFromRelease(c.release), c.expected) << c.release;
  }
  const std::string text = helper_io::macosVersion();
  // The value depends on the machine running the test, so only its shape is checked.
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+"))) << text;
}

}  // namespace
