/*
 * Tests audio buffers, the output size estimate and the sample rate converter with synthetic sines
 * whose level, pitch and length can be worked out by hand. A test builds an input buffer, sizes an
 * output buffer, calls convert and reads back the frames it reports. The converter carries filter
 * history and unread input between calls, so splitting a stream must not alter the result.
 * kNoDataNow leaves the stream open for more input, while kEndOfStream also draws out what
 * remains.
 */
#include "helper-io/audio.h"
#include "helper-io/audio-converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using helper_io::AudioBuffer;
using helper_io::AudioConverter;
using helper_io::AudioFormat;
using InputEnd = helper_io::AudioConverter::InputEnd;

constexpr double kPi = 3.14159265358979323846;
// With the 48 kHz input below the ratio is exactly 3 to 1, so expected output counts are input
// frames divided by 3.
const AudioFormat kOut = AudioFormat::int16(16000, 1);
const AudioFormat kStereo48 = AudioFormat::float32(48000, 2, false);

// A 48 kHz stereo deinterleaved buffer: a sine of `hz` on the left, its negation times
// `rightGain` on the right, starting at frame `offset`.
AudioBuffer stereoSine(std::uint32_t frames, double hz, float rightGain, std::uint32_t offset = 0) {
  auto buffer = AudioBuffer::make(kStereo48, frames);
  EXPECT_TRUE(buffer);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The offset enters the phase, so a piece that starts at frame 480 continues the wave where
    // the piece before it stopped. Without it, streamed pieces would not join into the sine of a
    // single call.
    const float v = static_cast<float>(0.5 * std::sin(2 * kPi * hz * (i + offset) / 48000.0));
    buffer->floatData(0)[i] = v;
    buffer->floatData(1)[i] = v * rightGain;
  }
  // A new buffer reports length 0 whatever its capacity, so without this the converter would see
  // no input.
  buffer->setFrameLength(frames);
  return std::move(*buffer);
}

// Copies the frames in use, not the whole capacity. It suits mono Int16 buffers: the pointer is
// null for Float32, and interleaved stereo would need twice as many values.
std::vector<std::int16_t> samples(const AudioBuffer& buffer) {
  const std::int16_t* p = buffer.int16Data(0);
  return {p, p + buffer.frameLength()};
}

// Covers the samples from `from` up to but not including `to`; the range must be non-empty and lie
// within x. Callers leave out the first and last 1000 samples, where the filter meets the edges of
// the signal.
double rms(const std::vector<std::int16_t>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(to - from));
}

TEST(AudioFormat, ComparesLayoutAndDescribesItself) {
  EXPECT_EQ(AudioFormat::int16(16000, 1, true), AudioFormat::int16(16000, 1, false));  // one channel: same layout
  EXPECT_NE(AudioFormat::float32(48000, 2, true), AudioFormat::float32(48000, 2, false));
  EXPECT_NE(AudioFormat::float32(48000, 2), AudioFormat::float32(44100, 2));
  EXPECT_NE(AudioFormat::float32(16000, 1), AudioFormat::int16(16000, 1));
  EXPECT_EQ(kStereo48.description(), "2 ch, 48000 Hz, Float32, deinterleaved");
  EXPECT_EQ(kOut.description(), "1 ch, 16000 Hz, Int16, interleaved");
  // A zero or NaN rate and a zero channel count are invalid, and buffers and converters are
  // refused for such formats.
  EXPECT_FALSE(AudioFormat::int16(0, 1).valid());
  EXPECT_FALSE(AudioFormat::int16(16000, 0).valid());
  EXPECT_FALSE(AudioFormat::int16(std::nan(""), 1).valid());
}

