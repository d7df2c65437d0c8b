/*
 * Tests the steps that turn observations into cluster labels: pairwise distances, a
 * centroid-linkage tree, cutting the tree at a distance, and renumbering the labels. Results are
 * held against stored reference data, against plain implementations written out here, and against
 * small cases worked by hand. Distances are condensed, pair (0,1) first, then (0,2) and so on. A
 * tree row holds two cluster ids, their distance and the merged size; observations are 0 to n - 1,
 * and row r creates cluster n + r. Random inputs use fixed seeds, so a failing case can be
 * repeated.
 */
#include "diarization/linkage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/diarization/reference-data.h"

namespace {

using namespace diarization::scipy_linkage;
using diartest::all_near;
using diartest::doubles;
using diartest::ints;
using diartest::reference;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Pdist, MatchesScipy) {
  for (const auto& c : reference()["pdist"]) {
    std::vector<double> out;
    pdist_euclidean(doubles(c["X"]), c["n"], c["d"], out);
    EXPECT_TRUE(all_near(out, doubles(c["out"]))) << "n=" << c["n"] << " d=" << c["d"];
  }
}

TEST(Pdist, EveryBlockAndRemainderMatchesThePlainSum) {
  // Sizes past one block of rows, with widths that leave remainders in the
  // vector lanes.
  std::mt19937 rng(5);
  // The sizes cover one column, widths that are no multiple of a power of two, and rows longer
  // than 512 values.
  std::normal_distribution<double> normal;
  for (const auto& [n, d] : std::vector<std::pair<int32_t, int32_t>>{
           {150, 7}, {130, 256}, {70, 3}, {200, 1}, {67, 13}, {120, 600}}) {
    std::vector<double> X(static_cast<size_t>(n) * d);
    for (double& v : X) v = normal(rng);
    std::vector<double> out;
    pdist_euclidean(X, n, d, out);
    ASSERT_EQ(out.size(), static_cast<size_t>(n) * (n - 1) / 2);
    // Walks the condensed output in step with the pairs, so the order is checked along with the
    // values.
    size_t pos = 0;
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = i + 1; j < n; ++j, ++pos) {
        double sum = 0.0;
        for (int32_t k = 0; k < d; ++k) sum += (X[i * d + k] - X[j * d + k]) * (X[i * d + k] - X[j * d + k]);
        // The tolerance is relative to the distance, which leaves room for sums added in another
        // order but not for a skipped term.
        ASSERT_NEAR(out[pos], std::sqrt(sum), 1e-12 * std::sqrt(sum)) << n << "x" << d << " pair " << i << "," << j;
      }
    }
  }
}

TEST(Pdist, RowsGivenOneAtATimeGiveTheSameDistances) {
  // Rows computed into the scratch row on request, as the clustering
  // normalises them, against the same rows held as a matrix.
  std::mt19937 rng(9);
  std::normal_distribution<double> normal;
  // The last three sizes are the edges: a single pair, rows without columns, and one row with no
  // pair at all.
  for (const auto& [n, d] : std::vector<std::pair<int32_t, int32_t>>{{150, 7}, {130, 256}, {2, 3}, {5, 0}, {1, 4}}) {
    std::vector<double> X(static_cast<size_t>(n) * d);
    for (double& v : X) v = normal(rng);
    std::vector<double> expected;
    pdist_euclidean(X, n, d, expected);
    // The context behind the row callback. It refers to X without copying it, so it must not
    // outlive this pass of the loop.
    struct Source {
      const std::vector<double>& X;
      int32_t d;
      static const double* row(const void* context, int32_t i, double* scratch) {
        const auto& s = *static_cast<const Source*>(context);
        std::copy_n(s.X.data() + static_cast<size_t>(i) * s.d, s.d, scratch);
        return scratch;
      }
    } source{X, d};
    // Filled with NaN, which equals nothing, so an entry that is never written fails the
    // comparison.
    std::vector<double> out(expected.size(), kNaN);
    pdist_euclidean_rows(n, d, {Source::row, &source}, out.data());
    EXPECT_EQ(out, expected) << n << "x" << d;
  }
}

TEST(Pdist, CondensedOrderAndDegenerateSizes) {
  // Points 0, 1, 3 on a line: pairs (0,1), (0,2), (1,2).
  std::vector<double> out = {42.0};
  // The old 42 must be replaced, not kept in front of the new distances.
  pdist_euclidean({0.0, 1.0, 3.0}, 3, 1, out);
  EXPECT_EQ(out, (std::vector<double>{1.0, 3.0, 2.0}));

  pdist_euclidean({}, 4, 0, out);  // dimension 0: every distance is 0
  EXPECT_EQ(out, std::vector<double>(6, 0.0));
  pdist_euclidean({1.0}, 1, 1, out);
  EXPECT_TRUE(out.empty());
  pdist_euclidean({}, 0, 3, out);
  EXPECT_TRUE(out.empty());
  // A negative count is treated as no observations, before it could be turned into a huge size.
  pdist_euclidean({}, -2, 3, out);
  EXPECT_TRUE(out.empty());
}

