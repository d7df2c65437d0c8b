// Transcriber construction, key terms and the batch pipeline without a
// speech model (voice activity, lines, recording, speaker turns), and the
// locking of the streaming decode with its word timing.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/speaker-diarizer.h"
#include "core/transcriber.h"
#include "core/voice-activity-detector.h"
#include "tests/support/audio.h"
#include "tests/support/temp-dir.h"

namespace {

// Mono 16-bit PCM WAV as floats (samples / 32768).
TranscriberOptions no_model_options() {
  TranscriberOptions options;
  options.model_source = SOTTO_MODEL_SOURCE_NONE;
  return options;
}

std::string construction_error(const TranscriberOptions& options) {
  try {
    Transcriber transcriber(options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// A diarizer that reports scripted turns and records how it was called.
class FakeDiarizer : public SpeakerDiarizer {
 public:
  struct Calls {
    int count = 0;
    const float* samples = nullptr;
    uint64_t sample_count = 0;
    int32_t sample_rate = 0;
    SpeakerDiarizerOptions options;
  };

  FakeDiarizer(const SpeakerDiarizerOptions& options, std::vector<SpeakerTurn> turns, Calls* calls, bool fail)
      : SpeakerDiarizer(options, NoModelCheck{}), turns_(std::move(turns)), calls_(calls), fail_(fail) {
    calls_->options = options;
  }

 protected:
  std::vector<SpeakerTurn> run_diarization(const float* samples, uint64_t count,
                                           int32_t sample_rate) override {
    ++calls_->count;
    calls_->samples = samples;
    calls_->sample_count = count;
    calls_->sample_rate = sample_rate;
    if (fail_) throw std::runtime_error("scripted failure");
    return turns_;
  }

 private:
  std::vector<SpeakerTurn> turns_;
  Calls* calls_;
  bool fail_;
};

// Installs a diarizer factory for the life of the guard.
class DiarizerFactoryGuard {
 public:
  explicit DiarizerFactoryGuard(SpeakerDiarizer::Factory factory)
      : previous_(SpeakerDiarizer::set_factory(std::move(factory))) {}
  ~DiarizerFactoryGuard() { SpeakerDiarizer::set_factory(previous_); }

 private:
  SpeakerDiarizer::Factory previous_;
};

SpeakerTurn turn(float start, float duration, uint64_t id, int32_t index = 0) {
  SpeakerTurn t;
  t.start = start;
  t.duration = duration;
  t.speaker_id = id;
  t.speaker_index = index;
  return t;
}

// ---------------------------------------------------------------------------
// Construction errors

class ConstructionErrorTest : public ::testing::Test {
 protected:
  qvtest::TempDir dir;
};

TEST_F(ConstructionErrorTest, FolderLoaderMessages) {
  TranscriberOptions options;
  options.model_arch = 2;
  EXPECT_EQ(construction_error(options), "Model path is null");

  options.model_path = dir.file("missing");
  EXPECT_EQ(construction_error(options),
            "Model directory does not exist at path '" + dir.file("missing") + "'");

  options.model_path = dir.path() + "/";
  EXPECT_EQ(construction_error(options),
            "Required tokenizer file does not exist at path '" + dir.file("tokenizer.bin") + "'");

  options.model_arch = 6;
  EXPECT_EQ(construction_error(options), "Invalid model architecture: 6");
  options.model_arch = UINT32_MAX;
  EXPECT_EQ(construction_error(options), "Invalid model architecture: 4294967295");
}

TEST_F(ConstructionErrorTest, NonStreamingFolderNeedsEncoderThenDecoder) {
  dir.write("tokenizer.bin", std::string("\x01\x00\x00\x00"
                                         "a",
                                         5));
  TranscriberOptions options;
  options.model_arch = 0;
  options.model_path = dir.path();
  EXPECT_EQ(construction_error(options),
            "Required encoder model file does not exist at path '" + dir.file("encoder_model.ort") + "'");
  dir.write("encoder_model.ort", "x");
  EXPECT_EQ(construction_error(options), "Required decoder model file does not exist at path '" +
                                             dir.file("decoder_model_merged.ort") + "'");
}

// Models that are present but cannot be loaded: the loader's message names
// what failed and ends with the model's code.
TEST_F(ConstructionErrorTest, ModelsThatFailToLoad) {
  auto expect_failure = [](const TranscriberOptions& options, const std::string& prefix) {
    const std::string error = construction_error(options);
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    const std::string code = error.substr(prefix.size());
    ASSERT_FALSE(code.empty()) << error;
    EXPECT_NE(std::stoi(code), 0) << error;
    EXPECT_EQ(std::to_string(std::stoi(code)), code) << error;
  };
  const std::string streaming = std::string(QV_TEST_MODELS_DIR) + "/streaming";
  dir.write("tokenizer.bin", qvtest::read_file(streaming + "/tokenizer.bin"));
  dir.write("encoder_model.ort", "not a model");
  dir.write("decoder_model_merged.ort", "not a model");

  TranscriberOptions options;
  options.model_path = dir.path();
  options.model_arch = 1;
  expect_failure(options, "Failed to load Sotto models from " + dir.file("encoder_model.ort") + ", " +
                              dir.file("decoder_model_merged.ort") + ", " + dir.file("tokenizer.bin") +
                              ". Error code: ");
  options.model_arch = 4;
  expect_failure(options, "Failed to load Sotto streaming models from " + dir.path() + ". Error code: ");

  static const char kGarbage[] = "not a model";
  static const char kNoConfig[] = "{}";
  const std::string config = qvtest::read_file(streaming + "/streaming_config.json");
  options = TranscriberOptions{};
  options.model_source = SOTTO_MODEL_SOURCE_MEMORY_FILES;
  options.model_arch = 2;
  options.model_files["tokenizer.bin"] = FileInformation(streaming + "/tokenizer.bin");
  for (const char* name : {"frontend.ort", "encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort"}) {
    options.model_files[name] = FileInformation(kGarbage, sizeof(kGarbage));
  }
  options.model_files["streaming_config.json"] = FileInformation(kNoConfig, sizeof(kNoConfig) - 1);
  expect_failure(options, "Failed to parse streaming_config.json from memory. Error code: ");
  options.model_files["streaming_config.json"] = FileInformation(config.data(), config.size());
  expect_failure(options, "Failed to load Sotto streaming models from memory. Error code: ");

  options.model_arch = 0;
  options.model_files["encoder_model.ort"] = FileInformation(kGarbage, sizeof(kGarbage));
  options.model_files["decoder_model_merged.ort"] = FileInformation(kGarbage, sizeof(kGarbage));
  expect_failure(options, "Failed to load Sotto models from memory. Error code: ");
}

TEST_F(ConstructionErrorTest, SourcesAndMemoryLoaders) {
  TranscriberOptions options;
  options.model_source = 7;
  EXPECT_EQ(construction_error(options), "Invalid model source: 7");
  options.model_source = -1;
  EXPECT_EQ(construction_error(options), "Invalid model source: -1");

  options.model_source = SOTTO_MODEL_SOURCE_MEMORY;
  options.model_arch = 3;
  EXPECT_EQ(construction_error(options),
            "Streaming models cannot be loaded from memory with the current API. Use load_from_files "
            "instead.");

  options.model_source = SOTTO_MODEL_SOURCE_MEMORY_FILES;
  options.model_arch = 6;
  EXPECT_EQ(construction_error(options), "Invalid model architecture: 6");
  options.model_arch = 5;
  EXPECT_EQ(construction_error(options),
            "Required model asset 'tokenizer.bin' was not supplied to the in-memory transcriber loader");

  static const uint8_t kBytes[] = {1, 2, 3};
  options.model_files["tokenizer.bin"] = FileInformation(kBytes, sizeof(kBytes));
  EXPECT_EQ(construction_error(options),
            "Required model asset 'frontend.ort' was not supplied to the in-memory transcriber loader");
  // Half of the split frontend is not enough: the single-file frontend is asked for.
  options.model_files["frontend.model.ort"] = FileInformation(kBytes, sizeof(kBytes));
  EXPECT_EQ(construction_error(options),
            "Required model asset 'frontend.ort' was not supplied to the in-memory transcriber loader");
  options.model_files["frontend.weights.ort"] = FileInformation(kBytes, sizeof(kBytes));
  EXPECT_EQ(construction_error(options),
            "Required model asset 'encoder.ort' was not supplied to the in-memory transcriber loader");

  options.model_arch = 1;
  EXPECT_EQ(construction_error(options),
            "Required model asset 'encoder_model.ort' was not supplied to the in-memory transcriber "
            "loader");
}

// The spelling classifier's bytes: the options' own, else the map's
// "spelling_cnn.ort"; a path is used only without bytes.
TEST_F(ConstructionErrorTest, SpellingModelSources) {
  const std::string good = std::string(QV_TEST_MODELS_DIR) + "/spelling/spelling_default.ort";
  const std::string good_bytes = qvtest::read_file(good);
  static const char kBroken[] = "not a model";

  TranscriberOptions options = no_model_options();
  options.spelling_model_path = good;
  EXPECT_TRUE(Transcriber(options).has_spelling_model());

  options.model_files["spelling_cnn.ort"] = FileInformation(kBroken, sizeof(kBroken));
  EXPECT_EQ(construction_error(options), "Failed to load spelling model. Error code: -1");  // bytes win

  options.model_files["spelling_cnn.ort"] = FileInformation(good_bytes.data(), good_bytes.size());
  options.spelling_model_path.clear();
  EXPECT_TRUE(Transcriber(options).has_spelling_model());

  options.spelling_model_data = reinterpret_cast<const uint8_t*>(kBroken);
  options.spelling_model_size = sizeof(kBroken);
  EXPECT_EQ(construction_error(options), "Failed to load spelling model. Error code: -1");  // own bytes win

  options.spelling_model_size = 0;  // both must be set
  EXPECT_TRUE(Transcriber(options).has_spelling_model());

  EXPECT_FALSE(Transcriber(no_model_options()).has_spelling_model());
}

TEST_F(ConstructionErrorTest, SpellingModelThatFailsToLoad) {
  TranscriberOptions options = no_model_options();
  options.spelling_model_path = dir.file("no-such-model.ort");
  EXPECT_EQ(construction_error(options), "Failed to load spelling model. Error code: -1");
}

// ---------------------------------------------------------------------------
// Diarization model resolution

TEST_F(ConstructionErrorTest, SpeakersWithoutAnyModelSource) {
  TranscriberOptions options = no_model_options();
  options.identify_speakers = true;
  EXPECT_EQ(construction_error(options),
            "identify_speakers needs the diarization models, which are downloaded rather than built "
            "in. Set the diarization_model_dir option to a directory holding segmentation.ort and "
            "embedding.ort, or supply them in memory. Missing: segmentation.ort. See "
            "docs/diarization-models.md.");
}

TEST_F(ConstructionErrorTest, DiarizationFolderLackingEmbeddingModel) {
  dir.write("segmentation.ort", "x");
  TranscriberOptions options = no_model_options();
  options.identify_speakers = true;
  options.diarization_model_dir = dir.path();
  EXPECT_EQ(construction_error(options),
            "Diarization model not found: " + dir.file("embedding.ort") +
                ". Download it with the manifest from sotto_get_diarization_dependencies(); see "
                "docs/diarization-models.md.");
}

TEST_F(ConstructionErrorTest, MalformedDiarizationModelsFailTheLoad) {
  dir.write("segmentation.ort", "x");
  dir.write("embedding.ort", "x");
  TranscriberOptions options = no_model_options();
  options.identify_speakers = true;
  options.diarization_model_dir = dir.path();
  EXPECT_FALSE(construction_error(options).empty());
}

TEST(SpeakerDiarizerTest, RealDiarizerNamesTheMissingModel) {
  SpeakerDiarizerOptions options;
  try {
    SpeakerDiarizer diarizer(options);
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Speaker diarization needs the segmentation model, which is no longer compiled into "
                 "the library. Download the diarization models and pass the directory holding them "
                 "(see docs/diarization-models.md).");
  }
  options.segmentation_model.path = std::string(QV_TEST_MODELS_DIR) + "/diarization/segmentation.ort";
  try {
    SpeakerDiarizer diarizer(options);
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("needs the speaker embedding model"), std::string::npos);
  }
}

TEST(SpeakerDiarizerTest, FailureInsideDiarizeGivesNoTurns) {
  FakeDiarizer::Calls calls;
  FakeDiarizer diarizer(SpeakerDiarizerOptions{}, {turn(0, 1, 1)}, &calls, /*fail=*/true);
  const float samples[4] = {};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(diarizer.diarize(samples, 4, 16000).empty());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls.count, 1);
  EXPECT_NE(log.find("(): Speaker diarization failed: scripted failure\n"), std::string::npos) << log;
}

class DiarizerResolutionTest : public ::testing::Test {
 protected:
  DiarizerResolutionTest()
      : guard_([this](const SpeakerDiarizerOptions& options) {
          return std::make_unique<FakeDiarizer>(options, std::vector<SpeakerTurn>{}, &calls,
                                                /*fail=*/false);
        }) {}

