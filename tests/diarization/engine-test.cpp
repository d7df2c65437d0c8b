// Engine construction from the built-in texts and the model sources, and the
// per-chunk segmentation and embeddings on the stand-in models.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "diarization/embedding-ort.h"
#include "diarization/engine.h"
#include "diarization/fbank.h"
#include "diarization/resample.h"
#include "tests/diarization/engine-fixture.h"
#include "tests/support/temp-dir.h"

namespace {

using diarization::DiarizationEngine;
using diarization::ModelSources;
using diartest::model_path;
using diartest::shared_engine;
using diartest::stand_in_sources;

// Builds an engine and throws it away; the result is the exception's text, or an empty string when
// construction succeeded. Tests compare against "" to assert success.
std::string construction_error(const ModelSources& sources) {
  try {
    DiarizationEngine engine(sources);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The full message is kNeeds, then "segmentation" or "speaker embedding", then kNeedsTail, and the
// tests compare it whole, so a change of wording in the engine must be repeated here.
const std::string kNeeds = "Speaker diarization needs the ";
const std::string kNeedsTail =
    " model, which is no longer compiled into the library. Download the diarization models and pass the directory "
    "holding them (see docs/diarization-models.md).";

// Expects an engine that has not run a chunk yet: the frame and speaker counts must still be 0,
// and the first segmentation run fills them in. The shared engine does not qualify once another
// test has used it.
void expect_built_in_configuration(const DiarizationEngine& engine) {
  EXPECT_EQ(engine.sample_rate, 16000);
  EXPECT_EQ(engine.num_channels, 1);
  EXPECT_EQ(engine.chunk_num_samples, 160000);
  EXPECT_TRUE(engine.export_includes_powerset_to_multilabel);
  EXPECT_DOUBLE_EQ(engine.chunk_duration, 10.0);
  EXPECT_DOUBLE_EQ(engine.chunk_step, 1.0);
  EXPECT_DOUBLE_EQ(engine.receptive_field_duration, 0.0619375);
  EXPECT_DOUBLE_EQ(engine.receptive_field_step, 0.016875);
  EXPECT_EQ(engine.embedding_sample_rate, 16000);
  EXPECT_EQ(engine.num_mel_bins, 80);
  EXPECT_FLOAT_EQ(engine.frame_length_ms, 25.0f);
  EXPECT_FLOAT_EQ(engine.frame_shift_ms, 10.0f);
  EXPECT_EQ(engine.embedding_dim, 256);
  EXPECT_TRUE(engine.embedding_exclude_overlap);
  EXPECT_TRUE(engine.fbank_first);
  EXPECT_DOUBLE_EQ(engine.min_duration_off, 0.0);
  EXPECT_DOUBLE_EQ(engine.min_duration_on, 0.0);
  EXPECT_DOUBLE_EQ(engine.vbx_params.threshold, 0.6);
  EXPECT_DOUBLE_EQ(engine.vbx_params.Fa, 0.07);
  EXPECT_DOUBLE_EQ(engine.vbx_params.Fb, 0.8);
  EXPECT_EQ(engine.vbx_params.lda_dimension, 128);
  EXPECT_EQ(engine.vbx_params.min_speakers, 1);
  EXPECT_EQ(engine.vbx_params.max_speakers, 1000000000);
  EXPECT_EQ(engine.vbx_params.num_speakers, -1);
  EXPECT_NE(engine.speaker_bounds_json.find("\"max_speakers\": null"), std::string::npos);
  // This has to be an ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(engine.plda, nullptr);
  EXPECT_EQ(engine.plda->lda_dim, 128);
  EXPECT_EQ(engine.num_frames, 0);
  EXPECT_EQ(engine.num_local_speakers, 0);
  // The stand-in embedding model embeds anything with one filter-bank frame.
  EXPECT_EQ(engine.min_num_samples, 400);
  EXPECT_STREQ(engine.segmentation_input_name.get(), "waveform");
  EXPECT_STREQ(engine.segmentation_output_name.get(), "scores");
}

TEST(DiarizationEngineTest, ModelSourceErrors) {
  EXPECT_EQ(construction_error(ModelSources{}), kNeeds + "segmentation" + kNeedsTail);
  ModelSources no_embedding = stand_in_sources();
  // Clears the path and the bytes together. The segmentation model stays valid, so the message has
  // to name the embedding model.
  no_embedding.embedding = {};
  EXPECT_EQ(construction_error(no_embedding), kNeeds + "speaker embedding" + kNeedsTail);

  qvtest::TempDir dir;
  const std::string garbage = dir.write("garbage.ort", "not a model at all");
  struct Case {
    const char* what;
    ModelSources sources;
  };
  std::vector<Case> cases;
  // Each case starts from working sources and spoils a single model, so the failure can come from
  // nothing else.
  ModelSources missing = stand_in_sources();
  missing.segmentation.path = dir.file("missing.ort");
  cases.push_back({"missing segmentation file", missing});
  ModelSources unreadable = stand_in_sources();
  unreadable.embedding.path = garbage;
  cases.push_back({"malformed embedding file", unreadable});
  ModelSources bad_bytes = stand_in_sources();
  static const char kBytes[] = "ORTM but not really";
  bad_bytes.segmentation.data = kBytes;
  // sizeof counts the terminating zero, so 20 bytes are passed for the 19 characters. The valid
  // path is still set, which means the engine must fail on the bytes and not fall back to the
  // file.
  bad_bytes.segmentation.size = sizeof(kBytes);
  cases.push_back({"malformed segmentation bytes", bad_bytes});
  // Just the presence of a message is checked here, not its wording.
  for (const Case& c : cases) EXPECT_FALSE(construction_error(c.sources).empty()) << c.what;
}

TEST(DiarizationEngineTest, BytesWinOverPaths) {
  // ModelSources takes a raw pointer and a size, so these strings own the bytes and must outlive
  // every construction below that uses them.
  const std::string segmentation = qvtest::read_file(model_path("segmentation"));
  const std::string embedding = qvtest::read_file(model_path("embedding"));
  ModelSources sources;
  // The paths name files that don't exist, so construction can succeed only if the bytes are used.
  sources.segmentation = {"/no/such/segmentation.ort", segmentation.data(), segmentation.size()};
  sources.embedding = {"/no/such/embedding.ort", embedding.data(), embedding.size()};
  EXPECT_EQ(construction_error(sources), "");
  // A pointer without a size is no bytes: the path is used.
  ModelSources empty_bytes = stand_in_sources();
  empty_bytes.segmentation.data = segmentation.data();
  empty_bytes.segmentation.size = 0;
  EXPECT_EQ(construction_error(empty_bytes), "");
  // With the size still 0 and the path now empty, nothing is left to load, and the error is the
  // same as for sources that were never filled in.
  empty_bytes.segmentation.path.clear();
  EXPECT_EQ(construction_error(empty_bytes), kNeeds + "segmentation" + kNeedsTail);
}

TEST(DiarizationEngineTest, EmbeddingOutputShorterThanTheDimensionIsAnError) {
  ModelSources sources = stand_in_sources();
  sources.embedding.path = model_path("embedding_short");
  // The error comes out of the constructor, so a model whose output is too short is found before
  // any chunk is embedded.
  EXPECT_EQ(construction_error(sources), "embedding model: output has fewer values than the embedding dimension");
}

TEST(DiarizationEngineTest, TextReaders) {
  // The text has a repeated key, a space before a colon, an exponent, a string value and a key
  // with a dot. The first "a" wins, giving 1.5 and not 7, and -2e3 reads as -2000.
  const std::string text = R"({"a": 1.5, "b" : -2e3, "c": "x", "a": 7, "p.q": 4})";
  EXPECT_DOUBLE_EQ(diarization::json_double(text, "a"), 1.5);
  EXPECT_DOUBLE_EQ(diarization::json_double(text, "b"), -2000.0);
  try {
    diarization::json_double(text, "chunk_duration_sec");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "json missing \"chunk_duration_sec\"");
  }
  // The key exists but holds a string, which is refused just as a missing key is.
  EXPECT_THROW(diarization::json_double(text, "c"), std::runtime_error);
  double out = 9.0;
  EXPECT_FALSE(diarization::try_regex_double(text, "z", out));
  // A failed search leaves the output as it was, so a caller can put a default there beforehand.
  EXPECT_DOUBLE_EQ(out, 9.0);
  // The key is given as a pattern, so the dot is escaped to match a literal dot.
  EXPECT_TRUE(diarization::try_regex_double(text, "p\\.q", out));
  EXPECT_DOUBLE_EQ(out, 4.0);
}

using Texts = diarization::ConfigurationTexts;
using TextEdits = std::vector<std::pair<std::string, std::string>>;

// Makes the edits (text, replacement) to one text.
void edit_text(std::string& text, const TextEdits& edits) {
  for (const auto& [from, to] : edits) {
    // Replaces the first occurrence only. A text that isn't found fails the test, because
    // otherwise the case would go on with the unedited built-in text and could pass for the wrong
    // reason.
    const size_t at = text.find(from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no " << from;
      continue;
    }
    text.replace(at, from.size(), to);
  }
}

TEST(DiarizationEngineTest, DefaultsOfTheConfigurationTexts) {
  // Each engine is built from the built-in texts with the segmentation and
  // pipeline texts edited.
  const struct {
    // The edits for the segmentation and pipeline texts are followed by the values expected from
    // the engine. The chunk length is changed in both cases, so a value of 5.0 proves that the
    // edited text was read.
    const char* what;
    TextEdits segmentation;
    TextEdits pipeline;
    double chunk_duration;
    double chunk_step;
    bool exclude_overlap;
  } cases[] = {
      {"a 5 s chunk without a step, no overlap flag",
       {{"\"chunk_duration_sec\": 10.0", "\"chunk_duration_sec\": 5.0"}, {"\"chunk_step_sec\": 1.0,", ""}},
       {{"\"embedding_exclude_overlap\"", "\"exclude_overlap\""}},
       5.0,
       0.5,
       false},
      {"a 5 s chunk with a 2 s step, an overlap flag that is no boolean",
       {{"\"chunk_duration_sec\": 10.0", "\"chunk_duration_sec\": 5.0"},
        {"\"chunk_step_sec\": 1.0", "\"chunk_step_sec\": 2.0"}},
       {{"\"embedding_exclude_overlap\": true", "\"embedding_exclude_overlap\": \"true\""}},
       5.0,
       2.0,
       false},
  };
  for (const auto& c : cases) {
    // A fresh copy for every case keeps the edits of one case out of the next.
    Texts texts = diarization::built_in_configuration_texts();
    edit_text(texts.segmentation, c.segmentation);
    edit_text(texts.pipeline, c.pipeline);
    DiarizationEngine engine(stand_in_sources(), texts);
    EXPECT_DOUBLE_EQ(engine.chunk_duration, c.chunk_duration) << c.what;
    // Without a step in the text, a 5 s chunk gets a 0.5 s step; a step that is given, such as 2
    // s, is kept as it stands.
    EXPECT_DOUBLE_EQ(engine.chunk_step, c.chunk_step) << c.what;
    // An overlap flag that is missing or written as a string reads as false and raises no error,
    // unlike the powerset flag in the failures below.
    EXPECT_EQ(engine.embedding_exclude_overlap, c.exclude_overlap) << c.what;
  }

  // These settings have no default. A powerset flag of the wrong type gives the same message as a
  // missing one, so 1 is not taken for true.
  const struct {
    const char* what;
    TextEdits edits;
    const char* error;
  } failures[] = {
      {"no powerset flag",
       {{"\"export_includes_powerset_to_multilabel\": true,", ""}},
       "json missing bool \"export_includes_powerset_to_multilabel\""},
      {"a powerset flag that is no boolean",
       {{"\"export_includes_powerset_to_multilabel\": true", "\"export_includes_powerset_to_multilabel\": 1"}},
       "json missing bool \"export_includes_powerset_to_multilabel\""},
      {"no chunk duration", {{"\"chunk_duration_sec\": 10.0,", ""}}, "json missing \"chunk_duration_sec\""},
  };
  for (const auto& f : failures) {
    Texts texts = diarization::built_in_configuration_texts();
    edit_text(texts.segmentation, f.edits);
    try {
      DiarizationEngine engine(stand_in_sources(), texts);
      // Reached only when construction succeeded, which is the failure here; the loop still goes
      // on to the remaining cases.
      ADD_FAILURE() << f.what;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), f.error) << f.what;
    }
  }
}

