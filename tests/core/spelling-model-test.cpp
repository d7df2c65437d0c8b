// The spelling classifier over scripted models: logit i of the audio-driven
// models is sample i of the window, plus the window's last sample on logit 0.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/spelling-model.h"
#include "tests/support/temp-dir.h"

namespace {

// Takes the bare name, so the short string in a case table serves both as path and as failure
// label.
std::string model_path(const std::string& name) {
  return std::string(QV_TEST_MODELS_DIR) + "/spelling/" + name + ".ort";
}

// ASSERT macros need a function returning void, hence EXPECT here. A failed load is reported, but
// the caller still gets a non-null model, on which predict answers -1.
std::unique_ptr<SpellingModel> load_model(const std::string& name) {
  auto model = std::make_unique<SpellingModel>(false, std::vector<std::string>{}, "");
  EXPECT_EQ(model->load(model_path(name)), 0) << name;
  return model;
}

// Audio whose first samples are the logits the model will see.
std::vector<float> audio_with_logits(size_t length, const std::vector<std::pair<size_t, float>>& logits) {
  // Indices must be below length because operator[] does not check them. If an index is listed
  // twice, the later value wins.
  std::vector<float> audio(length, 0.0f);
  for (const auto& [index, value] : logits) audio[index] = value;
  return audio;
}

// Softmax probability of a logit L among C classes whose other logits are 0.
float expected_confidence(float logit, size_t classes) {
  // With logit 4 and 36 classes this is 54.598 / (54.598 + 35), about 0.609; with 3 classes the
  // same logit gives about 0.965.
  return std::exp(logit) / (std::exp(logit) + static_cast<float>(classes - 1));
}

// The default classes are the 26 letters followed by ten digit words, so index 25 is the last
// letter and index 26 the first digit.
TEST(SpellingModel, DefaultsHoldWithoutMetadata) {
  auto model = load_model("spelling_default");
  EXPECT_EQ(model->expected_sample_rate(), 16000);
  EXPECT_EQ(model->window_seconds(), 1.0f);
  EXPECT_EQ(model->window_sample_count(), 16000u);
  EXPECT_EQ(model->model_input_name(), "waveform");
  EXPECT_EQ(model->model_output_name(), "logits");
  // Must be fatal: the next two lines index into the list.
  ASSERT_EQ(model->class_names().size(), 36u);
  EXPECT_EQ(model->class_names()[25], "z");
  EXPECT_EQ(model->class_names()[26], "zero");
}

// window is the sample count that follows from rate and clip; it is written out rather than
// computed, so the rounding itself is under test.
struct MetaCase {
  std::string model;
  int32_t rate;
  float clip;
  uint64_t window;
  std::string input, output;
  std::vector<std::string> classes;  // empty: the 36 defaults
};

// The window is rate times clip, rounded: 8000 * 0.5 = 4000 and 16000 * 2.5 = 40000. A clip of 0
// is kept as 0, yet the window is held at one sample. Rows whose metadata cannot be used expect
// the same values as a model without metadata, and the load still succeeds.
TEST(SpellingModel, MetadataOverridesDefaults) {
  const std::vector<MetaCase> cases = {
      {"spelling_rate8k", 8000, 0.5f, 4000, "waveform", "logits", {}},
      {"spelling_names", 16000, 1.0f, 16000, "audio", "scores", {}},
      {"spelling_classes3", 16000, 1.0f, 16000, "waveform", "logits", {"a", "b", "c"}},
      {"spelling_classes_escaped", 16000, 1.0f, 16000, "waveform", "logits", {"x\"y", "k", "seven"}},
      {"spelling_classes_bad", 16000, 1.0f, 16000, "waveform", "logits", {}},
      {"spelling_classes_empty", 16000, 1.0f, 16000, "waveform", "logits", {}},
      {"spelling_classes_unclosed", 16000, 1.0f, 16000, "waveform", "logits", {}},
      {"spelling_classes_commas", 16000, 1.0f, 16000, "waveform", "logits", {"p\\q"}},
      {"spelling_bad_numbers", 16000, 1.0f, 16000, "waveform", "logits", {}},
      {"spelling_clip_zero", 16000, 0.0f, 1, "waveform", "logits", {}},
      {"spelling_round_half", 5, 0.5f, 3, "waveform", "logits", {}},  // 2.5 rounds away from zero
      {"spelling_clip_long", 16000, 2.5f, 40000, "waveform", "logits", {}},
      {"spelling_clip_nan", 16000, 1.0f, 16000, "waveform", "logits", {}},
  };
  for (const auto& c : cases) {
    auto model = load_model(c.model);
    EXPECT_EQ(model->expected_sample_rate(), c.rate) << c.model;
    // Exact comparison works because 0, 0.5, 1 and 2.5 have exact float representations.
    EXPECT_EQ(model->window_seconds(), c.clip) << c.model;
    EXPECT_EQ(model->window_sample_count(), c.window) << c.model;
    EXPECT_EQ(model->model_input_name(), c.input) << c.model;
    EXPECT_EQ(model->model_output_name(), c.output) << c.model;
    if (c.classes.empty()) {
      EXPECT_EQ(model->class_names().size(), 36u) << c.model;
    } else {
      EXPECT_EQ(model->class_names(), c.classes) << c.model;
    }
  }
}

// label is the class name and character is what would be typed for it: class "seven" gives "7",
// while a letter class gives itself.
struct PredictCase {
  const char* name;
  std::string model;
  size_t audio_length;
  std::vector<std::pair<size_t, float>> samples;
  std::string character;
  std::string label;
  float confidence;
};

// In the last-sample row logit 5 is 4 and sample 15999 puts 8 on logit 0, so "a" wins with e^8 /
// (e^8 + e^4 + 34), about 0.971. The next row adds 36 at sample 16000 and expects the same answer:
// the window is the start of the audio, not its end.
TEST(SpellingModel, PredictsWhatTheAudioScripts) {
  const float l = 4.0f;
  // A tie splits the probability: e^4 / (2 * e^4 + 34) is about 0.381. In the one-sample window,
  // sample 0 is both first and last and counts twice on logit 0, hence l / 2 in that row: 2 + 2 =
  // 4.
  const std::vector<PredictCase> cases = {
      {"letter", "spelling_default", 16000, {{3, l}}, "d", "d", expected_confidence(l, 36)},
      {"letter k", "spelling_default", 16000, {{10, l}}, "k", "k", expected_confidence(l, 36)},
      {"digit class", "spelling_default", 16000, {{33, l}}, "7", "seven", expected_confidence(l, 36)},
      {"tie picks the lower index", "spelling_default", 16000, {{5, l}, {3, l}}, "d", "d",
       std::exp(l) / (2 * std::exp(l) + 34)},
      {"short audio padded with silence", "spelling_default", 8000, {{5, l}}, "f", "f", expected_confidence(l, 36)},
      {"last window sample is heard", "spelling_default", 16000, {{5, l}, {15999, 2 * l}}, "a", "a",
       std::exp(2 * l) / (std::exp(2 * l) + std::exp(l) + 34)},
      {"long audio cut to the window", "spelling_default", 48000, {{5, l}, {15999, 2 * l}, {16000, 9 * l}}, "a",
       "a", std::exp(2 * l) / (std::exp(2 * l) + std::exp(l) + 34)},
      {"samples beyond the window unheard", "spelling_default", 48000, {{5, l}, {16000, 9 * l}}, "f", "f",
       expected_confidence(l, 36)},
      {"only the listed classes count", "spelling_classes3", 16000, {{1, l}, {10, 3 * l}}, "b", "b",
       expected_confidence(l, 3)},
      {"renamed input and output", "spelling_names", 16000, {{7, l}}, "h", "h", expected_confidence(l, 36)},
      {"8 kHz half-second window", "spelling_rate8k", 4000, {{2, l}}, "c", "c", expected_confidence(l, 36)},
      {"one-sample window", "spelling_clip_zero", 5, {{0, l / 2}}, "a", "a", expected_confidence(l, 36)},
      {"window of 2.5 samples holds 3", "spelling_round_half", 3, {{1, l}}, "b", "b", expected_confidence(l, 36)},
      {"escaped class names", "spelling_classes_escaped", 16000, {{0, l}}, "x\"y", "x\"y", expected_confidence(l, 3)},
      {"fixed d at 0.9", "spelling_fixed_d90", 16000, {{12, 9 * l}}, "d", "d", 0.9f},
      {"fixed seven at 0.6", "spelling_fixed_seven60", 100, {}, "7", "seven", 0.6f},
  };
  for (const auto& c : cases) {
    auto model = load_model(c.model);
    const std::vector<float> audio = audio_with_logits(c.audio_length, c.samples);
    SpellingPrediction out;
    // Passing the model's own rate keeps the rate check out of the way, also for the models at
    // 8000 and 5 samples a second.
    ASSERT_EQ(model->predict(audio.data(), audio.size(), model->expected_sample_rate(), &out), 0) << c.name;
    EXPECT_EQ(out.character, c.character) << c.name;
    EXPECT_EQ(out.label, c.label) << c.name;
    // The model and the expected formula may round their exponentials differently, so a small
    // tolerance is needed.
    EXPECT_NEAR(out.confidence, c.confidence, 1e-5) << c.name;
  }
}

TEST(SpellingModel, LoadsFromMemoryInPlace) {
  // Declared before the model and therefore destroyed after it: a model that reads the buffer in
  // place needs the bytes for as long as it lives.
  const std::string bytes = qvtest::read_file(model_path("spelling_classes3"));
  SpellingModel model(false, {}, "");
  ASSERT_EQ(model.load_from_memory(bytes.data(), bytes.size()), 0);
  EXPECT_EQ(model.class_names().size(), 3u);  // metadata read from memory too
  const std::vector<float> audio = audio_with_logits(16000, {{2, 3.0f}});
  SpellingPrediction out;
  ASSERT_EQ(model.predict(audio.data(), audio.size(), 16000, &out), 0);
  EXPECT_EQ(out.label, "c");
}

// The failures run one after another on the same object. Each returns -1, and afterwards the model
// must still say it is not loaded and refuse to predict.
TEST(SpellingModel, LoadFailures) {
  SpellingModel model(false, {}, "");
  // GoogleTest allows one stderr capture at a time, so this one has to be fetched before another
  // can start.
  testing::internal::CaptureStderr();
  EXPECT_EQ(model.load("/nonexistent/spelling.ort"), -1);
  const std::string garbage = "not a model at all";
  EXPECT_EQ(model.load_from_memory(garbage.data(), garbage.size()), -1);
  EXPECT_EQ(model.load_from_memory(nullptr, 10), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error: -1"), std::string::npos) << err;
  EXPECT_FALSE(model.loaded());
  const std::vector<float> audio(16000, 0.0f);
  SpellingPrediction out;
  EXPECT_EQ(model.predict(audio.data(), audio.size(), 16000, &out), -1);
}

// The capture must begin before the constructor, because the provider list is handled there and
// not in load.
TEST(SpellingModel, UnknownProviderIsLoggedAndLoadingGoesOn) {
  testing::internal::CaptureStderr();
  SpellingModel model(false, {"foo"}, "");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ORT Error: Unknown ONNX Runtime execution provider: foo"), std::string::npos) << err;
  EXPECT_EQ(model.load(model_path("spelling_default")), 0);
}

// rate is what the caller claims for the audio, which need not be what the model expects.
struct FailureCase {
  const char* name;
  std::string model;
  std::vector<float> audio;
  int32_t rate;
  std::string message;  // expected on standard error; empty: none checked
};

// A wrong rate is refused, not resampled. NaN and infinite logits must also fail, since a softmax
// over them has no usable confidence. A window too large for a tensor passes load and fails here.
TEST(SpellingModel, PredictFailuresLeaveTheRecordUntouched) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> silence(16000, 0.0f);
  const std::vector<FailureCase> cases = {
      {"rate mismatch", "spelling_rate8k", silence, 16000,
       "SpellingModel::predict sample_rate mismatch: got 16000, expected 8000"},
      {"rate mismatch at default", "spelling_default", silence, 44100,
       "SpellingModel::predict sample_rate mismatch: got 44100, expected 16000"},
      {"non-float input", "spelling_double_input", silence, 16000, "is not float"},
      {"non-float output", "spelling_int64_output", silence, 16000, "Tensor data type is not float\n"},
      {"empty output", "spelling_empty_output", silence, 16000, ""},
      {"window too large for a tensor", "spelling_clip_huge", silence, 16000, "exceeds maximum"},
      {"NaN logit", "spelling_default", audio_with_logits(16000, {{4, nan}}), 16000, ""},
      {"infinite logit", "spelling_default", audio_with_logits(16000, {{4, inf}}), 16000, ""},
  };
  for (const auto& c : cases) {
    auto model = load_model(c.model);
    // The fields run character, confidence, label, unlike PredictCase, where label comes second.
    // These starting values show whether a failing call wrote part of its answer before it gave
    // up.
    SpellingPrediction out{"untouched", 0.25f, "label"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(model->predict(c.audio.data(), c.audio.size(), c.rate, &out), -1) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.message.empty()) {
      EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(out.character, "untouched") << c.name;
    EXPECT_EQ(out.confidence, 0.25f) << c.name;
    EXPECT_EQ(out.label, "label") << c.name;
  }
}

// Short audio is padded, but a length of 0 is an error, even with a valid pointer.
TEST(SpellingModel, PredictRejectsMissingArguments) {
  auto model = load_model("spelling_default");
  const std::vector<float> audio(16000, 0.0f);
  SpellingPrediction out{"untouched", 0.25f, "label"};
  EXPECT_EQ(model->predict(audio.data(), audio.size(), 16000, nullptr), -1);
  EXPECT_EQ(model->predict(nullptr, audio.size(), 16000, &out), -1);
  EXPECT_EQ(model->predict(audio.data(), 0, 16000, &out), -1);
  EXPECT_EQ(out.character, "untouched");
}

// Thread t raises sample t, so the four threads expect a, b, c and d. If two runs shared a buffer,
// a thread could get another one's letter.
TEST(SpellingModel, ConcurrentPredictionsEachGetTheirOwnAnswer) {
  auto model = load_model("spelling_default");
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&model, t] {
      const std::vector<float> audio = audio_with_logits(16000, {{t, 5.0f}});
      for (int i = 0; i < 20; ++i) {
        SpellingPrediction out;
        // ASSERT returns from the lambda, so a failure ends this thread's loop and not the whole
        // test.
        ASSERT_EQ(model->predict(audio.data(), audio.size(), 16000, &out), 0);
        EXPECT_EQ(out.label, std::string(1, static_cast<char>('a' + t)));
      }
    });
  }
  // The threads hold a reference to the local model and must finish before it is destroyed.
  for (auto& th : threads) th.join();
}

}  // namespace