TEST(AudioBuffer, HasOneAreaPerChannelUnlessInterleaved) {
  EXPECT_FALSE(AudioBuffer::make(kOut, 0));
  EXPECT_FALSE(AudioBuffer::make(AudioFormat::int16(16000, 0), 10));

  auto planar = AudioBuffer::make(kStereo48, 100);
  ASSERT_TRUE(planar);
  EXPECT_EQ(planar->bufferCount(), 2u);
  // Capacity in bytes is per area: 100 frames of 4 bytes each, in each of the two areas.
  EXPECT_EQ(planar->byteCapacity(), 400u);
  EXPECT_EQ(planar->frameLength(), 0u);
  planar->setFrameLength(500);
  EXPECT_EQ(planar->frameLength(), 100u);  // clamped
  EXPECT_EQ(planar->byteSize(), 400u);
  // Asking for the wrong sample type gives null rather than reinterpreted bytes.
  EXPECT_EQ(planar->int16Data(0), nullptr);
  EXPECT_NE(planar->floatData(1), nullptr);

  auto packed = AudioBuffer::make(AudioFormat::int16(44100, 2, true), 10);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->bufferCount(), 1u);
  // One area holds both channels: 10 frames * 2 channels * 2 bytes = 40.
  EXPECT_EQ(packed->byteCapacity(), 40u);
  EXPECT_EQ(packed->floatData(0), nullptr);
}

TEST(ConvertedCapacity, RateRatioTruncatedPlusHeadroom) {
  // 2048 * 16000 / 48000 is 682.67, cut to 682, and the default headroom of 64 frames makes 746.
  // The headroom covers frames carried over from earlier calls.
  EXPECT_EQ(helper_io::convertedCapacity(2048, 48000, 16000), 746u);
  EXPECT_EQ(helper_io::convertedCapacity(16000, 16000, 48000), 48064u);
  EXPECT_EQ(helper_io::convertedCapacity(480, 48000, 16000, 0), 160u);
  EXPECT_EQ(helper_io::convertedCapacity(10, 0, 16000), std::nullopt);
  // Doubling 2^31 frames gives 2^32, one more than a 32-bit count can hold, so the result is empty
  // instead of wrapping to a small number.
  EXPECT_EQ(helper_io::convertedCapacity(1u << 31, 8000, 16000), std::nullopt);
  EXPECT_EQ(helper_io::convertedCapacity(10, std::nan(""), 16000), std::nullopt);
}

TEST(AudioConverter, RefusesFormatsItCannotConvert) {
  EXPECT_EQ(AudioConverter::make(AudioFormat::float32(0, 2), kOut), nullptr);
  // A fractional rate is refused even though it is positive and finite.
  EXPECT_EQ(AudioConverter::make(AudioFormat::float32(44100.5, 2), kOut), nullptr);
  EXPECT_EQ(AudioConverter::make(AudioFormat::float32(48000, 0), kOut), nullptr);
  EXPECT_EQ(AudioConverter::make(AudioFormat::float32(48000, 1000), kOut), nullptr);
  EXPECT_NE(AudioConverter::make(kStereo48, kOut), nullptr);
}

TEST(AudioConverter, RejectsBuffersOfAnotherFormat) {
  auto converter = AudioConverter::make(kStereo48, kOut);
  auto wrong = AudioBuffer::make(AudioFormat::float32(44100, 2), 10);
  auto out = AudioBuffer::make(kOut, 100);
  wrong->setFrameLength(10);
  std::string error;
  EXPECT_FALSE(converter->convert(*wrong, *out, InputEnd::kNoDataNow, error));
  // The message has to name the rate that was passed, so that a mismatch can be diagnosed from the
  // text alone.
  EXPECT_NE(error.find("44100"), std::string::npos) << error;
}

