#include "core/silero-vad.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/ort-utils/ort-utils.h"
#include "core/sotto-utils/debug-utils.h"

namespace {

constexpr const char* kInputNames[] = {"input", "state", "sr"};
constexpr const char* kOutputNames[] = {"output", "stateN"};
constexpr int64_t kStateShape[] = {2, 1, 128};

// Releases the values it holds on every return path.
struct Values {
  explicit Values(const OrtApi* api) : api(api) {}
  ~Values() {
    for (OrtValue* v : values) {
      if (v != nullptr) api->ReleaseValue(v);
    }
  }
  const OrtApi* api;
  OrtValue* values[5] = {};
};

// Element count of a float tensor value; -1 when it cannot be read or does
// not hold floats.
int64_t float_count(const OrtApi* api, const OrtValue* value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (OrtStatus* status = api->GetTensorTypeAndShape(value, &info)) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return -1;
  }
  size_t count = 0;
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  OrtStatus* status = api->GetTensorShapeElementCount(info, &count);
  if (status == nullptr) status = api->GetTensorElementType(info, &type);
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return -1;
  }
  return type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? static_cast<int64_t>(count) : -1;
}

// Float data of an output holding `needed` elements (at least that many
// unless `exact`); throws otherwise.
const float* output_floats(const OrtApi* api, OrtValue* value, const char* name, int64_t needed, bool exact) {
  const int64_t count = float_count(api, value);
  if (count < needed || (exact && count != needed)) {
    const std::string message = std::string("Silero VAD output '") + name + "' holds " +
                                (count < 0 ? std::string("no float data") : std::to_string(count) + " elements") +
                                ", expected " + std::to_string(needed) + " floats";
    SOTTO_LOG("%s", message.c_str());
    throw std::runtime_error(message);
  }
  void* data = nullptr;
  if (OrtStatus* status = api->GetTensorMutableData(value, &data)) {
    const std::string message = std::string("Silero VAD output '") + name + "': " + api->GetErrorMessage(status);
    SOTTO_LOG_ORT_STATUS(api, status);
    throw std::runtime_error(message);
  }
  return static_cast<const float*>(data);
}

}  // namespace

SileroVad::SileroVad(int sample_rate, int window_ms, float threshold) {
  init(silero_vad_onnx, silero_vad_onnx_len, sample_rate, window_ms, threshold);
}

SileroVad::SileroVad(const void* model, size_t size, int sample_rate, int window_ms, float threshold) {
  init(model, size, sample_rate, window_ms, threshold);
}

void SileroVad::init(const void* model, size_t size, int rate, int window_ms, float speech_threshold) {
  api = OrtGetApiBase()->GetApi(23);
  sample_rate = rate;
  threshold = speech_threshold;
  window_size_samples = rate / 1000 * window_ms;
  effective_window_size = window_size_samples + static_cast<int>(SileroVadState::kContextSize);
  input.assign(static_cast<size_t>(effective_window_size), 0.0f);
  if (api == nullptr) {
    SOTTO_LOG("Error: ort_api is nullptr");
    return;
  }
  SOTTO_LOG_ORT_STATUS(api, ort_create_env(api, ORT_LOGGING_LEVEL_WARNING, "SileroVAD", &env));
  SOTTO_LOG_ORT_STATUS(api, api->CreateSessionOptions(&session_options));
  if (session_options != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, api->SetIntraOpNumThreads(session_options, 1));
    SOTTO_LOG_ORT_STATUS(api, api->SetInterOpNumThreads(session_options, 1));
    SOTTO_LOG_ORT_STATUS(api, api->SetSessionGraphOptimizationLevel(session_options, ORT_ENABLE_ALL));
  }
  SOTTO_LOG_ORT_STATUS(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeCPU, &memory_info));
  SOTTO_LOG_ORT_STATUS(api, api->GetAllocatorWithDefaultOptions(&allocator));
  if (env != nullptr && session_options != nullptr) {
    ort_session_from_memory(api, env, session_options, model, size, &session);
  }
}

SileroVad::~SileroVad() {
  if (api == nullptr) return;
  if (session != nullptr) api->ReleaseSession(session);
  if (memory_info != nullptr) api->ReleaseMemoryInfo(memory_info);
  if (session_options != nullptr) api->ReleaseSessionOptions(session_options);
  if (env != nullptr) api->ReleaseEnv(env);
}

void SileroVad::predict(SileroVadState& stream, const float* chunk, float* probability_out, int* is_speech_out) {
  if (session == nullptr || memory_info == nullptr) {
    throw std::runtime_error("Silero VAD model is not loaded");
  }
  const size_t context = SileroVadState::kContextSize;
  input.resize(static_cast<size_t>(effective_window_size));
  std::copy(stream.context.begin(), stream.context.end(), input.begin());
  std::copy(chunk, chunk + window_size_samples, input.begin() + context);

  Values values(api);
  OrtValue** inputs = values.values;
  OrtValue** outputs = values.values + 3;
  const int64_t input_shape[] = {1, effective_window_size};
  const struct {
    void* data;
    size_t bytes;
    const int64_t* shape;
    size_t rank;
    ONNXTensorElementDataType type;
  } tensors[] = {
      {input.data(), input.size() * sizeof(float), input_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
      {stream.state.data(), stream.state.size() * sizeof(float), kStateShape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT},
      {&sample_rate, sizeof sample_rate, nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64},
  };
  for (size_t i = 0; i < 3; ++i) {
    const auto& t = tensors[i];
    if (OrtStatus* status = api->CreateTensorWithDataAsOrtValue(memory_info, t.data, t.bytes, t.shape, t.rank,
                                                                t.type, &inputs[i])) {
      const std::string message = std::string("CreateTensorWithDataAsOrtValue (") + kInputNames[i] +
                                  ") failed: " + api->GetErrorMessage(status);
      api->ReleaseStatus(status);
      std::fprintf(stderr, "%s\n", message.c_str());
      throw std::runtime_error(message);
    }
  }
  if (OrtStatus* status = api->Run(session, nullptr, kInputNames, inputs, 3, kOutputNames, 2, outputs)) {
    const std::string message = std::string("Run failed: ") + api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    std::fprintf(stderr, "%s\n", message.c_str());
    throw std::runtime_error(message);
  }
  const float* probability = output_floats(api, outputs[0], kOutputNames[0], 1, false);
  const float* next_state =
      output_floats(api, outputs[1], kOutputNames[1], static_cast<int64_t>(SileroVadState::kStateSize), true);

  const float p = probability[0];
  std::copy(next_state, next_state + SileroVadState::kStateSize, stream.state.begin());
  std::copy(input.end() - static_cast<std::ptrdiff_t>(context), input.end(), stream.context.begin());
  if (probability_out != nullptr) *probability_out = p;
  if (is_speech_out != nullptr) *is_speech_out = p >= threshold ? 1 : 0;
}
