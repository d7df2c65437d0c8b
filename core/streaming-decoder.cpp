// The streaming model's decoder: cross keys and values from the decoder
// memory, cached decoder runs, single steps and the full greedy decode that
// re-decodes a previous hypothesis.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "core/context-biaser.h"
#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/ort-values.h"
#include "core/ort-utils/sotto-ort-allocator.h"
#include "core/sotto-streaming-model.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/streaming-tensors.h"

using streaming_tensors::kNames;
using streaming_tensors::nonnegative;

namespace {

// Computes the state's cross keys and values unless they are valid; a failure
// is logged under `function` and its result returned. Callers hold model_mutex.
int32_t ensure_cross_kv(SottoStreamingModel& model, SottoStreamingState* state, const char* function) {
  // The flag lets every step of a segment share one computation; compute_cross_kv sets it after
  // both tensors are stored.
  if (state->cross_kv_valid) return 0;
  const int32_t result = model.compute_cross_kv(state);
  if (result != 0) SOTTO_LOG_AS(function, "Failed to compute cross K/V");
  return result;
}

// Tokens a full decode may give for `memory_len` memory frames (20 ms each):
// 6.5 per second, rounded up, at most `max_seq_len`.
size_t full_decode_budget(int32_t memory_len, int32_t max_seq_len) {
  // For example, 50 frames are 1 s, which gives 6.5 and so 7 tokens; 3500 frames are 70 s and give
  // 455, which a max_seq_len of 448 cuts to 448.
  const float seconds = static_cast<float>(memory_len) * 0.02f;
  const double wanted = static_cast<double>(seconds) * 6.5;
  const int64_t rounded_up = static_cast<int64_t>(std::ceil(wanted));
  // The outer maximum turns a negative length or limit into a budget of 0 before the cast to an
  // unsigned type.
  return static_cast<size_t>(std::max<int64_t>(
      0, std::min<int64_t>(max_seq_len, std::min<int64_t>(rounded_up, std::numeric_limits<int32_t>::max()))));
}

// Whether the session declares its output `index` a float tensor.
bool declares_float_output(const OrtApi* api, const OrtSession* session, int64_t index) {
  // A negative index is how a failed name lookup arrives here, so a missing output counts as not
  // float.
  if (index < 0) return false;
  OrtTypeInfo* info = nullptr;
  if (OrtStatus* status = api->SessionGetOutputTypeInfo(session, static_cast<size_t>(index), &info)) {
    api->ReleaseStatus(status);
    return false;
  }
  const bool is_float = ort_get_type(api, info) == kOrtFloat;
  api->ReleaseTypeInfo(info);
  return is_float;
}

// The greedy pick from row `row` of the scores, after the biaser's bonuses;
// lowest index on ties.
int32_t pick_token(std::vector<float>& logits, size_t row, int32_t vocab, ContextBiaser* biaser) {
  if (vocab < 2) return 0;
  // Rows lie one after another: with 1000 scores per row, row 2 starts at value 2000.
  float* scores = logits.data() + row * static_cast<size_t>(vocab);
  // The bonuses go into the logits buffer itself, so a row should be picked from once per decoder
  // run; a second pick would start from scores that already carry them.
  if (biaser != nullptr) biaser->apply(scores, vocab);
  int32_t best = 0;
  for (int32_t i = 1; i < vocab; ++i) {
    if (scores[i] > scores[best]) best = i;
  }
  return best;
}

}  // namespace

// ------------------------------------------------------------------ cross keys and values

