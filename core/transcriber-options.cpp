/*
 * Turns name/value texts into a filled options object by way of a table that maps each known name
 * to a setter. The caller's records first become pairs with lower-cased names; the pairs are then
 * applied in order, each through the setter found under its name. Small factory functions build
 * the setters from a pointer to the target field and a parser. The API-call logging switch is the
 * exception: it is state of the whole process and not part of the options object.
 */
#include "core/transcriber-options.h"

#include <atomic>
#include <functional>
#include <map>
#include <stdexcept>

#include "core/ort-utils/ort-utils.h"
#include "core/sotto-utils/string-utils.h"

namespace {

// Relaxed access is enough because the flag stands alone: no other data is published through it.
std::atomic<bool> g_log_api_calls{false};

using OptionSetter = std::function<void(TranscriberOptions&, const std::string&)>;

// A setter that parses the value with `parse` and stores it in `field`.
template <typename Field, typename Parsed>
OptionSetter parsed_into(Field TranscriberOptions::*field, Parsed (*parse)(const std::string&)) {
  // Captures a pointer to the member, not to an object, so one setter works for every options
  // object. The parser runs before the assignment; if it throws, the field keeps its old value.
  return [field, parse](TranscriberOptions& o, const std::string& v) { o.*field = parse(v); };
}

// The overloads below choose the parser from the field's type, so a table entry cannot pair a
// field with a parser for another number type.
OptionSetter boolean(bool TranscriberOptions::*field) { return parsed_into(field, bool_from_string); }
OptionSetter number(float TranscriberOptions::*field) { return parsed_into(field, float_from_string); }
OptionSetter number(int32_t TranscriberOptions::*field) { return parsed_into(field, int32_from_string); }
OptionSetter number(uint64_t TranscriberOptions::*field) { return parsed_into(field, size_t_from_string); }

// A setter that keeps the value byte for byte.
OptionSetter text(std::string TranscriberOptions::*field) {
  return [field](TranscriberOptions& o, const std::string& v) { o.*field = v; };
}

// Shared by the two spellings of the provider option. Each use replaces the whole list, so if both
// are given, the later one counts.
OptionSetter provider_list() {
  return [](TranscriberOptions& o, const std::string& v) { o.ort_providers = ort_parse_provider_names(v); };
}

const std::map<std::string, OptionSetter>& option_setters() {
  using O = TranscriberOptions;
  // Built once, on the first call, and shared afterwards. Keys must be in lower case, since
  // parse_option_vector lower-cases the names it is given. The skip_transcription entry ignores
  // its value: naming the option is enough to select no model.
  static const std::map<std::string, OptionSetter> setters = {
      {"skip_transcription",
       [](TranscriberOptions& o, const std::string&) { o.model_source = SOTTO_MODEL_SOURCE_NONE; }},
      {"transcription_interval", number(&O::transcription_interval)},
      {"vad_threshold", number(&O::vad_threshold)},
      {"vad_window_duration", number(&O::vad_window_duration)},
      {"vad_hop_size", number(&O::vad_hop_size)},
      {"vad_look_behind_sample_count", number(&O::vad_look_behind_sample_count)},
      {"vad_max_segment_duration", number(&O::vad_max_segment_duration)},
      {"max_tokens_per_second", number(&O::max_tokens_per_second)},
      {"use_speculative_decoding", boolean(&O::use_speculative_decoding)},
      {"decode_incomplete_lines", boolean(&O::decode_incomplete_lines)},
      {"keyterms", [](TranscriberOptions& o, const std::string& v) { o.keyterms = parse_keyterms(v); }},
      {"keyterm_boost", number(&O::keyterm_boost)},
      {"context", text(&O::context)},
      {"context_max_terms", number(&O::context_max_terms)},
      {"identify_speakers", boolean(&O::identify_speakers)},
      {"diarization_cluster_cadence", number(&O::diarization_cluster_cadence)},
      {"diarization_analyze_cadence", number(&O::diarization_analyze_cadence)},
      {"diarization_cluster_window_sec", number(&O::diarization_cluster_window_sec)},
      {"diarization_model_dir", text(&O::diarization_model_dir)},
      {"save_input_wav_path", text(&O::save_input_wav_path)},
      {"log_api_calls",
       [](TranscriberOptions&, const std::string& v) { sotto_set_api_call_logging(bool_from_string(v)); }},
      {"log_ort_run", boolean(&O::log_ort_run)},
      {"return_audio_data", boolean(&O::return_audio_data)},
      {"log_output_text", boolean(&O::log_output_text)},
      {"word_timestamps", boolean(&O::word_timestamps)},
      {"spelling_model_path", text(&O::spelling_model_path)},
      {"ort_providers", provider_list()},
      {"ort_provider", provider_list()},
      {"coreml_cache_dir", text(&O::coreml_cache_dir)},
  };
  return setters;
}

}  // namespace

bool sotto_api_call_logging_enabled() { return g_log_api_calls.load(std::memory_order_relaxed); }

void sotto_set_api_call_logging(bool enabled) { g_log_api_calls.store(enabled, std::memory_order_relaxed); }

OptionPairs parse_option_vector(const sotto_option_t* options, uint64_t options_count) {
  OptionPairs pairs;
  if (options_count == 0) return pairs;
  // A null list is accepted only with a count of 0, which has already returned above.
  if (options == nullptr)
    throw std::runtime_error("Option list is null but holds " + std::to_string(options_count) + " option(s)");
  pairs.reserve(static_cast<size_t>(options_count));
  for (uint64_t i = 0; i < options_count; ++i) {
    // Null members are replaced because a std::string may not be built from a null pointer.
    const char* name = options[i].name != nullptr ? options[i].name : "";
    const char* value = options[i].value != nullptr ? options[i].value : "";
    pairs.emplace_back(to_lowercase(name), value);
  }
  return pairs;
}

// A repeated name is applied again, so the last value stands: vad_threshold given as 0.3 and then
// 0.6 ends as 0.6.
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

// For example, "alpha, ,beta ,alpha" gives alpha, beta, alpha: the blank piece trims to nothing
// and is dropped.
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
  // The explicit std::string selects the other overload; passing the pointer itself would make
  // this function call itself without end.
  return parse_keyterms(std::string(text));
}