  FakeDiarizer::Calls calls;
  qvtest::TempDir dir;

 private:
  DiarizerFactoryGuard guard_;
};

TEST_F(DiarizerResolutionTest, OwnRecordThenMapBytesThenFolder) {
  static const uint8_t kSegmentation[] = {1, 2, 3};
  static const uint8_t kEmbedding[] = {4, 5};
  dir.write("embedding.ort", "x");

  TranscriberOptions options = no_model_options();
  options.identify_speakers = true;
  options.diarization_cluster_cadence = 3.5f;
  options.diarization_analyze_cadence = 0.25f;
  options.diarization_cluster_window_sec = 60.0f;
  options.segmentation_model.path = "own-segmentation.ort";  // not checked
  options.model_files["segmentation.ort"] = FileInformation(kSegmentation, sizeof(kSegmentation));
  options.diarization_model_dir = dir.path() + "/";

  {
    Transcriber transcriber(options);
    ASSERT_TRUE(transcriber.has_diarizer());
    EXPECT_TRUE(transcriber.get_options().word_timestamps);
    EXPECT_DOUBLE_EQ(calls.options.cluster_cadence, 3.5);
    EXPECT_DOUBLE_EQ(calls.options.analyze_cadence, 0.25);
    EXPECT_DOUBLE_EQ(calls.options.cluster_window_sec, 60.0);
    EXPECT_EQ(calls.options.segmentation_model.path, "own-segmentation.ort");
    EXPECT_FALSE(calls.options.segmentation_model.has_bytes());
    EXPECT_EQ(calls.options.embedding_model.path, dir.file("embedding.ort"));
    EXPECT_FALSE(calls.options.embedding_model.has_bytes());
  }

  options.segmentation_model = SpeakerDiarizerModel{};
  options.model_files["embedding.ort"] = FileInformation(kEmbedding, sizeof(kEmbedding));
  {
    Transcriber transcriber(options);
    EXPECT_EQ(calls.options.segmentation_model.data, kSegmentation);
    EXPECT_EQ(calls.options.segmentation_model.size, sizeof(kSegmentation));
    EXPECT_TRUE(calls.options.segmentation_model.path.empty());
    EXPECT_EQ(calls.options.embedding_model.data, kEmbedding);
  }
}

// ---------------------------------------------------------------------------
// Key terms without a speech model

TEST(TranscriberKeytermsTest, WithoutModelTermsCompileToNothing) {
  TranscriberOptions options = no_model_options();
  options.keyterms = {"Alpha", "Beta"};
  options.context = "Quarterly planning with Zanzibar Logistics and Marguerite";
  Transcriber transcriber(options);
  EXPECT_FALSE(transcriber.has_model());
  EXPECT_FALSE(transcriber.has_streaming_model());
  EXPECT_TRUE(transcriber.keyterms_from_context("Zanzibar Logistics", 10).empty());
  // Context extraction yields nothing, so the stored list is the given one.
  EXPECT_EQ(transcriber.get_options().keyterms, (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_NO_THROW(transcriber.set_keyterms({"Gamma"}));
  EXPECT_EQ(transcriber.get_options().keyterms, std::vector<std::string>{"Gamma"});
  EXPECT_NO_THROW(transcriber.set_keyterms({}));
  EXPECT_TRUE(transcriber.get_options().keyterms.empty());
}

TEST(TranscriberSeedTest, TwoTranscribersDrawIndependentLineIds) {
  Transcriber a(no_model_options());
  Transcriber b(no_model_options());
  EXPECT_NE(a.peek_next_line_id(), b.peek_next_line_id());
}

// ---------------------------------------------------------------------------
// Pure helpers of the pipeline

struct SanitizeCase {
  std::string input;
  std::string expected;
};

class SanitizeTextTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTextTest, ReplacesMalformedBytes) {
  EXPECT_EQ(Transcriber::sanitize_text(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SanitizeTextTest,
    ::testing::Values(SanitizeCase{"plain ascii", "plain ascii"}, SanitizeCase{"caf\xC3\xA9", "caf\xC3\xA9"},
                      SanitizeCase{"caf\xC3", "caf?"},  // sequence cut short at the end
                      SanitizeCase{"\x80", "?"},        // stray continuation byte
                      SanitizeCase{"\xE2\x96\x81x", "\xE2\x96\x81x"},
                      SanitizeCase{"\xE2\x96x", "??x"},  // broken sequence: each byte replaced
                      SanitizeCase{"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"}, SanitizeCase{"\xF8\xFF", "??"},
                      SanitizeCase{"", ""}));

struct BudgetCase {
  uint64_t samples;
  float tokens_per_second;
  int32_t budget;
};

class TokenBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

TEST_P(TokenBudgetTest, RoundsUpAndCaps) {
  EXPECT_EQ(Transcriber::token_budget(GetParam().samples, GetParam().tokens_per_second), GetParam().budget);
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenBudgetTest,
                         ::testing::Values(BudgetCase{16000, 6.5f, 7},     // 1 s
                                           BudgetCase{32000, 6.5f, 13},    // 2 s exactly
                                           BudgetCase{15999, 6.5f, 7},     // just under 1 s
                                           BudgetCase{640000, 6.5f, 256},  // 40 s capped
                                           BudgetCase{0, 6.5f, 0}, BudgetCase{16000, 0.0f, 0},
                                           BudgetCase{16000, -3.0f, 0}, BudgetCase{16000, std::nanf(""), 0}));

class SpeakerTurnsTest : public ::testing::Test {
 protected:
  void add_line(uint64_t id, float start, float duration) {
    TranscriberLine line;
    line.id = id;
    line.text = std::string("x");
    line.start_time = start;
    line.duration = duration;
    std::lock_guard<std::mutex> lock(output.mutex);
    output.line_ids.push_back(id);
    output.add_or_update_line(line);
  }
  const std::vector<SpeakerTurn>& speakers(uint64_t id) { return output.line_map.at(id).speakers; }

  TranscriptStreamOutput output;
};

TEST_F(SpeakerTurnsTest, TurnsAreClippedToTheLine) {
  add_line(1, 1.0f, 2.0f);
  EXPECT_TRUE(
      Transcriber::apply_speaker_turns_to_lines({turn(0.0f, 2.0f, 10, 0), turn(1.5f, 2.5f, 20, 1)}, output));
  const auto& s = speakers(1);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FLOAT_EQ(s[0].start, 1.0f);
  EXPECT_FLOAT_EQ(s[0].duration, 1.0f);
  EXPECT_EQ(s[0].speaker_id, 10u);
  EXPECT_FLOAT_EQ(s[1].start, 1.5f);
  EXPECT_FLOAT_EQ(s[1].duration, 1.5f);
  EXPECT_EQ(s[1].speaker_id, 20u);
  EXPECT_EQ(s[1].speaker_index, 1);
  EXPECT_TRUE(output.line_map.at(1).has_speaker_changes);
}

TEST_F(SpeakerTurnsTest, SmallShiftsAreNotChanges) {
  add_line(1, 1.0f, 2.0f);
  Transcriber::apply_speaker_turns_to_lines({turn(0.0f, 2.0f, 10), turn(1.5f, 2.5f, 20)}, output);
  output.line_map.at(1).has_speaker_changes = false;

  EXPECT_FALSE(
      Transcriber::apply_speaker_turns_to_lines({turn(0.0f, 2.05f, 10), turn(1.55f, 2.5f, 20)}, output));
  EXPECT_FALSE(output.line_map.at(1).has_speaker_changes);
  EXPECT_FLOAT_EQ(speakers(1)[1].start, 1.5f);  // the stored turns stay

  EXPECT_TRUE(
      Transcriber::apply_speaker_turns_to_lines({turn(0.0f, 2.0f, 10), turn(1.7f, 2.3f, 20)}, output));
  EXPECT_TRUE(output.line_map.at(1).has_speaker_changes);
  EXPECT_FLOAT_EQ(speakers(1)[1].start, 1.7f);

  output.line_map.at(1).has_speaker_changes = false;
  EXPECT_TRUE(
      Transcriber::apply_speaker_turns_to_lines({turn(0.0f, 2.0f, 10), turn(1.7f, 2.3f, 21)}, output));
}

TEST_F(SpeakerTurnsTest, UnsortedTurnsAreAllConsidered) {
  add_line(1, 0.0f, 1.0f);
  add_line(2, 5.0f, 1.0f);
  // The second turn starts before the first, so no early stop.
  Transcriber::apply_speaker_turns_to_lines({turn(5.2f, 0.5f, 7), turn(0.1f, 0.2f, 8), turn(-1.0f, 0.5f, 9)},
                                            output);
  ASSERT_EQ(speakers(1).size(), 1u);
  EXPECT_EQ(speakers(1)[0].speaker_id, 8u);
  ASSERT_EQ(speakers(2).size(), 1u);
  EXPECT_EQ(speakers(2)[0].speaker_id, 7u);
}

TEST_F(SpeakerTurnsTest, NoTurnsOnALineWithoutTurnsIsNoChange) {
  add_line(1, 0.0f, 1.0f);
  EXPECT_FALSE(Transcriber::apply_speaker_turns_to_lines({turn(3.0f, 1.0f, 1)}, output));
  EXPECT_TRUE(speakers(1).empty());
}

// ---------------------------------------------------------------------------
// Batch pipeline without a speech model

class BatchPipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    jfk_ = new std::vector<float>(qvtest::read_wav_mono16(QV_SAMPLE_JFK, &jfk_rate_));
  }
  static void TearDownTestSuite() {
    delete jfk_;
    jfk_ = nullptr;
  }
  static const std::vector<float>& jfk() { return *jfk_; }
  static int32_t jfk_rate() { return jfk_rate_; }

 private:
  static std::vector<float>* jfk_;
  static int32_t jfk_rate_;
};

std::vector<float>* BatchPipelineTest::jfk_ = nullptr;
int32_t BatchPipelineTest::jfk_rate_ = 0;

TEST_F(BatchPipelineTest, EmptyBufferGivesEmptyTranscript) {
  qvtest::TempDir dir;
  TranscriberOptions options = no_model_options();
  options.save_input_wav_path = dir.file("rec");
  Transcriber transcriber(options);
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(nullptr, 0, 16000, 0, &out);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->line_count, 0u);
  // The recording is written even for no audio: a bare header.
  EXPECT_EQ(qvtest::read_file(dir.file("rec/input_batch.wav")).size(), 44u);
}

TEST_F(BatchPipelineTest, UnusableSampleRatesAreRefusedBeforeAnythingChanges) {
  qvtest::TempDir dir;
  TranscriberOptions options = no_model_options();
  options.save_input_wav_path = dir.path();
  Transcriber transcriber(options);
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &out);
  const uint64_t lines = out->line_count;
  ASSERT_GE(lines, 1u);
  const std::string recording = qvtest::read_file(dir.file("input_batch.wav"));