TEST(AudioConverter, MixesStereoToMonoAndDownsamplesKeepingTheTone) {
  auto converter = AudioConverter::make(kStereo48, kOut);
  const AudioBuffer in = stereoSine(48000, 440, 0.5f);  // mono mix: 0.75 * left
  auto out = AudioBuffer::make(kOut, *helper_io::convertedCapacity(48000, 48000, 16000));
  std::string error;
  ASSERT_TRUE(converter->convert(in, *out, InputEnd::kEndOfStream, error)) << error;
  EXPECT_EQ(out->frameLength(), 16000u);
  const auto x = samples(*out);
  // Amplitude 0.5 * 0.75 * 32768 = 12288; a sine's RMS is that over sqrt(2).
  EXPECT_NEAR(rms(x, 1000, 15000), 12288 / std::sqrt(2.0), 200);
  // A sine changes sign twice per cycle. The window of 14000 samples lasts 0.875 s, which at 440
  // Hz makes 770 crossings; the tolerance of 3 allows for where the window cuts the wave.
  int crossings = 0;
  for (std::size_t i = 1001; i < 15001; ++i) crossings += (x[i - 1] < 0) != (x[i] < 0);
  EXPECT_NEAR(crossings, 2 * 440 * 14000 / 16000, 3);
}

TEST(AudioConverter, RemovesToneAboveTheOutputBand) {
  auto converter = AudioConverter::make(kStereo48, kOut);
  const AudioBuffer in = stereoSine(48000, 15000, 1.0f);  // aliases to 1 kHz if not filtered
  auto out = AudioBuffer::make(kOut, 16064);
  std::string error;
  ASSERT_TRUE(converter->convert(in, *out, InputEnd::kEndOfStream, error)) << error;
  // An unfiltered tone would keep amplitude 0.5 * 32768 = 16384, as both channels are equal. The
  // limit is a tenth of that.
  EXPECT_LT(rms(samples(*out), 1000, 15000), 0.1 * 16384 / std::sqrt(2.0));
}

TEST(AudioConverter, StreamingInPiecesGivesTheSameSamplesAsOneCall) {
  const AudioFormat in48 = AudioFormat::float32(48000, 2, false);
  auto whole = AudioConverter::make(in48, kOut);
  auto pieces = AudioConverter::make(in48, kOut);
  std::string error;

  std::vector<std::int16_t> oneCall;
  {
    auto out = AudioBuffer::make(kOut, 4000);
    ASSERT_TRUE(whole->convert(stereoSine(9600, 300, 1.0f), *out, InputEnd::kNoDataNow, error));
    oneCall = samples(*out);
  }
  // Pieces of other sizes put each output at another place in the filter's groups of
  // outputs: every output comes out the same wherever it falls.
  for (const std::uint32_t piece : {480u, 470u, 61u, 7u, 2000u}) {
    SCOPED_TRACE(piece);
    // One converter serves every piece size, so history from the previous round has to be dropped
    // or it would leak into the first outputs of this one.
    pieces->reset();
    std::vector<std::int16_t> streamed;
    for (std::uint32_t at = 0; at < 9600; at += piece) {
      // The last piece is whatever is left: pieces of 61 frames end with one of 23, since 157 * 61
      // = 9577.
      const std::uint32_t frames = std::min(piece, 9600 - at);
      auto out = AudioBuffer::make(kOut, *helper_io::convertedCapacity(frames, 48000, 16000));
      ASSERT_TRUE(pieces->convert(stereoSine(frames, 300, 1.0f, at), *out, InputEnd::kNoDataNow, error));
      const auto part = samples(*out);
      streamed.insert(streamed.end(), part.begin(), part.end());
    }
    EXPECT_EQ(streamed, oneCall);
    // Guards against two equally short results passing as equal. 9600 input frames correspond to
    // 3200 outputs.
    EXPECT_GE(streamed.size(), 3190u);
  }
}

