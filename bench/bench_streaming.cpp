// Streaming model overhead: one greedy decode step and one frontend + encoder
// pass through SottoStreamingModel, against bare ONNX Runtime runs of the same
// sessions with the same inputs (caches fed back as runtime values, nothing
// copied). Uses the synthetic model folder <build>/testmodels/streaming.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/sotto-streaming-model.h"
#include "onnxruntime_c_api.h"

namespace {

constexpr int kHop = 80;
constexpr int kMemoryFrames = 250;  // 5 s of audio
constexpr int kMaxSelfLen = 32;     // steps between cache resets
constexpr size_t kChunk = 1280;

// Under a loaded machine the fastest repetition is the steadiest figure.
double fastest(const std::vector<double>& v) {
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

std::string folder() { return std::string(QV_TEST_MODELS_DIR) + "/streaming"; }

// The loaded synthetic model, or null after marking the benchmark skipped.
std::unique_ptr<SottoStreamingModel> load_or_skip(benchmark::State& bench) {
  auto model = std::make_unique<SottoStreamingModel>(false, std::vector<std::string>{}, std::string());
  const std::string dir = folder();
  if (model->load(dir.c_str(), dir + "/tokenizer.bin", 2) != 0) {
    bench.SkipWithError("model folder did not load");
    return nullptr;
  }
  return model;
}

// A state holding kMemoryFrames memory frames with valid cross keys; false
// after marking the benchmark skipped.
bool prepare_memory(benchmark::State& bench, SottoStreamingModel& model, SottoStreamingState& state) {
  state.reset(model.config);
  std::vector<float> audio(static_cast<size_t>(kMemoryFrames) * kHop, 0.1f);
  bool ok = true;
  for (size_t at = 0; ok && at < audio.size(); at += kChunk) {
    ok = model.process_audio_chunk(&state, audio.data() + at, std::min(kChunk, audio.size() - at), nullptr) ==
         0;
  }
  ok = ok && model.encode(&state, true, nullptr) == 0;
  model.decoder_reset(&state);
  ok = ok && model.compute_cross_kv(&state) == 0;
  if (!ok) bench.SkipWithError("the synthetic audio did not encode");
  return ok;
}

// Greedy pick, lowest index on ties. Kept out of line so that both sides of
// each comparison run the very same code: inlined, the compiler is free to
// build a different loop per call site, and the two loops can differ by a
// microsecond per step, which is not the overhead being measured.
__attribute__((noinline)) int32_t argmax(const float* logits, int32_t n) {
  int32_t best = 0;
  float best_value = logits[0];
  for (int32_t i = 1; i < n; ++i) {
    if (logits[i] > best_value) {
      best_value = logits[i];
      best = i;
    }
  }
  return best;
}

bool check(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return true;
  std::fprintf(stderr, "ORT Error: %s\n", api->GetErrorMessage(status));
  api->ReleaseStatus(status);
  return false;
}

void BM_StreamingDecodeStep_Model(benchmark::State& bench) {
  const auto loaded = load_or_skip(bench);
  if (!loaded) return;
  SottoStreamingModel& model = *loaded;
  SottoStreamingState state;
  if (!prepare_memory(bench, model, state)) return;
  std::vector<float> logits(model.config.vocab_size);
  int32_t token = model.config.bos_id;
  for (auto _ : bench) {
    if (state.self_len >= kMaxSelfLen) {
      model.decoder_reset(&state);
      token = model.config.bos_id;
    }
    if (model.decode_step(&state, token, logits.data()) != 0) {
      bench.SkipWithError("decode_step failed");
      return;
    }
    token = argmax(logits.data(), model.config.vocab_size);
    if (token == model.config.eos_id) token = model.config.bos_id;
    benchmark::DoNotOptimize(token);
  }
  // Per step: the logits (run output -> caller) and both self caches (run
  // output -> state). The token id is written into the model's token tensor;
  // every other input is wrapped in place.
  bench.counters["copies_per_step"] = 3;
}
BENCHMARK(BM_StreamingDecodeStep_Model)->ComputeStatistics("min", fastest);

void BM_StreamingDecodeStep_BareOrt(benchmark::State& bench) {
  const auto loaded = load_or_skip(bench);
  if (!loaded) return;
  SottoStreamingModel& model = *loaded;
  SottoStreamingState state;
  if (!prepare_memory(bench, model, state)) return;
  const OrtApi* api = model.ort_api;
  const SottoStreamingConfig& c = model.config;
  OrtMemoryInfo* info = model.memory_info;
  OrtSession* session = model.decoder_kv_session;

  float empty_storage = 0.0f;
  const int64_t empty_shape[] = {c.depth, 1, c.nheads, 0, c.head_dim};
  const int64_t cross_shape[] = {c.depth, 1, c.nheads, state.cross_len, c.head_dim};
  OrtValue* k_cross = nullptr;
  OrtValue* v_cross = nullptr;
  check(api,
        api->CreateTensorWithDataAsOrtValue(info, state.k_cross.data(), state.k_cross.size() * sizeof(float),
                                            cross_shape, 5, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &k_cross));
  check(api,
        api->CreateTensorWithDataAsOrtValue(info, state.v_cross.data(), state.v_cross.size() * sizeof(float),
                                            cross_shape, 5, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &v_cross));
  auto empty_cache = [&](OrtValue** out) {
    check(api, api->CreateTensorWithDataAsOrtValue(info, &empty_storage, 0, empty_shape, 5,
                                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, out));
  };
  OrtValue* k_self = nullptr;
  OrtValue* v_self = nullptr;
  empty_cache(&k_self);
  empty_cache(&v_self);
  int64_t self_len = 0;
  int64_t token = c.bos_id;
  // One token tensor over `token`, refilled by every pick (as the model does).
  const int64_t token_shape[] = {1, 1};
  OrtValue* token_value = nullptr;
  bool ok = check(api, api->CreateTensorWithDataAsOrtValue(info, &token, sizeof(token), token_shape, 2,
                                                           ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &token_value));
  const char* input_names[] = {"token", "k_self", "v_self", "out_k_cross", "out_v_cross"};
  const char* output_names[] = {"logits", "out_k_self", "out_v_self"};
  for (auto _ : bench) {
    if (!ok) break;
    if (self_len >= kMaxSelfLen) {
      api->ReleaseValue(k_self);
      api->ReleaseValue(v_self);
      empty_cache(&k_self);
      empty_cache(&v_self);
      self_len = 0;
      token = c.bos_id;
    }
    const OrtValue* inputs[] = {token_value, k_self, v_self, k_cross, v_cross};
    OrtValue* outputs[3] = {nullptr, nullptr, nullptr};
    ok = check(api, api->Run(session, nullptr, input_names, inputs, 5, output_names, 3, outputs));
    if (!ok) break;
    float* logits = nullptr;
    ok = check(api, api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&logits))) &&
         logits != nullptr;
    if (ok) {
      token = argmax(logits, c.vocab_size);
      if (token == c.eos_id) token = c.bos_id;
    }
    api->ReleaseValue(outputs[0]);
    api->ReleaseValue(k_self);
    api->ReleaseValue(v_self);
    k_self = outputs[1];
    v_self = outputs[2];
    if (!ok) break;
    ++self_len;
    benchmark::DoNotOptimize(token);
  }
  if (token_value != nullptr) api->ReleaseValue(token_value);
  api->ReleaseValue(k_self);
  api->ReleaseValue(v_self);
  api->ReleaseValue(k_cross);
  api->ReleaseValue(v_cross);
  if (!ok) bench.SkipWithError("bare run failed");
  bench.counters["copies_per_step"] = 0;
}
BENCHMARK(BM_StreamingDecodeStep_BareOrt)->ComputeStatistics("min", fastest);

