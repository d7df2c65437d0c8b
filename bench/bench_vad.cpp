// Voice-activity pass over 10 minutes of real speech (jfk.wav repeated)
// against a bare loop of ONNX Runtime runs of the Silero model, alternately in
// one process, all on one thread.
//
//   qv-bench --benchmark_filter=Vad
//
// The pass is the batch pipeline's detector with its default settings on the
// compiled-in model, as the pipeline runs it: the segments name their samples
// in the caller's audio (no copies). The kept pass is the same detector
// keeping a copy of every segment's audio, as a caller without the whole
// recording uses it. The bare loop is the least work the runtime allows: a
// session of its own on the original silero_vad_v6.onnx with full graph
// optimisation, one intra-op and one inter-op thread, every tensor made once
// (outputs included), the recurrent state fed back by swapping two buffers,
// the 64 context samples and the hop copied into the input, nothing else.
//
// Each iteration runs the three, in an order that rotates. Counters (per
// 512-sample hop, over the iterations): vad_min_us, vad_median_us,
// kept_min_us, kept_median_us, bare_min_us, bare_median_us; ratio_min and
// ratio_median are the pass over the bare loop on wall time, cpu_ratio_min
// and cpu_ratio_median the same on the thread's CPU time (steadier on a
// loaded machine), kept_ratio_min and kept_ratio_median the kept pass over
// the bare loop on wall time. Goal: ratios at most 1.10. speech_hops counts
// the bare loop's hops scoring at least 0.5 (12657 of 18750 for this audio);
// segments is the pass's segment count, the same for both passes.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>
#include <time.h>

#include <algorithm>
#include <array>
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
constexpr size_t kHops = kSeconds * kRate / kHop;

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

size_t vad_pass(const std::vector<float>& audio, bool keep_audio) {
  VoiceActivityDetector detector(0.5f, 16, static_cast<int32_t>(kHop), 8192, 240000);
  detector.keep_audio = keep_audio;
  detector.start();
  detector.process_audio(audio.data(), audio.size(), kRate);
  detector.deactivate();
  return detector.segments.size();
}

