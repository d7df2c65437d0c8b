// Voice-activity detector rules, on synthetic models with the Silero
// interface whose scores are scripted per hop (see
// scripts/testmodels/gen_vad.py), and the resampler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/voice-activity-detector.h"
#include "tests/support/temp-dir.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr int kHop = 512;

// A synthetic model kept for the whole test program (sessions read the bytes
// in place).
SileroVad& model(const std::string& name) {
  struct Loaded {
    std::string bytes;
    std::unique_ptr<SileroVad> vad;
  };
  static std::map<std::string, Loaded> models;
  Loaded& m = models[name];
  if (!m.vad) {
    m.bytes = qvtest::read_file(std::string(QV_TEST_MODELS_DIR) + "/vad/" + name + ".ort");
    m.vad = std::make_unique<SileroVad>(m.bytes.data(), m.bytes.size(), 16000, 32, 0.5f);
    EXPECT_TRUE(m.vad->ok()) << name;
  }
  return *m.vad;
}

// Scripted model: a hop whose samples all equal p scores p.
SileroVad& scripted() { return model("scripted"); }

// One hop of 512 samples per value.
std::vector<float> hops(const std::vector<float>& values, int hop = kHop) {
  std::vector<float> audio;
  for (float v : values) audio.insert(audio.end(), static_cast<size_t>(hop), v);
  return audio;
}

std::vector<float> repeat(float value, size_t n) { return std::vector<float>(n, value); }

struct Settings {
  float threshold = 0.5f;
  int32_t window = 1;
  uint64_t look_behind = 8192;
  uint64_t max_segment = 0;
};

VoiceActivityDetector make(SileroVad& m, const Settings& s = {}) {
  return VoiceActivityDetector(s.threshold, s.window, kHop, s.look_behind, s.max_segment, &m);
}

const std::vector<VoiceActivitySegment>& run(VoiceActivityDetector& d, const std::vector<float>& audio,
                                             int rate = 16000) {
  d.start();
  d.process_audio(audio.data(), audio.size(), rate);
  d.deactivate();
  return d.segments;
}

float seconds(uint64_t samples) { return static_cast<float>(samples) / 16000.0f; }

void expect_same(const std::vector<VoiceActivitySegment>& a, const std::vector<VoiceActivitySegment>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].audio_data, b[i].audio_data) << i;
    EXPECT_EQ(a[i].start_time, b[i].start_time) << i;
    EXPECT_EQ(a[i].end_time, b[i].end_time) << i;
    EXPECT_EQ(a[i].is_complete, b[i].is_complete) << i;
  }
}

TEST(VadRules, SmoothedSpeechFirstExceedsTheThresholdAtTheNinthHop) {
  VoiceActivityDetector d(0.5f, 16, kHop, 8192, 240000, &scripted());
  const auto& segments = run(d, hops(std::vector<float>(12, 1.0f)));
  ASSERT_EQ(segments.size(), 1u);
  const VoiceActivitySegment& s = segments[0];
  EXPECT_EQ(s.start_time, 0.0f);
  // Opened at the 9th hop with everything consumed so far (4608 samples) as
  // pre-roll, then extended by hops 10 to 12.
  EXPECT_EQ(s.audio_data.size(), 4608u + 3 * kHop);
  EXPECT_EQ(s.end_time, seconds(12 * kHop));
  EXPECT_FALSE(s.is_complete);
  EXPECT_TRUE(s.just_updated);
  EXPECT_EQ(d.samples_processed, 12u * kHop);
}

TEST(VadRules, ProbabilityEqualToTheThresholdIsNotSpeech) {
  VoiceActivityDetector d = make(scripted());
  EXPECT_TRUE(run(d, hops({0.5f, 0.5f, 0.5f})).empty());
  EXPECT_EQ(run(d, hops({0.5f, 0.75f, 0.5f})).size(), 1u);
}

