// Streaming model against the bare runtime: one greedy decode and one frontend
// + encoder pass through SottoStreamingModel, and the same work done by fresh
// ONNX Runtime sessions of the same model files, made with default session
// options, alternately in one process.
//
//   taskset -c <cpus> qv-bench --benchmark_filter=Streaming
//
// The bare side is the least work the runtime allows: every input tensor made
// once over its own buffers, the decoder's caches fed back as the values the
// previous run returned, outputs read in place, nothing copied. Both sides
// are warm (a few passes run before any is timed) and start from the same
// inputs: the synthetic model folder <build>/testmodels/streaming and, for
// the decoder, the decoder memory of 5 s of audio (the bare side makes its
// own cross keys and values from it with its cross_kv session).
//
// Each iteration times one sample of each side, in an order that alternates,
// and divides the two: counters ratio_min and ratio_median are the smallest
// and the median of these per-pair ratios (the model's wall time over the
// bare wall time), cpu_ratio_min and cpu_ratio_median the same on the
// calling thread's CPU time (steadier on a loaded machine), model_* and
// bare_* the sides' own wall times per unit in microseconds.
// A decode unit is 32 greedy steps from the start token (one cache reset per
// unit); a frontend unit is one 1280-sample chunk through the frontend, then
// the final encode of its frames (encoder and adapter). Both sides pick the
// same tokens (checked) and the same decoder memory (checked to 1e-4).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sotto-streaming-model.h"
#include "onnxruntime_c_api.h"

