/*
 * Turns per-chunk speaker scores and embeddings into cluster labels that hold across all chunks.
 * The pairs of chunk and local speaker with enough single-speaker frames form a training matrix,
 * which centroid linkage groups into a first guess and VBx refines in PLDA space. Centroids are
 * then built from the raw training embeddings, and every pair, not just the training ones, is
 * compared with them and assigned chunk by chunk. The overloads funnel down from vectors to
 * pointers to ChunkScores, so the work is done in the ChunkScores versions. Row t of the training
 * matrix belongs to entry t of the two index lists throughout.
 */
#include "diarization/vbx-clustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "diarization/assignment.h"
#include "diarization/linkage.h"
#include "diarization/parity.h"
#include "diarization/vbx.h"

namespace diarization {

namespace {

// Norms up to this count as zero: the initial clustering then divides by 1, and the cosine step
// divides by this floor instead.
constexpr double kNormFloor = 1e-12;

// Zero sizes pass. Negative ones must be stopped before the casts to size_t, which would turn them
// into huge counts.
void check_sizes(int32_t num_chunks, int32_t num_frames, int32_t num_speakers, int32_t dim, const char* who) {
  if (num_chunks < 0 || num_frames < 0 || num_speakers < 0 || dim < 0) {
    throw std::runtime_error(std::string(who) + ": negative size");
  }
}

// The pointer overloads cannot know how long their arrays are, so lengths are checked here, before
// data() is passed on. Longer vectors are accepted: 2 chunks x 3 speakers x dim 4 needs at least
// 24 embedding values.
void check_vectors(int32_t num_chunks, int32_t num_frames, int32_t num_speakers, int32_t dim,
                   const std::vector<float>& embeddings, const std::vector<float>& segmentations, const char* who) {
  check_sizes(num_chunks, num_frames, num_speakers, dim, who);
  const size_t pairs = static_cast<size_t>(num_chunks) * static_cast<size_t>(num_speakers);
  if (embeddings.size() < pairs * static_cast<size_t>(dim)) {
    throw std::runtime_error(std::string(who) + ": fewer embedding values than chunks x speakers x dim");
  }
  if (segmentations.size() < pairs * static_cast<size_t>(num_frames)) {
    throw std::runtime_error(std::string(who) + ": fewer segmentation values than chunks x frames x speakers");
  }
}

// The embeddings of the listed (chunk, speaker) pairs as rows, widened to double.
void gather_rows(const float* embeddings, int32_t S, int32_t D, const std::vector<int32_t>& chunk_idx,
                 const std::vector<int32_t>& speaker_idx, Eigen::MatrixXd& rows) {
  rows.resize(static_cast<Eigen::Index>(chunk_idx.size()), D);
  for (size_t t = 0; t < chunk_idx.size(); ++t) {
    // Pairs are numbered chunk * S + speaker. With S = 3 and D = 4, chunk 2 and speaker 1 give
    // pair 7, whose values start at 28. The cast makes the product 64 bits wide on 64-bit
    // platforms, so long recordings do not overflow int32_t.
    const float* e = embeddings + (static_cast<size_t>(chunk_idx[t]) * S + speaker_idx[t]) * D;
    for (int32_t d = 0; d < D; ++d) rows(static_cast<Eigen::Index>(t), d) = e[d];
  }
}

// Sum of a local speaker's activity over the frames of its chunk (F x S scores).
double chunk_activity(const float* seg, int32_t s, int32_t F, int32_t S) {
  double sum = 0.0;
  for (int32_t f = 0; f < F; ++f) sum += seg[static_cast<size_t>(f) * S + s];
  return sum;
}

}  // namespace

namespace filter_train {

void filter_embeddings_train(int32_t num_chunks, int32_t num_frames, int32_t num_speakers, int32_t dim,
                             const float* embeddings, const float* segmentations, double min_active_ratio,
                             std::vector<int32_t>& chunk_idx, std::vector<int32_t>& speaker_idx,
                             Eigen::MatrixXd& train) {
  // Checked here as well as in the overload below, because the size product is formed before that
  // call.
  check_sizes(num_chunks, num_frames, num_speakers, dim, "filter_embeddings_train");
  filter_embeddings_train(num_chunks, num_frames, num_speakers, dim, embeddings,
                          ChunkScores::floats(segmentations, static_cast<size_t>(num_frames) * num_speakers),
                          min_active_ratio, chunk_idx, speaker_idx, train);
}

// Selects training pairs by counting frames in which a speaker is alone. Pairs are appended by
// ascending chunk, then speaker, and the matrix is gathered from those lists at the end, so the
// row order is fixed by them.
void filter_embeddings_train(int32_t num_chunks, int32_t num_frames, int32_t num_speakers, int32_t dim,
                             const float* embeddings, const ChunkScores& segmentations, double min_active_ratio,
                             std::vector<int32_t>& chunk_idx, std::vector<int32_t>& speaker_idx,
                             Eigen::MatrixXd& train) {
  check_sizes(num_chunks, num_frames, num_speakers, dim, "filter_embeddings_train");
  const int32_t C = num_chunks, F = num_frames, S = num_speakers, D = dim;
  chunk_idx.clear();
  speaker_idx.clear();
  // The threshold is in frames: a ratio of 0.2 over 50 frames asks for 10. When it comes to 0, a
  // speaker without a single clean frame passes too.
  const double needed = min_active_ratio * static_cast<double>(F);
  std::vector<double> clean(S);
  std::vector<float> scratch(segmentations.per_chunk());
  for (int32_t c = 0; c < C; ++c) {
    std::fill(clean.begin(), clean.end(), 0.0);
    // One scratch buffer serves all chunks, so seg must not be used beyond its own iteration.
    const float* seg = segmentations.chunk(static_cast<size_t>(c), scratch.data());
    for (int32_t f = 0; f < F; ++f) {
      const float* frame = seg + static_cast<size_t>(f) * S;
      double total = 0.0;
      for (int32_t s = 0; s < S; ++s) total += frame[s];
      // For 0/1 scores the sum is exact, so this keeps frames with exactly one speaker: (0,1,0)
      // counts for speaker 1, while (1,1,0) and (0,0,0) count for nobody.
      if (total != 1.0) continue;
      for (int32_t s = 0; s < S; ++s) clean[s] += frame[s];
    }
    for (int32_t s = 0; s < S; ++s) {
      // Written as a negated >= so that a NaN threshold rejects the pair instead of letting it
      // through.
      if (!(clean[s] >= needed)) continue;
      const float* e = embeddings + (static_cast<size_t>(c) * S + s) * D;
      // A single NaN value would spread through the distances and centroids to other speakers, so
      // the whole pair is left out of training. It still gets a label in vbx_clustering_hard if it
      // is active.
      if (std::any_of(e, e + D, [](float v) { return std::isnan(v); })) continue;
      chunk_idx.push_back(c);
      speaker_idx.push_back(s);
    }
  }
  gather_rows(embeddings, S, D, chunk_idx, speaker_idx, train);
}

void filter_embeddings_train(int32_t num_chunks, int32_t num_frames, int32_t num_speakers, int32_t dim,
                             const std::vector<float>& embeddings, const std::vector<float>& segmentations,
                             double min_active_ratio, std::vector<int32_t>& chunk_idx,
                             std::vector<int32_t>& speaker_idx, Eigen::MatrixXd& train) {
  check_vectors(num_chunks, num_frames, num_speakers, dim, embeddings, segmentations, "filter_embeddings_train");
  filter_embeddings_train(num_chunks, num_frames, num_speakers, dim, embeddings.data(), segmentations.data(),
                          min_active_ratio, chunk_idx, speaker_idx, train);
}

}  // namespace filter_train

namespace clustering_vbx {

namespace {

// The training embeddings divided by their norms (by 1 where the norm is
// not above kNormFloor), one row at a time from the chunks' embeddings.
struct NormalisedRows {
  const float* embeddings;
  int32_t S;
  int32_t D;
  // The index lists are held by reference and the embeddings by pointer, so all of them must
  // outlive this object and stay unchanged while row() is in use.
  const std::vector<int32_t>& chunk_idx;
  const std::vector<int32_t>& speaker_idx;
  // One entry per training row, filled by initial_clusters while the training matrix still exists.
  std::vector<double> divisors;

