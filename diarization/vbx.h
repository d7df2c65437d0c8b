// VBx: variational Bayes refinement of a hard speaker clustering over PLDA
// features into per-embedding responsibilities and per-speaker priors.
#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace diarization {
namespace plda_vbx {

// out = row-wise softmax of X (max-shifted; the row sum is floored at 1e-300).
void softmax_rows(const Eigen::MatrixXd& X, Eigen::MatrixXd& out);

// Refines `ahc_init` (one cluster 0..K-1 per row of `fea`) with VBx.
//   fea: N x D PLDA features; Phi: the D between-class variances;
//   Fa, Fb: acoustic scaling and speaker regularisation; max_iters: iteration
//   limit; init_smoothing: sharpness of the initial responsibilities (a
//   negative value starts from the exact one-hot matrix);
//   epsilon: the loop stops after an iteration whose ELBO gain is below it
//   (never when negative).
// Outputs: gamma (N x K, rows sum to 1) and pi (K, sums to 1); when given, a
// copy of both after every iteration, the number of iterations run and the
// last ELBO change (0 when fewer than two iterations ran).
// Throws "Phi dimension mismatch" and "ahc_init length mismatch" on
// inconsistent sizes, and "ahc_init holds a negative label".
void cluster_vbx(const std::vector<int32_t>& ahc_init, const Eigen::MatrixXd& fea, const Eigen::VectorXd& Phi,
                 double Fa, double Fb, int32_t max_iters, double init_smoothing, Eigen::MatrixXd& gamma,
                 Eigen::VectorXd& pi, double epsilon = 1e-4, std::vector<Eigen::MatrixXd>* gamma_history = nullptr,
                 std::vector<Eigen::VectorXd>* pi_history = nullptr, int32_t* iterations = nullptr,
                 double* last_elbo_delta = nullptr);

}  // namespace plda_vbx
}  // namespace diarization
