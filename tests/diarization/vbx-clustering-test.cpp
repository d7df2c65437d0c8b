/*
 * Checks the clustering that turns speaker embeddings and frame activity into hard int8_t labels,
 * against stored reference cases and against small problems whose answer is known by construction.
 * Problem holds one input, loaded from JSON or built from zeros and filled through speak() and
 * embedding(); cluster() returns its labels and error_of() its failure text. Both use the shared
 * built-in model, and a test that needs another one alters a copy. The parity tests create
 * ParityEnv first, then capture stderr around the clustering call and match what it printed. The
 * last test drives the training filter on its own.
 */
#include "diarization/vbx-clustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "diarization/embedded-plda.h"
#include "diarization/parity.h"
#include "tests/diarization/parity-env.h"
#include "tests/diarization/reference-data.h"

namespace {

namespace builtin = diarization::embedded_builtin;
using diarization::clustering_vbx::vbx_clustering_hard;
using diarization::clustering_vbx::VbxClusteringParams;
using diarization::filter_train::filter_embeddings_train;
using diarization::plda_vbx::PldaModel;
using diartest::ParityEnv;

const PldaModel& builtin_plda_model() {
  // The static is filled by the lambda on the first call and shared by later ones, so the arrays
  // are loaded once per process. It is const because a change made in one test would reach the
  // others.
  static const PldaModel model = [] {
    PldaModel m;
    m.load_from_arrays(builtin::xvec_mean1, 256, builtin::xvec_mean2, 128, builtin::xvec_lda, 256, 128,
                       builtin::plda_mu, 128, builtin::plda_tr, 128, builtin::plda_psi, 128, 128);
    return m;
  }();
  return model;
}

// One clustering problem: C chunks of F frames with S local speakers.
struct Problem {
  int32_t C = 0, F = 0, S = 0, D = 256;
  std::vector<float> embeddings, segmentations;

  // Both vectors start as zeros, so every speaker is silent until speak() or activity() says
  // otherwise, and an embedding that is not set is the zero vector.
  Problem(int32_t chunks, int32_t frames, int32_t speakers)
      : C(chunks), F(frames), S(speakers), embeddings(static_cast<size_t>(chunks) * speakers * 256),
        segmentations(static_cast<size_t>(chunks) * frames * speakers) {}
  explicit Problem(const nlohmann::json& c)
      : C(c["C"]), F(c["F"]), S(c["S"]), D(c["D"]), embeddings(diartest::floats(c["embeddings"])),
        segmentations(diartest::floats(c["segmentations"])) {}

  // Rows run chunk by chunk, then speaker by speaker. With S=3 and D=256, speaker 1 of chunk 2
  // starts at (2 * 3 + 1) * 256 = 1792. Neither index is range-checked.
  float* embedding(int32_t c, int32_t s) { return embeddings.data() + (static_cast<size_t>(c) * S + s) * D; }
  // The speaker index varies fastest, then the frame, then the chunk. With F=10 and S=3, speaker 2
  // in frame 0 of chunk 1 is element (1 * 10 + 0) * 3 + 2 = 32.
  float& activity(int32_t c, int32_t f, int32_t s) { return segmentations[(static_cast<size_t>(c) * F + f) * S + s]; }
  // Speaker s of chunk c speaks alone in frames [from, to).
  void speak(int32_t c, int32_t s, int32_t from, int32_t to) {
    for (int32_t f = from; f < to; ++f) activity(c, f, s) = 1.0f;
  }

