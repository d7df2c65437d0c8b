// Streaming speech model (architectures 2 to 5): five ONNX Runtime sessions
// (frontend, encoder, adapter, cross_kv, decoder_kv) working one after another
// on a growing stream of 16 kHz audio, plus the tokenizer that turns decoded
// ids into text.
//
// Loading, sessions and the state are in sotto-streaming-model.cpp (the
// configuration's parsing in streaming-config.cpp), the frontend and encoder
// in streaming-encoder.cpp and the decoder in streaming-decoder.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ort-utils/ort-values.h"
#include "core/streaming-config.h"
#include "onnxruntime_c_api.h"

class BinTokenizer;
class ContextBiaser;
struct SottoOrtAllocator;

// Everything that belongs to one audio stream. Owned by the caller, reset with
// the configuration of the model it is used with.
struct SottoStreamingState {
  static constexpr size_t kSampleBufferSize = 79;

  std::vector<float> sample_buffer;  // 79 carried input samples
  int64_t sample_len = 0;
  std::vector<float> conv1_buffer;  // d_model_frontend * 4
  std::vector<float> conv2_buffer;  // c1 * 4
  int64_t frame_count = 0;
  std::vector<float> features;  // total_features * encoder_dim
  int32_t total_features = 0;
  int32_t encoder_frames_emitted = 0;
  int64_t memory_frames_emitted = 0;
  std::vector<float> memory;  // memory_len * decoder_dim
  int32_t memory_len = 0;
  std::vector<float> k_self;  // depth * 1 * nheads * self_len * head_dim
  std::vector<float> v_self;
  int32_t self_len = 0;
  std::vector<float> k_cross;  // depth * 1 * nheads * cross_len * head_dim
  std::vector<float> v_cross;
  int32_t cross_len = 0;
  bool cross_kv_valid = false;

  // Prepares the state for a new stream of a model with this configuration.
  void reset(const SottoStreamingConfig& config);
};

class SottoStreamingModel {
 public:
  SottoStreamingModel(bool log_ort_run, const std::vector<std::string>& execution_providers,
                      const std::string& coreml_cache_dir);
  ~SottoStreamingModel();
  SottoStreamingModel(const SottoStreamingModel&) = delete;
  SottoStreamingModel& operator=(const SottoStreamingModel&) = delete;

  // ---- configuration and loading ----

  // Loads every model of `model_dir` (null: 1) and the tokenizer at
  // `tokenizer_path`. 0 on success, -1 on any other failure. `architecture`
  // is not used.
  int32_t load(const char* model_dir, const std::string& tokenizer_path, int32_t architecture);

  // Loads from in-memory model files. The five model buffers must stay valid
  // and unchanged for the life of the model; the tokenizer and weights buffers
  // only for the call. Adopts `config`; a configuration whose dimensions
  // cannot size the model's buffers is refused before anything opens. 0 or -1.
  int32_t load_from_memory(const void* frontend_data, size_t frontend_size, const void* encoder_data,
                           size_t encoder_size, const void* adapter_data, size_t adapter_size,
                           const void* cross_kv_data, size_t cross_kv_size, const void* decoder_kv_data,
                           size_t decoder_kv_size, const void* tokenizer_data, size_t tokenizer_size,
                           const SottoStreamingConfig& config, int32_t architecture,
                           const void* frontend_weights_data = nullptr, size_t frontend_weights_size = 0);

  int32_t load_config(const std::string& path);              // 0 or 1
  int32_t load_config_from_string(const std::string& text);  // 0 or 1

  int32_t collect_frontend_split_weights(OrtSession* weights_session);  // 0, 1 or -1
  int32_t load_frontend_split_weights_from_path(const std::string& path);
  int32_t load_frontend_split_weights_from_memory(const void* data, size_t size);

  // Swaps in another decoder (the variant with "cross_attentions." outputs).
  // The new session is opened first; on failure the current decoder stays in
  // place and -1 is returned.
  int32_t replace_decoder_kv_from_path(const std::string& path);
  // The same from an in-memory model file, which must outlive the model.
  int32_t replace_decoder_kv_from_memory(const void* data, size_t size);

  std::string tokens_to_text(const std::vector<int64_t>& ids) const;
  std::vector<int32_t> text_to_tokens(const std::string& text) const;

  // ---- frontend and encoder ----

  // Runs the frontend on one chunk; *frames_added (optional) receives the
  // feature frames it appended. 0, 1 (bad arguments) or -1.
  int32_t process_audio_chunk(SottoStreamingState* state, const float* samples, uint64_t count,
                              int32_t* frames_added = nullptr);
  // Turns the stable feature frames into decoder memory; *memory_added
  // (optional) receives the memory frames appended. 0, 1 or -1.
  int32_t encode(SottoStreamingState* state, bool is_final, int32_t* memory_added = nullptr);