int32_t SottoStreamingModel::compute_cross_kv(SottoStreamingState* state) {
  if (state == nullptr || cross_kv_session == nullptr || ort_api == nullptr || state->memory_len == 0)
    return 1;
  const char* fn = __func__;
  const size_t decoder_dim = nonnegative(config.decoder_dim);
  const size_t memory_values = static_cast<size_t>(nonnegative(state->memory_len)) * decoder_dim;
  // The buffer may be longer than needed; just the first memory_len * decoder_dim values are given
  // to the model.
  if (state->memory.size() < memory_values) {
    SOTTO_LOG("State memory holds %zu values, %zu expected", state->memory.size(), memory_values);
    return -1;
  }
  OrtValueList input(ort_api, 1);
  if (!ort_wrap_floats(ort_api, memory_info, state->memory.data(), memory_values,
                       {1, state->memory_len, static_cast<int64_t>(decoder_dim)}, &input[0], fn)) {
    return -1;
  }
  const char* input_name = "memory";
  const char* output_names[] = {kNames[streaming_tensors::kKCross], kNames[streaming_tensors::kVCross]};
  OrtValueList outputs(ort_api, 2);
  if (SOTTO_ORT_FAILED(ort_api,
                       ort_run(ort_api, cross_kv_session, &input_name, input.inputs(), 1, output_names, 2,
                               outputs.data(), "cross_kv_session", log_ort_run),
                       fn)) {
    return 1;
  }
  input.clear();
  OrtOutputView k_cross, v_cross;
  if (ort_inspect_output(ort_api, outputs[0], "k_cross", kOrtFloat, &k_cross, fn) != 0) return -1;
  if (k_cross.dims.size() != 5) {
    SOTTO_LOG("Expected 5D cross KV tensor");
    return 1;
  }
  if (ort_inspect_output(ort_api, outputs[1], "v_cross", kOrtFloat, &v_cross, fn) != 0) return -1;
  // The layout is depth, 1, heads, frames, head_dim, the same that bind_decoder_inputs declares
  // later, so axis 3 is the number of memory frames to attend to.
  const int64_t cross_len = k_cross.dims[3];
  if (cross_len < 0 || cross_len > std::numeric_limits<int32_t>::max()) {
    SOTTO_LOG("Model output k_cross has shape %s", ort_shape_text(k_cross.dims).c_str());
    return -1;
  }
  // The size comes from the configuration and the reported length, and both outputs must cover it
  // before anything is copied. With depth 6, 8 heads, head_dim 64 and 100 frames it is 307200
  // values.
  const size_t values = nonnegative(config.depth) * static_cast<size_t>(cross_len) *
                        nonnegative(config.nheads) * nonnegative(config.head_dim);
  if (!ort_outputs_cover({{&k_cross, values, "k_cross"}, {&v_cross, values, "v_cross"}}, fn)) return -1;
  // The views point into tensors that are released on return, hence the copies. The state is first
  // touched here, after the last check, so a failed call leaves the earlier keys and values as
  // they were.
  state->k_cross.assign(k_cross.as<float>(), k_cross.as<float>() + values);
  state->v_cross.assign(v_cross.as<float>(), v_cross.as<float>() + values);
  state->cross_len = static_cast<int32_t>(cross_len);
  state->cross_kv_valid = true;
  return 0;
}

// ------------------------------------------------------------------ decoder runs

int32_t SottoStreamingModel::run_decoder_with_cross_kv(SottoStreamingState* state,
                                                       const std::vector<int64_t>& tokens,
                                                       std::vector<float>& logits) {
  // Passing no raw output pointer makes the vector the one destination; it ends up with
  // tokens.size() * vocab_size scores.
  return run_decoder(state, tokens.data(), tokens.size(), &logits, nullptr);
}

// Feeds n tokens at the end of the self-attention cache and gives one row of vocab_size scores for
// each. Either destination may be null; logits_out needs room for n * vocab_size floats. self_len
// and the cached keys and values advance after a successful run, so after a failure the same
// tokens can be fed again. The tensors and buffers used are members of the model, so callers hold
// model_mutex.
int32_t SottoStreamingModel::run_decoder(SottoStreamingState* state, const int64_t* tokens, size_t n,
                                         std::vector<float>* logits_list, float* logits_out) {
  if (state == nullptr || decoder_kv_session == nullptr || ort_api == nullptr) return 1;
  const char* fn = "run_decoder_with_cross_kv";
  if (!state->cross_kv_valid || state->cross_len == 0) {
    SOTTO_LOG_AS(fn, "Cross K/V not valid, call compute_cross_kv first");
    return 1;
  }
  if (tokens == nullptr || n == 0) return 1;
  const size_t per_position =
      nonnegative(config.depth) * nonnegative(config.nheads) * nonnegative(config.head_dim);
  // Sizing comes before binding because a resize can move the storage that the bound tensors point
  // to. The output names are needed last, by the run itself.
  if (size_decoder_caches(state, per_position, fn) != 0) return -1;
  const OrtValue* run_inputs[5] = {};
  if (bind_decoder_inputs(state, tokens, n, run_inputs) != 0) return -1;
  if (fetch_decoder_output_names(fn) != 0) return -1;
  return run_bound_decoder(state, run_inputs, n, per_position, logits_list, logits_out);
}