  std::vector<int8_t> cluster(const VbxClusteringParams& params = {}) const {
    // The stale 5 must be gone afterwards: the clustering has to replace the vector's contents,
    // not append to them. Tests that compare the whole result would see it left over.
    std::vector<int8_t> labels = {5};
    vbx_clustering_hard(builtin_plda_model(), params, C, F, S, D, embeddings, segmentations, labels);
    return labels;
  }
};

// `count` random speaker directions, one chunk each with a single speaker
// who speaks in every frame.
Problem one_speaker_per_chunk(int32_t count, unsigned seed) {
  Problem p(count, 10, 1);
  // A fixed seed repeats the same embeddings on each run, though std::normal_distribution may give
  // other values with another standard library. Callers should rely on the directions being well
  // apart, not on exact numbers.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  for (float& v : p.embeddings) v = normal(rng);
  for (int32_t c = 0; c < count; ++c) p.speak(c, 0, 0, 10);
  return p;
}

std::string error_of(const Problem& p, const VbxClusteringParams& params = {},
                     const PldaModel& model = builtin_plda_model()) {
  std::vector<int8_t> labels;
  try {
    vbx_clustering_hard(model, params, p.C, p.F, p.S, p.D, p.embeddings, p.segmentations, labels);
  } catch (const std::runtime_error& e) {
    // Only std::runtime_error becomes text. An exception of another type leaves the helper and
    // fails the test that called it.
    return e.what();
  }
  return "(no error)";
}

TEST(VbxClustering, DefaultParametersAreTheEngines) {
  const VbxClusteringParams p;
  EXPECT_EQ(p.threshold, 0.6);
  EXPECT_EQ(p.Fa, 0.07);
  EXPECT_EQ(p.Fb, 0.8);
  EXPECT_EQ(p.lda_dimension, 128);
  EXPECT_EQ(p.max_iters, 20);
  EXPECT_EQ(p.init_smoothing, 7.0);
  // Tests below pass this 0.2 as a literal when they rerun filter_embeddings_train to rebuild the
  // training rows of a default pass. Change them together, or their row counts stop matching.
  EXPECT_EQ(p.min_active_ratio, 0.2);
  EXPECT_TRUE(p.constrained_assignment);
  EXPECT_TRUE(p.cosine_metric);
  EXPECT_EQ(p.min_speakers, 1);
  EXPECT_EQ(p.max_speakers, 1000000000);
  EXPECT_EQ(p.num_speakers, -1);
}

TEST(VbxClustering, MatchesTheReference) {
  // The cases hold a NaN embedding, a speaker who is active only in overlap,
  // silent speakers, and chunks with more local speakers than clusters.
  for (const auto& c : diartest::reference()["pass"]) {
    const Problem p(c);
    const std::vector<int8_t> labels = p.cluster();
    const std::vector<int32_t> expected = diartest::ints(c["hard_clusters"]);
    EXPECT_EQ(std::vector<int32_t>(labels.begin(), labels.end()), expected) << "C=" << p.C << " S=" << p.S;

    // Two local speakers of one chunk never share a cluster.
    for (int32_t chunk = 0; chunk < p.C; ++chunk) {
      std::set<int> seen;
      for (int32_t s = 0; s < p.S; ++s) {
        const int label = labels[chunk * p.S + s];
        // Negative labels are skipped because several silent speakers of one chunk may share -2.
        // For the rest, insert() reports false on a repeat.
        if (label >= 0) {
          EXPECT_TRUE(seen.insert(label).second) << "chunk " << chunk;
        }
      }
    }
  }
}

TEST(VbxClustering, PointerAndVectorFormsAgree) {
  const Problem p(diartest::reference()["pass"][0]);
  std::vector<int8_t> labels;
  vbx_clustering_hard(builtin_plda_model(), {}, p.C, p.F, p.S, p.D, p.embeddings.data(), p.segmentations.data(), labels);
  EXPECT_EQ(labels, p.cluster());
}

TEST(VbxClustering, SpecialSpeakersOfTheReferenceCase) {
  const auto& c = diartest::reference()["pass"][0];
  const Problem p(c);
  const std::vector<int8_t> labels = p.cluster();
  // Chunk 2 speaker 1 has a NaN embedding, chunk 5 speaker 0 is active only
  // in overlap: neither trains, both still get a cluster. Chunk 7 speaker 2
  // is silent.
  EXPECT_GE(labels[2 * p.S + 1], 0);
  EXPECT_GE(labels[5 * p.S + 0], 0);
  EXPECT_EQ(labels[7 * p.S + 2], -2);

  std::vector<int32_t> chunk_idx, speaker_idx;
  Eigen::MatrixXd train;
  filter_embeddings_train(p.C, p.F, p.S, p.D, p.embeddings, p.segmentations, 0.2, chunk_idx, speaker_idx, train);
  EXPECT_EQ(train.rows(), c["T"].get<int>());
  // chunk_idx and speaker_idx are parallel: entry t of both names the pair behind row t of train.
  for (size_t t = 0; t < chunk_idx.size(); ++t) {
    EXPECT_FALSE(chunk_idx[t] == 2 && speaker_idx[t] == 1);
    EXPECT_FALSE(chunk_idx[t] == 5 && speaker_idx[t] == 0);
    EXPECT_FALSE(chunk_idx[t] == 7 && speaker_idx[t] == 2);
  }
}

TEST(VbxClustering, ParityLineSummarisesThePass) {
  const auto& c = diartest::reference()["pass"][0];
  const Problem p(c);
  std::vector<int8_t> labels;
  ParityEnv env("1");
  ::testing::internal::CaptureStderr();
  vbx_clustering_hard(builtin_plda_model(), {}, p.C, p.F, p.S, p.D, p.embeddings, p.segmentations, labels);
  const std::string out = ::testing::internal::GetCapturedStderr();

  // The fingerprint covers the PLDA features in single precision, row by row.
  std::vector<int32_t> chunk_idx, speaker_idx;
  Eigen::MatrixXd train;
  filter_embeddings_train(p.C, p.F, p.S, p.D, p.embeddings, p.segmentations, 0.2, chunk_idx, speaker_idx, train);
  const Eigen::MatrixXd fea = builtin_plda_model()(train);
  std::vector<float> fea32;
  // Eigen stores a MatrixXd column by column, so copying its raw data would give another order and
  // another fingerprint. The explicit loops flatten it row by row.
  for (Eigen::Index t = 0; t < fea.rows(); ++t) {
    for (Eigen::Index d = 0; d < fea.cols(); ++d) fea32.push_back(static_cast<float>(fea(t, d)));
  }
  const std::string fp = diarization::parity::fingerprint_float32(fea32.data(), fea32.size(), 409);

  std::smatch m;
  // regex_match must consume the whole capture, so any extra output on stderr fails the test too.
  // The sizes in the pattern belong to the first reference case.
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex("\\[DIARIZATION_PARITY\\] vbxi C=24 F=30 S=3 dim=256 T_train=(\\d+) Kvb=(\\d+) "
                                          "max_hard_cluster=(-?\\d+) vbx_iters=(\\d+) vbx_last_elbo_delta=(\\S+) "
                                          "fea_fp=([0-9a-f]{16})\n")))
      << out;
  EXPECT_EQ(std::stoi(m[1]), c["T"].get<int>());
  EXPECT_EQ(std::stoi(m[2]), c["K"].get<int>());
  // Labels count from 0, so a highest label of K - 1 shows that the last of the K clusters was
  // really assigned to someone.
  EXPECT_EQ(std::stoi(m[3]), c["K"].get<int>() - 1);
  EXPECT_EQ(std::stoi(m[4]), c["iterations"].get<int>());
  EXPECT_NEAR(std::stod(m[5]), c["delta"].get<double>(), 1e-8);
  EXPECT_EQ(m[6], fp);
}