  for (int32_t rate : {0, -16000, 999, 384001}) {
    transcript_t* refused = nullptr;
    EXPECT_THROW(transcriber.transcribe_without_streaming(jfk().data(), 1000, rate, 0, &refused),
                 std::invalid_argument)
        << rate;
    EXPECT_EQ(refused, nullptr);
  }
  EXPECT_THROW(transcriber.transcribe_without_streaming(nullptr, 10, 16000, 0, &out), std::invalid_argument);
  // The previous result and the recording are untouched.
  EXPECT_EQ(out->line_count, lines);
  EXPECT_EQ(out->lines[0].text, nullptr);
  EXPECT_EQ(qvtest::read_file(dir.file("input_batch.wav")), recording);
  // The extremes of the range are served.
  EXPECT_NO_THROW(transcriber.transcribe_without_streaming(jfk().data(), 1000, 1000, 0, &out));
  EXPECT_NO_THROW(transcriber.transcribe_without_streaming(jfk().data(), 1000, 384000, 0, &out));
}

TEST_F(BatchPipelineTest, RecordingHoldsEveryBufferSinceTheFirstCall) {
  qvtest::TempDir dir;
  // An earlier recording of the batch stream is replaced on first use.
  dir.write("input_batch.wav", std::string(1000, 'x'));
  TranscriberOptions options = no_model_options();
  options.save_input_wav_path = dir.path();
  Transcriber transcriber(options);
  std::vector<float> first(8000, 0.25f);
  std::vector<float> second(24000, -0.5f);
  transcriber.transcribe_without_streaming(first.data(), first.size(), 16000, 0, nullptr);
  EXPECT_EQ(qvtest::read_file(dir.file("input_batch.wav")).size(), 44u + 2 * first.size());
  transcriber.transcribe_without_streaming(second.data(), second.size(), 16000, 0, nullptr);
  const std::string wav = qvtest::read_file(dir.file("input_batch.wav"));
  ASSERT_EQ(wav.size(), 44u + 2 * (first.size() + second.size()));
  int16_t sample = 0;
  std::memcpy(&sample, wav.data() + 44 + 2 * (first.size() - 1), 2);
  EXPECT_EQ(sample, 8192);
  std::memcpy(&sample, wav.data() + 44 + 2 * first.size(), 2);
  EXPECT_EQ(sample, -16384);
}