int32_t SottoStreamingModel::size_decoder_caches(SottoStreamingState* state, size_t per_position,
                                                 const char* function) {
  // The self caches must hold exactly self_len positions: with 3072 values per position and
  // self_len 5, 15360 values. A mismatch is evened out by cutting the end or adding zeros.
  const size_t self_values = per_position * nonnegative(state->self_len);
  if (state->k_self.size() != self_values) {
    state->k_self.resize(self_values, 0.0f);
    state->v_self.resize(self_values, 0.0f);
  }
  if (state->v_self.size() != self_values) state->v_self.resize(self_values, 0.0f);
  const size_t cross_values = per_position * nonnegative(state->cross_len);
  // Cross keys and values cannot be padded in the same way, since zeros would stand in for real
  // memory frames, so too few of them is an error. Extra values are ignored.
  if (state->k_cross.size() < cross_values || state->v_cross.size() < cross_values) {
    SOTTO_LOG_AS(function, "State cross keys and values hold fewer than %zu values", cross_values);
    return -1;
  }
  return 0;
}

// Runs the decoder first into buffers the model owns and, if that cannot be done, once more into
// outputs the runtime allocates. The second path learns the new cache length from the model's
// output instead of predicting it.
int32_t SottoStreamingModel::run_bound_decoder(SottoStreamingState* state, const OrtValue* const* run_inputs,
                                               size_t n, size_t per_position, std::vector<float>* logits_list,
                                               float* logits_out) {
  const char* fn = "run_decoder_with_cross_kv";
  const size_t vocab = nonnegative(config.vocab_size);
  const char* const* names = decoder_output_name_ptrs_.data();
  const size_t name_count = decoder_output_name_ptrs_.size();
  // The order must match the bindings made by bind_decoder_inputs: token, self keys, self values,
  // cross keys, cross values.
  const char* input_names[] = {kNames[streaming_tensors::kToken], kNames[streaming_tensors::kKSelf],
                               kNames[streaming_tensors::kVSelf], kNames[streaming_tensors::kOutKCross],
                               kNames[streaming_tensors::kOutVCross]};
  // Comparing sessions rather than keeping a plain flag means that a replaced decoder session does
  // not inherit the permission of the old one.
  const bool tried_in_place = decoder_in_place_session_ == decoder_kv_session;
  if (tried_in_place) {
    const int32_t result =
        run_decoder_in_place(state, n, per_position, input_names, run_inputs, logits_list, logits_out, fn);
    // A result of 1 means that nothing was stored and the ordinary run may still work; 0 and -1
    // are final.
    if (result != 1) return result;
  }
  // The slots start out null, which tells the runtime to allocate each output in whatever shape
  // the model produces.
  OrtValueList outputs(ort_api, name_count);
  if (SOTTO_ORT_FAILED(ort_api,
                       ort_run(ort_api, decoder_kv_session, input_names, run_inputs, 5, names, name_count,
                               outputs.data(), "decoder_kv_session", log_ort_run),
                       fn)) {
    decoder_names_session_ = nullptr;  // ask the session again next time
    return 1;
  }

  // Validate every output before the state changes.
  const int64_t logits_at = decoder_logits_at_;
  const int64_t k_at = decoder_k_self_at_;
  const int64_t v_at = decoder_v_self_at_;
  if (logits_at < 0 || k_at < 0 || v_at < 0) {
    SOTTO_LOG_AS(fn, "Decoder model lacks one of the outputs logits, out_k_self, out_v_self");
    return -1;
  }
  OrtOutputView logits_view, k_self_view, v_self_view;
  if (ort_inspect_outputs(ort_api,
                          {{outputs[logits_at], "logits", kOrtFloat, &logits_view},
                           {outputs[k_at], "out_k_self", kOrtFloat, &k_self_view},
                           {outputs[v_at], "out_v_self", kOrtFloat, &v_self_view}},
                          fn) != 0) {
    return -1;
  }
  // Axis 3 counts the cached positions, and it has to fit the 32-bit self_len it is stored in.
  if (k_self_view.dims.size() < 4 || k_self_view.dims[3] < 0 ||
      k_self_view.dims[3] > std::numeric_limits<int32_t>::max()) {
    SOTTO_LOG_AS(fn, "Model output out_k_self has shape %s", ort_shape_text(k_self_view.dims).c_str());
    return -1;
  }
  const int64_t new_len = k_self_view.dims[3];
  const size_t new_self_values = per_position * static_cast<size_t>(new_len);
  if (!ort_outputs_cover({{&logits_view, n * vocab, "logits"},
                          {&k_self_view, new_self_values, "out_k_self"},
                          {&v_self_view, new_self_values, "out_v_self"}},
                         fn)) {
    return -1;
  }
  // The maps point into the outputs instead of copying them, so they have to be appended before
  // the list goes out of scope. Collecting them can fail and is therefore done ahead of the state
  // changes.
  std::vector<AttentionMap> maps;
  if (collect_attention_maps(state, outputs, maps, fn) != 0) return -1;

  if (logits_list != nullptr)
    logits_list->assign(logits_view.as<float>(), logits_view.as<float>() + n * vocab);
  if (logits_out != nullptr) std::copy_n(logits_view.as<float>(), n * vocab, logits_out);
  state->k_self.assign(k_self_view.as<float>(), k_self_view.as<float>() + new_self_values);
  state->v_self.assign(v_self_view.as<float>(), v_self_view.as<float>() + new_self_values);
  state->self_len = static_cast<int32_t>(new_len);
  append_cross_attention(maps);
  // Reached after the ordinary run has succeeded where the in-place one did not. Later runs then
  // skip the attempt until the output names are fetched again.
  if (tried_in_place) decoder_in_place_session_ = nullptr;  // the session's outputs do not fit in place
  return 0;
}

