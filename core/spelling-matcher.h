// Reads the text of one dictated line in spelling mode: a letter, digit,
// number, punctuation or space name, or an editing word (stop, clear, undo).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/spelling-tables.h"

// What one spelling line means. The numeric values are part of the interface.
enum class SpellingMatchKind : int32_t {
  kNone = 0,   // nothing recognised
  kText = 1,   // characters to insert (`text` is non-empty)
  kStop = 2,   // a stop word ("done", "enter", ...)
  kClear = 3,  // a clear word ("clear", "reset", ...)
  kUndo = 4,   // an undo word ("undo", "scratch that", ...)
};

struct SpellingMatch {
  SpellingMatchKind kind = SpellingMatchKind::kNone;
  std::string text;  // the characters to insert when kind is kText, else empty
};

// Classifies dictated lines against the process-wide spelling tables. Cheap
// to construct (a handful of references); every operation is const and may
// run on several threads at once.
class SpellingMatcher {
 public:
  SpellingMatcher();

  // The whole classification of one line, as the recogniser produced it.
  SpellingMatch classify(const std::string& line_text) const;

  // Characters for a normalised phrase, or none.
  std::optional<std::string> resolve(const std::string& normalized) const;

  // The letter of "<spoken letter> <connector> <word starting with it>"
  // (connectors " as in ", " is for ", " like ", " for "), or none.
  std::optional<std::string> resolve_spelled_letter(const std::string& normalized) const;

  // Words that are spoken forms of a letter but also ordinary words.
  const std::unordered_set<std::string>& default_weak_homonyms() const { return default_weak_homonyms_; }

 private:
  const std::unordered_map<std::string, std::string>& lookup_table_;
  const std::vector<std::string>& upper_modifiers_by_length_;
  const std::unordered_set<std::string>& undo_words_;
  const std::unordered_set<std::string>& clear_words_;
  const std::unordered_set<std::string>& stop_words_;
  const std::unordered_set<std::string>& default_weak_homonyms_;
};
