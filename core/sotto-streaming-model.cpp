#include "core/sotto-streaming-model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/context-biaser.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/sotto-ort-allocator.h"
#include "core/streaming-model-check.h"
#include "core/sotto-utils/debug-utils.h"
#include "core/sotto-utils/file-utils.h"
#include "core/sotto-utils/string-utils.h"

// Logs under an explicit function name (used by the shared helpers below so
// that every line names the operation that failed).
#define STREAM_LOG_AS(function, ...) \
  sotto_log_message(_sotto_filename_without_path(__FILE__), __LINE__, function, __VA_ARGS__)

namespace {

const char* const kSpaceMarker = "\xE2\x96\x81";
constexpr int32_t kDefaultMaxSeqLen = 448;
constexpr int64_t kLeftContextPerLayer = 16;

// Upper bounds for the configuration's dimensions: far above any real model,
// low enough that the buffers they size can always be allocated.
constexpr int32_t kMaxModelDim = 1 << 16;
constexpr int32_t kMaxLayers = 1 << 10;
constexpr int32_t kMaxVocab = 1 << 22;
constexpr int64_t kMaxCachePerPosition = int64_t{1} << 24;

// A non-null address for tensors without elements.
float g_empty_tensor_storage[1] = {0.0f};

// Fixed tensor names of the streaming model.
const char* const kTensorNames[] = {
    "audio_chunk",    "sample_buffer",    "sample_len",       "conv1_buffer",
    "conv2_buffer",   "frame_count",      "features",         "sample_buffer_out",
    "sample_len_out", "conv1_buffer_out", "conv2_buffer_out", "frame_count_out",
    "encoded",        "pos_offset",       "k_cross",          "v_cross",
    "token",          "k_self",           "v_self",           "out_k_cross",
    "out_v_cross"};
enum TensorName {
  kAudioChunk,
  kSampleBuffer,
  kSampleLen,
  kConv1Buffer,
  kConv2Buffer,
  kFrameCount,
  kFeatures,
  kSampleBufferOut,
  kSampleLenOut,
  kConv1BufferOut,
  kConv2BufferOut,
  kFrameCountOut,
  kEncoded,
  kPosOffset,
  kKCross,
  kVCross,
  kToken,
  kKSelf,
  kVSelf,
  kOutKCross,
  kOutVCross,
};

// Releases a fixed set of runtime values on scope exit. Small sets live inline.
class ValueList {
 public:
  ValueList(const OrtApi* api, size_t count) : api_(api), count_(count) {
    if (count > kInline) {
      heap_.assign(count, nullptr);
      values_ = heap_.data();
    }
  }
  ~ValueList() { clear(); }
  ValueList(const ValueList&) = delete;
  ValueList& operator=(const ValueList&) = delete;

  OrtValue*& operator[](size_t i) { return values_[i]; }
  OrtValue** data() { return values_; }
  const OrtValue* const* inputs() const { return values_; }
  size_t size() const { return count_; }
  void clear() {
    for (size_t i = 0; i < count_; ++i) {
      if (values_[i] != nullptr && api_ != nullptr) api_->ReleaseValue(values_[i]);
      values_[i] = nullptr;
    }
  }

 private:
  static constexpr size_t kInline = 16;
  const OrtApi* api_;
  size_t count_;
  OrtValue* inline_[kInline] = {};
  std::vector<OrtValue*> heap_;
  OrtValue** values_ = inline_;
};

// Output names allocated from the model's allocator, returned on scope exit.
class OutputNames {
 public:
  explicit OutputNames(OrtAllocator* allocator) : allocator_(allocator) {}
  ~OutputNames() {
    for (char* name : names_) {
      if (name != nullptr) allocator_->Free(allocator_, name);
    }
  }
  OutputNames(const OutputNames&) = delete;
  OutputNames& operator=(const OutputNames&) = delete;

  // 0, or -1 after logging the runtime's message.
  int32_t fetch(const OrtApi* api, OrtSession* session, const char* function) {
    size_t count = 0;
    OrtStatus* status = api->SessionGetOutputCount(session, &count);
    if (status != nullptr) {
      STREAM_LOG_AS(function, "ORT Error: %s", api->GetErrorMessage(status));
      api->ReleaseStatus(status);
      return -1;
    }
    names_.assign(count, nullptr);
    for (size_t i = 0; i < count; ++i) {
      status = api->SessionGetOutputName(session, i, allocator_, &names_[i]);
      if (status != nullptr) {
        STREAM_LOG_AS(function, "ORT Error: %s", api->GetErrorMessage(status));
        api->ReleaseStatus(status);
        return -1;
      }
    }
    return 0;
  }

  size_t size() const { return names_.size(); }
  const char* const* data() const { return names_.data(); }
  const char* operator[](size_t i) const { return names_[i]; }
  // Index of `name`, or -1.
  int64_t find(const char* name) const {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] != nullptr && std::strcmp(names_[i], name) == 0) return static_cast<int64_t>(i);
    }
    return -1;
  }

 private:
  OrtAllocator* allocator_;
  std::vector<char*> names_;
};

// A list of output names with lookup by name.
struct NameView {
  const char* const* names;
  size_t count;
  size_t size() const { return count; }
  const char* const* data() const { return names; }
  int64_t find(const char* name) const {
    for (size_t i = 0; i < count; ++i) {
      if (names[i] != nullptr && std::strcmp(names[i], name) == 0) return static_cast<int64_t>(i);
    }
    return -1;
  }
};

// Logs and releases a status; true when there was one.
bool failed(const OrtApi* api, OrtStatus* status, const char* function) {
  if (status == nullptr) return false;
  STREAM_LOG_AS(function, "ORT Error: %s", api->GetErrorMessage(status));
  api->ReleaseStatus(status);
  return true;
}

// Wraps caller memory as a tensor. Empty buffers get a valid address.
bool wrap_tensor(const OrtApi* api, const OrtMemoryInfo* info, void* data, size_t bytes, const int64_t* shape,
                 size_t rank, ONNXTensorElementDataType type, OrtValue** out, const char* function) {
  if (info == nullptr) {
    STREAM_LOG_AS(function, "ORT Error: %s", "no CPU memory information");
    return false;
  }
  if (data == nullptr || bytes == 0) {
    data = g_empty_tensor_storage;
    bytes = 0;
  }
  return !failed(api, api->CreateTensorWithDataAsOrtValue(info, data, bytes, shape, rank, type, out),
                 function);
}

bool wrap_floats(const OrtApi* api, const OrtMemoryInfo* info, float* data, size_t count,
                 std::initializer_list<int64_t> shape, OrtValue** out, const char* function) {
  return wrap_tensor(api, info, data, count * sizeof(float), shape.begin(), shape.size(),
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, out, function);
}

bool wrap_int64s(const OrtApi* api, const OrtMemoryInfo* info, int64_t* data, size_t count,
                 std::initializer_list<int64_t> shape, OrtValue** out, const char* function) {
  return wrap_tensor(api, info, data, count * sizeof(int64_t), shape.begin(), shape.size(),
                     ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, out, function);
}

// Dimensions of a run output, kept inline (outputs of these models have few).
struct Dims {
  static constexpr size_t kMax = 8;
  int64_t values[kMax] = {};
  size_t rank = 0;
  size_t size() const { return rank; }
  int64_t operator[](size_t i) const { return values[i]; }
  const int64_t* begin() const { return values; }
  const int64_t* end() const { return values + rank; }
};

// What a run output holds: its dimensions, element count and data.
struct OutputView {
  Dims dims;
  size_t count = 0;
  void* data = nullptr;

