// The diarization engine: the segmentation and speaker-embedding model
// sessions, the configuration compiled into the library, the PLDA model and
// the clustering parameters, with the per-chunk inference and the
// cluster-and-decode step that a streaming session drives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "diarization/chunk-scores.h"
#include "diarization/ort-api.h"
#include "diarization/plda.h"
#include "diarization/vbx-clustering.h"

namespace diarization {

namespace fbank {
class FbankFrameStore;
}

// One model, as a file path or as bytes in memory (bytes win when both are
// given). The bytes are not owned and need to live only while the engine is
// built.
struct ModelSource {
  std::string path;
  const void* data = nullptr;
  size_t size = 0;
};

struct ModelSources {
  ModelSource segmentation;
  ModelSource embedding;
};

// The configuration texts the engine reads its settings from: the cards of
// the two models, the receptive field of one segmentation frame, the
// pipeline's hyper-parameters and the speaker-count bounds.
struct ConfigurationTexts {
  std::string segmentation;
  std::string embedding;
  std::string receptive_field;
  std::string pipeline;
  std::string speaker_bounds;
};

// The texts compiled into the library.
ConfigurationTexts built_in_configuration_texts();

// One speaker turn on the session's time line.
struct DiarizationTurn {
  double start = 0.0;
  double end = 0.0;
  int32_t speaker = 0;
};

// Sizes and timings of one cluster-and-decode call.
struct DiarizationProfile {
  int32_t num_chunks = 0;
  int32_t num_frames = 0;
  int32_t num_local_speakers = 0;
  double reserved_s = 0.0;
  double inference_s = 0.0;
  double cluster_s = 0.0;
  double decode_s = 0.0;
  double total_s = 0.0;
};

struct Segment {
  double start = 0.0;
  double end = 0.0;
};

namespace engine_detail {
// Fetches the runtime's API table before any member of the engine is built.
struct OrtApiReady {
  OrtApiReady() { ensure_ort_api(); }
};
}  // namespace engine_detail

class DiarizationEngine : private engine_detail::OrtApiReady {
 public:
  // Builds both sessions, reads the configuration texts and loads the PLDA
  // model; throws std::runtime_error (or the runtime's exception) on failure.
  explicit DiarizationEngine(const ModelSources& sources);
  // The same with other configuration texts than the built-in ones.
  DiarizationEngine(const ModelSources& sources, const ConfigurationTexts& texts);
  ~DiarizationEngine();
  DiarizationEngine(const DiarizationEngine&) = delete;
  DiarizationEngine& operator=(const DiarizationEngine&) = delete;

  // channels x num_samples floats: sample start + k of `audio` (0 outside
  // [0, total)) at c * num_samples + k for every channel c.
  static std::vector<float> extract_chunk_audio(const float* audio, int64_t total, int64_t start,
                                                int32_t num_samples, int32_t channels);

  // Segmentation scores (num_frames x num_local_speakers) of one chunk of
  // num_channels x chunk_num_samples samples. The first call fixes the two
  // sizes; later outputs must match them.
  std::vector<float> run_segmentation_ort_single(const float* chunk);

  // num_local_speakers x embedding_dim floats: one embedding per local
  // speaker active in the chunk (a score above 0.5 in some frame), NaN rows
  // for the others.
  std::vector<float> run_embedding_ort_single(const float* mono_chunk, const float* segmentation);
  // The same, with the filter banks taken from `frames`, the frame store of
  // the stream whose sample `chunk_start` the chunk starts at; they are
  // computed for the chunk alone when `frames` is null, when the chunk is
  // resampled for the embedding model, or when the store was made for other
  // filter-bank values.
  std::vector<float> run_embedding_ort_single(const float* mono_chunk, const float* segmentation,
                                              fbank::FbankFrameStore* frames, int64_t chunk_start);

