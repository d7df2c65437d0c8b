// The fixed vocabulary of spelling mode. Every table is a process-wide object
// built on first use (thread-safe one-time initialisation), read-only after
// that, and destroyed at process exit. Keys are held normalised
// (spelling_normalize), so "that's it" is stored as "thats it".
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Canonical form of a phrase: curly quotes and ! " ' , . ? dropped, A-Z
// lowered, whitespace collapsed into single spaces, no leading or trailing
// space. Every table key and every compared line is held in this form.
std::string spelling_normalize(const std::string& text);

namespace spelling_fusion_data {

// The spelling classifier's description when its model file says nothing.
struct SpellingMeta {
  int32_t sample_rate;
  float clip_seconds;
  const char* input_name;
  const char* output_name;
  const std::vector<std::string>& classes;  // output class i is named classes[i]
};

// Spoken form -> characters (207 entries: letters, digits, punctuation, space).
const std::unordered_map<std::string, std::string>& lookup_table();
// Phrases asking for an upper-case letter ("capital", "upper case", ...).
const std::unordered_set<std::string>& upper_modifiers();
// The same phrases, longest first.
const std::vector<std::string>& upper_modifiers_by_length();
const std::unordered_set<std::string>& undo_words();
const std::unordered_set<std::string>& clear_words();
const std::unordered_set<std::string>& stop_words();
// Lookup keys that are also ordinary words ("okay", "ok", "you").
const std::unordered_set<std::string>& default_weak_homonyms();
// Classifier digit class name -> digit ("zero" -> "0", ...).
const std::unordered_map<std::string, std::string>& spell_class_to_char();
// 16000 Hz, 1 s, "waveform" -> "logits", classes "a".."z" then "zero".."nine".
SpellingMeta default_meta();

}  // namespace spelling_fusion_data
