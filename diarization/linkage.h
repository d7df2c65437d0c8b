// Agglomerative clustering primitives over Euclidean distances: condensed
// pairwise distances, a centroid-linkage tree, flat clusters cut from the tree
// at a distance threshold, and dense renumbering of labels.
//
// Layouts follow SciPy's hierarchical clustering:
//   - observation matrix: n rows of d doubles, row-major;
//   - condensed distances: n(n-1)/2 doubles, pair (i, j), i < j, at
//     n*i - i*(i+1)/2 + (j - i - 1);
//   - linkage matrix: n-1 rows of {smaller id, larger id, distance, size},
//     row-major, in merge order; observations are clusters 0..n-1 and row r
//     makes cluster n+r.
//
// Every routine resizes its output vector first (previous contents are
// discarded). Inputs that are too short for the sizes given, non-finite
// distances and malformed trees raise std::runtime_error instead of being
// read out of bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace diarization {
namespace scipy_linkage {

// out = condensed Euclidean distances between the n observations of d values
// in X. n < 2 gives an empty vector; d < 1 gives all zeros.
void pdist_euclidean(const std::vector<double>& X, int32_t n, int32_t d, std::vector<double>& out);

// Z = centroid linkage over the condensed distances `dist` of n observations
// (Lance-Williams update; a negative squared update gives distance 0). At each
// step the closest pair of live slots merges; among equal distances the pair
// that comes first in (lower slot, higher slot) order wins, and the merged
// cluster lives in the higher slot. n < 2 gives an empty Z. Throws when `dist`
// holds fewer than n(n-1)/2 values or a non-finite one.
void linkage_centroid_naive(const std::vector<double>& dist, int32_t n, std::vector<double>& Z);

// labels = flat clusters (numbered from 1 in tree-walk order) of the tree Z
// over n observations: each cluster is a maximal subtree whose largest merge
// distance is at most t. n == 1 gives the single label 1, n < 1 no labels.
// Throws when Z is shorter than (n-1) rows or a row names a cluster that does
// not exist yet.
void fcluster_distance(const std::vector<double>& Z, int32_t n, double t, std::vector<int32_t>& labels);

// out[i] = rank of labels[i] among the distinct values of `labels` (0..K-1).
void remap_labels_contiguous(const std::vector<int32_t>& labels, std::vector<int32_t>& out);

// The centroid linkage of linkage_centroid_naive, working on `dist` itself
// (its contents are destroyed) to spare a copy of the distances.
void linkage_centroid_in_place(std::vector<double>& dist, int32_t n, std::vector<double>& Z);
// The same over dist[0 .. n(n-1)/2).
void linkage_centroid_in_place(double* dist, int32_t n, std::vector<double>& Z);

// Rows of an observation matrix, one at a time: row(context, i, scratch)
// returns the values of row i, in `scratch` (room for one row) or where they
// lie.
struct RowSource {
  const double* (*row)(const void* context, int32_t i, double* scratch);
  const void* context;
};

// pdist_euclidean over the n rows of d values that `rows` gives, written to
// out[0 .. n(n-1)/2): the same distances, without the observation matrix in
// memory. Each row is asked for once per block of up to 64 earlier rows.
void pdist_euclidean_rows(int32_t n, int32_t d, const RowSource& rows, double* out);

// Uninitialised room for the condensed distances of n observations.
std::unique_ptr<double[]> distance_buffer(int32_t n);

}  // namespace scipy_linkage
}  // namespace diarization
