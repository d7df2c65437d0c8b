// Lines written from many threads at once reach the reader whole.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "helper-io/lines.h"
#include "tests/helper-io/output-capture.h"

namespace {

using helper_io::json;

TEST(WholeLines, ManyThreadsWritingLongLinesAtOnce) {
  constexpr int kThreads = 12;
  constexpr int kLinesEach = 16;
  // Far beyond the pipe's atomic write size, so only the lock keeps lines apart.
  auto payload = [](int thread, int n) { return std::string(66000 + 499 * n, static_cast<char>('a' + thread)); };

  qvtest::OutputCapture capture;
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t, &payload] {
        for (int n = 0; n < kLinesEach; ++n) {
          if (n % 2 == 0) {
            helper_io::emitLine({{"event", "chunk"}, {"thread", t}, {"seq", n}, {"pcm16", payload(t, n)}});
          } else {
            helper_io::emitError(n, "x", {{"thread", t}, {"seq", n}, {"detail", payload(t, n)}});
          }
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  capture.finish();

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  std::map<int, int> nextSeq;
  for (const auto& line : lines) {
    const json value = json::parse(line);  // throws, failing the test, on a torn line
    const int t = value.at("thread").get<int>();
    const int n = value.at("seq").get<int>();
    EXPECT_EQ(n, nextSeq[t]++) << "lines of one thread keep their order";
    const std::string& text = value.contains("pcm16") ? value["pcm16"].get_ref<const std::string&>()
                                                      : value["detail"].get_ref<const std::string&>();
    EXPECT_EQ(text, payload(t, n));
  }
  EXPECT_EQ(nextSeq.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
