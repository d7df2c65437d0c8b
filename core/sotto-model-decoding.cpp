// SottoModel::transcribe: the encoder over one segment, then greedy decoding
// through the merged decoder, one token per run, the caches of each run fed
// to the next.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/ort-values.h"
#include "core/ort-utils/sotto-ort-allocator.h"
#include "core/ort-utils/sotto-tensor-view.h"
#include "core/sotto-model.h"
#include "core/sotto-utils/debug-utils.h"

namespace {

// Every line of a transcription is logged under the public operation.
constexpr const char* kTranscribe = "transcribe";
constexpr float kSampleRate = 16000.0f;

// Samples x tokens per second, rounded up; 0 (no decoder run) for a product
// that is not a positive finite number, saturated at the int32 maximum.
int32_t token_budget(uint64_t sample_count, float max_tokens_per_second) {
  const float product = static_cast<float>(sample_count) / kSampleRate * max_tokens_per_second;
  if (!std::isfinite(product) || product <= 0.0f) return 0;
  const float budget = std::ceil(product);
  if (budget >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(budget);
}

std::vector<std::string> cache_suffixes(int32_t num_layers) {
  std::vector<std::string> suffixes;
  suffixes.reserve(static_cast<size_t>(num_layers) * 4);
  for (int32_t i = 0; i < num_layers; ++i) {
    for (const char* part : {"decoder", "encoder"}) {
      for (const char* kind : {"key", "value"}) {
        suffixes.push_back(std::to_string(i) + "." + part + "." + kind);
      }
    }
  }
  return suffixes;
}

}  // namespace

// The encoder's output and the attention mask (all ones over the samples),
// shared by the encoder's second input and the decoder's
// "encoder_attention_mask".
struct SottoModel::EncoderRun {
  OrtValuePtr output;
  std::unique_ptr<SottoTensorView> mask;
  OrtValuePtr mask_value;
};

// The decoder loop of one transcription: the decoder's names, its fixed
// inputs, the caches and the attention collected from its outputs.
struct SottoModel::DecoderRun {
  explicit DecoderRun(SottoModel& model)
      : model(model),
        api(model.api),
        inputs(model.name_allocator.get()),
        outputs(model.name_allocator.get()) {}

  // Names, fixed inputs and zero caches. 0, 1 (a decoder of another
  // architecture, or with inputs this loop cannot fill) or -1.
  int32_t prepare();
  // One decoder run for `step`, fed with the encoder's output; appends the
  // picked token. 0 (carry on), 1 or -1.
  int32_t step(int32_t step, const EncoderRun& encoder, std::vector<int64_t>& tokens);
  // Appends the step's "cross_attentions." outputs to `attention`.
  void collect_attention(int32_t step, OrtValueList& values);

  // A view and a value over it that every step reuses (the runtime does not
  // write its inputs); the value is null when the view could not be made.
  std::pair<SottoTensorView*, OrtValuePtr> make_fixed(const std::vector<int64_t>& shape, uint32_t dtype,
                                                      const void* data, const char* label) {
    fixed_tensors.push_back(std::make_unique<SottoTensorView>(shape, dtype, data, label));
    SottoTensorView* view = fixed_tensors.back().get();
    if (!view->valid()) return {view, ort_own_value(api, nullptr)};
    return {view, ort_own_value(api, view->create_ort_value(api, model.memory_info))};
  }

  SottoModel& model;
  const OrtApi* api;
  OrtNameList inputs;
  OrtNameList outputs;
  std::map<std::string, size_t> input_index;
  std::map<std::string, size_t> output_index;

  // Declared before every value over them, so that the values go first.
  std::vector<std::unique_ptr<SottoTensorView>> fixed_tensors;
  int64_t start_token = kStartToken;
  uint8_t false_flag = 0;
  uint8_t true_flag = 1;
  std::pair<SottoTensorView*, OrtValuePtr> input_ids;
  std::pair<SottoTensorView*, OrtValuePtr> cache_off;
  std::pair<SottoTensorView*, OrtValuePtr> cache_on;