  // Row callback for the distance computation, static so that it can be passed as a plain function
  // with a context pointer. Normalising on demand into the D values of scratch avoids holding a
  // second full matrix.
  static const double* row(const void* context, int32_t t, double* scratch) {
    const auto& rows = *static_cast<const NormalisedRows*>(context);
    const float* e = rows.embeddings + (static_cast<size_t>(rows.chunk_idx[t]) * rows.S + rows.speaker_idx[t]) * rows.D;
    const double divisor = rows.divisors[static_cast<size_t>(t)];
    for (int32_t d = 0; d < rows.D; ++d) scratch[d] = static_cast<double>(e[d]) / divisor;
    return scratch;
  }
};

// Initial clusters 0..K-1 of the training embeddings (the rows of `train`,
// taken from `embeddings` at the listed pairs): centroid linkage over their
// length-normalised copies, cut at the distance threshold. `train` is freed
// while the distances live, the largest matrix of the pass, and filled again
// before returning.
std::vector<int32_t> initial_clusters(const float* embeddings, int32_t S, int32_t D,
                                      const std::vector<int32_t>& chunk_idx, const std::vector<int32_t>& speaker_idx,
                                      double threshold, Eigen::MatrixXd& train) {
  const Eigen::Index T = train.rows();
  NormalisedRows rows{embeddings, S, D, chunk_idx, speaker_idx, std::vector<double>(static_cast<size_t>(T))};
  for (Eigen::Index t = 0; t < T; ++t) {
    const double norm = train.row(t).norm();
    // A row (3, 4) has norm 5 and becomes (0.6, 0.8). A zero row stays zero, where dividing by its
    // norm would give NaN.
    rows.divisors[static_cast<size_t>(t)] = norm > kNormFloor ? norm : 1.0;  // x / 1.0 == x
  }
  train.resize(0, 0);
  const int32_t n = static_cast<int32_t>(T);
  std::vector<double> Z;
  {
    // The inner block releases the distances before the training matrix is allocated again, so the
    // two are not held together. Distances grow with the square of n: 1,000 rows have 499,500
    // distinct pairs.
    const std::unique_ptr<double[]> dist = scipy_linkage::distance_buffer(n);
    scipy_linkage::pdist_euclidean_rows(n, D, {NormalisedRows::row, &rows}, dist.get());
    scipy_linkage::linkage_centroid_in_place(dist.get(), n, Z);  // the distances are not needed again
  }
  // The lists have not changed, so the rows return in the same order, unnormalised, as the PLDA
  // step and the centroids use them.
  gather_rows(embeddings, S, D, chunk_idx, speaker_idx, train);
  std::vector<int32_t> labels, ahc_init;
  scipy_linkage::fcluster_distance(Z, n, threshold, labels);
  scipy_linkage::remap_labels_contiguous(labels, ahc_init);
  return ahc_init;
}

}  // namespace

void vbx_clustering_hard(const plda_vbx::PldaModel& plda, const VbxClusteringParams& params, int32_t num_chunks,
                         int32_t num_frames, int32_t num_speakers, int32_t dim, const float* embeddings,
                         const float* segmentations, std::vector<int8_t>& hard_clusters) {
  check_sizes(num_chunks, num_frames, num_speakers, dim, "vbx_clustering_hard");
  vbx_clustering_hard(plda, params, num_chunks, num_frames, num_speakers, dim, embeddings,
                      ChunkScores::floats(segmentations, static_cast<size_t>(num_frames) * num_speakers),
                      hard_clusters);
}

// Labels land in hard_clusters at chunk * S + speaker, either 0..K-1 or kNoSpeaker. Within a chunk
// no two local speakers share a cluster.
void vbx_clustering_hard(const plda_vbx::PldaModel& plda, const VbxClusteringParams& params, int32_t num_chunks,
                         int32_t num_frames, int32_t num_speakers, int32_t dim, const float* embeddings,
                         const ChunkScores& segmentations, std::vector<int8_t>& hard_clusters) {
  check_sizes(num_chunks, num_frames, num_speakers, dim, "vbx_clustering_hard");
  const int32_t C = num_chunks, F = num_frames, S = num_speakers, D = dim;
  const size_t pairs = static_cast<size_t>(C) * static_cast<size_t>(S);
  // Also the result of the early return below: with fewer than two training rows every pair keeps
  // label 0, silent ones included.
  hard_clusters.assign(pairs, 0);

  std::vector<int32_t> chunk_idx, speaker_idx;
  Eigen::MatrixXd train;
  filter_train::filter_embeddings_train(C, F, S, D, embeddings, segmentations, params.min_active_ratio, chunk_idx,
                                        speaker_idx, train);
  const Eigen::Index T = train.rows();
  if (T < 2) {
    if (parity::env_parity_level() > 0) {
      std::ostringstream line;
      line << "vbxi skip: filtered_train_T=" << T << " chunks=" << C << " frames=" << F << " speakers=" << S
           << " dim=" << D;
      parity::log_light(line.str());
    }
    return;
  }
  // initial_clusters narrows the row count to int32_t, so the limit has to be enforced before that
  // call.
  if (T > std::numeric_limits<int32_t>::max()) throw std::runtime_error("vbx_clustering_hard: too many embeddings");

  const std::vector<int32_t> ahc_init =
      initial_clusters(embeddings, S, D, chunk_idx, speaker_idx, params.threshold, train);

  const Eigen::MatrixXd fea = plda(train);
  // The map below reads one value per feature column straight from psi, so a shorter psi would be
  // read past its end. Extra values are ignored.
  if (static_cast<Eigen::Index>(plda.psi.size()) < fea.cols()) {
    throw std::runtime_error("PLDA phi shorter than PLDA feature dimension");
  }
  const Eigen::VectorXd Phi = Eigen::Map<const Eigen::VectorXd>(plda.psi.data(), fea.cols());

  Eigen::MatrixXd gamma;
  Eigen::VectorXd pi;
  int32_t iterations = 0;
  double last_delta = 0.0;
  plda_vbx::cluster_vbx(ahc_init, fea, Phi, params.Fa, params.Fb, params.max_iters, params.init_smoothing, gamma,
                        pi, 1e-4, nullptr, nullptr, &iterations, &last_delta);
  // Non-finite responsibilities would turn into arbitrary labels.
  if (!gamma.allFinite() || !pi.allFinite()) throw std::runtime_error("VBx produced non-finite responsibilities");

  std::vector<Eigen::Index> kept;
  for (Eigen::Index k = 0; k < pi.size(); ++k) {
    // Clusters with negligible weight are dropped, and final labels are positions in kept, not
    // columns of gamma. With pi = (0.6, 0, 0.4), kept is (0, 2) and column 2 becomes label 1.
    if (pi[k] > 1e-7) kept.push_back(k);
  }
  if (kept.empty()) throw std::runtime_error("VBx produced no speakers");
  const Eigen::Index K = static_cast<Eigen::Index>(kept.size());
  // Labels beyond 127 would wrap into other speakers' labels.
  if (K > kMaxClusters) {
    throw std::runtime_error("VBx produced " + std::to_string(K) + " speakers, more than the " +
                             std::to_string(kMaxClusters) + " that cluster labels can tell apart");
  }

  // Centroids of the kept clusters over the (unnormalised) training rows.
  Eigen::MatrixXd weights(T, K);
  for (Eigen::Index j = 0; j < K; ++j) weights.col(j) = gamma.col(kept[j]);
  Eigen::MatrixXd centroids = weights.transpose() * train;
  const Eigen::RowVectorXd totals = weights.colwise().sum();
  // Makes each centroid a weighted mean: values 2 and 8 with weights 1 and 0.5 give (2 + 4) / 1.5
  // = 4.
  for (Eigen::Index j = 0; j < K; ++j) centroids.row(j) /= totals[j];

  if (!params.cosine_metric) throw std::runtime_error("only cosine metric supported in cpp clustering");

  // Cosine similarities of every pair to every centroid, shifted to 1 + cos.
  const Eigen::Index P = static_cast<Eigen::Index>(pairs);
  const Eigen::MatrixXd all =
      Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(embeddings, P, D)
          .cast<double>();
  Eigen::MatrixXd soft = all * centroids.transpose();
  const Eigen::VectorXd pair_norms = all.rowwise().norm();
  const Eigen::VectorXd centroid_norms = centroids.rowwise().norm();
  for (Eigen::Index j = 0; j < K; ++j) {
    const double cn = std::max(centroid_norms[j], kNormFloor);
    for (Eigen::Index i = 0; i < P; ++i) {
      // A cosine of 0.8 gives distance 0.2 and score 1.8, so higher is closer. An all-zero
      // embedding scores 1 against every centroid instead of dividing by zero.
      const double dist = 1.0 - soft(i, j) / (std::max(pair_norms[i], kNormFloor) * cn);
      soft(i, j) = 2.0 - dist;
    }
  }
  // The lowest finite score over all pairs, found before any row is overwritten. It stands in for
  // non-finite scores, and fill lies 1 below it: r = 0.4 gives fill = -0.6.
  double r = std::numeric_limits<double>::infinity();
  for (Eigen::Index i = 0; i < soft.size(); ++i) {
    const double v = soft.data()[i];
    if (std::isfinite(v) && v < r) r = v;
  }
  if (!std::isfinite(r)) r = 0.0;
  const double fill = r - 1.0;

  std::vector<char> active(pairs);
  std::vector<float> scratch(segmentations.per_chunk());
  for (int32_t c = 0; c < C; ++c) {
    const float* seg = segmentations.chunk(static_cast<size_t>(c), scratch.data());
    for (int32_t s = 0; s < S; ++s) {
      const size_t i = static_cast<size_t>(c) * S + s;
      // One non-zero frame is enough for 0/1 scores. A silent speaker's row becomes the same low
      // value everywhere, so it has no preferred cluster and cannot win one from an active speaker
      // when there are fewer clusters than speakers.
      active[i] = chunk_activity(seg, s, F, S) != 0.0;
      if (!active[i]) soft.row(static_cast<Eigen::Index>(i)).setConstant(fill);
    }
  }
  for (Eigen::Index i = 0; i < soft.size(); ++i) {
    double& v = soft.data()[i];
    // NaN embeddings end up here. They count as the worst real match, still above fill, and keep
    // NaN out of the maximum and the costs below.
    if (!std::isfinite(v)) v = r;
  }

  // Per chunk: each local speaker to a distinct cluster at minimum cost; the
  // padding rows and columns cost more than any real pair.
  const Eigen::Index n = std::max<Eigen::Index>(S, K);
  std::vector<std::vector<double>> cost(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n)));
  for (int32_t c = 0; c < C && S > 0; ++c) {
    const auto block = soft.middleRows(static_cast<Eigen::Index>(c) * S, S);
    // Subtracting from the chunk's maximum turns scores into non-negative costs. Scores (1.9, 1.2)
    // and (1.8, 0.5) cost (0, 0.7) and (0.1, 1.4). The total is lowest at 0.7 + 0.1, so speaker 0
    // gets cluster 1 although cluster 0 suits it best.
    const double mx = block.maxCoeff();
    for (Eigen::Index s = 0; s < n; ++s) {
      for (Eigen::Index j = 0; j < n; ++j) cost[s][j] = (s < S && j < K) ? mx - block(s, j) : mx + 1.0;
    }
    const hungarian::AssignmentResult assignment = hungarian::min_cost_assignment(cost);
    for (int32_t s = 0; s < S; ++s) {
      const int32_t col = assignment.col_of_row[s];
      // A column from K on is padding: with S = 3 and K = 2, one speaker of each chunk is left
      // without a cluster.
      hard_clusters[static_cast<size_t>(c) * S + s] = (col >= 0 && col < K) ? static_cast<int8_t>(col) : kNoSpeaker;
    }
  }
  for (size_t i = 0; i < pairs; ++i) {
    // The assignment also hands real clusters to silent speakers when there are enough, so their
    // labels are cleared after it.
    if (!active[i]) hard_clusters[i] = kNoSpeaker;
  }

