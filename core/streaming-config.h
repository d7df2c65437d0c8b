// The streaming model's configuration ("streaming_config.json") and the
// constant tensors of its split frontend: what the model is sized from and
// what its load-time check reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The model's dimensions and token ids, read from "streaming_config.json".
struct SottoStreamingConfig {
  int32_t encoder_dim = 0;       // floats per feature frame and per encoded frame
  int32_t decoder_dim = 0;       // floats per decoder memory frame (> 0)
  int32_t depth = 0;             // decoder layers; encoder left context is 16 * depth (> 0)
  int32_t nheads = 0;            // attention heads of the decoder caches
  int32_t head_dim = 0;          // floats per head in the decoder caches
  int32_t vocab_size = 0;        // scores per decoder step (> 0)
  int32_t bos_id = 0;            // start token
  int32_t eos_id = 0;            // end token
  int32_t frame_len = 0;         // stored, unused
  int32_t total_lookahead = 0;   // newest feature frames held back until the final encode
  int32_t d_model_frontend = 0;  // conv1_buffer holds d_model_frontend * 4 floats
  int32_t c1 = 0;                // conv2_buffer holds c1 * 4 floats
  int32_t c2 = 0;                // stored, unused
  int32_t max_seq_len = 0;       // cap on the tokens of one full decode (448 when <= 0)
};

// One constant tensor of the split frontend: produced by the weights model
// under `name`, fed to the frontend model under the same name.
struct FrontendSplitWeight {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

// The configuration in `text`, read by key scanning (not by a JSON parser):
// each key's decimal value after "<key>": (spaces and tabs skipped, optional
// minus), clamped to the signed 32-bit range; a missing key or no digits
// give 0. A `max_seq_len` of 0 or less becomes 448.
SottoStreamingConfig parse_streaming_config(const std::string& text);

// Whether every buffer the configuration sizes can be made: each dimension
// within its bounds, the caches per decoder position within 2^24 floats.
// Each value outside is logged under `function`.
bool streaming_config_dimensions_sane(const SottoStreamingConfig& config, const char* function);
