// The one WAV (RIFF/WAVE) reader of the helpers: walks a file's chunks to its format and
// its samples. The callers decide which formats they take and word their own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace protocol {

// Little-endian fields and samples as WAV files store them.
inline std::uint16_t wav_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (static_cast<std::uint16_t>(p[1]) << 8));
}
inline std::uint32_t wav_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int16_t wav_i16(const std::uint8_t* p) { return static_cast<std::int16_t>(wav_u16(p)); }
inline float wav_f32(const std::uint8_t* p) {
  const std::uint32_t bits = wav_u32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Format tags of the "fmt " chunk.
constexpr std::uint16_t kWavPcm = 1;
constexpr std::uint16_t kWavFloat = 3;
constexpr std::uint16_t kWavExtensible = 0xFFFE;

// What the walk found.
enum class WavStatus {
  kOk,      // a "data" chunk; `has_format` tells whether a "fmt " chunk came before it
  kNotWav,  // fewer than 12 bytes, or they do not read "RIFF" <size> "WAVE"
  kNoData,  // the chunks (or the bytes) end before a "data" chunk
};

struct WavLayout {
  WavStatus status = WavStatus::kNotWav;
  bool has_format = false;
  // Of the last "fmt " chunk before the data; 0 without one. An extensible chunk's tag
  // is the first two bytes of its sub-format (1 PCM, 3 float).
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
  // The samples: where they start and the "data" chunk's size, cut to the bytes there are.
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;
};

// The `size` bytes (at most 26) at `offset` of a file, or nullptr when it ends before them.
using WavBytesAt = std::function<const std::uint8_t*(std::uint64_t offset, std::size_t size)>;

// Walks the chunks after the 12-byte RIFF header of a file of `file_size` bytes up to the
// first "data" chunk. Each chunk is an id, a 32-bit size and its body, padded to an even
// size. A "fmt " chunk counts when its size and the bytes after its header are both at
// least 16 (a later one replaces an earlier one); its extensible form with both at least
// 26 gives the sub-format's tag.
WavLayout walk_wav(std::uint64_t file_size, const WavBytesAt& bytes_at);

// The same for a file held in memory.
WavLayout walk_wav(const std::uint8_t* bytes, std::size_t size);

}  // namespace protocol