TEST(Pdist, RefusesAnObservationMatrixShorterThanItsSizes) {
  std::vector<double> out;
  // Two rows of two columns need four values and three are given.
  EXPECT_THROW(pdist_euclidean({1.0, 2.0, 3.0}, 2, 2, out), std::runtime_error);
}

TEST(Linkage, MatchesScipyCentroidLinkage) {
  for (const auto& c : reference()["linkage"]) {
    std::vector<double> Z;
    linkage_centroid_naive(doubles(c["dist"]), c["n"], Z);
    EXPECT_TRUE(all_near(Z, doubles(c["Z"]))) << "n=" << c["n"];
  }
}

TEST(Linkage, BreaksTiesLikeTheExhaustiveScan) {
  // Integer grids: many equal distances and coincident points.
  for (const auto& c : reference()["linkage_ties"]) {
    std::vector<double> Z;
    linkage_centroid_naive(doubles(c["dist"]), c["n"], Z);
    // Compared exactly, unlike the test above: with whole-number coordinates a different choice
    // among equal distances would give another tree.
    EXPECT_EQ(Z, doubles(c["Z"])) << "n=" << c["n"];
  }
}

// The closest-pair search written out plainly: every merge scans every pair
// of live slots in (a, b) order and keeps the first strictly smaller one.
std::vector<double> exhaustive_linkage(std::vector<double> D, int32_t n) {
  // Position of pair (i, j) in the condensed distances, valid for i < j only. With n = 4, pair (1,
  // 3) lies at 4 - 1 + 1 = 4, after (0,1), (0,2), (0,3) and (1,2).
  auto at = [&](int32_t i, int32_t j) -> double& {
    return D[static_cast<size_t>(n) * i - static_cast<size_t>(i) * (i + 1) / 2 + (j - i - 1)];
  };
  // id holds the cluster now living in each slot, or -1 once the slot is dead; size counts its
  // observations.
  std::vector<int32_t> id(n), size(n, 1);
  for (int32_t i = 0; i < n; ++i) id[i] = i;
  std::vector<double> Z;
  for (int32_t r = 0; r < n - 1; ++r) {
    double best = kInf;
    // Finite distances are a precondition: a round that finds none would leave both slots at -1,
    // and they are used as indices below.
    int32_t a = -1, b = -1;
    for (int32_t i = 0; i < n; ++i) {
      for (int32_t j = i + 1; j < n && id[i] >= 0; ++j) {
        // The strict comparison keeps the first of several equal pairs, which is the tie rule that
        // the tests rely on.
        if (id[j] >= 0 && at(i, j) < best) {
          best = at(i, j);
          a = i;
          b = j;
        }
      }
    }
    const double na = size[a], nb = size[b];
    // The smaller cluster id goes first, whichever slot it lives in.
    Z.insert(Z.end(), {static_cast<double>(std::min(id[a], id[b])), static_cast<double>(std::max(id[a], id[b])),
                       best, na + nb});
    for (int32_t k = 0; k < n; ++k) {
      if (id[k] < 0 || k == a || k == b) continue;
      const double dka = k < a ? at(k, a) : at(a, k);
      // A reference, because the merged cluster stays in slot b and its new distance replaces the
      // old one in place.
      double& dkb = k < b ? at(k, b) : at(b, k);
      // The centroid update on squared distances. For points at 0 and 2 merging, seen from 5, it
      // gives 25 + 9 - 4 / 2 = 32; divided by the size 2 that is 16, and its root 4 is the
      // distance from the centre 1 to 5.
      const double q = na * dka * dka + nb * dkb * dkb - na * nb * best * best / (na + nb);
      // Rounding can push a value that should be 0 slightly below it, and the square root would
      // then give NaN.
      dkb = q < 0.0 ? 0.0 : std::sqrt(q / (na + nb));
    }
    // Slot a dies and slot b takes the new cluster. The sizes are added after the update above,
    // which needs the old ones.
    id[a] = -1;
    id[b] = n + r;
    size[b] += size[a];
  }
  return Z;
}

