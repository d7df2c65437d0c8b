// Minimal 16-bit PCM WAV files for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wavfile {

// Lowest byte first, whatever the machine's own order: le(0x0201, 2) gives 01 02.
inline std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// A WAV image of interleaved 16-bit samples.
inline std::string pcm16(const std::vector<std::int16_t>& samples, std::uint32_t rate, std::uint16_t channels) {
  // Two bytes per sample. The 36 below counts the header bytes after the RIFF size field, so three
  // samples give 6 and a RIFF size of 42.
  const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
  std::string w = "RIFF" + le(36 + data, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(channels, 2) +
                  le(rate, 4) + le(rate * channels * 2, 4) + le(channels * 2u, 2) + le(16, 2) + "data" + le(data, 4);
  for (const std::int16_t s : samples) w += le(static_cast<std::uint16_t>(s), 2);
  return w;
}

// Deterministic noise-like samples.
inline std::vector<std::int16_t> noise(std::size_t count, std::uint32_t seed = 1) {
  std::vector<std::int16_t> out(count);
  std::uint32_t x = seed;
  for (auto& s : out) {
    x = x * 1664525u + 1013904223u;
    // Takes the upper half of x, as the low bits of such a generator repeat quickly, and scales it
    // to -8192..8191.
    s = static_cast<std::int16_t>((static_cast<std::int32_t>(x >> 16) - 32768) / 4);
  }
  return out;
}

}  // namespace wavfile
