// Key-term biasing for the streaming decoder.
//
// Every key term is tokenized (usually in two spellings, see
// variants_for_term) and stored as a path of token ids in a trie. While a line
// is decoded the biaser tracks the trie nodes that the tokens emitted so far
// have reached (the root always among them). Before each next-token choice
// apply() adds a bonus to the score of every token that would continue one of
// those partial matches; the bonus grows with the length of the match:
// (ln(depth + 1) + 1) * boost for a continuation of a node at `depth`.
//
// Calling order within one decode: reset(); then per step apply() on that
// step's scores, choose a token, advance() with it (not with the end token).
//
// No lock: the owner serialises setting terms and decoding.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class ContextBiaser {
 public:
  struct Node {
    std::unordered_map<int32_t, int32_t> children;  // token id -> index in `nodes`
    int32_t depth = 0;                               // root 0, child = parent + 1
  };

  ContextBiaser();

  // Adds one token sequence as a path from the root. An empty sequence is
  // ignored; a sequence already present adds no node but is still counted.
  void add_token_sequence(const std::vector<int32_t>& tokens);
  // The spellings of one key term to tokenize: none for a blank term, the
  // trimmed term alone when it starts with the word-start marker U+2581,
  // otherwise the trimmed term and the same with one leading space.
  static std::vector<std::string> variants_for_term(const std::string& term);
  // Forgets all terms (boost is kept).
  void clear();
  // Starts tracking afresh, at the beginning of each decode.
  void reset();
  // Adds the bonuses to `logits` (`vocab_size` scores). Nothing happens for
  // null logits or without terms; trie tokens outside [0, vocab_size) are
  // never boosted.
  void apply(float* logits, int32_t vocab_size);
  // Moves the tracked matches over one emitted token.
  void advance(int32_t token);

  std::vector<Node> nodes;                              // index 0 is the root
  std::vector<int32_t> active;                          // tracked nodes, root first
  std::vector<int32_t> next_active;                     // scratch for advance()
  std::vector<std::pair<int32_t, float>> token_bonuses;  // scratch for apply()
  std::vector<int32_t> token_slot;                      // scratch for apply(), all -1 between calls
  std::vector<float> bonus_table;                       // indexed by node depth + 1
  float table_boost = 0.0f;                             // boost the table was built for
  int32_t max_depth = 0;                                // greatest node depth
  uint64_t term_count = 0;                              // sequences added since clear()
  float boost = 2.0f;                                   // bonus scale
};
