// Cluster and decode: the frame grid, counting, selection, binarization and
// support, on crafted scores and embeddings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "diarization/engine.h"
#include "tests/diarization/engine-fixture.h"

namespace {

using diarization::DiarizationEngine;
using diarization::DiarizationProfile;
using diarization::DiarizationTurn;
using diarization::Segment;
using diarization::engine_detail::argsort_desc_stable;
using diarization::engine_detail::inference_aggregate;

constexpr int32_t F = 589;
constexpr int32_t K = 3;
constexpr int32_t D = 256;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// An engine whose segmentation sizes are those of the stand-in model.
DiarizationEngine& engine() {
  DiarizationEngine& e = diartest::shared_engine();
  e.num_frames = F;
  e.num_local_speakers = K;
  return e;
}

std::vector<float> voice(uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> v(D);
  for (float& x : v) x = normal(rng);
  return v;
}

TEST(InferenceAggregateTest, GridOfThreeChunks) {
  const std::vector<float> scores(3 * F, 1.0f);
  std::vector<float> out;
  int32_t n = 0;
  inference_aggregate(scores, 3, F, 1, 5.0, 10.0, 1.0, 0.0619375, 0.016875, false, out, n);
  EXPECT_EQ(n, 712);
  ASSERT_EQ(out.size(), 712u);
  for (int32_t i = 0; i < F; ++i) ASSERT_FLOAT_EQ(out[static_cast<size_t>(i)], 1.0f) << i;
  inference_aggregate(scores, 3, F, 1, 5.0, 10.0, 1.0, 0.0619375, 0.016875, true, out, n);
  EXPECT_FLOAT_EQ(out[0], 1.0f);    // only the first chunk covers frame 0
  EXPECT_FLOAT_EQ(out[100], 2.0f);  // the second chunk starts at frame rint(1 / 0.016875) = 59
  EXPECT_FLOAT_EQ(out[150], 3.0f);  // the third at frame 119
  EXPECT_FLOAT_EQ(out[711], 0.0f);  // past the last chunk frame
}

TEST(InferenceAggregateTest, MissingScoresAndBadGrids) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two chunks of 2 frames and 2 classes, one frame apart.
  const std::vector<float> scores = {nan, 1.0f, 2.0f, nan, nan, 3.0f, 4.0f, 5.0f};
  std::vector<float> out;
  int32_t n = 0;
  inference_aggregate(scores, 2, 2, 2, 0.0, 2.0, 1.0, 1.0, 1.0, false, out, n);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 0.0f, 0.0f}));
  EXPECT_EQ(error_of([&] { inference_aggregate(scores, 2, 2, 2, 0.0, -5.0, 1.0, 1.0, 1.0, false, out, n); }),
            "aggregate: non-positive num_out_frames");
}

TEST(ArgsortTest, DescendingAndStable) {
  const float values[] = {1.0f, 3.0f, 3.0f, 0.0f, 3.0f};
  EXPECT_EQ(argsort_desc_stable(values, 5), (std::vector<int32_t>{1, 2, 4, 0, 3}));
  EXPECT_TRUE(argsort_desc_stable(values, 0).empty());
}

TEST(SupportTest, CollarMergesCloseSegments) {
  using diarization::timeline_support_sorted;
  auto support = [](std::vector<Segment> s, double collar) {
    std::vector<std::pair<double, double>> out;
    for (const Segment& x : timeline_support_sorted(s, collar)) out.emplace_back(x.start, x.end);
    return out;
  };
  using P = std::vector<std::pair<double, double>>;
  EXPECT_EQ(support({{1.3, 2.0}, {0.0, 1.0}}, 0.5), (P{{0.0, 2.0}}));
  EXPECT_EQ(support({{0.0, 1.0}, {1.6, 2.0}}, 0.5), (P{{0.0, 1.0}, {1.6, 2.0}}));
  EXPECT_EQ(support({{0.0, 3.0}, {1.0, 2.0}}, 0.0), (P{{0.0, 3.0}}));
  EXPECT_EQ(support({{2.0, 2.0}}, 0.5), (P{{2.0, 2.0}}));
  EXPECT_EQ(error_of([] { timeline_support_sorted({{0.0, 1.0}, {2.0, 2.0}}, 0.5); }),
            "segment_gap: gap with empty segment is undefined");

  std::map<int32_t, std::vector<Segment>> annotation;
  annotation[4] = {{0.0, 1.0}, {1.2, 2.0}};
  annotation[1] = {{5.0, 6.0}};
  const auto pairs = diarization::annotation_support(annotation, 0.5);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, 1);
  EXPECT_EQ(pairs[1].first, 4);
  EXPECT_DOUBLE_EQ(pairs[1].second.end, 2.0);
}