// Predicts the size of each output, lets the runtime write straight into model-owned buffers and
// then swaps those with the state's caches, which saves copying the whole cache at every step.
// Returns 1 when the caller should run the ordinary way, with the state still as it was.
int32_t SottoStreamingModel::run_decoder_in_place(SottoStreamingState* state, size_t n, size_t per_position,
                                                  const char* const* input_names,
                                                  const OrtValue* const* run_inputs,
                                                  std::vector<float>* logits_list, float* logits_out,
                                                  const char* function) {
  const size_t vocab = nonnegative(config.vocab_size);
  const int64_t d = static_cast<int64_t>(nonnegative(config.depth));
  const int64_t h = static_cast<int64_t>(nonnegative(config.nheads));
  const int64_t hd = static_cast<int64_t>(nonnegative(config.head_dim));
  // The run is expected to return the old positions plus the new ones: self_len 4 and one token
  // give length 5.
  const int64_t new_len = static_cast<int64_t>(nonnegative(state->self_len)) + static_cast<int64_t>(n);
  if (per_position == 0 || vocab == 0 || new_len > std::numeric_limits<int32_t>::max()) return 1;
  const size_t new_values = per_position * static_cast<size_t>(new_len);
  decoder_logits_.resize(n * vocab);
  // The spares are separate from the state's caches because the run reads the old positions while
  // it writes the new set. After a swap they hold the previous cache's storage, so growing by one
  // position often needs no allocation.
  spare_k_self_.resize(new_values);
  spare_v_self_.resize(new_values);
  const int64_t logits_shape[] = {1, static_cast<int64_t>(n), static_cast<int64_t>(vocab)};
  const int64_t self_shape[] = {d, 1, h, new_len, hd};
  const OrtTensorBinding bindings[3] = {
      {decoder_logits_.data(), n * vocab * sizeof(float), logits_shape, 3, kOrtFloat},
      {spare_k_self_.data(), new_values * sizeof(float), self_shape, 5, kOrtFloat},
      {spare_v_self_.data(), new_values * sizeof(float), self_shape, 5, kOrtFloat}};
  const OrtValue* values[3] = {};
  if (!ort_wrap_bindings(ort_api, memory_info, bindings, 3, decoder_outputs_, values, function)) return 1;
  const size_t at[3] = {static_cast<size_t>(decoder_logits_at_), static_cast<size_t>(decoder_k_self_at_),
                        static_cast<size_t>(decoder_v_self_at_)};
  const size_t name_count = decoder_output_name_ptrs_.size();
  OrtValueList outputs(ort_api, name_count);
  // The run writes into the model's own tensors; their slots are emptied
  // before the list releases the outputs the runtime made.
  struct Lent {
    OrtValueList& list;
    const size_t* at;
    // Locals are destroyed in reverse order, so this runs before the list's destructor on every
    // return path. Without it the list would release tensors that decoder_outputs_ still owns.
    ~Lent() {
      for (size_t i = 0; i < 3; ++i) list[at[i]] = nullptr;
    }
  } lent{outputs, at};
  for (size_t i = 0; i < 3; ++i) outputs[at[i]] = const_cast<OrtValue*>(values[i]);
  // The run is given outputs of a fixed shape, so a model whose real shapes differ reports an
  // error here. The input caches have not been written to, which makes the second run possible.
  if (OrtStatus* status =
          ort_run(ort_api, decoder_kv_session, input_names, run_inputs, 5, decoder_output_name_ptrs_.data(),
                  name_count, outputs.data(), "decoder_kv_session", log_ort_run)) {
    ort_api->ReleaseStatus(status);
    return 1;
  }
  for (size_t i = 0; i < 3; ++i) {
    void* data = nullptr;
    OrtStatus* status = ort_api->GetTensorMutableData(outputs[at[i]], &data);
    if (status != nullptr) ort_api->ReleaseStatus(status);
    // Success alone does not prove that the results are in the buffers. If a slot now refers to
    // other memory, the spares cannot be trusted to hold the new cache, so the tensors are dropped
    // and the ordinary run takes over.
    if (status != nullptr || data != bindings[i].data) {
      for (OrtReusedTensor& tensor : decoder_outputs_) tensor.reset();
      return 1;
    }
  }
  std::vector<AttentionMap> maps;
  if (collect_attention_maps(state, outputs, maps, function) != 0) return -1;

  if (logits_list != nullptr) logits_list->assign(decoder_logits_.begin(), decoder_logits_.end());
  if (logits_out != nullptr) std::copy_n(decoder_logits_.data(), n * vocab, logits_out);
  // Swapping vectors exchanges their storage without moving elements, so the tensors made over the
  // spares stay valid and now describe the state's caches.
  state->k_self.swap(spare_k_self_);
  state->v_self.swap(spare_v_self_);
  state->self_len = static_cast<int32_t>(new_len);
  // The tensor follows its storage: what was written as output in this run is the input of the
  // next one, in the same shape. Slot 0 stays, as the logits are never fed back.
  decoder_inputs_[1] = std::move(decoder_outputs_[1]);
  decoder_inputs_[2] = std::move(decoder_outputs_[2]);
  append_cross_attention(maps);
  return 0;
}

