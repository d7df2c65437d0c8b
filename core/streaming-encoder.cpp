// The streaming model's frontend (audio chunks to feature frames) and encoder
// (stable feature frames through the encoder and the adapter into decoder
// memory).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/ort-values.h"
#include "core/sotto-streaming-model.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/streaming-tensors.h"

using streaming_tensors::kNames;
using streaming_tensors::nonnegative;

namespace {

// Frames of already emitted history that encode() puts back into the encoder window per layer. It
// is multiplied by config.depth, so a depth of 10 reaches back 160 feature frames.
constexpr int64_t kLeftContextPerLayer = 16;

}  // namespace

// ------------------------------------------------------------------ frontend

int32_t SottoStreamingModel::process_audio_chunk(SottoStreamingState* state, const float* samples,
                                                 uint64_t count, int32_t* frames_added) {
  // Bad arguments give 1 and later failures give -1. In both cases *frames_added is left as the
  // caller set it.
  if (state == nullptr) {
    SOTTO_LOG("State is null\n");
    return 1;
  }
  if (samples == nullptr && count > 0) {
    SOTTO_LOG("Audio chunk is null but chunk_len > 0\n");
    return 1;
  }
  // An empty chunk succeeds even with null samples, and it does so before the sessions are looked
  // at.
  if (count == 0) {
    if (frames_added != nullptr) *frames_added = 0;
    return 0;
  }
  // The scratch buffer and the bound input lists are members of the model, not of the state, so
  // the lock must hold from filling them until the outputs have been read.
  std::lock_guard<std::mutex> lock(model_mutex);
  if (ort_api == nullptr || frontend_session == nullptr) {
    SOTTO_LOG("ORT Error: %s", "frontend_session is not loaded");
    return -1;
  }
  // Keeps both the int64 dimension and the byte size, count * 4, from overflowing. The largest
  // count let through is 2^61 - 1.
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / sizeof(float))) {
    SOTTO_LOG("ORT Error: %s", "audio chunk is too long");
    return -1;
  }

  // bind_frontend_inputs takes its pointer and length from this buffer, so it must be filled first
  // and left alone until the run ends.
  chunk_scratch_.assign(samples, samples + count);
  if (!bind_frontend_inputs(state, count)) return -1;

  OrtValueList outputs(ort_api, 6);
  // Six consecutive entries of the name table, starting at the features entry. Their order there
  // must match the indexes 0 to 5 that take_frontend_outputs reads.
  const char* const* output_names = kNames + streaming_tensors::kFeatures;
  if (SOTTO_ORT_FAILED(ort_api,
                       ort_run(ort_api, frontend_session, frontend_input_names_.data(),
                               frontend_input_values_.data(), frontend_input_values_.size(), output_names, 6,
                               outputs.data(), "frontend_session", log_ort_run),
                       __func__)) {
    return -1;
  }
  return take_frontend_outputs(state, outputs, frames_added);
}

