// The non-streaming model on scripted encoder/decoder models
// (scripts/testmodels/gen_nonstreaming.py): the decoders emit a fixed token
// script, and only when the start token, the cache feedback, the cache branch
// flag and (where present) the all-ones mask are right.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/sotto-model.h"
#include "core/transcript-output.h"
#include "tests/support/temp-dir.h"

namespace {

// Ends with a slash, so a relative name such as "variants/decoder_mask.ort" can be appended
// directly.
const std::string kModels = std::string(QV_TEST_MODELS_DIR) + "/nonstreaming/";

// Token ids of the scripted decoders (the shared test vocabulary).
constexpr int64_t kHello = 438;  // "▁hello"
constexpr int64_t kWorld = 472;  // "▁world"

std::string model_file(const std::string& folder, const std::string& name) {
  return kModels + folder + "/" + name;
}

struct ExpectedWord {
  std::string text;
  float start;
  float end;
};

// Compares text exactly, times within 0.1 ms, and expects a confidence of exactly 1. The size
// check comes first because the loop indexes both lists; when it fails, it leaves only this helper
// and the calling test goes on.
void expect_words(const std::vector<TranscriberWord>& words, const std::vector<ExpectedWord>& expected) {
  ASSERT_EQ(words.size(), expected.size());
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE("word " + std::to_string(i));
    EXPECT_EQ(words[i].text, expected[i].text);
    EXPECT_NEAR(words[i].start, expected[i].start, 1e-4);
    EXPECT_NEAR(words[i].end, expected[i].end, 1e-4);
    EXPECT_EQ(words[i].confidence, 1.0f);
  }
}

// Builds models from the scripted files and runs them on a constant signal. The samples live in
// the fixture, so they stay valid after run returns.
class SottoModelTest : public ::testing::Test {
 protected:
  // The first constructor argument switches the logging of model runs. The rate sets how many
  // decoder runs a second of audio may take.
  std::unique_ptr<SottoModel> make(float tokens_per_second = 6.5f) {
    return std::make_unique<SottoModel>(false, tokens_per_second, std::vector<std::string>{}, std::string());
  }

  // Loads the folder's encoder and tokenizer with `decoder` (a file of the
  // folder, or "variants/<name>").
  std::unique_ptr<SottoModel> load(const std::string& folder, int32_t arch = SOTTO_MODEL_ARCH_TINY,
                                   const std::string& decoder = "", float tokens_per_second = 6.5f,
                                   const std::string& encoder = "") {
    // The encoder and decoder overrides are relative to kModels, not to the folder, whereas the
    // tokenizer is taken from the folder in all cases. That lets a test pair the tiny encoder and
    // vocabulary with a decoder variant.
    auto model = make(tokens_per_second);
    const std::string decoder_path =
        decoder.empty() ? model_file(folder, "decoder_model_merged.ort") : kModels + decoder;
    const std::string encoder_path =
        encoder.empty() ? model_file(folder, "encoder_model.ort") : kModels + encoder;
    // EXPECT is used because ASSERT needs a function returning void. A failed load is therefore
    // recorded and the model is returned all the same.
    EXPECT_EQ(model->load(encoder_path.c_str(), decoder_path.c_str(),
                          model_file(folder, "tokenizer.bin").c_str(), arch),
              0);
    return model;
  }

  // Runs transcribe over `samples` samples of a quiet tone.
  int32_t run(SottoModel& model, size_t samples, std::string* text = nullptr) {
    // Refilled on each run; with samples at 0 the model gets a length of zero, which it must
    // refuse.
    audio_.assign(samples, 0.01f);
    const char* out = reinterpret_cast<const char*>(&audio_);  // must be replaced
    const int32_t result = model.transcribe(audio_.data(), audio_.size(), &out);
    if (result == 0) {
      // On success the output points into the model's own last_text. The caller does not own it,
      // so the text is copied out here.
      EXPECT_EQ(out, model.last_text.c_str());
      if (text != nullptr) *text = out;
    } else {
      // On failure the junk pointer from above must have been replaced by null, so a caller cannot
      // pick up an old text.
      EXPECT_EQ(out, nullptr);
    }
    return result;
  }

