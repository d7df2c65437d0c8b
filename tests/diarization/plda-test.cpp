/*
 * Tests the setup and the two projections of PldaModel against reference values, with the built-in
 * parameters and with a smaller model from the reference file. After loading, xvec_tf turns
 * embeddings into normalised vectors, plda_tf projects those, and the call operator chains both.
 * Eigenvectors are defined only up to sign, so the built-in results are compared directly once
 * setup has aligned them, while the small model's signs are matched in the test. The rest covers
 * rejected sizes, failed decompositions and the alignment function alone.
 */
#include "diarization/plda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "diarization/embedded-plda.h"
#include "tests/diarization/reference-data.h"

namespace {

namespace builtin = diarization::embedded_builtin;
using diarization::plda_vbx::align_eigen_evecs_to_scipy_wccn_row0_for_builtin_plda;
using diarization::plda_vbx::kBuiltinSciPyWccnRow0;
using diarization::plda_vbx::PldaModel;
using diarization::plda_vbx::RowMatrixXd;
using diartest::all_near;
using diartest::doubles;
using diartest::floats;
using diartest::matrix;
using diartest::reference;

PldaModel builtin_model(int32_t lda_dim = 128) {
  PldaModel model;
  model.load_from_arrays(builtin::xvec_mean1, 256, builtin::xvec_mean2, 128, builtin::xvec_lda, 256, 128,
                         builtin::plda_mu, 128, builtin::plda_tr, 128, builtin::plda_psi, 128, lda_dim);
  return model;
}

// The small model of the reference file (not the built-in transform).
struct SmallModel {
  std::vector<double> mean1, mu, tr, psi;
  std::vector<float> mean2, lda;
  int32_t n, rows;