  template <typename T>
  T* as() const {
    return static_cast<T*>(data);
  }
};

template <typename DimList>
std::string shape_text(const DimList& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  return text + "]";
}

// Reads type, shape and data of an output and checks its element type.
// 0 on success; -1 after logging (runtime failure, missing output, wrong type).
int32_t inspect_output(const OrtApi* api, const OrtValue* value, const char* name,
                       ONNXTensorElementDataType expected_type, OutputView* view, const char* function) {
  if (value == nullptr) {
    STREAM_LOG_AS(function, "Model output %s is missing", name);
    return -1;
  }
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (failed(api, api->GetTensorTypeAndShape(value, &info), function)) return -1;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  size_t rank = 0;
  size_t count = 0;
  bool ok = !failed(api, api->GetTensorElementType(info, &type), function) &&
            !failed(api, api->GetDimensionsCount(info, &rank), function);
  if (ok && rank > Dims::kMax) {
    api->ReleaseTensorTypeAndShapeInfo(info);
    STREAM_LOG_AS(function, "Model output %s has %zu dimensions", name, rank);
    return -1;
  }
  if (ok) {
    view->dims.rank = rank;
    ok = !failed(api, api->GetDimensions(info, view->dims.values, rank), function);
  }
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (!ok) return -1;
  count = 1;
  for (size_t i = 0; i < rank; ++i) {
    const int64_t dim = view->dims.values[i];
    if (dim < 0 || (dim > 0 && count > std::numeric_limits<size_t>::max() / static_cast<size_t>(dim))) {
      STREAM_LOG_AS(function, "Model output %s has shape %s", name, shape_text(view->dims).c_str());
      return -1;
    }
    count *= static_cast<size_t>(dim);
  }
  if (type != expected_type) {
    STREAM_LOG_AS(function, "Model output %s has element type %d, expected %d", name, static_cast<int>(type),
                  static_cast<int>(expected_type));
    return -1;
  }
  view->count = count;
  view->data = nullptr;
  if (count > 0) {
    if (failed(api, api->GetTensorMutableData(const_cast<OrtValue*>(value), &view->data), function))
      return -1;
    if (view->data == nullptr) {
      STREAM_LOG_AS(function, "Model output %s has no data", name);
      return -1;
    }
  }
  return 0;
}

// Fails (logging) when an output holds fewer elements than are about to be read.
bool covers(const OutputView& view, uint64_t needed, const char* name, const char* function) {
  if (view.count >= needed) return true;
  STREAM_LOG_AS(function, "Model output %s holds %zu values, %llu needed", name, view.count,
                static_cast<unsigned long long>(needed));
  return false;
}

// Reads the decimal value after "<key>": (spaces and tabs skipped, optional
// minus). Digits accumulate in 64 bits and the result is clamped to the
// signed 32-bit range; a missing key or no digits give 0.
int32_t parse_config_json(const std::string& text, const char* key) {
  const std::string pattern = std::string("\"") + key + "\":";
  const size_t found = text.find(pattern);
  if (found == std::string::npos) return 0;
  size_t i = found + pattern.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), kLimit);
    ++i;
  }
  if (negative) value = -value;
  value =
      std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(value);
}

// Checks one dimension against [minimum, maximum]; logs under `function`
// when it is outside.
bool dimension_in_range(const char* function, const char* key, int32_t value, int32_t minimum,
                        int32_t maximum) {
  if (value >= minimum && value <= maximum) return true;
  STREAM_LOG_AS(function, "Streaming config value %s = %d is outside %d to %d\n", key, value, minimum,
                maximum);
  return false;
}

// The sizes every buffer of the model is derived from must be usable. Lines
// are logged under the name of the operation that checks.
bool config_dimensions_sane(const SottoStreamingConfig& c, const char* function) {
  bool ok = dimension_in_range(function, "encoder_dim", c.encoder_dim, 0, kMaxModelDim);
  ok = dimension_in_range(function, "decoder_dim", c.decoder_dim, 1, kMaxModelDim) && ok;
  ok = dimension_in_range(function, "depth", c.depth, 1, kMaxLayers) && ok;
  ok = dimension_in_range(function, "nheads", c.nheads, 0, kMaxModelDim) && ok;
  ok = dimension_in_range(function, "head_dim", c.head_dim, 0, kMaxModelDim) && ok;
  ok = dimension_in_range(function, "vocab_size", c.vocab_size, 1, kMaxVocab) && ok;
  ok = dimension_in_range(function, "total_lookahead", c.total_lookahead, 0,
                          std::numeric_limits<int32_t>::max()) &&
       ok;
  ok = dimension_in_range(function, "d_model_frontend", c.d_model_frontend, 0, kMaxModelDim) && ok;
  ok = dimension_in_range(function, "c1", c.c1, 0, kMaxModelDim) && ok;
  if (ok && int64_t{c.depth} * c.nheads * c.head_dim > kMaxCachePerPosition) {
    STREAM_LOG_AS(function,
                  "Streaming config depth * nheads * head_dim = %lld exceeds %lld floats per position\n",
                  static_cast<long long>(int64_t{c.depth} * c.nheads * c.head_dim),
                  static_cast<long long>(kMaxCachePerPosition));
    ok = false;
  }
  return ok;
}

size_t nonnegative(int64_t v) { return v > 0 ? static_cast<size_t>(v) : 0; }

// Computes the state's cross keys and values unless they are valid; a failure
// is logged under `function` and its result returned. Callers hold model_mutex.
int32_t ensure_cross_kv(SottoStreamingModel& model, SottoStreamingState* state, const char* function) {
  if (state->cross_kv_valid) return 0;
  const int32_t result = model.compute_cross_kv(state);
  if (result != 0) STREAM_LOG_AS(function, "Failed to compute cross K/V");
  return result;
}

}  // namespace

// ------------------------------------------------------------------ state

void SottoStreamingState::reset(const SottoStreamingConfig& config) {
  sample_buffer.assign(kSampleBufferSize, 0.0f);
  sample_len = 0;
  conv1_buffer.assign(nonnegative(int64_t{config.d_model_frontend} * 4), 0.0f);
  conv2_buffer.assign(nonnegative(int64_t{config.c1} * 4), 0.0f);
  frame_count = 0;
  features.clear();
  total_features = 0;
  encoder_frames_emitted = 0;
  memory_frames_emitted = 0;
  memory.clear();
  memory_len = 0;
  k_self.clear();
  v_self.clear();
  self_len = 0;
  k_cross.clear();
  v_cross.clear();
  cross_len = 0;
  cross_kv_valid = false;
}

// ------------------------------------------------------------------ construction

SottoStreamingModel::SottoStreamingModel(bool log_ort_run_flag,
                                         const std::vector<std::string>& execution_providers,
                                         const std::string& coreml_cache_dir)
    : log_ort_run(log_ort_run_flag) {
  ort_api = OrtGetApiBase()->GetApi(23);
  if (ort_api == nullptr) {
    SOTTO_LOG("ORT Error: %s", "ONNX Runtime API version 23 is not available");
    return;
  }
  if (OrtStatus* status = ort_create_shared_env(ort_api, ORT_LOGGING_LEVEL_WARNING, "SottoStreamingModel", &env)) {
    SOTTO_LOG_ORT_STATUS(ort_api, status);
    env = nullptr;
  }
  if (OrtStatus* status = ort_api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory_info)) {
    SOTTO_LOG_ORT_STATUS(ort_api, status);
    memory_info = nullptr;
  }
  allocator = std::make_unique<SottoOrtAllocator>(memory_info);
  session_options = ort_create_model_session_options(ort_api, execution_providers, coreml_cache_dir);
  config = SottoStreamingConfig{};
}

