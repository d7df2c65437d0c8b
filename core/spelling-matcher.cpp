/*
 * Turns one dictated line into an editing command, characters to insert, or nothing. The line is
 * normalised, compared whole with the stop, clear and undo sets, stripped of a leading capital
 * modifier, and then resolved through the phrase table, a "b as in bravo" spelling, a spoken
 * number, plain digits or one printable character. The first reader that succeeds decides, so the
 * order of the steps is part of the result. The shared tables are keyed by spelling_normalize
 * output, so resolve expects text that has already been through that function.
 */
#include "core/spelling-matcher.h"

#include <array>
#include <cstring>

#include "core/sotto-utils/string-utils.h"
#include "core/spelling-tables.h"

namespace {

bool is_space_byte(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string> split_on_whitespace(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space_byte(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !is_space_byte(static_cast<unsigned char>(text[i]))) ++i;
    // The length test drops the empty piece that trailing whitespace leaves, so callers may read
    // the first character of a returned word.
    if (i > start) words.emplace_back(text, start, i - start);
  }
  return words;
}

using NumberWords = std::unordered_map<std::string, int>;

const NumberWords& unit_words() {
  static const NumberWords words = {{"one", 1}, {"two", 2},   {"three", 3}, {"four", 4}, {"five", 5},
                                    {"six", 6}, {"seven", 7}, {"eight", 8}, {"nine", 9}};
  return words;
}

const NumberWords& teen_words() {
  static const NumberWords words = {{"ten", 10},      {"eleven", 11},    {"twelve", 12}, {"thirteen", 13},
                                    {"fourteen", 14}, {"fifteen", 15},   {"sixteen", 16}, {"seventeen", 17},
                                    {"eighteen", 18}, {"nineteen", 19}};
  return words;
}

const NumberWords& tens_words() {
  static const NumberWords words = {{"twenty", 20}, {"thirty", 30},  {"forty", 40},  {"fifty", 50},
                                    {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90}};
  return words;
}

// Value of a word in `words`, or -1.
int word_value(const NumberWords& words, const std::vector<std::string>& list, size_t index) {
  // An index past the end gives -1, so the parser can look beyond the last word without checking
  // first.
  if (index >= list.size()) return -1;
  auto it = words.find(list[index]);
  return it == words.end() ? -1 : it->second;
}

// A spoken number from 10 to 1000 ("twenty-one", "a hundred and five",
// "one thousand") in decimal digits, or none.
std::optional<std::string> parse_spoken_number(const std::string& normalized) {
  // Hyphens become spaces and "and" is dropped, so "one hundred and twenty-one" is read as four
  // words: one, hundred, twenty, one.
  std::string spaced = normalized;
  for (char& c : spaced) {
    if (c == '-') c = ' ';
  }
  std::vector<std::string> words;
  for (auto& word : split_on_whitespace(spaced)) {
    if (word != "and") words.push_back(std::move(word));
  }
  if (words.empty()) return std::nullopt;
  // Lets "a hundred" and "a thousand" take the same path as "one hundred" and "one thousand".
  if (words[0] == "a") words[0] = "one";

  const NumberWords& units = unit_words();
  long value = 0;
  size_t pos = 0;
  bool has_hundreds = false;
  int first_unit = word_value(units, words, 0);
  if (first_unit > 0 && words.size() > 1 && words[1] == "hundred") {
    value = first_unit * 100;
    pos = 2;
    has_hundreds = true;
  } else if (words[0] == "hundred") {
    value = 100;
    pos = 1;
    has_hundreds = true;
  }

  int unit = word_value(units, words, pos);
  // A unit other than one before "thousand" gives none, since results stop at 1000.
  if (unit > 0 && pos + 1 < words.size() && words[pos + 1] == "thousand") {
    if (unit == 1 && pos + 2 == words.size()) return std::to_string(value + 1000);
    return std::nullopt;
  }
  if (!has_hundreds && words[0] == "thousand") {
    if (words.size() == 1) return std::string("1000");
    return std::nullopt;
  }

  // A teen stands alone, while a tens word may take a unit: after "two hundred", "forty five" adds
  // 40 and then 5 to reach 245.
  if (int teen = word_value(teen_words(), words, pos); teen > 0) {
    value += teen;
    ++pos;
  } else if (int tens = word_value(tens_words(), words, pos); tens > 0) {
    value += tens;
    ++pos;
    if (int tail = word_value(units, words, pos); tail > 0) {
      value += tail;
      ++pos;
    }
  } else if (unit > 0) {
    value += unit;
    ++pos;
  }

  // Leftover words reject the phrase, so "twenty ten" gives none instead of 20. Values below 10
  // are left to the lookup table, which holds the single digits.
  if (pos != words.size() || value < 10 || value > 1000) return std::nullopt;
  return std::to_string(value);
}

}  // namespace

