#include "tests/qv-hotkey/helper-fixture.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "protocol/base64.h"

namespace qv_hotkey {
namespace {

// A 16 kHz tap buffer lasts 128 ms.
constexpr double kBufferMs = 128;

class RecorderTest : public HelperTest {
 protected:
  // The one reply among the lines (level lines come from their own queue, in no fixed
  // order against replies).
  static json replyIn(const std::vector<json>& out) {
    json found;
    for (const auto& line : out) {
      if (line.contains("id")) {
        EXPECT_TRUE(found.is_null());
        found = line;
      }
    }
    return found;
  }
  // `buffers` whole 2048-frame buffers of a constant level at 16 kHz.
  void startWithLevel(int buffers, std::int16_t level) {
    start(writeWav(std::vector<std::int16_t>(static_cast<std::size_t>(buffers) * 2048, level), 16000));
  }
  // Presses the armed function key `code`, holds it `ms` and releases it: the lines up
  // to the end of its debounced release.
  std::vector<json> holdKey(std::uint32_t code, double ms) {
    EXPECT_TRUE(test_->hotKeys->send(code, 0, true));
    auto out = advance(ms);
    EXPECT_TRUE(test_->hotKeys->send(code, 0, false));
    const auto end = advance(60);
    out.insert(out.end(), end.begin(), end.end());
    return out;
  }
  // Holds the pressed key `ms` longer, then releases it and waits out the debounce.
  void holdKeyRest(double ms) {
    loop_->advance(ms);
    EXPECT_TRUE(test_->hotKeys->send(101, 0, false));
    loop_->advance(60);
  }
  // The byte count of an event's "pcm16".
  static std::size_t pcmBytes(const json& event) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(protocol::base64_decode_strict(event["pcm16"], bytes));
    return bytes.size();
  }
};

TEST_F(RecorderTest, StreamingRecordingWritesLevelsChunksAndAnEnd) {
  startWithLevel(3, 16384);
  reply({{"op", "arm"}, {"key", "f5"}, {"stream", true}});
  const auto out = holdKey(96, 3 * kBufferMs);
  const auto levels = events(out, "level");
  const auto chunks = events(out, "chunk");
  ASSERT_EQ(levels.size(), 3u);
  ASSERT_EQ(chunks.size(), 3u);
  std::size_t samples = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i]["seq"], i + 1);
    EXPECT_EQ(chunks[i]["sampleRate"], 16000);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(protocol::base64_decode_strict(chunks[i]["pcm16"], bytes));
    samples += bytes.size() / 2;
    EXPECT_NEAR(levels[i]["rms"].get<double>(), 0.5, 0.002);
    EXPECT_NEAR(levels[i]["peak"].get<double>(), 0.5, 0.002);
  }
  const auto ends = events(out, "audio-end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["chunks"], 3);
  EXPECT_DOUBLE_EQ(ends[0]["seconds"].get<double>(), helper_io::round3(samples / 16000.0));
  EXPECT_NEAR(ends[0]["peak"].get<double>(), 0.5, 0.002);
  // Order: every level comes before its chunk, the end after all of them.
  EXPECT_EQ(out.back()["event"], "audio-end");
  EXPECT_TRUE(events(out, "audio").empty());
}

TEST_F(RecorderTest, RecordOperationSendsOneAudioEventThenItsReply) {
  startWithLevel(20, -32768);
  const auto first = send({{"id", 9}, {"op", "record"}, {"seconds", 0}});
  EXPECT_TRUE(first.empty());
  const auto out = advance(200);
  const auto audio = events(out, "audio");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(replyIn(out), json({{"id", 9}, {"ok", true}, {"seconds", 0.2}}));
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(protocol::base64_decode_strict(audio[0]["pcm16"], bytes));
  EXPECT_EQ(bytes.size(), 2048u * 2);  // one buffer in 200 ms
  EXPECT_DOUBLE_EQ(audio[0]["seconds"].get<double>(), 0.128);
  EXPECT_EQ(audio[0]["sampleRate"], 16000);
  EXPECT_LE(audio[0]["peak"].get<double>(), 1.0);
  EXPECT_GT(audio[0]["peak"].get<double>(), 0.99);
  EXPECT_EQ(events(out, "level").size(), 1u);
  EXPECT_TRUE(events(out, "chunk").empty());
}