namespace {

constexpr int kHop = 80;
constexpr int kMemoryFrames = 250;  // 5 s of audio
constexpr int kStepsPerUnit = 32;   // greedy steps between cache resets
constexpr size_t kChunk = 1280;
constexpr int kDecodeUnitsPerSample = 8;
constexpr int kFrontendUnitsPerSample = 64;
constexpr int kWarmUnits = 8;

std::string folder() { return std::string(QV_TEST_MODELS_DIR) + "/streaming"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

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

// CPU time of the calling thread, in seconds.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and calling-thread CPU seconds of one sample.
struct Sample {
  double wall = 0.0;
  double cpu = 0.0;
};

template <typename Work>
Sample timed(Work&& work) {
  const double cpu = thread_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          thread_cpu_seconds() - cpu};
}

// Times one sample of each side per iteration, the side that goes first
// alternating; the seconds go to `model_s` and `bare_s`.
template <typename ModelLeg, typename BareLeg>
void interleave(benchmark::State& bench, ModelLeg&& model_leg, BareLeg&& bare_leg,
                std::vector<Sample>& model_s, std::vector<Sample>& bare_s) {
  bool model_first = true;
  for (auto _ : bench) {
    if (model_first) {
      model_s.push_back(timed(model_leg));
      bare_s.push_back(timed(bare_leg));
    } else {
      bare_s.push_back(timed(bare_leg));
      model_s.push_back(timed(model_leg));
    }
    model_first = !model_first;
  }
}

// The per-pair ratios and both sides' times per unit, as counters.
void report(benchmark::State& bench, const std::vector<Sample>& model_s, const std::vector<Sample>& bare_s,
            int units_per_sample) {
  const size_t n = model_s.size();
  std::vector<double> ratios(n), cpu_ratios(n), model_us(n), bare_us(n);
  for (size_t i = 0; i < n; ++i) {
    ratios[i] = model_s[i].wall / bare_s[i].wall;
    cpu_ratios[i] = model_s[i].cpu / bare_s[i].cpu;
    model_us[i] = model_s[i].wall * 1e6 / units_per_sample;
    bare_us[i] = bare_s[i].wall * 1e6 / units_per_sample;
  }
  bench.counters["ratio_min"] = minimum(ratios);
  bench.counters["ratio_median"] = median(ratios);
  bench.counters["cpu_ratio_min"] = minimum(cpu_ratios);
  bench.counters["cpu_ratio_median"] = median(cpu_ratios);
  bench.counters["model_min_us"] = minimum(model_us);
  bench.counters["model_median_us"] = median(model_us);
  bench.counters["bare_min_us"] = minimum(bare_us);
  bench.counters["bare_median_us"] = median(bare_us);
}

// ------------------------------------------------------------------ our side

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

// One decode unit through the model; the tokens it picked go to `tokens`.
void model_decode_unit(SottoStreamingModel& model, SottoStreamingState& state, std::vector<float>& logits,
                       std::vector<int32_t>& tokens) {
  const SottoStreamingConfig& c = model.config;
  model.decoder_reset(&state);
  tokens.clear();
  int32_t token = c.bos_id;
  for (int step = 0; step < kStepsPerUnit; ++step) {
    if (model.decode_step(&state, token, logits.data()) != 0) throw std::runtime_error("decode_step failed");
    token = argmax(logits.data(), c.vocab_size);
    if (token == c.eos_id) token = c.bos_id;
    tokens.push_back(token);
  }
}

// One frontend unit through the model, from a fresh state.
void model_frontend_unit(SottoStreamingModel& model, SottoStreamingState& state,
                         const std::vector<float>& chunk) {
  state.reset(model.config);
  if (model.process_audio_chunk(&state, chunk.data(), chunk.size(), nullptr) != 0 ||
      model.encode(&state, true, nullptr) != 0) {
    throw std::runtime_error("frontend or encode failed");
  }
}

// ------------------------------------------------------------------ the bare runtime

// The model folder's sessions, opened by the runtime itself with default
// session options, and the calls the model's runs come down to.
class BareStreaming {
 public:
  explicit BareStreaming(const SottoStreamingConfig& config) : api_(OrtGetApiBase()->GetApi(23)), c_(config) {
    check(api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bare-streaming", &env_));
    check(api_->CreateSessionOptions(&options_));
    check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
    frontend_ = open("frontend.model.ort");
    encoder_ = open("encoder.ort");
    adapter_ = open("adapter.ort");
    cross_kv_ = open("cross_kv.ort");
    decoder_ = open("decoder_kv.ort");
    load_weights();
  }
  ~BareStreaming() {
    clear_decoder();
    release(frontend_values_);
    release(weight_values_);
    if (pos_value_ != nullptr) api_->ReleaseValue(pos_value_);
    for (OrtSession* s : {frontend_, encoder_, adapter_, cross_kv_, decoder_}) {
      if (s != nullptr) api_->ReleaseSession(s);
    }
    if (memory_ != nullptr) api_->ReleaseMemoryInfo(memory_);
    if (options_ != nullptr) api_->ReleaseSessionOptions(options_);
    if (env_ != nullptr) api_->ReleaseEnv(env_);
  }
  BareStreaming(const BareStreaming&) = delete;
  BareStreaming& operator=(const BareStreaming&) = delete;

  // The decoder's cross keys and values for `memory` (memory_len x
  // decoder_dim floats), from the bare cross_kv session.
  void prepare_decoder(std::vector<float>& memory, int32_t memory_len) {
    clear_decoder();
    const int64_t shape[] = {1, memory_len, c_.decoder_dim};
    OrtValue* input = wrap(memory.data(), memory.size() * sizeof(float), shape, 3, kFloat);
    const char* in = "memory";
    const char* out[] = {"k_cross", "v_cross"};
    check(api_->Run(cross_kv_, nullptr, &in, &input, 1, out, 2, cross_));
    api_->ReleaseValue(input);
    const int64_t token_shape[] = {1, 1};
    token_value_ = wrap(&token_, sizeof token_, token_shape, 2, kInt64);
  }

  // One decode unit: 32 steps from the start token on empty caches.
  void decode_unit(std::vector<int32_t>& tokens) {
    static const char* const in[] = {"token", "k_self", "v_self", "out_k_cross", "out_v_cross"};
    static const char* const out[] = {"logits", "out_k_self", "out_v_self"};
    const int64_t empty_shape[] = {c_.depth, 1, c_.nheads, 0, c_.head_dim};
    OrtValue* k_self = wrap(&empty_storage_, 0, empty_shape, 5, kFloat);
    OrtValue* v_self = wrap(&empty_storage_, 0, empty_shape, 5, kFloat);
    tokens.clear();
    token_ = c_.bos_id;
    for (int step = 0; step < kStepsPerUnit; ++step) {
      const OrtValue* inputs[] = {token_value_, k_self, v_self, cross_[0], cross_[1]};
      OrtValue* outputs[3] = {};
      check(api_->Run(decoder_, nullptr, in, inputs, 5, out, 3, outputs));
      float* logits = nullptr;
      check(api_->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&logits)));
      token_ = argmax(logits, c_.vocab_size);
      if (token_ == c_.eos_id) token_ = c_.bos_id;
      tokens.push_back(static_cast<int32_t>(token_));
      api_->ReleaseValue(outputs[0]);
      api_->ReleaseValue(k_self);
      api_->ReleaseValue(v_self);
      k_self = outputs[1];
      v_self = outputs[2];
    }
    api_->ReleaseValue(k_self);
    api_->ReleaseValue(v_self);
  }

