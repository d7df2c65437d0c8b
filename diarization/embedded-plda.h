// PLDA parameters compiled into the library, in the shapes the speaker
// embedding model needs (256-value embeddings, 128 PLDA dimensions). The
// definitions are generated at build time by scripts/gen-plda-tables.py; the
// bundled set is synthetic, and a trained set replaces the generated file
// without any other change.
#pragma once

namespace diarization {
namespace embedded_builtin {

extern const double xvec_mean1[256];    // embedding mean, subtracted first
extern const float xvec_mean2[128];     // mean subtracted after the LDA projection
extern const float xvec_lda[256 * 128];  // LDA projection, row-major (embedding dim x LDA dim)
extern const double plda_mu[128];       // PLDA mean
extern const double plda_tr[128 * 128];  // PLDA transform, row-major
extern const double plda_psi[128];      // PLDA between-class variances

}  // namespace embedded_builtin

namespace plda_vbx {

// First row of the eigenvector matrix of the built-in PLDA set as SciPy's
// generalized symmetric eigen-solver gives it (columns in ascending eigenvalue
// order). Only the signs are used: they fix the otherwise arbitrary sign of
// each eigenvector, so the built-in projection is the same on every platform.
extern const double kBuiltinSciPyWccnRow0[128];

}  // namespace plda_vbx
}  // namespace diarization
