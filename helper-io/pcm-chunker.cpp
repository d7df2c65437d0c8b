/*
 * Turns captured buffers into 16 kHz mono chunks, measures their samples and keeps a capture's
 * totals. A chunk lives in the chunker's one output buffer, so the next conversion overwrites it
 * and its samples must be used before then. The tally takes no lock; it adds up what its owner
 * reports.
 */
#include "helper-io/pcm-chunker.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <utility>

#include "helper-io/lines.h"

namespace helper_io {

const AudioFormat& chunkFormat() {
  static const AudioFormat format = AudioFormat::int16(kChunkRate, 1, true);
  return format;
}

// Highest and lowest samples are kept apart and the sign is dropped only at the end, because
// -32768 has no positive counterpart in 16 bits. With a highest of 1200 and a lowest of -3000 the
// result is 3000.
std::int16_t pcmPeak(const std::int16_t* samples, std::uint32_t count) {
  // Eight samples at a time.
  typedef std::int16_t Eight __attribute__((vector_size(16)));
  Eight high = {}, low = {};
  std::uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    Eight v;
    // memcpy, because the samples need not lie on a 16-byte boundary.
    std::memcpy(&v, samples + i, sizeof v);
    high = v > high ? v : high;
    low = v < low ? v : low;
  }
  std::int16_t hi = 0, lo = 0;
  for (int lane = 0; lane < 8; ++lane) {
    hi = std::max(hi, high[lane]);
    lo = std::min(lo, low[lane]);
  }
  for (; i < count; ++i) {
    hi = std::max(hi, samples[i]);
    lo = std::min(lo, samples[i]);
  }
  const std::int16_t below = lo == -32768 ? std::int16_t{32767} : static_cast<std::int16_t>(-lo);
  return std::max(hi, below);
}

double pcmRootMeanSquare(const std::int16_t* samples, std::uint32_t count) {
  double sum = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int32_t x = samples[i];
    sum += static_cast<double>(x) * x;
  }
  return std::sqrt(sum / count);
}

double chunkSeconds(std::int64_t frames) { return round3(static_cast<double>(frames) / kChunkRate); }

std::string chunkSecondsText(std::int64_t frames) {
  std::ostringstream text;
  // Six significant digits, the stream's default: 1234.567 comes out as 1234.57.
  text << chunkSeconds(frames);
  return text.str();
}

std::unique_ptr<PcmChunker> PcmChunker::make(const AudioFormat& input) {
  std::unique_ptr<AudioConverter> converter = AudioConverter::make(input, chunkFormat());
  if (!converter) return nullptr;
  return std::unique_ptr<PcmChunker>(new PcmChunker(std::move(converter)));
}

std::optional<std::uint32_t> PcmChunker::convert(const AudioBuffer& input) {
  const auto capacity = convertedCapacity(input.frameLength(), input.format().sampleRate, kChunkRate);
  if (!capacity) return std::nullopt;
  // A changed capacity replaces the buffer, while the converter keeps its state.
  if (!output_ || output_->frameCapacity() != *capacity) output_ = AudioBuffer::make(chunkFormat(), *capacity);
  if (!output_) return std::nullopt;
  std::string error;
  if (!converter_->convert(input, *output_, AudioConverter::InputEnd::kNoDataNow, error)) {
    debugLog("convert error " + error);
    return std::nullopt;
  }
  return output_->frameLength();
}

void ChunkTally::count(std::uint32_t frames, std::int16_t peak) {
  frames_ += frames;
  if (peak > peak_) peak_ = peak;
}

bool ChunkTally::leaveOut(std::int64_t frames, bool lost) {
  const bool begins = stretch_.buffers == 0;
  ++stretch_.buffers;
  stretch_.frames += frames;
  if (lost) droppedTotal_ += frames;
  return begins;
}

// droppedTotal_ outlives the stretch, and `stretch` is left untouched when there is nothing to
// end.
bool ChunkTally::endStretch(Stretch& stretch) {
  if (stretch_.buffers == 0) return false;
  stretch = stretch_;
  stretch_ = Stretch{};
  return true;
}

}  // namespace helper_io
