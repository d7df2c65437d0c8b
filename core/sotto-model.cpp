#include "core/sotto-model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/sotto-ort-allocator.h"
#include "core/ort-utils/sotto-tensor-view.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/sotto-utils/string-utils.h"
#include "core/transcript-output.h"
#include "core/word-alignment.h"

namespace {

constexpr int kOrtApiVersion = 23;
constexpr float kSampleRate = 16000.0f;
constexpr char kSpaceMarker[] = "\xE2\x96\x81";
constexpr int32_t kOnnxFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;

struct ArchitectureRow {
  int32_t num_layers;
  int32_t num_kv_heads;
  int32_t head_dim;
  int32_t model_dim;
};

constexpr ArchitectureRow kArchitectures[] = {
    {6, 8, 36, 288},  // SOTTO_MODEL_ARCH_TINY
    {8, 8, 52, 416},  // SOTTO_MODEL_ARCH_BASE
};

int32_t set_model_options_from_arch(SottoModel& model, int32_t arch) {
  if (arch != SOTTO_MODEL_ARCH_TINY && arch != SOTTO_MODEL_ARCH_BASE) {
    SOTTO_LOG(
        "Invalid model architecture: %d, must be SOTTO_MODEL_ARCH_TINY (0) or SOTTO_MODEL_ARCH_BASE (1)\n",
        arch);
    return 1;
  }
  const ArchitectureRow& row = kArchitectures[arch];
  model.num_layers = row.num_layers;
  model.num_kv_heads = row.num_kv_heads;
  model.head_dim = row.head_dim;
  model.model_dim = row.model_dim;
  return 0;
}

struct ValueDeleter {
  void operator()(OrtValue* value) const {
    if (value != nullptr) OrtGetApiBase()->GetApi(kOrtApiVersion)->ReleaseValue(value);
  }
};
using ValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// Output slots of one run, released together.
struct OutputValues {
  std::vector<OrtValue*> values;
  explicit OutputValues(size_t count) : values(count, nullptr) {}
  ~OutputValues() {
    for (OrtValue* value : values) ValueDeleter()(value);
  }
  OutputValues(const OutputValues&) = delete;
  OutputValues& operator=(const OutputValues&) = delete;
  // Hands slot `index` over to the caller.
  ValuePtr take(size_t index) {
    ValuePtr taken(values[index]);
    values[index] = nullptr;
    return taken;
  }
};

// Input or output names of a session, allocated from (and returned to) the
// model's name allocator.
class SessionNames {
 public:
  explicit SessionNames(SottoOrtAllocator* allocator) : allocator_(allocator) {}
  ~SessionNames() {
    for (char* name : names_) allocator_->Free(allocator_, name);
  }
  SessionNames(const SessionNames&) = delete;
  SessionNames& operator=(const SessionNames&) = delete;

  OrtStatus* read(const OrtApi* api, const OrtSession* session, bool inputs) {
    size_t count = 0;
    OrtStatus* status =
        inputs ? api->SessionGetInputCount(session, &count) : api->SessionGetOutputCount(session, &count);
    if (status != nullptr) return status;
    names_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      status = inputs ? api->SessionGetInputName(session, i, allocator_, &name)
                      : api->SessionGetOutputName(session, i, allocator_, &name);
      if (status != nullptr) return status;
      names_.push_back(name);
    }
    return nullptr;
  }

  size_t size() const { return names_.size(); }
  const char* operator[](size_t i) const { return names_[i]; }
  const char* const* data() const { return names_.data(); }
  std::map<std::string, size_t> index() const { return name_to_index(names_.data(), names_.size()); }

 private:
  SottoOrtAllocator* allocator_;
  std::vector<char*> names_;
};

void release_session(const OrtApi* api, OrtSession*& session, SottoModelMapping& mapping) {
  if (session != nullptr) api->ReleaseSession(session);
  session = nullptr;
  ort_unmap_model(mapping.address, mapping.length);
  mapping = SottoModelMapping();
}

// Logs one library log line under `function` (the public operation that
// failed), not under the helper that noticed it.
#define SOTTO_LOG_AS(function, ...) \
  sotto_log_message(_sotto_filename_without_path(__FILE__), __LINE__, function, __VA_ARGS__)