// The members refer to function-local statics, so they stay valid however short-lived the matcher
// is.
SpellingMatcher::SpellingMatcher()
    : lookup_table_(spelling_fusion_data::lookup_table()),
      upper_modifiers_by_length_(spelling_fusion_data::upper_modifiers_by_length()),
      undo_words_(spelling_fusion_data::undo_words()),
      clear_words_(spelling_fusion_data::clear_words()),
      stop_words_(spelling_fusion_data::stop_words()),
      default_weak_homonyms_(spelling_fusion_data::default_weak_homonyms()) {}

SpellingMatch SpellingMatcher::classify(const std::string& line_text) const {
  std::string normalized = spelling_normalize(line_text);
  if (normalized.empty()) return {};
  // Editing words must match the whole line, so "full stop" passes these tests and later resolves
  // to a period.
  if (stop_words_.count(normalized)) return {SpellingMatchKind::kStop, {}};
  if (clear_words_.count(normalized)) return {SpellingMatchKind::kClear, {}};
  if (undo_words_.count(normalized)) return {SpellingMatchKind::kUndo, {}};

  bool upper = false;
  // Longest first: "upper case b" has to lose "upper case", since taking "upper" would leave "case
  // b". A bare modifier such as "capital" has nothing to act on and yields kNone.
  for (const std::string& modifier : upper_modifiers_by_length_) {
    if (normalized.size() > modifier.size() + 1 && normalized.compare(0, modifier.size(), modifier) == 0 &&
        normalized[modifier.size()] == ' ') {
      size_t rest = normalized.find_first_not_of(' ', modifier.size());
      normalized.erase(0, rest == std::string::npos ? normalized.size() : rest);
      upper = true;
      break;
    }
    if (normalized == modifier) return {};
  }

  std::optional<std::string> resolved = resolve(normalized);
  if (!resolved || resolved->empty()) return {};
  // "capital bravo" resolves to "b" and becomes "B"; digits, symbols and longer results ignore the
  // modifier.
  if (upper && resolved->size() == 1 && (*resolved)[0] >= 'a' && (*resolved)[0] <= 'z') {
    (*resolved)[0] = static_cast<char>((*resolved)[0] - 'a' + 'A');
  }
  return {SpellingMatchKind::kText, std::move(*resolved)};
}

std::optional<std::string> SpellingMatcher::resolve(const std::string& normalized) const {
  if (auto it = lookup_table_.find(normalized); it != lookup_table_.end()) return it->second;
  if (auto letter = resolve_spelled_letter(normalized)) return letter;
  if (auto number = parse_spoken_number(normalized)) return number;
  // Numerals pass through unchanged, with leading zeros kept: "007" stays "007".
  if (!normalized.empty() &&
      normalized.find_first_not_of("0123456789") == std::string::npos) {
    return normalized;
  }
  if (normalized.size() == 1) {
    // The range test on an unsigned byte keeps out control characters and stray non-ASCII bytes.
    const unsigned char c = static_cast<unsigned char>(normalized[0]);
    if (c >= 0x20 && c <= 0x7E) return normalized;
  }
  return std::nullopt;
}

std::optional<std::string> SpellingMatcher::resolve_spelled_letter(const std::string& normalized) const {
  static constexpr std::array<const char*, 4> kConnectors = {" as in ", " is for ", " like ", " for "};
  for (const char* connector : kConnectors) {
    const size_t at = normalized.find(connector);
    if (at == std::string::npos || at == 0) continue;
    const std::string left = trim(normalized.substr(0, at), " ");
    const std::string right = trim(normalized.substr(at + std::strlen(connector)), " ");
    if (left.empty() || right.empty()) continue;
    auto it = lookup_table_.find(left);
    // The left side must be a table word for a letter: "see as in charlie" gives "c", but "two for
    // tango" is turned down because "two" maps to a digit.
    if (it == lookup_table_.end() || it->second.size() != 1 || !is_ascii_letter(it->second[0])) continue;
    const std::vector<std::string> words = split_on_whitespace(right);
    if (words.size() != 1) continue;
    // The example word must begin with that letter, so "b as in delta" is rejected.
    if (fold(words[0][0]) != fold(it->second[0])) continue;
    return it->second;
  }
  return std::nullopt;
}
