// Speaker diarization with the stand-in models: the transcriber's diarizer
// over N minutes of the two-voice test recording (repeated); the same model
// runs in bare ONNX Runtime sessions; and the filter banks of one hour of
// audio.
//
//   qv-bench --benchmark_filter='DiarizeTwoVoices/10/'
//   qv-bench --benchmark_filter='BareDiarizationRuns/10/'
//   qv-bench --benchmark_filter=FbankOneHour
//
// Time inside the runtime is measured around its Run calls alone: the
// benchmark installs a copy of the runtime's API table whose Run is timed,
// so tensor creation, name lookups and output copies count as time outside.
//
// Counters of DiarizeTwoVoices: audio_s (seconds diarized), run_s (inside
// the runtime's Run calls), outside_s (everything else: resampling, filter
// banks, tensors, copies, clustering, decoding), outside_share,
// outside_s_per_min (outside_s per minute of audio), outside_cpu_s and
// outside_cpu_s_per_min (the same as CPU time of the calling thread: the
// runtime's own worker threads pin themselves to cores and spin after each
// run, so on a shared machine the wall time outside the runs also holds time
// when the calling thread waited for its core), runs, turns, speakers,
// peak_rss_MiB (the process's peak resident memory: run one size per
// process to read it for that size), audio_MiB (the caller's samples),
// beyond_audio_MiB (peak_rss_MiB - audio_MiB) and engine_rss_MiB (resident
// memory once the diarizer is built, before any audio exists).
//
// BareDiarizationRuns makes the same model runs (every chunk's segmentation,
// one embedding per active local speaker with the same inputs) in fresh
// sessions with the runtime's default options, as a program using ONNX
// Runtime alone would; its run_s is the floor for DiarizeTwoVoices' run_s and
// wall time. Its inputs are prepared outside the timed runs.
//
// With QV_BENCH_TURNS set to a file name, DiarizeTwoVoices writes the turns
// of its last iteration there, one "start duration speaker_index" line each
// (times with 9 significant digits, exact for floats), so that two builds can
// be checked for identical results. Needs the test models (build target test-models).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/speaker-diarizer.h"
#include "diarization/fbank-frame-store.h"
#include "diarization/fbank.h"
#include "diarization/ort-api.h"

namespace {

const std::string kModels = std::string(QV_TEST_MODELS_DIR) + "/diarization";

// Seconds and calls inside the runtime's Run, over the whole process.
struct RunClock {
  const OrtApi* real = nullptr;
  OrtApi timed{};
  double seconds = 0.0;      // wall time
  double cpu_seconds = 0.0;  // CPU time of the calling thread
  int64_t calls = 0;
};

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

RunClock& run_clock() {
  static RunClock clock;
  return clock;
}

OrtStatus* ORT_API_CALL timed_run(OrtSession* session, const OrtRunOptions* options,
                                  const char* const* input_names, const OrtValue* const* inputs,
                                  size_t input_count, const char* const* output_names, size_t output_count,
                                  OrtValue** outputs) noexcept {
  RunClock& clock = run_clock();
  const double cpu_began = thread_cpu_seconds();
  const auto began = std::chrono::steady_clock::now();
  OrtStatus* status = clock.real->Run(session, options, input_names, inputs, input_count, output_names,
                                      output_count, outputs);
  clock.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  clock.cpu_seconds += thread_cpu_seconds() - cpu_began;
  ++clock.calls;
  return status;
}

// Installs the timed API table for the C++ wrappers (once).
void time_runtime_runs() {
  RunClock& clock = run_clock();
  if (clock.real != nullptr) return;
  diarization::ensure_ort_api();
  clock.real = &Ort::GetApi();
  clock.timed = *clock.real;
  clock.timed.Run = timed_run;
  Ort::InitApi(&clock.timed);
}

double rss_mib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, length, key) == 0 && line.size() > length && line[length] == ':') {
      return std::strtod(line.c_str() + length + 1, nullptr) / 1024.0;
    }
  }
  return 0.0;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double& engine_rss() {
  static double mib = 0.0;
  return mib;
}

// The transcriber's diarizer over the stand-in models.
SpeakerDiarizer& diarizer() {
  static SpeakerDiarizer instance([] {
    time_runtime_runs();
    SpeakerDiarizerOptions options;
    options.segmentation_model.path = kModels + "/segmentation.ort";
    options.embedding_model.path = kModels + "/embedding.ort";
    return options;
  }());
  if (engine_rss() == 0.0) engine_rss() = rss_mib("VmRSS");
  return instance;
}

// The 16-bit mono samples of a WAV file written by the test-model kit.
std::vector<float> read_wav(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t data = bytes.find("data");
  if (data == std::string::npos) throw std::runtime_error(path + " has no data chunk");
  const size_t begin = data + 8;
  std::vector<float> out((bytes.size() - begin) / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int16_t s;
    std::memcpy(&s, bytes.data() + begin + 2 * i, 2);
    out[i] = static_cast<float>(s) / 32768.0f;
  }
  return out;
}