  // One frontend unit: the chunk from zero carries through the frontend,
  // then its frames through the encoder and the adapter. With `memory`,
  // returns the adapter's output.
  void frontend_unit(const std::vector<float>& chunk, std::vector<float>* memory) {
    if (frontend_values_.empty()) bind_frontend(chunk);
    static const char* const fe_out[] = {"features",         "sample_buffer_out", "sample_len_out",
                                         "conv1_buffer_out", "conv2_buffer_out",  "frame_count_out"};
    OrtValue* fe[6] = {};
    check(api_->Run(frontend_, nullptr, frontend_names_.data(), frontend_values_.data(),
                    frontend_values_.size(), fe_out, 6, fe));
    const char* features = "features";
    const char* encoded_name = "encoded";
    OrtValue* encoded = nullptr;
    check(api_->Run(encoder_, nullptr, &features, &fe[0], 1, &encoded_name, 1, &encoded));
    static const char* const adapter_in[] = {"encoded", "pos_offset"};
    const OrtValue* adapter_values[] = {encoded, pos_value_};
    const char* memory_name = "memory";
    OrtValue* out = nullptr;
    check(api_->Run(adapter_, nullptr, adapter_in, adapter_values, 2, &memory_name, 1, &out));
    if (memory != nullptr) {
      OrtTensorTypeAndShapeInfo* info = nullptr;
      size_t count = 0;
      check(api_->GetTensorTypeAndShape(out, &info));
      check(api_->GetTensorShapeElementCount(info, &count));
      api_->ReleaseTensorTypeAndShapeInfo(info);
      float* data = nullptr;
      check(api_->GetTensorMutableData(out, reinterpret_cast<void**>(&data)));
      memory->assign(data, data + count);
    }
    for (OrtValue* v : fe) api_->ReleaseValue(v);
    api_->ReleaseValue(encoded);
    api_->ReleaseValue(out);
  }

 private:
  static constexpr ONNXTensorElementDataType kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  static constexpr ONNXTensorElementDataType kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;

