/*
 * Scores audio chunks with a recurrent voice-activity model, keeping what changes between chunks
 * in the caller's stream and not in the model object. The constructors set up the runtime objects
 * and log failures, and a missing session surfaces as an exception in predict. On a stream's first
 * chunk predict binds the input buffers and runs with outputs allocated by the runtime, to learn
 * their shapes; later chunks run straight into the stream's own buffers. State and context advance
 * after a successful run, so a failed one can be repeated.
 */
#include "core/silero-vad.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/ort-utils/ort-constants.h"
#include "core/ort-utils/ort-utils.h"
#include "core/ort-utils/ort-values.h"
#include "core/sotto-utils/debug-utils.h"

namespace {

// The order must match kInput, kState and kRate in SileroVadState::Value, because Run pairs these
// names with the first three entries of stream.values by position.
constexpr const char* kInputNames[] = {"input", "state", "sr"};
constexpr const char* kOutputNames[] = {"output", "stateN"};
// Must multiply to kStateSize: 2 * 1 * 128 = 256 floats.
constexpr int64_t kStateShape[] = {2, 1, 128};

// Starts at 1 because a stream uses 0 for "not bound". Unlike an address, a number is not reused
// when one model is destroyed and another created.
std::atomic<uint64_t> next_model_id{1};

// Writes "<prefix><runtime message>" to standard error and throws it.
[[noreturn]] void fail(const OrtApi* api, OrtStatus* status, const std::string& prefix) {
  // Copied first, because the message text belongs to the status and goes away with it.
  const std::string message = prefix + api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  std::fprintf(stderr, "%s\n", message.c_str());
  throw std::runtime_error(message);
}

// A tensor value over caller-owned memory; throws (after writing the reason)
// when the runtime refuses it.
OrtValue* wrap(const OrtApi* api, const OrtMemoryInfo* memory_info, void* data, size_t bytes, const int64_t* shape,
               size_t rank, ONNXTensorElementDataType type, const char* name) {
  OrtValue* value = nullptr;
  if (OrtStatus* status = api->CreateTensorWithDataAsOrtValue(memory_info, data, bytes, shape, rank, type, &value)) {
    fail(api, status, std::string("CreateTensorWithDataAsOrtValue (") + name + ") failed: ");
  }
  return value;
}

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
  // Asked only if the first query succeeded, so that a single status is pending; the info is then
  // released on both paths before that status is looked at.
  if (status == nullptr) status = api->GetTensorElementType(info, &type);
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (status != nullptr) {
    SOTTO_LOG_ORT_STATUS(api, status);
    return -1;
  }
  return type == kOrtFloat ? static_cast<int64_t>(count) : -1;
}

// Float data of an output holding `needed` elements (at least that many
// unless `exact`); throws otherwise. `count_out` receives the element count.
const float* output_floats(const OrtApi* api, OrtValue* value, const char* name, int64_t needed, bool exact,
                           int64_t* count_out) {
  const int64_t count = float_count(api, value);
  // An unreadable output has count -1 and fails the first test, as needed is 1 or more. With
  // needed 256 and exact set, 257 elements are refused; with needed 1 and exact clear, 3 pass.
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
  *count_out = count;
  return static_cast<const float*>(data);
}

}  // namespace

// Releases the runtime values but keeps the buffers, context and state. The entries become null,
// so a second call does nothing more, and model_id 0 makes the next predict bind again. The
// destructor relies on this running before the buffers under the values are destroyed.
void SileroVadState::unbind() {
  for (OrtValue*& value : values) {
    if (value != nullptr) api->ReleaseValue(value);
    value = nullptr;
  }
  model_id = 0;
}

SileroVad::SileroVad(int sample_rate, int window_ms, float threshold) {
  init(silero_vad_onnx, silero_vad_onnx_len, sample_rate, window_ms, threshold);
}

SileroVad::SileroVad(const void* model, size_t size, int sample_rate, int window_ms, float threshold) {
  init(model, size, sample_rate, window_ms, threshold);
}

void SileroVad::init(const void* model, size_t size, int rate, int window_ms, float speech_threshold) {
  id_ = next_model_id.fetch_add(1);
  api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  sample_rate = rate;
  threshold = speech_threshold;
  // For 16000 Hz and 32 ms this gives 16 * 32 = 512 samples, and 512 + 64 = 576 with the context.
  window_size_samples = rate / 1000 * window_ms;
  effective_window_size = window_size_samples + static_cast<int>(SileroVadState::kContextSize);
  if (api == nullptr) {
    SOTTO_LOG("Error: ort_api is nullptr");
    return;
  }
  SOTTO_LOG_ORT_STATUS(api, ort_create_shared_env(api, ORT_LOGGING_LEVEL_WARNING, "SileroVAD", &env));
  SOTTO_LOG_ORT_STATUS(api, api->CreateSessionOptions(&session_options));
  if (session_options != nullptr) {
    // With one thread for each kind of parallelism, a run does its work on the calling thread
    // instead of a pool.
    SOTTO_LOG_ORT_STATUS(api, api->SetIntraOpNumThreads(session_options, 1));
    SOTTO_LOG_ORT_STATUS(api, api->SetInterOpNumThreads(session_options, 1));
    SOTTO_LOG_ORT_STATUS(api, api->SetSessionGraphOptimizationLevel(session_options, ORT_ENABLE_ALL));
  }
  // Describes plain CPU memory; wrap passes it along for each stream buffer it hands to the
  // runtime.
  SOTTO_LOG_ORT_STATUS(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeCPU, &memory_info));
  SOTTO_LOG_ORT_STATUS(api, api->GetAllocatorWithDefaultOptions(&allocator));
  if (env != nullptr && session_options != nullptr) {
    ort_session_from_memory(api, env, session_options, model, size, &session);
  }
}

