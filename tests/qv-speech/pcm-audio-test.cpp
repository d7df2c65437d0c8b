// pcm16 payloads as buffers, and their conversion.
#include "qv-speech/pcm-audio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/qv-speech/speech-test-support.h"

namespace {

using qv_speech::AudioFormat;

TEST(Pcm16Buffer, DecodesWholeFramesAndRefusesBadPayloads) {
  // 3 bytes, 1 channel: one frame, the odd byte is dropped.
  const auto buffer = qv_speech::pcm16Buffer(protocol::base64_encode({0x01, 0x02, 0x03}), 16000, 1);
  EXPECT_EQ(buffer.frameLength(), 1u);
  // The low byte comes first, so 01 02 is 0x0201, which is 513.
  EXPECT_EQ(buffer.int16Data(0)[0], 0x0201);
  // Ten bytes at four bytes per stereo frame give two frames, with the last two bytes left over.
  const auto stereo = qv_speech::pcm16Buffer(speechtest::pcm16({1, 2, 3, 4, 5}), 44100, 2);
  EXPECT_EQ(stereo.frameLength(), 2u);
  EXPECT_EQ(stereo.format(), AudioFormat::int16(44100, 2));

  struct Case {
    std::string payload;
    double rate;
    std::int64_t channels;
    const char* error;
  };
  // A payload shorter than one frame counts as empty, just like no payload. The format rows share
  // a payload that decodes well, so their error can come from nothing but the rate or channel
  // count; 2^33 is there because its low 32 bits are zero.
  const std::vector<Case> cases = {
      {protocol::base64_encode({0x01}), 16000, 1, "pcm16 is empty"},
      {"", 16000, 1, "pcm16 is empty"},
      {"AAAA\nAAAA", 16000, 1, "pcm16 is not base64"},
      {"AA AA", 16000, 1, "pcm16 is not base64"},
      {"AAAA", 16000, 0, "bad pcm format"},
      {"AAAA", 16000, -1, "bad pcm format"},
      {"AAAA", 16000, std::int64_t{1} << 33, "bad pcm format"},
      {"AAAA", 0, 1, "bad pcm format"},
      {"AAAA", -8000, 1, "bad pcm format"},
  };
  for (const Case& c : cases) {
    // EXPECT_THROW would check the type alone; the message matters as well.
    try {
      qv_speech::pcm16Buffer(c.payload, c.rate, c.channels);
      ADD_FAILURE() << "no error for " << c.payload;
    } catch (const qv_speech::HelperError& error) {
      EXPECT_EQ(error.description(), c.error) << c.payload << " " << c.channels;
    }
  }
}

TEST(ConvertBuffer, ReturnsTheSameFormatAsItIsAndSizesTheOutputFromTheRates) {
  auto buffer = qv_speech::pcm16Buffer(speechtest::silence(1.0), 16000, 1);
  const std::uint8_t* before = buffer.data(0);
  auto same = qv_speech::convertBuffer(std::move(buffer), AudioFormat::int16(16000, 1));
  EXPECT_EQ(same.data(0), before);  // moved through, no converter

  auto up = qv_speech::convertBuffer(std::move(same), AudioFormat::int16(48000, 1));
  // One second at 48 kHz is 48000 frames, and the output buffer has 64 more as headroom.
  EXPECT_EQ(up.frameCapacity(), 48064u);
  // The resampler may hold back or add a few frames, hence a tolerance and not an exact count.
  EXPECT_NEAR(up.frameLength(), 48000.0, 64.0);

  // 20000 frames at 1 Hz would be 320 million frames at 16 kHz: more than four hours.
  EXPECT_THROW(qv_speech::convertBuffer(qv_speech::pcm16Buffer(speechtest::silence(20000, 1), 1, 1),
                                        AudioFormat::int16(16000, 1)),
               qv_speech::HelperError);

  // Half a second stays half a second: 22050 frames at 44.1 kHz against about 8000 at 16 kHz, with
  // two channels mixed into one.
  auto down = qv_speech::convertBuffer(qv_speech::pcm16Buffer(speechtest::silence(0.5, 44100, 2), 44100, 2),
                                       AudioFormat::int16(16000, 1));
  EXPECT_EQ(down.format(), AudioFormat::int16(16000, 1));
  EXPECT_NEAR(down.frameLength(), 8000.0, 64.0);
}

}  // namespace