SottoStreamingModel::~SottoStreamingModel() {
  release_cross_tensors();
  if (step_token_value_ != nullptr && ort_api != nullptr) ort_api->ReleaseValue(step_token_value_);
  step_token_value_ = nullptr;
  if (ort_api != nullptr) {
    for (OrtSession** s :
         {&frontend_session, &encoder_session, &adapter_session, &cross_kv_session, &decoder_kv_session}) {
      if (*s != nullptr) ort_api->ReleaseSession(*s);
      *s = nullptr;
    }
    if (session_options != nullptr) ort_api->ReleaseSessionOptions(session_options);
  }
  allocator.reset();
  if (ort_api != nullptr) {
    if (memory_info != nullptr) ort_api->ReleaseMemoryInfo(memory_info);
    if (env != nullptr) ort_api->ReleaseEnv(env);
  }
  tokenizer.reset();
  for (Mapping* m :
       {&frontend_mapping, &encoder_mapping, &adapter_mapping, &cross_kv_mapping, &decoder_kv_mapping}) {
    ort_unmap_model(m->address, m->length);
    *m = Mapping{};
  }
}

// ------------------------------------------------------------------ configuration

int32_t SottoStreamingModel::load_config_from_string(const std::string& text) {
  config.encoder_dim = parse_config_json(text, "encoder_dim");
  config.decoder_dim = parse_config_json(text, "decoder_dim");
  config.depth = parse_config_json(text, "depth");
  config.nheads = parse_config_json(text, "nheads");
  config.head_dim = parse_config_json(text, "head_dim");
  config.vocab_size = parse_config_json(text, "vocab_size");
  config.bos_id = parse_config_json(text, "bos_id");
  config.eos_id = parse_config_json(text, "eos_id");
  config.frame_len = parse_config_json(text, "frame_len");
  config.total_lookahead = parse_config_json(text, "total_lookahead");
  config.d_model_frontend = parse_config_json(text, "d_model_frontend");
  config.c1 = parse_config_json(text, "c1");
  config.c2 = parse_config_json(text, "c2");
  config.max_seq_len = parse_config_json(text, "max_seq_len");
  if (config.max_seq_len <= 0) config.max_seq_len = kDefaultMaxSeqLen;
  if (config.depth > 0 && config.decoder_dim > 0 && config.vocab_size > 0 &&
      config_dimensions_sane(config, __func__)) {
    return 0;
  }
  SOTTO_LOG("Failed to parse streaming config JSON\n");
  return 1;
}

int32_t SottoStreamingModel::load_config(const std::string& path) {
  // Read as the regular file it must be, up to the length it had when opened: a
  // FIFO or an endless device never holds up or swamps the load.
  FileInformation file(path);
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
  try {
    file.load(&bytes, &size);
  } catch (const std::exception&) {
    size = 0;
  }
  if (size == 0) {
    SOTTO_LOG("Failed to read config file: %s\n", path.c_str());
    return 1;
  }
  return load_config_from_string(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size)));
}

// ------------------------------------------------------------------ sessions

int32_t SottoStreamingModel::open_session_from_path(const std::string& path, const char* stage,
                                                    OrtSession** session, Mapping* mapping,
                                                    const char* caller) {
  if (ort_api == nullptr || env == nullptr || session_options == nullptr) {
    STREAM_LOG_AS(caller, "Error: %d", -1);
    return -1;
  }
  OrtSession* opened = nullptr;
  void* address = nullptr;
  uint64_t length = 0;
  const int32_t result =
      ort_session_from_path(ort_api, env, session_options, path, &opened, &address, &length);
  if (result != 0) {
    if (opened != nullptr) ort_api->ReleaseSession(opened);
    ort_unmap_model(address, length);
    STREAM_LOG_AS(caller, "Error: %d", result);
    return -1;
  }
  if (opened == nullptr) {
    ort_unmap_model(address, length);
    STREAM_LOG_AS(caller, "Error: %s is nullptr", stage);
    return -1;
  }
  *session = opened;
  mapping->address = address;
  mapping->length = length;
  return 0;
}

int32_t SottoStreamingModel::open_session_from_memory(const void* data, size_t size, const char* stage,
                                                      OrtSession** session, const char* caller) {
  if (ort_api == nullptr || env == nullptr || session_options == nullptr) {
    STREAM_LOG_AS(caller, "Error: %d", -1);
    return -1;
  }
  OrtSession* opened = nullptr;
  const int32_t result = ort_session_from_memory(ort_api, env, session_options, data, size, &opened);
  if (result != 0) {
    if (opened != nullptr) ort_api->ReleaseSession(opened);
    STREAM_LOG_AS(caller, "Error: %d", result);
    return -1;
  }
  if (opened == nullptr) {
    STREAM_LOG_AS(caller, "Error: %s is nullptr", stage);
    return -1;
  }
  *session = opened;
  return 0;
}

void SottoStreamingModel::release_cross_tensors() {
  for (OrtValue** value : {&cross_tensors_.k_value, &cross_tensors_.v_value}) {
    if (*value != nullptr && ort_api != nullptr) ort_api->ReleaseValue(*value);
    *value = nullptr;
  }
  cross_tensors_ = CrossTensors{};
}

void SottoStreamingModel::release_session(OrtSession** session, Mapping* mapping) {
  if (*session != nullptr && ort_api != nullptr) ort_api->ReleaseSession(*session);
  *session = nullptr;
  if (mapping != nullptr) {
    ort_unmap_model(mapping->address, mapping->length);
    *mapping = Mapping{};
  }
}

int32_t SottoStreamingModel::load(const char* model_dir, const std::string& tokenizer_path,
                                  int32_t /*architecture*/) {
  if (model_dir == nullptr) {
    SOTTO_LOG("Model directory is null\n");
    return 1;
  }
  const std::string frontend_model_path = append_path_component(model_dir, "frontend.model.ort");
  const std::string frontend_weights_path = append_path_component(model_dir, "frontend.weights.ort");
  const std::string frontend_path = append_path_component(model_dir, "frontend.ort");
  const std::string encoder_path = append_path_component(model_dir, "encoder.ort");
  const std::string adapter_path = append_path_component(model_dir, "adapter.ort");
  const std::string config_path = append_path_component(model_dir, "streaming_config.json");
  const std::string cross_kv_path = append_path_component(model_dir, "cross_kv.ort");
  const std::string decoder_kv_path = append_path_component(model_dir, "decoder_kv.ort");

  int32_t result = load_config(config_path);
  if (result != 0) {
    SOTTO_LOG("Error: %d", result);
    return -1;
  }

  // Throws for file-status failures other than absence.
  const bool split = std::filesystem::is_regular_file(frontend_model_path) &&
                     std::filesystem::is_regular_file(frontend_weights_path);
  if (split) {
    if (open_session_from_path(frontend_model_path, "frontend_session", &frontend_session, &frontend_mapping,
                               __func__) != 0) {
      return -1;
    }
    result = load_frontend_split_weights_from_path(frontend_weights_path);
    if (result != 0) {
      SOTTO_LOG("Error: %d", result);
      return -1;
    }
  } else {
    // A split file that is there but is not a regular file is not used; say so, since
    // the load goes on with the one-file frontend.
    for (const std::string* path : {&frontend_model_path, &frontend_weights_path}) {
      std::error_code error;
      if (std::filesystem::exists(*path, error) && !std::filesystem::is_regular_file(*path, error)) {
        SOTTO_LOG("%s is not a regular file; loading %s instead\n", path->c_str(), frontend_path.c_str());
      }
    }
    if (open_session_from_path(frontend_path, "frontend_session", &frontend_session, &frontend_mapping,
                               __func__) != 0) {
      return -1;
    }
  }
  if (open_session_from_path(encoder_path, "encoder_session", &encoder_session, &encoder_mapping, __func__) !=
      0)
    return -1;
  if (open_session_from_path(adapter_path, "adapter_session", &adapter_session, &adapter_mapping, __func__) !=
      0)
    return -1;
  if (open_session_from_path(cross_kv_path, "cross_kv_session", &cross_kv_session, &cross_kv_mapping,
                             __func__) != 0) {
    return -1;
  }
  if (open_session_from_path(decoder_kv_path, "decoder_kv_session", &decoder_kv_session, &decoder_kv_mapping,
                             __func__) != 0) {
    return -1;
  }
  tokenizer = std::make_unique<BinTokenizer>(tokenizer_path, kSpaceMarker, BinTokenizerEncoding::kBytePair);
  // A folder that loads but could never transcribe is refused here, with its reason.
  const std::string problem = streaming_model_problem(*this);
  if (!problem.empty()) {
    SOTTO_LOG("%s\n", problem.c_str());
    return -1;
  }
  return 0;
}