// The encoder's first input must be a float tensor of rank 2 or more whose
// dimensions after the second are 1 (or free): the samples fill dimensions 0
// and 1. Failures are logged under `function`.
bool check_encoder_input(const OrtApi* api, const OrtSession* session, const char* function) {
  size_t count = 0;
  OrtStatus* status = api->SessionGetInputCount(session, &count);
  if (status != nullptr) {
    SOTTO_LOG_AS(function, "ORT Error: %s", api->GetErrorMessage(status));
    api->ReleaseStatus(status);
    return false;
  }
  if (count == 0) {
    SOTTO_LOG_AS(function, "Error: the encoder has no inputs");
    return false;
  }
  const int32_t type = ort_get_input_type(api, session, 0);
  if (type != kOnnxFloat) {
    SOTTO_LOG_AS(function, "Error: encoder input 0 has element type %d, expected float (%d)", type,
                 kOnnxFloat);
    return false;
  }
  const std::vector<int64_t> shape = ort_get_input_shape(api, session, 0);
  if (shape.size() < 2) {
    SOTTO_LOG_AS(function, "Error: encoder input 0 has %zu dimensions, expected at least 2", shape.size());
    return false;
  }
  for (size_t d = 2; d < shape.size(); ++d) {
    if (shape[d] != 1 && shape[d] >= 0) {
      SOTTO_LOG_AS(function, "Error: encoder input 0 has size %lld in dimension %zu, expected 1",
                   static_cast<long long>(shape[d]), d);
      return false;
    }
  }
  return true;
}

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

// The float data of a value; the caller logs a failure.
OrtStatus* float_data(const OrtApi* api, OrtValue* value, const float** data) {
  void* raw = nullptr;
  OrtStatus* status = api->GetTensorMutableData(value, &raw);
  *data = status == nullptr ? static_cast<const float*>(raw) : nullptr;
  return status;
}

uint64_t product(const std::vector<int64_t>& shape, size_t from, size_t to) {
  uint64_t count = 1;
  for (size_t d = from; d < to && d < shape.size(); ++d)
    count *= static_cast<uint64_t>(shape[d] < 0 ? 0 : shape[d]);
  return count;
}

}  // namespace

SottoModel::SottoModel(bool log_ort_run_flag, float tokens_per_second,
                       const std::vector<std::string>& ort_providers, const std::string& coreml_cache_dir) {
  max_tokens_per_second = tokens_per_second;
  log_ort_run = log_ort_run_flag;
  api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  if (api == nullptr) {
    SOTTO_LOG("ORT Error: %s", "ONNX Runtime API version 23 is not available");
    return;
  }
  SOTTO_LOG_ORT_STATUS(api, ort_create_shared_env(api, ORT_LOGGING_LEVEL_WARNING, "SottoModel", &env));
  SOTTO_LOG_ORT_STATUS(api, api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory_info));
  allocator = std::make_unique<SottoOrtAllocator>(memory_info);
  name_allocator = std::make_unique<SottoOrtAllocator>(memory_info);
  session_options = ort_create_model_session_options(api, ort_providers, coreml_cache_dir);
}

SottoModel::~SottoModel() {
  if (api == nullptr) return;
  release_session(api, encoder_session, encoder_mapping);
  release_session(api, decoder_session, decoder_mapping);
  release_session(api, alignment_session, alignment_mapping);
  if (session_options != nullptr) api->ReleaseSessionOptions(session_options);
  tokenizer.reset();
  allocator.reset();
  name_allocator.reset();
  if (memory_info != nullptr) api->ReleaseMemoryInfo(memory_info);
  if (env != nullptr) api->ReleaseEnv(env);
}

