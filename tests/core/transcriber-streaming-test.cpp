// The transcriber end to end over the synthetic streaming model, whose
// decoder follows a known script: a quiet-but-not-silent segment decodes the
// "speech" script, a loud one the "loud" script, a near-silent one nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/speaker-diarizer.h"
#include "core/transcriber.h"
#include "tests/support/audio.h"
#include "tests/support/temp-dir.h"

namespace fs = std::filesystem;

namespace {

const std::string kModels = std::string(QV_TEST_MODELS_DIR) + "/streaming";

// Parsed once, on the first call, so a malformed file shows up as an error inside the test that
// asks and not while the program starts. operator[] on a const object cannot insert, so the keys
// read through this reference must exist in the file.
const nlohmann::json& expectations() {
  static const nlohmann::json json = nlohmann::json::parse(qvtest::read_file(kModels + "/expectations.json"));
  return json;
}

std::string speech_text() { return expectations()["scripts"]["speech"]["text"].get<std::string>(); }
std::string loud_text() { return expectations()["scripts"]["loud"]["text"].get<std::string>(); }

std::vector<float> read_jfk() { return qvtest::read_wav_mono16(QV_SAMPLE_JFK); }

// Every hop counts as speech: the whole buffer is one (open) segment.
TranscriberOptions streaming_options(const std::string& folder = kModels) {
  TranscriberOptions options;
  options.model_source = SOTTO_MODEL_SOURCE_FILES;
  options.model_path = folder;
  options.model_arch = 5;
  // At threshold 0 silence does not close the segment, so it is still open when the buffer ends.
  // Tests that need pauses to close segments raise the value to 0.5.
  options.vad_threshold = 0.0f;
  return options;
}

// Copies the texts out, since a later call on the same transcriber rewrites its records. A null
// text becomes "(null)", which keeps a line without text apart from a line whose text is empty.
std::vector<std::string> texts(const transcript_t* transcript) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < transcript->line_count; ++i) {
    const char* text = transcript->lines[i].text;
    out.push_back(text != nullptr ? text : "(null)");
  }
  return out;
}

// Runs one batch call at 16 kHz and returns copies of the line texts. Tests that need times, words
// or flags call the transcriber directly and read the records.
std::vector<std::string> transcribe(Transcriber& transcriber, const std::vector<float>& audio,
                                    uint32_t flags = 0) {
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, flags, &out);
  if (out == nullptr) throw std::runtime_error("no transcript");
  return texts(out);
}

// A copy of a model folder with one file replaced.
std::string folder_with(const qvtest::TempDir& dir, const std::string& file, const std::string& replacement,
                        const std::string& base = kModels) {
  const std::string folder = dir.file("model");
  // Expects a fresh folder: copy_file without an overwrite option fails on a name that exists, so
  // a second call with the same dir would throw at the first file.
  fs::create_directory(folder);
  for (const auto& entry : fs::directory_iterator(base)) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), folder + "/" + entry.path().filename().string());
  }
  // Runs last and overwrites, because the loop has already copied the base folder's file of this
  // name.
  fs::copy_file(replacement, folder + "/" + file, fs::copy_options::overwrite_existing);
  return folder;
}

// The level selects the script: 0.1 gives speech, 0.5 loud and 0.0005 nothing. One transcriber
// serves the three calls, so a decode must also leave nothing behind that alters the next one.
TEST(StreamingTranscriberTest, DecodesTheScriptForEachLevel) {
  Transcriber transcriber(streaming_options());
  ASSERT_TRUE(transcriber.has_streaming_model());
  EXPECT_EQ(transcribe(transcriber, qvtest::tone(5.0, 0.1f)), std::vector<std::string>{speech_text()});
  // Equal top scores pick the lower token id ("World" before "world").
  EXPECT_EQ(transcribe(transcriber, qvtest::tone(2.0, 0.5f)), std::vector<std::string>{loud_text()});
  // The first step gives the end token: an empty (not absent) text.
  EXPECT_EQ(transcribe(transcriber, qvtest::tone(2.0, 0.0005f)), std::vector<std::string>{""});
}

