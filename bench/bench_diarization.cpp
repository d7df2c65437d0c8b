// Speaker diarization with the stand-in models: one streaming session over
// N minutes of the two-voice test recording (repeated), as the transcriber's
// diarizer runs it (one piece of audio, then the end of the session), and
// the filter banks of one hour of audio.
//
//   qv-bench --benchmark_filter='DiarizeTwoVoices/10$'
//   qv-bench --benchmark_filter=FbankOneHour
//
// Counters of DiarizeTwoVoices: audio_s (seconds diarized), model_share (the
// share of the wall time spent inside the two models' runs), outside_share
// (everything else: resampling, filter banks, clustering, decoding, copies),
// chunks, speakers, and peak_rss_MiB (the process's peak resident memory:
// run one size per process to read it for that size). Needs the test models
// (build target test-models).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "diarization/engine.h"
#include "diarization/fbank.h"
#include "diarization/streaming-session.h"

namespace {

const std::string kModels = std::string(QV_TEST_MODELS_DIR) + "/diarization";

diarization::DiarizationEngine& engine() {
  static diarization::DiarizationEngine instance([] {
    diarization::ModelSources sources;
    sources.segmentation.path = kModels + "/segmentation.ort";
    sources.embedding.path = kModels + "/embedding.ort";
    return sources;
  }());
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
  static const std::vector<float> recording = read_wav(kModels + "/two_voices.wav");
  std::vector<float> audio(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = recording[i % recording.size()];
  return audio;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_DiarizeTwoVoices(benchmark::State& state) {
  const double seconds = 60.0 * static_cast<double>(state.range(0));
  const std::vector<float> audio = two_voices(seconds);
  diarization::DiarizationEngine& e = engine();
  double wall = 0.0;
  double model = 0.0;
  int64_t chunks = 0;
  size_t speakers = 0;
  for (auto _ : state) {
    const double model_before = e.model_run_seconds;
    const auto began = std::chrono::steady_clock::now();
    diarization::StreamingDiarizationSession session(e, {0.0, 1e18, 0.0});
    session.start_session();
    session.add_audio_chunk(audio.data(), audio.size(), 16000);
    const diarization::StreamingDiarizationSnapshot snapshot = session.end_session();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    model += e.model_run_seconds - model_before;
    chunks = session.chunks_cached();
    std::set<int32_t> labels;
    for (const auto& t : snapshot.turns) labels.insert(t.speaker);
    speakers = labels.size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["audio_s"] = seconds;
  state.counters["model_share"] = wall > 0 ? model / wall : 0.0;
  state.counters["outside_share"] = wall > 0 ? 1.0 - model / wall : 0.0;
  state.counters["chunks"] = static_cast<double>(chunks);
  state.counters["speakers"] = static_cast<double>(speakers);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DiarizeTwoVoices)->Arg(1)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
BENCHMARK(BM_FbankOneHour)->Iterations(3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