  void check(OrtStatus* status) const {
    if (status != nullptr) {
      const std::string message = api_->GetErrorMessage(status);
      api_->ReleaseStatus(status);
      throw std::runtime_error(message);
    }
  }
  OrtSession* open(const char* name) {
    OrtSession* session = nullptr;
    check(api_->CreateSession(env_, (folder() + "/" + name).c_str(), options_, &session));
    return session;
  }
  OrtValue* wrap(void* data, size_t bytes, const int64_t* shape, size_t rank,
                 ONNXTensorElementDataType type) {
    OrtValue* value = nullptr;
    check(api_->CreateTensorWithDataAsOrtValue(memory_, data, bytes, shape, rank, type, &value));
    return value;
  }
  void release(std::vector<OrtValue*>& values) {
    for (OrtValue* v : values) {
      if (v != nullptr) api_->ReleaseValue(v);
    }
    values.clear();
  }
  void clear_decoder() {
    for (OrtValue*& v : cross_) {
      if (v != nullptr) api_->ReleaseValue(v);
      v = nullptr;
    }
    if (token_value_ != nullptr) api_->ReleaseValue(token_value_);
    token_value_ = nullptr;
  }

  // The split frontend's constant inputs: the weights model's outputs, run
  // once, fed under their own names.
  void load_weights() {
    OrtSession* weights = open("frontend.weights.ort");
    OrtAllocator* allocator = nullptr;
    check(api_->GetAllocatorWithDefaultOptions(&allocator));
    size_t count = 0;
    check(api_->SessionGetOutputCount(weights, &count));
    std::vector<const char*> names(count);
    for (size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      check(api_->SessionGetOutputName(weights, i, allocator, &name));
      weight_names_.emplace_back(name);
      allocator->Free(allocator, name);
      names[i] = weight_names_.back().c_str();
    }
    weight_values_.assign(count, nullptr);
    check(api_->Run(weights, nullptr, nullptr, nullptr, 0, names.data(), count, weight_values_.data()));
    api_->ReleaseSession(weights);
  }

  void bind_frontend(const std::vector<float>& chunk) {
    chunk_ = chunk;
    sample_buffer_.assign(79, 0.0f);
    conv1_.assign(static_cast<size_t>(c_.d_model_frontend) * 4, 0.0f);
    conv2_.assign(static_cast<size_t>(c_.c1) * 4, 0.0f);
    const int64_t chunk_shape[] = {1, static_cast<int64_t>(chunk_.size())};
    const int64_t sb_shape[] = {1, 79};
    const int64_t one[] = {1};
    const int64_t c1_shape[] = {1, c_.d_model_frontend, 4};
    const int64_t c2_shape[] = {1, c_.c1, 4};
    frontend_names_ = {"audio_chunk",  "sample_buffer", "sample_len",
                       "conv1_buffer", "conv2_buffer",  "frame_count"};
    frontend_values_ = {
        wrap(chunk_.data(), chunk_.size() * sizeof(float), chunk_shape, 2, kFloat),
        wrap(sample_buffer_.data(), sample_buffer_.size() * sizeof(float), sb_shape, 2, kFloat),
        wrap(&sample_len_, sizeof sample_len_, one, 1, kInt64),
        wrap(conv1_.data(), conv1_.size() * sizeof(float), c1_shape, 3, kFloat),
        wrap(conv2_.data(), conv2_.size() * sizeof(float), c2_shape, 3, kFloat),
        wrap(&frame_count_, sizeof frame_count_, one, 1, kInt64)};
    for (size_t i = 0; i < weight_values_.size(); ++i) {
      frontend_names_.push_back(weight_names_[i].c_str());
      frontend_values_.push_back(weight_values_[i]);
    }
    weight_values_.clear();  // now owned by frontend_values_
    pos_value_ = wrap(&pos_offset_, sizeof pos_offset_, one, 1, kInt64);
  }

  const OrtApi* api_;
  SottoStreamingConfig c_;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  OrtSession* frontend_ = nullptr;
  OrtSession* encoder_ = nullptr;
  OrtSession* adapter_ = nullptr;
  OrtSession* cross_kv_ = nullptr;
  OrtSession* decoder_ = nullptr;

  OrtValue* cross_[2] = {};
  int64_t token_ = 0;
  OrtValue* token_value_ = nullptr;
  float empty_storage_ = 0.0f;

