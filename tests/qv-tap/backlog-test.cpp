// The capture object and a host that stops reading: the capture never waits for it, the
// audio that waits is bounded, and what the bound drops is reported.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "qv-tap/tap.h"
#include "tests/helper-io/output-capture.h"
#include "tests/qv-tap/doubles/fake-capture.h"

namespace {

using helper_io::AudioBuffer;
using helper_io::AudioFormat;
using helper_io::json;

constexpr std::uint32_t kBufferFrames = 1600;  // 0.1 s at 16 kHz
constexpr int kPipeBytes = 4096;               // less than one chunk line of 0.1 s

// Buffer i holds the value i + 1 throughout, so each chunk tells which buffer it was.
std::vector<AudioBuffer> numberedBuffers(int count) {
  std::vector<AudioBuffer> buffers;
  for (int i = 0; i < count; ++i) {
    AudioBuffer buffer = *AudioBuffer::make(AudioFormat::int16(16000, 1), kBufferFrames);
    buffer.setFrameLength(kBufferFrames);
    std::fill(buffer.int16Data(0), buffer.int16Data(0) + kBufferFrames, static_cast<std::int16_t>(i + 1));
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

struct Chunk {
  std::int64_t seq;
  int buffer;  // the number the samples carry
  std::size_t frames;
};

class TapBacklogTest : public testing::Test {
 protected:
  // A tap on a manual test double that plays `count` numbered buffers, writing to a host
  // with a one-page pipe, with at most `bound` seconds of audio waiting for it.
  void make(int count, double bound) {
    ::setenv("QV_TAP_BACKLOG_TEST_DEBUG", "", 1);  // debug lines on: the flag is read at start
    host_ = std::make_unique<qvtest::OutputCapture>("qv-tap", "QV_TAP_BACKLOG_TEST_DEBUG", kPipeBytes);
    ::unsetenv("QV_TAP_BACKLOG_TEST_DEBUG");
    qv_tap::FakeSettings settings;
    settings.manual = true;
    backend_ = std::make_unique<qv_tap::FakeCapture>(settings, numberedBuffers(count), [] { return 1000.0; });
    tap_ = std::make_unique<qv_tap::Tap>(
        *backend_, [] { return 1700000000000.0; }, bound);
  }

  // Delivers `count` buffers; fails (instead of hanging) when that waits for the host.
  void deliverWithoutWaiting(std::size_t count) {
    auto delivered = std::async(std::launch::async, [&] { return backend_->deliver(count); });
    if (delivered.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "delivering buffers waited for the host to read";
      host_->startReading();
    }
    EXPECT_EQ(delivered.get(), count);
  }

  // Stops the capture while the host does not read; the stop waits until it reads again.
  void stopThenRead() {
    auto stopped = std::async(std::launch::async, [&] { tap_->stopStream(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    host_->startReading();
    stopped.get();
  }

  // Ends the tap and returns its lines, parsed.
  std::vector<json> lines() {
    tap_.reset();
    backend_.reset();
    host_->finish();
    std::vector<json> result;
    for (const auto& line : host_->lines()) result.push_back(json::parse(line));
    return result;
  }

  static std::vector<Chunk> chunks(const std::vector<json>& all) {
    std::vector<Chunk> found;
    for (const auto& line : all) {
      if (line.value("event", "") != "chunk") continue;
      std::vector<std::uint8_t> bytes;
      EXPECT_TRUE(protocol::base64_decode_strict(line["pcm16"], bytes));
      const auto* samples = reinterpret_cast<const std::int16_t*>(bytes.data());
      found.push_back({line["seq"].get<std::int64_t>(), bytes.empty() ? 0 : samples[0], bytes.size() / 2});
    }
    return found;
  }

  std::unique_ptr<qvtest::OutputCapture> host_;
  std::unique_ptr<qv_tap::FakeCapture> backend_;
  std::unique_ptr<qv_tap::Tap> tap_;
};

TEST_F(TapBacklogTest, AHostThatStopsReadingWithinTheBoundLosesNothing) {
  make(40, 10.0);
  tap_->startStream();
  host_->stopReading();
  deliverWithoutWaiting(40);  // 4 s of audio, nobody reading
  stopThenRead();
  const auto all = lines();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all.front()["event"], "audio-start");
  EXPECT_EQ(all.back(), (json{{"event", "audio-end"},
                              {"source", "system"},
                              {"seconds", 4.0},
                              {"peak", 40 / 32767.0},
                              {"chunks", 40}}));
  const auto got = chunks(all);
  ASSERT_EQ(got.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(got[i].seq, i + 1);
    EXPECT_EQ(got[i].buffer, i + 1);
  }
  EXPECT_EQ(host_->debugText().find("dropped"), std::string::npos) << host_->debugText();
}

TEST_F(TapBacklogTest, AudioBeyondTheBoundIsDroppedCountedOutAndReported) {
  make(45, 1.0);
  tap_->startStream();
  host_->stopReading();
  deliverWithoutWaiting(40);  // 4 s: one second waits, three are dropped
  EXPECT_TRUE(host_->waitForDebug("qv-tap: the host is not reading")) << host_->debugText();
  host_->startReading();
  tap_->drainLines();
  deliverWithoutWaiting(5);  // read again: these go out
  tap_->stopStream();

  const auto all = lines();
  const auto got = chunks(all);
  ASSERT_EQ(got.size(), 15u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, static_cast<std::int64_t>(i + 1));
    // The first ten buffers, then those played after the host read again.
    EXPECT_EQ(got[i].buffer, i < 10 ? static_cast<int>(i + 1) : static_cast<int>(i + 31));
  }
  // "seconds" counts what was sent.
  EXPECT_EQ(all.back(), (json{{"event", "audio-end"},
                              {"source", "system"},
                              {"seconds", 1.5},
                              {"peak", 45 / 32767.0},
                              {"chunks", 15}}));
  const std::string debug = host_->debugText();
  EXPECT_NE(debug.find("qv-tap: dropped 3 s of audio (30 buffers) while the host did not read\n"),
            std::string::npos)
      << debug;
  EXPECT_NE(
      debug.find("qv-tap: the capture dropped 3 s of audio in all; \"audio-end\" counts the 1.5 s sent\n"),
      std::string::npos)
      << debug;
}

TEST_F(TapBacklogTest, ADropThatLastsUntilTheStopIsReportedAtTheStop) {
  make(40, 1.0);
  tap_->startStream();
  host_->stopReading();
  deliverWithoutWaiting(40);
  stopThenRead();
  const auto all = lines();
  EXPECT_EQ(chunks(all).size(), 10u);
  EXPECT_EQ(all.back()["seconds"], 1.0);
  EXPECT_EQ(all.back()["chunks"], 10);
  EXPECT_NE(
      host_->debugText().find("qv-tap: dropped 3 s of audio (30 buffers) while the host did not read\n"),
      std::string::npos)
      << host_->debugText();
}

TEST_F(TapBacklogTest, AFailureWhileTheHostDoesNotReadComesAfterTheChunks) {
  make(20, 10.0);
  tap_->startStream();
  host_->stopReading();
  deliverWithoutWaiting(20);
  backend_->fail("the server went away");
  stopThenRead();  // nothing to stop; it waits for the failure's lines all the same
  const auto all = lines();
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(chunks(all).size(), 20u);
  EXPECT_EQ(all.back(), (json{{"event", "error"},
                              {"source", "system"},
                              {"error", "capture-failed"},
                              {"detail", "the server went away"}}));
}

}  // namespace