TEST(Linkage, MatchesThePlainSearchOnManyTies) {
  // Points on small integer grids, many of them coincident: nearly every
  // merge chooses among equal distances, and merged clusters often leave
  // rows whose closest entry has to be found again.
  std::mt19937 rng(17);
  for (int trial = 0; trial < 120; ++trial) {
    // Draws 2 to 71 points in 1 to 3 dimensions, with whole coordinates from 0 up to at most 4.
    const int32_t n = 2 + static_cast<int32_t>(rng() % 70);
    const int32_t d = 1 + static_cast<int32_t>(rng() % 3);
    const int32_t span = 2 + static_cast<int32_t>(rng() % 4);
    std::vector<double> X(static_cast<size_t>(n) * d);
    for (double& v : X) v = static_cast<double>(rng() % span);
    std::vector<double> dist, Z;
    pdist_euclidean(X, n, d, dist);
    linkage_centroid_naive(dist, n, Z);
    // Exact equality needs the library to round each update the way the plain search does, since a
    // last-bit difference could change a later tie.
    ASSERT_EQ(Z, exhaustive_linkage(dist, n)) << "trial " << trial << " n=" << n << " d=" << d;
  }
}

TEST(Linkage, MatchesThePlainSearchWhereTheMatrixShrinks) {
  // Sizes at which the live slots are gathered into a smaller matrix once or
  // several times, on tied grids and on spread points.
  std::mt19937 rng(23);
  std::normal_distribution<double> normal;
  for (const int32_t n : {64, 65, 128, 131, 300}) {
    for (const bool grid : {true, false}) {
      const int32_t d = grid ? 2 : 5;
      std::vector<double> X(static_cast<size_t>(n) * d);
      for (double& v : X) v = grid ? static_cast<double>(rng() % 4) : normal(rng);
      std::vector<double> dist, Z;
      pdist_euclidean(X, n, d, dist);
      // Taken first, from a copy, because the in-place call may use dist as its working space.
      const std::vector<double> expected = exhaustive_linkage(dist, n);
      linkage_centroid_in_place(dist, n, Z);
      ASSERT_EQ(Z, expected) << "n=" << n << (grid ? " grid" : " spread");
    }
  }
}

TEST(Linkage, TwoObservations) {
  std::vector<double> Z;
  linkage_centroid_naive({3.0}, 2, Z);
  // Observations 0 and 1 merge at distance 3 into a cluster of 2.
  EXPECT_EQ(Z, (std::vector<double>{0, 1, 3, 2}));
}

TEST(Linkage, FirstPairInScanOrderWinsATieAndTheMergedClusterTakesTheHigherSlot) {
  // d(0,1) = 1, d(0,2) = 1, d(1,2) = 2: (0,1) merges first into slot 1; its
  // distance to observation 2 is sqrt((1 + 4 - 1/2) / 2) = 1.5.
  std::vector<double> Z;
  linkage_centroid_naive({1.0, 1.0, 2.0}, 3, Z);
  // In the second row observation 2 joins cluster 3, the one that row 0 created, which makes a
  // cluster of 3 observations.
  EXPECT_EQ(Z, (std::vector<double>{0, 1, 1, 2, 2, 3, 1.5, 3}));
}

TEST(Linkage, NegativeCentroidUpdateGivesZero) {
  // Observations 0 and 1 coincide; the rounded update for observation 2 can
  // come out slightly negative and must give 0, not NaN.
  const double a = 0.1 + 0.2;
  std::vector<double> Z;
  linkage_centroid_naive({0.0, a, a}, 3, Z);
  ASSERT_EQ(Z.size(), 8u);
  // Z[6] is the distance in the second row: 4 values for the first row, then two ids.
  EXPECT_FALSE(std::isnan(Z[6]));
  EXPECT_GE(Z[6], 0.0);
  // Coincident observations: every update is exactly 0.
  linkage_centroid_naive({0.0, 0.0, 0.0}, 3, Z);
  EXPECT_EQ(Z, (std::vector<double>{0, 1, 0, 2, 2, 3, 0, 3}));
}

TEST(Linkage, FewerThanTwoObservationsGiveAnEmptyTree) {
  // Starts with an old value to show that the tree is cleared when there is nothing to merge.
  std::vector<double> Z = {1.0};
  linkage_centroid_naive({}, 1, Z);
  EXPECT_TRUE(Z.empty());
  linkage_centroid_naive({}, 0, Z);
  EXPECT_TRUE(Z.empty());
  linkage_centroid_naive({}, -5, Z);
  EXPECT_TRUE(Z.empty());
}

TEST(Linkage, RefusesNonFiniteOrMissingDistances) {
  std::vector<double> Z;
  for (double bad : {kNaN, kInf, -kInf}) {
    EXPECT_THROW(linkage_centroid_naive({1.0, bad, 2.0}, 3, Z), std::runtime_error) << bad;
  }
  // Three observations have three pairs, so two distances are too few.
  EXPECT_THROW(linkage_centroid_naive({1.0, 2.0}, 3, Z), std::runtime_error);
}