TEST(StreamingTranscriberTest, OpenSegmentEndsCompleteInTheRecords) {
  Transcriber transcriber(streaming_options());
  std::vector<float> audio = qvtest::tone(3.0, 0.1f);
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
  ASSERT_EQ(out->line_count, 1u);
  // The segment is open when the audio runs out, yet the batch call reports a finished line: there
  // is no later call that could complete it.
  EXPECT_EQ(out->lines[0].is_complete, 1);
  EXPECT_EQ(out->lines[0].is_updated, 1);
  EXPECT_EQ(out->lines[0].is_new, 1);
  EXPECT_EQ(out->lines[0].has_text_changed, 1);
  EXPECT_FLOAT_EQ(out->lines[0].start_time, 0.0f);
  // The segment holds whole hops of 512 samples. 3 s are 48000 samples, or 93 full hops, which
  // make 47616 samples or 2.976 s; the tolerance of 0.04 s leaves room for one hop of 0.032 s.
  EXPECT_NEAR(out->lines[0].duration, 3.0f, 0.04f);
}

TEST(StreamingTranscriberTest, OpenSegmentIsNotDecodedWhenIncompleteLinesAreOff) {
  TranscriberOptions options = streaming_options();
  // The buffer ends before the segment closes, so it counts as incomplete for decoding, although a
  // batch call records such a line as complete. The line is kept with an empty text, not a null
  // one, which the helper would return as "(null)".
  options.decode_incomplete_lines = false;
  Transcriber transcriber(options);
  EXPECT_EQ(transcribe(transcriber, qvtest::tone(3.0, 0.1f)), std::vector<std::string>{""});
}

// Budget: ceil(seconds x tokens per second) decoder steps, at most 256.
struct BudgetCase {
  double seconds;
  float tokens_per_second;
  int words;  // words of the speech script the budget allows (comma included)
};

class StreamingBudgetTest : public ::testing::TestWithParam<BudgetCase> {};

// The budget counts decoder steps, and a punctuation mark costs one step just as a word does. With
// 7 steps the text is "And so my fellow Americans, ask": five words, the comma and one word more.
TEST_P(StreamingBudgetTest, TextIsCutAtTheBudget) {
  TranscriberOptions options = streaming_options();
  options.max_tokens_per_second = GetParam().tokens_per_second;
  Transcriber transcriber(options);
  const std::vector<std::string> got = transcribe(transcriber, qvtest::tone(GetParam().seconds, 0.1f));
  ASSERT_EQ(got.size(), 1u);
  // The script's tokens are words, "," and ".": rebuild the expected prefix.
  const std::vector<std::string> pieces = {
      "And", "so",  "my", "fellow", "Americans", ",",   "ask", "not", "what", "your", "country", "can", "do",
      "for", "you", ",",  "ask",    "what",      "you", "can", "do",  "for",  "your", "country", "."};
  std::string expected;
  for (int i = 0; i < GetParam().words && i < static_cast<int>(pieces.size()); ++i) {
    if (!expected.empty() && pieces[i] != "," && pieces[i] != ".") expected += " ";
    expected += pieces[i];
  }
  EXPECT_EQ(got[0], expected);
}

// Seconds are cut to whole hops first: 1 s is 16000 samples, of which 31 hops of 512 make 15872,
// or 0.992 s. In the last case ceil(1.984 x 100) = 199 steps are allowed, below the cap of 256,
// and the script stops after its 25 pieces. A zero rate still gives one line, with an empty text.
INSTANTIATE_TEST_SUITE_P(Cases, StreamingBudgetTest,
                         ::testing::Values(BudgetCase{1.0, 6.5f, 7},    // 31 hops: ceil(0.992 x 6.5) = 7
                                           BudgetCase{2.0, 6.5f, 13},   // ceil(1.984 x 6.5) = 13
                                           BudgetCase{1.0, 1.0f, 1},    // ceil(0.992) = 1
                                           BudgetCase{1.0, 0.0f, 0},    // no step at all
                                           BudgetCase{2.0, 100.0f, 25}  // the script ends first
                                           ));

TEST(StreamingTranscriberTest, RealVoiceActivitySegmentsJfk) {
  TranscriberOptions options = streaming_options();
  options.vad_threshold = 0.5f;
  Transcriber transcriber(options);
  transcript_t* out = nullptr;
  const std::vector<float> jfk = read_jfk();
  transcriber.transcribe_without_streaming(jfk.data(), jfk.size(), 16000, 0, &out);
  ASSERT_GE(out->line_count, 2u);
  for (uint64_t i = 0; i < out->line_count; ++i) {
    const transcript_line_t& line = out->lines[i];
    ASSERT_NE(line.text, nullptr);
    // Each segment decodes the speech script from its start, cut at its own budget.
    const std::string text = line.text;
    EXPECT_FALSE(text.empty());
    // A prefix check that also catches a text longer than the script: compare() then has fewer
    // characters on the left side and returns non-zero.
    EXPECT_EQ(speech_text().compare(0, text.size(), text), 0) << text;
    EXPECT_EQ(line.is_complete, 1);
  }
}

