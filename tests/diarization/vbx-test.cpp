/*
 * Checks the row softmax and the iterative clustering call against hand-derived values, stored
 * reference cases and the edges of their input. cluster_vbx starts from one label per feature row
 * and fills gamma, with a row per feature row and a column per cluster, and pi, with an entry per
 * cluster. Its trailing pointers report the history, the iteration count and the last change,
 * which is how the tests see where the loop stopped. The hand-made cases share one small
 * deterministic input, so their expected sizes follow from 9 rows and 3 columns.
 */
#include "diarization/vbx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/diarization/reference-data.h"

namespace {

using diarization::plda_vbx::cluster_vbx;
using diarization::plda_vbx::softmax_rows;
using diartest::all_near;
using diartest::doubles;
using diartest::matrix;
using diartest::reference;

// The sizes must agree: one label per row of fea and one Phi entry per column. cluster_vbx throws
// when either differs.
struct VbxInput {
  std::vector<int32_t> ahc_init;
  Eigen::MatrixXd fea;
  Eigen::VectorXd Phi;
};

// Labels cycle through 0 to K-1, so K=3 gives 0,1,2,0,1,2,... with three rows each. Adding the
// label to every feature moves the groups apart, while the sine keeps rows within a group from
// being equal.
VbxInput small_input(int K) {
  VbxInput in;
  const int N = 9, D = 3;
  in.fea.resize(N, D);
  for (int i = 0; i < N; ++i) {
    in.ahc_init.push_back(i % K);
    for (int d = 0; d < D; ++d) in.fea(i, d) = std::sin(1.0 + i * 0.7 + d * 1.3) + (i % K);
  }
  in.Phi = Eigen::Vector3d(4.0, 2.0, 0.5);
  return in;
}

TEST(SoftmaxRows, NormalisesEachRowStably) {
  Eigen::MatrixXd X(3, 3);
  // The first row would overflow a plain exp, since exp(1000) is infinite in a double, and the
  // division would then give NaN. The last row covers the other extreme.
  X << 1000.0, 1001.0, 999.0,  //
      0.0, 0.0, 0.0,           //
      -5.0, 2.0, -1e300;
  Eigen::MatrixXd out = Eigen::MatrixXd::Constant(7, 1, 9.0);  // resized and overwritten
  softmax_rows(X, out);
  ASSERT_EQ(out.rows(), 3);
  ASSERT_EQ(out.cols(), 3);
  EXPECT_TRUE(out.allFinite());
  // Softmax does not change when a constant is taken from a row, so 1000, 1001, 999 act as 0, 1,
  // -1 and the divisor is 1 + e + 1/e.
  const double e = std::exp(1.0), s = 1.0 + e + 1.0 / e;
  EXPECT_NEAR(out(0, 1), e / s, 1e-15);
  EXPECT_NEAR(out(0, 0), 1.0 / s, 1e-15);
  EXPECT_DOUBLE_EQ(out(1, 2), 1.0 / 3.0);
  // The exponent is so far below the row's maximum that exp underflows to exactly zero, hence the
  // exact comparison.
  EXPECT_EQ(out(2, 2), 0.0);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out.row(i).sum(), 1.0, 1e-15);
}

TEST(Vbx, MatchesTheReference) {
  for (const auto& c : reference()["vbx"]) {
    const Eigen::Index N = c["N"], D = c["D"], K = c["K"];
    const Eigen::MatrixXd fea = matrix(c["fea"], N, D);
    const std::vector<double> phi = doubles(c["Phi"]);
    const Eigen::VectorXd Phi = Eigen::Map<const Eigen::VectorXd>(phi.data(), D);
    Eigen::MatrixXd gamma;
    Eigen::VectorXd pi;
    std::vector<Eigen::MatrixXd> gammas;
    std::vector<Eigen::VectorXd> pis;
    // The -1 starting values cannot pass for results, so an output that is never written shows up
    // in the comparisons below.
    int32_t iterations = -1;
    double delta = -1.0;
    cluster_vbx(diartest::ints(c["ahc_init"]), fea, Phi, c["Fa"], c["Fb"], c["max_iters"], c["init_smoothing"],
                gamma, pi, c["epsilon"], &gammas, &pis, &iterations, &delta);
    SCOPED_TRACE("N=" + std::to_string(N) + " D=" + std::to_string(D) + " K=" + std::to_string(K));
    EXPECT_TRUE(all_near(gamma, matrix(c["gamma"], N, K)));
    EXPECT_TRUE(all_near(pi, matrix(c["pi"], K, 1)));
    EXPECT_EQ(iterations, c["iterations"].get<int32_t>());
    // The change of two large sums: compare absolutely.
    EXPECT_NEAR(delta, c["last_elbo_delta"].get<double>(), 1e-8);
    // These stop the test on a mismatch because back() and front() below are undefined on an empty
    // vector.
    ASSERT_EQ(gammas.size(), static_cast<size_t>(iterations));
    ASSERT_EQ(pis.size(), static_cast<size_t>(iterations));
    if (iterations > 0) {
      // The last history entry has to be the final result bit for bit, so no tolerance is used
      // here.
      EXPECT_EQ(gammas.back(), gamma);
      EXPECT_EQ(pis.back(), pi);
      EXPECT_TRUE(all_near(gammas.front(), matrix(c["history_first_gamma"], N, K)));
      EXPECT_TRUE(all_near(pis.front(), matrix(c["history_first_pi"], K, 1)));
    }
  }
}