TEST(ClusterAndDecodeTest, RefusesUndiscoveredSizesAndPowersetModels) {
  DiarizationEngine fresh(diartest::stand_in_sources());
  DiarizationProfile profile;
  EXPECT_EQ(error_of([&] { fresh.cluster_and_decode({}, {}, 0, profile, 1.0, 0.0); }),
            "cluster_and_decode: segmentation dimensions not yet discovered");
  fresh.num_frames = F;
  fresh.num_local_speakers = K;
  fresh.export_includes_powerset_to_multilabel = false;
  EXPECT_EQ(error_of([&] { fresh.cluster_and_decode({}, {}, 0, profile, 1.0, 0.0); }),
            "DiarizationEngine expects export_includes_powerset_to_multilabel=true");
}

TEST(ClusterAndDecodeTest, SilenceGivesNoTurns) {
  DiarizationProfile profile;
  profile.reserved_s = 7.0;
  profile.inference_s = 8.0;
  profile.total_s = 9.0;
  const std::vector<float> segmentation(2 * F * K, 0.0f);
  const std::vector<float> embeddings(2 * K * D, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(engine().cluster_and_decode(segmentation, embeddings, 2, profile, 0.0, 0.0).empty());
  EXPECT_EQ(profile.num_chunks, 2);
  EXPECT_EQ(profile.num_frames, F);
  EXPECT_EQ(profile.num_local_speakers, K);
  EXPECT_GE(profile.cluster_s, 0.0);
  EXPECT_EQ(profile.decode_s, 0.0);
  EXPECT_EQ(profile.reserved_s, 7.0);
  EXPECT_EQ(profile.inference_s, 8.0);
  EXPECT_EQ(profile.total_s, 9.0);
}

TEST(ClusterAndDecodeTest, TwoLocalSpeakersWithDistinctVoicesGiveTwoSpeakers) {
  // One chunk at 3 s: local speaker 0 in frames [0, 200), local speaker 1 in
  // [300, 500); their embeddings point in unrelated directions.
  std::vector<float> segmentation(F * K, 0.0f);
  for (int32_t f = 0; f < 200; ++f) segmentation[static_cast<size_t>(f) * K] = 1.0f;
  for (int32_t f = 300; f < 500; ++f) segmentation[static_cast<size_t>(f) * K + 1] = 1.0f;
  std::vector<float> embeddings(K * D, std::numeric_limits<float>::quiet_NaN());
  const std::vector<float> a = voice(1), b = voice(2);
  std::copy(a.begin(), a.end(), embeddings.begin());
  std::copy(b.begin(), b.end(), embeddings.begin() + D);
  DiarizationProfile profile;
  const std::vector<DiarizationTurn> turns = engine().cluster_and_decode(segmentation, embeddings, 1, profile, 0.0, 3.0);
  ASSERT_EQ(turns.size(), 2u);
  const double h = 0.016875, half = 0.5 * 0.0619375;
  EXPECT_DOUBLE_EQ(turns[0].start, 3.0 + half);
  EXPECT_DOUBLE_EQ(turns[0].end, 3.0 + 200 * h + half);
  EXPECT_DOUBLE_EQ(turns[1].start, 3.0 + 300 * h + half);
  EXPECT_DOUBLE_EQ(turns[1].end, 3.0 + 500 * h + half);
  EXPECT_NE(turns[0].speaker, turns[1].speaker);
  EXPECT_GE(profile.decode_s, 0.0);
}

TEST(ClusterAndDecodeTest, CountsNeverMarkMoreSpeakersThanClusters) {
  // Both local speakers speak at once everywhere with the same voice: one
  // cluster, so frames counted as two speakers still mark one.
  std::vector<float> segmentation(F * K, 0.0f);
  for (int32_t f = 0; f < F; ++f) {
    segmentation[static_cast<size_t>(f) * K] = 1.0f;
    segmentation[static_cast<size_t>(f) * K + 1] = f < 300 ? 1.0f : 0.0f;
  }
  std::vector<float> embeddings(K * D, std::numeric_limits<float>::quiet_NaN());
  const std::vector<float> a = voice(3);
  std::copy(a.begin(), a.end(), embeddings.begin());
  std::copy(a.begin(), a.end(), embeddings.begin() + D);
  DiarizationProfile profile;
  const std::vector<DiarizationTurn> turns = engine().cluster_and_decode(segmentation, embeddings, 1, profile, 1.0, 0.0);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].speaker, 0);
  // The grid has rint(10 / 0.016875) + 1 = 594 frames, the chunk covers 589:
  // the region closes at the first uncovered frame.
  EXPECT_DOUBLE_EQ(turns[0].start, 0.5 * 0.0619375);
  EXPECT_DOUBLE_EQ(turns[0].end, F * 0.016875 + 0.5 * 0.0619375);
}