// Builds the parallel name and value arrays for one frontend run. They hold addresses inside the
// state, the scratch buffer and the split weights, so none of those may be resized before the run.
bool SottoStreamingModel::bind_frontend_inputs(SottoStreamingState* state, uint64_t count) {
  const char* fn = "process_audio_chunk";
  // Names and values: the six fixed inputs, then the split weights under their own names.
  const size_t input_count = 6 + frontend_split_weights.size();
  frontend_inputs_.resize(input_count);
  frontend_input_names_.resize(input_count);
  // Clears the values of the previous call, so a bind that stops halfway leaves null entries
  // rather than old tensors.
  frontend_input_values_.assign(input_count, nullptr);
  const int64_t chunk_shape[] = {1, static_cast<int64_t>(count)};
  const int64_t sample_shape[] = {1, static_cast<int64_t>(SottoStreamingState::kSampleBufferSize)};
  const int64_t scalar_shape[] = {1};
  const int64_t conv1_shape[] = {1, config.d_model_frontend, 4};
  const int64_t conv2_shape[] = {1, config.c1, 4};
  // The order here must follow the first six entries of kNames, which are copied as the matching
  // names just below. The two counters are bound by address as one-element tensors.
  const OrtTensorBinding fixed[6] = {
      {chunk_scratch_.data(), chunk_scratch_.size() * sizeof(float), chunk_shape, 2, kOrtFloat},
      {state->sample_buffer.data(), state->sample_buffer.size() * sizeof(float), sample_shape, 2, kOrtFloat},
      {&state->sample_len, sizeof(int64_t), scalar_shape, 1, kOrtInt64},
      {state->conv1_buffer.data(), state->conv1_buffer.size() * sizeof(float), conv1_shape, 3, kOrtFloat},
      {state->conv2_buffer.data(), state->conv2_buffer.size() * sizeof(float), conv2_shape, 3, kOrtFloat},
      {&state->frame_count, sizeof(int64_t), scalar_shape, 1, kOrtInt64}};
  std::copy_n(kNames, 6, frontend_input_names_.begin());
  if (!ort_wrap_bindings(ort_api, memory_info, fixed, 6, frontend_inputs_.data(),
                         frontend_input_values_.data(), fn)) {
    return false;
  }
  // Split weight 0 lands in slot 6, weight 1 in slot 7, and so on.
  for (size_t i = 6; i < input_count; ++i) {
    FrontendSplitWeight& weight = frontend_split_weights[i - 6];
    frontend_input_names_[i] = weight.name.c_str();
    const OrtTensorBinding binding{weight.data.data(), weight.data.size() * sizeof(float),
                                   weight.shape.data(), weight.shape.size(), kOrtFloat};
    frontend_input_values_[i] = frontend_inputs_[i].wrap(ort_api, memory_info, binding, fn);
    if (frontend_input_values_[i] == nullptr) return false;
  }
  return true;
}