TEST(VadRules, SegmentEndsWithTheFirstNonSpeechHop) {
  VoiceActivityDetector d = make(scripted());
  const std::vector<float> audio = hops({0, 0, 1, 1, 0, 0});
  const auto& segments = run(d, audio);
  ASSERT_EQ(segments.size(), 1u);
  const VoiceActivitySegment& s = segments[0];
  // Pre-roll: hops 0 to 2 (all consumed when speech is recognised); then hop
  // 3 and the closing hop 4.
  EXPECT_EQ(s.audio_data, std::vector<float>(audio.begin(), audio.begin() + 5 * kHop));
  EXPECT_EQ(s.start_time, 0.0f);
  EXPECT_EQ(s.end_time, seconds(5 * kHop));
  EXPECT_TRUE(s.is_complete);
  EXPECT_FALSE(d.in_speech);
  EXPECT_TRUE(d.current_segment_audio.empty());
}

TEST(VadRules, PreRollIsLimitedToTheLookBehind) {
  VoiceActivityDetector d = make(scripted());
  std::vector<float> values(20);
  for (int i = 0; i < 20; ++i) values[static_cast<size_t>(i)] = 0.01f * static_cast<float>(i);  // below 0.5
  values.push_back(1.0f);
  values.push_back(0.0f);
  const std::vector<float> audio = hops(values);
  const auto& segments = run(d, audio);
  ASSERT_EQ(segments.size(), 1u);
  const VoiceActivitySegment& s = segments[0];
  EXPECT_EQ(s.start_time, seconds(21 * kHop) - seconds(8192));
  ASSERT_EQ(s.audio_data.size(), 8192u + kHop);
  // The look-behind ends with the hop that opened the segment.
  EXPECT_EQ(s.audio_data, std::vector<float>(audio.begin() + 21 * kHop - 8192, audio.begin() + 22 * kHop));
}

TEST(VadRules, ThresholdAtOrBelowZeroNeverRunsTheModel) {
  // This model fails every run; with no threshold it is never asked.
  for (float threshold : {0.0f, -1.0f}) {
    Settings s;
    s.threshold = threshold;
    s.max_segment = 1024;  // the damping cannot close the segment either
    VoiceActivityDetector d = make(model("empty_output"), s);
    const std::vector<float> audio = hops({0, 0, 0, 0, 0, 0});
    const auto& segments = run(d, audio);
    ASSERT_EQ(segments.size(), 1u) << threshold;
    EXPECT_EQ(segments[0].start_time, 0.0f);
    EXPECT_EQ(segments[0].end_time, seconds(audio.size()));
    EXPECT_EQ(segments[0].audio_data.size(), audio.size());
    EXPECT_FALSE(segments[0].is_complete);
  }
}

TEST(VadRules, LengthDampingCutsLongSpeechAndTheNextSegmentRepeatsThePreRoll) {
  Settings s;
  s.max_segment = 3072;  // damping past 2048 samples
  VoiceActivityDetector d = make(scripted(), s);
  const std::vector<float> audio = hops(std::vector<float>(10, 1.0f));
  const auto& segments = run(d, audio);
  ASSERT_EQ(segments.size(), 2u);
  // Hop 5 starts with 2560 samples in the segment: 1 x 512 / 2048 = 0.25.
  EXPECT_TRUE(segments[0].is_complete);
  EXPECT_EQ(segments[0].audio_data.size(), 6u * kHop);
  EXPECT_EQ(segments[0].end_time, seconds(6 * kHop));
  // Speech goes on: hop 6 opens a new segment whose pre-roll is everything
  // consumed so far; past the damping start the factor grows again
  // ((3584 - 2048) / 2048 = 0.75 at hop 7), so it stays open.
  EXPECT_EQ(segments[1].start_time, 0.0f);
  EXPECT_EQ(segments[1].audio_data, audio);
  EXPECT_FALSE(segments[1].is_complete);
}

TEST(VadRules, NoDampingWhenTheMaximumIsZero) {
  VoiceActivityDetector d = make(scripted());
  const auto& segments = run(d, hops(std::vector<float>(400, 1.0f)));
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].audio_data.size(), 400u * kHop);
}