  std::vector<std::string> weight_names_;
  std::vector<OrtValue*> weight_values_;
  std::vector<float> chunk_, sample_buffer_, conv1_, conv2_;
  int64_t sample_len_ = 0;
  int64_t frame_count_ = 0;
  int64_t pos_offset_ = 0;
  OrtValue* pos_value_ = nullptr;
  std::vector<const char*> frontend_names_;
  std::vector<OrtValue*> frontend_values_;
};

// ------------------------------------------------------------------ benchmarks

void BM_StreamingDecodeOverBare(benchmark::State& bench) {
  const auto loaded = load_or_skip(bench);
  if (!loaded) return;
  SottoStreamingModel& model = *loaded;
  SottoStreamingState state;
  if (!prepare_memory(bench, model, state)) return;
  try {
    BareStreaming bare(model.config);
    bare.prepare_decoder(state.memory, state.memory_len);
    std::vector<float> logits(model.config.vocab_size);
    std::vector<int32_t> model_tokens, bare_tokens;
    for (int i = 0; i < kWarmUnits; ++i) {
      model_decode_unit(model, state, logits, model_tokens);
      bare.decode_unit(bare_tokens);
    }
    if (model_tokens != bare_tokens) {
      bench.SkipWithError("the model and the bare sessions pick different tokens");
      return;
    }
    std::vector<Sample> model_s, bare_s;
    interleave(
        bench,
        [&] {
          for (int u = 0; u < kDecodeUnitsPerSample; ++u)
            model_decode_unit(model, state, logits, model_tokens);
        },
        [&] {
          for (int u = 0; u < kDecodeUnitsPerSample; ++u) bare.decode_unit(bare_tokens);
        },
        model_s, bare_s);
    report(bench, model_s, bare_s, kDecodeUnitsPerSample);
  } catch (const std::exception& e) {
    bench.SkipWithError(e.what());
    return;
  }
  // Per step: the logits (the model's output buffer -> caller). The runtime
  // writes the self caches into spare buffers that then change places with
  // the state's; the token id is written into the model's token tensor;
  // every other input is wrapped in place.
  bench.counters["copies_per_step"] = 1;
}
BENCHMARK(BM_StreamingDecodeOverBare)->Iterations(101)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamingFrontendEncodeOverBare(benchmark::State& bench) {
  const auto loaded = load_or_skip(bench);
  if (!loaded) return;
  SottoStreamingModel& model = *loaded;
  SottoStreamingState state;
  const std::vector<float> chunk(kChunk, 0.1f);
  try {
    BareStreaming bare(model.config);
    std::vector<float> bare_memory;
    for (int i = 0; i < kWarmUnits; ++i) {
      model_frontend_unit(model, state, chunk);
      bare.frontend_unit(chunk, &bare_memory);
    }
    bool same = bare_memory.size() == state.memory.size();
    for (size_t i = 0; same && i < bare_memory.size(); ++i)
      same = std::fabs(bare_memory[i] - state.memory[i]) <= 1e-4f;
    if (!same) {
      bench.SkipWithError("the model and the bare sessions give different decoder memory");
      return;
    }
    std::vector<Sample> model_s, bare_s;
    interleave(
        bench,
        [&] {
          for (int u = 0; u < kFrontendUnitsPerSample; ++u) model_frontend_unit(model, state, chunk);
        },
        [&] {
          for (int u = 0; u < kFrontendUnitsPerSample; ++u) bare.frontend_unit(chunk, nullptr);
        },
        model_s, bare_s);
    report(bench, model_s, bare_s, kFrontendUnitsPerSample);
  } catch (const std::exception& e) {
    bench.SkipWithError(e.what());
    return;
  }
  // Per pass: the chunk, the features, the five carries, the new encoded
  // frames and the memory frames.
  bench.counters["copies_per_pass"] = 9;
}
BENCHMARK(BM_StreamingFrontendEncodeOverBare)->Iterations(101)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