  // n is the length of the second mean, mu and psi and the side of the square tr; rows is the
  // embedding width, so lda is rows x n.
  SmallModel() {
    const auto& c = reference()["plda"]["other"];
    n = c["n"];
    rows = c["rows"];
    mean1 = doubles(c["mean1"]);
    mean2 = floats(c["mean2"]);
    lda = floats(c["lda"]);
    mu = doubles(c["mu"]);
    tr = doubles(c["tr_in"]);
    psi = doubles(c["psi_in"]);
  }
  void load(PldaModel& model, int32_t lda_dim) const {
    model.load_from_arrays(mean1.data(), rows, mean2.data(), n, lda.data(), rows, n, mu.data(), n, tr.data(), n,
                           psi.data(), n, lda_dim);
  }
};

// Loads the small model with tr and psi replaced and returns the exception text, so tests can
// compare messages. The vectors go in as raw pointers and must hold n * n and n values. An
// exception other than std::runtime_error is not caught and fails the calling test.
std::string setup_error(const std::vector<double>& tr, const std::vector<double>& psi) {
  const SmallModel small;
  PldaModel model;
  try {
    model.load_from_arrays(small.mean1.data(), small.rows, small.mean2.data(), small.n, small.lda.data(), small.rows,
                           small.n, small.mu.data(), small.n, tr.data(), small.n, psi.data(), small.n, small.n);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Plda, NewModelIsEmptyWith128Dimensions) {
  const PldaModel model;
  EXPECT_EQ(model.lda_dim, 128);
  EXPECT_TRUE(model.mean1.empty());
  EXPECT_TRUE(model.psi.empty());
  EXPECT_EQ(model.tr.size(), 0);
}

TEST(Plda, BuiltinSetupMatchesTheReference) {
  const PldaModel model = builtin_model();
  const auto& ref = reference()["plda"]["builtin"];
  EXPECT_EQ(model.lda_dim, 128);
  EXPECT_EQ(model.mean1.size(), 256u);
  EXPECT_EQ(model.mean2.size(), 128u);
  EXPECT_EQ(model.lda.rows(), 256);
  EXPECT_EQ(model.lda.cols(), 128);
  EXPECT_EQ(model.lda(3, 5), static_cast<double>(builtin::xvec_lda[3 * 128 + 5]));  // row-major, widened
  EXPECT_TRUE(all_near(model.psi, doubles(ref["psi"])));
  // Strictly falling values fix the order of the directions, which the row-by-row comparison of tr
  // below needs.
  for (size_t k = 1; k < model.psi.size(); ++k) EXPECT_GT(model.psi[k - 1], model.psi[k]);
  // With the signs aligned, the projection itself matches, not just up to sign.
  EXPECT_TRUE(all_near(model.tr, matrix(ref["tr"], 128, 128)));
}

TEST(Plda, BuiltinTransformsMatchTheReference) {
  const PldaModel model = builtin_model();
  const auto& ref = reference()["plda"]["builtin"];
  const Eigen::Index N = static_cast<Eigen::Index>(ref["X"].size() / 256);
  const Eigen::MatrixXd X = matrix(ref["X"], N, 256);
  const Eigen::MatrixXd xvec = model.xvec_tf(X);
  EXPECT_TRUE(all_near(xvec, matrix(ref["xvec"], N, 128)));
  EXPECT_TRUE(all_near(model(X), matrix(ref["fea"], N, 128)));
  EXPECT_TRUE(all_near(model.plda_tf(xvec, 128), matrix(ref["fea"], N, 128)));
}

TEST(Plda, RowEqualToTheMeanBecomesTheNormalisedNegativeSecondMean) {
  const PldaModel model = builtin_model();
  Eigen::MatrixXd X(1, 256);
  // Subtracting the first mean leaves zero, which the LDA matrix maps to zero; subtracting the
  // second mean then leaves its negative, scaled to length sqrt(128), about 11.3.
  for (int d = 0; d < 256; ++d) X(0, d) = builtin::xvec_mean1[d];
  const Eigen::MatrixXd Z = model.xvec_tf(X);
  Eigen::RowVectorXd expected(128);
  for (int d = 0; d < 128; ++d) expected[d] = -static_cast<double>(builtin::xvec_mean2[d]);
  expected *= std::sqrt(128.0) / expected.norm();
  EXPECT_TRUE(all_near(Eigen::MatrixXd(Z), Eigen::MatrixXd(expected)));
}

TEST(Plda, OtherTransformMatchesUpToTheSignOfEachDirection) {
  const SmallModel small;
  const auto& ref = reference()["plda"]["other"];
  const int32_t lda_dim = ref["lda_dim"];
  PldaModel model;
  small.load(model, lda_dim);
  EXPECT_EQ(model.lda_dim, lda_dim);
  EXPECT_TRUE(all_near(model.psi, doubles(ref["psi"])));
  ASSERT_EQ(model.tr.rows(), small.n);  // tr is not cut to lda_dim
  ASSERT_EQ(model.tr.cols(), small.n);

  Eigen::MatrixXd tr = model.tr;
  const Eigen::MatrixXd expected_tr = matrix(ref["tr"], small.n, small.n);
  std::vector<double> sign(small.n);
  for (int u = 0; u < small.n; ++u) {
    // A negative dot product means the solver returned this direction reversed. The sign is kept
    // because output column u is the projection on row u of tr and reverses with it, so fea needs
    // the same correction below.
    sign[u] = tr.row(u).dot(expected_tr.row(u)) < 0 ? -1.0 : 1.0;
    tr.row(u) *= sign[u];
  }
  EXPECT_TRUE(all_near(tr, expected_tr));

  const Eigen::Index N = static_cast<Eigen::Index>(ref["X"].size()) / small.rows;
  const Eigen::MatrixXd X = matrix(ref["X"], N, small.rows);
  EXPECT_TRUE(all_near(model.xvec_tf(X), matrix(ref["xvec"], N, small.n)));
  Eigen::MatrixXd fea = model(X);
  ASSERT_EQ(fea.cols(), lda_dim);
  for (int u = 0; u < lda_dim; ++u) fea.col(u) *= sign[u];
  EXPECT_TRUE(all_near(fea, matrix(ref["fea"], N, lda_dim)));
}

TEST(Plda, LdaDimensionAboveTheTransformSizeKeepsEverything) {
  const SmallModel small;
  PldaModel model;
  // 50 is larger than n, so the request is capped at the n available directions rather than
  // rejected.
  small.load(model, 50);
  EXPECT_EQ(model.psi.size(), static_cast<size_t>(small.n));
  const Eigen::MatrixXd X = Eigen::MatrixXd::Random(3, small.n);
  EXPECT_EQ(model.plda_tf(X, 50).cols(), small.n);
  EXPECT_EQ(model.plda_tf(X, 2).cols(), 2);
  // The member lda_dim only matters through the call operator.
  EXPECT_EQ(model.plda_tf(X, 2), model.plda_tf(X, 50).leftCols(2));
}

TEST(Plda, WrongEmbeddingWidthFails) {
  const PldaModel model = builtin_model();
  for (Eigen::Index cols : {0, 255, 257}) {
    try {
      model.xvec_tf(Eigen::MatrixXd::Zero(2, cols));
      FAIL() << "no exception for " << cols << " columns";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "embedding dimension mismatch for xvec_tf");
    }
    EXPECT_THROW(model(Eigen::MatrixXd::Zero(2, cols)), std::runtime_error);
  }
  // The second projection checks its own input: it takes the 128 values that xvec_tf produces, so
  // 127 columns fail.
  EXPECT_THROW(model.plda_tf(Eigen::MatrixXd::Zero(2, 127), 128), std::runtime_error);
}

TEST(Plda, TransformThatCannotBeInvertedOrDecomposedFails) {
  const SmallModel small;
  const int n = small.n;
  const std::string message = "generalized eigen decomposition failed in vbx_setup";

  std::vector<double> singular = small.tr;  // last row repeats the first
  // Two equal rows make tr singular, so it has no inverse.
  for (int c = 0; c < n; ++c) singular[(n - 1) * n + c] = singular[c];
  EXPECT_EQ(setup_error(singular, small.psi), message);
  EXPECT_EQ(setup_error(std::vector<double>(n * n, 0.0), small.psi), message);

  std::vector<double> with_nan = small.tr;
  with_nan[4] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(setup_error(with_nan, small.psi), message);
  std::vector<double> with_inf = small.tr;
  with_inf[4] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(setup_error(with_inf, small.psi), message);

  // Non-positive variances are floored at 1e-12, which still decomposes.
  std::vector<double> psi = small.psi;
  psi[2] = -1.0;
  EXPECT_EQ(setup_error(small.tr, psi), "(no error)");
}

TEST(Plda, MismatchedParameterSizesFail) {
  const SmallModel small;
  PldaModel model;
  const int n = small.n, r = small.rows;
  // Passes each size separately while the data stay those of the small model, so a call can break
  // one agreement at a time. Sizes are only ever lowered, so the pointers still cover what is
  // read.
  const auto load = [&](int n_mean1, int n_mean2, int rows, int cols, int n_mu, int size, int n_psi) {
    model.load_from_arrays(small.mean1.data(), n_mean1, small.mean2.data(), n_mean2, small.lda.data(), rows, cols,
                           small.mu.data(), n_mu, small.tr.data(), size, small.psi.data(), n_psi, n);
  };
  EXPECT_NO_THROW(load(r, n, r, n, n, n, n));
  EXPECT_THROW(load(r - 1, n, r, n, n, n, n), std::runtime_error);
  EXPECT_THROW(load(r, n - 1, r, n, n, n, n), std::runtime_error);
  EXPECT_THROW(load(r, n, r, n, n - 1, n, n), std::runtime_error);
  EXPECT_THROW(load(r, n, r, n, n, n, n - 1), std::runtime_error);
  // Both row counts are 0 and agree with each other, but an empty model is rejected too.
  EXPECT_THROW(load(0, n, 0, n, n, n, n), std::runtime_error);
}

// Eigenvector alignment, seen directly on a matrix whose first row is known.
class Alignment : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so changes made to E do not carry over.
  RowMatrixXd builtin_tr = Eigen::Map<const RowMatrixXd>(builtin::plda_tr, 128, 128);
  Eigen::MatrixXd E = Eigen::MatrixXd::Ones(128, 128);  // first row all +1
  std::vector<int> negative_reference;                 // columns whose reference sign is negative

