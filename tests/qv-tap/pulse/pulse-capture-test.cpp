// qv-tap on a real PulseAudio server (the private one of scripts/test.sh, whose default
// output is the null sink "qv_null"): what paplay plays into it comes out as chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "helper-io/lines.h"
#include "protocol/base64.h"
#include "qv-tap/capture.h"
#include "qv-tap/tap.h"
#include "tests/helper-io/output-capture.h"
#include "tests/support/audio.h"
#include "tests/support/process-harness.h"

namespace {

using nlohmann::json;

// Normalised cross-correlation of `ref` against `cap` shifted by `lag` (cap[i + lag]
// against ref[i]) over the part where both have samples.
double ncc(const std::vector<float>& ref, const std::vector<float>& cap, long lag, std::size_t from = 0,
           std::size_t count = SIZE_MAX) {
  double xy = 0, xx = 0, yy = 0;
  const std::size_t end = std::min(ref.size(), count == SIZE_MAX ? ref.size() : from + count);
  for (std::size_t i = from; i < end; ++i) {
    const long j = static_cast<long>(i) + lag;
    if (j < 0 || j >= static_cast<long>(cap.size())) continue;
    xy += ref[i] * cap[j];
    xx += ref[i] * ref[i];
    yy += cap[j] * cap[j];
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

// Energy of each 10 ms frame.
std::vector<float> envelope(const std::vector<float>& x) {
  std::vector<float> e(x.size() / 160);
  for (std::size_t f = 0; f < e.size(); ++f) {
    for (std::size_t i = 0; i < 160; ++i) e[f] += x[f * 160 + i] * x[f * 160 + i];
  }
  return e;
}

struct Alignment {
  double correlation;
  long lag;  // cap[i + lag] is ref[i]
};

// The best correlation of `ref` inside `cap`: the envelopes find the lag to 10 ms, the
// samples around it refine it.
Alignment align(const std::vector<float>& ref, const std::vector<float>& cap) {
  const auto er = envelope(ref);
  const auto ec = envelope(cap);
  long coarse = 0;
  double best = -2;
  for (long lag = -static_cast<long>(er.size()); lag < static_cast<long>(ec.size()); ++lag) {
    const double c = ncc(er, ec, lag);
    if (c > best) {
      best = c;
      coarse = lag;
    }
  }
  best = -2;
  long fine = coarse * 160;
  for (long lag = coarse * 160 - 320; lag <= coarse * 160 + 320; ++lag) {
    const double c = ncc(ref, cap, lag, 32000, 32000);  // two seconds of speech
    if (c > best) {
      best = c;
      fine = lag;
    }
  }
  return {ncc(ref, cap, fine), fine};
}

// Plays the test recording into the server's default output while qv-tap captures it,
// then stops the capture, and checks that the whole recording came out as chunks. A host
// that reads takes the chunks as they come; one that does not reads only after "stop":
// what was captured meanwhile (far more than the pipe holds, less than the bound) waits
// for it, and all of it comes before "audio-end".
void capturesWhatIsPlayed(bool hostReads) {
  qvtest::Process tap(QV_TAP_BIN, {});
  ASSERT_TRUE(tap.read_line().has_value());
  ASSERT_TRUE(tap.write_line(R"({"id":1,"op":"start"})"));
  const auto start = tap.read_json();
  const auto reply = tap.read_json();
  ASSERT_TRUE(start && reply);
  ASSERT_EQ((*start)["event"], "audio-start") << start->dump();
  ASSERT_EQ((*reply)["ok"], true) << reply->dump();
  EXPECT_EQ((*reply)["startedAt"], (*start)["startedAt"]);

  // A second of silence first: the chunks of an idle output are timed as well.
  std::vector<json> lines;
  while (lines.size() < 50) {
    auto line = tap.read_json();
    ASSERT_TRUE(line.has_value());
    lines.push_back(*line);
  }
  // The recording cannot be captured before the player starts.
  const double playedFrom = helper_io::nowMs();
  if (hostReads) {
    std::atomic<bool> played{false};
    std::optional<int> playStatus;
    std::thread player([&] {
      playStatus = qvtest::run_process("/usr/bin/paplay", {"--device=qv_null", QV_SAMPLE_JFK}).status;
      played = true;
    });
    while (!played) {
      if (auto line = tap.read_json(qvtest::Millis(100))) lines.push_back(*line);
    }
    player.join();
    ASSERT_EQ(playStatus, 0);
  } else {
    // Nothing reads qv-tap's output while the recording (11 s) plays.
    ASSERT_EQ(qvtest::run_process("/usr/bin/paplay", {"--device=qv_null", QV_SAMPLE_JFK}).status, 0);
  }
  ASSERT_TRUE(tap.write_line(R"({"id":2,"op":"stop"})"));
  for (;;) {
    auto line = tap.read_json();
    ASSERT_TRUE(line.has_value());
    lines.push_back(*line);
    if (line->contains("id")) break;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), (json{{"id", 2}, {"ok", true}}));
  const json end = lines[lines.size() - 2];
  ASSERT_EQ(end["event"], "audio-end") << end.dump();
  lines.resize(lines.size() - 2);

  std::vector<float> captured;
  std::vector<std::size_t> chunkAt;  // index in `captured` of each chunk's first sample
  std::int64_t lastTs = (*start)["startedAt"];
  for (std::size_t i = 0; i < lines.size(); ++i) {
    chunkAt.push_back(captured.size());
    ASSERT_EQ(lines[i]["event"], "chunk") << lines[i].dump().substr(0, 200);
    EXPECT_EQ(lines[i]["seq"], i + 1);
    EXPECT_GE(lines[i]["ts"].get<std::int64_t>(), lastTs);
    lastTs = lines[i]["ts"];
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(protocol::base64_decode_strict(lines[i]["pcm16"], bytes));
    for (std::size_t k = 0; k + 1 < bytes.size(); k += 2) {
      captured.push_back(static_cast<std::int16_t>(bytes[k] | bytes[k + 1] << 8) / 32768.0f);
    }
  }
  EXPECT_EQ(end["chunks"], lines.size());
  const double seconds = end["seconds"];
  EXPECT_NEAR(seconds, captured.size() / 16000.0, 0.2);
  const auto reference = qvtest::read_wav_mono16(QV_SAMPLE_JFK);
  EXPECT_GE(seconds, reference.size() / 16000.0 - 0.2);  // the whole recording is in there
  const Alignment found = align(reference, captured);
  EXPECT_GT(found.correlation, 0.9);
  // The chunks' times say when the recording began: not before the player started, and
  // soon after (the sound server's buffering). The lag is negative when the capture
  // missed the recording's first moments.
  const std::size_t at = static_cast<std::size_t>(std::max(found.lag, 0L));
  const std::size_t k = std::upper_bound(chunkAt.begin(), chunkAt.end(), at) - chunkAt.begin() - 1;
  const double began = lines[k]["ts"].get<double>() + (found.lag - static_cast<long>(chunkAt[k])) / 16.0;
  EXPECT_GE(began, playedFrom - 50);
  EXPECT_LE(began, playedFrom + 1500);
  EXPECT_EQ(tap.finish(), 0);
}

TEST(TapPulse, CapturesWhatIsPlayed) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no private PulseAudio server (scripts/test.sh starts one)";
  capturesWhatIsPlayed(true);
}

TEST(TapPulse, AHostThatReadsOnlyAfterStopGetsAllThatWasPlayedBeforeIt) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no private PulseAudio server (scripts/test.sh starts one)";
  capturesWhatIsPlayed(false);
}

