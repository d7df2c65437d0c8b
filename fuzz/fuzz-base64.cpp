// pcm16 payloads: lenient base64 and the conversion of frames to mono samples.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/base64.h"
#include "protocol/line-protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint8_t> bytes;
  if (protocol::base64_decode(text, bytes)) {
    if (bytes.size() > text.size()) __builtin_trap();  // never more bytes than text
    std::vector<float> samples;
    for (int channels = 0; channels <= 2; ++channels) {
      protocol::pcm16_to_mono(bytes.data(), bytes.size(), channels, samples);
      for (const float s : samples) {
        if (!(s >= -1.0f && s < 1.0f)) __builtin_trap();
      }
    }
  }
  return 0;
}