// Describes the five inputs over existing memory. The tokens and the state's vectors must stay
// alive and unresized until the run is over.
int32_t SottoStreamingModel::bind_decoder_inputs(SottoStreamingState* state, const int64_t* tokens, size_t n,
                                                 const OrtValue** run_inputs) {
  const char* fn = "run_decoder_with_cross_kv";
  const int64_t d = static_cast<int64_t>(nonnegative(config.depth));
  const int64_t h = static_cast<int64_t>(nonnegative(config.nheads));
  const int64_t hd = static_cast<int64_t>(nonnegative(config.head_dim));
  const size_t per_position = static_cast<size_t>(d) * static_cast<size_t>(h) * static_cast<size_t>(hd);
  const size_t self_values = per_position * nonnegative(state->self_len);
  const size_t cross_values = per_position * nonnegative(state->cross_len);
  // A single token goes through the model's own [1, 1] tensor, refilled in
  // place; longer lists are wrapped where they are. The cross keys and values
  // stay the same over a segment's runs, and so do their tensors.
  if (n == 1) step_token_ = tokens[0];
  const int64_t token_shape[] = {1, static_cast<int64_t>(n)};
  // With self_len 0, as after decoder_reset, this is a tensor with a zero-length axis and no
  // values, which is how the first run of a segment starts.
  const int64_t self_shape[] = {d, 1, h, state->self_len, hd};
  const int64_t cross_shape[] = {d, 1, h, state->cross_len, hd};
  const OrtTensorBinding bindings[5] = {
      {n == 1 ? &step_token_ : const_cast<int64_t*>(tokens), n * sizeof(int64_t), token_shape, 2, kOrtInt64},
      {state->k_self.data(), self_values * sizeof(float), self_shape, 5, kOrtFloat},
      {state->v_self.data(), self_values * sizeof(float), self_shape, 5, kOrtFloat},
      {state->k_cross.data(), cross_values * sizeof(float), cross_shape, 5, kOrtFloat},
      {state->v_cross.data(), cross_values * sizeof(float), cross_shape, 5, kOrtFloat}};
  return ort_wrap_bindings(ort_api, memory_info, bindings, 5, decoder_inputs_, run_inputs, fn) ? 0 : -1;
}