std::vector<float> two_voices(double seconds) {
  const std::vector<float> recording = read_wav(kModels + "/two_voices.wav");
  std::vector<float> audio(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = recording[i % recording.size()];
  return audio;
}

// 1, 10, 60 and 180 minutes of audio, one pass each.
void minutes_of_audio(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(10)->Arg(60)->Arg(180)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
}

void write_turns(const std::vector<SpeakerTurn>& turns) {
  const char* path = std::getenv("QV_BENCH_TURNS");
  if (path == nullptr || *path == '\0') return;
  FILE* file = std::fopen(path, "w");
  if (file == nullptr) throw std::runtime_error(std::string("cannot write ") + path);
  for (const auto& t : turns) {
    std::fprintf(file, "%.9g %.9g %d\n", static_cast<double>(t.start), static_cast<double>(t.duration),
                 static_cast<int>(t.speaker_index));
  }
  std::fclose(file);
}

void BM_DiarizeTwoVoices(benchmark::State& state) {
  SpeakerDiarizer& d = diarizer();
  const double minutes = static_cast<double>(state.range(0));
  const std::vector<float> audio = two_voices(60.0 * minutes);
  const RunClock& clock = run_clock();
  double wall = 0.0;
  double run = 0.0;
  double outside_cpu = 0.0;
  int64_t runs = 0;
  size_t turns = 0;
  size_t speakers = 0;
  for (auto _ : state) {
    const double run_before = clock.seconds;
    const double run_cpu_before = clock.cpu_seconds;
    const int64_t calls_before = clock.calls;
    const double cpu_began = thread_cpu_seconds();
    const auto began = std::chrono::steady_clock::now();
    const std::vector<SpeakerTurn> result = d.diarize(audio.data(), audio.size(), 16000);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    outside_cpu += thread_cpu_seconds() - cpu_began - (clock.cpu_seconds - run_cpu_before);
    run += clock.seconds - run_before;
    runs = clock.calls - calls_before;
    turns = result.size();
    std::set<int32_t> indices;
    for (const auto& t : result) indices.insert(t.speaker_index);
    speakers = indices.size();
    write_turns(result);
    benchmark::DoNotOptimize(result.data());
  }
  const double iterations = static_cast<double>(state.iterations());
  const double outside = wall - run;
  const double audio_mib = static_cast<double>(audio.size() * sizeof(float)) / (1024.0 * 1024.0);
  const double peak = peak_rss_mib();
  state.counters["audio_s"] = 60.0 * minutes;
  state.counters["run_s"] = run / iterations;
  state.counters["outside_s"] = outside / iterations;
  state.counters["outside_share"] = wall > 0 ? outside / wall : 0.0;
  state.counters["outside_s_per_min"] = outside / iterations / minutes;
  state.counters["outside_cpu_s"] = outside_cpu / iterations;
  state.counters["outside_cpu_s_per_min"] = outside_cpu / iterations / minutes;
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["turns"] = static_cast<double>(turns);
  state.counters["speakers"] = static_cast<double>(speakers);
  state.counters["peak_rss_MiB"] = peak;
  state.counters["audio_MiB"] = audio_mib;
  state.counters["beyond_audio_MiB"] = peak - audio_mib;
  state.counters["engine_rss_MiB"] = engine_rss();
}
BENCHMARK(BM_DiarizeTwoVoices)->Apply(minutes_of_audio);

// The model runs of a session over the audio, in their own sessions made
// with default options. Only the Run calls are timed; the filter banks and
// weights are prepared as the engine prepares them.
void BM_BareDiarizationRuns(benchmark::State& state) {
  diarizer();  // the Run hook
  diarization::ensure_ort_api();
  const Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bare");
  // The shortest input the stand-in embedding model embeds (one filter-bank
  // frame), as the engine finds it at start-up.
  const int32_t min_num_samples = 400;
  const std::vector<float> audio = two_voices(60.0 * static_cast<double>(state.range(0)));
  Ort::SessionOptions options;
  Ort::Session segmentation(env, (kModels + "/segmentation.ort").c_str(), options);
  Ort::Session embedding(env, (kModels + "/embedding.ort").c_str(), options);
  Ort::AllocatorWithDefaultOptions allocator;
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const Ort::AllocatedStringPtr seg_in = segmentation.GetInputNameAllocated(0, allocator);
  const Ort::AllocatedStringPtr seg_out = segmentation.GetOutputNameAllocated(0, allocator);
  const Ort::AllocatedStringPtr fbank_in = embedding.GetInputNameAllocated(0, allocator);
  const Ort::AllocatedStringPtr weights_in = embedding.GetInputNameAllocated(1, allocator);
  const Ort::AllocatedStringPtr emb_out = embedding.GetOutputNameAllocated(0, allocator);
  const char* seg_inputs[1] = {seg_in.get()};
  const char* seg_outputs[1] = {seg_out.get()};
  const char* emb_inputs[2] = {fbank_in.get(), weights_in.get()};
  const char* emb_outputs[1] = {emb_out.get()};

  const int64_t L = 160000;
  const int64_t step = 16000;
  const int64_t n = static_cast<int64_t>(audio.size());
  const int64_t whole = n < L ? 0 : (n - L) / step + 1;
  const bool tail = n < L || (n - L) % step != 0;
  std::vector<float> padded;
  const RunClock& clock = run_clock();
  double run = 0.0;
  int64_t runs = 0;
  for (auto _ : state) {
    const double run_before = clock.seconds;
    const int64_t calls_before = clock.calls;
    diarization::fbank::FbankFrameStore frames(16000.0f, 80, 25.0f, 10.0f);
    std::vector<float> features, full, clean;
    int32_t feature_frames = 0;
    int32_t bins = 0;
    for (int64_t j = 0; j < whole + (tail ? 1 : 0); ++j) {
      const float* chunk = audio.data() + j * step;
      const bool last = j == whole;
      if (last) {
        padded.assign(static_cast<size_t>(L), 0.0f);
        std::copy(audio.begin() + j * step, audio.end(), padded.begin());
        chunk = padded.data();
      }
      const std::array<int64_t, 3> shape{1, 1, L};
      Ort::Value input = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(chunk),
                                                         static_cast<size_t>(L), shape.data(), shape.size());
      std::vector<Ort::Value> out =
          segmentation.Run(Ort::RunOptions{nullptr}, seg_inputs, &input, 1, seg_outputs, 1);
      const std::vector<int64_t> dims = out[0].GetTensorTypeAndShapeInfo().GetShape();
      const int32_t F = static_cast<int32_t>(dims[1]);
      const int32_t K = static_cast<int32_t>(dims[2]);
      const float* scores = out[0].GetTensorData<float>();

      bool features_ready = false;
      const double m = std::ceil(static_cast<double>(F) * min_num_samples / static_cast<double>(L));
      for (int32_t s = 0; s < K; ++s) {
        bool active = false;
        for (int32_t f = 0; f < F && !active; ++f) active = scores[f * K + s] > 0.5f;
        if (!active) continue;
        if (!features_ready) {
          if (last) {
            diarization::fbank::wespeaker_like_fbank(16000.0f, 80, 25.0f, 10.0f, chunk,
                                                     static_cast<int32_t>(L), features, feature_frames, bins);
          } else {
            frames.chunk_features(j * step, chunk, static_cast<int32_t>(L), features, feature_frames, bins);
          }
          features_ready = true;
        }
        full.resize(static_cast<size_t>(F));
        clean.resize(static_cast<size_t>(F));
        int32_t c = 0;
        for (int32_t f = 0; f < F; ++f) {
          float sum = 0.0f;
          for (int32_t k = 0; k < K; ++k) sum += scores[f * K + k];
          full[f] = scores[f * K + s];
          clean[f] = sum < 1.99999f ? full[f] : 0.0f;
          if (clean[f] > 0.5f) ++c;
        }
        const std::array<int64_t, 3> fbank_shape{1, feature_frames, bins};
        const std::array<int64_t, 2> weights_shape{1, F};
        Ort::Value inputs[2] = {
            Ort::Value::CreateTensor<float>(memory, features.data(), features.size(), fbank_shape.data(), 3),
            Ort::Value::CreateTensor<float>(
                memory, static_cast<float>(c) > static_cast<float>(m) ? clean.data() : full.data(),
                static_cast<size_t>(F), weights_shape.data(), 2)};
        std::vector<Ort::Value> embedded =
            embedding.Run(Ort::RunOptions{nullptr}, emb_inputs, inputs, 2, emb_outputs, 1);
        benchmark::DoNotOptimize(embedded[0].GetTensorData<float>());
      }
    }
    run += clock.seconds - run_before;
    runs = clock.calls - calls_before;
  }
  state.counters["audio_s"] = 60.0 * static_cast<double>(state.range(0));
  state.counters["run_s"] = run / static_cast<double>(state.iterations());
  state.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_BareDiarizationRuns)->Apply(minutes_of_audio);

void BM_FbankOneHour(benchmark::State& state) {
  const std::vector<float> audio = two_voices(3600.0);
  std::vector<float> features;
  int32_t frames = 0;
  int32_t bins = 0;
  for (auto _ : state) {
    diarization::fbank::wespeaker_like_fbank(16000.0f, 80, 25.0f, 10.0f, audio.data(),
                                             static_cast<int32_t>(audio.size()), features, frames, bins);
    benchmark::DoNotOptimize(features.data());
  }
  state.counters["frames"] = frames;
}
BENCHMARK(BM_FbankOneHour)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
