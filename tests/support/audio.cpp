#include "tests/support/audio.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/support/temp-dir.h"

namespace qvtest {

std::vector<float> tone(double seconds, float level) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000.0));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 2 == 0) ? level : -level;
  return samples;
}

std::vector<float> read_wav_mono16(const std::string& path, int32_t* sample_rate) {
  const std::string bytes = read_file(path);
  auto u32 = [&bytes](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&bytes](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error("not a WAV file: " + path);
  }
  std::vector<float> samples;
  uint16_t channels = 0;
  uint16_t bits = 0;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const uint32_t size = u32(at + 4);
    if (bytes.compare(at, 4, "fmt ") == 0 && at + 24 <= bytes.size()) {
      channels = u16(at + 10);
      if (sample_rate != nullptr) *sample_rate = static_cast<int32_t>(u32(at + 12));
      bits = u16(at + 22);
    } else if (bytes.compare(at, 4, "data") == 0) {
      const size_t count = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      samples.resize(count);
      for (size_t i = 0; i < count; ++i) {
        int16_t v = 0;
        std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
        samples[i] = static_cast<float>(v) / 32768.0f;
      }
      break;
    }
    at += 8 + static_cast<size_t>(size) + (size & 1);
  }
  if (channels != 1 || bits != 16) throw std::runtime_error("expected 16-bit mono: " + path);
  return samples;
}

}  // namespace qvtest