TEST(VadRules, DefaultDampingClosesUnbrokenSpeechAfterAboutTenSeconds) {
  VoiceActivityDetector d(0.5f, 16, kHop, 8192, 240000, &scripted());
  const auto& segments = run(d, hops(std::vector<float>(400, 1.0f)));
  ASSERT_GE(segments.size(), 2u);
  EXPECT_TRUE(segments[0].is_complete);
  // Closed at the first hop starting with more than 160000 samples.
  EXPECT_GT(segments[0].audio_data.size(), 160000u);
  EXPECT_LE(segments[0].audio_data.size(), 160000u + 2 * kHop);  // with the closing hop
}

TEST(VadRules, ShortInputWaitsAndTheNextStartDropsIt) {
  VoiceActivityDetector d = make(scripted());
  d.start();
  const std::vector<float> audio = repeat(1.0f, 100);
  d.process_audio(audio.data(), audio.size(), 16000);
  EXPECT_TRUE(d.segments.empty());
  EXPECT_EQ(d.pending_samples.size(), 100u);
  EXPECT_EQ(d.samples_processed, 0u);
  d.start();
  EXPECT_TRUE(d.pending_samples.empty());
}

TEST(VadRules, InactiveDetectorIgnoresAudio) {
  VoiceActivityDetector d = make(scripted());
  const std::vector<float> audio = hops({1, 1});
  d.process_audio(audio.data(), audio.size(), 16000);
  EXPECT_EQ(d.samples_processed, 0u);
  d.start();
  d.deactivate();
  d.process_audio(audio.data(), audio.size(), 16000);
  EXPECT_EQ(d.samples_processed, 0u);
}

TEST(VadRules, HopGridIsKeptAcrossCalls) {
  const std::vector<float> audio = hops({0, 0.25f, 1, 1, 0, 0, 1, 0.75f, 1, 0, 0});
  VoiceActivityDetector whole = make(scripted());
  const std::vector<VoiceActivitySegment> expected = run(whole, audio);
  ASSERT_EQ(expected.size(), 2u);
  for (size_t piece : {1u, 100u, 511u, 513u, 700u}) {
    VoiceActivityDetector d = make(scripted());
    d.start();
    for (size_t at = 0; at < audio.size(); at += piece) {
      d.process_audio(audio.data() + at, std::min(piece, audio.size() - at), 16000);
    }
    expect_same(d.segments, expected);
  }
}

TEST(VadRules, JustUpdatedMarksSegmentsTouchedByTheLastCall) {
  VoiceActivityDetector d = make(scripted());
  d.start();
  auto feed = [&](const std::vector<float>& values) {
    const std::vector<float> audio = hops(values);
    d.process_audio(audio.data(), audio.size(), 16000);
  };
  feed({0, 1, 0});
  ASSERT_EQ(d.segments.size(), 1u);
  EXPECT_TRUE(d.segments[0].just_updated);
  feed({0, 0});
  EXPECT_FALSE(d.segments[0].just_updated);
  feed({1});
  ASSERT_EQ(d.segments.size(), 2u);
  EXPECT_FALSE(d.segments[0].just_updated);
  EXPECT_TRUE(d.segments[1].just_updated);
  EXPECT_FALSE(d.segments[1].is_complete);
  feed({1, 1});
  EXPECT_TRUE(d.segments[1].just_updated);
  EXPECT_EQ(d.segments[1].end_time, seconds(8 * kHop));
}

TEST(VadRules, SegmentAudioIsTheRecordingAfterEveryCall) {
  // A look-behind that is no multiple of the hop wraps its ring mid-hop;
  // every sample differs, so a pre-roll or a hop out of place shows.
  const std::vector<float> values = {0.1f, 0.2f, 0.3f, 0.9f, 0.9f, 0.1f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f};
  std::vector<float> audio;
  for (float v : values) {
    for (int k = 0; k < kHop; ++k) audio.push_back(v + 1e-5f * static_cast<float>(k - kHop / 2));
  }
  for (size_t piece : {audio.size(), size_t{700}, size_t{300}}) {
    Settings s;
    s.look_behind = 1000;
    VoiceActivityDetector d = make(scripted(), s);
    d.start();
    for (size_t at = 0; at < audio.size(); at += piece) {
      d.process_audio(audio.data() + at, std::min(piece, audio.size() - at), 16000);
      for (const VoiceActivitySegment& segment : d.segments) {
        const auto end = static_cast<size_t>(std::lround(segment.end_time * 16000.0f));
        ASSERT_LE(segment.audio_data.size(), end);
        EXPECT_EQ(segment.audio_data, std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(end - segment.audio_data.size()),
                                                         audio.begin() + static_cast<std::ptrdiff_t>(end)))
            << piece << " " << at;
      }
    }
    ASSERT_EQ(d.segments.size(), 2u) << piece;
    EXPECT_EQ(d.segments[0].audio_data.size(), 1000u + 2 * kHop);  // pre-roll, hop 4, closing hop 5
    EXPECT_TRUE(d.segments[0].is_complete);
    EXPECT_EQ(d.segments[1].audio_data.size(), 1000u + 3 * kHop);
    EXPECT_FALSE(d.segments[1].is_complete);
  }
}

