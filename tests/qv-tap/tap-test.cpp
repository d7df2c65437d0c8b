// The capture object against the test double, buffer by buffer, with test clocks.
#include "qv-tap/tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "tests/helper-io/output-capture.h"
#include "tests/qv-tap/doubles/fake-capture.h"

namespace {

using helper_io::AudioBuffer;
using helper_io::AudioFormat;
using helper_io::json;
using qv_tap::CaptureError;
using qv_tap::FakeCapture;
using qv_tap::FakeSettings;

// The two clocks differ in origin and unit, seconds here and milliseconds below, so a mix-up of
// the two gives times that are far off.
constexpr double kHostStart = 1000.0;              // host clock at the start, seconds
// The quarter millisecond is exact in a double and exposes truncation: startStream returns it
// whole, while the times in the JSON lines drop it.
constexpr double kWallStart = 1700000000000.25;    // wall clock at the start, ms

// The capacity given to make and the length set after it are the same, so the buffer is exactly
// full. At the default rate 16 samples last one millisecond.
AudioBuffer mono16(const std::vector<std::int16_t>& samples, double rate = 16000) {
  AudioBuffer buffer = *AudioBuffer::make(AudioFormat::int16(rate, 1), static_cast<std::uint32_t>(samples.size()));
  buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.int16Data(0));
  return buffer;
}

AudioBuffer silence16(std::uint32_t frames) { return mono16(std::vector<std::int16_t>(frames, 0)); }

// The false asks for the deinterleaved layout: each channel has its own run of samples, filled
// through its own pointer.
AudioBuffer stereoFloat(std::uint32_t frames, double rate, float value) {
  AudioBuffer buffer = *AudioBuffer::make(AudioFormat::float32(rate, 2, false), frames);
  buffer.setFrameLength(frames);
  for (std::uint32_t c = 0; c < 2; ++c) std::fill(buffer.floatData(c), buffer.floatData(c) + frames, value);
  return buffer;
}

// Takes the samples' bytes as they lie in memory, two for each, so the expected text has the byte
// order of the machine that runs the test.
std::string pcm16Of(const std::vector<std::int16_t>& samples) {
  return protocol::base64_encode(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2);
}

// A tap on a manual test double, writing into a capture of its lines.
class TapTest : public testing::Test {
 protected:
  // A test may call this again, but only after lines(): the tap is built on *backend_, and
  // replacing the backend here would pull it from under a tap that is still alive.
  void make(FakeSettings settings, std::vector<AudioBuffer> buffers, bool debug = false) {
    settings.manual = true;
    // The variable is settled before the capture object is built and removed right after, so a
    // debug run cannot carry over into the next call.
    if (debug) {
      ::setenv("QV_TAP_TEST_DEBUG", "", 1);
    } else {
      ::unsetenv("QV_TAP_TEST_DEBUG");
    }
    capture_ = std::make_unique<qvtest::OutputCapture>("qv-tap", "QV_TAP_TEST_DEBUG");
    ::unsetenv("QV_TAP_TEST_DEBUG");
    backend_ = std::make_unique<FakeCapture>(settings, std::move(buffers), [this] { return host_.load(); });
    // Both clocks read the fixture's atomics at each call, so a test can move the time while a
    // capture runs.
    tap_ = std::make_unique<qv_tap::Tap>(*backend_, [this] { return wall_.load(); });
  }

  // Ends the tap and returns every line it wrote, parsed.
  std::vector<json> lines() {
    // The order matters: the tap goes before the backend it uses, and the capture is finished
    // last, when neither is left to write another line. Parsing then throws, and so fails the
    // test, if a line is not JSON.
    tap_.reset();
    backend_.reset();
    capture_->finish();
    std::vector<json> result;
    for (const auto& line : capture_->lines()) result.push_back(json::parse(line));
    return result;
  }
  // Read this after lines(), which finishes the capture.
  std::string debugText() const { return capture_->err(); }

  // Keeps the order of the lines. A record without an event key counts as having an empty name
  // instead of throwing.
  static std::vector<json> events(const std::vector<json>& all, const std::string& name) {
    std::vector<json> found;
    for (const auto& line : all) {
      if (line.value("event", "") == name) found.push_back(line);
    }
    return found;
  }