namespace {

// Takes over a session just opened (result and session of the opening call)
// into `session`/`mapping`, releasing what they held only once the new
// session exists; on failure releases the new one and logs under `function`.
int32_t install_session(const OrtApi* api, int32_t result, OrtSession* opened,
                        SottoModelMapping opened_mapping, OrtSession*& session, SottoModelMapping& mapping,
                        const char* session_name, const char* function) {
  if (result != 0 || opened == nullptr) {
    release_session(api, opened, opened_mapping);
    if (result != 0) {
      SOTTO_LOG_AS(function, "Error: %d", result);
    } else {
      SOTTO_LOG_AS(function, "Error: %s is nullptr", session_name);
    }
    return -1;
  }
  release_session(api, session, mapping);
  session = opened;
  mapping = opened_mapping;
  return 0;
}

// Opens a session from a path (memory-mapped for ".ort" files).
int32_t open_from_path(SottoModel& model, const char* path, OrtSession*& session, SottoModelMapping& mapping,
                       const char* session_name, const char* function) {
  if (model.api == nullptr || model.env == nullptr || path == nullptr) {
    SOTTO_LOG_AS(function, "Error: %d", -1);
    return -1;
  }
  OrtSession* opened = nullptr;
  SottoModelMapping opened_mapping;
  const int32_t result = ort_session_from_path(model.api, model.env, model.session_options, path, &opened,
                                               &opened_mapping.address, &opened_mapping.length);
  return install_session(model.api, result, opened, opened_mapping, session, mapping, session_name, function);
}

// Opens a session over a caller's buffer, which the session reads in place.
int32_t open_from_memory(SottoModel& model, const void* data, uint64_t size, OrtSession*& session,
                         SottoModelMapping& mapping, const char* session_name, const char* function) {
  if (model.api == nullptr || model.env == nullptr) {
    SOTTO_LOG_AS(function, "Error: %d", -1);
    return -1;
  }
  OrtSession* opened = nullptr;
  const int32_t result = ort_session_from_memory(model.api, model.env, model.session_options, data,
                                                 static_cast<size_t>(size), &opened);
  return install_session(model.api, result, opened, SottoModelMapping(), session, mapping, session_name,
                         function);
}

}  // namespace

int32_t SottoModel::load(const char* encoder_path, const char* decoder_path, const char* tokenizer_path,
                         int32_t arch) {
  const int32_t arch_result = set_model_options_from_arch(*this, arch);
  if (arch_result != 0) {
    SOTTO_LOG("Error: %d", arch_result);
    return -1;
  }
  if (open_from_path(*this, encoder_path, encoder_session, encoder_mapping, "encoder_session", __func__) !=
      0) {
    return -1;
  }
  if (!check_encoder_input(api, encoder_session, __func__)) {
    release_session(api, encoder_session, encoder_mapping);
    return -1;
  }
  if (open_from_path(*this, decoder_path, decoder_session, decoder_mapping, "decoder_session", __func__) !=
      0) {
    return -1;
  }
  if (tokenizer_path == nullptr) throw std::invalid_argument("Tokenizer path is null");
  tokenizer = std::make_unique<BinTokenizer>(std::string(tokenizer_path), kSpaceMarker,
                                             BinTokenizerEncoding::kLongestMatch);
  return 0;
}

int32_t SottoModel::load_from_memory(const void* encoder_data, uint64_t encoder_size,
                                     const void* decoder_data, uint64_t decoder_size,
                                     const void* tokenizer_data, uint64_t tokenizer_size, int32_t arch) {
  const int32_t arch_result = set_model_options_from_arch(*this, arch);
  if (arch_result != 0) {
    SOTTO_LOG("Error: %d", arch_result);
    return -1;
  }
  if (open_from_memory(*this, encoder_data, encoder_size, encoder_session, encoder_mapping, "encoder_session",
                       __func__) != 0) {
    return -1;
  }
  if (!check_encoder_input(api, encoder_session, __func__)) {
    release_session(api, encoder_session, encoder_mapping);
    return -1;
  }
  if (open_from_memory(*this, decoder_data, decoder_size, decoder_session, decoder_mapping, "decoder_session",
                       __func__) != 0) {
    return -1;
  }
  tokenizer = std::make_unique<BinTokenizer>(static_cast<const uint8_t*>(tokenizer_data),
                                             static_cast<size_t>(tokenizer_size), kSpaceMarker,
                                             BinTokenizerEncoding::kLongestMatch);
  return 0;
}

int32_t SottoModel::replace_decoder_from_path(const char* path) {
  return open_from_path(*this, path, decoder_session, decoder_mapping, "decoder_session", __func__);
}

int32_t SottoModel::replace_decoder_from_memory(const void* data, uint64_t size) {
  return open_from_memory(*this, data, size, decoder_session, decoder_mapping, "decoder_session", __func__);
}

int32_t SottoModel::load_alignment_model(const char* path) {
  return open_from_path(*this, path, alignment_session, alignment_mapping, "alignment_session", __func__);
}