TEST_F(BatchPipelineTest, RecordingTakesTheLastRateAndIsAnnouncedOncePerPath) {
  qvtest::TempDir dir;
  TranscriberOptions options = no_model_options();
  options.save_input_wav_path = dir.path();
  const std::vector<float> audio(4000, 0.1f);
  auto rate_in_header = [&dir] {
    const std::string wav = qvtest::read_file(dir.file("input_batch.wav"));
    uint32_t rate = 0;
    std::memcpy(&rate, wav.data() + 24, 4);
    return rate;
  };
  const std::string announcement = "Saving audio data to WAV file: '" + dir.file("input_batch.wav") + "'\n";

  testing::internal::CaptureStderr();
  {
    Transcriber transcriber(options);
    transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, nullptr);
    EXPECT_EQ(rate_in_header(), 16000u);
    transcriber.transcribe_without_streaming(audio.data(), audio.size(), 8000, 0, nullptr);
    EXPECT_EQ(rate_in_header(), 8000u);  // all audio so far, at the last rate given
  }
  // A second transcriber writing the same path is not announced again.
  Transcriber again(options);
  again.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, nullptr);
  const std::string log = testing::internal::GetCapturedStderr();

  const size_t first = log.find(announcement);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(announcement, first + 1), std::string::npos) << log;
}

