#include "core/spelling-fusion.h"

namespace {

constexpr float kWeakHomonymThreshold = 0.3f;
constexpr float kOverrideThreshold = 0.5f;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool all_letters(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_ascii_letter(c)) return false;
  }
  return true;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
  }
  return true;
}

// Case-blind comparison form: lower-cased when the text is all letters.
std::string comparison_form(const std::string& s) {
  if (!all_letters(s)) return s;
  std::string lowered = s;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

// The classifier's letter takes over the capital that the text asked for.
std::string apply_case(const std::string& character, const std::string& text) {
  if (text.size() == 1 && character.size() == 1 && is_ascii_letter(text[0]) && is_ascii_letter(character[0]) &&
      text[0] >= 'A' && text[0] <= 'Z' && character[0] >= 'a' && character[0] <= 'z') {
    return std::string(1, static_cast<char>(character[0] - 'a' + 'A'));
  }
  return character;
}

// NaN reaches no threshold: comparisons with it are false.
bool reaches(float confidence, float threshold) { return confidence >= threshold; }

}  // namespace

SpellingMatch fuse_default(const std::string& line_text, const SpellingMatch& match,
                           const SpellingPrediction* prediction, const SpellingMatcher& matcher) {
  // A prediction without a character (a model class with an empty name) would
  // blank the line: it counts as no prediction.
  if (prediction != nullptr && prediction->character.empty()) prediction = nullptr;
  switch (match.kind) {
    case SpellingMatchKind::kStop:
    case SpellingMatchKind::kClear:
    case SpellingMatchKind::kUndo:
      return {match.kind, {}};
    case SpellingMatchKind::kText:
      break;
    default:  // kNone, or a kind outside the known values
      if (!prediction) return {};
      return {SpellingMatchKind::kText, prediction->character};
  }

  const std::string& text = match.text;
  if (!prediction) return {SpellingMatchKind::kText, text};
  const std::string& character = prediction->character;
  const float confidence = prediction->confidence;

  const auto& weak = matcher.default_weak_homonyms();
  if (reaches(confidence, kWeakHomonymThreshold) && !weak.empty() && weak.count(spelling_normalize(line_text))) {
    return {SpellingMatchKind::kText, character};
  }
  if (comparison_form(text) == comparison_form(character)) return {SpellingMatchKind::kText, text};
  if (all_digits(character) && !all_digits(text)) return {SpellingMatchKind::kText, character};
  if (all_digits(text) && !all_digits(character)) return {SpellingMatchKind::kText, text};
  if (reaches(confidence, kOverrideThreshold)) return {SpellingMatchKind::kText, apply_case(character, text)};
  return {SpellingMatchKind::kText, text};
}
