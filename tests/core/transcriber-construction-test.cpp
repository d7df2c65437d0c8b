// Transcriber construction: the loaders' errors, the diarization model
// resolution, and key terms and line ids without a speech model.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/speaker-diarizer.h"
#include "core/transcriber.h"
#include "tests/core/transcriber-test-support.h"
#include "tests/support/temp-dir.h"

namespace {

using transcriber_test::DiarizerFactoryGuard;
using transcriber_test::FakeDiarizer;
using transcriber_test::no_model_options;
using transcriber_test::turn;

// Constructs a transcriber only to learn whether the constructor throws; on success it is
// destroyed again before the function returns. The fixed text "(no error)" makes an unexpected
// success appear as a readable mismatch in the equality checks. Exceptions that do not derive from
// std::exception pass through to the test.
std::string construction_error(const TranscriberOptions& options) {
  try {
    Transcriber transcriber(options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// ---------------------------------------------------------------------------
// Construction errors

class ConstructionErrorTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so files written by one test are not
  // there for the next.
  qvtest::TempDir dir;
};

// One options object is repaired step by step, so each expected message also pins the order of the
// checks: path given, folder present, tokenizer present.
TEST_F(ConstructionErrorTest, FolderLoaderMessages) {
  TranscriberOptions options;
  options.model_arch = 2;
  EXPECT_EQ(construction_error(options), "Model path is null");

  options.model_path = dir.file("missing");
  EXPECT_EQ(construction_error(options),
            "Model directory does not exist at path '" + dir.file("missing") + "'");

  // The folder is given with a trailing slash, yet the expected path is the one dir.file() builds,
  // so the loader has to join folder and file name without depending on that slash.
  options.model_path = dir.path() + "/";
  EXPECT_EQ(construction_error(options),
            "Required tokenizer file does not exist at path '" + dir.file("tokenizer.bin") + "'");

  // The folder still lacks tokenizer.bin, so getting this message shows that the architecture is
  // checked before the files are looked for.
  options.model_arch = 6;
  EXPECT_EQ(construction_error(options), "Invalid model architecture: 6");
  // UINT32_MAX is also the default of model_arch, so options that never set an architecture carry
  // this number. It is printed unsigned, not as -1.
  options.model_arch = UINT32_MAX;
  EXPECT_EQ(construction_error(options), "Invalid model architecture: 4294967295");
}

TEST_F(ConstructionErrorTest, NonStreamingFolderNeedsEncoderThenDecoder) {
  // The length 5 is explicit because the data contains zero bytes; without it the string would end
  // after the first byte. The literal is split so that "a" is not read as one more digit of the
  // hex escape before it.
  dir.write("tokenizer.bin", std::string("\x01\x00\x00\x00"
                                         "a",
                                         5));
  TranscriberOptions options;
  options.model_arch = 0;
  options.model_path = dir.path();
  EXPECT_EQ(construction_error(options),
            "Required encoder model file does not exist at path '" + dir.file("encoder_model.ort") + "'");
  // A single byte is enough here: the missing decoder is reported before the encoder's content
  // matters, so both files are looked for before either is loaded.
  dir.write("encoder_model.ort", "x");
  EXPECT_EQ(construction_error(options), "Required decoder model file does not exist at path '" +
                                             dir.file("decoder_model_merged.ort") + "'");
}

// Models that are present but cannot be loaded: the loader's message names
// what failed and ends with the model's code.
TEST_F(ConstructionErrorTest, ModelsThatFailToLoad) {
  // Splits the message into a fixed prefix and a number. rfind(prefix, 0) can match only at
  // position 0, so it serves as a starts-with test. The code has to be nonzero, but its value is
  // left open.
  auto expect_failure = [](const TranscriberOptions& options, const std::string& prefix) {
    const std::string error = construction_error(options);
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    const std::string code = error.substr(prefix.size());
    ASSERT_FALSE(code.empty()) << error;
    EXPECT_NE(std::stoi(code), 0) << error;
    // stoi stops at the first character that is not a digit, so the number is converted back and
    // compared: "7 more" would give "7" and fail. This proves that nothing follows the code.
    EXPECT_EQ(std::to_string(std::stoi(code)), code) << error;
  };
  const std::string streaming = std::string(QV_TEST_MODELS_DIR) + "/streaming";
  // The tokenizer is a real one, so the broken model files are what the load can fail on.
  dir.write("tokenizer.bin", qvtest::read_file(streaming + "/tokenizer.bin"));
  dir.write("encoder_model.ort", "not a model");
  dir.write("decoder_model_merged.ort", "not a model");

  TranscriberOptions options;
  options.model_path = dir.path();
  options.model_arch = 1;
  expect_failure(options, "Failed to load Sotto models from " + dir.file("encoder_model.ort") + ", " +
                              dir.file("decoder_model_merged.ort") + ", " + dir.file("tokenizer.bin") +
                              ". Error code: ");
  // The folder has no frontend.ort or encoder.ort, and still the expected text names only the
  // folder. Unlike architecture 0 above, a streaming folder is not reported file by file once its
  // tokenizer is there.
  options.model_arch = 4;
  expect_failure(options, "Failed to load Sotto streaming models from " + dir.path() + ". Error code: ");

  static const char kGarbage[] = "not a model";
  static const char kNoConfig[] = "{}";
  const std::string config = qvtest::read_file(streaming + "/streaming_config.json");
  // Starts again from the defaults so that the folder path of the cases above does not carry over
  // into the in-memory ones.
  options = TranscriberOptions{};
  options.model_source = SOTTO_MODEL_SOURCE_MEMORY_FILES;
  options.model_arch = 2;
  options.model_files["tokenizer.bin"] = FileInformation(streaming + "/tokenizer.bin");
  for (const char* name : {"frontend.ort", "encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort"}) {
    // The terminating zero is counted here, which does not matter for bytes that are meant to be
    // unreadable. The JSON below leaves it out so that the text ends at its closing brace.
    options.model_files[name] = FileInformation(kGarbage, sizeof(kGarbage));
  }
  // "{}" is well-formed JSON but has none of the settings, and that counts as a parse failure. The
  // models in the map are garbage too, so this message also shows that the configuration is read
  // before them.
  options.model_files["streaming_config.json"] = FileInformation(kNoConfig, sizeof(kNoConfig) - 1);
  expect_failure(options, "Failed to parse streaming_config.json from memory. Error code: ");
  // With a good configuration the failure moves on to the models. The entry is given the address
  // of config's bytes, so that string has to stay alive and unchanged while the options are in
  // use.
  options.model_files["streaming_config.json"] = FileInformation(config.data(), config.size());
  expect_failure(options, "Failed to load Sotto streaming models from memory. Error code: ");

  // The streaming entries stay in the map; a non-streaming architecture looks up its own names and
  // is not disturbed by the extra ones.
  options.model_arch = 0;
  options.model_files["encoder_model.ort"] = FileInformation(kGarbage, sizeof(kGarbage));
  options.model_files["decoder_model_merged.ort"] = FileInformation(kGarbage, sizeof(kGarbage));
  expect_failure(options, "Failed to load Sotto models from memory. Error code: ");
}

TEST_F(ConstructionErrorTest, SourcesAndMemoryLoaders) {
  TranscriberOptions options;
  // No path or architecture is set yet, so the source is judged before either of them.
  options.model_source = 7;
  EXPECT_EQ(construction_error(options), "Invalid model source: 7");
  options.model_source = -1;
  EXPECT_EQ(construction_error(options), "Invalid model source: -1");

  options.model_source = SOTTO_MODEL_SOURCE_MEMORY;
  // None of the buffers is set, and still the complaint is about the architecture: the buffer
  // loader turns streaming models away before it looks at its data.
  options.model_arch = 3;
  EXPECT_EQ(construction_error(options),
            "Streaming models cannot be loaded from memory with the current API. Use load_from_files "
            "instead.");

  options.model_source = SOTTO_MODEL_SOURCE_MEMORY_FILES;
  // The map is empty at this point, so an invalid architecture is reported ahead of any missing
  // asset.
  options.model_arch = 6;
  EXPECT_EQ(construction_error(options), "Invalid model architecture: 6");
  options.model_arch = 5;
  EXPECT_EQ(construction_error(options),
            "Required model asset 'tokenizer.bin' was not supplied to the in-memory transcriber loader");

  static const uint8_t kBytes[] = {1, 2, 3};
  // Three bytes are no usable tokenizer, but the next complaint is about an absent frontend.
  // Contents are not examined until the required names have been found.
  options.model_files["tokenizer.bin"] = FileInformation(kBytes, sizeof(kBytes));
  EXPECT_EQ(construction_error(options),
            "Required model asset 'frontend.ort' was not supplied to the in-memory transcriber loader");
  // Half of the split frontend is not enough: the single-file frontend is asked for.
  options.model_files["frontend.model.ort"] = FileInformation(kBytes, sizeof(kBytes));
  EXPECT_EQ(construction_error(options),
            "Required model asset 'frontend.ort' was not supplied to the in-memory transcriber loader");
  // With both halves in the map, frontend.ort is no longer asked for and the search moves on to
  // the encoder.
  options.model_files["frontend.weights.ort"] = FileInformation(kBytes, sizeof(kBytes));
  EXPECT_EQ(construction_error(options),
            "Required model asset 'encoder.ort' was not supplied to the in-memory transcriber loader");

  // The same map under a non-streaming architecture: the tokenizer is found, and the next required
  // name is that of the other model family.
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

  // The path still points to a good model, so a failure can come only from the map's bytes having
  // been chosen.
  options.model_files["spelling_cnn.ort"] = FileInformation(kBroken, sizeof(kBroken));
  EXPECT_EQ(construction_error(options), "Failed to load spelling model. Error code: -1");  // bytes win

  options.model_files["spelling_cnn.ort"] = FileInformation(good_bytes.data(), good_bytes.size());
  // With the path cleared, the map entry is the one source left. good_bytes has to outlive these
  // options, which refer to its memory.
  options.spelling_model_path.clear();
  EXPECT_TRUE(Transcriber(options).has_spelling_model());

  // The map still holds the good model, so the failure shows that the options' own bytes were
  // preferred to it.
  options.spelling_model_data = reinterpret_cast<const uint8_t*>(kBroken);
  options.spelling_model_size = sizeof(kBroken);
  EXPECT_EQ(construction_error(options), "Failed to load spelling model. Error code: -1");  // own bytes win

  // The pointer still leads to the broken bytes. A size of zero makes the pair count as absent,
  // and the good map entry is used again.
  options.spelling_model_size = 0;  // both must be set
  EXPECT_TRUE(Transcriber(options).has_spelling_model());

  // Having no source at all is not an error; the transcriber simply has no spelling model.
  EXPECT_FALSE(Transcriber(no_model_options()).has_spelling_model());
}

TEST_F(ConstructionErrorTest, SpellingModelThatFailsToLoad) {
  TranscriberOptions options = no_model_options();
  // A path that leads nowhere gives the same text and code as unreadable bytes; there is no
  // separate message for a missing file.
  options.spelling_model_path = dir.file("no-such-model.ort");
  EXPECT_EQ(construction_error(options), "Failed to load spelling model. Error code: -1");
}

// ---------------------------------------------------------------------------
// Diarization model resolution

TEST_F(ConstructionErrorTest, SpeakersWithoutAnyModelSource) {
  // Neither model has a source here, but the message names only segmentation.ort: the search stops
  // at the first one missing.
  TranscriberOptions options = no_model_options();
  options.identify_speakers = true;
  EXPECT_EQ(construction_error(options),
            "identify_speakers needs the diarization models, which are downloaded rather than built "
            "in. Set the diarization_model_dir option to a directory holding segmentation.ort and "
            "embedding.ort, or supply them in memory. Missing: segmentation.ort. See "
            "docs/diarization-models.md.");
}

TEST_F(ConstructionErrorTest, DiarizationFolderLackingEmbeddingModel) {
  // One byte is enough for the segmentation model to count as found, so the message is about the
  // other file. Both are located before either is loaded.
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

// Builds the diarizer directly, so these texts are its own and not those of the transcriber's
// model resolution above. FAIL() leaves the test at once, so the second half runs only if the
// first construction threw.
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
  // With a real segmentation model the complaint moves to the embedding model, which shows the
  // order of the two checks.
  options.segmentation_model.path = std::string(QV_TEST_MODELS_DIR) + "/diarization/segmentation.ort";
  try {
    SpeakerDiarizer diarizer(options);
    FAIL() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("needs the speaker embedding model"), std::string::npos);
  }
}

// The fake is scripted to fail inside its analysis. diarize() has to turn that into a log line and
// an empty result, so that a diarization failure does not reach the caller as an exception.
TEST(SpeakerDiarizerTest, FailureInsideDiarizeGivesNoTurns) {
  FakeDiarizer::Calls calls;
  FakeDiarizer diarizer(SpeakerDiarizerOptions{}, {turn(0, 1, 1)}, &calls, /*fail=*/true);
  const float samples[4] = {};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(diarizer.diarize(samples, 4, 16000).empty());
  const std::string log = testing::internal::GetCapturedStderr();
  // An empty result alone could also mean that the work was skipped; the count proves that the
  // failing step was really reached.
  EXPECT_EQ(calls.count, 1);
  EXPECT_NE(log.find("(): Speaker diarization failed: scripted failure\n"), std::string::npos) << log;
}

// Replaces the diarizer factory for the length of a test, so the transcriber builds a fake that
// records the options it was given. Model resolution can then be checked with bytes and paths that
// no real model would accept.
class DiarizerResolutionTest : public ::testing::Test {
 protected:
  DiarizerResolutionTest()
      : guard_([this](const SpeakerDiarizerOptions& options) {
          return std::make_unique<FakeDiarizer>(options, std::vector<SpeakerTurn>{}, &calls,
                                                /*fail=*/false);
        }) {}

  // Written by the fake through the pointer passed in the factory. Its options are those of the
  // latest construction, so check them before building another transcriber.
  FakeDiarizer::Calls calls;
  qvtest::TempDir dir;

 private:
  // Declared last so that it is destroyed first: the factory it installs captures this object and
  // points to calls, which has to outlive it.
  DiarizerFactoryGuard guard_;
};

// The two models are resolved separately. In the first round segmentation comes from its own
// record and embedding from the folder; in the second both come from the map.
TEST_F(DiarizerResolutionTest, OwnRecordThenMapBytesThenFolder) {
  static const uint8_t kSegmentation[] = {1, 2, 3};
  static const uint8_t kEmbedding[] = {4, 5};
  dir.write("embedding.ort", "x");

  TranscriberOptions options = no_model_options();
  options.identify_speakers = true;
  // These three values differ from the defaults of 2, 0 and 120, and a float holds each of them
  // exactly, so the comparisons as doubles below can be strict.
  options.diarization_cluster_cadence = 3.5f;
  options.diarization_analyze_cadence = 0.25f;
  options.diarization_cluster_window_sec = 60.0f;
  options.segmentation_model.path = "own-segmentation.ort";  // not checked
  options.model_files["segmentation.ort"] = FileInformation(kSegmentation, sizeof(kSegmentation));
  options.diarization_model_dir = dir.path() + "/";

  {
    Transcriber transcriber(options);
    ASSERT_TRUE(transcriber.has_diarizer());
    // The test does not ask for word timestamps itself; turning on speaker identification has to
    // bring them along.
    EXPECT_TRUE(transcriber.get_options().word_timestamps);
    EXPECT_DOUBLE_EQ(calls.options.cluster_cadence, 3.5);
    EXPECT_DOUBLE_EQ(calls.options.analyze_cadence, 0.25);
    EXPECT_DOUBLE_EQ(calls.options.cluster_window_sec, 60.0);
    EXPECT_EQ(calls.options.segmentation_model.path, "own-segmentation.ort");
    // The map also offers segmentation bytes. They must not be mixed into a record that already
    // has a path.
    EXPECT_FALSE(calls.options.segmentation_model.has_bytes());
    EXPECT_EQ(calls.options.embedding_model.path, dir.file("embedding.ort"));
    EXPECT_FALSE(calls.options.embedding_model.has_bytes());
  }

  // Emptying the record lets the map's bytes through. The folder still holds embedding.ort, so the
  // new map entry also has to win over that file.
  options.segmentation_model = SpeakerDiarizerModel{};
  options.model_files["embedding.ort"] = FileInformation(kEmbedding, sizeof(kEmbedding));
  {
    Transcriber transcriber(options);
    // Compares addresses, not contents: the bytes are handed on without a copy, so the caller's
    // buffers must stay valid. The arrays are static for that reason.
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
  // Without any speech model the terms are accepted and stored, whereas a loaded non-streaming
  // model refuses them. The new list replaces the old one instead of adding to it.
  EXPECT_NO_THROW(transcriber.set_keyterms({"Gamma"}));
  EXPECT_EQ(transcriber.get_options().keyterms, std::vector<std::string>{"Gamma"});
  EXPECT_NO_THROW(transcriber.set_keyterms({}));
  EXPECT_TRUE(transcriber.get_options().keyterms.empty());
}

TEST(TranscriberSeedTest, TwoTranscribersDrawIndependentLineIds) {
  Transcriber a(no_model_options());
  Transcriber b(no_model_options());
  // Both objects are built the same way, so the difference has to come from a starting id that
  // each one draws for itself.
  EXPECT_NE(a.peek_next_line_id(), b.peek_next_line_id());
}

}  // namespace