TEST_F(BatchPipelineTest, RecordingFolderThatCannotBeMadeFailsTheCallUntilItCan) {
  qvtest::TempDir dir;
  dir.write("rec", "a file where the folder should be");
  TranscriberOptions options = no_model_options();
  options.save_input_wav_path = dir.file("rec");
  Transcriber transcriber(options);
  const std::vector<float> audio(4000, 0.1f);
  transcript_t* out = nullptr;
  EXPECT_THROW(transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out),
               std::filesystem::filesystem_error);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(transcriber.get_batch_stream(), nullptr);  // nothing kept: the next call tries again

  std::filesystem::remove(dir.file("rec"));
  transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(qvtest::read_file(dir.file("rec/input_batch.wav")).size(), 44u + 2 * audio.size());
}

TEST_F(BatchPipelineTest, JfkLinesLieOnTheSpeech) {
  Transcriber transcriber(no_model_options());
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &out);
  ASSERT_NE(out, nullptr);
  ASSERT_GE(out->line_count, 1u);

  // Loud 20 ms frames of the recording must fall inside some line.
  const double seconds = static_cast<double>(jfk().size()) / jfk_rate();
  const size_t frame = static_cast<size_t>(jfk_rate() / 50);
  std::vector<float> rms;
  float loudest = 0.0f;
  for (size_t at = 0; at + frame <= jfk().size(); at += frame) {
    double sum = 0.0;
    for (size_t i = at; i < at + frame; ++i) sum += jfk()[i] * jfk()[i];
    rms.push_back(static_cast<float>(std::sqrt(sum / frame)));
    loudest = std::max(loudest, rms.back());
  }
  size_t loud = 0;
  size_t covered = 0;
  for (size_t f = 0; f < rms.size(); ++f) {
    if (rms[f] < 0.25f * loudest) continue;
    ++loud;
    const float t = (f + 0.5f) / 50.0f;
    for (uint64_t l = 0; l < out->line_count; ++l) {
      const transcript_line_t& line = out->lines[l];
      if (t >= line.start_time && t <= line.start_time + line.duration) {
        ++covered;
        break;
      }
    }
  }
  ASSERT_GT(loud, 50u);
  EXPECT_GE(covered, loud * 95 / 100) << covered << " of " << loud << " loud frames covered";

  // The speech does not fill the lines with silence: together they span
  // less than the whole recording plus the pre-rolls.
  float previous_start = -1.0f;
  for (uint64_t l = 0; l < out->line_count; ++l) {
    const transcript_line_t& line = out->lines[l];
    EXPECT_GE(line.start_time, 0.0f);
    EXPECT_GT(line.duration, 0.0f);
    EXPECT_LE(line.start_time + line.duration, seconds + 0.05);
    EXPECT_GT(line.start_time, previous_start);
    previous_start = line.start_time;
    // Every line holds some of the loud frames.
    float peak = 0.0f;
    for (size_t f = static_cast<size_t>(line.start_time * 50);
         f < rms.size() && f < static_cast<size_t>((line.start_time + line.duration) * 50); ++f) {
      peak = std::max(peak, rms[f]);
    }
    EXPECT_GE(peak, 0.25f * loudest) << "line " << l << " at " << line.start_time;
  }
}

