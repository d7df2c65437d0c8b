/*
 * Cuts pieces of any size into buffers of a fixed number of frames; a buffer stays open across
 * pieces until it is full or flushed.
 */
#include "helper-io/pcm-gatherer.h"

#include <algorithm>
#include <cstring>

namespace helper_io {

void PcmGatherer::add(const void* piece, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(piece);
  auto frames = static_cast<std::uint32_t>(size / frameBytes_);
  std::uint32_t offset = 0;
  while (frames > 0) {
    if (buffer_ == nullptr) {
      buffer_ = target_.startBuffer(offset);
      if (buffer_ == nullptr) return;
    }
    AudioBuffer& audio = *buffer_;
    const std::uint32_t full = std::min(bufferFrames_, audio.frameCapacity());
    // With 2048-frame buffers, two pieces of 1500 frames are copied as 1500, then 548 to fill the
    // first buffer, then 952 into a second begun at offset 548.
    const std::uint32_t take = std::min(frames, full - audio.frameLength());
    std::memcpy(audio.data(0) + std::size_t{audio.frameLength()} * frameBytes_,
                bytes + std::size_t{offset} * frameBytes_, std::size_t{take} * frameBytes_);
    audio.setFrameLength(audio.frameLength() + take);
    offset += take;
    frames -= take;
    if (audio.frameLength() == full) flush();
  }
}

void PcmGatherer::flush() {
  if (buffer_ == nullptr) return;
  AudioBuffer& audio = *buffer_;
  // Cleared first, so a flush() from inside finishBuffer() does not hand it on twice.
  buffer_ = nullptr;
  if (audio.frameLength() > 0) target_.finishBuffer(audio);
}

}  // namespace helper_io