int32_t SottoStreamingModel::load_from_memory(
    const void* frontend_data, size_t frontend_size, const void* encoder_data, size_t encoder_size,
    const void* adapter_data, size_t adapter_size, const void* cross_kv_data, size_t cross_kv_size,
    const void* decoder_kv_data, size_t decoder_kv_size, const void* tokenizer_data, size_t tokenizer_size,
    const SottoStreamingConfig& model_config, int32_t /*architecture*/, const void* frontend_weights_data,
    size_t frontend_weights_size) {
  config = model_config;
  // Every buffer of a stream is sized from these values: refuse unusable ones
  // before anything is allocated.
  if (!config_dimensions_sane(config, __func__)) {
    SOTTO_LOG("Error: streaming config dimensions are not usable");
    return -1;
  }
  if (open_session_from_memory(frontend_data, frontend_size, "frontend_session", &frontend_session,
                               __func__) != 0)
    return -1;
  if (frontend_weights_data != nullptr && frontend_weights_size != 0) {
    const int32_t result =
        load_frontend_split_weights_from_memory(frontend_weights_data, frontend_weights_size);
    if (result != 0) {
      SOTTO_LOG("Error: %d", result);
      return -1;
    }
  }
  if (open_session_from_memory(encoder_data, encoder_size, "encoder_session", &encoder_session, __func__) !=
      0)
    return -1;
  if (open_session_from_memory(adapter_data, adapter_size, "adapter_session", &adapter_session, __func__) !=
      0)
    return -1;
  if (open_session_from_memory(cross_kv_data, cross_kv_size, "cross_kv_session", &cross_kv_session,
                               __func__) != 0)
    return -1;
  if (open_session_from_memory(decoder_kv_data, decoder_kv_size, "decoder_kv_session", &decoder_kv_session,
                               __func__) != 0) {
    return -1;
  }
  tokenizer = std::make_unique<BinTokenizer>(static_cast<const uint8_t*>(tokenizer_data), tokenizer_size,
                                             kSpaceMarker, BinTokenizerEncoding::kBytePair);
  return 0;
}

int32_t SottoStreamingModel::collect_frontend_split_weights(OrtSession* weights_session) {
  frontend_split_weights.clear();
  if (ort_api == nullptr || weights_session == nullptr || !allocator) {
    SOTTO_LOG("ORT Error: %s", "no weights session");
    return -1;
  }
  size_t count = 0;
  if (failed(ort_api, ort_api->SessionGetOutputCount(weights_session, &count), __func__)) return -1;
  if (count == 0) {
    SOTTO_LOG("frontend weights model produced no outputs\n");
    return 1;
  }
  OutputNames names(allocator->ort());
  if (names.fetch(ort_api, weights_session, __func__) != 0) return -1;
  ValueList outputs(ort_api, count);
  if (failed(ort_api,
             ort_run(ort_api, weights_session, nullptr, nullptr, 0, names.data(), count, outputs.data(),
                     "weights_session", log_ort_run),
             __func__)) {
    return 1;
  }
  frontend_split_weights.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (failed(ort_api, ort_api->GetTensorTypeAndShape(outputs[i], &info), __func__)) return 1;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t rank = 0;
    std::vector<int64_t> dims;
    bool ok = !failed(ort_api, ort_api->GetTensorElementType(info, &type), __func__) &&
              !failed(ort_api, ort_api->GetDimensionsCount(info, &rank), __func__);
    if (ok) {
      dims.assign(rank, 0);
      ok = !failed(ort_api, ort_api->GetDimensions(info, dims.data(), rank), __func__);
    }
    size_t element_count = 0;
    if (ok) ok = !failed(ort_api, ort_api->GetTensorShapeElementCount(info, &element_count), __func__);
    ort_api->ReleaseTensorTypeAndShapeInfo(info);
    if (!ok) return -1;
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      SOTTO_LOG("frontend split weight %s is not float32\n", names[i]);
      return 1;
    }
    // The element count the shape calls for (one for a scalar) must be what
    // the runtime holds.
    uint64_t expected = 1;
    for (int64_t d : dims) {
      if (d < 0) {
        expected = UINT64_MAX;
        break;
      }
      expected *= static_cast<uint64_t>(d);
    }
    if (expected != element_count) {
      SOTTO_LOG("frontend split weight %s holds %zu values, its shape %s calls for more", names[i],
                element_count, shape_text(dims).c_str());
      return -1;
    }
    float* data = nullptr;
    if (element_count > 0) {
      if (failed(ort_api, ort_api->GetTensorMutableData(outputs[i], reinterpret_cast<void**>(&data)),
                 __func__)) {
        return 1;
      }
    }
    FrontendSplitWeight weight;
    weight.name = names[i];
    weight.shape = std::move(dims);
    if (data != nullptr) weight.data.assign(data, data + element_count);
    frontend_split_weights.push_back(std::move(weight));
  }
  return 0;
}

int32_t SottoStreamingModel::load_frontend_split_weights_from_path(const std::string& path) {
  if (ort_api == nullptr || env == nullptr || session_options == nullptr) {
    SOTTO_LOG("Error: %d", -1);
    return -1;
  }
  OrtSession* session = nullptr;
  void* address = nullptr;
  uint64_t length = 0;
  const int32_t result =
      ort_session_from_path(ort_api, env, session_options, path, &session, &address, &length);
  if (result != 0 || session == nullptr) {
    if (session != nullptr) ort_api->ReleaseSession(session);
    ort_unmap_model(address, length);
    SOTTO_LOG("Error: %d", result != 0 ? result : -1);
    return -1;
  }
  const int32_t collected = collect_frontend_split_weights(session);
  ort_api->ReleaseSession(session);
  ort_unmap_model(address, length);
  return collected;
}

int32_t SottoStreamingModel::load_frontend_split_weights_from_memory(const void* data, size_t size) {
  if (ort_api == nullptr || env == nullptr || session_options == nullptr) {
    SOTTO_LOG("Error: %d", -1);
    return -1;
  }
  OrtSession* session = nullptr;
  const int32_t result = ort_session_from_memory(ort_api, env, session_options, data, size, &session);
  if (result != 0 || session == nullptr) {
    if (session != nullptr) ort_api->ReleaseSession(session);
    SOTTO_LOG("Error: %d", result != 0 ? result : -1);
    return -1;
  }
  const int32_t collected = collect_frontend_split_weights(session);
  ort_api->ReleaseSession(session);
  return collected;
}