struct KeytermCase {
  std::vector<std::string> terms;
  float boost;
  std::string expected_start;
};

class StreamingKeytermTest : public ::testing::TestWithParam<KeytermCase> {};

TEST_P(StreamingKeytermTest, BoostedTermsWinCloseRunnersUp) {
  TranscriberOptions options = streaming_options();
  options.keyterm_boost = GetParam().boost;
  Transcriber transcriber(options);
  transcriber.set_keyterms(GetParam().terms);
  const std::vector<std::string> got = transcribe(transcriber, qvtest::tone(5.0, 0.1f));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].compare(0, GetParam().expected_start.size(), GetParam().expected_start), 0) << got[0];
}

// A runner-up wins once its bonus outweighs its gap. " My" trails by 3.3, so a boost of 2.0 leaves
// "my" and 4.0 turns it. Terms are written as they should come out: "So" asks for the capital,
// "americans" for the small letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamingKeytermTest,
    ::testing::Values(KeytermCase{{}, 2.0f, "And so my fellow Americans,"},
                      KeytermCase{{"So"}, 2.0f, "And So my fellow Americans,"},
                      KeytermCase{{"My"}, 2.0f, "And so my fellow Americans,"},  // gap 3.3 too wide
                      KeytermCase{{"My"}, 4.0f, "And so My fellow Americans,"},
                      KeytermCase{{"Fellow", "americans"}, 2.5f, "And so my Fellow americans,"}));

TEST(StreamingTranscriberTest, KeytermsCanBeChangedAndCleared) {
  TranscriberOptions options = streaming_options();
  options.keyterms = {"So"};
  Transcriber transcriber(options);
  const std::vector<float> audio = qvtest::tone(5.0, 0.1f);
  // rfind(x, 0) can match only at position 0, which makes it a test for a prefix.
  EXPECT_EQ(transcribe(transcriber, audio)[0].rfind("And So my", 0), 0u);
  transcriber.set_keyterms({});
  EXPECT_EQ(transcribe(transcriber, audio)[0], speech_text());
  transcriber.set_keyterms({"So"});
  EXPECT_EQ(transcribe(transcriber, audio)[0].rfind("And So my", 0), 0u);
}

TEST(StreamingTranscriberTest, KeytermsSetWhileTranscribingApplyBetweenSegments) {
  Transcriber transcriber(streaming_options());
  const std::vector<float> audio = qvtest::tone(4.0, 0.1f);
  const std::string plain = speech_text();
  std::string boosted = plain;
  boosted.replace(plain.find(" so "), 4, " So ");
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; !done.load(); ++i)
      transcriber.set_keyterms(i % 2 == 0 ? std::vector<std::string>{"So"} : std::vector<std::string>{});
  });
  for (int call = 0; call < 10; ++call) {
    const std::vector<std::string> got = transcribe(transcriber, audio);
    ASSERT_EQ(got.size(), 1u);
    // Which of the two comes out depends on timing, so both are accepted. The call holds one
    // segment, and a change of terms may take effect before or after it but not within it.
    EXPECT_TRUE(got[0] == plain || got[0] == boosted) << got[0];
  }
  done = true;
  setter.join();
}

TEST(StreamingTranscriberTest, ContextTermsFollowTheGivenOnes) {
  TranscriberOptions options = streaming_options();
  options.keyterms = {"So"};
  options.context = "Meeting with Zanzibar Logistics about Zanzibar shipments";
  Transcriber transcriber(options);
  const std::vector<std::string>& stored = transcriber.get_options().keyterms;
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored[0], "So");
  // Everything behind the given term must equal what the helper extracts from the same context, in
  // the same order.
  EXPECT_EQ(transcriber.keyterms_from_context(options.context, 0),
            std::vector<std::string>(stored.begin() + 1, stored.end()));
}