  std::atomic<double> host_{kHostStart};
  std::atomic<double> wall_{kWallStart};
  std::unique_ptr<qvtest::OutputCapture> capture_;
  std::unique_ptr<FakeCapture> backend_;
  // Declared last so that it is destroyed first, before the backend and the capture, even when a
  // failed ASSERT leaves the test early.
  std::unique_ptr<qv_tap::Tap> tap_;
};

TEST_F(TapTest, CaptureWritesStartChunksAndEndInOrder) {
  const std::vector<std::int16_t> first = {1, -2, 3, -32768, 5, 6, 7, 8};
  const std::vector<std::int16_t> second = {100, 200};
  make({}, {mono16(first), mono16(second)});
  EXPECT_EQ(tap_->startStream(), kWallStart);
  EXPECT_EQ(backend_->deliver(2), 2u);
  tap_->stopStream();
  const auto all = lines();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (json{{"event", "audio-start"}, {"source", "system"}, {"startedAt", 1700000000000}, {"sampleRate", 16000}}));
  // Presentation times follow the samples: the second buffer is 0.5 ms later.
  EXPECT_EQ(all[1], (json{{"event", "chunk"},
                          {"source", "system"},
                          {"pcm16", pcm16Of(first)},
                          {"sampleRate", 16000},
                          {"seq", 1},
                          {"ts", 1700000000000}}));
  EXPECT_EQ(all[2]["seq"], 2);
  EXPECT_EQ(all[2]["ts"], 1700000000000);  // 0.25 + 0.5 ms, truncated
  EXPECT_EQ(all[2]["pcm16"], pcm16Of(second));
  // Ten frames at 16 kHz last 0.000625 s, which rounds to 0.001. The peak comes from the sample
  // -32768: 32768 / 32767 is just above one and is capped at 1.0.
  EXPECT_EQ(all[3], (json{{"event", "audio-end"}, {"source", "system"}, {"seconds", 0.001}, {"peak", 1.0}, {"chunks", 2}}));
}

TEST_F(TapTest, ChunkLinesHaveTheFormOfEveryLineRecord) {
  // Built by hand, chunk lines must read exactly as emitLine would write them: keys in
  // byte order, no spaces. Sizes vary so that the kept output buffer is remade.
  std::vector<AudioBuffer> buffers;
  // The sizes cycle through 480, 960 and 1440 frames at 48 kHz, which become 160, 320 and 480
  // frames at 16 kHz.
  for (std::uint32_t i = 0; i < 12; ++i) buffers.push_back(stereoFloat(480 + 480 * (i % 3), 48000, 0.25f));
  make({}, std::move(buffers));
  tap_->startStream();
  EXPECT_EQ(backend_->deliver(12), 12u);
  tap_->stopStream();
  // Takes the same steps as lines(), in the same order, but keeps the raw text, because parsing
  // would lose the spacing and key order that are checked here.
  tap_.reset();
  backend_.reset();
  capture_->finish();
  const auto texts = capture_->lines();
  ASSERT_EQ(texts.size(), 14u);
  for (std::size_t i = 1; i <= 12; ++i) {
    const json chunk = json::parse(texts[i]);
    // dump() writes keys sorted and without spaces, so a line that survives parsing and dumping
    // unchanged is in that form already.
    EXPECT_EQ(texts[i], chunk.dump()) << i;
    EXPECT_EQ(chunk["event"], "chunk");
    EXPECT_EQ(chunk["seq"], static_cast<int>(i));
    EXPECT_EQ(chunk["sampleRate"], 16000);
    EXPECT_EQ(chunk["source"], "system");
    std::vector<std::uint8_t> pcm;
    ASSERT_TRUE(protocol::base64_decode_strict(chunk["pcm16"], pcm));
    EXPECT_EQ(pcm.size(), (160u + 160u * ((i - 1) % 3)) * 2) << i;
  }
}