TEST_F(BatchPipelineTest, LinesWithoutModelHaveNoTextAndFreshIds) {
  Transcriber transcriber(no_model_options());
  const uint64_t first_id = transcriber.peek_next_line_id();
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &out);
  ASSERT_GE(out->line_count, 1u);
  const uint64_t count = out->line_count;
  for (uint64_t l = 0; l < count; ++l) {
    const transcript_line_t& line = out->lines[l];
    EXPECT_EQ(line.text, nullptr);
    EXPECT_EQ(line.id, first_id + l);
    EXPECT_EQ(line.is_new, 1);
    EXPECT_EQ(line.is_updated, 1);
    EXPECT_EQ(line.is_complete, 1);
    EXPECT_EQ(line.has_text_changed, 0);
    // Audio is returned by default: the segment's own samples at 16 kHz.
    ASSERT_NE(line.audio_data, nullptr);
    EXPECT_GE(line.audio_data_count, static_cast<uint64_t>(line.duration * 16000.0f) - 1);
  }

  // A second call starts over with new ids; the address of the transcript stays.
  transcript_t* again = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &again);
  EXPECT_EQ(again, out);
  ASSERT_EQ(again->line_count, count);
  EXPECT_EQ(again->lines[0].id, first_id + count);
  EXPECT_EQ(again->lines[0].is_new, 1);
}