// Keeps the output names and the positions of the three required outputs per session, so that a
// decoding step costs just a count query. A different session or a changed count leads to a new
// fetch.
int32_t SottoStreamingModel::fetch_decoder_output_names(const char* function) {
  size_t output_count = 0;
  if (SOTTO_ORT_FAILED(ort_api, ort_api->SessionGetOutputCount(decoder_kv_session, &output_count), function))
    return -1;
  if (decoder_names_session_ == decoder_kv_session && decoder_output_names_.size() == output_count) return 0;
  // Cleared before the fetch so that a failure halfway does not leave old names marked as current.
  decoder_names_session_ = nullptr;
  OrtNameList fetched(allocator->ort());
  if (SOTTO_ORT_FAILED(ort_api, fetched.read(ort_api, decoder_kv_session, false), function)) return -1;
  // The names are copied because the fetched list releases its own strings on return.
  decoder_output_names_.assign(fetched.data(), fetched.data() + fetched.size());
  decoder_output_name_ptrs_.clear();
  // The pointers are taken once all strings are in place; a vector that grew afterwards could move
  // short strings and leave the pointers dangling.
  for (const std::string& name : decoder_output_names_) decoder_output_name_ptrs_.push_back(name.c_str());
  const char* const* names = decoder_output_name_ptrs_.data();
  const size_t count = decoder_output_name_ptrs_.size();
  decoder_logits_at_ = ort_find_name(names, count, "logits");
  decoder_k_self_at_ = ort_find_name(names, count, "out_k_self");
  decoder_v_self_at_ = ort_find_name(names, count, "out_v_self");
  decoder_names_session_ = decoder_kv_session;
  decoder_in_place_session_ = nullptr;
  // Buffers of floats may be bound in advance only if the session declares all three outputs as
  // float. A missing output has a negative index and fails here too, which is why the in-place run
  // can use the indexes unchecked.
  if (declares_float_output(ort_api, decoder_kv_session, decoder_logits_at_) &&
      declares_float_output(ort_api, decoder_kv_session, decoder_k_self_at_) &&
      declares_float_output(ort_api, decoder_kv_session, decoder_v_self_at_)) {
    decoder_in_place_session_ = decoder_kv_session;
  }
  return 0;
}

// Finds the optional per-layer attention outputs and brings their differing ranks to heads, rows
// and frames. A model without them gives an empty list and success; a malformed one gives -1.
int32_t SottoStreamingModel::collect_attention_maps(const SottoStreamingState* state,
                                                    const OrtValueList& outputs,
                                                    std::vector<AttentionMap>& maps,
                                                    const char* function) const {
  const char* const* names = decoder_output_name_ptrs_.data();
  const size_t name_count = decoder_output_name_ptrs_.size();
  const size_t depth = nonnegative(config.depth);
  // The prefix takes 17 characters, a 64-bit number at most 20 and the terminator 1, so 38 of the
  // 40 bytes can be used.
  char name[40];
  for (size_t layer = 0; name_count > 3 && layer < depth; ++layer) {
    std::snprintf(name, sizeof(name), "cross_attentions.%zu", layer);
    const int64_t at = ort_find_name(names, name_count, name);
    // Layers are expected to be numbered from 0 without gaps; the first missing number ends the
    // search.
    if (at < 0) break;
    OrtOutputView view;
    if (ort_inspect_output(ort_api, outputs[at], name, kOrtFloat, &view, function) != 0) return -1;
    AttentionMap map{view.as<float>(), 0, 1, 0};
    // With four axes the third is the token row: 1, 8, 3, 100 means 8 heads, 3 rows and 100
    // frames, so 2400 values. With fewer axes the map keeps its single row.
    if (view.dims.size() >= 4) {
      map.heads = view.dims[1];
      map.rows = view.dims[2];
      map.frames = view.dims[3];
    } else if (view.dims.size() == 3) {
      map.heads = view.dims[1];
      map.frames = view.dims[2];
    } else {
      map.heads = view.dims.size() == 2 ? view.dims[1] : static_cast<int64_t>(nonnegative(config.nheads));
      map.frames = state->cross_len;
    }
    // Negative sizes are ruled out before the casts to unsigned, where they would become huge.
    // Heads and frames must also fit the 32-bit fields that append_cross_attention stores them in.
    if (map.heads < 0 || map.rows < 0 || map.frames < 0 || map.heads > std::numeric_limits<int32_t>::max() ||
        map.frames > std::numeric_limits<int32_t>::max() ||
        !ort_output_covers(view,
                           static_cast<uint64_t>(map.heads) * static_cast<uint64_t>(map.rows) *
                               static_cast<uint64_t>(map.frames),
                           name, function)) {
      return -1;
    }
    maps.push_back(map);
  }
  return 0;
}

void SottoStreamingModel::append_cross_attention(const std::vector<AttentionMap>& maps) {
  if (maps.empty()) return;
  int64_t rows = 0;
  for (const AttentionMap& map : maps) rows = std::max(rows, map.rows);
  // Token rows form the outer loop and layers the inner one, so a run over several tokens is
  // logged in the same order as single steps over the same tokens.
  for (int64_t r = 0; r < rows; ++r) {
    for (const AttentionMap& map : maps) {
      if (r >= map.rows) continue;
      // The first block sets the head and frame counts for the whole log; later blocks leave them
      // alone.
      if (cross_attention_count == 0) {
        cross_attention_heads = static_cast<int32_t>(map.heads);
        cross_attention_frames = static_cast<int32_t>(map.frames);
      }
      for (int64_t head = 0; head < map.heads; ++head) {
        // Each head holds all its rows in sequence: head 2, row 1 with 3 rows of 100 frames starts
        // at (2 * 3 + 1) * 100 = 700.
        const float* row = map.data + (head * map.rows + r) * map.frames;
        cross_attention.insert(cross_attention.end(), row, row + map.frames);
      }
      // Counts one block per layer and token row, so 2 layers over 3 tokens add 6.
      ++cross_attention_count;
    }
  }
}