// Works in two phases: everything that can be refused is checked first, then the state is written.
// A return of -1 therefore leaves features, carries and counters as they were before the chunk.
int32_t SottoStreamingModel::take_frontend_outputs(SottoStreamingState* state, const OrtValueList& outputs,
                                                   int32_t* frames_added) {
  const char* fn = "process_audio_chunk";
  // The factor 4 is the last dimension of the conv shapes in bind_frontend_inputs. These sizes
  // must stay in step with those shapes.
  const size_t d1 = nonnegative(int64_t{config.d_model_frontend}) * 4;
  const size_t c1 = nonnegative(int64_t{config.c1}) * 4;
  const size_t encoder_dim = nonnegative(config.encoder_dim);
  // Check every output against what is about to be read before changing the state.
  OrtOutputView features, sample_buffer_out, sample_len_out, conv1_out, conv2_out, frame_count_out;
  if (ort_inspect_outputs(ort_api,
                          {{outputs[0], "features", kOrtFloat, &features},
                           {outputs[1], "sample_buffer_out", kOrtFloat, &sample_buffer_out},
                           {outputs[2], "sample_len_out", kOrtInt64, &sample_len_out},
                           {outputs[3], "conv1_buffer_out", kOrtFloat, &conv1_out},
                           {outputs[4], "conv2_buffer_out", kOrtFloat, &conv2_out},
                           {outputs[5], "frame_count_out", kOrtInt64, &frame_count_out}},
                          fn) != 0) {
    return -1;
  }
  // The frames are appended to one flat array that encode() later indexes by frame * encoder_dim,
  // so a different width would shift all later frames. Zero frames is a valid result.
  if (features.dims.size() != 3 || features.dims[0] != 1 || features.dims[1] < 0 ||
      features.dims[2] != static_cast<int64_t>(encoder_dim)) {
    SOTTO_LOG_AS(fn, "Model output features has shape %s, expected [1, frames, %zu]",
                 ort_shape_text(features.dims).c_str(), encoder_dim);
    return -1;
  }
  const int64_t k = features.dims[1];
  // Compares with the room left instead of adding, so the test itself can't overflow. With
  // total_features at 2147483000, 647 more frames fit and 648 are refused.
  if (k > std::numeric_limits<int32_t>::max() - state->total_features) {
    SOTTO_LOG_AS(fn, "Model output features adds %lld frames to %d", static_cast<long long>(k),
                 state->total_features);
    return -1;
  }
  const size_t new_values = static_cast<size_t>(k) * encoder_dim;
  // The copies below don't check bounds, so the element counts have to be proven here. For
  // features, 3 frames of width 320 need 960 values.
  if (!ort_outputs_cover({{&features, new_values, "features"},
                          {&sample_buffer_out, SottoStreamingState::kSampleBufferSize, "sample_buffer_out"},
                          {&sample_len_out, 1, "sample_len_out"},
                          {&conv1_out, d1, "conv1_buffer_out"},
                          {&conv2_out, c1, "conv2_buffer_out"},
                          {&frame_count_out, 1, "frame_count_out"}},
                         fn)) {
    return -1;
  }
  // The destinations need the same check as the sources, because copy_n writes into the vectors
  // without growing them.
  if (state->sample_buffer.size() < SottoStreamingState::kSampleBufferSize ||
      state->conv1_buffer.size() < d1 || state->conv2_buffer.size() < c1) {
    SOTTO_LOG_AS(fn,
                 "State carries are smaller than the model's configuration: reset the state for this model");
    return -1;
  }

  // features counts floats while total_features counts frames, so both must grow together to keep
  // features.size() equal to total_features * encoder_dim.
  if (k > 0) {
    const float* src = features.as<float>();
    state->features.insert(state->features.end(), src, src + new_values);
    state->total_features += static_cast<int32_t>(k);
  }
  // The carries are replaced even when k is 0, since a chunk too short to complete a frame must
  // still be remembered for the next one.
  std::copy_n(sample_buffer_out.as<float>(), SottoStreamingState::kSampleBufferSize,
              state->sample_buffer.begin());
  state->sample_len = *sample_len_out.as<int64_t>();
  std::copy_n(conv1_out.as<float>(), d1, state->conv1_buffer.begin());
  std::copy_n(conv2_out.as<float>(), c1, state->conv2_buffer.begin());
  state->frame_count = *frame_count_out.as<int64_t>();
  if (frames_added != nullptr) *frames_added = static_cast<int32_t>(k);
  return 0;
}

// ------------------------------------------------------------------ encoder

