#include "qv-whisper/whisper-api.h"

#include <ggml.h>

#include <cstdio>
#include <cstring>

namespace qv_whisper {

namespace {

class Library final : public WhisperApi {
 public:
  whisper_context* init_from_file(const char* path, const whisper_context_params& params) override {
    return whisper_init_from_file_with_params_no_state(path, params);
  }
  void free_context(whisper_context* context) override { whisper_free(context); }
  int n_text_ctx(whisper_context* context) override { return whisper_n_text_ctx(context); }
  int tokenize_without_room(whisper_context* context, const char* text) override {
    return whisper_tokenize(context, text, nullptr, 0);
  }
  whisper_state* init_state(whisper_context* context) override { return whisper_init_state(context); }
  int full_with_state(whisper_context* context, whisper_state* state, const whisper_full_params& params,
                      const float* samples, int count) override {
    return whisper_full_with_state(context, state, params, samples, count);
  }
  int n_segments(whisper_state* state) override { return whisper_full_n_segments_from_state(state); }
  const char* segment_text(whisper_state* state, int i) override {
    return whisper_full_get_segment_text_from_state(state, i);
  }
  std::int64_t segment_t0(whisper_state* state, int i) override {
    return whisper_full_get_segment_t0_from_state(state, i);
  }
  std::int64_t segment_t1(whisper_state* state, int i) override {
    return whisper_full_get_segment_t1_from_state(state, i);
  }
  void free_state(whisper_state* state) override { whisper_free_state(state); }
};

}  // namespace

WhisperApi& whisper_library() {
  static Library library;
  return library;
}

void log_to_stderr(ggml_log_level /*level*/, const char* text, void* /*user_data*/) {
  if (text != nullptr) std::fwrite(text, 1, std::strlen(text), stderr);
}

void route_engine_logs_to_stderr() {
  whisper_log_set(log_to_stderr, nullptr);
  ggml_log_set(log_to_stderr, nullptr);
}

}  // namespace qv_whisper
