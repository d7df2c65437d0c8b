/*
 * Checks how lists of name and value pairs become a TranscriberOptions. parse_option_vector()
 * turns the caller's records into pairs with lowered names, and parse_transcriber_options()
 * applies these in order to an object that starts with the defaults, using parse_keyterms() rules
 * for term lists. A later pair replaces an earlier one, and a bad pair stops the parsing with an
 * exception but leaves the earlier pairs applied. One key, log_api_calls, changes a process-wide
 * switch and not a field, so its test puts the old state back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/transcriber-options.h"

namespace {

// Starts from a fresh object, so fields that no pair mentions keep their defaults. Exceptions are
// not caught and fail the calling test.
TranscriberOptions parsed(const OptionPairs& pairs) {
  TranscriberOptions options;
  parse_transcriber_options(pairs, options);
  return options;
}

// Returns an empty string when parsing succeeds, so a case that wrongly succeeds does not match
// its expected message.
std::string parse_error(const OptionPairs& pairs) {
  TranscriberOptions options;
  try {
    parse_transcriber_options(pairs, options);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TranscriberOptions, EmptyListGivesTheDefaults) {
  const TranscriberOptions o = parsed({});
  EXPECT_EQ(o.model_source, 0);
  // An absent path is kept apart from an empty one; the folder loader reports this state as "Model
  // path is null".
  EXPECT_FALSE(o.model_path.has_value());
  // Stands for "not set": the folder loader rejects this number as an invalid architecture, so
  // callers have to choose one.
  EXPECT_EQ(o.model_arch, UINT32_MAX);
  EXPECT_TRUE(o.model_files.empty());
  EXPECT_EQ(o.encoder_model_data, nullptr);
  EXPECT_EQ(o.encoder_model_size, 0u);
  EXPECT_EQ(o.decoder_model_data, nullptr);
  EXPECT_EQ(o.tokenizer_data, nullptr);
  EXPECT_TRUE(o.spelling_model_path.empty());
  EXPECT_EQ(o.spelling_model_data, nullptr);
  EXPECT_FALSE(o.identify_speakers);
  EXPECT_TRUE(o.diarization_model_dir.empty());
  EXPECT_TRUE(o.segmentation_model.path.empty());
  EXPECT_FALSE(o.segmentation_model.has_bytes());
  EXPECT_FALSE(o.embedding_model.has_bytes());
  EXPECT_FLOAT_EQ(o.transcription_interval, 0.5f);
  EXPECT_FLOAT_EQ(o.vad_threshold, 0.5f);
  EXPECT_FLOAT_EQ(o.vad_window_duration, 0.5f);
  EXPECT_EQ(o.vad_hop_size, 512);
  EXPECT_EQ(o.vad_look_behind_sample_count, 8192u);
  EXPECT_FLOAT_EQ(o.vad_max_segment_duration, 15.0f);
  EXPECT_FLOAT_EQ(o.max_tokens_per_second, 6.5f);
  EXPECT_TRUE(o.use_speculative_decoding);
  EXPECT_TRUE(o.decode_incomplete_lines);
  EXPECT_TRUE(o.keyterms.empty());
  EXPECT_FLOAT_EQ(o.keyterm_boost, 2.0f);
  EXPECT_TRUE(o.context.empty());
  EXPECT_EQ(o.context_max_terms, 0);
  EXPECT_FLOAT_EQ(o.diarization_cluster_cadence, 2.0f);
  EXPECT_FLOAT_EQ(o.diarization_analyze_cadence, 0.0f);
  EXPECT_FLOAT_EQ(o.diarization_cluster_window_sec, 120.0f);
  EXPECT_TRUE(o.save_input_wav_path.empty());
  EXPECT_FALSE(o.log_ort_run);
  EXPECT_TRUE(o.ort_providers.empty());
  EXPECT_TRUE(o.coreml_cache_dir.empty());
  EXPECT_TRUE(o.return_audio_data);
  EXPECT_FALSE(o.log_output_text);
  EXPECT_FALSE(o.word_timestamps);
}

// The values given here differ from the defaults checked above, so a key that was accepted but
// ignored would be noticed. The booleans mix "1", "0", "TRUE" and "false" to cover the accepted
// spellings.
TEST(TranscriberOptions, EveryKeySetsItsField) {
  const TranscriberOptions o = parsed({
      {"transcription_interval", "0.25"},
      {"vad_threshold", "0.7"},
      {"vad_window_duration", "0.3"},
      {"vad_hop_size", "256"},
      {"vad_look_behind_sample_count", "4000"},
      {"vad_max_segment_duration", "9.5"},
      {"max_tokens_per_second", "8"},
      {"use_speculative_decoding", "false"},
      {"decode_incomplete_lines", "0"},
      {"keyterms", "alpha, beta"},
      {"keyterm_boost", "3.5"},
      {"context", "Some Context, text"},
      {"context_max_terms", "-4"},
      {"identify_speakers", "TRUE"},
      {"diarization_cluster_cadence", "1.5"},
      {"diarization_analyze_cadence", "0.75"},
      {"diarization_cluster_window_sec", "60"},
      {"diarization_model_dir", "/diar/"},
      {"save_input_wav_path", "/tmp/rec"},
      {"log_ort_run", "1"},
      {"return_audio_data", "false"},
      {"log_output_text", "true"},
      {"word_timestamps", "1"},
      {"spelling_model_path", "/m/spelling.ort"},
      {"ort_providers", " CPU , CoreMLExecutionProvider"},
      {"coreml_cache_dir", "/cache"},
  });
  // None of these keys selects a model source, so it stays at its default.
  EXPECT_EQ(o.model_source, 0);
  EXPECT_FLOAT_EQ(o.transcription_interval, 0.25f);
  EXPECT_FLOAT_EQ(o.vad_threshold, 0.7f);
  EXPECT_FLOAT_EQ(o.vad_window_duration, 0.3f);
  EXPECT_EQ(o.vad_hop_size, 256);
  EXPECT_EQ(o.vad_look_behind_sample_count, 4000u);
  EXPECT_FLOAT_EQ(o.vad_max_segment_duration, 9.5f);
  EXPECT_FLOAT_EQ(o.max_tokens_per_second, 8.0f);
  EXPECT_FALSE(o.use_speculative_decoding);
  EXPECT_FALSE(o.decode_incomplete_lines);
  // The comma separates terms and the space after it is dropped. The context value below also
  // contains a comma but is not split.
  EXPECT_EQ(o.keyterms, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_FLOAT_EQ(o.keyterm_boost, 3.5f);
  EXPECT_EQ(o.context, "Some Context, text");  // text values are kept byte for byte
  // The parser stores a negative count as it is; it makes no range check here.
  EXPECT_EQ(o.context_max_terms, -4);
  EXPECT_TRUE(o.identify_speakers);
  EXPECT_FLOAT_EQ(o.diarization_cluster_cadence, 1.5f);
  EXPECT_FLOAT_EQ(o.diarization_analyze_cadence, 0.75f);
  EXPECT_FLOAT_EQ(o.diarization_cluster_window_sec, 60.0f);
  EXPECT_EQ(o.diarization_model_dir, "/diar/");
  EXPECT_EQ(o.save_input_wav_path, "/tmp/rec");
  EXPECT_TRUE(o.log_ort_run);
  EXPECT_FALSE(o.return_audio_data);
  EXPECT_TRUE(o.log_output_text);
  EXPECT_TRUE(o.word_timestamps);
  EXPECT_EQ(o.spelling_model_path, "/m/spelling.ort");
  // Names are trimmed and lowered, and the long form "CoreMLExecutionProvider" is reduced to the
  // short name "coreml".
  EXPECT_EQ(o.ort_providers, (std::vector<std::string>{"cpu", "coreml"}));
  EXPECT_EQ(o.coreml_cache_dir, "/cache");
}

// The presence of the key is what counts. Even "false" selects the source without a model, so a
// caller who wants transcription has to leave the key out.
TEST(TranscriberOptions, SkipTranscriptionSelectsNoModelWhateverItsValue) {
  for (const char* value : {"", "false", "0", "anything"}) {
    EXPECT_EQ(parsed({{"skip_transcription", value}}).model_source, SOTTO_MODEL_SOURCE_NONE) << value;
  }
}

TEST(TranscriberOptions, LaterPairsOverrideEarlierOnes) {
  TranscriberOptions o =
      parsed({{"keyterms", "a,b,c"}, {"keyterms", "d"}, {"vad_threshold", "0.1"}, {"vad_threshold", "0.9"}});
  // The second list replaces the first: the result is "d" alone and not a, b, c, d.
  EXPECT_EQ(o.keyterms, std::vector<std::string>{"d"});
  EXPECT_FLOAT_EQ(o.vad_threshold, 0.9f);
  // A list made only of separators holds no terms, and it still overrides, so it can be used to
  // clear an earlier list.
  EXPECT_TRUE(parsed({{"keyterms", "a"}, {"keyterms", " , \t,,"}}).keyterms.empty());

  // "ort_provider" and "ort_providers" are one setting; the later one wins.
  EXPECT_EQ(parsed({{"ort_providers", "cpu"}, {"ort_provider", "coreml"}}).ort_providers,
            std::vector<std::string>{"coreml"});
  EXPECT_EQ(parsed({{"ort_provider", "coreml"}, {"ort_providers", "cpu"}}).ort_providers,
            std::vector<std::string>{"cpu"});
}

// Conversion stops at the first character that cannot belong to the number, so "0.5abc" gives 0.5.
// Without a leading number it fails, and the end of the message is the text of the exception from
// std::stof.
TEST(TranscriberOptions, FloatsReadTheirLeadingNumber) {
  EXPECT_FLOAT_EQ(parsed({{"vad_threshold", "0.5abc"}}).vad_threshold, 0.5f);
  EXPECT_EQ(parse_error({{"vad_threshold", "abc"}}), "Invalid float string: 'abc': stof");
}

TEST(TranscriberOptions, FailuresCarryTheExactTexts) {
  // Among the numbers, 2147483648 is one more than the largest int32_t, and 1e99 is far above the
  // largest float of about 3.4e38. An empty provider name is an error even after a trailing comma,
  // whereas empty key terms are simply dropped. Both spellings of the provider key report
  // "ort_providers".
  const struct {
    OptionPairs pairs;
    const char* message;
  } cases[] = {
      {{{"no_such_option", "1"}}, "Unknown transcriber option: 'no_such_option', value=1"},
      {{{"VAD_THRESHOLD", "0.5"}},
       "Unknown transcriber option: 'VAD_THRESHOLD', value=0.5"},  // names arrive lowered
      {{{"log_ort_run", "yes"}}, "Invalid boolean string: 'yes'"},
      {{{"word_timestamps", ""}}, "Invalid boolean string: ''"},
      {{{"vad_hop_size", "2147483648"}}, "Invalid int32_t string: '2147483648': stoi"},
      {{{"context_max_terms", "many"}}, "Invalid int32_t string: 'many': stoi"},
      {{{"vad_look_behind_sample_count", "x"}}, "Invalid size_t string: 'x': stoul"},
      {{{"max_tokens_per_second", "1e99"}}, "Invalid float string: '1e99': stof"},
      {{{"ort_providers", "cpu,"}}, "ort_providers contains an empty provider name"},
      {{{"ort_provider", ",cpu"}}, "ort_providers contains an empty provider name"},
      {{{"log_api_calls", "maybe"}}, "Invalid boolean string: 'maybe'"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.pairs), c.message);
}

// There is no rollback. The hop size before the unknown key is stored, and the threshold after it
// is never reached and keeps its default of 0.5. After a failure the object is therefore partly
// changed.
TEST(TranscriberOptions, PairsBeforeAFailureAreApplied) {
  TranscriberOptions o;
  EXPECT_THROW(
      parse_transcriber_options({{"vad_hop_size", "128"}, {"bogus", ""}, {"vad_threshold", "0.9"}}, o),
      std::runtime_error);
  EXPECT_EQ(o.vad_hop_size, 128);
  EXPECT_FLOAT_EQ(o.vad_threshold, 0.5f);
}

TEST(TranscriberOptions, LogApiCallsSetsTheProcessWideSwitch) {
  // The switch belongs to the process and not to the options object, so its state is saved here
  // and restored at the end for the tests that follow.
  const bool before = sotto_api_call_logging_enabled();
  TranscriberOptions o;
  // Switching on and then off proves both directions, whatever the state was before the test.
  parse_transcriber_options({{"log_api_calls", "TRUE"}}, o);
  EXPECT_TRUE(sotto_api_call_logging_enabled());
  parse_transcriber_options({{"log_api_calls", "0"}}, o);
  EXPECT_FALSE(sotto_api_call_logging_enabled());
  sotto_set_api_call_logging(before);
}

TEST(TranscriberOptions, CopiesAreIndependent) {
  static const uint8_t kBytes[] = {9, 9};
  TranscriberOptions a;
  a.model_path = std::string("/models");
  a.keyterms = {"x"};
  a.model_files.emplace("tokenizer.bin", FileInformation(kBytes, sizeof(kBytes)));
  TranscriberOptions b;
  b = a;
  // Changes the string inside the original in place. The copy has to keep its own text, or editing
  // one set of options would alter another.
  a.model_path->assign("/elsewhere");
  a.keyterms.clear();
  EXPECT_EQ(*b.model_path, "/models");
  EXPECT_EQ(b.keyterms, std::vector<std::string>{"x"});
  // Only the address is copied, so the bytes must outlive every copy of the options that refers to
  // them.
  EXPECT_EQ(b.model_files.at("tokenizer.bin").buffer, kBytes);  // memory entries are shared, not copied
}

// Only names are lowered. "TRUE" arrives unchanged and is still accepted, because the boolean
// parser ignores case itself, and mixed case in a context survives.
TEST(ParseOptionVector, LowersNamesAndKeepsValues) {
  const sotto_option_t records[] = {
      {"VAD_Threshold", "0.7"}, {"Log_Output_Text", "TRUE"}, {"context", "Mixed CASE"}};
  const OptionPairs pairs = parse_option_vector(records, 3);
  const OptionPairs expected = {
      {"vad_threshold", "0.7"}, {"log_output_text", "TRUE"}, {"context", "Mixed CASE"}};
  EXPECT_EQ(pairs, expected);
  const TranscriberOptions o = parsed(pairs);
  EXPECT_FLOAT_EQ(o.vad_threshold, 0.7f);
  EXPECT_TRUE(o.log_output_text);
  // A null list is fine as long as the count is zero.
  EXPECT_TRUE(parse_option_vector(nullptr, 0).empty());
}

// A null list that claims two records raises an exception before any record is read.
TEST(ParseOptionVector, NullListWithACountIsRefused) {
  EXPECT_THROW(parse_option_vector(nullptr, 2), std::runtime_error);
}

TEST(ParseKeyterms, TrimsAndDropsEmptyPieces) {
  // In the first case the text splits at its commas into four pieces; the third is empty and is
  // dropped, and the others lose their outer spaces and tabs. Spaces inside a term stay, as in
  // "two words".
  const struct {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {" Sotto , qv-tap,,\tWhisper\t", {"Sotto", "qv-tap", "Whisper"}},
      {"a,a, a", {"a", "a", "a"}},  // duplicates kept
      {"two words , x", {"two words", "x"}},
      {" , \t ,", {}},
      {"", {}},
      {"\n", {"\n"}},  // only spaces and tabs are trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(parse_keyterms(c.text), c.expected) << '"' << c.text << '"';
  // The cast gives the null argument the type const char*. A null text counts as an empty list and
  // is not an error.
  EXPECT_TRUE(parse_keyterms(static_cast<const char*>(nullptr)).empty());
}

}  // namespace
