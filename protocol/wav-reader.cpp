/*
 * Finds a WAV file's format and the byte range of its samples by hopping from one chunk header to
 * the next, fetching only the few bytes it needs through a callback. The in-memory overload wraps
 * a buffer in such a callback. The status is kNotWav until the RIFF header matches, kNoData while
 * walking and kOk at the data chunk.
 */
#include "protocol/wav-reader.h"

namespace protocol {

WavLayout walk_wav(std::uint64_t file_size, const WavBytesAt& bytes_at) {
  WavLayout layout;
  const std::uint8_t* riff = bytes_at(0, 12);
  if (riff == nullptr || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return layout;
  }
  layout.status = WavStatus::kNoData;
  // The first test must come before the subtraction: a chunk size can carry pos past the end,
  // where the unsigned difference would wrap to a huge value.
  for (std::uint64_t pos = 12; pos <= file_size && file_size - pos >= 8;) {
    const std::uint8_t* header = bytes_at(pos, 8);
    if (header == nullptr) break;
    const std::uint32_t chunk_size = wav_u32(header + 4);
    const std::uint64_t body = pos + 8;
    const std::uint64_t available = file_size - body;
    if (std::memcmp(header, "fmt ", 4) == 0 && chunk_size >= 16 && available >= 16) {
      const bool extensible = chunk_size >= 26 && available >= 26;
      const std::uint8_t* fmt = bytes_at(body, extensible ? 26 : 16);
      if (fmt == nullptr) break;
      layout.has_format = true;
      layout.format_tag = wav_u16(fmt);
      layout.channels = wav_u16(fmt + 2);
      layout.sample_rate = wav_u32(fmt + 4);
      layout.bits = wav_u16(fmt + 14);
      if (layout.format_tag == kWavExtensible && extensible) layout.format_tag = wav_u16(fmt + 24);
    } else if (std::memcmp(header, "data", 4) == 0) {
      layout.status = WavStatus::kOk;
      layout.data_offset = body;
      // In a 100-byte file with the body at 44 and a stated size of 1000, this gives 56.
      layout.data_size = chunk_size < available ? chunk_size : available;
      return layout;
    }
    // Chunks are padded to an even size; 64-bit arithmetic cannot wrap here.
    pos = body + chunk_size + (chunk_size & 1u);
  }
  return layout;
}

WavLayout walk_wav(const std::uint8_t* bytes, std::size_t size) {
  return walk_wav(size, [bytes, size](std::uint64_t offset, std::size_t n) -> const std::uint8_t* {
    return offset <= size && size - offset >= n ? bytes + offset : nullptr;
  });
}

}  // namespace protocol
