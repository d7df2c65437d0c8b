// qv-hotkey recording the private PulseAudio server's default source (the monitor of
// its null sink) while the test plays a recording into that sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "helper-io/base64.h"
#include "tests/support/process-harness.h"

namespace {

using nlohmann::json;

TEST(PulseRecording, RecordsWhatPlaysIntoTheSink) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private PulseAudio server";
  const qvtest::Millis wait{15000};
  qvtest::Process helper(QV_HOTKEY_BIN, {});
  ASSERT_TRUE(helper.read_line(wait));
  helper.write_json({{"id", 1}, {"op", "permissions"}});
  EXPECT_EQ(helper.read_json(wait)->value("mic", ""), "authorized");

  // A short latency makes the null sink render (and its monitor deliver) in short blocks.
  qvtest::Process player("/usr/bin/paplay", {"--latency-msec=40", QV_SAMPLE_JFK});
  // The null sink's monitor carries sound only while something plays into the sink:
  // wait (bounded) until the player runs.
  bool running = false;
  for (int i = 0; i < 100 && !running; ++i) {
    const auto sinks = qvtest::run_process("/usr/bin/pactl", {"list", "short", "sinks"});
    for (const auto& line : sinks.lines) running = running || line.find("RUNNING") != std::string::npos;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(running);
  // A first recording sets the stream up (a loaded server may take a while to deliver
  // the first block); the second one is checked.
  helper.write_json({{"id", 1}, {"op", "record"}, {"seconds", 1.0}});
  for (;;) {
    const auto line = helper.read_json(wait);
    ASSERT_TRUE(line);
    if (line->contains("id")) break;
  }
  helper.write_json({{"id", 2}, {"op", "record"}, {"seconds", 1.0}});
  json audio;
  int levels = 0;
  for (;;) {
    const auto line = helper.read_json(wait);
    ASSERT_TRUE(line);
    if (line->value("event", "") == "level") ++levels;
    if (line->value("event", "") == "audio") audio = *line;
    if (line->contains("id")) {
      EXPECT_EQ(*line, json({{"id", 2}, {"ok", true}, {"seconds", 1.0}}));
      break;
    }
  }
  ASSERT_TRUE(audio.is_object());
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(helper_io::base64DecodeStrict(audio["pcm16"], bytes));
  // How much of the second arrives depends on how busy the server is; the speech in it
  // must be there.
  EXPECT_GE(bytes.size(), 2048u);
  EXPECT_GT(audio["peak"].get<double>(), 0.01);
  EXPECT_GE(levels, 1) << helper.stderr_text();
  helper.write_json({{"id", 3}, {"op", "shutdown"}});
  EXPECT_EQ(helper.wait(wait), 0);
}

}  // namespace