TEST_F(BatchPipelineTest, AudioCopiesFollowOptionAndSpellingFlag) {
  TranscriberOptions options = no_model_options();
  options.return_audio_data = false;
  Transcriber transcriber(options);
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &out);
  ASSERT_GE(out->line_count, 1u);
  for (uint64_t l = 0; l < out->line_count; ++l) {
    EXPECT_EQ(out->lines[l].audio_data, nullptr);
    EXPECT_EQ(out->lines[l].audio_data_count, 0u);
  }
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), Transcriber::kSpellingFlag,
                                           &out);
  ASSERT_GE(out->line_count, 1u);
  for (uint64_t l = 0; l < out->line_count; ++l) {
    EXPECT_NE(out->lines[l].audio_data, nullptr);
    EXPECT_GT(out->lines[l].audio_data_count, 0u);
    EXPECT_EQ(out->lines[l].text, nullptr);  // nothing to fuse without text
  }
}

TEST_F(BatchPipelineTest, ResampledInputGivesTheSameLines) {
  // 32 kHz input (each sample doubled) is brought back to 16 kHz by the detector.
  std::vector<float> doubled;
  doubled.reserve(jfk().size() * 2);
  for (float s : jfk()) {
    doubled.push_back(s);
    doubled.push_back(s);
  }
  Transcriber a(no_model_options());
  Transcriber b(no_model_options());
  transcript_t* at16 = nullptr;
  transcript_t* at32 = nullptr;
  a.transcribe_without_streaming(jfk().data(), jfk().size(), 16000, 0, &at16);
  b.transcribe_without_streaming(doubled.data(), doubled.size(), 32000, 0, &at32);
  ASSERT_EQ(at16->line_count, at32->line_count);
  for (uint64_t l = 0; l < at16->line_count; ++l) {
    EXPECT_NEAR(at16->lines[l].start_time, at32->lines[l].start_time, 0.1);
  }
}

TEST_F(BatchPipelineTest, LineAudioIsTheDetectorsSegmentAudio) {
  // The pipeline reads each line's samples from the call's 16 kHz audio; they
  // must be exactly what a detector keeping its own copies holds, also when
  // the input is resampled.
  const std::vector<float> at44 = resample_audio(jfk(), 16000.0f, 44100.0f);
  for (const auto& [input, rate] : {std::pair<const std::vector<float>*, int32_t>{&jfk(), 16000}, {&at44, 44100}}) {
    VoiceActivityDetector detector(0.5f, 16, 512, 8192, 240000);  // the default options
    detector.start();
    detector.process_audio(input->data(), input->size(), rate);
    ASSERT_GE(detector.segments.size(), 2u) << rate;

    Transcriber transcriber(no_model_options());
    transcript_t* out = nullptr;
    transcriber.transcribe_without_streaming(input->data(), input->size(), rate, 0, &out);
    ASSERT_EQ(out->line_count, detector.segments.size()) << rate;
    for (uint64_t l = 0; l < out->line_count; ++l) {
      const transcript_line_t& line = out->lines[l];
      const VoiceActivitySegment& segment = detector.segments[l];
      EXPECT_EQ(line.start_time, segment.start_time) << rate << " line " << l;
      EXPECT_EQ(line.duration, segment.end_time - segment.start_time) << rate << " line " << l;
      ASSERT_EQ(line.audio_data_count, segment.audio_data.size()) << rate << " line " << l;
      EXPECT_EQ(std::vector<float>(line.audio_data, line.audio_data + line.audio_data_count), segment.audio_data)
          << rate << " line " << l;
    }
  }
}