  // Cache table: name -> value, ordered by name. The zero caches of step 0
  // are views; later entries are the decoder's own "present." outputs.
  // Each cache in suffix order, linked to its table entry and to the decoder
  // output ("present." + suffix) that replaces it after a run; worked out
  // once so that the steps do no name building.
  struct CacheLink {
    OrtValuePtr* entry;
    std::string present;
    size_t present_index;  // SIZE_MAX when the decoder lacks the output
    bool self_attention;   // "decoder" caches grow every step
  };
  std::map<std::string, OrtValuePtr> cache;
  std::vector<CacheLink> cache_links;

  std::vector<float> attention;
  int32_t attention_heads = 0;
  int32_t attention_frames = 0;
  int32_t attention_count = 0;
  bool collect = false;
  std::vector<std::string> attention_names;
};

int32_t SottoModel::transcribe(const float* audio, uint64_t sample_count, const char** out_text) {
  if (out_text != nullptr) *out_text = nullptr;
  // Word timing reads only what this call leaves behind.
  last_tokens.clear();
  cross_attention.clear();
  cross_attention_heads = 0;
  cross_attention_frames = 0;
  cross_attention_count = 0;
  last_hidden_state.clear();
  last_hidden_frames = 0;
  last_hidden_dim = 0;

  if (audio == nullptr || sample_count == 0) {
    SOTTO_LOG("Audio data is nullptr or empty");
    return 1;
  }
  if (api == nullptr || encoder_session == nullptr || decoder_session == nullptr || tokenizer == nullptr ||
      name_allocator == nullptr) {
    SOTTO_LOG("Error: %s is nullptr", encoder_session == nullptr   ? "encoder_session"
                                      : decoder_session == nullptr ? "decoder_session"
                                                                   : "tokenizer");
    return -1;
  }

  EncoderRun encoder;
  if (const int32_t result = run_encoder(audio, sample_count, encoder); result != 0) return result;
  if (alignment_session != nullptr) keep_hidden_state(encoder.output.get());

  DecoderRun decoder(*this);
  if (const int32_t result = decoder.prepare(); result != 0) return result;
  std::vector<int64_t> tokens{kStartToken};
  const int32_t budget = token_budget(sample_count, max_tokens_per_second);
  for (int32_t step = 0; step < budget; ++step) {
    if (const int32_t result = decoder.step(step, encoder, tokens); result != 0) return result;
    if (tokens.back() == kEndToken) break;
    decoder.input_ids.first->data_as<int64_t>()[0] = tokens.back();
  }

  if (decoder.attention_count > 0 || alignment_session != nullptr) last_tokens = tokens;
  if (decoder.attention_count > 0) {
    cross_attention = std::move(decoder.attention);
    cross_attention_heads = decoder.attention_heads;
    cross_attention_frames = decoder.attention_frames;
    cross_attention_count = decoder.attention_count;
  }
  decode_text(tokens);
  if (out_text != nullptr) *out_text = last_text.c_str();
  return 0;
}

int32_t SottoModel::run_encoder(const float* audio, uint64_t sample_count, EncoderRun& run) {
  OrtNameList input_names(name_allocator.get());
  OrtNameList output_names(name_allocator.get());
  OrtStatus* status = input_names.read(api, encoder_session, true);
  if (status == nullptr) status = output_names.read(api, encoder_session, false);
  if (SOTTO_ORT_FAILED(api, status, kTranscribe)) return -1;
  if (input_names.size() == 0 || output_names.size() == 0 ||
      !check_encoder_input(api, encoder_session, kTranscribe)) {
    SOTTO_LOG_AS(kTranscribe, "Error: the encoder's inputs or outputs are not usable");
    return -1;
  }

  std::vector<int64_t> audio_shape = ort_get_input_shape(api, encoder_session, 0);
  audio_shape[0] = 1;
  audio_shape[1] = static_cast<int64_t>(sample_count);
  for (size_t d = 2; d < audio_shape.size(); ++d) audio_shape[d] = 1;
  SottoTensorView audio_tensor(audio_shape, SOTTO_TENSOR_FLOAT32, audio, "encoder_input_tensor");
  if (input_names.size() >= 2) {
    run.mask = std::make_unique<SottoTensorView>(std::vector<int64_t>{1, static_cast<int64_t>(sample_count)},
                                                 SOTTO_TENSOR_INT64, nullptr, "encoder_attention_mask");
    if (run.mask->valid()) {
      int64_t* ones = run.mask->data_as<int64_t>();
      std::fill(ones, ones + sample_count, int64_t{1});
    }
  }
  if (!audio_tensor.valid() || (run.mask && !run.mask->valid())) return -1;

  OrtValuePtr audio_value = ort_own_value(api, audio_tensor.create_ort_value(api, memory_info));
  if (run.mask) run.mask_value = ort_own_value(api, run.mask->create_ort_value(api, memory_info));
  if (!audio_value || (run.mask && !run.mask_value)) return -1;
  const OrtValue* inputs[2] = {audio_value.get(), run.mask_value.get()};
  const size_t input_count = run.mask ? 2 : 1;

  OrtValueList outputs(api, output_names.size());
  status = ort_run(api, encoder_session, input_names.data(), inputs, input_count, output_names.data(),
                   output_names.size(), outputs.data(), "encoder_session", log_ort_run);
  if (SOTTO_ORT_FAILED(api, status, kTranscribe)) return -1;
  run.output = outputs.take(0);
  return 0;
}

void SottoModel::keep_hidden_state(OrtValue* hidden) {
  const std::vector<int64_t> shape = ort_get_value_shape(api, hidden);
  if (ort_get_value_type(api, hidden) != kOrtFloat) {
    fprintf(stderr, "Tensor data type is not float\n");
  } else if (shape.size() >= 3 && shape[1] >= 0 && shape[2] >= 0) {
    const float* data = nullptr;
    if (!SOTTO_ORT_FAILED(api, ort_float_data(api, hidden, &data), kTranscribe)) {
      last_hidden_frames = static_cast<int32_t>(shape[1]);
      last_hidden_dim = static_cast<int32_t>(shape[2]);
      last_hidden_state.assign(data, data + ort_element_count(shape, 1, 3));
    }
  }
}

void SottoModel::decode_text(const std::vector<int64_t>& tokens) {
  // Ids the vocabulary cannot decode (past its end, or empty placeholders)
  // add no text.
  std::vector<int64_t> decodable;
  decodable.reserve(tokens.size());
  for (int64_t token : tokens) {
    if (token >= 0 && static_cast<uint64_t>(token) < tokenizer->tokens.size() &&
        !tokenizer->tokens[static_cast<size_t>(token)].empty()) {
      decodable.push_back(token);
    }
  }
  last_text = tokenizer->tokens_to_text(decodable, true);
}

int32_t SottoModel::DecoderRun::prepare() {
  size_t input_count = 0;
  if (SOTTO_ORT_FAILED(api, api->SessionGetInputCount(model.decoder_session, &input_count), kTranscribe))
    return -1;
  const size_t cache_count = 4 * static_cast<size_t>(model.num_layers);
  if (input_count != cache_count + 3 && input_count != cache_count + 4) {
    SOTTO_LOG_AS(kTranscribe,
                 "Expected decoder input count to be %zu or %zu, but got %zu. This often indicates you're "
                 "specifying the "
                 "wrong model architecture (for example tiny instead of base).\n",
                 cache_count + 3, cache_count + 4, input_count);
    return 1;
  }
  OrtStatus* status = inputs.read(api, model.decoder_session, true);
  if (status == nullptr) status = outputs.read(api, model.decoder_session, false);
  if (SOTTO_ORT_FAILED(api, status, kTranscribe)) return -1;
  if (outputs.size() == 0) {
    SOTTO_LOG_AS(kTranscribe, "Error: the decoder has no outputs");
    return -1;
  }
  input_index = inputs.index();
  output_index = outputs.index();

  input_ids = make_fixed({1, 1}, SOTTO_TENSOR_INT64, &start_token, "input_ids");
  cache_off = make_fixed({1}, SOTTO_TENSOR_BOOL, &false_flag, "use_cache_branch");
  cache_on = make_fixed({1}, SOTTO_TENSOR_BOOL, &true_flag, "use_cache_branch");
  if (!input_ids.second || !cache_off.second || !cache_on.second) return -1;

  const std::vector<int64_t> cache_shape{1, model.num_kv_heads, 1, model.head_dim};
  for (const std::string& suffix : cache_suffixes(model.num_layers)) {
    const std::string name = "past_key_values." + suffix;
    auto zero = make_fixed(cache_shape, SOTTO_TENSOR_FLOAT32, nullptr, name.c_str());
    if (!zero.second) return -1;
    OrtValuePtr& entry = cache[name];
    entry = std::move(zero.second);
    std::string present = "present." + suffix;
    const auto it = output_index.find(present);
    const size_t present_index = it == output_index.end() ? SIZE_MAX : it->second;
    cache_links.push_back(
        {&entry, std::move(present), present_index, suffix.find("decoder") != std::string::npos});
  }

  collect = model.alignment_session == nullptr;
  if (collect) {
    for (int32_t i = 0; i < model.num_layers; ++i)
      attention_names.push_back("cross_attentions." + std::to_string(i));
  }
  return 0;
}

int32_t SottoModel::DecoderRun::step(int32_t step, const EncoderRun& encoder, std::vector<int64_t>& tokens) {
  const size_t input_count = inputs.size();
  std::vector<const OrtValue*> slots(input_count, nullptr);
  auto fill = [&](const char* name, const OrtValue* value) {
    auto it = input_index.find(name);
    if (it != input_index.end()) slots[it->second] = value;
  };
  fill("input_ids", input_ids.second.get());
  fill("encoder_hidden_states", encoder.output.get());
  if (encoder.mask_value) fill("encoder_attention_mask", encoder.mask_value.get());
  fill("use_cache_branch", step == 0 ? cache_off.second.get() : cache_on.second.get());
  for (const auto& entry : cache) {
    auto it = input_index.find(entry.first);
    if (it == input_index.end()) {
      SOTTO_LOG_AS(
          kTranscribe,
          "Error: decoder_input_name_to_index.find(key) != decoder_input_name_to_index.end() is false");
      return -1;
    }
    if (slots[it->second] != nullptr) {
      SOTTO_LOG_AS(kTranscribe, "Decoder input data for key %s is not nullptr\n", entry.first.c_str());
      return 1;
    }
    slots[it->second] = entry.second.get();
  }
  for (size_t i = 0; i < input_count; ++i) {
    if (slots[i] == nullptr) {
      SOTTO_LOG_AS(kTranscribe, "Decoder input %s is nullptr\n", inputs[i]);
      return 1;
    }
  }

  OrtValueList values(api, outputs.size());
  OrtStatus* status =
      ort_run(api, model.decoder_session, inputs.data(), slots.data(), input_count, outputs.data(),
              outputs.size(), values.data(), "decoder_session", model.log_ort_run);
  if (SOTTO_ORT_FAILED(api, status, kTranscribe)) return -1;

  const SottoTensorView logits(api, values[0], "logits_tensor");

  for (const CacheLink& link : cache_links) {
    if (step > 0 && !link.self_attention) continue;
    if (link.present_index == SIZE_MAX || values[link.present_index] == nullptr) {
      SOTTO_LOG_AS(kTranscribe, "Error: decoder output %s is missing", link.present.c_str());
      return -1;
    }
    *link.entry = values.take(link.present_index);
  }
  if (collect) collect_attention(step, values);

  tokens.push_back(static_cast<int64_t>(logits.argmax()));
  return 0;
}

void SottoModel::DecoderRun::collect_attention(int32_t step, OrtValueList& values) {
  for (const std::string& name : attention_names) {
    auto it = output_index.find(name);
    if (it == output_index.end()) continue;
    OrtValue* map = values[it->second];
    if (ort_get_value_type(api, map) != kOrtFloat) {
      fprintf(stderr, "Tensor data type is not float\n");
      continue;
    }
    const std::vector<int64_t> shape = ort_get_value_shape(api, map);
    if (shape.size() < 4) continue;
    const uint64_t count = ort_element_count(shape, 1, 4);
    if (count > 0) {
      const float* data = nullptr;
      if (SOTTO_ORT_FAILED(api, ort_float_data(api, map, &data), kTranscribe)) continue;
      attention.insert(attention.end(), data, data + count);
    }
    if (step == 0) {
      attention_heads = static_cast<int32_t>(shape[1]);
      attention_frames = static_cast<int32_t>(shape[3]);
    }
    ++attention_count;
  }
}