  // Speaker turns of a run of consecutive analysed chunks (segmentation
  // num_chunks x F x K, embeddings num_chunks x K x D), chunk starts `step_s`
  // apart (0 or less: chunk_step) from `start_s`.
  std::vector<DiarizationTurn> cluster_and_decode(const std::vector<float>& segmentation,
                                                  const std::vector<float>& embeddings, int32_t num_chunks,
                                                  DiarizationProfile& profile, double step_s, double start_s);
  // The same over arrays of num_chunks x F x K and num_chunks x K x D values.
  std::vector<DiarizationTurn> cluster_and_decode(const float* segmentation, const float* embeddings,
                                                  int32_t num_chunks, DiarizationProfile& profile,
                                                  double step_s, double start_s);
  // The same with the scores of each chunk as `segmentation` gives them.
  std::vector<DiarizationTurn> cluster_and_decode(const ChunkScores& segmentation, const float* embeddings,
                                                  int32_t num_chunks, DiarizationProfile& profile, double step_s,
                                                  double start_s);

  // Configuration (values with the built-in texts in brackets).
  std::string speaker_bounds_json;
  int32_t sample_rate = 0;                              // [16000]
  int32_t num_channels = 0;                             // [1]
  int32_t chunk_num_samples = 0;                        // [160000]
  bool export_includes_powerset_to_multilabel = false;  // [true]
  double chunk_step = 0.0;                              // seconds [1.0]
  double chunk_duration = 0.0;                          // seconds [10.0]
  int32_t num_frames = 0;                               // fixed by the first segmentation output
  int32_t num_local_speakers = 0;                       // fixed by the first segmentation output
  double receptive_field_duration = 0.0;                // seconds [0.0619375]
  double receptive_field_step = 0.0;                    // seconds [0.016875]
  double min_duration_off = 0.0;
  double min_duration_on = 0.0;

  Ort::Env env{nullptr};
  Ort::SessionOptions session_options{nullptr};
  Ort::Session segmentation_session{nullptr};
  Ort::MemoryInfo memory_info{nullptr};
  Ort::AllocatorWithDefaultOptions allocator;
  Ort::AllocatedStringPtr segmentation_input_name{nullptr, Ort::detail::AllocatedFree(nullptr)};
  Ort::AllocatedStringPtr segmentation_output_name{nullptr, Ort::detail::AllocatedFree(nullptr)};

  int32_t embedding_sample_rate = 0;  // [16000]
  int32_t num_mel_bins = 0;           // [80]
  float frame_length_ms = 0.0f;       // [25]
  float frame_shift_ms = 0.0f;        // [10]
  int32_t embedding_dim = 0;          // [256]
  bool embedding_exclude_overlap = false;
  int32_t min_num_samples = 0;
  std::unique_ptr<Ort::Session> embedding_session;
  bool fbank_first = true;
  std::unique_ptr<plda_vbx::PldaModel> plda;
  clustering_vbx::VbxClusteringParams vbx_params;

 private:
  void init_config_and_models(const ModelSource& embedding, const ConfigurationTexts& texts);
  // Throws what cluster_and_decode throws before it reads its inputs.
  void check_cluster_and_decode_inputs(int32_t num_chunks) const;
};

// Throws the "needs the ... model" error unless the source is usable.
void require_model(const ModelSource& source, const std::string& what);
Ort::Session make_segmentation_session(Ort::Env& env, const Ort::SessionOptions& options, const ModelSource& source);
std::unique_ptr<Ort::Session> make_embedding_session(Ort::Env& env, const Ort::SessionOptions& options,
                                                     const ModelSource& source);

// Readers of the configuration texts (a regular-expression search each; the
// first match wins).
double json_double(const std::string& text, const std::string& key);
bool try_regex_double(const std::string& text, const std::string& key_pattern, double& out);

// The support of one list of segments: segments closer than `collar` (or
// overlapping) merge.
std::vector<Segment> timeline_support_sorted(const std::vector<Segment>& segments, double collar);
// The support of every speaker's segments, speakers in ascending order.
std::vector<std::pair<int32_t, Segment>> annotation_support(const std::map<int32_t, std::vector<Segment>>& annotation,
                                                            double collar);

namespace engine_detail {

// Overlap-adds per-chunk frame scores onto the common frame grid (see the
// engine's source for the grid).
void inference_aggregate(const std::vector<float>& scores, int32_t num_chunks, int32_t num_frames,
                         int32_t num_classes, double start, double chunk_duration, double chunk_step,
                         double frame_duration, double frame_step, bool sum_only, std::vector<float>& out,
                         int32_t& num_out_frames);

// Indices 0..n-1 by descending value, equal values by ascending index.
std::vector<int32_t> argsort_desc_stable(const float* values, int32_t n);

}  // namespace engine_detail
}  // namespace diarization