TEST_F(TapTest, EndLineCountsFramesAndPeak) {
  struct Case {
    std::vector<std::uint32_t> frames;  // one buffer each
    std::int16_t loudest;
    double seconds;
    double peak;
  };
  // Seconds are the frames of all buffers over 16000, rounded to three places: 8 frames are
  // 0.0005, up to 0.001; 24008 are 1.5005, up to 1.501; 7 are 0.0004375, down to 0. The last case
  // has no buffers and still ends with a line of zeros.
  const Case cases[] = {
      {{8}, 0, 0.001, 3 / 32767.0},
      {{24000, 8}, 16384, 1.501, 16384 / 32767.0},
      {{7}, -32768, 0.0, 1.0},
      {{}, 0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    std::vector<AudioBuffer> buffers;
    for (std::uint32_t n : c.frames) {
      // Every sample is 3 except the middle one. With a loudest value of 0 the peak therefore
      // comes from the surrounding threes.
      std::vector<std::int16_t> samples(n, 3);
      samples[n / 2] = c.loudest;
      buffers.push_back(mono16(samples));
    }
    make({}, std::move(buffers));
    tap_->startStream();
    backend_->deliver(c.frames.size());
    tap_->stopStream();
    const auto end = events(lines(), "audio-end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0]["seconds"].get<double>(), c.seconds);
    EXPECT_EQ(end[0]["peak"].get<double>(), c.peak);
    EXPECT_EQ(end[0]["chunks"], c.frames.size());
  }
}

TEST_F(TapTest, BuffersWithoutValidTimesAreStampedFromTheWallClock) {
  for (const char* fault : {"no-pts", "invalid-pts"}) {
    FakeSettings settings;
    std::string error;
    ASSERT_TRUE(qv_tap::parseFakeFaults(fault, settings, error));
    make(settings, {silence16(1600)});
    tap_->startStream();
    // The clock moves after the start, so a stamp taken from the start time would be five seconds
    // early. It stays moved for the second fault, which does no harm because the expected stamp
    // depends on the wall time at delivery.
    wall_ = kWallStart + 5000.0;
    backend_->deliver(1);
    tap_->stopStream();
    const auto chunks = events(lines(), "chunk");
    ASSERT_EQ(chunks.size(), 1u) << fault;
    // 1600 frames last 100 ms, so the chunk began at ...5000.25 - 100 = ...4900.25, truncated to a
    // whole millisecond.
    EXPECT_EQ(chunks[0]["ts"], 1700000004900) << fault;  // 100 ms of samples before the wall time
  }
}

TEST_F(TapTest, FormatChangeRebuildsTheConverterAndCountsOn) {
  // The format changes twice, to 48 kHz stereo and back, with two equal buffers in between that
  // need no change. Debug output is on for the checks at the end.
  make({}, {silence16(160), stereoFloat(4800, 48000, 0.5f), stereoFloat(4800, 48000, 0.5f), silence16(160)}, true);
  tap_->startStream();
  backend_->deliver(4);
  tap_->stopStream();
  const auto all = lines();
  const auto chunks = events(all, "chunk");
  ASSERT_EQ(chunks.size(), 4u);
  std::size_t frames = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["seq"], i + 1);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(protocol::base64_decode_strict(chunks[i]["pcm16"], bytes));
    frames += bytes.size() / 2;
  }
  // 48 kHz becomes 16 kHz; the filter holds a few frames back.
  EXPECT_NEAR(static_cast<double>(frames), 160 + 1600 + 1600 + 160, 20);
  const auto end = events(all, "audio-end");
  ASSERT_EQ(end.size(), 1u);
  // The expected length comes from the frames decoded out of the chunks, not from the input, so
  // frames the filter holds back are not counted as written.
  EXPECT_EQ(end[0]["seconds"].get<double>(), helper_io::round3(frames / 16000.0));
  EXPECT_EQ(end[0]["chunks"], 4);
  // The resampler's filter rings a little on the step from silence.
  EXPECT_GT(end[0]["peak"].get<double>(), 0.49);
  EXPECT_LT(end[0]["peak"].get<double>(), 0.7);
  const std::string debug = debugText();
  EXPECT_NE(debug.find("qv-tap: input format 1 ch, 16000 Hz, Int16"), std::string::npos) << debug;
  EXPECT_NE(debug.find("qv-tap: input format 2 ch, 48000 Hz, Float32, deinterleaved\n"), std::string::npos) << debug;
  // 160 frames of one 16-bit channel make the 320 bytes.
  EXPECT_NE(debug.find("qv-tap: in frames 160 ch 1 interleaved true max 0 abl buffers 1 bytes 320\n"), std::string::npos)
      << debug;
}