int32_t SottoModel::load_alignment_model_from_memory(const void* data, uint64_t size) {
  return open_from_memory(*this, data, size, alignment_session, alignment_mapping, "alignment_session",
                          __func__);
}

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

  // ---- Encoder ----
  ValuePtr encoder_output;
  // The attention mask (all ones over the samples), shared by the encoder's
  // second input and the decoder's "encoder_attention_mask".
  std::unique_ptr<SottoTensorView> mask;
  ValuePtr mask_value;
  {
    SessionNames input_names(name_allocator.get());
    SessionNames output_names(name_allocator.get());
    OrtStatus* status = input_names.read(api, encoder_session, true);
    if (status == nullptr) status = output_names.read(api, encoder_session, false);
    if (status != nullptr) {
      SOTTO_LOG_ORT_STATUS(api, status);
      return -1;
    }
    if (input_names.size() == 0 || output_names.size() == 0 ||
        !check_encoder_input(api, encoder_session, __func__)) {
      SOTTO_LOG("Error: the encoder's inputs or outputs are not usable");
      return -1;
    }

    std::vector<int64_t> audio_shape = ort_get_input_shape(api, encoder_session, 0);
    audio_shape[0] = 1;
    audio_shape[1] = static_cast<int64_t>(sample_count);
    for (size_t d = 2; d < audio_shape.size(); ++d) audio_shape[d] = 1;
    SottoTensorView audio_tensor(audio_shape, SOTTO_TENSOR_FLOAT32, audio, "encoder_input_tensor");
    if (input_names.size() >= 2) {
      mask = std::make_unique<SottoTensorView>(std::vector<int64_t>{1, static_cast<int64_t>(sample_count)},
                                               SOTTO_TENSOR_INT64, nullptr, "encoder_attention_mask");
      if (mask->valid()) {
        int64_t* ones = mask->data_as<int64_t>();
        std::fill(ones, ones + sample_count, int64_t{1});
      }
    }
    if (!audio_tensor.valid() || (mask && !mask->valid())) return -1;

    ValuePtr audio_value(audio_tensor.create_ort_value(api, memory_info));
    if (mask) mask_value.reset(mask->create_ort_value(api, memory_info));
    if (!audio_value || (mask && !mask_value)) return -1;
    const OrtValue* inputs[2] = {audio_value.get(), mask_value.get()};
    const size_t input_count = mask ? 2 : 1;

    OutputValues outputs(output_names.size());
    status = ort_run(api, encoder_session, input_names.data(), inputs, input_count, output_names.data(),
                     output_names.size(), outputs.values.data(), "encoder_session", log_ort_run);
    if (status != nullptr) {
      SOTTO_LOG_ORT_STATUS(api, status);
      return -1;
    }
    encoder_output = outputs.take(0);
  }

  if (alignment_session != nullptr) {
    const std::vector<int64_t> shape = ort_get_value_shape(api, encoder_output.get());
    if (ort_get_value_type(api, encoder_output.get()) != kOnnxFloat) {
      fprintf(stderr, "Tensor data type is not float\n");
    } else if (shape.size() >= 3 && shape[1] >= 0 && shape[2] >= 0) {
      const float* data = nullptr;
      OrtStatus* status = float_data(api, encoder_output.get(), &data);
      if (status != nullptr) {
        SOTTO_LOG_ORT_STATUS(api, status);
      } else {
        last_hidden_frames = static_cast<int32_t>(shape[1]);
        last_hidden_dim = static_cast<int32_t>(shape[2]);
        last_hidden_state.assign(data, data + product(shape, 1, 3));
      }
    }
  }

  // ---- Decoder setup ----
  SessionNames decoder_inputs(name_allocator.get());
  SessionNames decoder_outputs(name_allocator.get());
  {
    size_t input_count = 0;
    OrtStatus* status = api->SessionGetInputCount(decoder_session, &input_count);
    if (status != nullptr) {
      SOTTO_LOG_ORT_STATUS(api, status);
      return -1;
    }
    const size_t cache_count = 4 * static_cast<size_t>(num_layers);
    if (input_count != cache_count + 3 && input_count != cache_count + 4) {
      SOTTO_LOG(
          "Expected decoder input count to be %zu or %zu, but got %zu. This often indicates you're "
          "specifying the "
          "wrong model architecture (for example tiny instead of base).\n",
          cache_count + 3, cache_count + 4, input_count);
      return 1;
    }
    status = decoder_inputs.read(api, decoder_session, true);
    if (status == nullptr) status = decoder_outputs.read(api, decoder_session, false);
    if (status != nullptr) {
      SOTTO_LOG_ORT_STATUS(api, status);
      return -1;
    }
    if (decoder_outputs.size() == 0) {
      SOTTO_LOG("Error: the decoder has no outputs");
      return -1;
    }
  }
  const std::map<std::string, size_t> decoder_input_name_to_index = decoder_inputs.index();
  const std::map<std::string, size_t> decoder_output_name_to_index = decoder_outputs.index();

  // Fixed inputs: one value each, reused by every step (the runtime does not
  // write its inputs).
  std::vector<std::unique_ptr<SottoTensorView>> fixed_tensors;
  auto make_fixed = [&](const std::vector<int64_t>& shape, uint32_t dtype, const void* data,
                        const char* label) -> std::pair<SottoTensorView*, ValuePtr> {
    fixed_tensors.push_back(std::make_unique<SottoTensorView>(shape, dtype, data, label));
    SottoTensorView* view = fixed_tensors.back().get();
    if (!view->valid()) return {view, nullptr};
    return {view, ValuePtr(view->create_ort_value(api, memory_info))};
  };
  const int64_t start_token = kStartToken;
  auto input_ids = make_fixed({1, 1}, SOTTO_TENSOR_INT64, &start_token, "input_ids");
  const uint8_t false_flag = 0;
  const uint8_t true_flag = 1;
  auto cache_off = make_fixed({1}, SOTTO_TENSOR_BOOL, &false_flag, "use_cache_branch");
  auto cache_on = make_fixed({1}, SOTTO_TENSOR_BOOL, &true_flag, "use_cache_branch");
  if (!input_ids.second || !cache_off.second || !cache_on.second) {
    return -1;
  }

  // Cache table: name -> value, ordered by name. The zero caches of step 0
  // are views; later entries are the decoder's own "present." outputs.
  // Each cache in suffix order, linked to its table entry and to the decoder
  // output ("present." + suffix) that replaces it after a run; worked out
  // once so that the steps do no name building.
  struct CacheLink {
    ValuePtr* entry;
    std::string present;
    size_t present_index;  // SIZE_MAX when the decoder lacks the output
    bool self_attention;   // "decoder" caches grow every step
  };
  std::map<std::string, ValuePtr> cache;
  std::vector<CacheLink> cache_links;
  {
    const std::vector<int64_t> cache_shape{1, num_kv_heads, 1, head_dim};
    for (const std::string& suffix : cache_suffixes(num_layers)) {
      const std::string name = "past_key_values." + suffix;
      auto zero = make_fixed(cache_shape, SOTTO_TENSOR_FLOAT32, nullptr, name.c_str());
      if (!zero.second) return -1;
      ValuePtr& entry = cache[name];
      entry = std::move(zero.second);
      std::string present = "present." + suffix;
      const auto it = decoder_output_name_to_index.find(present);
      const size_t present_index = it == decoder_output_name_to_index.end() ? SIZE_MAX : it->second;
      cache_links.push_back(
          {&entry, std::move(present), present_index, suffix.find("decoder") != std::string::npos});
    }
  }

  std::vector<int64_t> tokens{kStartToken};
  const int32_t budget = token_budget(sample_count, max_tokens_per_second);

  std::vector<float> attention;
  int32_t attention_heads = 0;
  int32_t attention_frames = 0;
  int32_t attention_count = 0;
  const bool collect_attention = alignment_session == nullptr;
  std::vector<std::string> attention_names;
  if (collect_attention) {
    for (int32_t i = 0; i < num_layers; ++i)
      attention_names.push_back("cross_attentions." + std::to_string(i));
  }

  const size_t input_count = decoder_inputs.size();
  for (int32_t step = 0; step < budget; ++step) {
    std::vector<const OrtValue*> slots(input_count, nullptr);
    auto fill = [&](const char* name, const OrtValue* value) {
      auto it = decoder_input_name_to_index.find(name);
      if (it != decoder_input_name_to_index.end()) slots[it->second] = value;
    };
    fill("input_ids", input_ids.second.get());
    fill("encoder_hidden_states", encoder_output.get());
    if (mask_value) fill("encoder_attention_mask", mask_value.get());
    fill("use_cache_branch", step == 0 ? cache_off.second.get() : cache_on.second.get());
    for (const auto& entry : cache) {
      auto it = decoder_input_name_to_index.find(entry.first);
      if (it == decoder_input_name_to_index.end()) {
        SOTTO_LOG(
            "Error: decoder_input_name_to_index.find(key) != decoder_input_name_to_index.end() is false");
        return -1;
      }
      if (slots[it->second] != nullptr) {
        SOTTO_LOG("Decoder input data for key %s is not nullptr\n", entry.first.c_str());
        return 1;
      }
      slots[it->second] = entry.second.get();
    }
    for (size_t i = 0; i < input_count; ++i) {
      if (slots[i] == nullptr) {
        SOTTO_LOG("Decoder input %s is nullptr\n", decoder_inputs[i]);
        return 1;
      }
    }

    OutputValues outputs(decoder_outputs.size());
    OrtStatus* status = ort_run(api, decoder_session, decoder_inputs.data(), slots.data(), input_count,
                                decoder_outputs.data(), decoder_outputs.size(), outputs.values.data(),
                                "decoder_session", log_ort_run);
    if (status != nullptr) {
      SOTTO_LOG_ORT_STATUS(api, status);
      return -1;
    }

    const SottoTensorView logits(api, outputs.values[0], "logits_tensor");

    for (const CacheLink& link : cache_links) {
      if (step > 0 && !link.self_attention) continue;
      if (link.present_index == SIZE_MAX || outputs.values[link.present_index] == nullptr) {
        SOTTO_LOG("Error: decoder output %s is missing", link.present.c_str());
        return -1;
      }
      *link.entry = outputs.take(link.present_index);
    }

    if (collect_attention) {
      for (const std::string& name : attention_names) {
        auto it = decoder_output_name_to_index.find(name);
        if (it == decoder_output_name_to_index.end()) continue;
        OrtValue* map = outputs.values[it->second];
        if (ort_get_value_type(api, map) != kOnnxFloat) {
          fprintf(stderr, "Tensor data type is not float\n");
          continue;
        }
        const std::vector<int64_t> shape = ort_get_value_shape(api, map);
        if (shape.size() < 4) continue;
        const uint64_t values = product(shape, 1, 4);
        if (values > 0) {
          const float* data = nullptr;
          status = float_data(api, map, &data);
          if (status != nullptr) {
            SOTTO_LOG_ORT_STATUS(api, status);
            continue;
          }
          attention.insert(attention.end(), data, data + values);
        }
        if (step == 0) {
          attention_heads = static_cast<int32_t>(shape[1]);
          attention_frames = static_cast<int32_t>(shape[3]);
        }
        ++attention_count;
      }
    }

    const int64_t token = static_cast<int64_t>(logits.argmax());
    tokens.push_back(token);
    if (token == kEndToken) break;
    input_ids.first->data_as<int64_t>()[0] = token;
  }

  if (attention_count > 0 || alignment_session != nullptr) last_tokens = tokens;
  if (attention_count > 0) {
    cross_attention = std::move(attention);
    cross_attention_heads = attention_heads;
    cross_attention_frames = attention_frames;
    cross_attention_count = attention_count;
  }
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
  if (out_text != nullptr) *out_text = last_text.c_str();
  return 0;
}

