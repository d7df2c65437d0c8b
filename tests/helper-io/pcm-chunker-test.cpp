#include "helper-io/pcm-chunker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using helper_io::AudioBuffer;
using helper_io::AudioFormat;
using helper_io::ChunkTally;
using helper_io::LineBacklog;
using helper_io::PcmChunker;

// The peak as a plain loop: the largest |x|, -32768 counted as 32767.
std::int16_t plainPeak(const std::vector<std::int16_t>& x) {
  std::int32_t best = 0;
  for (std::int16_t v : x) {
    const std::int32_t a = v == -32768 ? 32767 : std::abs(std::int32_t{v});
    if (a > best) best = a;
  }
  return static_cast<std::int16_t>(best);
}

AudioBuffer pcm16(const std::vector<std::int16_t>& x) {
  auto buffer = AudioBuffer::make(helper_io::chunkFormat(), static_cast<std::uint32_t>(x.size()));
  EXPECT_TRUE(buffer);
  std::copy(x.begin(), x.end(), buffer->int16Data(0));
  buffer->setFrameLength(static_cast<std::uint32_t>(x.size()));
  return std::move(*buffer);
}

TEST(PcmPeak, FindsTheLoudestSampleWhereverItSits) {
  struct Case {
    std::vector<std::int16_t> samples;
    std::int16_t peak;
  };
  const Case cases[] = {
      {{}, 0},
      {{0, 0, 0}, 0},
      {{-32768}, 32767},                             // full-scale negative counts as 32767
      {{1, 2, 3, 4, 5, 6, 7, -32768, 9}, 32767},     // ... also inside a group of eight
      {{16384}, 16384},
      {{-5, 3}, 5},                                  // a negative sample louder than the positives
      {{1, 2, 3, 4, 5, 6, 7, 8, 100}, 100},          // in the tail after a group of eight
      {{1, 2, 3, -4, 5, 6, 7, 8, -2, 0}, 8},         // in the last lane of the group
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -77}, 77},
      {{-300, 0, 0, 0, 0, 0, 0, 0, 299}, 300},       // first lane against the tail
      {{32767, -32767}, 32767},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(helper_io::pcmPeak(c.samples.data(), static_cast<std::uint32_t>(c.samples.size())), c.peak)
        << ::testing::PrintToString(c.samples);
  }
  // Counts only the samples it is given.
  const std::vector<std::int16_t> longer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 1000};
  EXPECT_EQ(helper_io::pcmPeak(longer.data(), 17), 17);
}

TEST(PcmPeak, AgreesWithAPlainLoopOnEveryLength) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(-32768, 32767);
  for (std::uint32_t n = 0; n < 70; ++n) {
    std::vector<std::int16_t> x(n);
    for (auto& v : x) v = static_cast<std::int16_t>(value(random) / (1 + n % 5 * 100));
    ASSERT_EQ(helper_io::pcmPeak(x.data(), n), plainPeak(x)) << "length " << n;
  }
}

TEST(PcmRootMeanSquare, IsTheRootOfTheMeanSquare) {
  const std::vector<std::int16_t> a = {3, -4};
  EXPECT_DOUBLE_EQ(helper_io::pcmRootMeanSquare(a.data(), 2), std::sqrt(12.5));
  const std::vector<std::int16_t> b = {-32768, -32768, -32768};
  EXPECT_DOUBLE_EQ(helper_io::pcmRootMeanSquare(b.data(), 3), 32768.0);  // squared in full, no overflow
  const std::vector<std::int16_t> c = {1000, 0, 0, 0};
  EXPECT_DOUBLE_EQ(helper_io::pcmRootMeanSquare(c.data(), 4), 500.0);
  EXPECT_DOUBLE_EQ(helper_io::pcmRootMeanSquare(c.data(), 1), 1000.0);
}

TEST(ChunkSeconds, RoundsToThreeDecimalsHalfAwayFromZero) {
  struct Case {
    std::int64_t frames;
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, 0.0, "0"}, {7, 0.0, "0"}, {8, 0.001, "0.001"}, {24008, 1.501, "1.501"}, {16000 * 90, 90.0, "90"},
      {24000, 1.5, "1.5"},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(helper_io::chunkSeconds(c.frames), c.seconds) << c.frames;
    EXPECT_EQ(helper_io::chunkSecondsText(c.frames), c.text) << c.frames;
  }
}

TEST(PcmChunker, RefusesFormatsItCannotConvert) {
  EXPECT_FALSE(PcmChunker::make(AudioFormat::float32(0, 2)));
  EXPECT_FALSE(PcmChunker::make(AudioFormat::float32(48000, 0)));
  EXPECT_FALSE(PcmChunker::make(AudioFormat::float32(44100.5, 1)));
  EXPECT_TRUE(PcmChunker::make(AudioFormat::float32(48000, 2, false)));
}

TEST(PcmChunker, ChunksOfTheChunkFormatPassThroughWhole) {
  // Buffers of different sizes, one after the other: each chunk holds exactly its
  // buffer's samples, none carried over or lost at the boundaries.
  auto chunker = PcmChunker::make(helper_io::chunkFormat());
  ASSERT_TRUE(chunker);
  const std::vector<std::vector<std::int16_t>> buffers = {
      {1, -2, 3, -4, 5}, std::vector<std::int16_t>(700, -32768), {32767, 0, 9}, {42}};
  for (const auto& x : buffers) {
    const auto frames = chunker->convert(pcm16(x));
    ASSERT_TRUE(frames);
    ASSERT_EQ(*frames, x.size());
    ASSERT_EQ(chunker->frames(), x.size());
    EXPECT_EQ(std::vector<std::int16_t>(chunker->samples(), chunker->samples() + *frames), x);
  }
}