TEST(DiarizationEngineTest, WhichInputTakesTheFilterBanks) {
  using diarization::embedding_ort::embedding_json_inputs_fbank_first;
  // The answer is false only where "weights" comes before "fbank" inside "input_names". Names
  // outside that list don't count, and a card without the list, or with a list that lacks "fbank",
  // gives true.
  const struct {
    const char* card;
    bool fbank_first;
  } cases[] = {
      {R"({"input_names": ["fbank", "weights"]})", true},
      {R"({"input_names": ["weights", "fbank"]})", false},
      {R"({"weights": 1, "input_names": ["fbank", "weights"]})", true},
      {R"({"fbank": 1, "input_names": ["weights"]})", true},
      {R"({"inputs": ["weights", "fbank"]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(embedding_json_inputs_fbank_first(c.card), c.fbank_first) << c.card;
}

TEST(DiarizationEngineTest, ExtractChunkAudio) {
  const float audio[4] = {1, 2, 3, 4};
  // The arguments are the audio, its length, the start, the sample count and the channel count.
  // Starting at -2, the first two samples lie before the audio and become zeros, and the next two
  // are 1 and 2.
  EXPECT_EQ(DiarizationEngine::extract_chunk_audio(audio, 4, -2, 4, 1), (std::vector<float>{0, 0, 1, 2}));
  EXPECT_EQ(DiarizationEngine::extract_chunk_audio(audio, 4, 3, 3, 1), (std::vector<float>{4, 0, 0}));
  EXPECT_EQ(DiarizationEngine::extract_chunk_audio(audio, 4, 9, 2, 1), (std::vector<float>{0, 0}));
  // With two channels the mono samples are repeated one whole channel after the other: 2, 3, 2, 3
  // and not 2, 2, 3, 3.
  EXPECT_EQ(DiarizationEngine::extract_chunk_audio(audio, 4, 1, 2, 2), (std::vector<float>{2, 3, 2, 3}));
  // The range hangs over both ends, with 10 zeros before the four samples and 16 after, and the
  // length is still the one asked for.
  EXPECT_EQ(DiarizationEngine::extract_chunk_audio(audio, 4, -10, 30, 1).size(), 30u);
}

TEST(DiarizationEngineTest, LinearResample) {
  using wav_pcm::linear_resample;
  // Three samples at a third of the rate give one, taken at the centre of the three: (0 + 0.5) * 3
  // - 0.5 = 1, the sample with value 2.
  EXPECT_EQ(linear_resample({1, 2, 3}, 48000, 16000), (std::vector<float>{2}));
  // A third of a sample would round to none, but input that isn't empty gives at least one sample.
  EXPECT_EQ(linear_resample({5}, 48000, 16000), (std::vector<float>{5}));
  // Outputs lie at input positions -0.25, 0.25, 0.75 and 1.25. The outer two are clamped to the
  // ends, giving 4 and 8, and the inner two interpolate to 5 and 7.
  EXPECT_EQ(linear_resample({4, 8}, 8000, 16000), (std::vector<float>{4, 5, 7, 8}));
  EXPECT_EQ(linear_resample({4, 8}, 16000, 16000), (std::vector<float>{4, 8}));
  EXPECT_TRUE(linear_resample({}, 8000, 16000).empty());
  try {
    linear_resample({1}, 0, 16000);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "resample: bad sample rate");
  }
}

TEST(DiarizationEngineTest, BuiltInConfigurationAndSegmentationSizes) {
  // Needs its own engine, since the shared one may already know its sizes and this test checks
  // them before and after the first run.
  DiarizationEngine engine(stand_in_sources());
  expect_built_in_configuration(engine);
  const std::vector<float> silence(160000, 0.0f);
  // Embedding needs the frame and speaker counts that segmentation discovers, so calling it first
  // is an error. The silence serves as scores too, as their values don't matter here.
  EXPECT_THROW(engine.run_embedding_ort_single(silence.data(), silence.data()), std::runtime_error);
  const std::vector<float> scores = engine.run_segmentation_ort_single(silence.data());
  // The count agrees with the receptive field: (10 - 0.0619375) / 0.016875 is about 588.9, so 588
  // steps fit after the first frame, making 589.
  EXPECT_EQ(engine.num_frames, 589);
  EXPECT_EQ(engine.num_local_speakers, 3);
  ASSERT_EQ(scores.size(), 589u * 3u);
  for (float s : scores) ASSERT_EQ(s, 0.0f);

  // Pretends that an earlier chunk gave 300 frames, so the model's 589 no longer agree with the
  // stored size.
  engine.num_frames = 300;
  try {
    engine.run_segmentation_ort_single(silence.data());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ORT output shape changed across chunks");
  }
  // The failed run must leave the stored sizes alone and not replace them with the new shape.
  EXPECT_EQ(engine.num_frames, 300);
  EXPECT_EQ(engine.num_local_speakers, 3);
}

TEST(DiarizationEngineTest, MalformedSegmentationOutputs) {
  const std::vector<float> silence(160000, 0.0f);
  const struct {
    const char* model;
    const char* error;
  } cases[] = {
      {"segmentation_rank2", "unexpected ORT output rank"},
      {"segmentation_int", "segmentation model: output is not a float tensor"},
  };
  // These models load without complaint and fail on their first run. The engine is therefore built
  // outside the try block, where a throwing constructor would fail the test.
  for (const auto& c : cases) {
    ModelSources sources = stand_in_sources();
    sources.segmentation.path = model_path(c.model);
    DiarizationEngine engine(sources);
    try {
      engine.run_segmentation_ort_single(silence.data());
      ADD_FAILURE() << c.model;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // The output is checked before its sizes are stored, so a rejected output leaves the engine as
    // if it had never run.
    EXPECT_EQ(engine.num_frames, 0) << c.model;
  }
}

TEST(DiarizationEngineTest, SegmentationSeparatesTheTwoVoices) {
  DiarizationEngine& engine = shared_engine();
  const std::vector<float>& audio = diartest::two_voices();
  const std::vector<float> chunk =
      DiarizationEngine::extract_chunk_audio(audio.data(), static_cast<int64_t>(audio.size()), 0, 160000, 1);
  const std::vector<float> scores = engine.run_segmentation_ort_single(chunk.data());
  ASSERT_EQ(scores.size(), 589u * 3u);
  // Frame f's middle lies at f * 0.016875 + 0.031 s; the first chunk holds
  // the low voice's first turn and most of the high voice's.
  int32_t low_in_low = 0, high_in_low = 0, low_in_high = 0, high_in_high = 0;
  for (const auto& turn : diartest::two_voice_turns()) {
    for (int32_t f = 0; f < 589; ++f) {
      const double t = f * 0.016875 + 0.031;
      // Frames within 0.3 s of a turn's edge are left out, since the change of voice need not fall
      // exactly on the labelled time. Turns after the last frame's middle, at about 9.95 s, match
      // no frame and add nothing.
      if (t < turn.start + 0.3 || t > turn.end - 0.3) continue;
      // Scores hold three values for each frame: the low voice is column 0, the high voice column
      // 1, and column 2 must stay silent. They are exactly 0 or 1, so comparing with == is sound.
      const bool low = scores[static_cast<size_t>(f) * 3] == 1.0f;
      const bool high = scores[static_cast<size_t>(f) * 3 + 1] == 1.0f;
      EXPECT_EQ(scores[static_cast<size_t>(f) * 3 + 2], 0.0f);
      if (turn.voice == "low") {
        low_in_low += low;
        high_in_low += high;
      } else {
        low_in_high += low;
        high_in_high += high;
      }
    }
  }
  // The minimum counts keep the ratio below from passing on nearly empty counts; 150 frames are
  // about 2.5 s and 100 about 1.7 s.
  EXPECT_GT(low_in_low, 150);
  EXPECT_GT(high_in_high, 100);
  // Wrong activations must stay below a twentieth of the right ones: with 300 right, at most 14
  // wrong.
  EXPECT_LT(high_in_low + low_in_high, (low_in_low + high_in_high) / 20);
}

// Embeddings with crafted scores: which weights each local speaker gets.
class EmbeddingWeightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = &shared_engine();
    const std::vector<float>& audio = diartest::two_voices();
    chunk_ = DiarizationEngine::extract_chunk_audio(audio.data(), static_cast<int64_t>(audio.size()), 0, 160000, 1);
    // Run for its side effect: it sets the engine's frame and speaker counts, which the embedding
    // calls need. The scores are dropped because each test crafts its own.
    engine_->run_segmentation_ort_single(chunk_.data());
    // The same filter-bank settings as the engine's, so embed_with feeds the model the features
    // that the engine computes for this chunk.
    diarization::fbank::wespeaker_like_fbank(16000.0f, 80, 25.0f, 10.0f, chunk_.data(), 160000, features_, frames_,
                                             bins_);
  }
  // Runs the embedding model directly with the given weights, one for each segmentation frame.
  // This goes around the engine's own choice of weights and gives the tests a row to compare with.
  std::vector<float> embed_with(const std::vector<float>& weights) {
    std::vector<float> out(256);
    diarization::embedding_ort::run_embedding_ort(*engine_->embedding_session, engine_->memory_info,
                                                  engine_->allocator, true, features_.data(), frames_, bins_,
                                                  weights.data(), static_cast<int32_t>(weights.size()), out.data(),
                                                  256);
    return out;
  }
  // Embeddings lie one local speaker after another, 256 values each, so speaker 1 takes values 256
  // to 511.
  static std::vector<float> row(const std::vector<float>& embeddings, int32_t s) {
    return std::vector<float>(embeddings.begin() + s * 256, embeddings.begin() + (s + 1) * 256);
  }
  DiarizationEngine* engine_ = nullptr;
  std::vector<float> chunk_;
  std::vector<float> features_;
  int32_t frames_ = 0;
  int32_t bins_ = 0;
};

