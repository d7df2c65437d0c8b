/*
 * Alternates two updates until the ELBO settles or the limit is reached: per-cluster statistics
 * from the current gamma, then a new gamma and pi from the scores those give. Both outputs double
 * as the loop's working state, so each pass depends on what the last one left. softmax_rows only
 * shapes the starting gamma; the loop normalises its own rows because the ELBO also needs their
 * log-sums.
 */
#include "diarization/vbx.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace diarization {
namespace plda_vbx {

namespace {

constexpr double kLog2Pi = 1.8378770664093453;

}  // namespace

void softmax_rows(const Eigen::MatrixXd& X, Eigen::MatrixXd& out) {
  out.resize(X.rows(), X.cols());
  if (X.cols() == 0) return;
  for (Eigen::Index i = 0; i < X.rows(); ++i) {
    // Shifting by the row maximum makes the largest exponent 0, so exp cannot overflow.
    double m = X(i, 0);
    for (Eigen::Index j = 1; j < X.cols(); ++j) {
      if (X(i, j) > m) m = X(i, j);
    }
    double s = 0.0;
    for (Eigen::Index j = 0; j < X.cols(); ++j) {
      out(i, j) = std::exp(X(i, j) - m);
      s += out(i, j);
    }
    out.row(i) /= std::max(s, 1e-300);
  }
}

void cluster_vbx(const std::vector<int32_t>& ahc_init, const Eigen::MatrixXd& fea, const Eigen::VectorXd& Phi,
                 double Fa, double Fb, int32_t max_iters, double init_smoothing, Eigen::MatrixXd& gamma,
                 Eigen::VectorXd& pi, double epsilon, std::vector<Eigen::MatrixXd>* gamma_history,
                 std::vector<Eigen::VectorXd>* pi_history, int32_t* iterations, double* last_elbo_delta) {
  const Eigen::Index N = fea.rows(), D = fea.cols();
  if (Phi.size() != D) throw std::runtime_error("Phi dimension mismatch");
  if (static_cast<Eigen::Index>(ahc_init.size()) != N) throw std::runtime_error("ahc_init length mismatch");
  int32_t largest = 0;
  for (int32_t label : ahc_init) {
    if (label < 0) throw std::runtime_error("ahc_init holds a negative label");
    largest = std::max(largest, label);
  }
  // Gaps in the labels still get a column: {0, 2} gives K = 3. Labels index columns of Q, hence
  // the check for negative ones.
  const Eigen::Index K = static_cast<Eigen::Index>(largest) + 1;

  Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(N, K);
  for (Eigen::Index i = 0; i < N; ++i) Q(i, ahc_init[i]) = 1.0;
  // With K = 2 and smoothing 7, a row starts at about 0.9991 for its own cluster and 0.0009 for
  // the other.
  if (init_smoothing >= 0.0) {
    softmax_rows(init_smoothing * Q, gamma);
  } else {
    gamma = std::move(Q);
  }
  pi = Eigen::VectorXd::Constant(K, 1.0 / static_cast<double>(K));

  // G_i = -0.5 (|fea_i|^2 + D ln 2 pi); rho = fea scaled by sqrt(Phi) per column.
  const Eigen::VectorXd G = -0.5 * (fea.rowwise().squaredNorm().array() + static_cast<double>(D) * kLog2Pi).matrix();
  const Eigen::MatrixXd rho = fea * Phi.cwiseSqrt().asDiagonal();
  const double ratio = Fa / Fb;

  Eigen::MatrixXd invL(K, D), alpha(K, D), x(N, K);
  Eigen::VectorXd c(K), L(N);
  double previous_elbo = 0.0, delta = 0.0;
  const int32_t limit = std::max(max_iters, 0);
  // Stands unless the loop breaks early; a limit of 0 returns the initial gamma and uniform pi.
  int32_t ran = limit;
  for (int32_t ii = 0; ii < limit; ++ii) {
    const Eigen::RowVectorXd Nk = gamma.colwise().sum();
    for (Eigen::Index k = 0; k < K; ++k) {
      // Posterior variance: 1 for an empty cluster, shrinking as mass arrives. Ratio 0.0875, Nk 10
      // and Phi 2 give 1 / 2.75, about 0.36.
      for (Eigen::Index d = 0; d < D; ++d) invL(k, d) = 1.0 / (1.0 + ratio * Nk[k] * Phi[d]);
    }
    alpha.noalias() = gamma.transpose() * rho;
    alpha = ratio * invL.cwiseProduct(alpha);
    for (Eigen::Index k = 0; k < K; ++k) {
      double sum = 0.0;
      for (Eigen::Index d = 0; d < D; ++d) sum += (invL(k, d) + alpha(k, d) * alpha(k, d)) * Phi[d];
      c[k] = 0.5 * sum;
    }
    x.noalias() = rho * alpha.transpose();
    for (Eigen::Index k = 0; k < K; ++k) {
      // The offset keeps the log finite when a prior falls to 0; it then bottoms out near -18.4.
      const double log_pi = std::log(pi[k] + 1e-8);
      for (Eigen::Index i = 0; i < N; ++i) x(i, k) = Fa * (x(i, k) - c[k] + G[i]) + log_pi;
    }
    for (Eigen::Index i = 0; i < N; ++i) {
      double m = x(i, 0);
      for (Eigen::Index k = 1; k < K; ++k) m = std::max(m, x(i, k));
      double s = 0.0;
      for (Eigen::Index k = 0; k < K; ++k) s += std::exp(x(i, k) - m);
      // Log-sum-exp of the row: it normalises gamma below and is the row's share of the ELBO.
      L[i] = m + std::log(std::max(s, 1e-300));
      for (Eigen::Index k = 0; k < K; ++k) gamma(i, k) = std::exp(x(i, k) - L[i]);
    }
    pi = gamma.colwise().sum().transpose();
    pi /= pi.sum();
    if (gamma_history) gamma_history->push_back(gamma);
    if (pi_history) pi_history->push_back(pi);

    double prior = 0.0;
    for (Eigen::Index k = 0; k < K; ++k) {
      for (Eigen::Index d = 0; d < D; ++d) {
        // Each term is 0 at invL = 1 and alpha = 0, so an empty cluster adds no penalty.
        prior += std::log(invL(k, d)) - invL(k, d) - alpha(k, d) * alpha(k, d) + 1.0;
      }
    }
    const double elbo = L.sum() + 0.5 * Fb * prior;
    if (ii > 0) delta = elbo - previous_elbo;
    previous_elbo = elbo;
    // The first pass has no earlier ELBO to compare with. A falling ELBO also stops the loop, and
    // that pass's gamma and pi are kept.
    if (epsilon >= 0.0 && ii > 0 && delta < epsilon) {
      ran = ii + 1;
      break;
    }
  }
  if (iterations) *iterations = ran;
  if (last_elbo_delta) *last_elbo_delta = delta;
}

}  // namespace plda_vbx
}  // namespace diarization
