/*
 * Forwards the engine interface to whisper.cpp through one shared object that holds no state;
 * contexts and decoding states belong to the caller, who passes them in and frees them. Loading is
 * the exception, as it goes through the project's own loader. Separately, log routing sends both
 * libraries' output to standard error and should be set up before a model loads.
 */
#include "qv-whisper/whisper-api.h"

#include <ggml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv-whisper/model-load.h"

namespace qv_whisper {

namespace {

class Library final : public WhisperApi {
 public:
  whisper_context* load_model_file(const std::string& path, const whisper_context_params& params) override {
    // The namespace qualification matters: a bare name would find this method itself and recurse
    // without end.
    return qv_whisper::load_model_file(path, params);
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
  // Built on the first call and kept until the program exits, so the returned reference can be
  // held.
  static Library library;
  return library;
}

void log_to_stderr(ggml_log_level /*level*/, const char* text, void* /*user_data*/) {
  // Written as plain bytes, so a percent sign in a log text is not taken as a format.
  if (text != nullptr) std::fwrite(text, 1, std::strlen(text), stderr);
}

void route_engine_logs_to_stderr() {
  whisper_log_set(log_to_stderr, nullptr);
  ggml_log_set(log_to_stderr, nullptr);
  // ggml's own abort handler and its terminate handler fork a debugger onto the process.
  ggml_set_abort_callback([](const char* message) { std::fprintf(stderr, "qv-whisper: %s\n", message); });
  ::setenv("GGML_NO_BACKTRACE", "1", 1);
}

}  // namespace qv_whisper
