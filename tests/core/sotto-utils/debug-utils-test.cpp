/*
 * Checks the exact text that the logging macros write to stderr, and how a source path is cut down
 * to its file name. The log tests start a stderr capture, log, then fetch the text and compare it.
 * GoogleTest allows one such capture at a time, so each start needs its matching fetch before the
 * next one.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "core/sotto-utils/debug-utils.h"

namespace {

std::string this_thread_id() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

TEST(FilenameWithoutPath, TakesThePartAfterTheLastSeparator) {
  const struct {
    const char* path;
    const char* expected;
  } cases[] = {
      {"/src/core/sotto-c-api.cpp", "sotto-c-api.cpp"},
      {"C:\\src\\core\\transcriber.cpp", "transcriber.cpp"},
      {"a\\b/c.cpp", "c.cpp"},
      {"a/b\\c.cpp", "b\\c.cpp"},  // the last "/" wins over a later backslash
      {"plain.cpp", "plain.cpp"},
      {"dir/", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(_sotto_filename_without_path(c.path), c.expected) << c.path;
  static_assert(_sotto_filename_without_path("x/y.cpp")[0] == 'y', "usable at compile time");
}

TEST(LogLine, CarriesThreadFileLineAndFunction) {
  testing::internal::CaptureStderr();
  // SOTTO_LOG reports the line it stands on, so it must stay directly below this one; anything put
  // between them breaks the match.
  const int line = __LINE__ + 1;
  SOTTO_LOG("value=%d text=%s", 7, "abc");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "Thread " + this_thread_id() + ":debug-utils-test.cpp:" + std::to_string(line) +
                     ":TestBody(): value=7 text=abc\n");
}

TEST(LogLine, MessageEndingInLineFeedLeavesAnEmptyLine) {
  testing::internal::CaptureStderr();
  SOTTO_LOG("Failed: %s\n", "boom");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("(): Failed: boom\n\n"), std::string::npos) << out;
  // One line feed comes from the message and one is added by the log, so the output ends in an
  // empty line.
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST(LogLine, LongMessagesAndNullTextsAreWrittenWhole) {
  const std::string big(10000, 'x');
  testing::internal::CaptureStderr();
  SOTTO_LOG("%s|%s", big.c_str(), sotto_printable(nullptr));
  SOTTO_LOG_IF(false, "hidden");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(big + "|(null)\n"), std::string::npos);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
}

TEST(LogLine, InvalidUtf8IsWrittenAsReplacementCharacters) {
  // Replacement is per byte, not per broken sequence: the two bytes of the cut E2 82 give two EF
  // BF BD groups, and the four of F4 90 80 80 give four.
  const struct {
    const char* message;
    const char* expected;
  } cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"},  // valid stays
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"too big \xF4\x90\x80\x80", "too big \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    SOTTO_LOG("Unknown option: '%s'", c.message);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(std::string("(): Unknown option: '") + c.expected + "'\n"), std::string::npos) << out;
  }
}

TEST(LogLine, LinesFromManyThreadsDoNotInterleave) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats its own letter 500 times, so a tail with mixed letters further down
      // would mean that two lines ran into each other.
      const std::string payload(500, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) SOTTO_LOG("%s", payload.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(testing::internal::GetCapturedStderr());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    const std::string tail = line.substr(line.size() - 500);
    EXPECT_EQ(tail, std::string(500, tail[0]));
    EXPECT_EQ(line.find("Thread "), 0u);
  }
  // 4 threads times 50 messages, each written as one line.
  EXPECT_EQ(count, 200);
}

}  // namespace
