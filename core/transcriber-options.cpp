#include "core/transcriber-options.h"

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>

#include "core/ort-utils/ort-utils.h"
#include "core/sotto-utils/string-utils.h"

namespace {

std::atomic<bool> g_log_api_calls{false};

std::vector<std::string> parse_provider_list(const std::string& value) {
  return ort_parse_provider_names(value);
}

using OptionSetter = std::function<void(TranscriberOptions&, const std::string&)>;

const std::map<std::string, OptionSetter>& option_setters() {
  static const std::map<std::string, OptionSetter> setters = {
      {"skip_transcription",
       [](TranscriberOptions& o, const std::string&) { o.model_source = SOTTO_MODEL_SOURCE_NONE; }},
      {"transcription_interval",
       [](TranscriberOptions& o, const std::string& v) { o.transcription_interval = float_from_string(v); }},
      {"vad_threshold",
       [](TranscriberOptions& o, const std::string& v) { o.vad_threshold = float_from_string(v); }},
      {"vad_window_duration",
       [](TranscriberOptions& o, const std::string& v) { o.vad_window_duration = float_from_string(v); }},
      {"vad_hop_size",
       [](TranscriberOptions& o, const std::string& v) { o.vad_hop_size = int32_from_string(v); }},
      {"vad_look_behind_sample_count",
       [](TranscriberOptions& o, const std::string& v) {
         o.vad_look_behind_sample_count = size_t_from_string(v);
       }},
      {"vad_max_segment_duration",
       [](TranscriberOptions& o, const std::string& v) {
         o.vad_max_segment_duration = float_from_string(v);
       }},
      {"max_tokens_per_second",
       [](TranscriberOptions& o, const std::string& v) { o.max_tokens_per_second = float_from_string(v); }},
      {"use_speculative_decoding",
       [](TranscriberOptions& o, const std::string& v) { o.use_speculative_decoding = bool_from_string(v); }},
      {"decode_incomplete_lines",
       [](TranscriberOptions& o, const std::string& v) { o.decode_incomplete_lines = bool_from_string(v); }},
      {"keyterms", [](TranscriberOptions& o, const std::string& v) { o.keyterms = parse_keyterms(v); }},
      {"keyterm_boost",
       [](TranscriberOptions& o, const std::string& v) { o.keyterm_boost = float_from_string(v); }},
      {"context", [](TranscriberOptions& o, const std::string& v) { o.context = v; }},
      {"context_max_terms",
       [](TranscriberOptions& o, const std::string& v) { o.context_max_terms = int32_from_string(v); }},
      {"identify_speakers",
       [](TranscriberOptions& o, const std::string& v) { o.identify_speakers = bool_from_string(v); }},
      {"diarization_cluster_cadence",
       [](TranscriberOptions& o, const std::string& v) {
         o.diarization_cluster_cadence = float_from_string(v);
       }},
      {"diarization_analyze_cadence",
       [](TranscriberOptions& o, const std::string& v) {
         o.diarization_analyze_cadence = float_from_string(v);
       }},
      {"diarization_cluster_window_sec",
       [](TranscriberOptions& o, const std::string& v) {
         o.diarization_cluster_window_sec = float_from_string(v);
       }},
      {"diarization_model_dir",
       [](TranscriberOptions& o, const std::string& v) { o.diarization_model_dir = v; }},
      {"save_input_wav_path", [](TranscriberOptions& o, const std::string& v) { o.save_input_wav_path = v; }},
      {"log_api_calls",
       [](TranscriberOptions&, const std::string& v) { sotto_set_api_call_logging(bool_from_string(v)); }},
      {"log_ort_run",
       [](TranscriberOptions& o, const std::string& v) { o.log_ort_run = bool_from_string(v); }},
      {"return_audio_data",
       [](TranscriberOptions& o, const std::string& v) { o.return_audio_data = bool_from_string(v); }},
      {"log_output_text",
       [](TranscriberOptions& o, const std::string& v) { o.log_output_text = bool_from_string(v); }},
      {"word_timestamps",
       [](TranscriberOptions& o, const std::string& v) { o.word_timestamps = bool_from_string(v); }},
      {"spelling_model_path", [](TranscriberOptions& o, const std::string& v) { o.spelling_model_path = v; }},
      {"ort_providers",
       [](TranscriberOptions& o, const std::string& v) { o.ort_providers = parse_provider_list(v); }},
      {"ort_provider",
       [](TranscriberOptions& o, const std::string& v) { o.ort_providers = parse_provider_list(v); }},
      {"coreml_cache_dir", [](TranscriberOptions& o, const std::string& v) { o.coreml_cache_dir = v; }},
  };
  return setters;
}

}  // namespace

bool sotto_api_call_logging_enabled() { return g_log_api_calls.load(std::memory_order_relaxed); }

void sotto_set_api_call_logging(bool enabled) { g_log_api_calls.store(enabled, std::memory_order_relaxed); }

OptionPairs parse_option_vector(const sotto_option_t* options, uint64_t options_count) {
  OptionPairs pairs;
  if (options_count == 0) return pairs;
  if (options == nullptr)
    throw std::runtime_error("Option list is null but holds " + std::to_string(options_count) + " option(s)");
  pairs.reserve(static_cast<size_t>(options_count));
  for (uint64_t i = 0; i < options_count; ++i) {
    const char* name = options[i].name != nullptr ? options[i].name : "";
    const char* value = options[i].value != nullptr ? options[i].value : "";
    pairs.emplace_back(to_lowercase(name), value);
  }
  return pairs;
}

void parse_transcriber_options(const OptionPairs& pairs, TranscriberOptions& options) {
  const auto& setters = option_setters();
  for (const auto& [name, value] : pairs) {
    const auto it = setters.find(name);
    if (it == setters.end()) {
      throw std::runtime_error("Unknown transcriber option: '" + name + "', value=" + value);
    }
    it->second(options, value);
  }
}

std::vector<std::string> parse_keyterms(const std::string& text) {
  std::vector<std::string> terms;
  for (const std::string& piece : split(text, ",")) {
    std::string term = trim(piece, " \t");
    if (!term.empty()) terms.push_back(std::move(term));
  }
  return terms;
}

std::vector<std::string> parse_keyterms(const char* text) {
  if (text == nullptr) return {};
  return parse_keyterms(std::string(text));
}
