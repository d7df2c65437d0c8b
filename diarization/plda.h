// PLDA front end of the speaker clustering: raw speaker embeddings become
// PLDA features in two stages, the x-vector transform (centring, length
// normalisation, LDA projection, second centring and normalisation) and the
// PLDA projection onto the directions of a generalized eigenproblem, the
// strongest between-speaker direction first.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace diarization {
namespace plda_vbx {

using RowMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

class PldaModel {
 public:
  // Number of PLDA dimensions kept: 128 until load_from_arrays sets it.
  int32_t lda_dim = 128;
  std::vector<double> mean1;  // embedding mean (length = rows of lda)
  std::vector<double> mean2;  // mean after the LDA projection (length = columns of lda)
  RowMatrixXd lda;            // LDA projection, embedding dim x LDA dim
  std::vector<double> mu;     // PLDA mean (n entries)
  Eigen::MatrixXd tr;         // n x n; row u is the eigenvector of the u-th largest eigenvalue
  std::vector<double> psi;    // the min(lda_dim, n) largest eigenvalues, descending

  // Fills the model from raw parameter arrays (row-major matrices). Throws
  // std::runtime_error "generalized eigen decomposition failed in vbx_setup"
  // when the transform cannot be inverted or the eigenproblem cannot be
  // solved, and when the sizes do not fit together (n_mean1 == lda_rows,
  // n_mean2 == lda_cols, n_mu == n_psi == n, all positive).
  void load_from_arrays(const double* xvec_mean1, int32_t n_mean1, const float* xvec_mean2, int32_t n_mean2,
                        const float* xvec_lda, int32_t lda_rows, int32_t lda_cols, const double* plda_mu,
                        int32_t n_mu, const double* plda_tr, int32_t n, const double* plda_psi, int32_t n_psi,
                        int32_t lda_dim);

  // X: one embedding per row (N x rows of lda) -> N x columns of lda. Throws
  // "embedding dimension mismatch for xvec_tf" on a wrong column count.
  Eigen::MatrixXd xvec_tf(const Eigen::MatrixXd& X) const;

  // X: N x n -> N x min(lda_dim, n): (X - mu) * tr^T, first lda_dim columns.
  Eigen::MatrixXd plda_tf(const Eigen::MatrixXd& X, int32_t lda_dim) const;

  // plda_tf(xvec_tf(X), lda_dim).
  Eigen::MatrixXd operator()(const Eigen::MatrixXd& X) const;
};

// Gives every eigenvector (column of E) the sign of the matching entry of
// kBuiltinSciPyWccnRow0 in its first component, but only when E is 128 x 128
// and T is the built-in transform (element sum and Frobenius norm within 1e-6
// of the built-in array's). Other transforms keep the solver's signs.
void align_eigen_evecs_to_scipy_wccn_row0_for_builtin_plda(const RowMatrixXd& T, Eigen::MatrixXd& E);

}  // namespace plda_vbx
}  // namespace diarization
