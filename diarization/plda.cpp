/*
 * Turns raw PLDA parameter arrays into a model and projects embeddings with it. Loading rebuilds
 * two matrices from the transform and its variances, solves their generalized eigenproblem and
 * stores the eigenvectors as rows, largest eigenvalue first. Applying the model runs the x-vector
 * transform and then the PLDA projection, both of which only read the loaded members, so
 * load_from_arrays has to come first.
 */
#include "diarization/plda.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "diarization/embedded-plda.h"

namespace diarization {
namespace plda_vbx {

namespace {

constexpr int32_t kBuiltinDim = 128;
constexpr double kNormFloor = 1e-12;

[[noreturn]] void setup_failed() { throw std::runtime_error("generalized eigen decomposition failed in vbx_setup"); }

// Element sum and Frobenius norm of a row-major n x n array, summed in
// storage order.
void sum_and_norm(const double* values, size_t count, double& sum, double& norm) {
  double s = 0.0, q = 0.0;
  for (size_t i = 0; i < count; ++i) {
    s += values[i];
    q += values[i] * values[i];
  }
  sum = s;
  norm = std::sqrt(q);
}

// Divides every row whose Euclidean norm exceeds 1e-12 by that norm.
void normalize_rows(Eigen::MatrixXd& M) {
  const Eigen::VectorXd norms = M.rowwise().norm();
  for (Eigen::Index i = 0; i < M.rows(); ++i) {
    // A row at or below the floor stays as it is, which avoids a division by zero for an embedding
    // equal to the mean.
    if (norms[i] > kNormFloor) M.row(i) /= norms[i];
  }
}

// Inverse by LU with partial pivoting; a numerically singular matrix fails
// the setup instead of filling the model with infinities.
Eigen::MatrixXd checked_inverse(const Eigen::MatrixXd& A) {
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(A);
  const double rcond = lu.rcond();
  // Written as a negated comparison so that a NaN estimate fails as well.
  if (!(rcond > std::numeric_limits<double>::epsilon())) setup_failed();
  Eigen::MatrixXd inverse = lu.inverse();
  if (!inverse.allFinite()) setup_failed();
  return inverse;
}

}  // namespace

void align_eigen_evecs_to_scipy_wccn_row0_for_builtin_plda(const RowMatrixXd& T, Eigen::MatrixXd& E) {
  if (E.rows() != kBuiltinDim || E.cols() != kBuiltinDim) return;
  // Computed once, on the first call with a 128 x 128 matrix, and reused after that.
  static const struct Reference {
    double sum, norm;
    Reference() {
      sum_and_norm(embedded_builtin::plda_tr, static_cast<size_t>(kBuiltinDim) * kBuiltinDim, sum, norm);
    }
  } builtin;
  double sum, norm;
  sum_and_norm(T.data(), static_cast<size_t>(T.size()), sum, norm);
  // The negated tests also return early when a sum or norm is NaN.
  if (!(std::abs(sum - builtin.sum) <= 1e-6) || !(std::abs(norm - builtin.norm) <= 1e-6)) return;
  for (Eigen::Index i = 0; i < kBuiltinDim; ++i) {
    // An eigenvector is defined only up to its sign, so flipping a column keeps both the equation
    // and its scaling. A zero product leaves the column alone.
    if (E(0, i) * kBuiltinSciPyWccnRow0[i] < 0.0) E.col(i) = -E.col(i);
  }
}

void PldaModel::load_from_arrays(const double* xvec_mean1, int32_t n_mean1, const float* xvec_mean2,
                                 int32_t n_mean2, const float* xvec_lda, int32_t lda_rows, int32_t lda_cols,
                                 const double* plda_mu, int32_t n_mu, const double* plda_tr, int32_t n,
                                 const double* plda_psi, int32_t n_psi, int32_t lda_dim_arg) {
  // Checked before any pointer is read, because the counts are the only bounds the arrays have.
  if (n < 1 || lda_rows < 1 || lda_cols < 1 || n_mean1 != lda_rows || n_mean2 != lda_cols || n_mu != n ||
      n_psi != n) {
    throw std::runtime_error("PLDA parameter sizes do not fit together");
  }
  lda_dim = lda_dim_arg;
  mean1.assign(xvec_mean1, xvec_mean1 + n_mean1);
  mean2.assign(xvec_mean2, xvec_mean2 + n_mean2);
  lda = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(xvec_lda, lda_rows,
                                                                                               lda_cols)
            .cast<double>();
  mu.assign(plda_mu, plda_mu + n_mu);

  const RowMatrixXd T = Eigen::Map<const RowMatrixXd>(plda_tr, n, n);
  // With an invertible T, W is T^-1 T^-T and B below is T^-1 diag(psi) T^-T, psi floored at 1e-12.
  // The eigenvalues of the pair are therefore the floored plda_psi values, up to rounding.
  const Eigen::MatrixXd W = checked_inverse(T.transpose() * T);
  Eigen::MatrixXd M = T.transpose();
  for (int32_t j = 0; j < n; ++j) M.col(j) /= std::max(plda_psi[j], 1e-12);
  const Eigen::MatrixXd B = checked_inverse(M * T);

  // B v = lambda W v, with v^T W v = 1: Cholesky of W, then a symmetric
  // eigen-decomposition. The solver does not report a failed Cholesky
  // factorisation itself, so W is checked first.
  if (Eigen::LLT<Eigen::MatrixXd>(W).info() != Eigen::Success) setup_failed();
  const Eigen::GeneralizedSelfAdjointEigenSolver<Eigen::MatrixXd> solver(B, W,
                                                                         Eigen::ComputeEigenvectors | Eigen::Ax_lBx);
  if (solver.info() != Eigen::Success) setup_failed();
  const Eigen::VectorXd& lambda = solver.eigenvalues();  // ascending
  Eigen::MatrixXd E = solver.eigenvectors();
  if (!lambda.allFinite() || !E.allFinite()) setup_failed();
  align_eigen_evecs_to_scipy_wccn_row0_for_builtin_plda(T, E);

  // A negative lda_dim keeps nothing and one above n keeps n. Eigenvalues 1, 2, 5 with lda_dim 2
  // give psi 5, 2.
  const int32_t kept = std::max(0, std::min(lda_dim, n));
  psi.resize(kept);
  for (int32_t k = 0; k < kept; ++k) psi[k] = lambda[n - 1 - k];
  tr.resize(n, n);
  // Row u is paired with psi[u], so both must be reversed in the same way. All n rows are stored;
  // plda_tf picks how many to use.
  for (int32_t u = 0; u < n; ++u) tr.row(u) = E.col(n - 1 - u).transpose();
}

Eigen::MatrixXd PldaModel::xvec_tf(const Eigen::MatrixXd& X) const {
  if (X.cols() != static_cast<Eigen::Index>(mean1.size())) {
    throw std::runtime_error("embedding dimension mismatch for xvec_tf");
  }
  const Eigen::Map<const Eigen::RowVectorXd> m1(mean1.data(), static_cast<Eigen::Index>(mean1.size()));
  const Eigen::Map<const Eigen::RowVectorXd> m2(mean2.data(), static_cast<Eigen::Index>(mean2.size()));
  Eigen::MatrixXd Y = X.rowwise() - m1;
  normalize_rows(Y);
  // Unit rows are scaled to length sqrt(dimension), which makes the mean square of their entries
  // 1. The same is done with the LDA dimension after the projection.
  Y *= std::sqrt(static_cast<double>(lda.rows()));
  Eigen::MatrixXd Z = Y * lda;
  Z.rowwise() -= m2;
  normalize_rows(Z);
  Z *= std::sqrt(static_cast<double>(lda.cols()));
  return Z;
}

Eigen::MatrixXd PldaModel::plda_tf(const Eigen::MatrixXd& X, int32_t dims) const {
  if (X.cols() != static_cast<Eigen::Index>(mu.size())) {
    throw std::runtime_error("PLDA feature dimension mismatch for plda_tf");
  }
  const Eigen::Map<const Eigen::RowVectorXd> m(mu.data(), static_cast<Eigen::Index>(mu.size()));
  // Clamped to 0..n, so topRows stays within tr for any dims.
  const Eigen::Index kept = std::min<Eigen::Index>(std::max(dims, 0), tr.rows());
  // Only the kept directions are projected.
  return (X.rowwise() - m) * tr.topRows(kept).transpose();
}

Eigen::MatrixXd PldaModel::operator()(const Eigen::MatrixXd& X) const { return plda_tf(xvec_tf(X), lda_dim); }

}  // namespace plda_vbx
}  // namespace diarization
