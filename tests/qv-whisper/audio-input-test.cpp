/*
 * Checks the steps that turn 16-bit PCM bytes into float samples at 16 kHz: decoding with a mix
 * down to one channel, linear resampling, and padding of short audio. Two counting functions give
 * the lengths that decoding and resampling will produce, and the tests hold those counts against
 * the real output. Limits are tested through the counts alone, so no huge buffer is needed.
 */
#include "qv-whisper/audio-input.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace qv_whisper;

// Writes the low byte first whatever the machine's own order. The casts keep the two's complement
// bits, so -1 becomes FF FF.
std::vector<std::uint8_t> le16(const std::vector<int>& values) {
  std::vector<std::uint8_t> bytes;
  for (const int v : values) {
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

// The output starts with a stray 9.0 to show that the conversion replaces old contents instead of
// appending, even for empty input.
std::vector<float> convert(const std::vector<std::uint8_t>& bytes, int channels) {
  std::vector<float> out{9.0f};
  pcm16_to_samples(bytes.data(), bytes.size(), channels, out);
  return out;
}

// Eleven bytes hold five samples. Division by 32768 maps -32768 to exactly -1, while 32767 stays
// just below 1.
TEST(Pcm16, OneChannelTakesTwoBytesASampleAndDropsAnOddByte) {
  auto bytes = le16({0, 1, -1, 32767, -32768});
  bytes.push_back(0x7F);
  EXPECT_EQ(pcm16_sample_count(bytes.size(), 1), 5u);
  EXPECT_EQ(convert(bytes, 1), (std::vector<float>{0.0f, 1.0f / 32768, -1.0f / 32768, 32767.0f / 32768, -1.0f}));
  EXPECT_EQ(convert({0x34, 0x12, 0x56}, 1), (std::vector<float>{0x1234 / 32768.0f}));
  EXPECT_TRUE(convert({}, 1).empty());
}

// A sum of -3 halves to -1 here, where a right shift would give -2. The sum needs more than 16
// bits: twice 32767 is 65534.
TEST(Pcm16, TwoChannelsAverageInIntegersTruncatingTowardZero) {
  // Frames: (-3, 0) -> -1, (-1, 0) -> 0, (3, 4) -> 3, (32767, 32767) -> 32767, (-32768, -32768) -> -32768.
  auto bytes = le16({-3, 0, -1, 0, 3, 4, 32767, 32767, -32768, -32768});
  bytes.push_back(1);  // a partial frame of three bytes is dropped
  bytes.push_back(2);
  bytes.push_back(3);
  EXPECT_EQ(pcm16_sample_count(bytes.size(), 2), 5u);
  EXPECT_EQ(convert(bytes, 2), (std::vector<float>{-1.0f / 32768, 0.0f, 3.0f / 32768, 32767.0f / 32768, -1.0f}));
  EXPECT_EQ(convert(le16({100, 200, 7}), 2).size(), 1u);  // six bytes: one frame
}

// A rate of zero or less counts as 16 kHz already and leaves the length alone. Otherwise the count
// is length * 16000 / rate, rounded down: 5 at 44100 Hz gives 1.81, so 1, and a single sample
// gives none.
TEST(Resampling, OnlyPositiveRatesOtherThan16kResample) {
  EXPECT_FALSE(needs_resampling(16000));
  EXPECT_FALSE(needs_resampling(0));
  EXPECT_FALSE(needs_resampling(-8000));
  EXPECT_TRUE(needs_resampling(8000));
  EXPECT_TRUE(needs_resampling(1));
  EXPECT_EQ(resampled_count(123, 0), 123u);
  EXPECT_EQ(resampled_count(123, -5), 123u);
  EXPECT_EQ(resampled_count(96000, 48000), 32000u);
  EXPECT_EQ(resampled_count(8000, 8000), 16000u);
  EXPECT_EQ(resampled_count(5, 44100), 1u);
  EXPECT_EQ(resampled_count(1, 44100), 0u);
}

TEST(Resampling, CountsPastTheLimitAreReportedBeforeAnythingIsAllocated) {
  EXPECT_EQ(resampled_count(kMaxSamples, 16000), kMaxSamples);
  EXPECT_EQ(resampled_count(kMaxSamples + 1, 16000), kMaxSamples + 1);
  // Doubling would give far more, but every count past the limit is reported as the limit plus
  // one.
  EXPECT_EQ(resampled_count(kMaxSamples, 8000), kMaxSamples + 1);
  // A one-hertz rate multiplies the length by 16000.
  EXPECT_EQ(resampled_count(kMaxSamples / 16000 + 1, 1), kMaxSamples + 1);
  // Multiplying this length by 16000 would overflow size_t, so the limit has to be tested without
  // forming that product.
  EXPECT_EQ(resampled_count(SIZE_MAX / 2, 1), kMaxSamples + 1);
  EXPECT_LT(kMaxSamples, static_cast<std::size_t>(INT32_MAX));
}

TEST(Resampling, InterpolatesLinearlyAndClampsToTheLastSample) {
  std::vector<float> in(8000);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 100) / 100.0f;
  std::vector<float> out;
  resample_to_16k(in, 8000, out);
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_FLOAT_EQ(out[1], (in[0] + in[1]) / 2);
  EXPECT_EQ(out[2], in[1]);
  // The last output reads position 15999 * 0.5 = 7999.5, between inputs 7999 and 8000, and the
  // second does not exist.
  EXPECT_EQ(out.back(), in.back());  // both neighbours clamp to the last input

  std::vector<float> down(96000, 0.25f);
  resample_to_16k(down, 48000, out);
  EXPECT_EQ(out.size(), 32000u);
  EXPECT_EQ(out[31999], 0.25f);

  // Output i reads position i * ratio: at 24 kHz, 0, 1.5, 3, 4.5 ...
  resample_to_16k({0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f}, 24000, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 1.5f, 3.0f, 4.5f}));

  // The vector still holds the four values from before; a result of no samples must clear them.
  resample_to_16k({0.5f}, 44100, out);
  EXPECT_TRUE(out.empty());
}

TEST(Padding, ShortAudioGetsZerosUpTo1point1Seconds) {
  std::vector<float> one{0.5f};
  pad_to_minimum(one);
  // 1.1 s at 16 kHz are 17600 samples. Longer audio is neither padded nor cut.
  ASSERT_EQ(one.size(), 17600u);
  EXPECT_EQ(one[0], 0.5f);
  EXPECT_EQ(one[17599], 0.0f);
  std::vector<float> long_enough(17601, 0.1f);
  pad_to_minimum(long_enough);
  EXPECT_EQ(long_enough.size(), 17601u);
}

}  // namespace