  void SetUp() override {
    for (int i = 0; i < 128; ++i) {
      if (kBuiltinSciPyWccnRow0[i] < 0) negative_reference.push_back(i);
    }
    ASSERT_FALSE(negative_reference.empty());
  }
};

// A column is flipped when its first entry times the reference value is negative. With a first row
// of ones the product has the sign of the reference, so a reference of -0.2 would flip its column
// and 0.2 would keep it.
TEST_F(Alignment, BuiltinTransformFlipsColumnsWhoseFirstEntryDisagrees) {
  E(0, negative_reference[0]) = 0.0;  // a product of 0 leaves its column alone
  align_eigen_evecs_to_scipy_wccn_row0_for_builtin_plda(builtin_tr, E);
  for (int i = 0; i < 128; ++i) {
    const bool flipped = kBuiltinSciPyWccnRow0[i] < 0 && i != negative_reference[0];
    // Row 5 is read to show that the flip reaches beyond the first entry of the column.
    EXPECT_EQ(E(5, i), flipped ? -1.0 : 1.0) << "column " << i;
  }
}

TEST_F(Alignment, OtherTransformsAndSizesKeepTheSolversSigns) {
  const Eigen::MatrixXd original = E;
  RowMatrixXd shifted = builtin_tr;
  // The built-in transform is recognised by its sum and norm within a tolerance, so a shift of
  // 2e-6 in one entry is enough for it to count as another transform, and E stays as it was.
  shifted(7, 9) += 2e-6;  // sum off by more than 1e-6
  align_eigen_evecs_to_scipy_wccn_row0_for_builtin_plda(shifted, E);
  EXPECT_EQ(E, original);

  RowMatrixXd swapped = builtin_tr;  // same sum and norm: still the built-in transform
  // Swapping two entries changes neither total, so the matrix still passes as built-in and columns
  // of E are flipped.
  std::swap(swapped(0, 0), swapped(0, 1));
  align_eigen_evecs_to_scipy_wccn_row0_for_builtin_plda(swapped, E);
  EXPECT_NE(E, original);

  // The transform is the built-in one here, but a 127 x 127 matrix does not fit the 128 reference
  // signs and is left alone.
  Eigen::MatrixXd small = Eigen::MatrixXd::Ones(127, 127);
  align_eigen_evecs_to_scipy_wccn_row0_for_builtin_plda(builtin_tr, small);
  EXPECT_EQ(small, Eigen::MatrixXd::Ones(127, 127));
}

}  // namespace
