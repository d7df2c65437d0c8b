// Voice-activity pass over 10 minutes of real speech (jfk.wav repeated)
// against a bare loop of Silero session runs over the same audio, both on the
// compiled-in model and one thread.
//
//   qv-bench --benchmark_filter=Vad
//
// Counters: x_realtime = seconds of audio per second of work; the ratio
// benchmark runs both passes alternately and reports vad_s, bare_s (wall
// time per pass), ratio = vad_s / bare_s and cpu_ratio (the same on the
// thread's CPU time, steadier on a loaded machine); goal: at most 1.10.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/voice-activity-detector.h"

namespace {

constexpr int kRate = 16000;
constexpr size_t kSeconds = 600;
constexpr size_t kHop = 512;
constexpr size_t kContext = 64;

// jfk.wav (16 kHz mono 16-bit) repeated to 10 minutes.
const std::vector<float>& ten_minutes() {
  static const std::vector<float> audio = [] {
    std::ifstream file(QV_SAMPLE_JFK, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t data = bytes.find("data");
    if (data == std::string::npos) throw std::runtime_error("jfk.wav has no data chunk");
    const size_t begin = data + 8;
    std::vector<float> one((bytes.size() - begin) / 2);
    for (size_t i = 0; i < one.size(); ++i) {
      int16_t s;
      std::memcpy(&s, bytes.data() + begin + 2 * i, 2);
      one[i] = static_cast<float>(s) / 32768.0f;
    }
    std::vector<float> out(kSeconds * kRate);
    for (size_t i = 0; i < out.size(); ++i) out[i] = one[i % one.size()];
    return out;
  }();
  return audio;
}

// The shared model, as the batch pipeline's detector creates it.
SileroVad& shared_model() {
  VoiceActivityDetector detector(0.5f, 16, static_cast<int32_t>(kHop), 8192, 240000);
  return *VoiceActivityDetector::silero_vad;
}

size_t vad_pass(const std::vector<float>& audio) {
  VoiceActivityDetector detector(0.5f, 16, static_cast<int32_t>(kHop), 8192, 240000);
  detector.start();
  detector.process_audio(audio.data(), audio.size(), kRate);
  detector.deactivate();
  return detector.segments.size();
}

// The model alone: one run per hop over tensors made once, the recurrent
// state fed back, nothing else.
float bare_loop(SileroVad& m, const std::vector<float>& audio) {
  const OrtApi* api = m.api;
  std::vector<float> input(kContext + kHop, 0.0f);
  std::vector<float> state(256, 0.0f);
  int64_t sr = kRate;
  const int64_t input_shape[] = {1, static_cast<int64_t>(input.size())};
  const int64_t state_shape[] = {2, 1, 128};
  OrtValue* inputs[3] = {};
  auto check = [api](OrtStatus* status) {
    if (status != nullptr) {
      const std::string message = api->GetErrorMessage(status);
      api->ReleaseStatus(status);
      throw std::runtime_error(message);
    }
  };
  check(api->CreateTensorWithDataAsOrtValue(m.memory_info, input.data(), input.size() * sizeof(float), input_shape, 2,
                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]));
  check(api->CreateTensorWithDataAsOrtValue(m.memory_info, state.data(), state.size() * sizeof(float), state_shape, 3,
                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]));
  check(api->CreateTensorWithDataAsOrtValue(m.memory_info, &sr, sizeof sr, nullptr, 0,
                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[2]));
  const char* in_names[] = {"input", "state", "sr"};
  const char* out_names[] = {"output", "stateN"};
  float sum = 0.0f;
  for (size_t at = 0; at + kHop <= audio.size(); at += kHop) {
    std::copy(input.end() - kContext, input.end(), input.begin());
    std::copy(audio.begin() + static_cast<std::ptrdiff_t>(at), audio.begin() + static_cast<std::ptrdiff_t>(at + kHop),
              input.begin() + kContext);
    OrtValue* outputs[2] = {};
    check(api->Run(m.session, nullptr, in_names, inputs, 3, out_names, 2, outputs));
    float* p = nullptr;
    float* next = nullptr;
    check(api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&p)));
    check(api->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&next)));
    sum += p[0];
    std::copy(next, next + state.size(), state.begin());
    api->ReleaseValue(outputs[0]);
    api->ReleaseValue(outputs[1]);
  }
  for (OrtValue* v : inputs) api->ReleaseValue(v);
  return sum;
}

// CPU time of the calling thread, in seconds (the model runs on it).
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void set_realtime(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_VadPass10Min(benchmark::State& state) {
  const std::vector<float>& audio = ten_minutes();
  shared_model();
  for (auto _ : state) benchmark::DoNotOptimize(vad_pass(audio));
  set_realtime(state);
}
BENCHMARK(BM_VadPass10Min)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

void BM_VadSileroBareLoop10Min(benchmark::State& state) {
  const std::vector<float>& audio = ten_minutes();
  SileroVad& m = shared_model();
  for (auto _ : state) benchmark::DoNotOptimize(bare_loop(m, audio));
  set_realtime(state);
}
BENCHMARK(BM_VadSileroBareLoop10Min)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

// Both passes alternately, so that they see the same machine load.
void BM_VadOverBareRatio(benchmark::State& state) {
  const std::vector<float>& audio = ten_minutes();
  SileroVad& m = shared_model();
  double vad_s = 0;
  double bare_s = 0;
  double vad_cpu_s = 0;
  double bare_cpu_s = 0;
  for (auto _ : state) {
    const double c0 = thread_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vad_pass(audio));
    const double c1 = thread_cpu_seconds();
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(bare_loop(m, audio));
    const double c2 = thread_cpu_seconds();
    const auto t2 = std::chrono::steady_clock::now();
    vad_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
    vad_cpu_s += c1 - c0;
    bare_cpu_s += c2 - c1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["vad_s"] = vad_s / n;
  state.counters["bare_s"] = bare_s / n;
  state.counters["ratio"] = vad_s / bare_s;
  state.counters["cpu_ratio"] = vad_cpu_s / bare_cpu_s;
  state.counters["vad_x_realtime"] = static_cast<double>(kSeconds) * n / vad_s;
  state.counters["bare_x_realtime"] = static_cast<double>(kSeconds) * n / bare_s;
}
BENCHMARK(BM_VadOverBareRatio)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