// A caller holding the whole recording can have segments without audio: the
// same segments, each naming the samples it covers, with nothing copied.
TEST(VadRules, SegmentsWithoutAudioNameTheSameSamples) {
  // Speech, a pause, speech long enough to be damped, a partial hop.
  std::vector<float> values = {0.1f, 0.9f, 0.9f, 0.9f, 0.1f, 0.2f, 0.1f};
  values.insert(values.end(), 14, 1.0f);
  values.push_back(0.1f);
  std::vector<float> audio;
  for (float v : values) {
    for (int k = 0; k < kHop; ++k) audio.push_back(v + 1e-5f * static_cast<float>(k - kHop / 2));
  }
  audio.resize(audio.size() - 100);
  struct Case {
    uint64_t look_behind;
    uint64_t max_segment;
    size_t piece;
  };
  const Case cases[] = {{8192, 0, audio.size()}, {1000, 0, 700}, {100, 4096, 300}, {0, 4096, audio.size()},
                        {8192, 6144, 333}};
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.look_behind) + "/" + std::to_string(c.max_segment) + "/" +
                              std::to_string(c.piece);
    Settings s;
    s.look_behind = c.look_behind;
    s.max_segment = c.max_segment;
    VoiceActivityDetector kept = make(scripted(), s);
    VoiceActivityDetector ranges = make(scripted(), s);
    ranges.keep_audio = false;
    kept.start();
    ranges.start();
    for (size_t at = 0; at < audio.size(); at += c.piece) {
      const size_t n = std::min(c.piece, audio.size() - at);
      kept.process_audio(audio.data() + at, n, 16000);
      ranges.process_audio(audio.data() + at, n, 16000);
      ASSERT_EQ(kept.segments.size(), ranges.segments.size()) << label;
      for (size_t i = 0; i < kept.segments.size(); ++i) {
        const VoiceActivitySegment& a = kept.segments[i];
        const VoiceActivitySegment& b = ranges.segments[i];
        EXPECT_EQ(a.start_sample, b.start_sample) << label;
        EXPECT_EQ(a.end_sample, b.end_sample) << label;
        EXPECT_EQ(a.start_time, b.start_time) << label;
        EXPECT_EQ(a.end_time, b.end_time) << label;
        EXPECT_EQ(a.is_complete, b.is_complete) << label;
        EXPECT_EQ(a.just_updated, b.just_updated) << label;
        EXPECT_EQ(a.end_time, seconds(a.end_sample)) << label;
        ASSERT_LE(a.start_sample, a.end_sample) << label;
        ASSERT_LE(a.end_sample, audio.size()) << label;
        EXPECT_EQ(a.audio_data, std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(a.start_sample),
                                                   audio.begin() + static_cast<std::ptrdiff_t>(a.end_sample)))
            << label;
        EXPECT_TRUE(b.audio_data.empty()) << label;
      }
    }
    EXPECT_GE(kept.segments.size(), c.max_segment != 0 ? 3u : 2u) << label;
    EXPECT_TRUE(ranges.look_behind_audio.empty()) << label;
    EXPECT_TRUE(ranges.current_segment_audio.empty()) << label;
  }
}

// --- Nothing carries over from one run or detector to another.

