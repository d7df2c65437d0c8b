// SottoModel::compute_word_timestamps: the words of the last transcription,
// timed from the decoder's cross-attention or from the alignment model.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/ort-values.h"
#include "core/ort-utils/sotto-ort-allocator.h"
#include "core/sotto-model.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/transcript-output.h"
#include "core/word-alignment.h"

namespace {

// Every line is logged under the public operation.
constexpr const char* kComputeWordTimestamps = "compute_word_timestamps";

// The first `per_output` floats of every output after the first (one
// attention map each), one after the other in `maps`. 0, or -1 after logging
// an output that is not float or holds fewer.
int32_t gather_alignment_maps(const OrtApi* api, const OrtValueList& outputs, const OrtNameList& output_names,
                              size_t per_output, std::vector<float>& maps) {
  const char* fn = kComputeWordTimestamps;
  // The subtraction is unsigned and would wrap for an empty list; the caller has already returned
  // when there are fewer than two outputs.
  maps.reserve(per_output * (outputs.size() - 1));
  for (size_t o = 1; o < outputs.size(); ++o) {
    OrtValue* value = outputs[o];
    if (ort_get_value_type(api, value) != kOrtFloat) {
      fprintf(stderr, "Tensor data type is not float\n");
      return -1;
    }
    const std::vector<int64_t> value_shape = ort_get_value_shape(api, value);
    // A longer output is accepted and cut, a shorter one refused, so the copy below stays inside
    // the tensor.
    if (ort_element_count(value_shape, 0, value_shape.size()) < per_output) {
      SOTTO_LOG_AS(fn, "Error: alignment output %s has an unusable shape", output_names[o]);
      return -1;
    }
    const float* data = nullptr;
    if (SOTTO_ORT_FAILED(api, ort_float_data(api, value, &data), fn)) return -1;
    // Appending in output order puts output o at offset (o - 1) * per_output: with 4000 floats per
    // map, output 3 starts at 8000.
    maps.insert(maps.end(), data, data + per_output);
  }
  return 0;
}

}  // namespace

// Chooses between two sources of attention maps. Collected cross-attention wins whenever there is
// any, and the alignment model is tried only when there is none. Both paths end in align_words
// with the same argument order: layers, heads, rows, frames.
int32_t SottoModel::compute_word_timestamps(float duration_seconds, std::vector<TranscriberWord>& words) {
  words.clear();
  if (last_tokens.size() < 2) return 1;
  if (tokenizer == nullptr) return 1;

  std::vector<int32_t> ids;
  ids.reserve(last_tokens.size());
  for (int64_t token : last_tokens) {
    // An id outside the int32 range becomes -1 instead of being narrowed: 4294967298 would
    // otherwise turn into 2, which is kEndToken.
    ids.push_back(token >= 0 && token <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(token)
                                                                             : -1);
  }

  if (!cross_attention.empty() && cross_attention_count >= 1) {
    // The count covers the heads x frames blocks of all layers together, so 60 blocks from 6
    // layers make 10 rows. The division drops an incomplete last row.
    const int32_t rows = num_layers > 0 ? cross_attention_count / num_layers : 0;
    const int32_t heads = cross_attention_heads;
    const int32_t frames = cross_attention_frames;
    if (rows >= 1 && num_layers >= 1 && heads >= 1 && frames >= 1) {
      const size_t block = static_cast<size_t>(heads) * static_cast<size_t>(frames);
      // The buffer must hold every block about to be read: 10 rows, 6 layers, 8 heads and 50
      // frames need 24000 floats. If it is shorter, words stays empty.
      if (cross_attention.size() >= static_cast<size_t>(rows) * static_cast<size_t>(num_layers) * block) {
        const std::vector<float> maps =
            attention_by_layer(cross_attention.data(), num_layers, heads, rows, frames);
        // The duration divided by the frames is the length of one frame: 10 seconds over 500
        // frames gives 0.02 seconds.
        words = align_words(maps.data(), num_layers, heads, rows, frames, ids,
                            duration_seconds / static_cast<float>(frames), *tokenizer);
      }
    }
    // The maps serve one call. A second call without a new transcription finds them gone and goes
    // on to the alignment model.
    cross_attention.clear();
    cross_attention_count = 0;
    return 0;
  }
  return align_with_alignment_model(duration_seconds, ids, words);
}

