// qv-hotkey recording the private PulseAudio server's default source (the monitor of
// its null sink) while the test plays a recording into that sink.
#include <gtest/gtest.h>

#include <cstdlib>

#include "protocol/base64.h"
#include "tests/qv-hotkey/sink-player.h"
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

  const auto player = qvtest::playIntoSink(QV_SAMPLE_JFK);
  ASSERT_TRUE(player);
  // The null sink's monitor delivers its first block about a second after the player
  // starts, later on a loaded server: recordings set the stream up until one of them
  // gets a block; the one after it is checked.
  bool delivering = false;
  for (int id = 10; id < 18 && !delivering; ++id) {
    helper.write_json({{"id", id}, {"op", "record"}, {"seconds", 1.0}});
    for (;;) {
      const auto line = helper.read_json(wait);
      ASSERT_TRUE(line);
      if (line->value("event", "") == "level") delivering = true;
      if (line->contains("id")) break;
    }
  }
  ASSERT_TRUE(delivering) << helper.stderr_text();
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
  ASSERT_TRUE(protocol::base64_decode_strict(audio["pcm16"], bytes));
  // How much of the second arrives depends on how busy the server is; the speech in it
  // must be there.
  EXPECT_GE(bytes.size(), 2048u);
  EXPECT_GT(audio["peak"].get<double>(), 0.01);
  EXPECT_GE(levels, 1) << helper.stderr_text();
  helper.write_json({{"id", 3}, {"op", "shutdown"}});
  EXPECT_EQ(helper.wait(wait), 0);
}

}  // namespace