TEST(VadIsolation, ProbabilityHistoryStartsAfreshWithEachRun) {
  VoiceActivityDetector d(0.5f, 16, kHop, 8192, 0, &scripted());
  EXPECT_EQ(run(d, hops(std::vector<float>(16, 1.0f))).size(), 1u);
  // Three silent hops: with the previous run's ring (all 1) they would average
  // above the threshold.
  EXPECT_TRUE(run(d, hops({0, 0, 0})).empty());
}

TEST(VadIsolation, ModelStateAndContextStartAfreshWithEachRunAndDetector) {
  // counter: score = 0.01 x (model calls so far in the stream) + the first
  // context sample, i.e. sample 448 of the previous hop.
  SileroVad& counter = model("counter");
  VoiceActivityDetector d = make(counter);
  // Within a run the context is passed on: hop 1 scores 0.01 + 0.6.
  const auto& within = run(d, hops({0.6f, 0, 0}));
  ASSERT_EQ(within.size(), 1u);
  EXPECT_EQ(within[0].start_time, 0.0f);
  EXPECT_EQ(within[0].end_time, seconds(3 * kHop));

  // A run ending in a loud hop after ten calls: a next run that inherited the
  // state (0.11) or the context (0.6) would start in speech.
  const std::vector<float> audio = hops({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.6f});
  const std::vector<VoiceActivitySegment> first = run(d, audio);
  EXPECT_TRUE(first.empty());
  expect_same(run(d, audio), first);
  VoiceActivityDetector other = make(counter);
  expect_same(run(other, audio), first);
}

TEST(VadIsolation, DetectorsSharingAModelKeepTheirOwnState) {
  SileroVad& counter = model("counter");
  Settings s;
  s.threshold = 0.055f;  // the 7th call of a stream (0.06) is the first above
  VoiceActivityDetector a = make(counter, s);
  VoiceActivityDetector b = make(counter, s);
  a.start();
  b.start();
  const std::vector<float> hop = repeat(0.0f, kHop);
  for (int i = 0; i < 8; ++i) {
    a.process_audio(hop.data(), hop.size(), 16000);
    b.process_audio(hop.data(), hop.size(), 16000);
  }
  for (VoiceActivityDetector* d : {&a, &b}) {
    ASSERT_EQ(d->segments.size(), 1u);
    EXPECT_EQ(d->segments[0].end_time, seconds(8 * kHop));
    EXPECT_EQ(d->segments[0].audio_data.size(), 8u * kHop);  // opened at hop 7 with 7 hops of pre-roll
  }
}

// --- Failures

TEST(VadFailures, FailedModelRunReachesTheCaller) {
  const struct {
    const char* model;
    const char* output;
  } cases[] = {{"empty_output", "'output'"}, {"short_state", "'stateN'"}};
  for (const auto& c : cases) {
    VoiceActivityDetector d = make(model(c.model));
    d.start();
    const std::vector<float> audio = hops({1, 1});
    ::testing::internal::CaptureStderr();
    try {
      d.process_audio(audio.data(), audio.size(), 16000);
      ADD_FAILURE() << c.model;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.output)) << c.model;
    }
    ::testing::internal::GetCapturedStderr();
    // The failing hop left no trace.
    EXPECT_EQ(d.samples_processed, 0u);
    EXPECT_TRUE(d.segments.empty());
    EXPECT_EQ(d.probabilities[0], 0.0f);
    EXPECT_EQ(d.vad_state.state[0], 0.0f);
  }
}