int32_t SottoStreamingModel::run_decoder_locked(SottoStreamingState* state,
                                                const std::vector<int64_t>& tokens,
                                                std::vector<float>& logits) {
  // Expects model_mutex to be held already. After the first successful call in a segment the cross
  // key check is a single flag test.
  const int32_t result = ensure_cross_kv(*this, state, "decode_full");
  if (result != 0) return result;
  return run_decoder_with_cross_kv(state, tokens, logits);
}

// ------------------------------------------------------------------ decoding

int32_t SottoStreamingModel::decode_step(SottoStreamingState* state, int32_t token, float* logits) {
  if (state == nullptr) {
    SOTTO_LOG("State is null");
    return 1;
  }
  if (logits == nullptr) {
    SOTTO_LOG("Logits output is null");
    return 1;
  }
  // Without memory there is nothing to attend to, so the end token gets the one non-zero score and
  // a greedy caller stops. The caches are not touched and no session runs.
  if (state->memory_len == 0) {
    if (config.vocab_size > 0) {
      std::fill_n(logits, config.vocab_size, 0.0f);
      if (config.eos_id >= 0 && config.eos_id < config.vocab_size) logits[config.eos_id] = 1.0f;
    }
    return 0;
  }
  // Held to the end of the run, since the token slot, the bound tensors and the spare buffers
  // belong to the model and are shared by all its states.
  std::lock_guard<std::mutex> lock(model_mutex);
  const int32_t result = ensure_cross_kv(*this, state, __func__);
  if (result != 0) return result;
  const int64_t token_id = token;
  return run_decoder(state, &token_id, 1, nullptr, logits);
}

// Decodes the whole memory greedily, optionally starting from an earlier hypothesis. Both branches
// append the start token at the state's current self_len, so a decode from scratch needs
// decoder_reset first. On success the caller owns the malloc'd array; an empty result is a null
// pointer with count 0.
int32_t SottoStreamingModel::decode_full(SottoStreamingState* state, const int32_t* previous_tokens,
                                         int32_t previous_count, int32_t** out_tokens, int32_t* out_count,
                                         ContextBiaser* biaser) {
  if (state == nullptr) {
    SOTTO_LOG("State is null");
    return 1;
  }
  if (out_tokens == nullptr || out_count == nullptr) {
    SOTTO_LOG("Output pointers are null");
    return 1;
  }
  if (state->memory_len == 0) {
    *out_tokens = nullptr;
    *out_count = 0;
    return 0;
  }
  std::lock_guard<std::mutex> lock(model_mutex);
  const size_t budget = full_decode_budget(state->memory_len, config.max_seq_len);
  // The biaser follows the tokens given so far, so it has to be back at the beginning before the
  // first pick.
  if (biaser != nullptr) biaser->reset();
  if (const int32_t result = ensure_cross_kv(*this, state, __func__); result != 0) return result;

  std::vector<int32_t> output;
  std::vector<int64_t> run_tokens;
  if (previous_tokens == nullptr || previous_count <= 0) {
    run_tokens.assign(1, config.bos_id);
    const int32_t result = run_decoder_locked(state, run_tokens, step_logits_);
    if (result != 0) return result;
    // The start token was the one input, so row 0 is the only row and predicts the first output
    // token.
    continue_greedy(state, pick_token(step_logits_, 0, config.vocab_size, biaser), budget, biaser, output,
                    run_tokens);
  } else {
    const int32_t result = redecode_previous(state, previous_tokens, static_cast<size_t>(previous_count),
                                             budget, biaser, output, run_tokens);
    if (result != 0) return result;
  }

  *out_count = static_cast<int32_t>(output.size());
  if (output.empty()) {
    *out_tokens = nullptr;
    return 0;
  }
  int32_t* array = static_cast<int32_t*>(std::malloc(output.size() * sizeof(int32_t)));
  if (array == nullptr) {
    *out_tokens = nullptr;
    return 1;
  }
  std::memcpy(array, output.data(), output.size() * sizeof(int32_t));
  *out_tokens = array;
  return 0;
}