  std::vector<float> audio_;
};

TEST_F(SottoModelTest, TranscribesTheScriptedTokens) {
  auto model = load("tiny");
  std::string text;
  ASSERT_EQ(run(*model, 16000, &text), 0);
  EXPECT_EQ(text, "hello world");
  EXPECT_EQ(model->last_text, "hello world");
  // Without attention or an alignment model nothing is kept for word timing.
  EXPECT_TRUE(model->last_tokens.empty());
  EXPECT_TRUE(model->cross_attention.empty());
  EXPECT_TRUE(model->last_hidden_state.empty());
}

// One row per supported architecture: the number passed to load, the expected dimensions, and the
// text its scripted decoder gives.
struct ArchCase {
  int32_t arch;
  const char* folder;
  int32_t num_layers, num_kv_heads, head_dim, model_dim;
  const char* text;
};

class SottoModelArch : public SottoModelTest, public ::testing::WithParamInterface<ArchCase> {};

TEST_P(SottoModelArch, LoadsTheArchitectureRecordAndDecodes) {
  const ArchCase& c = GetParam();
  auto model = load(c.folder, c.arch);
  // These fields come from the architecture number. In both rows the heads times the head size
  // give the model dimension: 8 x 36 = 288 and 8 x 52 = 416.
  EXPECT_EQ(model->num_layers, c.num_layers);
  EXPECT_EQ(model->num_kv_heads, c.num_kv_heads);
  EXPECT_EQ(model->head_dim, c.head_dim);
  EXPECT_EQ(model->model_dim, c.model_dim);
  std::string text;
  ASSERT_EQ(run(*model, 8000, &text), 0);
  EXPECT_EQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Archs, SottoModelArch,
                         ::testing::Values(ArchCase{0, "tiny", 6, 8, 36, 288, "hello world"},
                                           ArchCase{1, "base", 8, 8, 52, 416, "ask not"}));

TEST_F(SottoModelTest, RefusesOtherArchitecturesBeforeOpeningAnything) {
  // One value just above and one just below the supported range of 0 and 1.
  for (int32_t arch : {2, -1}) {
    auto model = make();
    ::testing::internal::CaptureStderr();
    const int32_t result = model->load(model_file("tiny", "encoder_model.ort").c_str(),
                                       model_file("tiny", "decoder_model_merged.ort").c_str(),
                                       model_file("tiny", "tokenizer.bin").c_str(), arch);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_NE(log.find("Invalid model architecture: " + std::to_string(arch) +
                       ", must be SOTTO_MODEL_ARCH_TINY (0) or SOTTO_MODEL_ARCH_BASE (1)\n"),
              std::string::npos)
        << log;
    // The inner step reports 1, while load itself returns -1 to its caller.
    EXPECT_NE(log.find("Error: 1\n"), std::string::npos) << log;
    // Null pointers show that the refusal came before a session or the tokenizer was created,
    // although all three paths are valid.
    EXPECT_EQ(model->encoder_session, nullptr);
    EXPECT_EQ(model->decoder_session, nullptr);
    EXPECT_EQ(model->tokenizer, nullptr);
  }
}

TEST_F(SottoModelTest, WrongDecoderInputCountIsReportedBeforeAnyRun) {
  struct Case {
    const char* folder;
    int32_t arch;
    const char* decoder;
    const char* message;
  };
  // The expected count is four cache inputs per layer plus three others, or four with an attention
  // mask: 4 x 6 + 3 = 27 for tiny and 4 x 8 + 3 = 35 for base.
  const Case cases[] = {
      // 4 x 6 + 2 inputs (no "use_cache_branch").
      {"tiny", 0, "variants/decoder_no_cache_flag.ort",
       "Expected decoder input count to be 27 or 28, but got 26. This often indicates you're specifying the "
       "wrong "
       "model architecture (for example tiny instead of base).\n"},
      // A tiny decoder for the base architecture.
      {"tiny", 1, "tiny/decoder_model_merged.ort",
       "Expected decoder input count to be 35 or 36, but got 27."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoder);
    // The load still succeeds with a mismatched decoder. The count is compared in transcribe,
    // which returns 1.
    auto model = load(c.folder, c.arch, c.decoder);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(*model, 16000), 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("ORT Run"), std::string::npos);
  }
}

