// Captured audio as the chunks qv-hotkey and qv-tap send: every buffer a capture
// delivers becomes one chunk of 16 kHz mono 16-bit samples (PcmChunker), with its peak
// and level, and a capture keeps the count of its chunks, frames and peak for its end
// line together with the stretches of audio it left out while the host did not read
// (ChunkTally). The audio whose lines wait for a host that does not read is bounded
// (LineBacklog). The event lines and their texts are the callers' own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "helper-io/audio-converter.h"
#include "helper-io/audio.h"

namespace helper_io {

// Sample rate of every chunk.
constexpr int kChunkRate = 16000;

// The format of every chunk: 16-bit signed samples, 16 kHz, one channel.
const AudioFormat& chunkFormat();

// Largest magnitude of the samples, -32768 counted as 32767; 0 for none.
std::int16_t pcmPeak(const std::int16_t* samples, std::uint32_t count);
// Root mean square of the samples: the square root of (sum of squares / count).
double pcmRootMeanSquare(const std::int16_t* samples, std::uint32_t count);

// `frames` 16 kHz frames as seconds, rounded to three decimals; and as a debug line
// writes them.
double chunkSeconds(std::int64_t frames);
std::string chunkSecondsText(std::int64_t frames);

// Converts the buffers of one input format, one after the other, into chunks. The
// converter keeps its state from one buffer to the next. Used by one thread at a time.
class PcmChunker {
 public:
  // A chunker for buffers of `input`; nullptr when they cannot be converted.
  static std::unique_ptr<PcmChunker> make(const AudioFormat& input);

  // Converts `input` into the chunk: the frames it holds, 0 when the conversion gave
  // none, nullopt when it failed (a conversion error writes the debug line "convert
  // error " and the error's description).
  std::optional<std::uint32_t> convert(const AudioBuffer& input);

  // The chunk of the last convert() that gave frames: frames() samples.
  const std::int16_t* samples() const { return output_ ? output_->int16Data(0) : nullptr; }
  std::uint32_t frames() const { return output_ ? output_->frameLength() : 0; }

 private:
  explicit PcmChunker(std::unique_ptr<AudioConverter> converter) : converter_(std::move(converter)) {}

  std::unique_ptr<AudioConverter> converter_;
  // Buffers of one size (the usual case) reuse one output buffer.
  std::optional<AudioBuffer> output_;
};

// Seconds of audio whose lines may wait for a host that does not read.
constexpr double kMaxWaitingSeconds = 30.0;

// The 16 kHz frames of the chunks whose lines wait for the host, and their bound. A
// buffer's lines may wait while the frames waiting stay within the bound, and always
// when none wait; a capture leaves out (or drops) what finds no room. Any thread.
class LineBacklog {
 public:
  explicit LineBacklog(std::int64_t maxFrames) : maxFrames_(maxFrames) {}
  LineBacklog(const LineBacklog&) = delete;
  LineBacklog& operator=(const LineBacklog&) = delete;

  // Whether lines carrying `frames` more frames may wait.
  bool hasRoom(std::int64_t frames) const {
    const std::int64_t waiting = frames_.load(std::memory_order_acquire);
    return waiting == 0 || waiting + frames <= maxFrames_;
  }
  // Lines carrying `frames` frames begin to wait; and have been written.
  void add(std::int64_t frames) { frames_.fetch_add(frames, std::memory_order_acq_rel); }
  void remove(std::int64_t frames) { frames_.fetch_sub(frames, std::memory_order_acq_rel); }

 private:
  const std::int64_t maxFrames_;
  std::atomic<std::int64_t> frames_{0};
};

// The running totals of one capture: chunks sent, frames and peak, and the audio left
// out because the host did not read. Guarded by its owner.
class ChunkTally {
 public:
  // A stretch of left-out buffers.
  struct Stretch {
    std::int64_t frames = 0;
    std::int64_t buffers = 0;
  };

  // Counts `frames` frames whose loudest sample is `peak`.
  void count(std::uint32_t frames, std::int16_t peak);
  // Numbers a chunk: 1 for the first, then 2, 3, ...
  std::int64_t nextSeq() { return ++seq_; }

  std::int64_t seq() const { return seq_; }
  std::int64_t frames() const { return frames_; }
  std::int16_t peak() const { return peak_; }
  // The end line's values: the frames as seconds rounded to three decimals, the peak
  // over 32767 (not rounded).
  double seconds() const { return chunkSeconds(frames_); }
  double peakRatio() const { return static_cast<double>(peak_) / 32767.0; }

  // Counts a buffer of `frames` that was left out; `lost` when its audio is gone (it
  // then counts in droppedTotal()). True when it begins a stretch.
  bool leaveOut(std::int64_t frames, bool lost);
  // Ends the stretch of left-out buffers, if any: true with what it held in `stretch`.
  bool endStretch(Stretch& stretch);
  // Frames lost in the capture.
  std::int64_t droppedTotal() const { return droppedTotal_; }

 private:
  std::int64_t seq_ = 0;
  std::int64_t frames_ = 0;
  std::int16_t peak_ = 0;
  Stretch stretch_;
  std::int64_t droppedTotal_ = 0;
};

}  // namespace helper_io