// Takes a token that has been picked but not yet fed. Each round stores it, feeds it and picks the
// next, so the end token is never stored. The budget counts everything in output, including tokens
// kept from an earlier hypothesis. A decoder failure ends the loop and keeps the tokens gathered
// so far.
void SottoStreamingModel::continue_greedy(SottoStreamingState* state, int32_t token, size_t budget,
                                          ContextBiaser* biaser, std::vector<int32_t>& output,
                                          std::vector<int64_t>& run_tokens) {
  while (token != config.eos_id) {
    if (output.size() >= budget) break;
    output.push_back(token);
    // Advancing comes before the next pick, whose bonuses depend on the token just stored.
    if (biaser != nullptr) biaser->advance(token);
    run_tokens.assign(1, token);
    if (run_decoder_locked(state, run_tokens, step_logits_) != 0) break;
    token = pick_token(step_logits_, 0, config.vocab_size, biaser);
  }
}

// Checks a previous hypothesis in one run instead of token by token. The input is the start token
// plus p tokens, and row i of the scores predicts previous token i, so p + 1 rows come back. The
// longest agreeing prefix is kept and decoding goes on from there.
int32_t SottoStreamingModel::redecode_previous(SottoStreamingState* state, const int32_t* previous_tokens,
                                               size_t previous_count, size_t budget, ContextBiaser* biaser,
                                               std::vector<int32_t>& output,
                                               std::vector<int64_t>& run_tokens) {
  const size_t p = previous_count;
  const int32_t vocab = config.vocab_size;
  run_tokens.clear();
  run_tokens.reserve(p + 1);
  run_tokens.push_back(config.bos_id);
  run_tokens.insert(run_tokens.end(), previous_tokens, previous_tokens + p);
  // Remembered so that the attention logged by the checking run can be taken back if part of it
  // turns out to belong to rejected tokens.
  const size_t attention_values_before = cross_attention.size();
  const int32_t attention_count_before = cross_attention_count;
  int32_t result = run_decoder_locked(state, run_tokens, step_logits_);
  if (result != 0) return result;
  // Starting at p means full agreement until a row says otherwise. For previous tokens 5, 9, 7 and
  // picks 5, 9, 4 the loop stops at i = 2 with accepted = 2.
  size_t accepted = p;
  int32_t prediction = 0;
  for (size_t i = 0; i <= p; ++i) {
    const int32_t pred = pick_token(step_logits_, i, vocab, biaser);
    // Comes after the pick for row i, so that each pick sees the biaser as it stood after exactly
    // i tokens.
    if (i < p && biaser != nullptr) biaser->advance(previous_tokens[i]);
    if (accepted == p && (i == p || pred != previous_tokens[i])) {
      accepted = std::min(accepted, i);
      prediction = pred;
      if (i < p) break;
    }
  }
  // pick(i) for i > accepted is never needed: the rows after the first
  // disagreement belong to the discarded tail.
  output.assign(previous_tokens, previous_tokens + accepted);
  // After full agreement the cache already holds the start token and all p tokens, and row p has
  // given the next one, so no second run is needed.
  if (accepted == p) {
    continue_greedy(state, prediction, budget, biaser, output, run_tokens);
    return 0;
  }
  // The cache now includes positions of rejected tokens. It is emptied and rebuilt from the
  // accepted prefix, leaving self_len at accepted + 1.
  state->k_self.clear();
  state->v_self.clear();
  state->self_len = 0;
  // Dropping the first run's blocks keeps the accepted tokens from being logged twice when they
  // run again.
  cross_attention.resize(attention_values_before);
  cross_attention_count = attention_count_before;
  run_tokens.resize(accepted + 1);
  result = run_decoder_locked(state, run_tokens, step_logits_);
  if (result != 0) return result;
  // The check also advanced the biaser over the token that was then rejected, so it is replayed
  // over the accepted ones alone.
  if (biaser != nullptr) {
    biaser->reset();
    for (size_t i = 0; i < accepted; ++i) biaser->advance(previous_tokens[i]);
  }
  // Row accepted is the last row of the second run. Its scores are fresh, without the bonuses that
  // the check added to the first run's copy.
  continue_greedy(state, pick_token(step_logits_, accepted, vocab, biaser), budget, biaser, output,
                  run_tokens);
  return 0;
}

// Empties the self-attention cache for a new hypothesis. The cross keys and values stay, because
// they depend on the memory and not on the tokens, and the attention log stays too. It takes no
// lock, so the caller must keep it from overlapping a decode of the same state.
void SottoStreamingModel::decoder_reset(SottoStreamingState* state) {
  if (state == nullptr) return;
  state->k_self.clear();
  state->v_self.clear();
  state->self_len = 0;
}