TEST(PcmChunker, KeepsTheConverterStateAcrossBuffers) {
  // 48 kHz stereo in tap-sized buffers of 2048 frames (not a multiple of 3): the chunks
  // are 682 or 683 frames and add up to a third of the input, less the filter's lag.
  const AudioFormat stereo = AudioFormat::float32(48000, 2, false);
  auto chunker = PcmChunker::make(stereo);
  ASSERT_TRUE(chunker);
  std::uint64_t in = 0, out = 0;
  for (int b = 0; b < 30; ++b) {
    auto buffer = AudioBuffer::make(stereo, 2048);
    ASSERT_TRUE(buffer);
    for (std::uint32_t i = 0; i < 2048; ++i) {
      const float v = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 440 * double(in + i) / 48000.0));
      buffer->floatData(0)[i] = v;
      buffer->floatData(1)[i] = v;
    }
    buffer->setFrameLength(2048);
    in += 2048;
    const auto frames = chunker->convert(*buffer);
    ASSERT_TRUE(frames);
    if (b > 0) {
      EXPECT_GE(*frames, 682u);
      EXPECT_LE(*frames, 683u);
    }
    out += *frames;
  }
  EXPECT_LE(out, in / 3);
  EXPECT_GE(out, in / 3 - 64);
  // The last chunk is a sine at about half of full scale.
  const std::int16_t peak = helper_io::pcmPeak(chunker->samples(), chunker->frames());
  EXPECT_NEAR(peak, 16384, 400);
  // A larger buffer after many small ones still converts whole.
  auto big = AudioBuffer::make(stereo, 9600);
  ASSERT_TRUE(big);
  big->setFrameLength(9600);
  const auto frames = chunker->convert(*big);
  ASSERT_TRUE(frames);
  EXPECT_NEAR(static_cast<double>(*frames), 3200.0, 2.0);
}

TEST(PcmChunker, FailsOnABufferOfAnotherFormat) {
  auto chunker = PcmChunker::make(AudioFormat::float32(48000, 2, false));
  ASSERT_TRUE(chunker);
  EXPECT_FALSE(chunker->convert(pcm16({1, 2, 3})));
}

TEST(ChunkTally, NumbersChunksAndKeepsTheLoudestSample) {
  ChunkTally tally;
  EXPECT_EQ(tally.seq(), 0);
  EXPECT_DOUBLE_EQ(tally.seconds(), 0.0);
  EXPECT_DOUBLE_EQ(tally.peakRatio(), 0.0);
  const struct {
    std::uint32_t frames;
    std::int16_t peak;
  } chunks[] = {{683, 100}, {682, 16384}, {683, 20}, {21960, 0}};
  std::int64_t seq = 0;
  for (const auto& c : chunks) {
    tally.count(c.frames, c.peak);
    EXPECT_EQ(tally.nextSeq(), ++seq);
  }
  EXPECT_EQ(tally.seq(), 4);
  EXPECT_EQ(tally.frames(), 24008);
  EXPECT_EQ(tally.peak(), 16384);  // a quieter chunk later does not lower it
  EXPECT_DOUBLE_EQ(tally.seconds(), 1.501);
  EXPECT_DOUBLE_EQ(tally.peakRatio(), 16384.0 / 32767.0);
  tally.count(1, 32767);
  EXPECT_DOUBLE_EQ(tally.peakRatio(), 1.0);
  EXPECT_EQ(tally.seq(), 4);  // counting frames numbers no chunk
}

TEST(ChunkTally, ReportsEachStretchOfLeftOutAudioOnce) {
  ChunkTally tally;
  ChunkTally::Stretch stretch;
  EXPECT_FALSE(tally.endStretch(stretch));
  EXPECT_TRUE(tally.leaveOut(683, true));    // begins a stretch
  EXPECT_FALSE(tally.leaveOut(682, true));   // continues it
  EXPECT_FALSE(tally.leaveOut(683, false));  // left out, but its audio is kept elsewhere
  ASSERT_TRUE(tally.endStretch(stretch));
  EXPECT_EQ(stretch.frames, 683 + 682 + 683);
  EXPECT_EQ(stretch.buffers, 3);
  EXPECT_FALSE(tally.endStretch(stretch));  // ended once only
  EXPECT_TRUE(tally.leaveOut(100, true));   // a new stretch
  ASSERT_TRUE(tally.endStretch(stretch));
  EXPECT_EQ(stretch.frames, 100);
  EXPECT_EQ(stretch.buffers, 1);
  EXPECT_EQ(tally.droppedTotal(), 683 + 682 + 100);  // only the lost audio
  // Left-out audio counts neither as chunks nor as frames sent.
  EXPECT_EQ(tally.seq(), 0);
  EXPECT_EQ(tally.frames(), 0);
}

TEST(LineBacklog, LetsLinesWaitUpToTheBoundAndAlwaysWhenNoneWait) {
  LineBacklog backlog(1000);
  EXPECT_TRUE(backlog.hasRoom(5000));  // none wait: even more than the bound
  backlog.add(5000);
  EXPECT_FALSE(backlog.hasRoom(1));
  backlog.remove(5000);
  EXPECT_TRUE(backlog.hasRoom(1000));
  backlog.add(400);
  EXPECT_TRUE(backlog.hasRoom(600));  // exactly up to the bound
  EXPECT_FALSE(backlog.hasRoom(601));
  backlog.add(600);
  EXPECT_FALSE(backlog.hasRoom(1));
  backlog.remove(400);
  EXPECT_TRUE(backlog.hasRoom(400));
  EXPECT_FALSE(backlog.hasRoom(401));
  backlog.remove(600);
  EXPECT_TRUE(backlog.hasRoom(1000));
}

}  // namespace
