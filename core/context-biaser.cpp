/*
 * Keeps key terms as token-id paths in one trie and raises the scores of tokens that would
 * continue a term already under way. Nodes refer to each other by index into one vector, and the
 * tracked matches are such indexes too. add_token_sequence() grows the trie, apply() reads the
 * tracked nodes to alter the scores, and advance() replaces them with the nodes the emitted token
 * leads to, so a partial match which that token does not continue drops out.
 */
#include "core/context-biaser.h"

#include <cmath>

#include "core/sotto-utils/string-utils.h"

namespace {

// The tokenizer's word-start marker (U+2581).
constexpr const char* kWordStartMarker = "\xE2\x96\x81";

}  // namespace

ContextBiaser::ContextBiaser() : nodes(1), active{0} {}

void ContextBiaser::add_token_sequence(const std::vector<int32_t>& tokens) {
  if (tokens.empty()) return;
  int32_t current = 0;
  for (const int32_t token : tokens) {
    const auto found = nodes[static_cast<size_t>(current)].children.find(token);
    if (found != nodes[static_cast<size_t>(current)].children.end()) {
      current = found->second;
      continue;
    }
    // The depth is read before emplace_back(), which may move the nodes in memory; for the same
    // reason the parent is looked up again by index afterwards.
    const int32_t depth = nodes[static_cast<size_t>(current)].depth + 1;
    const auto child = static_cast<int32_t>(nodes.size());
    nodes.emplace_back();
    nodes.back().depth = depth;
    nodes[static_cast<size_t>(current)].children.emplace(token, child);
    if (depth > max_depth) max_depth = depth;
    current = child;
  }
  ++term_count;
}

std::vector<std::string> ContextBiaser::variants_for_term(const std::string& term) {
  std::string trimmed = trim(term, " \t");
  if (trimmed.empty()) return {};
  if (starts_with(trimmed, kWordStartMarker)) return {std::move(trimmed)};
  std::string spaced = " " + trimmed;
  return {std::move(trimmed), std::move(spaced)};
}

void ContextBiaser::clear() {
  nodes.assign(1, Node{});
  bonus_table.clear();
  term_count = 0;
  max_depth = 0;
  active.assign(1, 0);
}

void ContextBiaser::reset() { active.assign(1, 0); }

void ContextBiaser::apply(float* logits, int32_t vocab_size) {
  if (logits == nullptr || term_count == 0 || vocab_size <= 0) return;
  // Depths run from 0 to max_depth and the table is read at depth + 1, hence max_depth + 2
  // entries. With boost 2, depth 0 gives (ln 1 + 1) * 2 = 2 and depth 1 gives (ln 2 + 1) * 2,
  // about 3.39.
  const size_t table_size = static_cast<size_t>(max_depth) + 2;
  if (bonus_table.size() != table_size || table_boost != boost) {
    bonus_table.resize(table_size);
    bonus_table[0] = 0.0f;
    for (size_t i = 1; i < table_size; ++i) {
      bonus_table[i] = (std::log(static_cast<float>(i)) + 1.0f) * boost;
    }
    table_boost = boost;
  }

  // token_slot[token] is the token's entry in token_bonuses (or -1), so a token
  // reached from several tracked nodes keeps its greatest bonus in constant time.
  if (token_slot.size() < static_cast<size_t>(vocab_size)) token_slot.resize(static_cast<size_t>(vocab_size), -1);
  token_bonuses.clear();
  for (const int32_t index : active) {
    const Node& node = nodes[static_cast<size_t>(index)];
    const float bonus = bonus_table[static_cast<size_t>(node.depth) + 1];
    for (const auto& child : node.children) {
      const int32_t token = child.first;
      if (token < 0 || token >= vocab_size) continue;
      int32_t& slot = token_slot[static_cast<size_t>(token)];
      if (slot < 0) {
        slot = static_cast<int32_t>(token_bonuses.size());
        token_bonuses.emplace_back(token, bonus);
      } else if (bonus > token_bonuses[static_cast<size_t>(slot)].second) {
        token_bonuses[static_cast<size_t>(slot)].second = bonus;
      }
    }
  }
  // Resetting just the slots that were used restores the all -1 state without a pass over the
  // whole vocabulary.
  for (const auto& entry : token_bonuses) {
    logits[entry.first] += entry.second;
    token_slot[static_cast<size_t>(entry.first)] = -1;
  }
}

void ContextBiaser::advance(int32_t token) {
  if (term_count == 0) return;
  // The root is put back on each step so that a term can start at any token.
  next_active.assign(1, 0);
  for (const int32_t index : active) {
    const auto& children = nodes[static_cast<size_t>(index)].children;
    const auto found = children.find(token);
    if (found != children.end()) next_active.push_back(found->second);
  }
  active.swap(next_active);
}