TEST(VadFailures, RefusedRunIsReportedOnStandardErrorAndThrown) {
  VoiceActivityDetector d = make(model("wide_input"));
  d.start();
  const std::vector<float> audio = hops({1});
  ::testing::internal::CaptureStderr();
  std::string message;
  try {
    d.process_audio(audio.data(), audio.size(), 16000);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(message, ::testing::StartsWith("Run failed: "));
  EXPECT_THAT(err, HasSubstr(message + "\n"));
  EXPECT_EQ(d.samples_processed, 0u);
  EXPECT_EQ(d.vad_state.context[0], 0.0f);
}

TEST(VadFailures, SampleRatesOutsideTheSupportedRangeAreRefused) {
  VoiceActivityDetector d = make(scripted());
  d.start();
  const std::vector<float> audio = repeat(0.0f, 2000);
  for (int rate : {0, -16000, 999, 384001, 1000000000}) {
    EXPECT_THROW(d.process_audio(audio.data(), audio.size(), rate), std::invalid_argument) << rate;
    EXPECT_THROW(resample_audio(audio, static_cast<float>(rate), 16000.0f), std::invalid_argument) << rate;
  }
  for (int rate : {1000, 384000}) {
    EXPECT_NO_THROW(d.process_audio(audio.data(), audio.size(), rate)) << rate;
  }
  EXPECT_THROW(resample_audio(audio, 16000.0f, NAN), std::invalid_argument);
}

TEST(VadFailures, UnsupportedSettingsAreRefused) {
  EXPECT_THROW(VoiceActivityDetector(0.5f, 16, 256, 8192, 0, &scripted()), std::invalid_argument);
  EXPECT_THROW(VoiceActivityDetector(0.5f, 16, 0, 8192, 0, &scripted()), std::invalid_argument);
  EXPECT_THROW(VoiceActivityDetector(0.5f, 0, 512, 8192, 0, &scripted()), std::invalid_argument);
  // Without a threshold the model takes no hops, so any hop size works.
  VoiceActivityDetector d(0.0f, 16, 256, 8192, 0, &scripted());
  EXPECT_EQ(run(d, repeat(0.0f, 1024)).size(), 1u);
}

TEST(VadFailures, LookBehindShorterThanAHop) {
  Settings s;
  s.look_behind = 100;
  VoiceActivityDetector d = make(scripted(), s);
  const std::vector<float> audio = hops({0, 1, 0});
  const auto& segments = run(d, audio);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].audio_data.size(), 100u + kHop);
  EXPECT_EQ(segments[0].start_time, seconds(2 * kHop) - seconds(100));
}

// --- Resampling

TEST(Resample, Cases) {
  std::vector<float> ramp(4800);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);

  EXPECT_EQ(resample_audio(ramp, 16000.0f, 16000.0f), ramp);
  EXPECT_TRUE(resample_audio(std::vector<float>{}, 48000.0f, 16000.0f).empty());

  // 48000 -> 16000: each output the mean of 4 inputs (shared boundary), the
  // last cut at the final input (3 inputs).
  const std::vector<float> down = resample_audio(ramp, 48000.0f, 16000.0f);
  ASSERT_EQ(down.size(), 1600u);
  EXPECT_EQ(down[0], 1.5f);    // 0..3
  EXPECT_EQ(down[1], 4.5f);    // 3..6
  EXPECT_EQ(down[1599], 4798.0f);  // 4797..4799

  // 8000 -> 16000: linear interpolation, the last two equal the last input.
  const std::vector<float> up = resample_audio(ramp.data(), 100, 8000.0f, 16000.0f);
  ASSERT_EQ(up.size(), 200u);
  EXPECT_EQ(up[0], 0.0f);
  EXPECT_EQ(up[1], 0.5f);
  EXPECT_EQ(up[197], 98.5f);
  EXPECT_EQ(up[198], 99.0f);
  EXPECT_EQ(up[199], 99.0f);

  // 44100 -> 16000: the length is truncated.
  EXPECT_EQ(resample_audio(ramp, 44100.0f, 16000.0f).size(), 16000u * 4800u / 44100u);
  // A buffer too short for one output sample.
  EXPECT_TRUE(resample_audio(ramp.data(), 2, 48000.0f, 16000.0f).empty());

  // Means are taken in single precision: 2^24 + 1 + 1 + 1 sums to 2^24
  // (in double precision the mean would round to 4194305).
  const std::vector<float> large = {16777216.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  EXPECT_EQ(resample_audio(large, 48000.0f, 16000.0f)[0], 4194304.0f);
}