// One chunk laid out frame by frame: local speakers' scores and voices.
struct DecodeScene {
  int32_t frames = F;
  std::vector<float> segmentation;
  std::vector<float> embeddings;

  explicit DecodeScene(int32_t num_frames = F)
      : frames(num_frames),
        segmentation(static_cast<size_t>(num_frames) * K, 0.0f),
        embeddings(static_cast<size_t>(K) * D, std::numeric_limits<float>::quiet_NaN()) {}
  // Local speaker s scores `score` in frames [from, to).
  void speak(int32_t s, int32_t from, int32_t to, float score = 1.0f) {
    for (int32_t f = from; f < to; ++f) segmentation[static_cast<size_t>(f) * K + static_cast<size_t>(s)] = score;
  }
  void give_voice(int32_t s, uint32_t seed) {
    const std::vector<float> v = voice(seed);
    std::copy(v.begin(), v.end(), embeddings.begin() + static_cast<ptrdiff_t>(s) * D);
  }
  std::vector<DiarizationTurn> decode() {
    DiarizationEngine& e = engine();
    e.num_frames = frames;
    DiarizationProfile profile;
    return e.cluster_and_decode(segmentation, embeddings, 1, profile, 1.0, 0.0);
  }
};

// The time of grid frame i with the grid starting at 0.
double frame_time(int32_t i) { return i * 0.016875 + 0.5 * 0.0619375; }

// How many turns are under way at grid frame i.
int32_t speakers_at_frame(const std::vector<DiarizationTurn>& turns, int32_t i) {
  int32_t n = 0;
  for (const DiarizationTurn& t : turns) n += t.start <= frame_time(i) && frame_time(i) < t.end ? 1 : 0;
  return n;
}

// Restores what a test changes on the shared engine.
struct EngineSettingsGuard {
  DiarizationEngine& e = engine();
  const std::string bounds = e.speaker_bounds_json;
  const double off = e.min_duration_off;
  ~EngineSettingsGuard() {
    e.speaker_bounds_json = bounds;
    e.min_duration_off = off;
    e.num_frames = F;
  }
};

// Three voices, each alone for 120 frames, then frames whose summed scores
// are 0.5, 1.5, 2.5 and 3.
DecodeScene three_voices_counting() {
  DecodeScene scene;
  for (int32_t s = 0; s < K; ++s) {
    scene.give_voice(s, 11 + static_cast<uint32_t>(s));
    scene.speak(s, 120 * s, 120 * (s + 1));
  }
  scene.speak(0, 360, 420, 0.5f);
  scene.speak(0, 420, 580);
  scene.speak(1, 420, 480, 0.5f);
  scene.speak(1, 480, 580);
  scene.speak(2, 480, 540, 0.5f);
  scene.speak(2, 540, 580);
  return scene;
}

// A frame in the middle of each stretch of three_voices_counting: its summed
// score and the speakers counted there (halves round to even).
const struct {
  float sum;
  int32_t frame;
  int32_t speakers;
} kCountingFrames[] = {{1.0f, 60, 1}, {0.5f, 390, 0}, {1.5f, 450, 2}, {2.5f, 510, 2}, {3.0f, 560, 3}};

TEST(ClusterAndDecodeTest, SpeakerCountsRoundHalvesToEven) {
  EngineSettingsGuard guard;
  const std::vector<DiarizationTurn> turns = three_voices_counting().decode();
  for (const auto& c : kCountingFrames) EXPECT_EQ(speakers_at_frame(turns, c.frame), c.speakers) << c.sum;
}

TEST(ClusterAndDecodeTest, MaxSpeakersCapsTheCounts) {
  EngineSettingsGuard guard;
  const struct {
    const char* bounds;
    int32_t speakers[5];  // at the summed scores 1, 0.5, 1.5, 2.5, 3
  } cases[] = {
      {R"({"num_speakers": null, "max_speakers": null})", {1, 0, 2, 2, 3}},
      {R"({"max_speakers": 2})", {1, 0, 2, 2, 2}},
      {R"({"max_speakers" :1, "min_speakers": 3})", {1, 0, 1, 1, 1}},
      {R"({"max_speakers": 0})", {0, 0, 0, 0, 0}},
      {R"({"max_speakers": -1})", {0, 0, 0, 0, 0}},
      {R"({"min_speakers": 1})", {1, 0, 2, 2, 3}},
      {R"({"max_speakers": "1"})", {1, 0, 2, 2, 3}},
      {"", {1, 0, 2, 2, 3}},
  };
  DecodeScene scene = three_voices_counting();
  for (const auto& c : cases) {
    guard.e.speaker_bounds_json = c.bounds;
    const std::vector<DiarizationTurn> turns = scene.decode();
    for (size_t k = 0; k < 5; ++k) {
      EXPECT_EQ(speakers_at_frame(turns, kCountingFrames[k].frame), c.speakers[k])
          << c.bounds << " at summed score " << kCountingFrames[k].sum;
    }
  }
}