// The Silero model on a session of its own, run as plainly as the runtime
// allows.
class BareSilero {
 public:
  BareSilero() : api_(OrtGetApiBase()->GetApi(23)) {
    check(api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bare-silero", &env_));
    check(api_->CreateSessionOptions(&options_));
    check(api_->SetIntraOpNumThreads(options_, 1));
    check(api_->SetInterOpNumThreads(options_, 1));
    check(api_->SetSessionGraphOptimizationLevel(options_, ORT_ENABLE_ALL));
    check(api_->CreateSession(env_, QV_SILERO_ONNX, options_, &session_));
    check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeCPU, &memory_));
    const int64_t input_shape[] = {1, static_cast<int64_t>(kContext + kHop)};
    const int64_t state_shape[] = {2, 1, 128};
    const int64_t output_shape[] = {1, 1};
    input_value_ = wrap(input_.data(), input_.size() * sizeof(float), input_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    for (size_t i = 0; i < 2; ++i) {
      state_values_[i] = wrap(states_[i].data(), states_[i].size() * sizeof(float), state_shape, 3,
                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    }
    rate_value_ = wrap(&rate_, sizeof rate_, nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    output_value_ = wrap(&output_, sizeof output_, output_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
  }
  ~BareSilero() {
    for (OrtValue* v : {input_value_, state_values_[0], state_values_[1], rate_value_, output_value_}) {
      if (v != nullptr) api_->ReleaseValue(v);
    }
    if (memory_ != nullptr) api_->ReleaseMemoryInfo(memory_);
    if (session_ != nullptr) api_->ReleaseSession(session_);
    if (options_ != nullptr) api_->ReleaseSessionOptions(options_);
    if (env_ != nullptr) api_->ReleaseEnv(env_);
  }
  BareSilero(const BareSilero&) = delete;
  BareSilero& operator=(const BareSilero&) = delete;

  // One run per hop from a fresh state; returns the number of hops scoring
  // at least 0.5.
  size_t run(const std::vector<float>& audio) {
    std::fill(input_.begin(), input_.end(), 0.0f);
    std::fill(states_[0].begin(), states_[0].end(), 0.0f);
    static const char* const in_names[] = {"input", "state", "sr"};
    static const char* const out_names[] = {"output", "stateN"};
    size_t speech = 0;
    size_t current = 0;
    for (size_t at = 0; at + kHop <= audio.size(); at += kHop) {
      std::copy(input_.end() - kContext, input_.end(), input_.begin());
      std::copy(audio.begin() + static_cast<std::ptrdiff_t>(at), audio.begin() + static_cast<std::ptrdiff_t>(at + kHop),
                input_.begin() + kContext);
      const OrtValue* inputs[] = {input_value_, state_values_[current], rate_value_};
      OrtValue* outputs[] = {output_value_, state_values_[1 - current]};
      check(api_->Run(session_, nullptr, in_names, inputs, 3, out_names, 2, outputs));
      speech += output_ >= 0.5f ? 1 : 0;
      current = 1 - current;
    }
    return speech;
  }

 private:
  void check(OrtStatus* status) const {
    if (status != nullptr) {
      const std::string message = api_->GetErrorMessage(status);
      api_->ReleaseStatus(status);
      throw std::runtime_error(message);
    }
  }
  OrtValue* wrap(void* data, size_t bytes, const int64_t* shape, size_t rank, ONNXTensorElementDataType type) const {
    OrtValue* value = nullptr;
    check(api_->CreateTensorWithDataAsOrtValue(memory_, data, bytes, shape, rank, type, &value));
    return value;
  }

  const OrtApi* api_;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  std::array<float, kContext + kHop> input_{};
  std::array<std::array<float, 256>, 2> states_{};
  int64_t rate_ = kRate;
  float output_ = 0.0f;
  OrtValue* input_value_ = nullptr;
  OrtValue* state_values_[2] = {};
  OrtValue* rate_value_ = nullptr;
  OrtValue* output_value_ = nullptr;
};

// CPU time of the calling thread, in seconds (both loops run on it).
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Microseconds per hop of a pass that took `seconds`.
double per_hop_us(double seconds) { return seconds * 1e6 / static_cast<double>(kHops); }

void BM_VadOverBare(benchmark::State& state) {
  const std::vector<float>& audio = ten_minutes();
  BareSilero bare;
  // Builds the shared model and warms the sessions.
  const size_t segments = vad_pass(audio, false);
  if (vad_pass(audio, true) != segments) state.SkipWithError("the two passes disagree");
  size_t speech = bare.run(audio);
  enum Leg { kPass, kKept, kBare, kLegs };
  std::vector<double> wall_us[kLegs], cpu_us[kLegs];
  int first = 0;
  for (auto _ : state) {
    // The order rotates every iteration, so that no loop always runs on
    // caches another one left.
    for (int k = 0; k < kLegs; ++k) {
      const int leg = (first + k) % kLegs;
      const double c0 = thread_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      if (leg == kBare) {
        speech = bare.run(audio);
        benchmark::DoNotOptimize(speech);
      } else {
        benchmark::DoNotOptimize(vad_pass(audio, leg == kKept));
      }
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      wall_us[leg].push_back(per_hop_us(wall));
      cpu_us[leg].push_back(per_hop_us(thread_cpu_seconds() - c0));
    }
    first = (first + 1) % kLegs;
  }
  state.counters["vad_min_us"] = minimum(wall_us[kPass]);
  state.counters["vad_median_us"] = median(wall_us[kPass]);
  state.counters["kept_min_us"] = minimum(wall_us[kKept]);
  state.counters["kept_median_us"] = median(wall_us[kKept]);
  state.counters["bare_min_us"] = minimum(wall_us[kBare]);
  state.counters["bare_median_us"] = median(wall_us[kBare]);
  state.counters["ratio_min"] = minimum(wall_us[kPass]) / minimum(wall_us[kBare]);
  state.counters["ratio_median"] = median(wall_us[kPass]) / median(wall_us[kBare]);
  state.counters["cpu_ratio_min"] = minimum(cpu_us[kPass]) / minimum(cpu_us[kBare]);
  state.counters["cpu_ratio_median"] = median(cpu_us[kPass]) / median(cpu_us[kBare]);
  state.counters["kept_ratio_min"] = minimum(wall_us[kKept]) / minimum(wall_us[kBare]);
  state.counters["kept_ratio_median"] = median(wall_us[kKept]) / median(wall_us[kBare]);
  state.counters["speech_hops"] = static_cast<double>(speech);
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_VadOverBare)->Unit(benchmark::kSecond)->Iterations(9)->UseRealTime();

}  // namespace