int32_t SottoStreamingModel::replace_decoder_kv_from_path(const std::string& path) {
  OrtSession* replacement = nullptr;
  Mapping mapping;
  if (open_session_from_path(path, "decoder_kv_session", &replacement, &mapping, __func__) != 0) {
    SOTTO_LOG("Keeping the current decoder: %s could not be opened", path.c_str());
    return -1;
  }
  release_session(&decoder_kv_session, &decoder_kv_mapping);
  decoder_names_session_ = nullptr;
  decoder_kv_session = replacement;
  decoder_kv_mapping = mapping;
  return 0;
}

int32_t SottoStreamingModel::replace_decoder_kv_from_memory(const void* data, size_t size) {
  OrtSession* replacement = nullptr;
  if (open_session_from_memory(data, size, "decoder_kv_session", &replacement, __func__) != 0) {
    SOTTO_LOG("Keeping the current decoder: the replacement could not be opened");
    return -1;
  }
  release_session(&decoder_kv_session, &decoder_kv_mapping);
  decoder_names_session_ = nullptr;
  decoder_kv_session = replacement;
  return 0;
}

std::string SottoStreamingModel::tokens_to_text(const std::vector<int64_t>& ids) const {
  if (!tokenizer) return std::string();
  return tokenizer->tokens_to_text(ids, true);
}

std::vector<int32_t> SottoStreamingModel::text_to_tokens(const std::string& text) const {
  if (!tokenizer) return {};
  return tokenizer->text_to_tokens(text);
}

void SottoStreamingModel::clear_cross_attention() {
  cross_attention.clear();
  cross_attention_heads = 0;
  cross_attention_frames = 0;
  cross_attention_count = 0;
}

// ------------------------------------------------------------------ frontend