TEST(ClusterAndDecodeTest, MinDurationOffJoinsCloseRegionsOfASpeaker) {
  EngineSettingsGuard guard;
  guard.e.min_duration_off = 0.5;
  const struct {
    int32_t gap_frames;  // 0.016875 s each
    size_t turns;
  } cases[] = {{18, 1}, {29, 1}, {30, 2}, {36, 2}};
  for (const auto& c : cases) {
    DecodeScene scene;
    scene.give_voice(0, 21);
    scene.speak(0, 0, 150);
    scene.speak(0, 150 + c.gap_frames, 300 + c.gap_frames);
    const std::vector<DiarizationTurn> turns = scene.decode();
    ASSERT_EQ(turns.size(), c.turns) << c.gap_frames;
    EXPECT_DOUBLE_EQ(turns.front().start, frame_time(0)) << c.gap_frames;
    EXPECT_DOUBLE_EQ(turns.back().end, frame_time(300 + c.gap_frames)) << c.gap_frames;
    if (c.turns == 2) {
      EXPECT_DOUBLE_EQ(turns[0].end, frame_time(150)) << c.gap_frames;
    }
  }
}

TEST(ClusterAndDecodeTest, TurnsAreOrderedByStartThenEndThenSpeaker) {
  EngineSettingsGuard guard;
  DecodeScene scene;
  scene.give_voice(0, 31);
  scene.give_voice(1, 32);
  scene.speak(0, 0, 130);
  scene.speak(1, 140, 270);
  scene.speak(0, 280, 360);  // both start at 280, speaker 1 ends first
  scene.speak(1, 280, 320);
  scene.speak(0, 370, 410);  // both start at 370, speaker 0 ends first
  scene.speak(1, 370, 450);
  scene.speak(0, 460, 500);  // the same turn for both
  scene.speak(1, 460, 500);
  const std::vector<DiarizationTurn> turns = scene.decode();
  ASSERT_EQ(turns.size(), 8u);
  const int32_t a = turns[0].speaker;  // local speaker 0's cluster
  const int32_t b = turns[1].speaker;
  ASSERT_NE(a, b);
  const struct {
    int32_t from, to, speaker;
  } expected[] = {{0, 130, a},   {140, 270, b}, {280, 320, b},           {280, 360, a},
                  {370, 410, a}, {370, 450, b}, {460, 500, std::min(a, b)}, {460, 500, std::max(a, b)}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_DOUBLE_EQ(turns[i].start, frame_time(expected[i].from)) << i;
    EXPECT_DOUBLE_EQ(turns[i].end, frame_time(expected[i].to)) << i;
    EXPECT_EQ(turns[i].speaker, expected[i].speaker) << i;
  }
}

TEST(ClusterAndDecodeTest, ASpeakerOnlyInTheLastGridFrameGetsAnEmptyTurn) {
  // With 594 frames per chunk one chunk reaches the grid's last frame,
  // rint(10 / 0.016875) = 593.
  EngineSettingsGuard guard;
  DecodeScene scene(594);
  scene.give_voice(0, 41);
  scene.speak(0, 0, 200);
  scene.speak(0, 593, 594);
  const std::vector<DiarizationTurn> turns = scene.decode();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_DOUBLE_EQ(turns[0].end, frame_time(200));
  EXPECT_DOUBLE_EQ(turns[1].start, frame_time(593));
  EXPECT_DOUBLE_EQ(turns[1].end, frame_time(593));
}

TEST(ClusterAndDecodeTest, CountedSpeechWithoutAnyClusterIsAnError) {
  // Each local speaker trains the clustering (alone at 1 for over a fifth of
  // the chunk) but its scores sum to 0 over the chunk, so none is active and
  // none gets a cluster, while the frames at 1 count one speaker.
  EngineSettingsGuard guard;
  DecodeScene scene;
  scene.give_voice(0, 51);
  scene.give_voice(1, 52);
  scene.speak(0, 0, 150);
  scene.speak(0, 150, 300, -1.0f);
  scene.speak(1, 300, 440);
  scene.speak(1, 440, 580, -1.0f);
  EXPECT_EQ(error_of([&] { scene.decode(); }), "hard_clusters: no cluster id >= 0");
}

}  // namespace