TEST_F(RecorderTest, RecordClampsItsTimeAndRefusesWhileBusy) {
  startWithLevel(200, 100);
  send({{"id", 1}, {"op", "record"}, {"seconds", 60}, {"stream", true}});
  EXPECT_EQ(reply({{"id", 2}, {"op", "record"}}), json({{"id", 2}, {"error", "busy"}, {"detail", "already recording"}}));
  EXPECT_TRUE(events(advance(9999), "audio-end").empty());
  const auto out = advance(1);
  EXPECT_EQ(replyIn(out), json({{"id", 1}, {"ok", true}, {"seconds", 10.0}}));
  EXPECT_EQ(events(out, "audio-end").size(), 1u);

  reply({{"op", "arm"}, {"key", "f5"}, {"record", false}});
  ASSERT_TRUE(test_->hotKeys->send(96, 0, true));
  lines();
  EXPECT_EQ(reply({{"id", 3}, {"op", "record"}})["error"], "busy");
}

TEST_F(RecorderTest, ADeniedMicrophoneFailsTheRecordWithoutAnEarlierRecordingsAudio) {
  startWithLevel(20, 1000);
  send({{"op", "record"}, {"seconds", 0.3}});
  advance(300);
  test_->permissions->mic_ = kMicDenied;
  const auto out = send({{"id", 4}, {"op", "record"}});
  EXPECT_EQ(out, (std::vector<json>{{{"event", "error"}, {"error", "mic-denied"}},
                                    {{"id", 4}, {"error", "mic-denied"}}}));
  EXPECT_TRUE(advance(2000).empty());
}

TEST_F(RecorderTest, CaptureFailuresAreEventsAndRecordErrors) {
  start("none");
  EXPECT_EQ(send({{"id", 1}, {"op", "record"}}),
            (std::vector<json>{{{"event", "error"}, {"error", "capture-failed"}, {"detail", "no input"}},
                               {{"id", 1}, {"error", "capture-failed"}, {"detail", "no input"}}}));
  helper_.reset();
  test_.reset();
  start("error:device is busy");
  EXPECT_EQ(send({{"id", 2}, {"op", "record"}}),
            (std::vector<json>{{{"event", "error"}, {"error", "capture-failed"}, {"detail", "device is busy"}},
                               {{"id", 2}, {"error", "capture-failed"}, {"detail", "device is busy"}}}));
  // A key recording that cannot start sends its error and no audio at the keyup.
  reply({{"op", "arm"}, {"key", "f5"}});
  ASSERT_TRUE(test_->hotKeys->send(96, 0, true));
  EXPECT_EQ(lines(), (std::vector<json>{{{"event", "keydown"}},
                                        {{"event", "error"}, {"error", "capture-failed"}, {"detail", "device is busy"}}}));
  ASSERT_TRUE(test_->hotKeys->send(96, 0, false));
  const auto out = advance(60);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["event"], "keyup");
}

TEST_F(RecorderTest, AKeyPressDuringARecordingDoesNotResetIt) {
  startWithLevel(40, 2000);
  send({{"id", 1}, {"op", "record"}, {"seconds", 1}});
  advance(3 * kBufferMs);
  reply({{"op", "tap"}, {"key", "f7"}});  // nothing to do with the recording
  // The hold key arms (tearing the engine down); the running record keeps what it had.
  lines();
  reply({{"op", "arm"}, {"key", "alt"}, {"monitor", false}});
  reply({{"op", "holdInput"}, {"input", "option"}});
  const auto out = advance(1000);
  const auto audio = events(out, "audio");
  ASSERT_EQ(audio.size(), 1u);
  // The first three buffers are kept; the hold records on its own (still held).
  EXPECT_EQ(pcmBytes(audio[0]), 3u * 2048 * 2);
  EXPECT_EQ(events(out, "keydown").size(), 1u);
}

// "disarm" and a re-arm end the key's recording there: nothing of it reaches the next
// recording, which starts afresh with its own kind, numbering and audio.
TEST_F(RecorderTest, ARecordingTornDownByDisarmOrReArmDoesNotLeakIntoTheNext) {
  struct Case {
    const char* name;
    json firstArm;
  };
  auto check = [this](const Case& c) {
    SCOPED_TRACE(c.name);
    helper_.reset();
    test_.reset();
    startWithLevel(40, 2000);
    reply(c.firstArm);
    ASSERT_TRUE(test_->hotKeys->send(101, 0, true));
    advance(3 * kBufferMs);
    EXPECT_EQ(reply({{"id", 1}, {"op", "disarm"}}), json({{"id", 1}, {"ok", true}}));
    EXPECT_TRUE(send({{"id", 2}, {"op", "record"}, {"seconds", 0.3}}).empty());
    const auto out = advance(300);
    EXPECT_TRUE(events(out, "chunk").empty());
    EXPECT_TRUE(events(out, "audio-end").empty());
    const auto audio = events(out, "audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(pcmBytes(audio[0]), 2u * 2048 * 2);  // its own two buffers only
    EXPECT_EQ(replyIn(out), json({{"id", 2}, {"ok", true}, {"seconds", 0.3}}));
  };
  check({"streaming key, then a record", {{"op", "arm"}, {"key", "f9"}, {"stream", true}}});
  check({"key, then a record", {{"op", "arm"}, {"key", "f9"}}});
}

TEST_F(RecorderTest, AReArmedStreamingKeyStartsItsOwnRecording) {
  startWithLevel(40, 2000);
  reply({{"op", "arm"}, {"key", "f9"}});
  ASSERT_TRUE(test_->hotKeys->send(101, 0, true));
  advance(3 * kBufferMs);
  reply({{"op", "arm"}, {"key", "f10"}, {"stream", true}});
  const auto out = holdKey(109, 2 * kBufferMs);
  const auto chunks = events(out, "chunk");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]["seq"], 1);
  EXPECT_EQ(chunks[1]["seq"], 2);
  const auto ends = events(out, "audio-end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["chunks"], 2);
  EXPECT_DOUBLE_EQ(ends[0]["seconds"].get<double>(), 0.256);
  EXPECT_TRUE(events(out, "audio").empty());
}