int32_t SottoStreamingModel::process_audio_chunk(SottoStreamingState* state, const float* samples,
                                                 uint64_t count, int32_t* frames_added) {
  if (state == nullptr) {
    SOTTO_LOG("State is null\n");
    return 1;
  }
  if (samples == nullptr && count > 0) {
    SOTTO_LOG("Audio chunk is null but chunk_len > 0\n");
    return 1;
  }
  if (count == 0) {
    if (frames_added != nullptr) *frames_added = 0;
    return 0;
  }
  std::lock_guard<std::mutex> lock(model_mutex);
  if (ort_api == nullptr || frontend_session == nullptr) {
    SOTTO_LOG("ORT Error: %s", "frontend_session is not loaded");
    return -1;
  }
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / sizeof(float))) {
    SOTTO_LOG("ORT Error: %s", "audio chunk is too long");
    return -1;
  }
  const size_t d1 = nonnegative(int64_t{config.d_model_frontend}) * 4;
  const size_t c1 = nonnegative(int64_t{config.c1}) * 4;
  const size_t encoder_dim = nonnegative(config.encoder_dim);

  chunk_scratch_.assign(samples, samples + count);
  const size_t input_count = 6 + frontend_split_weights.size();
  ValueList inputs(ort_api, input_count);
  // Input names: the six fixed ones, then the weights' own (inline for the usual few).
  const char* inline_names[16];
  std::vector<const char*> heap_names;
  const char** input_names = inline_names;
  if (input_count > 16) {
    heap_names.resize(input_count);
    input_names = heap_names.data();
  }
  std::copy_n(kTensorNames, 6, input_names);
  const char* fn = __func__;
  bool ok = wrap_floats(ort_api, memory_info, chunk_scratch_.data(), chunk_scratch_.size(),
                        {1, static_cast<int64_t>(count)}, &inputs[0], fn) &&
            wrap_floats(ort_api, memory_info, state->sample_buffer.data(), state->sample_buffer.size(),
                        {1, static_cast<int64_t>(SottoStreamingState::kSampleBufferSize)}, &inputs[1], fn) &&
            wrap_int64s(ort_api, memory_info, &state->sample_len, 1, {1}, &inputs[2], fn) &&
            wrap_floats(ort_api, memory_info, state->conv1_buffer.data(), state->conv1_buffer.size(),
                        {1, config.d_model_frontend, 4}, &inputs[3], fn) &&
            wrap_floats(ort_api, memory_info, state->conv2_buffer.data(), state->conv2_buffer.size(),
                        {1, config.c1, 4}, &inputs[4], fn) &&
            wrap_int64s(ort_api, memory_info, &state->frame_count, 1, {1}, &inputs[5], fn);
  for (size_t i = 0; ok && i < frontend_split_weights.size(); ++i) {
    FrontendSplitWeight& weight = frontend_split_weights[i];
    input_names[6 + i] = weight.name.c_str();
    ok = wrap_tensor(ort_api, memory_info, weight.data.data(), weight.data.size() * sizeof(float),
                     weight.shape.data(), weight.shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                     &inputs[6 + i], fn);
  }
  if (!ok) return -1;

  ValueList outputs(ort_api, 6);
  const char* const* output_names = kTensorNames + kFeatures;
  if (failed(ort_api,
             ort_run(ort_api, frontend_session, input_names, inputs.inputs(), input_count, output_names, 6,
                     outputs.data(), "frontend_session", log_ort_run),
             fn)) {
    return -1;
  }
  inputs.clear();

  // Check every output against what is about to be read before changing the state.
  OutputView features, sample_buffer_out, sample_len_out, conv1_out, conv2_out, frame_count_out;
  if (inspect_output(ort_api, outputs[0], "features", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &features, fn) !=
          0 ||
      inspect_output(ort_api, outputs[1], "sample_buffer_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                     &sample_buffer_out, fn) != 0 ||
      inspect_output(ort_api, outputs[2], "sample_len_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                     &sample_len_out, fn) != 0 ||
      inspect_output(ort_api, outputs[3], "conv1_buffer_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &conv1_out,
                     fn) != 0 ||
      inspect_output(ort_api, outputs[4], "conv2_buffer_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &conv2_out,
                     fn) != 0 ||
      inspect_output(ort_api, outputs[5], "frame_count_out", ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                     &frame_count_out, fn) != 0) {
    return -1;
  }
  if (features.dims.size() != 3 || features.dims[0] != 1 || features.dims[1] < 0 ||
      features.dims[2] != static_cast<int64_t>(encoder_dim)) {
    SOTTO_LOG("Model output features has shape %s, expected [1, frames, %zu]",
              shape_text(features.dims).c_str(), encoder_dim);
    return -1;
  }
  const int64_t k = features.dims[1];
  if (k > std::numeric_limits<int32_t>::max() - state->total_features) {
    SOTTO_LOG("Model output features adds %lld frames to %d", static_cast<long long>(k),
              state->total_features);
    return -1;
  }
  const size_t new_values = static_cast<size_t>(k) * encoder_dim;
  if (!covers(features, new_values, "features", fn) ||
      !covers(sample_buffer_out, SottoStreamingState::kSampleBufferSize, "sample_buffer_out", fn) ||
      !covers(sample_len_out, 1, "sample_len_out", fn) || !covers(conv1_out, d1, "conv1_buffer_out", fn) ||
      !covers(conv2_out, c1, "conv2_buffer_out", fn) || !covers(frame_count_out, 1, "frame_count_out", fn)) {
    return -1;
  }
  if (state->sample_buffer.size() < SottoStreamingState::kSampleBufferSize ||
      state->conv1_buffer.size() < d1 || state->conv2_buffer.size() < c1) {
    SOTTO_LOG("State carries are smaller than the model's configuration: reset the state for this model");
    return -1;
  }

  if (k > 0) {
    const float* src = features.as<float>();
    state->features.insert(state->features.end(), src, src + new_values);
    state->total_features += static_cast<int32_t>(k);
  }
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
  if (memory_added != nullptr) *memory_added = 0;
  if (total == 0) return 0;
  const int32_t stable =
      is_final ? total : static_cast<int32_t>(std::max<int64_t>(0, int64_t{total} - config.total_lookahead));
  const int32_t new_frames = stable - emitted;
  SOTTO_LOG_IF(log_ort_run, "streaming encode: stable_count=%d, new_frames=%d", stable, new_frames);
  if (new_frames < 1) return 0;
  const int32_t window_start =
      static_cast<int32_t>(std::max<int64_t>(0, int64_t{emitted} - kLeftContextPerLayer * config.depth));
  SOTTO_LOG_IF(log_ort_run, "streaming encode: window_start=%d, window_size=%d", window_start,
               total - window_start);

  std::lock_guard<std::mutex> lock(model_mutex);
  const char* fn = __func__;
  if (ort_api == nullptr || encoder_session == nullptr || adapter_session == nullptr) {
    SOTTO_LOG("ORT Error: %s", "encoder or adapter session is not loaded");
    return -1;
  }
  const size_t encoder_dim = nonnegative(config.encoder_dim);
  const size_t decoder_dim = nonnegative(config.decoder_dim);
  const size_t window = static_cast<size_t>(total - window_start);
  if (state->features.size() < static_cast<size_t>(total) * encoder_dim) {
    SOTTO_LOG("State features hold %zu values, %zu expected", state->features.size(),
              static_cast<size_t>(total) * encoder_dim);
    return -1;
  }

  ValueList encoder_in(ort_api, 1);
  if (!wrap_floats(ort_api, memory_info,
                   state->features.data() + static_cast<size_t>(window_start) * encoder_dim,
                   window * encoder_dim, {1, static_cast<int64_t>(window), static_cast<int64_t>(encoder_dim)},
                   &encoder_in[0], fn)) {
    return -1;
  }
  ValueList encoder_out(ort_api, 1);
  const char* features_name = kTensorNames[kFeatures];
  const char* encoded_name = kTensorNames[kEncoded];
  if (failed(ort_api,
             ort_run(ort_api, encoder_session, &features_name, encoder_in.inputs(), 1, &encoded_name, 1,
                     encoder_out.data(), "encoder_session", log_ort_run),
             fn)) {
    return 1;
  }
  encoder_in.clear();
  OutputView encoded;
  if (inspect_output(ort_api, encoder_out[0], "encoded", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &encoded, fn) !=
      0) {
    return -1;
  }
  const int64_t frames = encoded.dims.size() >= 2 ? encoded.dims[1] : 0;
  const int32_t start_index = emitted - window_start;
  if (start_index < 0 || int64_t{start_index} + new_frames > frames) {
    SOTTO_LOG("Encoder window misaligned: start_idx=%d, new_frames=%d, total=%d", start_index, new_frames,
              static_cast<int32_t>(std::clamp<int64_t>(frames, std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max())));
    return 1;
  }
  if (encoded.dims.size() != 3 || encoded.dims[2] != static_cast<int64_t>(encoder_dim)) {
    SOTTO_LOG("Model output encoded has shape %s, expected [1, frames, %zu]",
              shape_text(encoded.dims).c_str(), encoder_dim);
    return -1;
  }
  const size_t new_values = static_cast<size_t>(new_frames) * encoder_dim;
  if (!covers(encoded, (static_cast<size_t>(start_index) + new_frames) * encoder_dim, "encoded", fn))
    return -1;
  const float* src = encoded.as<float>() + static_cast<size_t>(start_index) * encoder_dim;
  encoded_scratch_.assign(src, src + new_values);
  encoder_out.clear();

  ValueList adapter_in(ort_api, 2);
  if (!wrap_floats(ort_api, memory_info, encoded_scratch_.data(), encoded_scratch_.size(),
                   {1, new_frames, static_cast<int64_t>(encoder_dim)}, &adapter_in[0], fn) ||
      !wrap_int64s(ort_api, memory_info, &state->memory_frames_emitted, 1, {1}, &adapter_in[1], fn)) {
    return -1;
  }
  const char* adapter_inputs[] = {kTensorNames[kEncoded], kTensorNames[kPosOffset]};
  const char* memory_name = "memory";
  ValueList adapter_out(ort_api, 1);
  if (failed(ort_api,
             ort_run(ort_api, adapter_session, adapter_inputs, adapter_in.inputs(), 2, &memory_name, 1,
                     adapter_out.data(), "adapter_session", log_ort_run),
             fn)) {
    return 1;
  }
  adapter_in.clear();
  OutputView memory;
  if (inspect_output(ort_api, adapter_out[0], "memory", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &memory, fn) !=
      0) {
    return -1;
  }
  const size_t memory_values = static_cast<size_t>(new_frames) * decoder_dim;
  if (!covers(memory, memory_values, "memory", fn)) return -1;
  if (int64_t{state->memory_len} + new_frames > std::numeric_limits<int32_t>::max()) {
    SOTTO_LOG("Decoder memory would exceed %d frames", std::numeric_limits<int32_t>::max());
    return -1;
  }
  state->memory.insert(state->memory.end(), memory.as<float>(), memory.as<float>() + memory_values);
  state->memory_len += new_frames;
  SOTTO_LOG_IF(log_ort_run, "streaming encode: memory_len_after=%d", state->memory_len);
  state->cross_kv_valid = false;
  state->encoder_frames_emitted = stable;
  state->memory_frames_emitted += new_frames;
  if (memory_added != nullptr) *memory_added = new_frames;
  return 0;
}

// ------------------------------------------------------------------ decoder

int32_t SottoStreamingModel::compute_cross_kv(SottoStreamingState* state) {
  if (state == nullptr || cross_kv_session == nullptr || ort_api == nullptr || state->memory_len == 0)
    return 1;
  const char* fn = __func__;
  const size_t decoder_dim = nonnegative(config.decoder_dim);
  const size_t memory_values = static_cast<size_t>(nonnegative(state->memory_len)) * decoder_dim;
  if (state->memory.size() < memory_values) {
    SOTTO_LOG("State memory holds %zu values, %zu expected", state->memory.size(), memory_values);
    return -1;
  }
  ValueList input(ort_api, 1);
  if (!wrap_floats(ort_api, memory_info, state->memory.data(), memory_values,
                   {1, state->memory_len, static_cast<int64_t>(decoder_dim)}, &input[0], fn)) {
    return -1;
  }
  const char* input_name = "memory";
  const char* output_names[] = {kTensorNames[kKCross], kTensorNames[kVCross]};
  ValueList outputs(ort_api, 2);
  if (failed(ort_api,
             ort_run(ort_api, cross_kv_session, &input_name, input.inputs(), 1, output_names, 2,
                     outputs.data(), "cross_kv_session", log_ort_run),
             fn)) {
    return 1;
  }
  input.clear();
  OutputView k_cross, v_cross;
  if (inspect_output(ort_api, outputs[0], "k_cross", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &k_cross, fn) !=
      0) {
    return -1;
  }
  if (k_cross.dims.size() != 5) {
    SOTTO_LOG("Expected 5D cross KV tensor");
    return 1;
  }
  if (inspect_output(ort_api, outputs[1], "v_cross", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v_cross, fn) !=
      0) {
    return -1;
  }
  const int64_t cross_len = k_cross.dims[3];
  if (cross_len < 0 || cross_len > std::numeric_limits<int32_t>::max()) {
    SOTTO_LOG("Model output k_cross has shape %s", shape_text(k_cross.dims).c_str());
    return -1;
  }
  const size_t values = nonnegative(config.depth) * static_cast<size_t>(cross_len) *
                        nonnegative(config.nheads) * nonnegative(config.head_dim);
  if (!covers(k_cross, values, "k_cross", fn) || !covers(v_cross, values, "v_cross", fn)) return -1;
  state->k_cross.assign(k_cross.as<float>(), k_cross.as<float>() + values);
  state->v_cross.assign(v_cross.as<float>(), v_cross.as<float>() + values);
  state->cross_len = static_cast<int32_t>(cross_len);
  state->cross_kv_valid = true;
  return 0;
}

int32_t SottoStreamingModel::run_decoder_with_cross_kv(SottoStreamingState* state,
                                                       const std::vector<int64_t>& tokens,
                                                       std::vector<float>& logits) {
  return run_decoder(state, tokens.data(), tokens.size(), &logits, nullptr);
}

int32_t SottoStreamingModel::run_decoder(SottoStreamingState* state, const int64_t* tokens, size_t n,
                                         std::vector<float>* logits_list, float* logits_out) {
  if (state == nullptr || decoder_kv_session == nullptr || ort_api == nullptr) return 1;
  if (!state->cross_kv_valid || state->cross_len == 0) {
    STREAM_LOG_AS("run_decoder_with_cross_kv", "Cross K/V not valid, call compute_cross_kv first");
    return 1;
  }
  if (tokens == nullptr || n == 0) return 1;
  const char* fn = "run_decoder_with_cross_kv";
  const size_t depth = nonnegative(config.depth);
  const size_t nheads = nonnegative(config.nheads);
  const size_t head_dim = nonnegative(config.head_dim);
  const size_t vocab = nonnegative(config.vocab_size);
  const size_t per_position = depth * nheads * head_dim;

  const size_t self_values = per_position * nonnegative(state->self_len);
  if (state->k_self.size() != self_values) {
    state->k_self.resize(self_values, 0.0f);
    state->v_self.resize(self_values, 0.0f);
  }
  if (state->v_self.size() != self_values) state->v_self.resize(self_values, 0.0f);
  const size_t cross_values = per_position * nonnegative(state->cross_len);
  if (state->k_cross.size() < cross_values || state->v_cross.size() < cross_values) {
    STREAM_LOG_AS(fn, "State cross keys and values hold fewer than %zu values", cross_values);
    return -1;
  }
  const int64_t d = static_cast<int64_t>(depth);
  const int64_t h = static_cast<int64_t>(nheads);
  const int64_t hd = static_cast<int64_t>(head_dim);
  ValueList inputs(ort_api, 3);
  // A single token goes through the model's own [1, 1] tensor, refilled in
  // place; longer lists are wrapped where they are.
  const OrtValue* token_value = nullptr;
  if (n == 1) {
    if (step_token_value_ == nullptr &&
        !wrap_int64s(ort_api, memory_info, &step_token_, 1, {1, 1}, &step_token_value_, fn)) {
      return -1;
    }
    step_token_ = tokens[0];
    token_value = step_token_value_;
  } else if (wrap_int64s(ort_api, memory_info, const_cast<int64_t*>(tokens), n, {1, static_cast<int64_t>(n)},
                         &inputs[0], fn)) {
    token_value = inputs[0];
  } else {
    return -1;
  }
  if (!wrap_floats(ort_api, memory_info, state->k_self.data(), self_values, {d, 1, h, state->self_len, hd},
                   &inputs[1], fn) ||
      !wrap_floats(ort_api, memory_info, state->v_self.data(), self_values, {d, 1, h, state->self_len, hd},
                   &inputs[2], fn)) {
    return -1;
  }
  // The cross keys and values stay the same over a segment's runs: their
  // tensors are reused while they wrap the same buffers with the same shape.
  const int64_t cross_shape[5] = {d, 1, h, state->cross_len, hd};
  CrossTensors& cross = cross_tensors_;
  if (cross.k_value == nullptr || cross.k != state->k_cross.data() || cross.v != state->v_cross.data() ||
      cross.count != cross_values || !std::equal(cross_shape, cross_shape + 5, cross.shape)) {
    release_cross_tensors();
    if (!wrap_tensor(ort_api, memory_info, state->k_cross.data(), cross_values * sizeof(float), cross_shape,
                     5, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &cross.k_value, fn) ||
        !wrap_tensor(ort_api, memory_info, state->v_cross.data(), cross_values * sizeof(float), cross_shape,
                     5, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &cross.v_value, fn)) {
      release_cross_tensors();
      return -1;
    }
    cross.k = state->k_cross.data();
    cross.v = state->v_cross.data();
    cross.count = cross_values;
    std::copy_n(cross_shape, 5, cross.shape);
  }
  const OrtValue* run_inputs[5] = {token_value, inputs[1], inputs[2], cross.k_value, cross.v_value};
  // The session's output names, fetched once per decoder session.
  size_t output_count = 0;
  if (failed(ort_api, ort_api->SessionGetOutputCount(decoder_kv_session, &output_count), fn)) return -1;
  if (decoder_names_session_ != decoder_kv_session || decoder_output_names_.size() != output_count) {
    decoder_names_session_ = nullptr;
    OutputNames fetched(allocator->ort());
    if (fetched.fetch(ort_api, decoder_kv_session, fn) != 0) return -1;
    decoder_output_names_.assign(fetched.data(), fetched.data() + fetched.size());
    decoder_output_name_ptrs_.clear();
    for (const std::string& name : decoder_output_names_) decoder_output_name_ptrs_.push_back(name.c_str());
    const NameView fetched_names{decoder_output_name_ptrs_.data(), decoder_output_name_ptrs_.size()};
    decoder_logits_at_ = fetched_names.find("logits");
    decoder_k_self_at_ = fetched_names.find("out_k_self");
    decoder_v_self_at_ = fetched_names.find("out_v_self");
    decoder_names_session_ = decoder_kv_session;
  }
  const NameView names{decoder_output_name_ptrs_.data(), decoder_output_name_ptrs_.size()};
  ValueList outputs(ort_api, names.size());
  const char* input_names[] = {kTensorNames[kToken], kTensorNames[kKSelf], kTensorNames[kVSelf],
                               kTensorNames[kOutKCross], kTensorNames[kOutVCross]};
  if (failed(ort_api,
             ort_run(ort_api, decoder_kv_session, input_names, run_inputs, 5, names.data(), names.size(),
                     outputs.data(), "decoder_kv_session", log_ort_run),
             fn)) {
    decoder_names_session_ = nullptr;  // ask the session again next time
    return 1;
  }
  inputs.clear();

  // Validate every output before the state changes.
  const int64_t logits_at = decoder_logits_at_;
  const int64_t k_at = decoder_k_self_at_;
  const int64_t v_at = decoder_v_self_at_;
  if (logits_at < 0 || k_at < 0 || v_at < 0) {
    STREAM_LOG_AS(fn, "Decoder model lacks one of the outputs logits, out_k_self, out_v_self");
    return -1;
  }
  OutputView logits_view, k_self_view, v_self_view;
  if (inspect_output(ort_api, outputs[logits_at], "logits", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &logits_view,
                     fn) != 0 ||
      inspect_output(ort_api, outputs[k_at], "out_k_self", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &k_self_view,
                     fn) != 0 ||
      inspect_output(ort_api, outputs[v_at], "out_v_self", ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v_self_view,
                     fn) != 0) {
    return -1;
  }
  if (k_self_view.dims.size() < 4 || k_self_view.dims[3] < 0 ||
      k_self_view.dims[3] > std::numeric_limits<int32_t>::max()) {
    STREAM_LOG_AS(fn, "Model output out_k_self has shape %s", shape_text(k_self_view.dims).c_str());
    return -1;
  }
  const int64_t new_len = k_self_view.dims[3];
  const size_t new_self_values = per_position * static_cast<size_t>(new_len);
  if (!covers(logits_view, n * vocab, "logits", fn) ||
      !covers(k_self_view, new_self_values, "out_k_self", fn) ||
      !covers(v_self_view, new_self_values, "out_v_self", fn)) {
    return -1;
  }

  // Attention maps, layer by layer, up to the first layer without one.
  struct AttentionMap {
    const float* data;
    int64_t heads, rows, frames;
  };
  std::vector<AttentionMap> maps;
  char name[40];
  for (size_t layer = 0; names.size() > 3 && layer < depth; ++layer) {
    std::snprintf(name, sizeof(name), "cross_attentions.%zu", layer);
    const int64_t at = names.find(name);
    if (at < 0) break;
    OutputView view;
    if (inspect_output(ort_api, outputs[at], name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &view, fn) != 0) {
      return -1;
    }
    AttentionMap map{view.as<float>(), 0, 1, 0};
    if (view.dims.size() >= 4) {
      map.heads = view.dims[1];
      map.rows = view.dims[2];
      map.frames = view.dims[3];
    } else if (view.dims.size() == 3) {
      map.heads = view.dims[1];
      map.frames = view.dims[2];
    } else {
      map.heads = view.dims.size() == 2 ? view.dims[1] : static_cast<int64_t>(nheads);
      map.frames = state->cross_len;
    }
    if (map.heads < 0 || map.rows < 0 || map.frames < 0 || map.heads > std::numeric_limits<int32_t>::max() ||
        map.frames > std::numeric_limits<int32_t>::max() ||
        !covers(view,
                static_cast<uint64_t>(map.heads) * static_cast<uint64_t>(map.rows) *
                    static_cast<uint64_t>(map.frames),
                name, fn)) {
      return -1;
    }
    maps.push_back(map);
  }

  if (logits_list != nullptr)
    logits_list->assign(logits_view.as<float>(), logits_view.as<float>() + n * vocab);
  if (logits_out != nullptr) std::copy_n(logits_view.as<float>(), n * vocab, logits_out);
  state->k_self.assign(k_self_view.as<float>(), k_self_view.as<float>() + new_self_values);
  state->v_self.assign(v_self_view.as<float>(), v_self_view.as<float>() + new_self_values);
  state->self_len = static_cast<int32_t>(new_len);

  if (!maps.empty()) {
    int64_t rows = 0;
    for (const AttentionMap& map : maps) rows = std::max(rows, map.rows);
    for (int64_t r = 0; r < rows; ++r) {
      for (const AttentionMap& map : maps) {
        if (r >= map.rows) continue;
        if (cross_attention_count == 0) {
          cross_attention_heads = static_cast<int32_t>(map.heads);
          cross_attention_frames = static_cast<int32_t>(map.frames);
        }
        for (int64_t head = 0; head < map.heads; ++head) {
          const float* row = map.data + (head * map.rows + r) * map.frames;
          cross_attention.insert(cross_attention.end(), row, row + map.frames);
        }
        ++cross_attention_count;
      }
    }
  }
  return 0;
}

int32_t SottoStreamingModel::run_decoder_locked(SottoStreamingState* state,
                                                const std::vector<int64_t>& tokens,
                                                std::vector<float>& logits) {
  const int32_t result = ensure_cross_kv(*this, state, "decode_full");
  if (result != 0) return result;
  return run_decoder_with_cross_kv(state, tokens, logits);
}

int32_t SottoStreamingModel::decode_step(SottoStreamingState* state, int32_t token, float* logits) {
  if (state == nullptr) {
    SOTTO_LOG("State is null");
    return 1;
  }
  if (logits == nullptr) {
    SOTTO_LOG("Logits output is null");
    return 1;
  }
  if (state->memory_len == 0) {
    if (config.vocab_size > 0) {
      std::fill_n(logits, config.vocab_size, 0.0f);
      if (config.eos_id >= 0 && config.eos_id < config.vocab_size) logits[config.eos_id] = 1.0f;
    }
    return 0;
  }
  std::lock_guard<std::mutex> lock(model_mutex);
  const int32_t result = ensure_cross_kv(*this, state, __func__);
  if (result != 0) return result;
  const int64_t token_id = token;
  return run_decoder(state, &token_id, 1, nullptr, logits);
}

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

  const float seconds = static_cast<float>(state->memory_len) * 0.02f;
  const double wanted = static_cast<double>(seconds) * 6.5;
  const int64_t rounded_up = static_cast<int64_t>(std::ceil(wanted));
  const size_t budget = static_cast<size_t>(std::max<int64_t>(
      0, std::min<int64_t>(config.max_seq_len,
                           std::min<int64_t>(rounded_up, std::numeric_limits<int32_t>::max()))));

  if (biaser != nullptr) biaser->reset();
  if (const int32_t result = ensure_cross_kv(*this, state, __func__); result != 0) return result;

  const int32_t vocab = config.vocab_size;
  std::vector<float>& logits = step_logits_;
  auto pick = [&](size_t row) -> int32_t {
    if (vocab < 2) return 0;
    float* scores = logits.data() + row * static_cast<size_t>(vocab);
    if (biaser != nullptr) biaser->apply(scores, vocab);
    int32_t best = 0;
    for (int32_t i = 1; i < vocab; ++i) {
      if (scores[i] > scores[best]) best = i;
    }
    return best;
  };

  std::vector<int32_t> output;
  std::vector<int64_t> run_tokens;
  auto continue_from = [&](int32_t t) {
    while (t != config.eos_id) {
      if (output.size() >= budget) break;
      output.push_back(t);
      if (biaser != nullptr) biaser->advance(t);
      run_tokens.assign(1, t);
      if (run_decoder_locked(state, run_tokens, logits) != 0) break;
      t = pick(0);
    }
  };

  if (previous_tokens == nullptr || previous_count <= 0) {
    run_tokens.assign(1, config.bos_id);
    const int32_t result = run_decoder_locked(state, run_tokens, logits);
    if (result != 0) return result;
    continue_from(pick(0));
  } else {
    const size_t p = static_cast<size_t>(previous_count);
    run_tokens.clear();
    run_tokens.reserve(p + 1);
    run_tokens.push_back(config.bos_id);
    run_tokens.insert(run_tokens.end(), previous_tokens, previous_tokens + p);
    const size_t attention_values_before = cross_attention.size();
    const int32_t attention_count_before = cross_attention_count;
    int32_t result = run_decoder_locked(state, run_tokens, logits);
    if (result != 0) return result;
    size_t accepted = p;
    int32_t prediction = 0;
    for (size_t i = 0; i <= p; ++i) {
      const int32_t pred = pick(i);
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
    if (accepted == p) {
      continue_from(prediction);
    } else {
      state->k_self.clear();
      state->v_self.clear();
      state->self_len = 0;
      cross_attention.resize(attention_values_before);
      cross_attention_count = attention_count_before;
      run_tokens.resize(accepted + 1);
      result = run_decoder_locked(state, run_tokens, logits);
      if (result != 0) return result;
      if (biaser != nullptr) {
        biaser->reset();
        for (size_t i = 0; i < accepted; ++i) biaser->advance(previous_tokens[i]);
      }
      continue_from(pick(accepted));
    }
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

void SottoStreamingModel::decoder_reset(SottoStreamingState* state) {
  if (state == nullptr) return;
  state->k_self.clear();
  state->v_self.clear();
  state->self_len = 0;
}