  if (parity::env_parity_level() > 0) {
    int32_t largest = -1;
    for (int8_t label : hard_clusters) largest = std::max<int32_t>(largest, label);
    std::vector<float> fea32(static_cast<size_t>(fea.size()));
    for (Eigen::Index t = 0; t < fea.rows(); ++t) {
      // Eigen stores the matrix by columns by default. The copy is laid out row by row, so the
      // fingerprint covers the features in row order.
      for (Eigen::Index d = 0; d < fea.cols(); ++d) fea32[t * fea.cols() + d] = static_cast<float>(fea(t, d));
    }
    std::ostringstream line;
    line << "vbxi C=" << C << " F=" << F << " S=" << S << " dim=" << D << " T_train=" << T << " Kvb=" << K
         << " max_hard_cluster=" << largest << " vbx_iters=" << iterations << " vbx_last_elbo_delta=" << last_delta
         << " fea_fp=" << parity::fingerprint_float32(fea32.data(), fea32.size(), 409);
    parity::log_light(line.str());
  }
}

void vbx_clustering_hard(const plda_vbx::PldaModel& plda, const VbxClusteringParams& params, int32_t num_chunks,
                         int32_t num_frames, int32_t num_speakers, int32_t dim, const std::vector<float>& embeddings,
                         const std::vector<float>& segmentations, std::vector<int8_t>& hard_clusters) {
  check_vectors(num_chunks, num_frames, num_speakers, dim, embeddings, segmentations, "vbx_clustering_hard");
  vbx_clustering_hard(plda, params, num_chunks, num_frames, num_speakers, dim, embeddings.data(),
                      segmentations.data(), hard_clusters);
}

}  // namespace clustering_vbx
}  // namespace diarization
