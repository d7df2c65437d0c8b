// Key terms drawn from free context text.
//
// extract() proposes distinct words of at least three characters without
// digits, grouped without regard to ASCII case, kept only when the speech
// model's tokenizer needs at least two tokens for them (after a leading space)
// and ranked by how often they occur. Stateless: static functions only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ContextExtractor {
 public:
  // Number of token ids the tokenizer gives for a text; 0 when it fails.
  using TokenCounter = std::function<uint64_t(const std::string&)>;

  ContextExtractor() = delete;

  // Best terms first, at most `max_terms` (values below 1 mean 200). An empty
  // `count_tokens` gives the empty list.
  static std::vector<std::string> extract(const std::string& text, int32_t max_terms,
                                          const TokenCounter& count_tokens);
  // Candidate words in text order, repeats included.
  static std::vector<std::string> candidate_words(const std::string& text);
  // The word without a trailing "'s", "'S" or "'".
  static std::string strip_possessive(const std::string& word);
};
