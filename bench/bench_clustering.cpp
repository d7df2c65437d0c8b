// One speaker-clustering pass (training filter, centroid linkage, PLDA, VBx,
// centroids, cosine scores and per-chunk assignment) on N embeddings of 256
// values: N / 4 chunks of 20 frames with 4 local speakers each, every speaker
// alone in 5 frames, drawn from 16 speakers with noise.
//
//   qv-bench --benchmark_filter=ClusteringPass
//
// scripts/bench-clustering.py runs one size per process, with the NumPy/SciPy
// reference pass on the same data: it writes the data to files and names
// their folder in QV_BENCH_CLUSTERING_DATA (clustering-<N>.bin: int32 C, F,
// S, D, then C*S*D float32 embeddings and C*F*S float32 activities); the
// labels of the first pass are then written beside it (labels-<N>.bin, C*S
// int8). Without the variable the data are generated here.
//
// Counters: clusters (kept clusters of the pass), peak_rss_MiB (the process's
// peak resident memory) and pass_peak_MiB (its growth over the resident
// memory before the first pass: the pass's own peak working memory, when one
// size runs per process).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "diarization/embedded-plda.h"
#include "diarization/vbx-clustering.h"

namespace {

namespace builtin = diarization::embedded_builtin;
using diarization::plda_vbx::PldaModel;

struct Data {
  int32_t C = 0, F = 20, S = 4, D = 256;
  std::vector<float> embeddings, segmentations;
};

Data generate(int32_t n) {
  Data data;
  data.C = n / data.S;
  const int32_t speakers = 16;
  std::mt19937 rng(1234 + n);
  std::normal_distribution<float> normal;
  std::vector<float> centers(static_cast<size_t>(speakers) * data.D);
  for (float& v : centers) v = normal(rng);
  data.embeddings.resize(static_cast<size_t>(data.C) * data.S * data.D);
  data.segmentations.assign(static_cast<size_t>(data.C) * data.F * data.S, 0.0f);
  std::vector<int32_t> who(speakers);
  for (int32_t c = 0; c < data.C; ++c) {
    for (int32_t k = 0; k < speakers; ++k) who[k] = k;
    std::shuffle(who.begin(), who.end(), rng);
    for (int32_t s = 0; s < data.S; ++s) {
      float* e = data.embeddings.data() + (static_cast<size_t>(c) * data.S + s) * data.D;
      const float* center = centers.data() + static_cast<size_t>(who[s]) * data.D;
      for (int32_t d = 0; d < data.D; ++d) e[d] = center[d] + 0.5f * normal(rng);
      for (int32_t f = 5 * s; f < 5 * s + 5; ++f) {
        data.segmentations[(static_cast<size_t>(c) * data.F + f) * data.S + s] = 1.0f;
      }
    }
  }
  return data;
}

Data read_data(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  Data data;
  int32_t header[4];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  data.C = header[0];
  data.F = header[1];
  data.S = header[2];
  data.D = header[3];
  data.embeddings.resize(static_cast<size_t>(data.C) * data.S * data.D);
  data.segmentations.resize(static_cast<size_t>(data.C) * data.F * data.S);
  in.read(reinterpret_cast<char*>(data.embeddings.data()),
          static_cast<std::streamsize>(data.embeddings.size() * sizeof(float)));
  in.read(reinterpret_cast<char*>(data.segmentations.data()),
          static_cast<std::streamsize>(data.segmentations.size() * sizeof(float)));
  if (!in) throw std::runtime_error(path + " is shorter than its sizes");
  return data;
}

const char* data_folder() { return std::getenv("QV_BENCH_CLUSTERING_DATA"); }

const Data& data_for(int32_t n) {
  static std::map<int32_t, Data> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    const char* folder = data_folder();
    it = cache.emplace(n, folder ? read_data(std::string(folder) + "/clustering-" + std::to_string(n) + ".bin")
                                 : generate(n))
             .first;
  }
  return it->second;
}

const PldaModel& model() {
  static const PldaModel plda = [] {
    PldaModel m;
    m.load_from_arrays(builtin::xvec_mean1, 256, builtin::xvec_mean2, 128, builtin::xvec_lda, 256, 128,
                       builtin::plda_mu, 128, builtin::plda_tr, 128, builtin::plda_psi, 128, 128);
    return m;
  }();
  return plda;
}

// VmRSS and VmHWM of this process, in KiB.
std::pair<long, long> resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long rss = 0, hwm = 0;
  while (status >> key) {
    if (key == "VmRSS:") status >> rss;
    if (key == "VmHWM:") status >> hwm;
  }
  return {rss, hwm};
}

void BM_ClusteringPass(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  const Data& data = data_for(n);
  const diarization::clustering_vbx::VbxClusteringParams params;
  model();
  static const long before_kib = resident_kib().first;  // the first size run in this process
  std::vector<int8_t> labels;
  for (auto _ : state) {
    diarization::clustering_vbx::vbx_clustering_hard(model(), params, data.C, data.F, data.S, data.D,
                                                     data.embeddings, data.segmentations, labels);
    benchmark::DoNotOptimize(labels.data());
  }
  const std::set<int8_t> clusters(labels.begin(), labels.end());
  state.counters["clusters"] = static_cast<double>(std::count_if(clusters.begin(), clusters.end(),
                                                                 [](int8_t l) { return l >= 0; }));
  const long peak_kib = resident_kib().second;
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["pass_peak_MiB"] = static_cast<double>(peak_kib - before_kib) / 1024.0;
  if (const char* folder = data_folder()) {
    std::ofstream out(std::string(folder) + "/labels-" + std::to_string(n) + ".bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(labels.data()), static_cast<std::streamsize>(labels.size()));
  }
}

BENCHMARK(BM_ClusteringPass)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