// One chunk of 1280 samples through the frontend, then a final encode of its
// 16 frames (encoder and adapter).
void BM_StreamingFrontendEncode_Model(benchmark::State& bench) {
  const auto loaded = load_or_skip(bench);
  if (!loaded) return;
  SottoStreamingModel& model = *loaded;
  SottoStreamingState state;
  std::vector<float> chunk(kChunk, 0.1f);
  for (auto _ : bench) {
    state.reset(model.config);
    if (model.process_audio_chunk(&state, chunk.data(), chunk.size(), nullptr) != 0 ||
        model.encode(&state, true, nullptr) != 0) {
      bench.SkipWithError("frontend or encode failed");
      return;
    }
    benchmark::DoNotOptimize(state.memory.data());
  }
  // Per pass: the chunk, the features, the five carries, the new encoded
  // frames and the memory frames.
  bench.counters["copies_per_pass"] = 9;
}
BENCHMARK(BM_StreamingFrontendEncode_Model)->ComputeStatistics("min", fastest);

void BM_StreamingFrontendEncode_BareOrt(benchmark::State& bench) {
  const auto loaded = load_or_skip(bench);
  if (!loaded) return;
  SottoStreamingModel& model = *loaded;
  const OrtApi* api = model.ort_api;
  OrtMemoryInfo* info = model.memory_info;
  SottoStreamingState state;
  state.reset(model.config);
  std::vector<float> chunk(kChunk, 0.1f);
  const SottoStreamingConfig& c = model.config;
  const char* fixed_names[] = {"audio_chunk",  "sample_buffer", "sample_len",
                               "conv1_buffer", "conv2_buffer",  "frame_count"};
  std::vector<const char*> input_names(fixed_names, fixed_names + 6);
  for (const FrontendSplitWeight& w : model.frontend_split_weights) input_names.push_back(w.name.c_str());
  const char* frontend_outputs[] = {"features",         "sample_buffer_out", "sample_len_out",
                                    "conv1_buffer_out", "conv2_buffer_out",  "frame_count_out"};
  const char* features_name = "features";
  const char* encoded_name = "encoded";
  const char* adapter_inputs[] = {"encoded", "pos_offset"};
  const char* memory_name = "memory";
  int64_t pos_offset = 0;
  bool ok = true;
  for (auto _ : bench) {
    std::vector<OrtValue*> inputs(input_names.size(), nullptr);
    const int64_t chunk_shape[] = {1, static_cast<int64_t>(chunk.size())};
    const int64_t sb_shape[] = {1, 79};
    const int64_t one[] = {1};
    const int64_t c1_shape[] = {1, c.d_model_frontend, 4};
    const int64_t c2_shape[] = {1, c.c1, 4};
    ok = check(api, api->CreateTensorWithDataAsOrtValue(info, chunk.data(), chunk.size() * 4, chunk_shape, 2,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0])) &&
         check(api, api->CreateTensorWithDataAsOrtValue(info, state.sample_buffer.data(), 79 * 4, sb_shape, 2,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1])) &&
         check(api, api->CreateTensorWithDataAsOrtValue(info, &state.sample_len, 8, one, 1,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[2])) &&
         check(api, api->CreateTensorWithDataAsOrtValue(info, state.conv1_buffer.data(),
                                                        state.conv1_buffer.size() * 4, c1_shape, 3,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[3])) &&
         check(api, api->CreateTensorWithDataAsOrtValue(info, state.conv2_buffer.data(),
                                                        state.conv2_buffer.size() * 4, c2_shape, 3,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[4])) &&
         check(api, api->CreateTensorWithDataAsOrtValue(info, &state.frame_count, 8, one, 1,
                                                        ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[5]));
    for (size_t i = 0; ok && i < model.frontend_split_weights.size(); ++i) {
      FrontendSplitWeight& w = model.frontend_split_weights[i];
      ok = check(api, api->CreateTensorWithDataAsOrtValue(
                          info, w.data.data(), w.data.size() * 4, w.shape.data(), w.shape.size(),
                          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[6 + i]));
    }
    OrtValue* fe_out[6] = {};
    ok = ok && check(api, api->Run(model.frontend_session, nullptr, input_names.data(), inputs.data(),
                                   inputs.size(), frontend_outputs, 6, fe_out));
    for (OrtValue* v : inputs) {
      if (v != nullptr) api->ReleaseValue(v);
    }
    OrtValue* encoded = nullptr;
    ok = ok && check(api, api->Run(model.encoder_session, nullptr, &features_name, &fe_out[0], 1,
                                   &encoded_name, 1, &encoded));
    OrtValue* pos = nullptr;
    ok = ok && check(api, api->CreateTensorWithDataAsOrtValue(info, &pos_offset, 8, one, 1,
                                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &pos));
    const OrtValue* adapter_in[] = {encoded, pos};
    OrtValue* memory = nullptr;
    ok = ok && check(api, api->Run(model.adapter_session, nullptr, adapter_inputs, adapter_in, 2,
                                   &memory_name, 1, &memory));
    for (OrtValue* v : fe_out) {
      if (v != nullptr) api->ReleaseValue(v);
    }
    if (encoded != nullptr) api->ReleaseValue(encoded);
    if (pos != nullptr) api->ReleaseValue(pos);
    if (memory != nullptr) api->ReleaseValue(memory);
    if (!ok) break;
  }
  if (!ok) bench.SkipWithError("bare run failed");
  bench.counters["copies_per_pass"] = 0;
}
BENCHMARK(BM_StreamingFrontendEncode_BareOrt)->ComputeStatistics("min", fastest);

}  // namespace