int32_t SottoModel::compute_word_timestamps(float duration_seconds, std::vector<TranscriberWord>& words) {
  words.clear();
  if (last_tokens.size() < 2) return 1;
  if (tokenizer == nullptr) return 1;

  std::vector<int32_t> ids;
  ids.reserve(last_tokens.size());
  for (int64_t token : last_tokens) {
    ids.push_back(token >= 0 && token <= std::numeric_limits<int32_t>::max() ? static_cast<int32_t>(token)
                                                                             : -1);
  }

  if (!cross_attention.empty() && cross_attention_count >= 1) {
    const int32_t rows = num_layers > 0 ? cross_attention_count / num_layers : 0;
    const int32_t heads = cross_attention_heads;
    const int32_t frames = cross_attention_frames;
    if (rows >= 1 && num_layers >= 1 && heads >= 1 && frames >= 1) {
      const size_t L = static_cast<size_t>(num_layers);
      const size_t H = static_cast<size_t>(heads);
      const size_t T = static_cast<size_t>(rows);
      const size_t F = static_cast<size_t>(frames);
      const size_t block = H * F;
      if (cross_attention.size() >= T * L * block) {
        std::vector<float> maps(L * H * T * F, 0.0f);
        for (size_t s = 0; s < T; ++s) {
          for (size_t k = 0; k < L; ++k) {
            const float* source = cross_attention.data() + (s * L + k) * block;
            for (size_t h = 0; h < H; ++h) {
              std::copy(source + h * F, source + (h + 1) * F, maps.data() + ((k * H + h) * T + s) * F);
            }
          }
        }
        words = align_words(maps.data(), num_layers, heads, rows, frames, ids,
                            duration_seconds / static_cast<float>(frames), *tokenizer);
      }
    }
    cross_attention.clear();
    cross_attention_count = 0;
    return 0;
  }

  if (alignment_session == nullptr || last_hidden_state.empty()) return 1;
  if (name_allocator == nullptr || memory_info == nullptr) return -1;

  const std::vector<int64_t> ids_shape{1, static_cast<int64_t>(last_tokens.size())};
  const std::vector<int64_t> hidden_shape{1, last_hidden_frames, last_hidden_dim};
  if (static_cast<uint64_t>(last_hidden_frames) * static_cast<uint64_t>(last_hidden_dim) !=
      last_hidden_state.size()) {
    return 1;
  }
  OrtValue* raw = nullptr;
  OrtStatus* status = api->CreateTensorWithDataAsOrtValue(
      memory_info, last_tokens.data(), last_tokens.size() * sizeof(int64_t), ids_shape.data(),
      ids_shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &raw);
  ValuePtr ids_value(raw);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return -1;
  }
  raw = nullptr;
  status = api->CreateTensorWithDataAsOrtValue(
      memory_info, last_hidden_state.data(), last_hidden_state.size() * sizeof(float), hidden_shape.data(),
      hidden_shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &raw);
  ValuePtr hidden_value(raw);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return -1;
  }

  SessionNames output_names(name_allocator.get());
  status = output_names.read(api, alignment_session, false);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return -1;
  }
  const char* input_names[2] = {"input_ids", "encoder_hidden_states"};
  const OrtValue* inputs[2] = {ids_value.get(), hidden_value.get()};
  OutputValues outputs(output_names.size());
  status = ort_run(api, alignment_session, input_names, inputs, 2, output_names.data(), output_names.size(),
                   outputs.values.data(), "alignment_session", log_ort_run);
  ids_value.reset();
  hidden_value.reset();
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return 1;
  }
  if (outputs.values.size() < 2) return 1;

  const std::vector<int64_t> shape = ort_get_value_shape(api, outputs.values[1]);
  const auto usable_dim = [](int64_t d) { return d >= 0 && d <= std::numeric_limits<int32_t>::max(); };
  if (shape.size() < 4 || !usable_dim(shape[1]) || !usable_dim(shape[2]) || !usable_dim(shape[3])) {
    SOTTO_LOG("Error: alignment output %s has an unusable shape", output_names[1]);
    return -1;
  }
  // Maps without heads, rows or frames time no word.
  if (shape[1] == 0 || shape[2] == 0 || shape[3] == 0) return 0;
  const size_t per_output = static_cast<size_t>(product(shape, 1, 4));
  std::vector<float> maps;
  maps.reserve(per_output * (outputs.values.size() - 1));
  for (size_t o = 1; o < outputs.values.size(); ++o) {
    OrtValue* value = outputs.values[o];
    if (ort_get_value_type(api, value) != kOnnxFloat) {
      fprintf(stderr, "Tensor data type is not float\n");
      return -1;
    }
    const std::vector<int64_t> value_shape = ort_get_value_shape(api, value);
    if (product(value_shape, 0, value_shape.size()) < per_output) {
      SOTTO_LOG("Error: alignment output %s has an unusable shape", output_names[o]);
      return -1;
    }
    const float* data = nullptr;
    status = float_data(api, value, &data);
    if (status != nullptr) {
      SOTTO_LOG_ORT_STATUS(api, status);
      return -1;
    }
    maps.insert(maps.end(), data, data + per_output);
  }
  const int32_t layers = static_cast<int32_t>(outputs.values.size() - 1);
  const int32_t heads = static_cast<int32_t>(shape[1]);
  const int32_t rows = static_cast<int32_t>(shape[2]);
  const int32_t frames = static_cast<int32_t>(shape[3]);
  words = align_words(maps.data(), layers, heads, rows, frames, ids,
                      duration_seconds / static_cast<float>(frames), *tokenizer);
  return 0;
}
