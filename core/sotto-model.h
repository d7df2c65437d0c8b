// The non-streaming Sotto speech model (architectures 0 and 1): a whole-segment
// encoder and one merged decoder graph (uncached first step and cached later
// steps behind "use_cache_branch"), decoded greedily one token per run.
//
// Not thread-safe: one thread at a time uses a model (the Transcriber holds
// its transcribe_mutex across transcribe() and compute_word_timestamps()).
//
// Loading and sessions are in sotto-model.cpp, transcribe in
// sotto-model-decoding.cpp, compute_word_timestamps in
// sotto-model-word-timing.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "onnxruntime_c_api.h"

class BinTokenizer;
struct SottoOrtAllocator;
struct TranscriberWord;

enum SottoModelArch : int32_t {
  SOTTO_MODEL_ARCH_TINY = 0,
  SOTTO_MODEL_ARCH_BASE = 1,
};

// A read-only memory mapping of a model file that a session reads in place.
struct SottoModelMapping {
  void* address = nullptr;
  uint64_t length = 0;
};

class SottoModel {
 public:
  static constexpr int64_t kStartToken = 1;
  static constexpr int64_t kEndToken = 2;

  // Never fails: runtime errors are logged and the member concerned stays unset.
  SottoModel(bool log_ort_run, float max_tokens_per_second, const std::vector<std::string>& ort_providers,
             const std::string& coreml_cache_dir);
  ~SottoModel();
  SottoModel(const SottoModel&) = delete;
  SottoModel& operator=(const SottoModel&) = delete;

  // Opens "encoder_model.ort", "decoder_model_merged.ort" and "tokenizer.bin"
  // (the given paths) for architecture 0 or 1. Returns 0 or -1. Tokenizer
  // construction errors are thrown.
  int32_t load(const char* encoder_path, const char* decoder_path, const char* tokenizer_path, int32_t arch);

  // The same from caller buffers; the encoder and decoder buffers must stay
  // valid as long as the model (sessions read them in place).
  int32_t load_from_memory(const void* encoder_data, uint64_t encoder_size, const void* decoder_data,
                           uint64_t decoder_size, const void* tokenizer_data, uint64_t tokenizer_size,
                           int32_t arch);

  // Swaps the decoder for one with the same inputs (e.g. the variant with
  // "cross_attentions." outputs). Returns 0 or -1; on failure the previous
  // decoder stays in use.
  int32_t replace_decoder_from_path(const char* path);
  // The same from a buffer that stays valid as long as the model.
  int32_t replace_decoder_from_memory(const void* data, uint64_t size);

  // Loads "alignment_model.ort". Returns 0 or -1.
  int32_t load_alignment_model(const char* path);
  int32_t load_alignment_model_from_memory(const void* data, uint64_t size);

  // Transcribes one segment of 16 kHz mono samples. Returns 0, 1 or -1. On 0,
  // *out_text points at last_text (owned by the model, valid until the next
  // transcribe or destruction); otherwise it is null.
  int32_t transcribe(const float* audio, uint64_t sample_count, const char** out_text);

  // Times the words of the last transcription, from the collected
  // cross-attention (consumed) or else from the alignment model. `words` is
  // replaced. Returns 0 on success, 1 or -1 on failure (words empty).
  int32_t compute_word_timestamps(float duration_seconds, std::vector<TranscriberWord>& words);

  // --- state (read by the Transcriber and by tests) ---
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSessionOptions* session_options = nullptr;
  OrtMemoryInfo* memory_info = nullptr;
  std::unique_ptr<SottoOrtAllocator> allocator;
  std::unique_ptr<SottoOrtAllocator> name_allocator;
  OrtSession* encoder_session = nullptr;
  OrtSession* decoder_session = nullptr;
  OrtSession* alignment_session = nullptr;
  std::unique_ptr<BinTokenizer> tokenizer;

  // Architecture record.
  int32_t num_layers = 0;
  int32_t num_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t model_dim = 0;

  int32_t last_hidden_dim = 0;
  SottoModelMapping encoder_mapping;
  SottoModelMapping decoder_mapping;
  SottoModelMapping alignment_mapping;
  float max_tokens_per_second = 0.0f;
  std::string last_text;
  bool log_ort_run = false;
  std::vector<float> last_hidden_state;
  int32_t last_hidden_frames = 0;
  std::vector<int64_t> last_tokens;
  std::vector<float> cross_attention;
  int32_t cross_attention_heads = 0;
  int32_t cross_attention_frames = 0;
  int32_t cross_attention_count = 0;

 private:
  // The encoder's first input must be a float tensor of rank 2 or more whose
  // dimensions after the second are 1 (or free): the samples fill dimensions
  // 0 and 1. Failures are logged under `function`.
  static bool check_encoder_input(const OrtApi* api, const OrtSession* session, const char* function);

  // Steps of transcribe (sotto-model-decoding.cpp): the encoder over the
  // samples, the encoder output kept for the alignment model, and the greedy
  // decoder loop over the merged decoder with its caches.
  struct EncoderRun;
  struct DecoderRun;
  int32_t run_encoder(const float* audio, uint64_t sample_count, EncoderRun& run);
  void keep_hidden_state(OrtValue* hidden);
  // Text of the decoded ids that the vocabulary can decode, into last_text.
  void decode_text(const std::vector<int64_t>& tokens);
  // Step of compute_word_timestamps (sotto-model-word-timing.cpp): the words
  // of `ids` from the alignment model's maps over the kept encoder output.
  int32_t align_with_alignment_model(float duration_seconds, const std::vector<int32_t>& ids,
                                     std::vector<TranscriberWord>& words);
};