// Context text alone steers decoding. "Fellowship" and "Sonata" take several
// tokens after a space, the first being the script's close runners-up
// " Fellow" and " So", so their base bonus flips those two words. "americans"
// is one token: it is dropped however often it occurs, although at this boost
// it would win if given as a key term itself.
TEST(StreamingTranscriberTest, ContextTextAloneBiasesDecodingTowardItsTerms) {
  const std::vector<float> audio = qvtest::tone(5.0, 0.1f);
  TranscriberOptions options = streaming_options();
  options.keyterm_boost = 2.5f;

  // Built before the context is set: it shows that the boost alone changes nothing, and it is used
  // again at the end with "americans" as a term.
  Transcriber plain(options);
  EXPECT_EQ(transcribe(plain, audio), std::vector<std::string>{speech_text()});

  options.context = "americans, americans: a Sonata by Americans of the Fellowship";
  Transcriber with_context(options);
  // The stored order is not that of the text, where Sonata comes before Fellowship.
  EXPECT_EQ(with_context.get_options().keyterms, (std::vector<std::string>{"Fellowship", "Sonata"}));
  const std::string start = "And so my fellow";
  std::string flipped = speech_text();
  // Makes sure the script still begins as assumed, since the replacement below goes by length (16
  // characters) and would otherwise overwrite other words.
  ASSERT_EQ(flipped.rfind(start + " Americans,", 0), 0u);
  flipped.replace(0, start.size(), "And So my Fellow");
  EXPECT_EQ(transcribe(with_context, audio), std::vector<std::string>{flipped});

  plain.set_keyterms({"americans"});
  EXPECT_EQ(transcribe(plain, audio)[0].rfind("And so my fellow americans,", 0), 0u);
}

TEST(StreamingTranscriberTest, InMemoryFilesGiveTheSameText) {
  for (bool split : {true, false}) {
    TranscriberOptions options = streaming_options();
    options.model_source = SOTTO_MODEL_SOURCE_MEMORY_FILES;
    // Without a path the files have to come from model_files, so a folder load cannot hide a
    // missing entry.
    options.model_path.reset();
    std::vector<std::string> names = {"tokenizer.bin", "encoder.ort",    "adapter.ort",
                                      "cross_kv.ort",  "decoder_kv.ort", "streaming_config.json"};
    if (split) {
      names.push_back("frontend.model.ort");
      names.push_back("frontend.weights.ort");
    } else {
      names.push_back("frontend.ort");
    }
    for (const std::string& name : names) options.model_files[name] = FileInformation(kModels + "/" + name);
    Transcriber transcriber(options);
    EXPECT_EQ(transcribe(transcriber, qvtest::tone(5.0, 0.1f)), std::vector<std::string>{speech_text()})
        << "split frontend: " << split;
  }
}

TEST(StreamingTranscriberTest, InMemoryAttentionDecoderForWordTiming) {
  // Static, so the bytes handed over by pointer stay in place for the whole test. sizeof counts
  // the closing zero, which gives 12 bytes.
  static const char kJunk[] = "not a model";
  for (bool usable : {true, false}) {
    TranscriberOptions options = streaming_options();
    options.model_source = SOTTO_MODEL_SOURCE_MEMORY_FILES;
    options.model_path.reset();
    options.word_timestamps = true;
    for (const char* name : {"tokenizer.bin", "encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort",
                             "streaming_config.json", "frontend.ort"}) {
      options.model_files[name] = FileInformation(kModels + "/" + name);
    }
    // Comes in addition to decoder_kv.ort, so a working decoder is still there when these bytes
    // cannot be loaded: the text stays and the words are missing.
    options.model_files["decoder_kv_with_attention.ort"] =
        usable ? FileInformation(kModels + "/decoder_kv_with_attention.ort")
               : FileInformation(kJunk, sizeof(kJunk));
    Transcriber transcriber(options);  // a failed replacement only warns
    const std::vector<float> audio = qvtest::tone(5.0, 0.1f);
    transcript_t* out = nullptr;
    transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
    ASSERT_EQ(out->line_count, 1u);
    EXPECT_EQ(std::string(out->lines[0].text), speech_text()) << usable;
    EXPECT_EQ(out->lines[0].word_count > 0, usable);
  }
}

TEST(StreamingTranscriberTest, FailingDecoderStepEndsTheLineQuietly) {
  qvtest::TempDir dir;
  const std::string folder = folder_with(dir, "decoder_kv.ort", kModels + "/variants/decoder_kv_fail.ort");
  Transcriber transcriber(streaming_options(folder));
  const int fail_position = expectations()["fail_position"].get<int>();
  const std::vector<std::string> got = transcribe(transcriber, qvtest::tone(5.0, 0.1f));
  ASSERT_EQ(got.size(), 1u);
  // Words decoded before the failing step are kept. With the failure at position 4 these are the
  // script's first four, "And so my fellow", and the call returns without an error.
  EXPECT_EQ(got[0], fail_position == 4 ? "And so my fellow" : got[0]);
}