int32_t SottoStreamingModel::encode(SottoStreamingState* state, bool is_final, int32_t* memory_added) {
  if (state == nullptr) {
    SOTTO_LOG("State is null\n");
    return 1;
  }
  const int32_t total = state->total_features;
  const int32_t emitted = state->encoder_frames_emitted;
  SOTTO_LOG_IF(log_ort_run,
               "streaming encode: total_features=%d, encoder_frames_emitted=%d, memory_len=%d, is_final=%d",
               total, emitted, state->memory_len, is_final ? 1 : 0);
  // Set before the early returns, so a call that finds nothing to encode reports 0 along with
  // success.
  if (memory_added != nullptr) *memory_added = 0;
  if (total == 0) return 0;
  // The last total_lookahead frames are held back because audio still to come can change their
  // encoding; a final call takes them too. With 340 frames and a lookahead of 16, 324 are stable,
  // and if 300 were emitted, 24 are new.
  const int32_t stable =
      is_final ? total : static_cast<int32_t>(std::max<int64_t>(0, int64_t{total} - config.total_lookahead));
  const int32_t new_frames = stable - emitted;
  SOTTO_LOG_IF(log_ort_run, "streaming encode: stable_count=%d, new_frames=%d", stable, new_frames);
  // The difference can be negative. After a final call at 340 frames, 10 more frames with a
  // lookahead of 16 give 334 - 340 = -6, and the call waits for more audio.
  if (new_frames < 1) return 0;
  // With 300 frames emitted and a depth of 10, the window starts at 300 - 160 = 140. Early in a
  // stream it is clamped to 0. It runs to the last frame, held-back ones included, to give the new
  // frames their right context.
  const int32_t window_start =
      static_cast<int32_t>(std::max<int64_t>(0, int64_t{emitted} - kLeftContextPerLayer * config.depth));
  SOTTO_LOG_IF(log_ort_run, "streaming encode: window_start=%d, window_size=%d", window_start,
               total - window_start);

  // One lock spans both runs because encoded_scratch_, a member of the model, carries the
  // encoder's result to the adapter.
  std::lock_guard<std::mutex> lock(model_mutex);
  if (ort_api == nullptr || encoder_session == nullptr || adapter_session == nullptr) {
    SOTTO_LOG("ORT Error: %s", "encoder or adapter session is not loaded");
    return -1;
  }
  const size_t encoder_dim = nonnegative(config.encoder_dim);
  // run_encoder_window computes a raw pointer into features from these counts, so they must agree
  // with what the vector holds.
  if (state->features.size() < static_cast<size_t>(total) * encoder_dim) {
    SOTTO_LOG("State features hold %zu values, %zu expected", state->features.size(),
              static_cast<size_t>(total) * encoder_dim);
    return -1;
  }
  // The emitted counters move only after both steps succeed. If either fails, a later call
  // computes the same starting point and tries those frames again.
  if (const int32_t result = run_encoder_window(state, window_start, new_frames); result != 0) return result;
  if (const int32_t result = run_adapter(state, new_frames); result != 0) return result;
  SOTTO_LOG_IF(log_ort_run, "streaming encode: memory_len_after=%d", state->memory_len);
  // The decoder memory has grown, so cross-attention keys and values computed from the shorter
  // memory no longer match it.
  state->cross_kv_valid = false;
  state->encoder_frames_emitted = stable;
  // Must follow run_adapter, which feeds the old value as the position of the first new frame.
  state->memory_frames_emitted += new_frames;
  if (memory_added != nullptr) *memory_added = new_frames;
  return 0;
}

// Encodes the whole window again but keeps just the new frames, leaving them in encoded_scratch_
// for run_adapter. A failed run or a misaligned window gives 1, other failures -1.
int32_t SottoStreamingModel::run_encoder_window(SottoStreamingState* state, int32_t window_start,
                                                int32_t new_frames) {
  const char* fn = "encode";
  const int32_t total = state->total_features;
  const int32_t emitted = state->encoder_frames_emitted;
  const size_t encoder_dim = nonnegative(config.encoder_dim);
  const size_t window = static_cast<size_t>(total - window_start);
  const OrtValue* encoder_in = encoder_input_.wrap_floats(
      ort_api, memory_info, state->features.data() + static_cast<size_t>(window_start) * encoder_dim,
      window * encoder_dim, {1, static_cast<int64_t>(window), static_cast<int64_t>(encoder_dim)}, fn);
  if (encoder_in == nullptr) return -1;
  OrtValueList encoder_out(ort_api, 1);
  const char* features_name = kNames[streaming_tensors::kFeatures];
  const char* encoded_name = kNames[streaming_tensors::kEncoded];
  if (SOTTO_ORT_FAILED(ort_api,
                       ort_run(ort_api, encoder_session, &features_name, &encoder_in, 1, &encoded_name, 1,
                               encoder_out.data(), "encoder_session", log_ort_run),
                       fn)) {
    return 1;
  }
  OrtOutputView encoded;
  if (ort_inspect_output(ort_api, encoder_out[0], "encoded", kOrtFloat, &encoded, fn) != 0) return -1;
  // An output with fewer than two dimensions counts as zero frames and so ends in the misalignment
  // branch below.
  const int64_t frames = encoded.dims.size() >= 2 ? encoded.dims[1] : 0;
  // Turns the stream position into a position in the window. With 300 emitted and a start of 140
  // it is 160, so 24 new frames are outputs 160 to 183, and the last 16 of the 200 are dropped.
  const int32_t start_index = emitted - window_start;
  if (start_index < 0 || int64_t{start_index} + new_frames > frames) {
    SOTTO_LOG_AS(fn, "Encoder window misaligned: start_idx=%d, new_frames=%d, total=%d", start_index,
                 new_frames,
                 static_cast<int32_t>(std::clamp<int64_t>(frames, std::numeric_limits<int32_t>::min(),
                                                          std::numeric_limits<int32_t>::max())));
    return 1;
  }
  if (encoded.dims.size() != 3 || encoded.dims[2] != static_cast<int64_t>(encoder_dim)) {
    SOTTO_LOG_AS(fn, "Model output encoded has shape %s, expected [1, frames, %zu]",
                 ort_shape_text(encoded.dims).c_str(), encoder_dim);
    return -1;
  }
  const size_t new_values = static_cast<size_t>(new_frames) * encoder_dim;
  // The check reaches to the end of the slice, 184 frames in that example, because reading starts
  // at an offset.
  if (!ort_output_covers(encoded, (static_cast<size_t>(start_index) + new_frames) * encoder_dim, "encoded",
                         fn))
    return -1;
  const float* src = encoded.as<float>() + static_cast<size_t>(start_index) * encoder_dim;
  // The view refers to an output held by the local encoder_out, so the slice is copied to outlast
  // this method.
  encoded_scratch_.assign(src, src + new_values);
  return 0;
}

