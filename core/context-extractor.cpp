#include "core/context-extractor.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/sotto-utils/string-utils.h"

namespace {

// Typographic punctuation turned into its plain form before words are split,
// applied in this order.
const std::pair<const char*, const char*> kPunctuationMappings[] = {
    {"\xE2\x80\x99", "'"},  // right single quotation mark
    {"\xE2\x80\x98", "'"},  // left single quotation mark
    {"\xE2\x80\x9C", " "},  // left double quotation mark
    {"\xE2\x80\x9D", " "},  // right double quotation mark
    {"\xE2\x80\x93", " "},  // en dash
    {"\xE2\x80\x94", " "},  // em dash
    {"\xE2\x80\xA6", " "},  // horizontal ellipsis
    {"\xC2\xA0", " "},      // no-break space
};

constexpr int32_t kDefaultMaxTerms = 200;

bool is_joiner(unsigned char c) { return c == '-' || c == '\''; }

// Bytes of 0x80 and above (any non-ASCII text) and ASCII letters and digits.
bool is_word_byte(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The joiners of is_joiner, at both ends.
std::string trim_joiners(const std::string& word) { return trim(word, "-'"); }

// Characters counted as bytes that are not UTF-8 continuation bytes.
size_t character_count(const std::string& word) {
  size_t count = 0;
  for (const char c : word) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80 || b > 0xBF) ++count;
  }
  return count;
}

bool has_ascii_digit(const std::string& word) {
  return std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Form {
  uint64_t count = 0;
  uint64_t first_index = 0;
};

struct Candidate {
  std::string term;
  uint64_t form_count = 0;
  uint64_t total_count = 0;
  uint64_t token_count = 0;
  uint64_t first_index = 0;
};

}  // namespace

std::string ContextExtractor::strip_possessive(const std::string& word) {
  if (ends_with(word, "'s") || ends_with(word, "'S")) return word.substr(0, word.size() - 2);
  if (ends_with(word, "'")) return word.substr(0, word.size() - 1);
  return word;
}

std::vector<std::string> ContextExtractor::candidate_words(const std::string& text) {
  std::string mapped = text;
  for (const auto& mapping : kPunctuationMappings) mapped = replace_all(mapped, mapping.first, mapping.second);

  std::vector<std::string> words;
  std::string current;
  auto finish_word = [&]() {
    if (current.empty()) return;
    std::string word = trim_joiners(strip_possessive(trim_joiners(current)));
    current.clear();
    if (character_count(word) > 2 && !has_ascii_digit(word)) words.push_back(std::move(word));
  };
  for (const char c : mapped) {
    const auto b = static_cast<unsigned char>(c);
    if (is_word_byte(b)) {
      current.push_back(c);
    } else if (is_joiner(b)) {
      if (!current.empty()) current.push_back(c);
    } else {
      finish_word();
    }
  }
  finish_word();
  return words;
}

std::vector<std::string> ContextExtractor::extract(const std::string& text, int32_t max_terms,
                                                   const TokenCounter& count_tokens) {
  if (!count_tokens) return {};
  const size_t limit = static_cast<size_t>(max_terms < 1 ? kDefaultMaxTerms : max_terms);

  const std::vector<std::string> candidates = candidate_words(text);

  // Distinct written forms, in order of first appearance.
  std::vector<std::pair<const std::string*, Form>> forms;
  std::unordered_map<std::string, size_t> form_index;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto inserted = form_index.emplace(candidates[i], forms.size());
    if (inserted.second) forms.push_back({&candidates[i], Form{0, i}});
    ++forms[inserted.first->second].second.count;
  }

  // Forms grouped without regard to ASCII case; the group's term is its most
  // frequent form, ties going to the form seen first.
  std::vector<Candidate> groups;
  std::unordered_map<std::string, size_t> group_index;
  for (const auto& entry : forms) {
    const std::string& form = *entry.first;
    const Form& info = entry.second;
    const auto inserted = group_index.emplace(to_lowercase(form), groups.size());
    if (inserted.second) groups.push_back(Candidate{});
    Candidate& group = groups[inserted.first->second];
    group.total_count += info.count;
    if (inserted.second || info.count > group.form_count ||
        (info.count == group.form_count && info.first_index < group.first_index)) {
      group.term = form;
      group.form_count = info.count;
      group.first_index = info.first_index;
    }
  }

  // Only words that the tokenizer splits into two or more tokens are kept.
  std::vector<Candidate> kept;
  kept.reserve(groups.size());
  for (Candidate& group : groups) {
    uint64_t tokens = 0;
    try {
      tokens = count_tokens(" " + group.term);
    } catch (...) {
      tokens = 0;
    }
    group.token_count = tokens;
    if (tokens >= 2) kept.push_back(std::move(group));
  }

  std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) {
    if (a.total_count != b.total_count) return a.total_count > b.total_count;
    if (a.token_count != b.token_count) return a.token_count > b.token_count;
    return a.first_index < b.first_index;
  });

  std::vector<std::string> terms;
  const size_t n = std::min(limit, kept.size());
  terms.reserve(n);
  for (size_t i = 0; i < n; ++i) terms.push_back(std::move(kept[i].term));
  return terms;
}
