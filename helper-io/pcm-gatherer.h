// The pieces of captured audio a sound server hands over (of any size, whole frames)
// gathered into buffers of one fixed number of frames, for the two capture helpers:
// qv-hotkey's recorder takes buffers of 2048 frames, qv-tap's capture fragments of 20 ms.
// The buffers themselves are the caller's (a Target gives each one and takes it back
// full), so that each helper keeps its own way of timing and handing them on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "helper-io/audio.h"

namespace helper_io {

class PcmGatherer {
 public:
  // Where the buffers come from and go to. Called from add() and flush(), on their thread.
  class Target {
   public:
    virtual ~Target() = default;
    // An empty buffer (frame length 0) of the gatherer's format with room for its
    // buffer frames, for the frames that begin `offset` frames into the piece being
    // added; null when none can be had (the rest of that piece is then left out).
    virtual AudioBuffer* startBuffer(std::uint32_t offset) = 0;
    // The buffer from the last startBuffer() holds its frames: all of them, or fewer
    // when flush() ended it early.
    virtual void finishBuffer(AudioBuffer& buffer) = 0;
  };

  // Buffers of `bufferFrames` frames of `frameBytes` bytes each (interleaved).
  PcmGatherer(std::size_t frameBytes, std::uint32_t bufferFrames, Target& target)
      : frameBytes_(frameBytes), bufferFrames_(bufferFrames), target_(target) {}
  PcmGatherer(const PcmGatherer&) = delete;
  PcmGatherer& operator=(const PcmGatherer&) = delete;

  std::uint32_t bufferFrames() const { return bufferFrames_; }

  // Copies the whole frames of a piece of `size` bytes into buffers, handing on every
  // one that fills up; the frames of a buffer not yet full wait for the next piece.
  void add(const void* piece, std::size_t size);
  // Hands on the buffer being gathered, if it holds frames; the next frame begins a
  // new one.
  void flush();
  // Forgets the buffer being gathered, without handing it on.
  void reset() { buffer_ = nullptr; }

 private:
  const std::size_t frameBytes_;
  const std::uint32_t bufferFrames_;
  Target& target_;
  AudioBuffer* buffer_ = nullptr;  // the buffer being gathered
};

}  // namespace helper_io