// One frame at 48 kHz is a third of a frame at 16 kHz, so twelve such buffers hold about four
// output frames and some of them yield nothing.
TEST_F(TapTest, TinyBuffersThatConvertToNothingWriteNoChunk) {
  std::vector<AudioBuffer> buffers(12, stereoFloat(1, 48000, 0.25f));
  make({}, std::move(buffers));
  tap_->startStream();
  backend_->deliver(12);
  tap_->stopStream();
  const auto all = lines();
  const auto chunks = events(all, "chunk");
  std::size_t frames = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // An empty conversion must not use up a number: seq stays without gaps, and the end line
    // counts written chunks rather than received buffers.
    EXPECT_EQ(chunks[i]["seq"], i + 1);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(protocol::base64_decode_strict(chunks[i]["pcm16"], bytes));
    EXPECT_GT(bytes.size(), 0u);
    frames += bytes.size() / 2;
  }
  EXPECT_LT(chunks.size(), 12u);
  EXPECT_EQ(events(all, "audio-end")[0]["chunks"], chunks.size());
  EXPECT_EQ(events(all, "audio-end")[0]["seconds"].get<double>(), helper_io::round3(frames / 16000.0));
}

TEST_F(TapTest, StreamFailureWritesOneErrorAndNoEnd) {
  // Two buffers go to the capture that fails and the third to the one started after it.
  make({}, {silence16(16), silence16(16), silence16(16)});
  tap_->startStream();
  backend_->deliver(2);
  backend_->fail("the server went away");
  tap_->stopStream();  // nothing: the capture has ended
  tap_->stopStream();
  // The next start begins a new capture with fresh counters.
  tap_->startStream();
  backend_->deliver(1);
  tap_->stopStream();
  const auto all = lines();
  std::vector<std::string> kinds;
  // Joins the event name and, for chunks, the seq, so that one comparison checks the order of
  // lines and the restart of the numbering at 1.
  for (const auto& line : all) kinds.push_back(line.value("event", "") + (line.contains("seq") ? std::to_string(line["seq"].get<int>()) : ""));
  EXPECT_EQ(kinds, (std::vector<std::string>{"audio-start", "chunk1", "chunk2", "error", "audio-start", "chunk1", "audio-end"}));
  EXPECT_EQ(all[3], (json{{"event", "error"}, {"source", "system"}, {"error", "capture-failed"}, {"detail", "the server went away"}}));
  EXPECT_EQ(all[6]["chunks"], 1);
}

TEST_F(TapTest, FailureAfterNBuffersComesAfterTheirChunks) {
  FakeSettings settings;
  settings.failAfter = 2;
  make(settings, {silence16(16), silence16(16), silence16(16), silence16(16)});
  tap_->startStream();
  // deliver reports how many buffers went out. The failure after the second cuts the four asked
  // for down to two.
  EXPECT_EQ(backend_->deliver(4), 2u);
  tap_->stopStream();
  const auto all = lines();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2]["seq"], 2);
  EXPECT_EQ(all[3]["event"], "error");
}

TEST_F(TapTest, FailedStartsThrowAndLeaveTheTapIdle) {
  struct Case {
    const char* faults;
    const char* detail;
  };
  // The tap's own error carries a domain and a code, while the backend's texts come through
  // unchanged. A stream that fails while starting is reported by the exception too, not by an
  // error line.
  const Case cases[] = {
      {"no-display", "Error Domain=qv-tap Code=2 \"no display\" UserInfo={NSLocalizedDescription=no display}"},
      {"content-error", "the test double has no shareable content"},
      {"start-error", "the test double refused to start the capture"},
      {"fail-during-start", "the test double's stream failed while starting"},
  };
  for (const Case& c : cases) {
    FakeSettings settings;
    std::string error;
    ASSERT_TRUE(qv_tap::parseFakeFaults(c.faults, settings, error));
    make(settings, {silence16(16)});
    try {
      tap_->startStream();
      ADD_FAILURE() << c.faults << ": no error";
    } catch (const CaptureError& e) {
      EXPECT_EQ(std::string(e.what()), c.detail);
    }
    // No stream is left to take a buffer, and the stop that follows finds nothing to end.
    EXPECT_EQ(backend_->deliver(1), 0u) << c.faults;
    tap_->stopStream();
    // Not even audio-start may appear, so that line has to wait until the start has succeeded.
    EXPECT_TRUE(lines().empty()) << c.faults;
  }
}

