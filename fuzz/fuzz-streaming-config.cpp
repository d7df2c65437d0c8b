// "streaming_config.json" texts as the streaming model reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/sotto-streaming-model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused for the rest, so construction is paid for once.
  static SottoStreamingModel* model = new SottoStreamingModel(false, std::vector<std::string>{}, std::string());
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (model->load_config_from_string(text) == 0) {
    const SottoStreamingConfig& c = model->config;
    // A config reported as loaded must have positive sizes; accepting a depth of 0 would trap
    // here.
    if (c.depth <= 0 || c.decoder_dim <= 0 || c.vocab_size <= 0 || c.max_seq_len <= 0) __builtin_trap();
  }
  return 0;
}