TEST(Vbx, NoIterationLeavesTheSmoothedStart) {
  const VbxInput in = small_input(3);
  Eigen::MatrixXd gamma;
  Eigen::VectorXd pi;
  int32_t iterations = -1;
  double delta = -1.0;
  cluster_vbx(in.ahc_init, in.fea, in.Phi, 0.07, 0.8, 0, 7.0, gamma, pi, 1e-4, nullptr, nullptr, &iterations, &delta);
  EXPECT_EQ(iterations, 0);
  EXPECT_EQ(delta, 0.0);
  // Smoothing 7 gives a row's own label the score 7 and the other two 0 before the softmax: e7 /
  // (e7 + 2) is about 0.998 and 1 / (e7 + 2) about 0.0009.
  const double e7 = std::exp(7.0);
  for (int i = 0; i < gamma.rows(); ++i) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(gamma(i, k), k == in.ahc_init[i] ? e7 / (e7 + 2) : 1 / (e7 + 2), 1e-15);
    }
  }
  EXPECT_TRUE(pi.isApprox(Eigen::Vector3d::Constant(1.0 / 3.0)));

  // Negative smoothing: the exact one-hot start; negative iteration limits run nothing.
  cluster_vbx(in.ahc_init, in.fea, in.Phi, 0.07, 0.8, -4, -1.0, gamma, pi, 1e-4, nullptr, nullptr, &iterations);
  EXPECT_EQ(iterations, 0);
  for (int i = 0; i < gamma.rows(); ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(gamma(i, k), k == in.ahc_init[i] ? 1.0 : 0.0);
  }
}

TEST(Vbx, OneClusterTakesEverything) {
  const VbxInput in = small_input(1);
  Eigen::MatrixXd gamma;
  Eigen::VectorXd pi;
  cluster_vbx(in.ahc_init, in.fea, in.Phi, 0.07, 0.8, 5, 7.0, gamma, pi);
  // With a single column, normalising a row gives 1 whatever its score, so five iterations must
  // leave exact ones.
  EXPECT_EQ(gamma, Eigen::MatrixXd::Ones(9, 1));
  EXPECT_EQ(pi, Eigen::VectorXd::Ones(1));
}

TEST(Vbx, StoppingRule) {
  const VbxInput in = small_input(3);
  Eigen::MatrixXd gamma;
  Eigen::VectorXd pi;
  int32_t iterations = 0;
  double delta = 0.0;
  // Any change below a huge epsilon ends the loop after the second iteration.
  cluster_vbx(in.ahc_init, in.fea, in.Phi, 0.07, 0.8, 20, 7.0, gamma, pi, 1e300, nullptr, nullptr, &iterations,
              &delta);
  // The first iteration has no earlier value to compare with, so the second is the first that can
  // meet the rule, far below the limit of 20.
  EXPECT_EQ(iterations, 2);
  EXPECT_NE(delta, 0.0);
  // A negative epsilon never stops early.
  cluster_vbx(in.ahc_init, in.fea, in.Phi, 0.07, 0.8, 13, 7.0, gamma, pi, -1.0, nullptr, nullptr, &iterations);
  EXPECT_EQ(iterations, 13);
  // One iteration has no change to report.
  cluster_vbx(in.ahc_init, in.fea, in.Phi, 0.07, 0.8, 1, 7.0, gamma, pi, 1e300, nullptr, nullptr, &iterations,
              &delta);
  EXPECT_EQ(iterations, 1);
  EXPECT_EQ(delta, 0.0);
}

TEST(Vbx, InconsistentInputsFail) {
  const VbxInput in = small_input(3);
  Eigen::MatrixXd gamma;
  Eigen::VectorXd pi;
  // Returns the text of the exception, or a marker that matches no expected message, so a call
  // that wrongly succeeds fails with a readable difference. Exceptions of other types pass through
  // and fail the test.
  const auto message = [&](const std::vector<int32_t>& ahc, const Eigen::VectorXd& Phi) -> std::string {
    try {
      cluster_vbx(ahc, in.fea, Phi, 0.07, 0.8, 3, 7.0, gamma, pi);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(message(in.ahc_init, Eigen::VectorXd::Ones(2)), "Phi dimension mismatch");
  EXPECT_EQ(message(std::vector<int32_t>(8, 0), in.Phi), "ahc_init length mismatch");
  // Only one label changes and the length stays 9, so the length check passes and the sign check
  // is the one reached.
  std::vector<int32_t> negative = in.ahc_init;
  negative[4] = -1;
  EXPECT_EQ(message(negative, in.Phi), "ahc_init holds a negative label");
}

TEST(Vbx, EmptyInputGivesOneEmptyCluster) {
  Eigen::MatrixXd gamma;
  Eigen::VectorXd pi;
  // The matrix has no rows but keeps its 4 columns, which lets it agree with the 4 entries of Phi.
  cluster_vbx({}, Eigen::MatrixXd(0, 4), Eigen::VectorXd::Ones(4), 0.07, 0.8, 3, 7.0, gamma, pi);
  EXPECT_EQ(gamma.rows(), 0);
  EXPECT_EQ(gamma.cols(), 1);
  EXPECT_EQ(pi.size(), 1);
}

}  // namespace
