// The calls qv-whisper makes into whisper.cpp, behind one interface, so that tests can
// see exactly what the helper asks of the engine (the load settings, the decoding
// settings of each request, the samples) and make any call fail.
#pragma once

#include <whisper.h>

#include <cstdint>
#include <string>

namespace qv_whisper {

class WhisperApi {
 public:
  virtual ~WhisperApi() = default;

  // The model in the file at `path`, or null: load_model_file of model-load.h, which
  // hands the file to whisper_init_with_params_no_state through loader callbacks.
  virtual whisper_context* load_model_file(const std::string& path, const whisper_context_params& params) = 0;
  // whisper_free.
  virtual void free_context(whisper_context* context) = 0;
  // whisper_n_text_ctx.
  virtual int n_text_ctx(whisper_context* context) = 0;
  // whisper_tokenize with no output buffer and room for no token: minus the number of
  // tokens the text needs.
  virtual int tokenize_without_room(whisper_context* context, const char* text) = 0;

  // whisper_init_state: a decoding state, or null.
  virtual whisper_state* init_state(whisper_context* context) = 0;
  // whisper_full_with_state: 0 on success.
  virtual int full_with_state(whisper_context* context, whisper_state* state, const whisper_full_params& params,
                              const float* samples, int count) = 0;
  // whisper_full_n_segments_from_state and the segment getters.
  virtual int n_segments(whisper_state* state) = 0;
  virtual const char* segment_text(whisper_state* state, int i) = 0;
  virtual std::int64_t segment_t0(whisper_state* state, int i) = 0;
  virtual std::int64_t segment_t1(whisper_state* state, int i) = 0;
  // whisper_free_state.
  virtual void free_state(whisper_state* state) = 0;
};

// The real engine: each call goes straight to whisper.cpp.
WhisperApi& whisper_library();

// Registers `log_to_stderr` with whisper.cpp and ggml, so that every engine log text
// (model loading included) reaches standard error as it is. An engine assertion still
// ends the process, with its message on standard error, but without the debugger that
// ggml would otherwise start to print a backtrace.
void route_engine_logs_to_stderr();

// The log callback of both libraries: writes `text` to standard error unchanged,
// whatever the level.
void log_to_stderr(ggml_log_level level, const char* text, void* user_data);

}  // namespace qv_whisper