// Runs the alignment session over the last tokens and the kept encoder output, then times the
// words from its attention maps. Without an alignment model or a kept encoder output it returns 1
// before anything is created.
int32_t SottoModel::align_with_alignment_model(float duration_seconds, const std::vector<int32_t>& ids,
                                               std::vector<TranscriberWord>& words) {
  const char* fn = kComputeWordTimestamps;
  if (alignment_session == nullptr || last_hidden_state.empty()) return 1;
  if (name_allocator == nullptr || memory_info == nullptr) return -1;

  const std::vector<int64_t> ids_shape{1, static_cast<int64_t>(last_tokens.size())};
  const std::vector<int64_t> hidden_shape{1, last_hidden_frames, last_hidden_dim};
  // The shape is what tells the runtime how far to read, so it must match the buffer exactly: 100
  // frames of 288 values need 28800 floats.
  if (static_cast<uint64_t>(last_hidden_frames) * static_cast<uint64_t>(last_hidden_dim) !=
      last_hidden_state.size()) {
    return 1;
  }
  OrtValue* raw = nullptr;
  // The tensor wraps last_tokens without copying it, as the next one wraps last_hidden_state, so
  // neither vector may change before the run is over.
  OrtStatus* status = api->CreateTensorWithDataAsOrtValue(
      memory_info, last_tokens.data(), last_tokens.size() * sizeof(int64_t), ids_shape.data(),
      ids_shape.size(), kOrtInt64, &raw);
  OrtValuePtr ids_value = ort_own_value(api, raw);
  if (SOTTO_ORT_FAILED(api, status, fn)) return -1;
  // Cleared so that a failure of the second call cannot hand the first tensor to a second owner.
  raw = nullptr;
  status = api->CreateTensorWithDataAsOrtValue(memory_info, last_hidden_state.data(),
                                               last_hidden_state.size() * sizeof(float), hidden_shape.data(),
                                               hidden_shape.size(), kOrtFloat, &raw);
  OrtValuePtr hidden_value = ort_own_value(api, raw);
  if (SOTTO_ORT_FAILED(api, status, fn)) return -1;

  OrtNameList output_names(name_allocator.get());
  if (SOTTO_ORT_FAILED(api, output_names.read(api, alignment_session, false), fn)) return -1;
  const char* input_names[2] = {"input_ids", "encoder_hidden_states"};
  const OrtValue* inputs[2] = {ids_value.get(), hidden_value.get()};
  OrtValueList outputs(api, output_names.size());
  status = ort_run(api, alignment_session, input_names, inputs, 2, output_names.data(), output_names.size(),
                   outputs.data(), "alignment_session", log_ort_run);
  // Releasing the wrappers leaves the model's own vectors in place.
  ids_value.reset();
  hidden_value.reset();
  if (SOTTO_ORT_FAILED(api, status, fn)) return 1;
  if (outputs.size() < 2) return 1;

  // One map per output after the first: layers x heads x rows x frames.
  const std::vector<int64_t> shape = ort_get_value_shape(api, outputs[1]);
  // The dimensions are cast to int32_t further down, and a negative one would become a huge
  // element count.
  const auto usable_dim = [](int64_t d) { return d >= 0 && d <= std::numeric_limits<int32_t>::max(); };
  if (shape.size() < 4 || !usable_dim(shape[1]) || !usable_dim(shape[2]) || !usable_dim(shape[3])) {
    SOTTO_LOG_AS(fn, "Error: alignment output %s has an unusable shape", output_names[1]);
    return -1;
  }
  // Maps without heads, rows or frames time no word.
  if (shape[1] == 0 || shape[2] == 0 || shape[3] == 0) return 0;
  // Dimensions 1 to 3 multiplied: a shape of 1 x 8 x 10 x 50 gives 4000 floats per output.
  const size_t per_output = static_cast<size_t>(ort_element_count(shape, 1, 4));
  std::vector<float> maps;
  if (gather_alignment_maps(api, outputs, output_names, per_output, maps) != 0) return -1;
  // The layer count comes from the outputs of this model, not from num_layers. Output 0 is not a
  // map.
  const int32_t layers = static_cast<int32_t>(outputs.size() - 1);
  const int32_t heads = static_cast<int32_t>(shape[1]);
  const int32_t rows = static_cast<int32_t>(shape[2]);
  const int32_t frames = static_cast<int32_t>(shape[3]);
  words = align_words(maps.data(), layers, heads, rows, frames, ids,
                      duration_seconds / static_cast<float>(frames), *tokenizer);
  return 0;
}