TEST_F(EmbeddingWeightsTest, InactiveSpeakersGetNaNRows) {
  // A score of exactly 0.5 does not count as active, so all three speakers are inactive.
  const std::vector<float> scores(589 * 3, 0.5f);
  const std::vector<float> embeddings = engine_->run_embedding_ort_single(chunk_.data(), scores.data());
  ASSERT_EQ(embeddings.size(), 3u * 256u);
  for (float v : embeddings) ASSERT_TRUE(std::isnan(v));
}

TEST_F(EmbeddingWeightsTest, CleanFramesDecideBetweenCleanAndFullWeights) {
  // m = ceil(589 * 400 / 160000) = 2 clean frames are not enough; 3 are.
  for (int32_t clean_frames : {0, 2, 3, 40}) {
    std::vector<float> scores(589 * 3, 0.0f);
    std::vector<float> full(589, 1.0f);
    std::vector<float> clean(589, 0.0f);
    std::vector<float> second(589, 1.0f);
    for (int32_t f = 0; f < 589; ++f) {
      scores[static_cast<size_t>(f) * 3] = 1.0f;
      // Speaker 0 talks throughout and speaker 1 pauses for clean_frames frames from frame 100 on,
      // so speaker 0 is alone exactly there. Speaker 2 never talks.
      const bool alone = f >= 100 && f < 100 + clean_frames;
      scores[static_cast<size_t>(f) * 3 + 1] = alone ? 0.0f : 1.0f;
      if (alone) clean[static_cast<size_t>(f)] = 1.0f;
      if (alone) second[static_cast<size_t>(f)] = 0.0f;
    }
    const std::vector<float> embeddings = engine_->run_embedding_ort_single(chunk_.data(), scores.data());
    const std::vector<float> expected = embed_with(clean_frames > 2 ? clean : full);
    // Exact equality is intended: both sides run the same model on the same features, so they
    // differ only if the engine chose other weights.
    EXPECT_EQ(row(embeddings, 0), expected) << clean_frames;
    EXPECT_EQ(row(embeddings, 1), embed_with(second)) << clean_frames;  // never alone: full weights
    // The silent third speaker's row starts at 2 * 256. NaN never equals itself, so it needs isnan
    // and not a comparison.
    EXPECT_TRUE(std::isnan(embeddings[2 * 256])) << clean_frames;
  }
}

}  // namespace
