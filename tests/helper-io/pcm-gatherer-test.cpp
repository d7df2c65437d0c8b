#include "helper-io/pcm-gatherer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using helper_io::AudioBuffer;
using helper_io::AudioFormat;
using helper_io::PcmGatherer;

// Stereo 16-bit frames: 4 bytes each. Frame i holds i on the left, -i on the right.
const AudioFormat kStereo = AudioFormat::int16(48000, 2, true);
constexpr std::size_t kFrameBytes = 4;

std::vector<std::int16_t> framesFrom(int first, int count) {
  std::vector<std::int16_t> samples;
  for (int i = first; i < first + count; ++i) {
    samples.push_back(static_cast<std::int16_t>(i));
    samples.push_back(static_cast<std::int16_t>(-i));
  }
  return samples;
}

// Hands out one reused buffer and keeps what each finished one held, with the offsets
// the buffers began at. A refusal count makes the next startBuffer calls give none.
class GatherTarget : public PcmGatherer::Target {
 public:
  explicit GatherTarget(std::uint32_t frames) : buffer_(AudioBuffer::make(kStereo, frames)) {}

  AudioBuffer* startBuffer(std::uint32_t offset) override {
    offsets.push_back(offset);
    if (refuse > 0) {
      --refuse;
      return nullptr;
    }
    buffer_->setFrameLength(0);
    return &*buffer_;
  }
  void finishBuffer(AudioBuffer& buffer) override {
    EXPECT_EQ(&buffer, &*buffer_);
    const std::int16_t* s = buffer.int16Data(0);
    finished.emplace_back(s, s + std::size_t{buffer.frameLength()} * 2);
  }

  std::vector<std::uint32_t> offsets;
  std::vector<std::vector<std::int16_t>> finished;
  int refuse = 0;

 private:
  std::optional<AudioBuffer> buffer_;
};

// Adds pieces of the given frame counts, frame numbers running on from piece to piece.
void addPieces(PcmGatherer& gatherer, const std::vector<int>& pieces, int& next) {
  for (int frames : pieces) {
    const std::vector<std::int16_t> piece = framesFrom(next, frames);
    gatherer.add(piece.data(), piece.size() * sizeof(std::int16_t));
    next += frames;
  }
}

TEST(PcmGatherer, GathersPiecesOfAnySizeIntoWholeBuffersInOrder) {
  struct Case {
    const char* name;
    std::vector<int> pieces;  // frames of each piece
    std::vector<std::uint32_t> offsets;
    std::size_t buffers;
  };
  const Case cases[] = {
      {"one piece of several buffers", {10}, {0, 4, 8}, 2},
      {"pieces of a buffer each", {4, 4}, {0, 0}, 2},
      {"pieces smaller than a buffer", {3, 3, 3, 3}, {0, 1, 2}, 3},
      {"single frames", {1, 1, 1, 1, 1}, {0, 0}, 1},
      {"a large piece after a small one", {1, 9}, {0, 3, 7}, 2},
      {"an empty piece", {0, 5, 0}, {0, 4}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatherTarget target(4);
    PcmGatherer gatherer(kFrameBytes, 4, target);
    EXPECT_EQ(gatherer.bufferFrames(), 4u);
    int next = 0;
    addPieces(gatherer, c.pieces, next);
    EXPECT_EQ(target.offsets, c.offsets);
    ASSERT_EQ(target.finished.size(), c.buffers);
    for (std::size_t b = 0; b < c.buffers; ++b) {
      EXPECT_EQ(target.finished[b], framesFrom(static_cast<int>(b) * 4, 4)) << b;
    }
  }
}

TEST(PcmGatherer, FlushHandsOnAPartBufferOnceAndTheNextFrameBeginsANewOne) {
  GatherTarget target(4);
  PcmGatherer gatherer(kFrameBytes, 4, target);
  gatherer.flush();  // nothing gathered: nothing handed on
  EXPECT_TRUE(target.finished.empty());
  int next = 0;
  addPieces(gatherer, {6}, next);
  gatherer.flush();
  gatherer.flush();
  ASSERT_EQ(target.finished.size(), 2u);
  EXPECT_EQ(target.finished[1], framesFrom(4, 2));
  addPieces(gatherer, {5}, next);
  ASSERT_EQ(target.finished.size(), 3u);
  EXPECT_EQ(target.finished[2], framesFrom(6, 4));
  EXPECT_EQ(target.offsets, (std::vector<std::uint32_t>{0, 4, 0, 4}));
}

TEST(PcmGatherer, ResetForgetsThePartBuffer) {
  GatherTarget target(4);
  PcmGatherer gatherer(kFrameBytes, 4, target);
  int next = 0;
  addPieces(gatherer, {3}, next);
  gatherer.reset();
  gatherer.flush();
  EXPECT_TRUE(target.finished.empty());
  addPieces(gatherer, {4}, next);
  ASSERT_EQ(target.finished.size(), 1u);
  EXPECT_EQ(target.finished[0], framesFrom(3, 4));
}

TEST(PcmGatherer, LeavesOutTheRestOfAPieceWhenNoBufferCanBeHad) {
  GatherTarget target(4);
  PcmGatherer gatherer(kFrameBytes, 4, target);
  int next = 0;
  addPieces(gatherer, {6}, next);  // frames 0-3 go out, 4-5 wait
  target.refuse = 1;
  addPieces(gatherer, {7}, next);  // 6-7 fill the waiting buffer; 8-12 find none
  addPieces(gatherer, {4}, next);  // 13-16 in a buffer of their own
  ASSERT_EQ(target.finished.size(), 3u);
  EXPECT_EQ(target.finished[0], framesFrom(0, 4));
  EXPECT_EQ(target.finished[1], framesFrom(4, 4));
  EXPECT_EQ(target.finished[2], framesFrom(13, 4));
  EXPECT_EQ(target.offsets, (std::vector<std::uint32_t>{0, 4, 2, 0}));
}

TEST(PcmGatherer, TakesWholeFramesOnly) {
  GatherTarget target(2);
  PcmGatherer gatherer(kFrameBytes, 2, target);
  const std::vector<std::int16_t> piece = framesFrom(0, 3);
  gatherer.add(piece.data(), piece.size() * sizeof(std::int16_t) - 1);  // the third frame is cut
  gatherer.flush();
  ASSERT_EQ(target.finished.size(), 1u);
  EXPECT_EQ(target.finished[0], framesFrom(0, 2));
}

}  // namespace
