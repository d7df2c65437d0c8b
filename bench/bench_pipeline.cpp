// The batch pipeline end to end through the flat API, on the synthetic
// streaming test model and the 11 s of real speech in jfk.wav, with the time
// spent inside ONNX Runtime's runs counted apart.
//
//   qv-bench --benchmark_filter=Pipeline
//
// PipelineLoad: loading a transcriber from the model folder with qv-sotto's
// options, and freeing it (counters load_ms and free_ms split the two).
// PipelineJfk: one sotto_transcribe_without_streaming call over jfk.wav on a
// warm transcriber (the first call, which also builds the voice-activity
// detector, is made before timing). Counters, per call:
//   ort_ms        wall time inside OrtApi::Run, all sessions
//   vad_ort_ms    of which the voice-activity model's runs
//   model_ort_ms  of which the speech model's runs
//   outside_ms    call time minus ort_ms
//   outside_share outside_ms / call time
//   runs          number of runs
//
// How runs are counted: every part of the library fetches the runtime's
// function table through OrtGetApiBase()->GetApi(23). This program defines
// OrtGetApiBase itself (the static link binds the library's calls to it), and
// hands out a copy of the runtime's own table in which Run is a wrapper that
// reads the steady clock around the real Run and adds the elapsed time to
// process-wide counters. The voice-activity model calls Run directly rather
// than through the session glue's logged run, so the glue's "log_ort_run"
// timing lines would miss it; the wrapper sees every run. Its cost is two
// clock reads per run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sotto-c-api/sotto-c-api.h"
#include "protocol/line-protocol.h"
#include "protocol/wav-reader.h"

namespace {

// ---- Counting the runtime's runs ----------------------------------------

constexpr uint32_t kApiVersion = 23;

std::atomic<uint64_t> run_ns{0};
std::atomic<uint64_t> run_count{0};
std::atomic<uint64_t> vad_run_ns{0};

const OrtApiBase* runtime_api_base() {
  static const OrtApiBase* base = [] {
    using GetApiBase = const OrtApiBase* (*)();
    void* symbol = dlsym(RTLD_NEXT, "OrtGetApiBase");
    if (symbol == nullptr) {
      std::fprintf(stderr, "qv-bench: the runtime's OrtGetApiBase was not found: %s\n", dlerror());
      std::abort();
    }
    return reinterpret_cast<GetApiBase>(symbol)();
  }();
  return base;
}

const OrtApi* runtime_api() {
  static const OrtApi* api = runtime_api_base()->GetApi(kApiVersion);
  return api;
}

// The voice-activity model is the one whose third input is the sample rate.
bool is_vad_run(const char* const* input_names, size_t input_count) {
  return input_count == 3 && input_names[2] != nullptr && std::strcmp(input_names[2], "sr") == 0;
}

OrtStatus* ORT_API_CALL counted_run(OrtSession* session, const OrtRunOptions* run_options,
                                    const char* const* input_names, const OrtValue* const* inputs,
                                    size_t input_count, const char* const* output_names, size_t output_count,
                                    OrtValue** outputs) noexcept {
  const auto begin = std::chrono::steady_clock::now();
  OrtStatus* status =
      runtime_api()->Run(session, run_options, input_names, inputs, input_count, output_names, output_count, outputs);
  const auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count());
  run_ns.fetch_add(ns, std::memory_order_relaxed);
  run_count.fetch_add(1, std::memory_order_relaxed);
  if (is_vad_run(input_names, input_count)) vad_run_ns.fetch_add(ns, std::memory_order_relaxed);
  return status;
}

// The runtime's version-23 table with Run replaced. Only the entries that
// exist in version 23 are copied (the header describes a longer table); the
// rest stay null.
const OrtApi* counted_api() {
  static const OrtApi table = [] {
    OrtApi copy{};
    std::memcpy(static_cast<void*>(&copy), runtime_api(), offsetof(OrtApi, TensorTypeAndShape_HasShape));
    copy.Run = counted_run;
    return copy;
  }();
  return &table;
}

const OrtApi* ORT_API_CALL counted_get_api(uint32_t version) noexcept {
  const OrtApi* api = runtime_api_base()->GetApi(version);
  return (api != nullptr && version <= kApiVersion) ? counted_api() : api;
}

const char* ORT_API_CALL runtime_version_string() noexcept { return runtime_api_base()->GetVersionString(); }

struct RunTotals {
  uint64_t ns, runs, vad_ns;
};

RunTotals run_totals() {
  return {run_ns.load(std::memory_order_relaxed), run_count.load(std::memory_order_relaxed),
          vad_run_ns.load(std::memory_order_relaxed)};
}

// ---- Input and transcriber -----------------------------------------------

struct Audio {
  std::vector<float> samples;
  int32_t sample_rate = 0;
};