  // ---- decoder ----

  // Callers other than decode_step/decode_full hold model_mutex.
  int32_t compute_cross_kv(SottoStreamingState* state);
  int32_t run_decoder_with_cross_kv(SottoStreamingState* state, const std::vector<int64_t>& tokens,
                                    std::vector<float>& logits);

  // One step for `token`; `logits` receives vocab_size scores.
  int32_t decode_step(SottoStreamingState* state, int32_t token, float* logits);
  // Whole greedy decode, reusing the agreed prefix of a previous hypothesis.
  // *out_tokens receives a malloc'ed array (free() it) or null; *out_count its length.
  int32_t decode_full(SottoStreamingState* state, const int32_t* previous_tokens, int32_t previous_count,
                      int32_t** out_tokens, int32_t* out_count, ContextBiaser* biaser);
  // Empties the self-attention caches; cross keys and values stay.
  void decoder_reset(SottoStreamingState* state);

  // Empties the cross-attention buffer (list and counts); called before each segment.
  void clear_cross_attention();

  bool has_split_frontend() const { return !frontend_split_weights.empty(); }

  // ---- members (read directly by the transcriber: config, the attention buffer) ----

  const OrtApi* ort_api = nullptr;
  OrtEnv* env = nullptr;
  OrtSessionOptions* session_options = nullptr;
  OrtMemoryInfo* memory_info = nullptr;
  std::unique_ptr<SottoOrtAllocator> allocator;
  OrtSession* frontend_session = nullptr;
  OrtSession* encoder_session = nullptr;
  OrtSession* adapter_session = nullptr;
  OrtSession* cross_kv_session = nullptr;
  OrtSession* decoder_kv_session = nullptr;
  std::unique_ptr<BinTokenizer> tokenizer;
  std::mutex model_mutex;
  SottoStreamingConfig config;

  // Read-only mappings of the model files behind the sessions (null/0 when
  // the session came from memory).
  struct Mapping {
    void* address = nullptr;
    uint64_t length = 0;
  };
  Mapping frontend_mapping;
  Mapping encoder_mapping;
  Mapping adapter_mapping;
  Mapping cross_kv_mapping;
  Mapping decoder_kv_mapping;

  bool log_ort_run = false;

  // Attention maps of the decoder with attention outputs: one block per layer
  // per kept decoder position, each heads x frames floats (head after head).
  std::vector<float> cross_attention;
  int32_t cross_attention_heads = 0;
  int32_t cross_attention_frames = 0;
  int32_t cross_attention_count = 0;

  std::vector<FrontendSplitWeight> frontend_split_weights;

 private:
  // Open one session; failures are logged under the caller's name.
  int32_t open_session_from_path(const std::string& path, const char* stage, OrtSession** session,
                                 Mapping* mapping, const char* caller);
  int32_t open_session_from_memory(const void* data, size_t size, const char* stage, OrtSession** session,
                                   const char* caller);
  void release_session(OrtSession** session, Mapping* mapping);
  // Step of load: the frontend of `model_dir`, split (frontend.model.ort and
  // its weights from frontend.weights.ort) when both are regular files,
  // otherwise frontend.ort. 0 or -1, logged under load.
  int32_t open_frontend_from_folder(const char* model_dir);
  // The sessions the load-time check reads: "" when the model can work,
  // otherwise the problem.
  std::string loaded_model_problem() const;

  // Steps of process_audio_chunk (under model_mutex): the run's inputs over
  // the chunk, the state's carries and the split weights; then the outputs
  // checked and written into the state.
  bool bind_frontend_inputs(SottoStreamingState* state, uint64_t count);
  int32_t take_frontend_outputs(SottoStreamingState* state, const OrtValueList& outputs,
                                int32_t* frames_added);
  // Steps of encode (under model_mutex): the encoder over the window of
  // feature frames from `window_start`, its new frames kept in
  // encoded_scratch_; then the adapter over them, appended to the memory.
  int32_t run_encoder_window(SottoStreamingState* state, int32_t window_start, int32_t new_frames);
  int32_t run_adapter(SottoStreamingState* state, int32_t new_frames);