TEST_F(BatchPipelineTest, SpeakerTurnsAreAttachedAfterTheSegmentLoop) {
  FakeDiarizer::Calls calls;
  // One turn per second, alternating speakers.
  std::vector<SpeakerTurn> turns;
  for (int s = 0; s < 12; ++s) turns.push_back(turn(static_cast<float>(s), 1.0f, 100 + s % 2, s % 2));
  DiarizerFactoryGuard guard([&](const SpeakerDiarizerOptions& options) {
    return std::make_unique<FakeDiarizer>(options, turns, &calls, /*fail=*/false);
  });
  TranscriberOptions options = no_model_options();
  options.identify_speakers = true;
  options.segmentation_model.path = "seg.ort";
  options.embedding_model.path = "emb.ort";
  Transcriber transcriber(options);

  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk().data(), jfk().size(), jfk_rate(), 0, &out);
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.samples, jfk().data());  // the caller's buffer as given
  EXPECT_EQ(calls.sample_count, jfk().size());
  EXPECT_EQ(calls.sample_rate, jfk_rate());
  ASSERT_GE(out->line_count, 1u);
  for (uint64_t l = 0; l < out->line_count; ++l) {
    const transcript_line_t& line = out->lines[l];
    ASSERT_GE(line.speaker_count, 1u);
    EXPECT_EQ(line.has_speaker_changes, 1);
    float covered = 0.0f;
    for (uint64_t s = 0; s < line.speaker_count; ++s) {
      const speaker_span_t& span = line.speakers[s];
      EXPECT_GE(span.start, line.start_time - 1e-4f);
      EXPECT_LE(span.start + span.duration, line.start_time + line.duration + 1e-4f);
      EXPECT_EQ(span.speaker_index, static_cast<int32_t>(span.speaker_id - 100));
      EXPECT_EQ(span.text_begin, 0u);  // no text, no words
      EXPECT_EQ(span.text_end, 0u);
      covered += span.duration;
    }
    EXPECT_NEAR(covered, line.duration, 1e-3f);
  }
}

// ---------------------------------------------------------------------------
// Over the scripted streaming model

// The whole buffer is one segment.
TranscriberOptions whole_buffer_options() {
  TranscriberOptions options;
  options.model_path = std::string(QV_TEST_MODELS_DIR) + "/streaming";
  options.model_arch = 5;
  options.vad_threshold = 0.0f;
  return options;
}

// Three seconds of a quiet square wave, which the model hears as speech.
std::vector<float> quiet_speech() {
  std::vector<float> audio(3 * 16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = (i % 2 == 0) ? 0.1f : -0.1f;
  return audio;
}

TEST(StreamingLoggingTest, KeytermsAndTextAreLoggedOnlyWhenAsked) {
  const std::vector<float> audio = quiet_speech();
  for (bool log_text : {false, true}) {
    TranscriberOptions options = whole_buffer_options();
    options.log_output_text = log_text;
    options.keyterms = {"So", "my"};
    options.keyterm_boost = 1.5f;
    testing::internal::CaptureStderr();
    Transcriber transcriber(options);
    transcript_t* out = nullptr;
    transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(out->lines[0].text, nullptr);
    const std::string compiled = "(): Compiled 2 key terms for contextual biasing (boost 1.50)\n";
    const std::string decoded =
        std::string("(): Streaming model transcribed text: '") + out->lines[0].text + "'\n";
    EXPECT_EQ(log.find(compiled) != std::string::npos, log_text) << log;
    EXPECT_EQ(log.find(decoded) != std::string::npos, log_text) << log;
  }
}

// Streaming decode and its word timing form one step for key terms.
TEST(StreamingWordTimingTest, KeytermChangesNeverComeBetweenDecodeAndWordTiming) {
  TranscriberOptions options = whole_buffer_options();
  options.word_timestamps = true;
  Transcriber transcriber(options);
  const std::vector<float> audio = quiet_speech();

  // Setting key terms empties the last decode's tokens; it must wait for the
  // segment's word timing, which reads them.
  std::atomic<bool> done{false};
  std::thread setter([&] {
    while (!done.load()) transcriber.set_keyterms({});
  });
  for (int call = 0; call < 20; ++call) {
    transcript_t* out = nullptr;
    transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
    ASSERT_EQ(out->line_count, 1u);
    ASSERT_NE(out->lines[0].text, nullptr);
    ASSERT_STRNE(out->lines[0].text, "");
    EXPECT_GT(out->lines[0].word_count, 0u) << "call " << call;
  }
  done = true;
  setter.join();
}

}  // namespace