// Expects encoded_scratch_ to hold exactly new_frames * encoder_dim values from
// run_encoder_window, and appends the adapter's result to the decoder memory.
int32_t SottoStreamingModel::run_adapter(SottoStreamingState* state, int32_t new_frames) {
  const char* fn = "encode";
  const size_t encoder_dim = nonnegative(config.encoder_dim);
  const size_t decoder_dim = nonnegative(config.decoder_dim);
  // Starts as nulls so that the single test of adapter_in[1] below also catches a failure to wrap
  // the first input.
  const OrtValue* adapter_in[2] = {};
  adapter_in[0] =
      adapter_inputs_[0].wrap_floats(ort_api, memory_info, encoded_scratch_.data(), encoded_scratch_.size(),
                                     {1, new_frames, static_cast<int64_t>(encoder_dim)}, fn);
  if (adapter_in[0] != nullptr) {
    // The position offset is the number of frames passed on earlier: after 300 frames, the first
    // new one is at position 300.
    adapter_in[1] =
        adapter_inputs_[1].wrap_int64s(ort_api, memory_info, &state->memory_frames_emitted, 1, {1}, fn);
  }
  if (adapter_in[1] == nullptr) return -1;
  const char* adapter_inputs[] = {kNames[streaming_tensors::kEncoded], kNames[streaming_tensors::kPosOffset]};
  const char* memory_name = "memory";
  OrtValueList adapter_out(ort_api, 1);
  if (SOTTO_ORT_FAILED(ort_api,
                       ort_run(ort_api, adapter_session, adapter_inputs, adapter_in, 2, &memory_name, 1,
                               adapter_out.data(), "adapter_session", log_ort_run),
                       fn)) {
    return 1;
  }
  OrtOutputView memory;
  if (ort_inspect_output(ort_api, adapter_out[0], "memory", kOrtFloat, &memory, fn) != 0) return -1;
  const size_t memory_values = static_cast<size_t>(new_frames) * decoder_dim;
  if (!ort_output_covers(memory, memory_values, "memory", fn)) return -1;
  // The sum is taken in 64 bits because memory_len is a 32-bit count and could wrap.
  if (int64_t{state->memory_len} + new_frames > std::numeric_limits<int32_t>::max()) {
    SOTTO_LOG_AS(fn, "Decoder memory would exceed %d frames", std::numeric_limits<int32_t>::max());
    return -1;
  }
  // Comes after the last check, so a failed call never leaves part of a batch in memory. memory
  // grows by floats, memory_len by frames.
  state->memory.insert(state->memory.end(), memory.as<float>(), memory.as<float>() + memory_values);
  state->memory_len += new_frames;
  return 0;
}