TEST(AudioConverter, KeepsInputThatDidNotFitForTheNextCall) {
  auto converter = AudioConverter::make(kStereo48, kOut);
  std::string error;
  auto small = AudioBuffer::make(kOut, 100);
  // 960 frames are worth 320 outputs but only 100 fit. The call still succeeds, and the remaining
  // input stays inside the converter.
  ASSERT_TRUE(converter->convert(stereoSine(960, 300, 1.0f), *small, InputEnd::kNoDataNow, error));
  EXPECT_EQ(small->frameLength(), 100u);
  auto rest = AudioBuffer::make(kOut, 400);
  // Its length is never set, so it carries zero frames and the call only drains. The capacity is 1
  // because make refuses 0.
  auto none = AudioBuffer::make(kStereo48, 1);
  ASSERT_TRUE(converter->convert(*none, *rest, InputEnd::kEndOfStream, error));  // no new frames
  // 100 from the first call plus 220 from the second: nothing is lost or repeated at the boundary.
  EXPECT_EQ(small->frameLength() + rest->frameLength(), 320u);
}

// 48 kHz to 16 kHz, the capture helpers' conversion: the same sound in every layout and
// sample type gives the same samples, in the same number however the input is split.
TEST(AudioConverter, DownsamplesEveryLayoutAlikeAndCountsFramesAlike) {
  const AudioBuffer planar = stereoSine(4800, 440, 1.0f);
  std::vector<std::int16_t> expected;
  {
    auto converter = AudioConverter::make(kStereo48, kOut);
    auto out = AudioBuffer::make(kOut, 2000);
    std::string error;
    ASSERT_TRUE(converter->convert(planar, *out, InputEnd::kNoDataNow, error)) << error;
    expected = samples(*out);
  }
  ASSERT_EQ(expected.size(), 1600u);

  struct Case {
    const char* name;
    AudioFormat format;
  };
  const Case cases[] = {
      {"float interleaved", AudioFormat::float32(48000, 2, true)},
      {"int16 interleaved", AudioFormat::int16(48000, 2, true)},
      {"int16 deinterleaved", AudioFormat::int16(48000, 2, false)},
  };
  for (const Case& c : cases) {
    auto in = AudioBuffer::make(c.format, 4800);
    ASSERT_TRUE(in);
    in->setFrameLength(4800);
    for (std::uint32_t i = 0; i < 4800; ++i) {
      for (std::uint32_t ch = 0; ch < 2; ++ch) {
        const float v = planar.floatData(ch)[i];
        // Interleaved data has a single area with sample i * 2 + ch, so frame 5 on the right is at
        // 11. Deinterleaved data uses one area per channel, indexed by frame.
        const std::uint32_t area = c.format.interleaved ? 0 : ch;
        const std::size_t at = c.format.interleaved ? std::size_t{i} * 2 + ch : i;
        if (c.format.type == helper_io::SampleType::kFloat32) {
          in->floatData(area)[at] = v;
        } else {
          // The sine peaks at 0.5, so the scaled value stays within 16384 and cannot overflow
          // Int16.
          in->int16Data(area)[at] = static_cast<std::int16_t>(std::lround(v * 32768.0f));
        }
      }
    }
    // Pieces of 1 to 700 frames: 4800 frames give 1600 samples, as in one call.
    auto converter = AudioConverter::make(c.format, kOut);
    std::vector<std::int16_t> got;
    std::uint32_t at = 0;
    // Sizes run 1, 8, 57, 400, 698, ... and are never 0, so the loop always advances and every
    // piece can be allocated. The mix puts piece boundaries at varying positions relative to the 3
    // to 1 ratio.
    for (std::uint32_t size = 1; at < 4800; size = size * 7 % 701 + 1) {
      const std::uint32_t n = std::min(size, 4800 - at);
      auto piece = AudioBuffer::make(c.format, n);
      piece->setFrameLength(n);
      // Used as the byte step within one area: 4 for interleaved Int16 stereo, but 2 when each
      // channel has its own area.
      const std::uint32_t bytes = c.format.bytesPerFrame();
      for (std::uint32_t area = 0; area < c.format.bufferCount(); ++area) {
        std::copy(in->data(area) + std::size_t{at} * bytes, in->data(area) + std::size_t{at + n} * bytes,
                  piece->data(area));
      }
      auto out = AudioBuffer::make(kOut, *helper_io::convertedCapacity(n, 48000, 16000));
      std::string error;
      ASSERT_TRUE(converter->convert(*piece, *out, InputEnd::kNoDataNow, error)) << error;
      // After t input frames the total output is t / 3 rounded up, or (t + 2) / 3, and a piece
      // yields the difference. With at = 1 and n = 8 that is 11 / 3 - 3 / 3 = 3 - 1 = 2.
      EXPECT_EQ(out->frameLength(), (at + n + 2) / 3 - (at + 2) / 3) << c.name << " at " << at;
      const auto part = samples(*out);
      got.insert(got.end(), part.begin(), part.end());
      at += n;
    }
    ASSERT_EQ(got.size(), expected.size()) << c.name;
    // One step of difference is allowed because the Int16 inputs were rounded before conversion
    // while the reference came from Float32.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1) << c.name << " sample " << i;
  }
}