// The session goes first, ahead of the options and the environment it was created from. The
// default allocator belongs to the runtime and is not released.
SileroVad::~SileroVad() {
  if (api == nullptr) return;
  if (session != nullptr) api->ReleaseSession(session);
  if (memory_info != nullptr) api->ReleaseMemoryInfo(memory_info);
  if (session_options != nullptr) api->ReleaseSessionOptions(session_options);
  if (env != nullptr) api->ReleaseEnv(env);
}

void SileroVad::bind_inputs(SileroVadState& stream) const {
  // Drops values made for another model before the input buffer is resized under them. Context and
  // state stay, so the stream keeps its history.
  stream.unbind();
  stream.api = api;
  stream.input.assign(static_cast<size_t>(effective_window_size), 0.0f);
  stream.sample_rate = sample_rate;
  const int64_t input_shape[] = {1, effective_window_size};
  stream.values[SileroVadState::kInput] =
      wrap(api, memory_info, stream.input.data(), stream.input.size() * sizeof(float), input_shape, 2,
           kOrtFloat, kInputNames[0]);
  stream.values[SileroVadState::kState] =
      wrap(api, memory_info, stream.state.data(), stream.state.size() * sizeof(float), kStateShape, 3,
           kOrtFloat, kInputNames[1]);
  // Rank 0 with no shape makes a scalar. It points at the stream's own copy of the rate, which
  // lives as long as the value.
  stream.values[SileroVadState::kRate] =
      wrap(api, memory_info, &stream.sample_rate, sizeof stream.sample_rate, nullptr, 0, kOrtInt64,
           kInputNames[2]);
  // Set last: if a wrap above throws, model_id is still 0, and the next predict starts over and
  // releases the values made so far.
  stream.model_id = id_;
}

float SileroVad::first_run(SileroVadState& stream) const {
  OrtValueList owned(api, 2);
  OrtValue** outputs = owned.data();
  if (OrtStatus* status = api->Run(session, nullptr, kInputNames, stream.values, 3, kOutputNames, 2, outputs)) {
    fail(api, status, "Run failed: ");
  }
  int64_t probability_count = 0;
  int64_t state_count = 0;
  const float* probability = output_floats(api, outputs[0], kOutputNames[0], 1, false, &probability_count);
  const float* next_state = output_floats(api, outputs[1], kOutputNames[1],
                                          static_cast<int64_t>(SileroVadState::kStateSize), true, &state_count);

  // Later runs write into the stream's buffers, in the shapes just seen.
  stream.output.assign(static_cast<size_t>(probability_count), 0.0f);
  const std::vector<int64_t> probability_shape = ort_get_value_shape(api, outputs[0]);
  const std::vector<int64_t> state_shape = ort_get_value_shape(api, outputs[1]);
  OrtValueList bound(api, 2);
  bound[0] = wrap(api, memory_info, stream.output.data(), stream.output.size() * sizeof(float),
                  probability_shape.data(), probability_shape.size(), kOrtFloat, kOutputNames[0]);
  bound[1] = wrap(api, memory_info, stream.next_state.data(), stream.next_state.size() * sizeof(float),
                  state_shape.data(), state_shape.size(), kOrtFloat, kOutputNames[1]);
  // Both values exist before either is stored, so a failure in wrap leaves the stream without
  // outputs and the next chunk comes through here again. The swap leaves nulls in the list.
  std::swap(stream.values[SileroVadState::kOutput], bound[0]);
  std::swap(stream.values[SileroVadState::kNextState], bound[1]);

  // This run wrote to the runtime's outputs, not to stream.next_state, so the state is taken from
  // there. It comes after the steps that can throw, which keeps the old state on failure.
  std::copy(next_state, next_state + SileroVadState::kStateSize, stream.state.begin());
  return probability[0];
}

void SileroVad::predict(SileroVadState& stream, const float* chunk, float* probability_out,
                        int* is_speech_out) const {
  if (session == nullptr || memory_info == nullptr) {
    throw std::runtime_error("Silero VAD model is not loaded");
  }
  if (stream.model_id != id_) bind_inputs(stream);
  const size_t context = SileroVadState::kContextSize;
  float* input = stream.input.data();
  // The context fills input[0..63] and the chunk follows from input[64], in the buffer that the
  // bound input value already points to.
  std::copy(stream.context.begin(), stream.context.end(), input);
  std::copy(chunk, chunk + window_size_samples, input + context);

  float p = 0.0f;
  if (stream.values[SileroVadState::kOutput] == nullptr) {
    p = first_run(stream);
  } else {
    OrtValue* outputs[] = {stream.values[SileroVadState::kOutput], stream.values[SileroVadState::kNextState]};
    if (OrtStatus* status = api->Run(session, nullptr, kInputNames, stream.values, 3, kOutputNames, 2, outputs)) {
      fail(api, status, "Run failed: ");
    }
    p = stream.output[0];
    // The run reads state while it writes next_state, hence two buffers. The contents are copied
    // because the runtime values stay tied to their arrays.
    stream.state = stream.next_state;
  }
  // Keeps the last 64 samples of the input for the next chunk: with 576 samples, those at 512 to
  // 575.
  std::copy(input + effective_window_size - context, input + effective_window_size, stream.context.begin());
  if (probability_out != nullptr) *probability_out = p;
  // A probability equal to the threshold counts as speech. The stream has advanced by now even if
  // both result pointers are null.
  if (is_speech_out != nullptr) *is_speech_out = p >= threshold ? 1 : 0;
}
