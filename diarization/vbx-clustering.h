// One clustering pass over the local speakers of a run of analysed chunks:
// every (chunk, local speaker) pair gets a global speaker cluster.
//
// Layouts (C chunks, F frames per chunk, S local speakers, D embedding values):
//   embeddings     C*S*D floats, value d of (chunk c, speaker s) at (c*S + s)*D + d;
//   segmentations  C*F*S floats, activity of speaker s in frame f of chunk c at
//                  (c*F + f)*S + s;
//   hard_clusters  C*S signed 8-bit labels, entry c*S + s: a cluster 0, 1, ...
//                  or -2 for no speaker.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "diarization/chunk-scores.h"
#include "diarization/plda.h"

namespace diarization {

namespace clustering_vbx {

struct VbxClusteringParams {
  double threshold = 0.6;         // distance threshold of the initial linkage
  double Fa = 0.07;               // VBx acoustic scaling
  double Fb = 0.8;                // VBx speaker regularisation
  int32_t lda_dimension = 128;    // PLDA dimensions
  int32_t max_iters = 20;         // VBx iteration limit
  double init_smoothing = 7.0;    // sharpness of the initial VBx responsibilities
  double min_active_ratio = 0.2;  // share of frames a speaker must speak alone to train
  bool constrained_assignment = true;
  bool cosine_metric = true;
  int32_t min_speakers = 1;
  int32_t max_speakers = 1000000000;
  int32_t num_speakers = -1;
};

// Label of a local speaker without a cluster.
constexpr int8_t kNoSpeaker = -2;
// Clusters that signed 8-bit labels can tell apart.
constexpr int32_t kMaxClusters = 128;

// Fills hard_clusters (C*S labels): training embeddings are the pairs that
// speak alone in at least min_active_ratio of the frames and hold no NaN;
// they are clustered by centroid linkage, refined by VBx over their PLDA
// features, and every pair of every chunk is then assigned to a distinct kept
// cluster by cosine similarity to the cluster centroids (-2 for inactive
// pairs and for pairs left over when a chunk has more speakers than there are
// clusters). With fewer than two training embeddings every label is 0.
//
// Throws std::runtime_error on failure ("PLDA phi shorter than PLDA feature
// dimension", "VBx produced no speakers", "only cosine metric supported in cpp
// clustering", more than 128 kept clusters, non-finite VBx output, and the
// errors of the routines it calls); hard_clusters is then partly written.
// With DIARIZATION_PARITY set it writes one "vbxi" diagnostic line.
void vbx_clustering_hard(const plda_vbx::PldaModel& plda, const VbxClusteringParams& params, int32_t num_chunks,
                         int32_t num_frames, int32_t num_speakers, int32_t dim, const float* embeddings,
                         const float* segmentations, std::vector<int8_t>& hard_clusters);

// The same with the scores of each chunk as `segmentations` gives them.
void vbx_clustering_hard(const plda_vbx::PldaModel& plda, const VbxClusteringParams& params, int32_t num_chunks,
                         int32_t num_frames, int32_t num_speakers, int32_t dim, const float* embeddings,
                         const ChunkScores& segmentations, std::vector<int8_t>& hard_clusters);

// The same over vectors; throws when they are shorter than the sizes given.
void vbx_clustering_hard(const plda_vbx::PldaModel& plda, const VbxClusteringParams& params, int32_t num_chunks,
                         int32_t num_frames, int32_t num_speakers, int32_t dim, const std::vector<float>& embeddings,
                         const std::vector<float>& segmentations, std::vector<int8_t>& hard_clusters);

}  // namespace clustering_vbx

namespace filter_train {

// Selects the training embeddings: pair (c, s) is kept when the sum of its
// activity over the frames whose total activity is exactly 1.0 reaches
// min_active_ratio * F and its embedding holds no NaN. chunk_idx and
// speaker_idx list the kept pairs chunk by chunk, speaker by speaker; train
// gets their embeddings as rows (T x D).
void filter_embeddings_train(int32_t num_chunks, int32_t num_frames, int32_t num_speakers, int32_t dim,
                             const float* embeddings, const float* segmentations, double min_active_ratio,
                             std::vector<int32_t>& chunk_idx, std::vector<int32_t>& speaker_idx,
                             Eigen::MatrixXd& train);

// The same with the scores of each chunk as `segmentations` gives them.
void filter_embeddings_train(int32_t num_chunks, int32_t num_frames, int32_t num_speakers, int32_t dim,
                             const float* embeddings, const ChunkScores& segmentations, double min_active_ratio,
                             std::vector<int32_t>& chunk_idx, std::vector<int32_t>& speaker_idx,
                             Eigen::MatrixXd& train);

// The same over vectors; throws when they are shorter than the sizes given.
void filter_embeddings_train(int32_t num_chunks, int32_t num_frames, int32_t num_speakers, int32_t dim,
                             const std::vector<float>& embeddings, const std::vector<float>& segmentations,
                             double min_active_ratio, std::vector<int32_t>& chunk_idx,
                             std::vector<int32_t>& speaker_idx, Eigen::MatrixXd& train);

}  // namespace filter_train
}  // namespace diarization