TEST_F(SottoModelTest, MaskedEncoderFeedsTheMaskToBothModels) {
  // The decoder emits its script only when it receives an all-ones mask.
  auto model = load("tiny_masked");
  std::string text;
  // A quarter of a second is enough here; both words come from the script, not from the length of
  // the audio.
  ASSERT_EQ(run(*model, 4000, &text), 0);
  EXPECT_EQ(text, "hello world");
}

TEST_F(SottoModelTest, MaskInputWithoutEncoderMaskStaysUnfilled) {
  // This decoder declares a mask input, but the plain tiny encoder supplies no mask. The load
  // succeeds, and the gap appears when transcribe finds the input still null and returns 1 instead
  // of running the decoder on it.
  auto model = load("tiny", 0, "variants/decoder_mask.ort");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(*model, 16000), 1);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Decoder input encoder_attention_mask is nullptr\n"), std::string::npos) << log;
}

// ------------------------------------------------------------- token budget

struct BudgetCase {
  const char* name;
  size_t samples;
  float tokens_per_second;
  // Expected number of decoder runs, which equals the number of words, since the looping decoder
  // gives one word per run.
  int32_t runs;
};

class SottoModelBudget : public SottoModelTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(SottoModelBudget, RunsTheDecoderUpToTheBudget) {
  // The looping decoder never emits the end token: it says "one two one ...".
  const BudgetCase& c = GetParam();
  // The decoder also outputs attention, so the number of runs can be read back from what was
  // collected.
  auto model = load("tiny", 0, "variants/decoder_loop_attention.ort", c.tokens_per_second);
  std::string text;
  ASSERT_EQ(run(*model, c.samples, &text), 0);
  std::string expected;
  // Even runs give "one" and odd runs "two", joined by single spaces. For zero runs the expected
  // text stays empty, and the transcription still counts as a success.
  for (int32_t i = 0; i < c.runs; ++i)
    expected += (i == 0 ? "" : " ") + std::string(i % 2 == 0 ? "one" : "two");
  EXPECT_EQ(text, expected);
  // One attention block is stored per run and layer: 7 runs of 6 layers make 42.
  EXPECT_EQ(model->cross_attention_count, c.runs * model->num_layers);
  if (c.runs > 0) {
    // The list holds the start token and then one token per run.
    ASSERT_EQ(model->last_tokens.size(), static_cast<size_t>(c.runs) + 1);
    EXPECT_EQ(model->last_tokens.front(), SottoModel::kStartToken);
    // The budget stopped the loop, so no end token was appended in its place.
    EXPECT_NE(model->last_tokens.back(), SottoModel::kEndToken);
  } else {
    // Without a run, not even the start token is kept.
    EXPECT_TRUE(model->last_tokens.empty());
  }
}