TEST(Linkage, OverflowingUpdatesFailInsteadOfLooping) {
  // Finite distances whose squares overflow: the update gives +inf or NaN
  // and nothing finite is left to merge.
  std::vector<double> Z;
  // Observations 1 and 2 merge first at distance 1. The update for observation 0 then squares
  // 1e300, which is beyond the range of a double, and the next search has no finite pair.
  EXPECT_THROW(linkage_centroid_naive({1e300, 1e300, 1.0}, 3, Z), std::runtime_error);
}

TEST(Linkage, InPlaceVariantGivesTheSameTree) {
  const auto& c = reference()["linkage"].back();
  std::vector<double> expected, actual;
  linkage_centroid_naive(doubles(c["dist"]), c["n"], expected);
  // A named copy, since the in-place variant works on the caller's own vector.
  std::vector<double> dist = doubles(c["dist"]);
  linkage_centroid_in_place(dist, c["n"], actual);
  EXPECT_EQ(actual, expected);
}

TEST(Fcluster, MatchesScipyOnScipysTrees) {
  for (const auto& c : reference()["fcluster"]) {
    std::vector<int32_t> labels;
    // The tree comes from the reference data and not from the linkage here, so a failure points at
    // the cutting alone.
    fcluster_distance(doubles(c["Z"]), c["n"], c["t"], labels);
    EXPECT_EQ(labels, ints(c["labels"])) << "n=" << c["n"] << " t=" << c["t"];
  }
}

TEST(Fcluster, ThresholdIsInclusive) {
  const std::vector<double> Z = {0, 1, 3, 2};
  std::vector<int32_t> labels;
  fcluster_distance(Z, 2, 3.0, labels);
  EXPECT_EQ(labels, (std::vector<int32_t>{1, 1}));
  // The largest double below 3, so the merge at 3 is just out of reach and the two observations
  // stay apart. Labels count from 1.
  fcluster_distance(Z, 2, std::nextafter(3.0, 0.0), labels);
  EXPECT_EQ(labels, (std::vector<int32_t>{1, 2}));
}

TEST(Fcluster, NaNDistanceNeverLeadsACluster) {
  std::vector<int32_t> labels;
  // Comparisons with NaN are false, so a NaN never passes as being within the threshold, whether
  // it stands in the tree or is the threshold itself.
  fcluster_distance({0, 1, kNaN, 2}, 2, 10.0, labels);
  EXPECT_EQ(labels, (std::vector<int32_t>{1, 2}));
  fcluster_distance({0, 1, 1.0, 2}, 2, kNaN, labels);
  EXPECT_EQ(labels, (std::vector<int32_t>{1, 2}));
}

TEST(Fcluster, FewerThanTwoObservations) {
  // Old labels are replaced: a lone observation gets label 1, and no observations give no labels.
  std::vector<int32_t> labels = {7, 7};
  fcluster_distance({}, 1, 0.5, labels);
  EXPECT_EQ(labels, std::vector<int32_t>{1});
  fcluster_distance({}, 0, 0.5, labels);
  EXPECT_TRUE(labels.empty());
}

TEST(Fcluster, RefusesMalformedTrees) {
  std::vector<int32_t> labels;
  const std::vector<std::vector<double>> bad = {
      {0, 1, 1, 2},                // too short for three observations
      {0, 1, 1, 2, 2, 5, 2, 3},    // row 1 names itself
      {0, 1, 1, 2, 2, 3.5, 2, 3},  // not an integer id
      {0, -1, 1, 2, 2, 3, 2, 3},   // negative id
      {0, kNaN, 1, 2, 2, 3, 2, 3},
  };
  // Three observations need two rows, which is eight numbers, and a row may name only clusters
  // that exist by then: for row 1 those are ids 0 to 3.
  for (const auto& Z : bad) EXPECT_THROW(fcluster_distance(Z, 3, 1.0, labels), std::runtime_error);
}

TEST(RemapLabels, RanksAmongDistinctLabels) {
  struct Case {
    std::vector<int32_t> in, out;
  };
  // Each label becomes its place among the sorted distinct labels. For 3, 1, 3, 2 these are 1, 2,
  // 3, so the result is 2, 0, 2, 1; gaps and negative labels don't matter.
  const std::vector<Case> cases = {
      {{3, 1, 3, 2}, {2, 0, 2, 1}},
      {{}, {}},
      {{-5, 100, -5}, {0, 1, 0}},
      {{7}, {0}},
  };
  for (const auto& c : cases) {
    // Longer than every input, so the output must also shrink to the input's length.
    std::vector<int32_t> out = {9, 9, 9, 9, 9};
    remap_labels_contiguous(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