TEST(Resample, PositionsStayExactInLongBuffers) {
  // Past 2^24 samples single-precision positions would skip inputs.
  const size_t n = (size_t{1} << 24) + 4096;
  std::vector<float> in(n);
  for (size_t i = 0; i < n; ++i) in[i] = static_cast<float>(i % 1000);
  const std::vector<float> up = resample_audio(in, 8000.0f, 16000.0f);
  ASSERT_EQ(up.size(), 2 * n);
  for (size_t k = n - 3000; k < n - 1; ++k) {
    ASSERT_EQ(up[2 * k], in[k]) << k;
    ASSERT_EQ(up[2 * k + 1], in[k] + 0.5f * (in[k + 1] - in[k])) << k;
  }
  const std::vector<float> down = resample_audio(in, 48000.0f, 16000.0f);
  ASSERT_EQ(down.size(), n / 3);
  for (size_t i = down.size() - 1000; i + 1 < down.size(); ++i) {
    const size_t s = 3 * i;
    ASSERT_EQ(down[i], (in[s] + in[s + 1] + in[s + 2] + in[s + 3]) / 4.0f) << i;
  }
}

TEST(Resample, DetectorResamplesToTheSameHopGrid) {
  // 48 kHz hops of constant scores segment like the same hops at 16 kHz.
  const std::vector<float> values = {0, 0, 1, 1, 0, 0, 0.75f, 0};
  VoiceActivityDetector at16 = make(scripted());
  const std::vector<VoiceActivitySegment> expected = run(at16, hops(values));
  VoiceActivityDetector at48 = make(scripted());
  const auto& segments = run(at48, hops(values, 3 * kHop), 48000);
  ASSERT_EQ(segments.size(), expected.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].start_time, expected[i].start_time);
    EXPECT_EQ(segments[i].end_time, expected[i].end_time);
    EXPECT_EQ(segments[i].audio_data.size(), expected[i].audio_data.size());
  }
}

// --- The model wrapper

TEST(SileroVadPredict, ScoresAChunkAndAdvancesTheStream) {
  SileroVad& m = scripted();
  SileroVadState stream;
  std::vector<float> chunk(kHop, 0.5f);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = i < 256 ? 0.25f : 0.75f;  // mean 0.5
  float p = -1;
  int speech = -1;
  m.predict(stream, chunk.data(), &p, &speech);
  EXPECT_EQ(p, 0.5f);
  EXPECT_EQ(speech, 1);  // at least the threshold
  std::array<float, SileroVadState::kContextSize> tail;
  tail.fill(0.75f);
  EXPECT_EQ(stream.context, tail) << "the context is the last 64 samples of the input";
  std::fill(chunk.begin(), chunk.end(), 0.25f);
  m.predict(stream, chunk.data(), &p, &speech);
  EXPECT_EQ(p, 0.25f);
  EXPECT_EQ(speech, 0);
  m.predict(stream, chunk.data(), &p, nullptr);  // the speech flag is optional
}

TEST(SileroVadPredict, RealModelCarriesItsStateWithinAStream) {
  SileroVad m(16000, 32, 0.5f);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.window_size_samples, 512);
  SileroVadState stream;
  const std::vector<float> silence(kHop, 0.0f);
  float p = -1;
  m.predict(stream, silence.data(), &p, nullptr);
  EXPECT_GE(p, 0.0f);
  EXPECT_LT(p, 0.1f);
  bool changed = false;
  for (float v : stream.state) changed |= v != 0.0f;
  EXPECT_TRUE(changed) << "stateN is fed back";
  stream.reset();
  float again = -1;
  m.predict(stream, silence.data(), &again, nullptr);
  EXPECT_EQ(again, p);
}

// --- The shared model over the compiled-in Silero model

TEST(VadSharedModel, CreatedOnceForAllDetectors) {
  std::vector<SileroVad*> seen(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      VoiceActivityDetector d(0.5f, 16, kHop, 8192, 240000);
      seen[i] = d.model;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(VoiceActivityDetector::silero_vad, nullptr);
  for (SileroVad* m : seen) EXPECT_EQ(m, VoiceActivityDetector::silero_vad);
  EXPECT_TRUE(VoiceActivityDetector::silero_vad->ok());
  EXPECT_EQ(VoiceActivityDetector::silero_vad->window_size_samples, 512);
  EXPECT_EQ(VoiceActivityDetector::silero_vad->effective_window_size, 576);
}

TEST(VadSharedModel, CompiledInModelIsInOrtFormat) {
  ASSERT_GT(silero_vad_onnx_len, 1000000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(silero_vad_onnx) + 4, 4), "ORTM");
}

}  // namespace
