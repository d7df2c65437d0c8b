// The transcriber over the scripted non-streaming models (architectures 0
// and 1): their decoder emits a fixed script whatever the audio.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/transcriber.h"
#include "tests/support/audio.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;

namespace {

// Each subfolder is a complete small model, such as tiny or base. The build supplies the root
// folder through the macro.
const std::string kModels = std::string(QV_TEST_MODELS_DIR) + "/nonstreaming";
// Shared by the tests because the constructor and set_keyterms() have to refuse with the same
// text.
const char kKeytermsNeedStreaming[] =
    "Key-term biasing requires one of the streaming model architectures; the loaded model does not "
    "decode through a path that can apply it.";

// A real recording, for the tests that need the voice-activity model to find pauses and close
// segments. The other tests use a plain tone.
std::vector<float> read_jfk() { return qvtest::read_wav_mono16(QV_SAMPLE_JFK); }

// Every hop counts as speech: the whole buffer is one segment, still open at the end.
TranscriberOptions folder_options(const std::string& folder, uint32_t arch = 0) {
  TranscriberOptions options;
  options.model_path = folder;
  options.model_arch = arch;
  options.vad_threshold = 0.0f;
  return options;
}

// Runs one whole-buffer call at 16000 samples per second. A call that leaves the transcript null
// becomes an exception here, so the tests can read lines without checking. They do not free the
// result, and read it while the transcriber is still alive.
const transcript_t* transcribe(Transcriber& transcriber, const std::vector<float>& audio) {
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
  if (out == nullptr) throw std::runtime_error("no transcript");
  return out;
}

// Returns the constructor's message, or a fixed text when it succeeds, so that an unexpected
// success fails the comparison visibly.
std::string error_of(const TranscriberOptions& options) {
  try {
    Transcriber transcriber(options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(NonStreamingTranscriberTest, TinyAndBaseDecodeTheirScripts) {
  Transcriber tiny(folder_options(kModels + "/tiny", 0));
  EXPECT_TRUE(tiny.has_model());
  EXPECT_FALSE(tiny.has_streaming_model());
  const transcript_t* out = transcribe(tiny, qvtest::tone(2.0, 0.1f));
  ASSERT_EQ(out->line_count, 1u);
  EXPECT_STREQ(out->lines[0].text, "hello world");
  EXPECT_EQ(out->lines[0].is_complete, 1);  // completed by the end of the call

  // The second model has a different script, so its text shows that this folder's decoder was run
  // and not the first one's.
  Transcriber base(folder_options(kModels + "/base", 1));
  out = transcribe(base, qvtest::tone(2.0, 0.1f));
  ASSERT_EQ(out->line_count, 1u);
  EXPECT_STREQ(out->lines[0].text, "ask not");
}

TEST(NonStreamingTranscriberTest, DecodedTextIsLoggedOnlyWhenAsked) {
  for (bool log_text : {false, true}) {
    TranscriberOptions options = folder_options(kModels + "/tiny");
    options.log_output_text = log_text;
    Transcriber transcriber(options);
    // Capturing starts after construction, so whatever loading prints is not part of the log that
    // is searched.
    testing::internal::CaptureStderr();
    transcribe(transcriber, qvtest::tone(1.0, 0.1f));
    const std::string log = testing::internal::GetCapturedStderr();
    // One comparison serves both rounds: the line has to be found exactly when log_text is true.
    EXPECT_EQ(log.find("(): Transcribed text: 'hello world'\n") != std::string::npos, log_text) << log;
  }
}

TEST(NonStreamingTranscriberTest, OpenSegmentIsNotDecodedWhenIncompleteLinesAreOff) {
  TranscriberOptions options = folder_options(kModels + "/tiny");
  // With a threshold of 0 the segment is still open when the audio ends, so this setting leaves it
  // undecoded. The line is still reported and marked complete when the call ends.
  options.decode_incomplete_lines = false;
  Transcriber transcriber(options);
  const transcript_t* out = transcribe(transcriber, qvtest::tone(2.0, 0.1f));
  ASSERT_EQ(out->line_count, 1u);
  // An undecoded line has an empty string, not a null pointer, so callers can read the text of
  // such a line too.
  ASSERT_NE(out->lines[0].text, nullptr);
  EXPECT_STREQ(out->lines[0].text, "");
  EXPECT_EQ(out->lines[0].is_complete, 1);
}

// Covers the three ways in which terms can arrive: the keyterms option, the context option and
// set_keyterms().
TEST(NonStreamingTranscriberTest, KeytermsAreRefused) {
  TranscriberOptions options = folder_options(kModels + "/tiny");
  options.keyterms = {"Zanzibar"};
  EXPECT_EQ(error_of(options), kKeytermsNeedStreaming);

  // The list is emptied first, so the context alone has to cause the refusal.
  options.keyterms.clear();
  options.context = "Zanzibar logistics";
  EXPECT_EQ(error_of(options), kKeytermsNeedStreaming);

  options.context.clear();
  Transcriber transcriber(options);
  // An empty list asks for nothing, so it is accepted even by a model that cannot apply terms.
  EXPECT_NO_THROW(transcriber.set_keyterms({}));
  try {
    transcriber.set_keyterms({"Zanzibar"});
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kKeytermsNeedStreaming);
  }
  // The list is stored although it cannot be applied; decoding still works.
  EXPECT_EQ(transcriber.get_options().keyterms, std::vector<std::string>{"Zanzibar"});
  EXPECT_STREQ(transcribe(transcriber, qvtest::tone(1.0, 0.1f))->lines[0].text, "hello world");
}

// Copies a working model and swaps in a decoder that loads but fails when it is run, so the error
// has to appear in the transcription call and not in the constructor.
TEST(NonStreamingTranscriberTest, FailedDecodeRaisesTheCode) {
  qvtest::TempDir dir;
  const std::string folder = dir.file("model");
  fs::create_directory(folder);
  for (const auto& entry : fs::directory_iterator(kModels + "/tiny")) {
    fs::copy_file(entry.path(), folder + "/" + entry.path().filename().string());
  }
  // The loop has already copied a decoder under this name; without overwrite_existing the second
  // copy would throw.
  fs::copy_file(kModels + "/variants/decoder_no_present.ort", folder + "/decoder_model_merged.ort",
                fs::copy_options::overwrite_existing);
  // Built outside the try block, so a load failure ends the test as an uncaught exception and is
  // not mistaken for the decoding error.
  Transcriber transcriber(folder_options(folder));
  const std::vector<float> audio = qvtest::tone(1.0, 0.1f);
  transcript_t* out = nullptr;
  try {
    // Called directly and not through transcribe(), because the output pointer has to be inspected
    // after the exception: a failed call must leave it null.
    transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to transcribe: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(out, nullptr);
}

TEST(NonStreamingTranscriberTest, BufferLoaderLeavesArchitectureToTheModel) {
  // These three strings own the model bytes, and the options hold only raw pointers into them.
  // They have to stay alive and unchanged while the options and the transcriber are in use.
  const std::string encoder = qvtest::read_file(kModels + "/tiny/encoder_model.ort");
  const std::string decoder = qvtest::read_file(kModels + "/tiny/decoder_model_merged.ort");
  const std::string tokenizer = qvtest::read_file(kModels + "/tiny/tokenizer.bin");
  TranscriberOptions options;
  options.model_source = SOTTO_MODEL_SOURCE_MEMORY;
  options.vad_threshold = 0.0f;
  options.encoder_model_data = reinterpret_cast<const uint8_t*>(encoder.data());
  options.encoder_model_size = encoder.size();
  options.decoder_model_data = reinterpret_cast<const uint8_t*>(decoder.data());
  options.decoder_model_size = decoder.size();
  options.tokenizer_data = reinterpret_cast<const uint8_t*>(tokenizer.data());
  options.tokenizer_size = tokenizer.size();

  // The folder and map loaders reject 6 with "Invalid model architecture". The buffer loader
  // passes it on, and the refusal comes back as the load's error code.
  options.model_arch = 6;
  EXPECT_EQ(error_of(options), "Failed to load Sotto models from memory. Error code: -1");

  // The same buffers are used again after the failed attempt, so a failed load must leave them
  // intact.
  options.model_arch = 0;
  Transcriber transcriber(options);
  EXPECT_STREQ(transcribe(transcriber, qvtest::tone(1.0, 0.1f))->lines[0].text, "hello world");
}

TEST(NonStreamingTranscriberTest, InMemoryFiles) {
  TranscriberOptions options;
  options.model_source = SOTTO_MODEL_SOURCE_MEMORY_FILES;
  options.model_arch = 0;
  options.vad_threshold = 0.0f;
  for (const char* name : {"tokenizer.bin", "encoder_model.ort", "decoder_model_merged.ort"}) {
    // A map entry may name a file instead of pointing to bytes; the "in memory" source accepts
    // both kinds.
    options.model_files[name] = FileInformation(kModels + "/tiny/" + name);
  }
  Transcriber transcriber(options);
  EXPECT_STREQ(transcribe(transcriber, qvtest::tone(1.0, 0.1f))->lines[0].text, "hello world");
}

// Word timing: complete segments only (the real voice-activity model closes
// the segments of jfk.wav), from whichever timing model the folder offers.
struct WordTimingCase {
  // Also used as the test's name, so it may contain only letters, digits and underscores.
  const char* folder;
  // False for a folder without a timing model: the lines are still decoded there, but have no
  // words.
  bool expect_words;
};

class NonStreamingWordTimingTest : public ::testing::TestWithParam<WordTimingCase> {};

TEST_P(NonStreamingWordTimingTest, WordsOnCompleteLines) {
  TranscriberOptions options = folder_options(kModels + "/" + GetParam().folder);
  // Goes back from the helper's 0 to a real threshold. At 0 the buffer would stay one open
  // segment, which gets no word timing.
  options.vad_threshold = 0.5f;
  options.word_timestamps = true;
  Transcriber transcriber(options);
  const std::vector<float> jfk = read_jfk();
  const transcript_t* out = transcribe(transcriber, jfk);
  // At least two lines are needed so that one of them starts later than the first; otherwise a
  // missing shift by the line's start could go unnoticed.
  ASSERT_GE(out->line_count, 2u);
  for (uint64_t i = 0; i < out->line_count; ++i) {
    const transcript_line_t& line = out->lines[i];
    EXPECT_STREQ(line.text, "hello world");
    if (!GetParam().expect_words) {
      EXPECT_EQ(line.word_count, 0u);
      continue;
    }
    // Stops the test on a wrong count, because the lines below index both words. As an example of
    // the shift, a word 0.2 into a line that starts at 3.0 has to be reported near 3.2.
    ASSERT_EQ(line.word_count, 2u) << "line " << i;
    EXPECT_STREQ(line.words[0].text, "hello");
    EXPECT_STREQ(line.words[1].text, "world");
    // Shifted by the line's start: inside the line, in order.
    EXPECT_GE(line.words[0].start, line.start_time - 1e-3f);
    // The small allowance of 0.001 absorbs float rounding from adding the line's start to the word
    // times.
    EXPECT_LE(line.words[0].end, line.words[1].start + 1e-3f);
    EXPECT_LE(line.words[1].end, line.start_time + line.duration + 1e-3f);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NonStreamingWordTimingTest,
                         ::testing::Values(WordTimingCase{"tiny_attention", true},
                                           WordTimingCase{"tiny_alignment", true},
                                           WordTimingCase{"tiny_both", true}, WordTimingCase{"tiny", false}),
                         [](const ::testing::TestParamInfo<WordTimingCase>& info) {
                           return std::string(info.param.folder);
                         });

// The folder offers both timing models. Once the attention decoder is present but broken, word
// timing is given up, and the intact alignment model is not tried in its place.
TEST(NonStreamingTranscriberTest, FailedAttentionDecoderIsNotReplacedByTheAlignmentModel) {
  qvtest::TempDir dir;
  const std::string folder = dir.file("model");
  fs::create_directory(folder);
  for (const auto& entry : fs::directory_iterator(kModels + "/tiny_both")) {
    fs::copy_file(entry.path(), folder + "/" + entry.path().filename().string());
  }
  // Overwrites the good copy made by the loop above. The path is relative to the temporary
  // directory, so it has to match the folder created there.
  dir.write("model/decoder_with_attention.ort", "not a model");
  TranscriberOptions options = folder_options(folder);
  options.vad_threshold = 0.5f;
  options.word_timestamps = true;
  Transcriber transcriber(options);  // only a warning
  const std::vector<float> jfk = read_jfk();
  const transcript_t* out = transcribe(transcriber, jfk);
  // Without this check a transcript with no lines would skip the loop and pass.
  ASSERT_GE(out->line_count, 1u);
  for (uint64_t i = 0; i < out->line_count; ++i) {
    EXPECT_STREQ(out->lines[i].text, "hello world");  // the previous decoder still decodes
    EXPECT_EQ(out->lines[i].word_count, 0u);
  }
}

// Word-timing models that are missing or broken only warn; the transcriber
// still decodes with a usable decoder. The warnings end in a line feed of
// their own, so an empty line follows each.
struct TimingWarningCase {
  const char* name;
  // Selects where the files go: into the options' map, or into the model folder on disk.
  bool in_memory;
  const char* attention;  // "decoder_with_attention.ort": null absent, "" broken, else a file of the kit
  const char* alignment;  // "alignment_model.ort", likewise
  // When this is false even broken timing models must stay unmentioned, because they are not
  // needed.
  bool word_timestamps;
  std::string warning;  // "{}" stands for the model folder
};

// GoogleTest finds this by the argument's namespace, so it has to stay next to the struct. Without
// it a failure would show the parameter as raw bytes.
void PrintTo(const TimingWarningCase& c, std::ostream* os) { *os << c.name; }

class TimingWarningTest : public ::testing::TestWithParam<TimingWarningCase> {};

TEST_P(TimingWarningTest, WarnsAndStillDecodes) {
  const TimingWarningCase& c = GetParam();
  static const char kBroken[] = "not a model";
  qvtest::TempDir dir;
  const std::string folder = dir.file("model");
  fs::create_directory(folder);
  TranscriberOptions options = folder_options(folder);
  options.word_timestamps = c.word_timestamps;
  // Places one model file as the case demands. A null source adds nothing, an empty one adds
  // unreadable bytes, and other values name a file below kModels. It does not matter to the caller
  // whether the file ends up in the map or on disk.
  auto add = [&](const char* name, const char* source) {
    if (source == nullptr) return;
    if (c.in_memory) {
      options.model_files[name] = *source == '\0' ? FileInformation(kBroken, sizeof(kBroken))
                                                   : FileInformation(kModels + "/" + source);
    } else if (*source == '\0') {
      dir.write(std::string("model/") + name, kBroken);
    } else {
      fs::copy_file(kModels + "/" + source, folder + "/" + name);
    }
  };
  for (const char* name : {"tokenizer.bin", "encoder_model.ort", "decoder_model_merged.ort"}) {
    // The joined path is a temporary string that lives until the call returns, which is long
    // enough because the lambda builds its own strings from it.
    add(name, (std::string("tiny/") + name).c_str());
  }
  add("decoder_with_attention.ort", c.attention);
  add("alignment_model.ort", c.alignment);
  // In this mode the folder stays empty; switching the source makes the loader use the map
  // although model_path is still set.
  if (c.in_memory) options.model_source = SOTTO_MODEL_SOURCE_MEMORY_FILES;

  testing::internal::CaptureStderr();
  std::unique_ptr<Transcriber> transcriber;
  // Capturing has to be ended before an exception leaves the test. Otherwise stderr would stay
  // redirected, and the next attempt to capture it would abort the run.
  try {
    transcriber = std::make_unique<Transcriber>(options);
  } catch (...) {
    testing::internal::GetCapturedStderr();
    throw;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  std::string warning = c.warning;
  // The folder is created during the test, so the expected text can take in its path only here.
  if (const size_t at = warning.find("{}"); at != std::string::npos) warning.replace(at, 2, folder);
  if (warning.empty()) {
    EXPECT_EQ(log.find("Warning:"), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find("(): " + warning + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Warning:"), log.find(warning)) << "one warning only:\n" << log;
  }
  EXPECT_STREQ(transcribe(*transcriber, qvtest::tone(1.0, 0.1f))->lines[0].text, "hello world");
}

// Four situations, each from a folder and from memory: no timing model, broken attention decoder,
// broken alignment model, and timing switched off. The in-memory warnings have no path to name, so
// their texts differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimingWarningTest,
    ::testing::Values(
        TimingWarningCase{"FolderNone", false, nullptr, nullptr, true,
                          "Warning: No word timestamp model found, word timestamps disabled\n"},
        TimingWarningCase{"FolderBrokenAttention", false, "", "tiny_alignment/alignment_model.ort", true,
                          "Warning: Failed to load decoder_with_attention from {}/decoder_with_attention.ort\n"},
        TimingWarningCase{"FolderBrokenAlignment", false, nullptr, "", true,
                          "Warning: Failed to load alignment model from {}/alignment_model.ort\n"},
        TimingWarningCase{"FolderTimingOff", false, "", "", false, ""},
        TimingWarningCase{"MemoryNone", true, nullptr, nullptr, true,
                          "Warning: No word timestamp model supplied in memory, word timestamps disabled\n"},
        TimingWarningCase{"MemoryBrokenAttention", true, "", "tiny_alignment/alignment_model.ort", true,
                          "Warning: Failed to load decoder_with_attention.ort from memory\n"},
        TimingWarningCase{"MemoryBrokenAlignment", true, nullptr, "", true,
                          "Warning: Failed to load alignment model from memory\n"},
        TimingWarningCase{"MemoryTimingOff", true, "", "", false, ""}),
    [](const ::testing::TestParamInfo<TimingWarningCase>& info) { return std::string(info.param.name); });

// This folder has a timing model and timing is on, but the tone stays one open segment to the end.
// It is decoded without words, although the end of the call marks such a line as complete.
TEST(NonStreamingTranscriberTest, OpenSegmentGetsNoWords) {
  TranscriberOptions options = folder_options(kModels + "/tiny_attention");
  options.word_timestamps = true;
  Transcriber transcriber(options);
  const transcript_t* out = transcribe(transcriber, qvtest::tone(2.0, 0.1f));
  ASSERT_EQ(out->line_count, 1u);
  EXPECT_STREQ(out->lines[0].text, "hello world");
  EXPECT_EQ(out->lines[0].word_count, 0u);
}

}  // namespace