TEST(VbxClustering, ParityDeltaUsesSixSignificantDigits) {
  Problem p = one_speaker_per_chunk(6, 3);
  ParityEnv env("2");
  ::testing::internal::CaptureStderr();
  p.cluster();
  const std::string out = ::testing::internal::GetCapturedStderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(" vbx_last_elbo_delta=(\\S+) ")));
  std::ostringstream expected;
  // A default stream prints six significant digits, so reading the number and printing it again
  // restores the text only if it was printed that way. A logged 0.0001234567 would come back as
  // 0.000123457 and differ.
  expected << std::stod(m[1]);
  // Twelve characters fit the longest six-digit form with a two-digit exponent, such as
  // -1.23457e-05.
  EXPECT_LE(m[1].length(), 12u);
  EXPECT_EQ(m[1].str(), expected.str());
}

TEST(VbxClustering, NoParityLineUnlessAsked) {
  const Problem p(diartest::reference()["pass"][1]);
  // The cast gives the braced list a single element type; a bare nullptr beside string literals
  // would not let the compiler deduce one.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "", "yes"}) {
    ParityEnv env(value);
    ::testing::internal::CaptureStderr();
    p.cluster();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(VbxClustering, FewerThanTwoTrainingEmbeddingsLeaveEveryLabelZero) {
  Problem p(2, 4, 2);
  for (float& v : p.embeddings) v = 1.0f;
  p.speak(0, 0, 0, 4);  // the only speaker who trains; the others are silent
  ParityEnv env("1");
  ::testing::internal::CaptureStderr();
  // One training row is too few to cluster, so all 2 * 2 pairs get 0, including the silent ones
  // that a full pass would mark -2.
  EXPECT_EQ(p.cluster(), std::vector<int8_t>(4, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[DIARIZATION_PARITY] vbxi skip: filtered_train_T=1 chunks=2 frames=4 speakers=2 dim=256\n");

  const Problem none(0, 4, 2);
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(none.cluster().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[DIARIZATION_PARITY] vbxi skip: filtered_train_T=0 chunks=0 frames=4 speakers=2 dim=256\n");
}

TEST(VbxClustering, WithoutFramesEveryPairIsInactive) {
  // No frames: every pair trains (0 >= 0.2 * 0) but none is active.
  Problem p = one_speaker_per_chunk(4, 5);
  Problem q(4, 0, 1);
  // Only the embeddings are borrowed; q has its own empty segmentation. Its four training rows are
  // enough to get past the shortcut for fewer than two, so the -2 comes from the full pass.
  q.embeddings = p.embeddings;
  EXPECT_EQ(q.cluster(), std::vector<int8_t>(4, -2));
}

TEST(VbxClustering, DistinctSpeakersGetDistinctLabels) {
  const Problem p = one_speaker_per_chunk(100, 11);
  const std::vector<int8_t> labels = p.cluster();
  const std::set<int8_t> distinct(labels.begin(), labels.end());
  EXPECT_EQ(distinct.size(), 100u);
  EXPECT_EQ(*distinct.begin(), 0);
  // A hundred distinct values with lowest 0 and highest 99 leave no gap, so the labels are exactly
  // 0..99.
  EXPECT_EQ(*distinct.rbegin(), 99);
}

TEST(VbxClustering, MoreClustersThanLabelsCanHoldFail) {
  // 200 well-separated speakers would need labels up to 199.
  const std::string error = error_of(one_speaker_per_chunk(200, 7));
  EXPECT_NE(error.find("200 speakers"), std::string::npos) << error;
  EXPECT_NE(error.find("128"), std::string::npos) << error;

  Problem onehot(200, 10, 1);
  for (int32_t c = 0; c < 200; ++c) {
    // Chunk c gets the unit vector along axis c, which fits because 200 is below the 256
    // dimensions. The speakers are then exactly orthogonal instead of merely random.
    onehot.embedding(c, 0)[c] = 1.0f;
    onehot.speak(c, 0, 0, 10);
  }
  EXPECT_NE(error_of(onehot).find("128"), std::string::npos);
}

TEST(VbxClustering, LabelLimitIsExactly128Clusters) {
  // Orthogonal speakers keep one cluster each: 128 fill every label 0..127
  // without wrapping; one more is refused. Four speakers per chunk, each
  // alone in a quarter of the frames; the places beyond `count` stay silent.
  auto orthogonal = [](int32_t count) {
    // Rounds up to whole chunks: 129 speakers need 33 chunks with 132 places, three of them
    // silent.
    Problem p((count + 3) / 4, 20, 4);
    for (int32_t i = 0; i < count; ++i) {
      p.embedding(i / 4, i % 4)[i] = 1.0f;
      // Speaker i = 6 lands in chunk 1, place 2, and speaks in frames 10 to 14. Those 5 of 20
      // frames are a quarter, above the 0.2 needed to train.
      p.speak(i / 4, i % 4, 5 * (i % 4), 5 * (i % 4) + 5);
    }
    return p;
  };
  const std::vector<int8_t> labels = orthogonal(128).cluster();
  ASSERT_EQ(labels.size(), 128u);
  const std::set<int8_t> distinct(labels.begin(), labels.end());
  EXPECT_EQ(distinct.size(), 128u);
  // A wrapped label would be negative and show up as the smallest one. No place is silent here, so
  // -2 cannot appear either.
  EXPECT_EQ(*distinct.begin(), 0);
  EXPECT_EQ(*distinct.rbegin(), 127);
  const std::string error = error_of(orthogonal(129));
  EXPECT_NE(error.find("129 speakers"), std::string::npos) << error;
}

TEST(VbxClustering, UnsupportedSettingsAndModelsFail) {
  const Problem p(diartest::reference()["pass"][1]);
  VbxClusteringParams euclidean;
  euclidean.cosine_metric = false;
  EXPECT_EQ(error_of(p, euclidean), "only cosine metric supported in cpp clustering");

  PldaModel short_phi = builtin_plda_model();
  // short_phi is a copy, so the shared model keeps its full psi for the comparison at the end of
  // this test.
  short_phi.psi.resize(100);
  EXPECT_EQ(error_of(p, {}, short_phi), "PLDA phi shorter than PLDA feature dimension");

  // A longer psi is cut to the feature dimension.
  PldaModel long_phi = builtin_plda_model();
  long_phi.psi.push_back(0.01);
  std::vector<int8_t> labels;
  vbx_clustering_hard(long_phi, {}, p.C, p.F, p.S, p.D, p.embeddings, p.segmentations, labels);
  EXPECT_EQ(labels, p.cluster());

  Problem wrong_dim(p);
  wrong_dim.D = 128;
  // The data is resized to match D = 128, so the lengths agree and the error must come from the
  // model's 256-dimensional input.
  wrong_dim.embeddings.resize(static_cast<size_t>(p.C) * p.S * 128);
  EXPECT_EQ(error_of(wrong_dim), "embedding dimension mismatch for xvec_tf");
}

TEST(VbxClustering, NonFiniteEmbeddingsFailInsteadOfGivingArbitraryLabels) {
  Problem p = one_speaker_per_chunk(6, 2);
  p.embedding(3, 0)[7] = std::numeric_limits<float>::infinity();  // not NaN: it trains
  // A NaN row is filtered out before training, but an infinite one goes through to the
  // computation. Only the failure is pinned here, not its wording.
  EXPECT_NE(error_of(p), "(no error)");
}

TEST(VbxClustering, RefusesInputsShorterThanTheirSizes) {
  Problem p = one_speaker_per_chunk(6, 2);
  Problem short_embeddings = p;
  short_embeddings.embeddings.pop_back();
  EXPECT_THROW(short_embeddings.cluster(), std::runtime_error);
  Problem short_segmentation = p;
  short_segmentation.segmentations.pop_back();
  EXPECT_THROW(short_segmentation.cluster(), std::runtime_error);
  std::vector<int8_t> labels;
  EXPECT_THROW(vbx_clustering_hard(builtin_plda_model(), {}, -1, 10, 1, 256, p.embeddings, p.segmentations, labels),
               std::runtime_error);
}

TEST(FilterTrain, KeepsSpeakersWhoSpeakAloneOftenEnough) {
  Problem p(2, 10, 3);
  // Values repeat every 97 and rows are 256 long, so neighbouring rows differ: row 0 starts at 0
  // and row 1 at 62. Copying the wrong row would be noticed.
  for (size_t i = 0; i < p.embeddings.size(); ++i) p.embeddings[i] = static_cast<float>(i % 97);
  p.speak(0, 0, 0, 2);   // alone in 2 of 10 frames: exactly the ratio
  p.speak(0, 1, 2, 3);   // alone in 1 frame only
  p.speak(0, 2, 3, 10);  // alone in 7 frames
  p.speak(1, 0, 0, 10);  // always together with speaker 1: clean 0
  p.speak(1, 1, 0, 10);
  p.activity(1, 0, 2) = 0.5f;  // 0.5 + 0.25 + 0.25 = 1.0 exactly: counts as one speaker
  p.activity(1, 1, 2) = 0.5f;
  p.activity(1, 0, 0) = 0.25f;
  p.activity(1, 0, 1) = 0.25f;
  // Seven frames alone would admit this speaker, so the NaN is what keeps it out. Placed in the
  // last dimension, it is found only if the whole row is checked.
  p.embedding(0, 2)[255] = std::numeric_limits<float>::quiet_NaN();

  // The stale 9s must be replaced, as must the first call's results when the same vectors are
  // reused below.
  std::vector<int32_t> chunk_idx = {9}, speaker_idx = {9};
  Eigen::MatrixXd train;
  filter_embeddings_train(p.C, p.F, p.S, p.D, p.embeddings, p.segmentations, 0.2, chunk_idx, speaker_idx, train);
  EXPECT_EQ(chunk_idx, (std::vector<int32_t>{0}));
  EXPECT_EQ(speaker_idx, (std::vector<int32_t>{0}));
  ASSERT_EQ(train.rows(), 1);
  ASSERT_EQ(train.cols(), 256);
  for (int d = 0; d < 256; ++d) EXPECT_EQ(train(0, d), static_cast<double>(p.embedding(0, 0)[d]));

  // A lower ratio admits speaker 1 of chunk 0 and the half-active speaker 2
  // of chunk 1 (0.5 of a frame), in chunk-then-speaker order.
  filter_embeddings_train(p.C, p.F, p.S, p.D, p.embeddings, p.segmentations, 0.05, chunk_idx, speaker_idx, train);
  // The bar is now 0.05 * 10 = 0.5 of a frame. Speaker 2 of chunk 1 just meets it with frame 0,
  // while speakers 0 and 1 there have only 0.25 each. The NaN row stays out at any ratio.
  EXPECT_EQ(chunk_idx, (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(speaker_idx, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(train.rows(), 3);
}

}  // namespace
