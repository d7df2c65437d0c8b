// qv-whisper's walk over a ggml Whisper model file, which decides what whisper.cpp may
// load: any bytes must end in a verdict, and an accepted file's image must lie inside it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qv-whisper/model-file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv_whisper::MemorySource source(reinterpret_cast<const char*>(data), size);
  qv_whisper::ModelImage image;
  if (qv_whisper::walk_model_file(source, image).empty()) {
    long long end = 0;
    for (const auto& piece : image.pieces) {
      end += static_cast<long long>(piece.bytes.size());
      if (piece.data_size > 0 && piece.data_offset != end) __builtin_trap();
      end += piece.data_size;
    }
    if (end > static_cast<long long>(size)) __builtin_trap();
  }
  return 0;
}