// The low-pass filter keeps speech up to 6 kHz and removes what would fold back into the
// band from above 8 kHz.
TEST(AudioConverter, DownsamplingKeepsTheBandAndRemovesWhatWouldFoldIntoIt) {
  // Limits are relative to the level of an unattenuated tone, so 0 dB means unchanged. A minDb of
  // -1000 sets no lower limit, as the computed level cannot fall that far.
  struct Case {
    double hz;
    double minDb;
    double maxDb;
  };
  const Case cases[] = {
      {100, -0.1, 0.1}, {1000, -0.1, 0.1}, {4000, -0.1, 0.1}, {6000, -0.5, 0.1},
      {9000, -1000, -60}, {10000, -1000, -60}, {15000, -1000, -60}, {23000, -1000, -60},
  };
  for (const Case& c : cases) {
    auto converter = AudioConverter::make(kStereo48, kOut);
    auto out = AudioBuffer::make(kOut, 16064);
    std::string error;
    ASSERT_TRUE(converter->convert(stereoSine(48000, c.hz, 1.0f), *out, InputEnd::kEndOfStream, error)) << error;
    const double level = rms(samples(*out), 1000, 15000) / (16384 / std::sqrt(2.0));
    // The small addend keeps the logarithm finite for pure silence, which then reads as -240 dB.
    const double db = 20 * std::log10(level + 1e-12);
    EXPECT_GE(db, c.minDb) << c.hz << " Hz";
    EXPECT_LE(db, c.maxDb) << c.hz << " Hz";
  }
}

TEST(AudioConverter, UpsamplesIntegerPcmIntoItsCapacity) {
  const AudioFormat in16 = AudioFormat::int16(16000, 1);
  const AudioFormat out48 = AudioFormat::float32(48000, 1);
  auto converter = AudioConverter::make(in16, out48);
  auto in = AudioBuffer::make(in16, 16000);
  for (std::uint32_t i = 0; i < 16000; ++i) {
    // Amplitude 16384 is half of Int16 full scale, so the Float32 output should peak near 0.5.
    in->int16Data(0)[i] = static_cast<std::int16_t>(16384 * std::sin(2 * kPi * 200 * i / 16000.0));
  }
  in->setFrameLength(16000);
  auto out = AudioBuffer::make(out48, *helper_io::convertedCapacity(16000, 16000, 48000));
  ASSERT_EQ(out->frameCapacity(), 48064u);
  std::string error;
  ASSERT_TRUE(converter->convert(*in, *out, InputEnd::kEndOfStream, error)) << error;
  // Exactly three outputs per input even though the buffer has room for 64 more: capacity is a
  // limit, not the count produced.
  EXPECT_EQ(out->frameLength(), 48000u);
  double peak = 0;
  for (std::uint32_t i = 0; i < out->frameLength(); ++i) peak = std::max(peak, double(std::fabs(out->floatData(0)[i])));
  EXPECT_NEAR(peak, 0.5, 0.02);
}

}  // namespace