// In-process, on the real backend: a host that stops reading for longer than the bound
// (half a second here) gets what was sent, counted by "audio-end", and hears of the drop.
TEST(TapPulse, AHostThatStopsReadingBeyondTheBoundGetsWhatWasSentAndTheDropIsReported) {
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no private PulseAudio server (scripts/test.sh starts one)";
  ::setenv("QV_TAP_PULSE_TEST_DEBUG", "", 1);  // read when the host configures the lines
  auto host = std::make_unique<qvtest::OutputCapture>("qv-tap", "QV_TAP_PULSE_TEST_DEBUG", 4096);
  ::unsetenv("QV_TAP_PULSE_TEST_DEBUG");
  std::unique_ptr<qv_tap::CaptureBackend> backend = qv_tap::makePulseBackend();
  auto tap = std::make_unique<qv_tap::Tap>(*backend, std::function<double()>(), 0.5);
  tap->startStream();  // the output monitor of an idle sink: silence, captured all the same
  host->stopReading();
  ASSERT_TRUE(host->waitForDebug("qv-tap: the host is not reading", std::chrono::seconds(20))) << host->debugText();
  auto stopped = std::async(std::launch::async, [&] { tap->stopStream(); });
  host->startReading();
  stopped.get();
  tap.reset();
  backend.reset();
  host->finish();

  std::vector<json> lines;
  for (const auto& text : host->lines()) lines.push_back(json::parse(text));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["event"], "audio-start");
  const json end = lines.back();
  ASSERT_EQ(end["event"], "audio-end") << end.dump();
  std::size_t frames = 0;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i]["event"], "chunk") << lines[i].dump().substr(0, 200);
    EXPECT_EQ(lines[i]["seq"], i);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(protocol::base64_decode_strict(lines[i]["pcm16"], bytes));
    frames += bytes.size() / 2;
  }
  EXPECT_EQ(end["chunks"], lines.size() - 2);
  EXPECT_EQ(end["seconds"], helper_io::round3(frames / 16000.0));
  // The bound's half second waited; the pipe held a few chunks more.
  EXPECT_GE(end["seconds"].get<double>(), 0.5);
  EXPECT_LT(end["seconds"].get<double>(), 1.0);
  const std::string debug = host->debugText();
  EXPECT_NE(debug.find(" while the host did not read\n"), std::string::npos) << debug;
  EXPECT_NE(debug.find("\"audio-end\" counts the "), std::string::npos) << debug;
}

}  // namespace