// A "record" that a "disarm" stops still ends at its time with what it had; a "record"
// started after the disarm is a recording of its own.
TEST_F(RecorderTest, ARecordStartedAfterADisarmGetsItsOwnAudio) {
  startWithLevel(40, 2000);
  send({{"id", 1}, {"op", "record"}, {"seconds", 1}, {"stream", true}});
  EXPECT_EQ(events(advance(2 * kBufferMs), "chunk").size(), 2u);
  reply({{"id", 2}, {"op", "disarm"}});
  send({{"id", 3}, {"op", "record"}, {"seconds", 0.3}});
  auto out = advance(300);
  EXPECT_TRUE(events(out, "chunk").empty());
  EXPECT_TRUE(events(out, "audio-end").empty());
  const auto audio = events(out, "audio");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(pcmBytes(audio[0]), 2u * 2048 * 2);
  EXPECT_EQ(replyIn(out), json({{"id", 3}, {"ok", true}, {"seconds", 0.3}}));

  out = advance(1000 - 2 * kBufferMs - 300);
  const auto ends = events(out, "audio-end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["chunks"], 2);
  EXPECT_DOUBLE_EQ(ends[0]["seconds"].get<double>(), 0.256);
  EXPECT_TRUE(events(out, "audio").empty());
  EXPECT_EQ(replyIn(out), json({{"id", 1}, {"ok", true}, {"seconds", 1}}));
}

TEST_F(RecorderTest, CancelledHoldDiscardsItsAudio) {
  startWithLevel(20, 3000);
  reply({{"op", "arm"}, {"key", "alt"}, {"monitor", false}, {"stream", true}});
  reply({{"op", "holdInput"}, {"input", "option"}});
  advance(300);
  advance(2 * kBufferMs);
  const auto out = send({{"op", "holdInput"}, {"input", "key"}});
  EXPECT_EQ(events(out, "cancel").size(), 1u);
  const auto after = advance(1000);
  EXPECT_TRUE(events(after, "audio-end").empty());
  EXPECT_TRUE(events(after, "chunk").empty());
}

// A host that stops reading: the helper writes into a pipe of 64 KB that nobody reads
// until readAgain().
class StalledHostTest : public RecorderTest {
 protected:
  void SetUp() override {
    RecorderTest::SetUp();
    ASSERT_EQ(::pipe2(pipe_, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
    ::setenv("QV_HOTKEY_TEST_DEBUG_ON", "", 1);
    helper_io::configure({"qv-hotkey", "QV_HOTKEY_TEST_DEBUG_ON", pipe_[1], errFd_});
  }
  void TearDown() override {
    helper_.reset();
    helper_io::configure({"qv-test", "", outFd_, errFd_});
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
    RecorderTest::TearDown();
  }

  // The host reads again, what waited and then while `rest` runs, until it has read the
  // line holding `last`: every line written since the start.
  std::vector<json> readAgain(const std::string& last, const std::function<void()>& rest) {
    std::string text;
    std::thread host([&] {
      char buf[65536];
      for (;;) {
        const std::size_t at = text.find(last);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) break;
        const ssize_t n = ::read(pipe_[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
      }
    });
    helper_->flush();  // every line that waited is read
    rest();
    helper_->flush();
    host.join();
    std::vector<json> out;
    std::size_t start = 0, nl;
    while ((nl = text.find('\n', start)) != std::string::npos) {
      out.push_back(json::parse(text.substr(start, nl - start)));
      start = nl + 1;
    }
    return out;
  }
  // Fills what is left of the pipe with one line of its own.
  void fillPipe() {
    int queued = 0;
    ASSERT_EQ(::ioctl(pipe_[0], FIONREAD, &queued), 0);
    const std::string head = "{\"fill\":\"";
    const std::string tail = "\"}\n";
    const std::string line = head + std::string(kPipeBytes - queued - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(::write(pipe_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  std::string debugText() {
    std::string debug(1 << 20, '\0');
    const ssize_t n = ::pread(errFd_, debug.data(), debug.size(), 0);
    debug.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return debug;
  }

  static constexpr int kPipeBytes = 65536;
  static constexpr int kBuffers = 60 * 16000 / 2048;  // a minute of recording
  // Buffers recorded while the host reads nothing: 40 s.
  static constexpr int kUnread = 40000 / 128;
  // The buffers whose lines the bound lets wait.
  const std::size_t bound_ = static_cast<std::size_t>(Recorder::kMaxQueuedSeconds * 16000 / 2048);
  int pipe_[2] = {-1, -1};
};

// While the host does not read, the chunk lines waiting for it hold at most
// Recorder::kMaxQueuedSeconds of audio; what comes beyond is dropped, reported on
// standard error, and left out of the numbering and of "audio-end".
TEST_F(StalledHostTest, StreamingDropsChunksPastTheBoundAndSaysSo) {
  startWithLevel(kBuffers, 3000);
  helper_->dispatchRequest({{"op", "arm"}, {"key", "f9"}, {"stream", true}});
  ASSERT_TRUE(test_->hotKeys->send(101, 0, true));
  // The pipe is full before the first buffer: the chunk queue's first write waits until
  // the host reads, so the lines of exactly the bound's buffers wait, however the audio
  // thread and the chunk queue's thread take turns.
  fillPipe();
  loop_->advance(kUnread * kBufferMs);
  // What is recorded once the host reads again goes out.
  const auto out = readAgain("audio-end", [this] { holdKeyRest(4 * kBufferMs); });
  const auto chunks = events(out, "chunk");
  for (std::size_t i = 0; i < chunks.size(); ++i) ASSERT_EQ(chunks[i]["seq"], i + 1);
  // The bound; then the last four.
  EXPECT_EQ(chunks.size(), bound_ + 4);
  const auto ends = events(out, "audio-end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["chunks"], chunks.size());
  EXPECT_DOUBLE_EQ(ends[0]["seconds"].get<double>(), helper_io::round3(chunks.size() * 2048 / 16000.0));
  // A dropped buffer takes its level line along.
  EXPECT_EQ(events(out, "level").size(), chunks.size());
  const std::string debug = debugText();
  EXPECT_NE(debug.find("qv-hotkey: the host is not reading"), std::string::npos) << debug;
  const std::size_t dropped = kUnread - (chunks.size() - 4);
  EXPECT_NE(debug.find("(" + std::to_string(dropped) + " chunks) while the host did not read"), std::string::npos)
      << debug;
  // One stretch of dropped audio, reported once.
  EXPECT_EQ(debug.find("chunks) while the host did not read"), debug.rfind("chunks) while the host did not read"))
      << debug;
}

// A recording that keeps its audio loses none of it; only level lines are left out.
TEST_F(StalledHostTest, ARecordingThatKeepsItsAudioLeavesOutOnlyLevels) {
  startWithLevel(kBuffers, 3000);
  helper_->dispatchRequest({{"op", "arm"}, {"key", "f9"}});
  ASSERT_TRUE(test_->hotKeys->send(101, 0, true));
  fillPipe();  // level lines are short: the pipe would take them all
  loop_->advance(kUnread * kBufferMs);
  const auto out = readAgain("\"audio\"", [this] { holdKeyRest(4 * kBufferMs); });
  const auto audio = events(out, "audio");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(pcmBytes(audio[0]), (kUnread + 4u) * 2048 * 2);
  const std::size_t levels = events(out, "level").size();
  EXPECT_GE(levels, bound_ + 4);
  EXPECT_LE(levels, bound_ + 1 + 4);
  EXPECT_NE(debugText().find("level lines while the host did not read"), std::string::npos);
}

TEST_F(RecorderTest, ResampledInputGivesAboutAThirdOfTheFrames) {
  std::vector<std::int16_t> stereo(2048 * 2 * 4);
  for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<std::int16_t>((i / 2) % 64 < 32 ? 8000 : -8000);
  start(writeWav(stereo, 48000, 2));
  send({{"op", "record"}, {"seconds", 0.5}, {"stream", true}});
  const auto out = advance(500);
  const auto chunks = events(out, "chunk");
  ASSERT_EQ(chunks.size(), 4u);
  for (const auto& chunk : chunks) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(protocol::base64_decode_strict(chunk["pcm16"], bytes));
    EXPECT_NEAR(static_cast<double>(bytes.size() / 2), 2048.0 / 3, 4.0);
  }
}

}  // namespace
}  // namespace qv_hotkey
