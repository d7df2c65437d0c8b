// WAV files as qv-sotto reads them from "audioPath".
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "qv-sotto/audio-input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv_sotto::SampleBuffer out;
  if (!qv_sotto::decode_wav(data, size, out)) {
    for (const float s : out.samples) {
      if (!std::isfinite(s)) __builtin_trap();
    }
  }
  return 0;
}
