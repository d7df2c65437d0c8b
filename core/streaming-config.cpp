/*
 * Turns the text of a streaming configuration into a struct and then judges whether its dimensions
 * can size buffers. The two steps are separate: parsing accepts whatever numbers it finds and
 * reports nothing, so the range check has to pass before any buffer is sized from the result. Both
 * work from their arguments alone and share no state beyond the constant limits below.
 */
#include "core/streaming-config.h"

#include <algorithm>
#include <limits>

#include "core/sotto-utils/debug-utils.h"

namespace {

constexpr int32_t kDefaultMaxSeqLen = 448;

// Upper bounds for the configuration's dimensions: far above any real model,
// low enough that the buffers they size can always be allocated.
constexpr int32_t kMaxModelDim = 1 << 16;
constexpr int32_t kMaxLayers = 1 << 10;
constexpr int32_t kMaxVocab = 1 << 22;
// Bounds the product that the single limits leave open: 2^24 floats of 4 bytes are 64 MiB for each
// cache and decoder position.
constexpr int64_t kMaxCachePerPosition = int64_t{1} << 24;

// Reads the decimal value after "<key>": (spaces and tabs skipped, optional
// minus). Digits accumulate in 64 bits and the result is clamped to the
// signed 32-bit range; a missing key or no digits give 0.
int32_t parse_config_json(const std::string& text, const char* key) {
  // The colon belongs to the pattern, so a space between the closing quote and the colon makes the
  // key count as missing. The first match in the text wins, at whatever nesting depth it stands.
  const std::string pattern = std::string("\"") + key + "\":";
  const size_t found = text.find(pattern);
  if (found == std::string::npos) return 0;
  size_t i = found + pattern.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // One above the largest int32, so that -2147483648 survives the negation below. Capping after
  // every digit also keeps value * 10 far from 64-bit overflow: 4294967296 stops at 2147483648 and
  // is then clamped to 2147483647.
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), kLimit);
    ++i;
  }
  if (negative) value = -value;
  value =
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(value);
}

// Checks one dimension against [minimum, maximum]; logs under `function`
// when it is outside.
bool dimension_in_range(const char* function, const char* key, int32_t value, int32_t minimum,
                        int32_t maximum) {
  if (value >= minimum && value <= maximum) return true;
  SOTTO_LOG_AS(function, "Streaming config value %s = %d is outside %d to %d\n", key, value, minimum,
               maximum);
  return false;
}

}  // namespace

SottoStreamingConfig parse_streaming_config(const std::string& text) {
  SottoStreamingConfig config;
  config.encoder_dim = parse_config_json(text, "encoder_dim");
  config.decoder_dim = parse_config_json(text, "decoder_dim");
  config.depth = parse_config_json(text, "depth");
  config.nheads = parse_config_json(text, "nheads");
  config.head_dim = parse_config_json(text, "head_dim");
  config.vocab_size = parse_config_json(text, "vocab_size");
  config.bos_id = parse_config_json(text, "bos_id");
  config.eos_id = parse_config_json(text, "eos_id");
  config.frame_len = parse_config_json(text, "frame_len");
  config.total_lookahead = parse_config_json(text, "total_lookahead");
  config.d_model_frontend = parse_config_json(text, "d_model_frontend");
  config.c1 = parse_config_json(text, "c1");
  config.c2 = parse_config_json(text, "c2");
  config.max_seq_len = parse_config_json(text, "max_seq_len");
  // Zero also stands for a missing key here, so a configuration without the key gets the default.
  if (config.max_seq_len <= 0) config.max_seq_len = kDefaultMaxSeqLen;
  return config;
}

bool streaming_config_dimensions_sane(const SottoStreamingConfig& c, const char* function) {
  bool ok = dimension_in_range(function, "encoder_dim", c.encoder_dim, 0, kMaxModelDim);
  // The call stands before "&& ok" so that it still runs after an earlier failure; swapped, the
  // short circuit would log just the first bad value.
  ok = dimension_in_range(function, "decoder_dim", c.decoder_dim, 1, kMaxModelDim) && ok;
  ok = dimension_in_range(function, "depth", c.depth, 1, kMaxLayers) && ok;
  ok = dimension_in_range(function, "nheads", c.nheads, 0, kMaxModelDim) && ok;
  ok = dimension_in_range(function, "head_dim", c.head_dim, 0, kMaxModelDim) && ok;
  ok = dimension_in_range(function, "vocab_size", c.vocab_size, 1, kMaxVocab) && ok;
  ok = dimension_in_range(function, "total_lookahead", c.total_lookahead, 0,
                          std::numeric_limits<int32_t>::max()) &&
       ok;
  ok = dimension_in_range(function, "d_model_frontend", c.d_model_frontend, 0, kMaxModelDim) && ok;
  ok = dimension_in_range(function, "c1", c.c1, 0, kMaxModelDim) && ok;
  // Tested once each factor is known to be in range: the largest product is then 2^10 * 2^16 *
  // 2^16 = 2^42, which fits in 64 bits.
  if (ok && int64_t{c.depth} * c.nheads * c.head_dim > kMaxCachePerPosition) {
    SOTTO_LOG_AS(function,
                 "Streaming config depth * nheads * head_dim = %lld exceeds %lld floats per position\n",
                 static_cast<long long>(int64_t{c.depth} * c.nheads * c.head_dim),
                 static_cast<long long>(kMaxCachePerPosition));
    ok = false;
  }
  return ok;
}