  // The decoder run behind run_decoder_with_cross_kv; the logits go to the
  // list, to the array of n * vocab_size floats, or both.
  int32_t run_decoder(SottoStreamingState* state, const int64_t* tokens, size_t n,
                      std::vector<float>* logits_list, float* logits_out);
  int32_t run_decoder_locked(SottoStreamingState* state, const std::vector<int64_t>& tokens,
                             std::vector<float>& logits);
  // Steps of run_decoder: the self caches sized for the state's length
  // (`per_position` values a position) and the cross caches checked; the
  // token, self-cache and cross inputs (each tensor kept while it wraps the
  // same buffer with the same shape); the session's output names, fetched
  // once per decoder session (0 or -1); then the run on the bound inputs:
  // in place (run_decoder_in_place) when the session allows it, otherwise
  // the general way, its outputs checked before any is written into the
  // state.
  int32_t size_decoder_caches(SottoStreamingState* state, size_t per_position, const char* function);
  int32_t run_bound_decoder(SottoStreamingState* state, const OrtValue* const* run_inputs, size_t n,
                            size_t per_position, std::vector<float>* logits_list, float* logits_out);
  int32_t bind_decoder_inputs(SottoStreamingState* state, const int64_t* tokens, size_t n,
                              const OrtValue** run_inputs);
  int32_t fetch_decoder_output_names(const char* function);
  // The decoder run with its logits and self caches written by the runtime
  // straight into buffers of the model (the caches into spare buffers that
  // then change places with the state's), so that nothing but the logits is
  // inspected or copied; the runtime refuses the run when an output's shape
  // differs from the buffer's. 0 or -1 as run_decoder, or 1 when the run
  // could not be made so (the state unchanged): the caller runs the
  // general path.
  int32_t run_decoder_in_place(SottoStreamingState* state, size_t n, size_t per_position,
                               const char* const* input_names, const OrtValue* const* run_inputs,
                               std::vector<float>* logits_list, float* logits_out, const char* function);
  // The attention maps of one run, layer by layer up to the first layer
  // without one (0, or -1 after logging an unusable map); appended to the
  // cross-attention buffer once the run's other outputs are taken.
  struct AttentionMap {
    const float* data;
    int64_t heads, rows, frames;
  };
  int32_t collect_attention_maps(const SottoStreamingState* state, const OrtValueList& outputs,
                                 std::vector<AttentionMap>& maps, const char* function) const;
  void append_cross_attention(const std::vector<AttentionMap>& maps);
  // Steps of decode_full (under model_mutex): greedy steps from `token` until
  // the end token, the budget or a failed run; the re-decode of a previous
  // hypothesis, keeping its agreed prefix.
  void continue_greedy(SottoStreamingState* state, int32_t token, size_t budget, ContextBiaser* biaser,
                       std::vector<int32_t>& output, std::vector<int64_t>& run_tokens);
  int32_t redecode_previous(SottoStreamingState* state, const int32_t* previous_tokens, size_t previous_count,
                            size_t budget, ContextBiaser* biaser, std::vector<int32_t>& output,
                            std::vector<int64_t>& run_tokens);

  // Output names of decoder_kv_session, fetched once per session (checked
  // against the session and its output count at every run).
  OrtSession* decoder_names_session_ = nullptr;
  std::vector<std::string> decoder_output_names_;
  std::vector<const char*> decoder_output_name_ptrs_;
  // Positions of "logits", "out_k_self" and "out_v_self" among those names
  // (-1 when missing), found when the names are fetched.
  int64_t decoder_logits_at_ = -1;
  int64_t decoder_k_self_at_ = -1;
  int64_t decoder_v_self_at_ = -1;
  // The decoder session whose runs write in place (null: none): set when its
  // output names are fetched and it declares those three outputs float,
  // cleared when an in-place run failed where the general one then worked.
  const OrtSession* decoder_in_place_session_ = nullptr;

  // Input tensors kept from one run to the next (OrtReusedTensor: made again
  // only when the memory, shape or type they would wrap changes), so that a
  // run makes no tensors over buffers it already wrapped: the frontend's six
  // fixed inputs, then one per split weight, with the names and values of its
  // run; the encoder's window; the adapter's two inputs; the decoder's token
  // (over `step_token_` for a single token, refilled in place, or over the
  // caller's list), self caches and cross keys and values.
  std::vector<OrtReusedTensor> frontend_inputs_;
  std::vector<const char*> frontend_input_names_;
  std::vector<const OrtValue*> frontend_input_values_;
  OrtReusedTensor encoder_input_;
  OrtReusedTensor adapter_inputs_[2];
  int64_t step_token_ = 0;
  OrtReusedTensor decoder_inputs_[5];
  // The in-place run's output tensors (logits, out_k_self, out_v_self) over
  // decoder_logits_ and the spare caches; the caches' tensors become the
  // next run's inputs along with their buffers.
  OrtReusedTensor decoder_outputs_[3];
  std::vector<float> decoder_logits_;
  std::vector<float> spare_k_self_;
  std::vector<float> spare_v_self_;
  void release_input_tensors();

  // Reused per-call buffers (held under model_mutex).
  std::vector<float> chunk_scratch_;
  std::vector<float> encoded_scratch_;
  std::vector<float> step_logits_;
};