// A stage that cannot run (a model with other inputs in its place) fails
// the call with the stage's message and code. A folder load refuses such a
// model at once, so the files are handed over in memory, which is not checked.
struct StageFailureCase {
  const char* file;
  // File put there instead, looked up under kModels itself and not under base.
  const char* stand_in;
  // Appended to kModels as it stands, so it is empty or starts with a slash.
  const char* base;
  const char* message;
};

class StreamingStageFailureTest : public ::testing::TestWithParam<StageFailureCase> {};

TEST_P(StreamingStageFailureTest, RaisesAndLeavesOutAlone) {
  TranscriberOptions options = streaming_options();
  options.model_source = SOTTO_MODEL_SOURCE_MEMORY_FILES;
  options.model_path.reset();
  for (const char* name : {"tokenizer.bin", "encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort",
                           "streaming_config.json", "frontend.ort"}) {
    options.model_files[name] = FileInformation(kModels + GetParam().base + "/" + name);
  }
  // Must come after the loop, which would otherwise put the regular file back under this name.
  options.model_files[GetParam().file] = FileInformation(kModels + "/" + GetParam().stand_in);
  Transcriber transcriber(options);
  const std::vector<float> audio = qvtest::tone(2.0, 0.1f);
  for (int call = 0; call < 2; ++call) {  // the transcriber stays usable after a failure
    transcript_t* out = nullptr;
    try {
      transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), GetParam().message);
    }
    EXPECT_EQ(out, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamingStageFailureTest,
                         ::testing::Values(StageFailureCase{"frontend.ort", "encoder.ort", "/single",
                                                            "Failed to process audio chunk: -1"},
                                           StageFailureCase{"encoder.ort", "adapter.ort", "",
                                                            "Failed to encode: 1"}));

TEST(StreamingTranscriberTest, WordTimingGivesOrderedWordsOfTheLine) {
  TranscriberOptions options = streaming_options();
  options.word_timestamps = true;
  Transcriber transcriber(options);
  const std::vector<float> audio = qvtest::tone(5.0, 0.1f);
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
  ASSERT_EQ(out->line_count, 1u);
  const transcript_line_t& line = out->lines[0];
  ASSERT_GT(line.word_count, 0u);
  std::string joined;
  float previous_start = -1.0f;
  for (uint64_t w = 0; w < line.word_count; ++w) {
    const transcript_word_t& word = line.words[w];
    if (!joined.empty()) joined += " ";
    joined += word.text;
    // Equal starts are allowed, a word without length is not: its start must lie strictly before
    // its end.
    EXPECT_GE(word.start, previous_start);
    EXPECT_LT(word.start, word.end);
    EXPECT_GE(word.start, line.start_time);
    EXPECT_LE(word.end, line.start_time + line.duration + 1e-3f);
    previous_start = word.start;
  }
  // Joined with single spaces the words must give the line exactly, so punctuation has to stay
  // attached to its word.
  EXPECT_EQ(joined, line.text);

  // Without word timing no words are attached.
  Transcriber plain(streaming_options());
  plain.transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
  EXPECT_EQ(out->lines[0].word_count, 0u);
  EXPECT_EQ(out->lines[0].words, nullptr);
}

// A diarizer double with two turns splitting the buffer in half.
class HalvesDiarizer : public SpeakerDiarizer {
 public:
  explicit HalvesDiarizer(const SpeakerDiarizerOptions& options) : SpeakerDiarizer(options, NoModelCheck{}) {}

 protected:
  // Splits by the length it is given: 80000 samples at 16 kHz are 5 s, so the turns are 0 to 2.5 s
  // and 2.5 to 5 s. The second value of a turn is its duration, not its end, which is why the last
  // turn reads {half, half}.
  std::vector<SpeakerTurn> run_diarization(const float*, uint64_t count, int32_t sample_rate) override {
    const float half = static_cast<float>(count) / static_cast<float>(sample_rate) / 2.0f;
    return {SpeakerTurn{0.0f, half, 11, 0}, SpeakerTurn{half, half, 22, 1}};
  }
};