// jfk.wav: 16-bit PCM mono.
const Audio& jfk() {
  static const Audio audio = [] {
    std::ifstream file(QV_SAMPLE_JFK, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const protocol::WavLayout wav = protocol::walk_wav(data, bytes.size());
    if (wav.status == protocol::WavStatus::kNotWav) throw std::runtime_error("not a wav file: " QV_SAMPLE_JFK);
    if (wav.status == protocol::WavStatus::kNoData) throw std::runtime_error("jfk.wav has no data chunk");
    if (wav.channels != 1 || wav.bits != 16) throw std::runtime_error("jfk.wav is not 16-bit mono");
    Audio out;
    out.sample_rate = static_cast<int32_t>(wav.sample_rate);
    protocol::pcm16_to_mono(data + wav.data_offset, static_cast<size_t>(wav.data_size), 1, out.samples);
    return out;
  }();
  return audio;
}

const std::string kModelFolder = std::string(QV_TEST_MODELS_DIR) + "/streaming";

// The options qv-sotto loads its transcriber with.
int32_t load_like_qv_sotto() {
  const sotto_option_t options[] = {
      {"keyterm_boost", "2.000000"},
      {"word_timestamps", "false"},
      {"identify_speakers", "false"},
  };
  return sotto_load_transcriber_from_files(kModelFolder.c_str(), 5, options, 3, SOTTO_VERSION);
}

void BM_PipelineLoad(benchmark::State& state) {
  uint64_t load_ns = 0;
  uint64_t free_ns = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const int32_t handle = load_like_qv_sotto();
    const auto loaded = std::chrono::steady_clock::now();
    if (handle < 0) {
      state.SkipWithError(("cannot load " + kModelFolder).c_str());
      break;
    }
    sotto_free_transcriber(handle);
    load_ns += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(loaded - begin).count());
    free_ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - loaded).count());
  }
  if (state.iterations() == 0) return;
  const double calls = static_cast<double>(state.iterations());
  state.counters["load_ms"] = static_cast<double>(load_ns) / calls / 1e6;
  state.counters["free_ms"] = static_cast<double>(free_ns) / calls / 1e6;
}
BENCHMARK(BM_PipelineLoad)->Unit(benchmark::kMillisecond);

void BM_PipelineJfk(benchmark::State& state) {
  const Audio* input = nullptr;
  try {
    input = &jfk();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const Audio& audio = *input;
  const int32_t handle = load_like_qv_sotto();
  if (handle < 0) {
    state.SkipWithError(("cannot load " + kModelFolder).c_str());
    return;
  }
  transcript_t* transcript = nullptr;
  // Warm-up: the first call builds the batch stream and its detector.
  if (sotto_transcribe_without_streaming(handle, audio.samples.data(), audio.samples.size(), audio.sample_rate, 0,
                                         &transcript) != 0 ||
      transcript == nullptr || transcript->line_count == 0) {
    state.SkipWithError("the warm-up transcription failed or found no speech");
    sotto_free_transcriber(handle);
    return;
  }

  uint64_t call_ns = 0;
  const RunTotals before = run_totals();
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const int32_t result = sotto_transcribe_without_streaming(handle, audio.samples.data(), audio.samples.size(),
                                                              audio.sample_rate, 0, &transcript);
    call_ns += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin).count());
    if (result != 0) {
      state.SkipWithError("transcription failed");
      break;
    }
    benchmark::DoNotOptimize(transcript);
  }
  const RunTotals after = run_totals();
  sotto_free_transcriber(handle);

  const double calls = static_cast<double>(state.iterations());
  if (calls == 0 || call_ns == 0) return;
  const double ort_ns = static_cast<double>(after.ns - before.ns);
  const double vad_ns = static_cast<double>(after.vad_ns - before.vad_ns);
  const double total_ns = static_cast<double>(call_ns);
  state.counters["ort_ms"] = ort_ns / calls / 1e6;
  state.counters["vad_ort_ms"] = vad_ns / calls / 1e6;
  state.counters["model_ort_ms"] = (ort_ns - vad_ns) / calls / 1e6;
  state.counters["outside_ms"] = (total_ns - ort_ns) / calls / 1e6;
  state.counters["outside_share"] = (total_ns - ort_ns) / total_ns;
  state.counters["runs"] = static_cast<double>(after.runs - before.runs) / calls;
  state.counters["x_realtime"] = static_cast<double>(audio.samples.size()) / audio.sample_rate * calls /
                                 (total_ns / 1e9);
}
BENCHMARK(BM_PipelineJfk)->Unit(benchmark::kMillisecond);

}  // namespace

// The runtime's entry point, as the library sees it (see the top of this file).
extern "C" const OrtApiBase* ORT_API_CALL OrtGetApiBase(void) NO_EXCEPTION {
  static const OrtApiBase base{counted_get_api, runtime_version_string};
  return &base;
}