TEST_F(TapTest, SecondStartFailsAndTheCaptureGoesOn) {
  make({}, {silence16(16), silence16(16)});
  tap_->startStream();
  backend_->deliver(1);
  try {
    tap_->startStream();
    ADD_FAILURE() << "no error";
  } catch (const CaptureError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error Domain=qv-tap Code=1 \"already running\" UserInfo={NSLocalizedDescription=already running}");
  }
  backend_->deliver(1);
  tap_->stopStream();
  // The refused start must not reach the backend, where a second stream would have been counted.
  // The running capture keeps its counters, hence seq 2 and two chunks below.
  EXPECT_EQ(backend_->streamsStarted(), 1);
  const auto all = lines();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2]["seq"], 2);
  EXPECT_EQ(all[3]["chunks"], 2);
}

TEST_F(TapTest, BuffersBeforeTheCaptureRunsAreDropped) {
  FakeSettings settings;
  // The first two buffers arrive inside the start call and are used up there, which leaves the
  // third for deliver(1). Different sample values show which one was written.
  settings.deliverDuringStart = 2;
  make(settings, {mono16({1}), mono16({2}), mono16({3})});
  tap_->startStream();
  backend_->deliver(1);
  tap_->stopStream();
  const auto chunks = events(lines(), "chunk");
  ASSERT_EQ(chunks.size(), 1u);
  // Dropped buffers take no number, so the first one written is still 1.
  EXPECT_EQ(chunks[0]["seq"], 1);
  EXPECT_EQ(chunks[0]["pcm16"], pcm16Of({3}));
}

TEST_F(TapTest, NothingFollowsTheEndOfACapture) {
  // A buffer or a failure that arrives while the capture stops, an error from stopping,
  // and stops without a capture.
  for (const char* faults : {"deliver-on-stop", "fail-on-stop", "stop-error", ""}) {
    FakeSettings settings;
    std::string error;
    ASSERT_TRUE(qv_tap::parseFakeFaults(faults, settings, error));
    make(settings, {silence16(16), silence16(16)});
    // A stop before the start and a second one after the end must both write nothing, which leaves
    // the start, one chunk and the end.
    tap_->stopStream();
    tap_->startStream();
    backend_->deliver(1);
    tap_->stopStream();
    tap_->stopStream();
    const auto all = lines();
    ASSERT_EQ(all.size(), 3u) << faults;
    EXPECT_EQ(all[2]["event"], "audio-end") << faults;
    EXPECT_EQ(all[2]["chunks"], 1) << faults;
  }
}

// The stream is asked for 48 kHz stereo although chunks go out as 16 kHz mono, so the conversion
// is the tap's own work. Two by two pixels once a second keeps the picture's cost low.
TEST_F(TapTest, StreamAsksForTheLeastPictureAndTheAudio) {
  make({}, {silence16(16)});
  tap_->startStream();
  const qv_tap::StreamConfiguration config = backend_->lastConfiguration();
  EXPECT_TRUE(config.capturesAudio);
  EXPECT_TRUE(config.excludesCurrentProcessAudio);
  EXPECT_EQ(config.sampleRate, 48000);
  EXPECT_EQ(config.channelCount, 2);
  EXPECT_EQ(config.width, 2);
  EXPECT_EQ(config.height, 2);
  EXPECT_EQ(config.minimumFrameIntervalSeconds, 1.0);
  EXPECT_FALSE(config.showsCursor);
}

// Entries are separated by commas, and the empty one between two commas is skipped without an
// error.
TEST(FakeFaults, ParsesTheListAndRefusesUnknownEntries) {
  FakeSettings s;
  std::string error;
  ASSERT_TRUE(
      qv_tap::parseFakeFaults("fail-after=3,format-change=2,frames=160,speed=10,repeat=4,no-pts,,request-refused", s, error));
  EXPECT_EQ(s.failAfter, 3);
  EXPECT_EQ(s.formatChangeAt, 2);
  EXPECT_EQ(s.framesPerBuffer, 160u);
  EXPECT_EQ(s.speed, 10);
  EXPECT_EQ(s.repeat, 4);
  EXPECT_TRUE(s.noPts);
  EXPECT_TRUE(s.requestRefused);
  // Besides an unknown name, these are a missing value, one that is not a number, a value on a
  // plain switch, and numbers below what the entry allows.
  for (const char* bad : {"nope", "fail-after", "fail-after=x", "frames=0", "no-pts=1", "speed=-1", "repeat=0"}) {
    FakeSettings other;
    EXPECT_FALSE(qv_tap::parseFakeFaults(bad, other, error)) << bad;
  }
}

}  // namespace