TEST(StreamingTranscriberTest, SpeakerSpansCoverTheirWords) {
  // The factory is shared by the whole process, so the previous one is kept and must be put back
  // on success and on failure, or later tests would get this double.
  SpeakerDiarizer::Factory previous = SpeakerDiarizer::set_factory(
      [](const SpeakerDiarizerOptions& options) { return std::make_unique<HalvesDiarizer>(options); });
  TranscriberOptions options = streaming_options();
  options.identify_speakers = true;  // turns word timing on
  options.segmentation_model.path = "segmentation.ort";
  options.embedding_model.path = "embedding.ort";
  std::unique_ptr<Transcriber> transcriber;
  try {
    transcriber = std::make_unique<Transcriber>(options);
  } catch (...) {
    SpeakerDiarizer::set_factory(previous);
    throw;
  }
  // The factory can go as soon as the constructor has run: the transcriber keeps the diarizer made
  // there, and its speakers 11 and 22 still appear below.
  SpeakerDiarizer::set_factory(previous);

  const std::vector<float> audio = qvtest::tone(5.0, 0.1f);
  transcript_t* out = nullptr;
  transcriber->transcribe_without_streaming(audio.data(), audio.size(), 16000, 0, &out);
  ASSERT_EQ(out->line_count, 1u);
  const transcript_line_t& line = out->lines[0];
  ASSERT_EQ(line.speaker_count, 2u);
  ASSERT_GT(line.word_count, 0u);
  const std::string text = line.text;
  const speaker_span_t& first = line.speakers[0];
  const speaker_span_t& second = line.speakers[1];
  EXPECT_EQ(first.speaker_id, 11u);
  EXPECT_EQ(second.speaker_id, 22u);
  EXPECT_EQ(first.text_begin, 0u);
  EXPECT_GT(first.text_end, 0u);
  EXPECT_LT(first.text_end, text.size());
  // Allows for the one space between two words; a larger gap would mean that some text belongs to
  // no speaker.
  EXPECT_LE(second.text_begin, first.text_end + 1);
  EXPECT_EQ(second.text_end, text.size());
}

TEST(StreamingTranscriberTest, SpellingFusionOnCompleteLinesOnly) {
  TranscriberOptions options = streaming_options();
  options.vad_threshold = 0.5f;
  options.spelling_model_path = std::string(QV_TEST_MODELS_DIR) + "/spelling/spelling_fixed_d90.ort";
  // Off, so that audio in the records can be put down to the spelling flag.
  options.return_audio_data = false;
  Transcriber transcriber(options);
  ASSERT_TRUE(transcriber.has_spelling_model());
  const std::vector<float> jfk = read_jfk();

  // Without the flag the decoded texts stay and no audio is returned.
  transcript_t* out = nullptr;
  transcriber.transcribe_without_streaming(jfk.data(), jfk.size(), 16000, 0, &out);
  ASSERT_GE(out->line_count, 1u);
  for (uint64_t i = 0; i < out->line_count; ++i) {
    EXPECT_NE(std::string(out->lines[i].text), "d");
    EXPECT_EQ(out->lines[i].audio_data, nullptr);
  }
  // With it, the classifier's letter replaces the text of every complete line,
  // and every line carries its audio.
  transcriber.transcribe_without_streaming(jfk.data(), jfk.size(), 16000, Transcriber::kSpellingFlag, &out);
  ASSERT_GE(out->line_count, 1u);
  for (uint64_t i = 0; i < out->line_count; ++i) {
    EXPECT_STREQ(out->lines[i].text, "d");
    EXPECT_NE(out->lines[i].audio_data, nullptr);
  }

  // A segment still open at the end of the buffer gets no fusion.
  TranscriberOptions open_options = options;
  // Turns the whole buffer into one open segment. The spelling model and the flag are the same as
  // in the call before, so neither explains why the decoded text stays.
  open_options.vad_threshold = 0.0f;
  Transcriber open_transcriber(open_options);
  const std::vector<float> audio = qvtest::tone(3.0, 0.1f);
  open_transcriber.transcribe_without_streaming(audio.data(), audio.size(), 16000, Transcriber::kSpellingFlag,
                                                &out);
  ASSERT_EQ(out->line_count, 1u);
  EXPECT_NE(std::string(out->lines[0].text), "d");
  // The audio follows the flag and is returned even though nothing was fused.
  EXPECT_NE(out->lines[0].audio_data, nullptr);
}

TEST(StreamingTranscriberTest, ArchitecturesTwoToFiveShareTheFolder) {
  // 5 is left out here because streaming_options() sets it for the other tests.
  for (uint32_t arch : {2u, 3u, 4u}) {
    TranscriberOptions options = streaming_options();
    options.model_arch = arch;
    Transcriber transcriber(options);
    EXPECT_EQ(transcribe(transcriber, qvtest::tone(2.0, 0.5f)), std::vector<std::string>{loud_text()}) << arch;
  }
}

}  // namespace