// The budget is seconds times rate, rounded up: 1 s x 6.5 gives 7. The two neighbouring sample
// counts straddle a whole number: 2461 x 6.5 / 16000 = 0.9998 gives 1, while 2462 gives 1.0002 and
// so 2. A tiny positive product still allows one run. Zero, negative, NaN and infinite rates allow
// none. Test names may hold only letters and digits, hence the spelled-out names.
INSTANTIATE_TEST_SUITE_P(
    Budgets, SottoModelBudget,
    ::testing::Values(BudgetCase{"OneSecond", 16000, 6.5f, 7}, BudgetCase{"JustOne", 2461, 6.5f, 1},
                      BudgetCase{"JustTwo", 2462, 6.5f, 2}, BudgetCase{"OneSample", 1, 6.5f, 1},
                      BudgetCase{"Zero", 16000, 0.0f, 0}, BudgetCase{"Negative", 16000, -3.0f, 0},
                      BudgetCase{"NotANumber", 16000, std::numeric_limits<float>::quiet_NaN(), 0},
                      BudgetCase{"Infinite", 16000, std::numeric_limits<float>::infinity(), 0},
                      BudgetCase{"TinyPositive", 16000, 1e-30f, 1}),
    [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

TEST_F(SottoModelTest, HugeBudgetStillEndsAtTheEndToken) {
  // Samples x tokens per second beyond the int32 range: the budget saturates.
  for (float tokens_per_second : {3e9f, std::numeric_limits<float>::max()}) {
    auto model = load("tiny", 0, "", tokens_per_second);
    std::string text;
    ASSERT_EQ(run(*model, 16000, &text), 0);
    EXPECT_EQ(text, "hello world");
  }
}

TEST_F(SottoModelTest, EndTokenAtTheFirstStepEndsAfterOneRun) {
  auto model = load("tiny", 0, "variants/decoder_end_first.ort");
  // An alignment model is loaded because last_tokens is emptied when nothing will time words.
  ASSERT_EQ(model->load_alignment_model(model_file("tiny_alignment", "alignment_model.ort").c_str()), 0);
  // The preset text shows that an empty result really is written.
  std::string text = "x";
  ASSERT_EQ(run(*model, 16000, &text), 0);
  EXPECT_EQ(text, "");
  // 1 is the start token and 2 the end token, so one run took place and its end token was
  // recorded.
  EXPECT_EQ(model->last_tokens, (std::vector<int64_t>{1, 2}));
}

// ----------------------------------------------------------------- failures

TEST_F(SottoModelTest, LogsEveryRunWhenAsked) {
  // The model is built directly, not through make, because make passes false for logging.
  auto model = std::make_unique<SottoModel>(true, 6.5f, std::vector<std::string>{}, std::string());
  ASSERT_EQ(model->load(model_file("tiny", "encoder_model.ort").c_str(),
                        model_file("tiny", "decoder_model_merged.ort").c_str(),
                        model_file("tiny", "tokenizer.bin").c_str(), 0),
            0);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(run(*model, 16000), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ORT Run encoder_session took"), std::string::npos) << log;
  EXPECT_NE(log.find("input_values = [1, 16000]"), std::string::npos) << log;
  // The decoder gets one token per run, shape [1, 1], as earlier steps reach it through the cache.
  EXPECT_NE(log.find("input_ids = [1, 1]"), std::string::npos) << log;
  // hello, world, end: three decoder runs.
  size_t runs = 0;
  // Each search starts one character past the last hit, so every occurrence is counted once.
  for (size_t at = log.find("ORT Run decoder_session took"); at != std::string::npos;
       at = log.find("ORT Run decoder_session took", at + 1)) {
    ++runs;
  }
  EXPECT_EQ(runs, 3u);
}

TEST_F(SottoModelTest, MissingAudioFails) {
  auto model = load("tiny");
  const char* out = "unchanged";
  // A null pointer with a length and a valid pointer with length 0 are refused alike with 1, and
  // both replace the preset output pointer with null.
  EXPECT_EQ(model->transcribe(nullptr, 100, &out), 1);
  EXPECT_EQ(out, nullptr);
  float sample = 0.0f;
  out = "unchanged";
  EXPECT_EQ(model->transcribe(&sample, 0, &out), 1);
  EXPECT_EQ(out, nullptr);
}

TEST_F(SottoModelTest, TranscribeWithoutSessionsFails) {
  auto model = make();
  ::testing::internal::CaptureStderr();
  // A model that was never loaded returns -1, in contrast to the 1 for bad audio.
  EXPECT_EQ(run(*model, 16000), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Error: encoder_session is nullptr"),
            std::string::npos);
}

TEST_F(SottoModelTest, DecoderWithoutPresentOutputsFails) {
  // The load accepts this decoder. The missing cache output is noticed during the transcription,
  // and the log names it.
  auto model = load("tiny", 0, "variants/decoder_no_present.ort");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(*model, 16000), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("present.0.decoder.key"), std::string::npos);
}

TEST_F(SottoModelTest, UnusableEncoderInputIsALoadError) {
  // The samples fill dimensions 0 and 1 of a float input.
  for (const char* encoder : {"variants/encoder_rank1.ort", "variants/encoder_float16.ort"}) {
    SCOPED_TRACE(encoder);
    auto model = make();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(model->load((kModels + encoder).c_str(), model_file("tiny", "decoder_model_merged.ort").c_str(),
                          model_file("tiny", "tokenizer.bin").c_str(), 0),
              -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(":load(): Error: encoder input 0"), std::string::npos) << log;
    // The rejected session is not kept, so a later transcribe fails as on an unloaded model.
    EXPECT_EQ(model->encoder_session, nullptr);
    EXPECT_EQ(run(*model, 16000), -1);
  }
}

TEST_F(SottoModelTest, MissingModelFilesFailTheLoad) {
  // Nothing is written into this folder, so the paths built from it are sure to be missing.
  qvtest::TempDir dir;
  {
    auto model = make();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(model->load(dir.file("encoder_model.ort").c_str(),
                          model_file("tiny", "decoder_model_merged.ort").c_str(),
                          model_file("tiny", "tokenizer.bin").c_str(), 0),
              -1);
    // A missing encoder file is reported through the return value and the log.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Error: -1\n"), std::string::npos);
  }
  {
    auto model = make();
    // A missing tokenizer file throws instead, so callers of load have to handle both kinds of
    // failure.
    EXPECT_THROW(model->load(model_file("tiny", "encoder_model.ort").c_str(),
                             model_file("tiny", "decoder_model_merged.ort").c_str(),
                             dir.file("tokenizer.bin").c_str(), 0),
                 std::runtime_error);
  }
}

TEST_F(SottoModelTest, FailedDecoderReplacementKeepsTheDecoder) {
  qvtest::TempDir dir;
  const std::string garbage = dir.write("decoder_with_attention.ort", "not a model");
  auto model = load("tiny");
  ::testing::internal::CaptureStderr();
  // Three ways to fail: no file, a file that is no model, and a null buffer. Each returns -1.
  EXPECT_EQ(model->replace_decoder_from_path(dir.file("missing.ort").c_str()), -1);
  EXPECT_EQ(model->replace_decoder_from_path(garbage.c_str()), -1);
  EXPECT_EQ(model->replace_decoder_from_memory(nullptr, 0), -1);
  ::testing::internal::GetCapturedStderr();
  // A failed replacement must leave the earlier session in place and usable, which the
  // transcription below confirms.
  ASSERT_NE(model->decoder_session, nullptr);
  std::string text;
  ASSERT_EQ(run(*model, 16000, &text), 0);
  EXPECT_EQ(text, "hello world");
}

// -------------------------------------------------------------- word timing

TEST_F(SottoModelTest, AttentionDecoderTimesWords) {
  auto model = load("tiny_attention");
  // The folder is loaded with its plain decoder first; the one with attention outputs then takes
  // its place.
  ASSERT_EQ(
      model->replace_decoder_from_path(model_file("tiny_attention", "decoder_with_attention.ort").c_str()),
      0);
  std::string text;
  ASSERT_EQ(run(*model, 16000, &text), 0);
  EXPECT_EQ(text, "hello world");
  // Three runs (hello, world, end) of six layers; 100 frames of two heads.
  EXPECT_EQ(model->last_tokens, (std::vector<int64_t>{1, kHello, kWorld, 2}));
  // Blocks are stored per run and per layer, so the buffer below holds 18 blocks of 2 x 100
  // values, 3600 in all.
  EXPECT_EQ(model->cross_attention_count, 3 * 6);
  EXPECT_EQ(model->cross_attention_heads, 2);
  EXPECT_EQ(model->cross_attention_frames, 100);
  EXPECT_EQ(model->cross_attention.size(), 3u * 6u * 2u * 100u);

  // Step s attends to the frames f with f * 3 / 100 == s.
  std::vector<TranscriberWord> words{{"stale", 0, 0, 0}};
  ASSERT_EQ(model->compute_word_timestamps(1.0f, words), 0);
  // A frame lasts 1.0 s / 100 = 0.01 s. Step 0 covers frames 0 to 33 and step 1 frames 34 to 66,
  // so "hello" ends at 0.34 and "world" at 0.67. The remaining frames belong to the end token and
  // give no word.
  expect_words(words, {{"hello", 0.0f, 0.34f}, {"world", 0.34f, 0.67f}});
  EXPECT_TRUE(model->cross_attention.empty());
  EXPECT_EQ(model->cross_attention_count, 0);

  // The attention is consumed: without an alignment model there is nothing left.
  EXPECT_EQ(model->compute_word_timestamps(1.0f, words), 1);
  EXPECT_TRUE(words.empty());
}

TEST_F(SottoModelTest, AlignmentModelTimesWords) {
  auto model = load("tiny_alignment");
  ASSERT_EQ(model->load_alignment_model(model_file("tiny_alignment", "alignment_model.ort").c_str()), 0);
  std::string text;
  ASSERT_EQ(run(*model, 16000, &text), 0);
  // The token list includes the start and end tokens. The alignment model gets it together with
  // the encoder output kept below.
  EXPECT_EQ(model->last_tokens, (std::vector<int64_t>{1, kHello, kWorld, 2}));
  EXPECT_EQ(model->last_hidden_frames, 100);
  EXPECT_EQ(model->last_hidden_dim, 16);
  EXPECT_EQ(model->last_hidden_state.size(), 100u * 16u);
  EXPECT_TRUE(model->cross_attention.empty());

  // Row r of the four tokens attends to the frames f with f * 4 / 100 == r.
  std::vector<TranscriberWord> words;
  ASSERT_EQ(model->compute_word_timestamps(2.0f, words), 0);
  // Each of the four rows covers 25 frames, and a frame lasts 2.0 s / 100 = 0.02 s. "hello" is
  // timed by row 0, the row of the token before it, and "world" by row 1, which gives 0 to 0.5 and
  // 0.5 to 1.0.
  expect_words(words, {{"hello", 0.0f, 0.5f}, {"world", 0.5f, 1.0f}});
  // The alignment path keeps what it read.
  ASSERT_EQ(model->compute_word_timestamps(2.0f, words), 0);
  EXPECT_EQ(words.size(), 2u);
}

TEST_F(SottoModelTest, AlignmentMapsWithoutRowsGiveNoWords) {
  // An alignment model with rows for the text tokens only: [start, end]
  // leaves no row, which times no word but is no failure.
  const std::string alignment = kModels + "variants/alignment_text_rows.ort";
  {
    auto model = load("tiny", 0, "variants/decoder_end_first.ort");
    ASSERT_EQ(model->load_alignment_model(alignment.c_str()), 0);
    ASSERT_EQ(run(*model, 16000), 0);
    std::vector<TranscriberWord> words{{"stale", 0, 0, 0}};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(model->compute_word_timestamps(1.0f, words), 0);
    // An empty log confirms that the lack of rows is not treated as an error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(words.empty());
  }
  {
    auto model = load("tiny");
    ASSERT_EQ(model->load_alignment_model(alignment.c_str()), 0);
    ASSERT_EQ(run(*model, 16000), 0);
    std::vector<TranscriberWord> words;
    ASSERT_EQ(model->compute_word_timestamps(1.0f, words), 0);
    // Two text tokens share the 100 frames here, so each row covers 50 frames of 0.01 s. With rows
    // for all four tokens, the same words would end at 0.25 and 0.5.
    expect_words(words, {{"hello", 0.0f, 0.5f}, {"world", 0.5f, 1.0f}});
  }
}

TEST_F(SottoModelTest, AlignmentModelWinsOverAttentionOutputs) {
  auto model = load("tiny_both");
  ASSERT_EQ(model->replace_decoder_from_path(model_file("tiny_both", "decoder_with_attention.ort").c_str()),
            0);
  ASSERT_EQ(model->load_alignment_model(model_file("tiny_both", "alignment_model.ort").c_str()), 0);
  ASSERT_EQ(run(*model, 16000), 0);
  // With an alignment model present the attention outputs are not collected, even though this
  // decoder has them.
  EXPECT_TRUE(model->cross_attention.empty());
  EXPECT_EQ(model->cross_attention_count, 0);
  EXPECT_EQ(model->last_tokens, (std::vector<int64_t>{1, kHello, kWorld, 2}));
  std::vector<TranscriberWord> words;
  ASSERT_EQ(model->compute_word_timestamps(1.0f, words), 0);
  // The times confirm which source was used: quarters of the second come from four token rows,
  // while the three decoder steps would give 0.34 and 0.67.
  expect_words(words, {{"hello", 0.0f, 0.25f}, {"world", 0.25f, 0.5f}});
}

TEST_F(SottoModelTest, EarlierLinesNeverReachLaterWordTimes) {
  auto model = load("tiny_attention");
  ASSERT_EQ(
      model->replace_decoder_from_path(model_file("tiny_attention", "decoder_with_attention.ort").c_str()),
      0);
  std::vector<TranscriberWord> words;

  // Attention collected and never consumed, then a failed transcription.
  ASSERT_EQ(run(*model, 16000), 0);
  // Zero samples make the call fail. It must still drop the attention of the earlier run,
  // otherwise the next line would time words of the old audio.
  EXPECT_EQ(run(*model, 0), 1);
  EXPECT_EQ(model->compute_word_timestamps(1.0f, words), 1);
  EXPECT_TRUE(words.empty());

  // A transcription with no decoder run (budget below 1) after one with attention.
  auto no_budget = load("tiny_attention", 0, "tiny_attention/decoder_with_attention.ort", 0.0f);
  // The call succeeds with empty text, but it leaves nothing to time, so the word timing returns
  // 1.
  ASSERT_EQ(run(*no_budget, 16000), 0);
  EXPECT_EQ(no_budget->cross_attention_count, 0);
  EXPECT_EQ(no_budget->compute_word_timestamps(1.0f, words), 1);
  EXPECT_TRUE(words.empty());
}

TEST_F(SottoModelTest, IdsOutsideTheVocabularyStillGiveTextAndWords) {
  // The script holds an id past the vocabulary and a placeholder id between
  // "hello" and "world": five runs, bands of 20 frames.
  auto model = load("tiny", 0, "variants/decoder_oov_attention.ort");
  std::string text;
  ASSERT_EQ(run(*model, 16000, &text), 0);
  EXPECT_EQ(text, "hello world");
  std::vector<TranscriberWord> words;
  ASSERT_EQ(model->compute_word_timestamps(1.0f, words), 0);
  // The steps are "hello", the two odd ids, "world" and the end, at 0.2 s each. The odd ids add no
  // text, but their steps count towards "hello", which therefore lasts until "world" starts at
  // 0.6.
  expect_words(words, {{"hello", 0.0f, 0.6f}, {"world", 0.6f, 0.8f}});
}

TEST_F(SottoModelTest, AttentionThatIsNotFloatIsNotRead) {
  auto model = load("tiny", 0, "variants/decoder_attention_f16.ort");
  ::testing::internal::CaptureStderr();
  std::string text;
  // Attention in another element type costs the word times, not the transcription: the call
  // succeeds with the usual text, and the later timing call returns 1.
  ASSERT_EQ(run(*model, 16000, &text), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Tensor data type is not float\n"),
            std::string::npos);
  EXPECT_EQ(text, "hello world");
  EXPECT_TRUE(model->cross_attention.empty());
  EXPECT_EQ(model->cross_attention_count, 0);
  std::vector<TranscriberWord> words;
  EXPECT_EQ(model->compute_word_timestamps(1.0f, words), 1);
}

TEST_F(SottoModelTest, WordTimingWithTooFewTokensFails) {
  auto model = load("tiny");
  std::vector<TranscriberWord> words{{"stale", 0, 0, 0}};
  // No transcription has run, so there are no tokens to time. The list is still cleared.
  EXPECT_EQ(model->compute_word_timestamps(1.0f, words), 1);
  EXPECT_TRUE(words.empty());
}

// ------------------------------------------------------------------ memory

TEST_F(SottoModelTest, LoadsFromMemory) {
  // The buffers are declared outside the blocks below and outlive the models built from them. The
  // test therefore does not show whether a buffer may be dropped right after loading.
  const std::string encoder = qvtest::read_file(model_file("tiny", "encoder_model.ort"));
  const std::string decoder = qvtest::read_file(model_file("tiny", "decoder_model_merged.ort"));
  const std::string tokenizer = qvtest::read_file(model_file("tiny", "tokenizer.bin"));
  const std::string attention = qvtest::read_file(model_file("tiny_attention", "decoder_with_attention.ort"));
  const std::string alignment = qvtest::read_file(model_file("tiny_alignment", "alignment_model.ort"));

  {
    auto model = make();
    ASSERT_EQ(model->load_from_memory(encoder.data(), encoder.size(), decoder.data(), decoder.size(),
                                      tokenizer.data(), tokenizer.size(), 0),
              0);
    std::string text;
    ASSERT_EQ(run(*model, 16000, &text), 0);
    EXPECT_EQ(text, "hello world");

    // The decoder is swapped on a model that has already transcribed, and the next run has to use
    // the new one.
    ASSERT_EQ(model->replace_decoder_from_memory(attention.data(), attention.size()), 0);
    ASSERT_EQ(run(*model, 16000), 0);
    std::vector<TranscriberWord> words;
    ASSERT_EQ(model->compute_word_timestamps(1.0f, words), 0);
    // The same times as when the decoder comes from a file.
    expect_words(words, {{"hello", 0.0f, 0.34f}, {"world", 0.34f, 0.67f}});
  }
  {
    auto model = make();
    ASSERT_EQ(model->load_from_memory(encoder.data(), encoder.size(), decoder.data(), decoder.size(),
                                      tokenizer.data(), tokenizer.size(), 0),
              0);
    ASSERT_EQ(model->load_alignment_model_from_memory(alignment.data(), alignment.size()), 0);
    ASSERT_EQ(run(*model, 16000), 0);
    std::vector<TranscriberWord> words;
    ASSERT_EQ(model->compute_word_timestamps(1.0f, words), 0);
    // Four token rows over one second, as in the test with alignment from a file: 25 frames each.
    expect_words(words, {{"hello", 0.0f, 0.25f}, {"world", 0.25f, 0.5f}});
  }
  {
    // One object goes through three failing loads in turn: a bad architecture, a null encoder
    // buffer and an encoder with an unusable input. Each returns -1, and no encoder session is
    // left at the end.
    auto model = make();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(model->load_from_memory(encoder.data(), encoder.size(), decoder.data(), decoder.size(),
                                      tokenizer.data(), tokenizer.size(), 2),
              -1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Invalid model architecture: 2"),
              std::string::npos);
    EXPECT_EQ(model->load_from_memory(nullptr, 0, decoder.data(), decoder.size(), tokenizer.data(),
                                      tokenizer.size(), 0),
              -1);
    const std::string rank1 = qvtest::read_file(kModels + "variants/encoder_rank1.ort");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(model->load_from_memory(rank1.data(), rank1.size(), decoder.data(), decoder.size(),
                                      tokenizer.data(), tokenizer.size(), 0),
              -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Here the log prefix names load_from_memory, while the loads from files report the same
    // problem under load.
    EXPECT_NE(log.find(":load_from_memory(): Error: encoder input 0 has 1 dimensions"), std::string::npos)
        << log;
    EXPECT_EQ(model->encoder_session, nullptr);
  }
}

}  // namespace
