// Key-term trie, bonus table, spellings and match tracking of ContextBiaser,
// and key terms compiled through the synthetic models' tokenizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/context-biaser.h"
#include "core/context-extractor.h"

namespace {

constexpr int32_t kVocab = 12;

// Bonuses with boost 2.0 for a continuation of a node at depth 0..4:
// (ln(depth + 1) + 1) * 2.
constexpr float kDepth0 = 2.0f;
constexpr float kDepth1 = 3.3862944f;
constexpr float kDepth2 = 4.1972246f;
constexpr float kDepth3 = 4.7725887f;
constexpr float kDepth4 = 5.2188758f;

using Bonuses = std::map<int32_t, float>;

// The bonus that apply() adds to each token of a zeroed score vector.
Bonuses bonuses(ContextBiaser& biaser, int32_t vocab = kVocab) {
  std::vector<float> logits(static_cast<size_t>(vocab), 0.0f);
  biaser.apply(logits.data(), vocab);
  Bonuses out;
  for (int32_t t = 0; t < vocab; ++t) {
    if (logits[static_cast<size_t>(t)] != 0.0f) out[t] = logits[static_cast<size_t>(t)];
  }
  return out;
}

void expect_bonuses(const Bonuses& actual, const Bonuses& expected, const std::string& where) {
  ASSERT_EQ(actual.size(), expected.size()) << where;
  for (const auto& [token, bonus] : expected) {
    ASSERT_TRUE(actual.count(token)) << where << ": token " << token << " not boosted";
    EXPECT_NEAR(actual.at(token), bonus, 1e-5) << where << ": token " << token;
  }
}

struct Step {
  int32_t advance;  // -1: no advance before this step's apply
  Bonuses expected;
};

struct Scenario {
  const char* name;
  std::vector<std::vector<int32_t>> terms;
  std::vector<Step> steps;
};

class ContextBiaserScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(ContextBiaserScenario, BonusesFollowTheTrackedMatches) {
  const Scenario& s = GetParam();
  ContextBiaser biaser;
  for (const auto& t : s.terms) biaser.add_token_sequence(t);
  biaser.reset();
  for (size_t i = 0; i < s.steps.size(); ++i) {
    if (s.steps[i].advance >= 0) biaser.advance(s.steps[i].advance);
    expect_bonuses(bonuses(biaser), s.steps[i].expected, std::string(s.name) + " step " + std::to_string(i));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextBiaserScenario,
    ::testing::Values(
        // Shared first token: both second tokens get the depth-1 bonus, and the
        // first token is offered again from the root.
        Scenario{"SharedPrefix",
                 {{5, 7}, {5, 9}},
                 {{-1, {{5, kDepth0}}},
                  {5, {{5, kDepth0}, {7, kDepth1}, {9, kDepth1}}},
                  {7, {{5, kDepth0}}},
                  {5, {{5, kDepth0}, {7, kDepth1}, {9, kDepth1}}}}},
        // A token continued by the root and by a deeper match gets the larger
        // bonus once.
        Scenario{"LargestBonusOnce",
                 {{5, 7}, {7}},
                 {{-1, {{5, kDepth0}, {7, kDepth0}}}, {5, {{5, kDepth0}, {7, kDepth1}}}}},
        Scenario{"DeepTerm",
                 {{1, 2, 3, 4, 5}},
                 {{-1, {{1, kDepth0}}},
                  {1, {{1, kDepth0}, {2, kDepth1}}},
                  {2, {{1, kDepth0}, {3, kDepth2}}},
                  {3, {{1, kDepth0}, {4, kDepth3}}},
                  {4, {{1, kDepth0}, {5, kDepth4}}},
                  {5, {{1, kDepth0}}}}},
        // Overlapping matches are all tracked: after 1 1 the root, the node
        // after the first 1 and the node after 1 1 are live.
        Scenario{"OverlappingMatches",
                 {{1, 1, 2}},
                 {{1, {{1, kDepth1}}}, {1, {{1, kDepth1}, {2, kDepth2}}}, {1, {{1, kDepth1}, {2, kDepth2}}}}},
        // A token that continues nothing leaves only the root.
        Scenario{"BrokenMatch", {{5, 7}}, {{5, {{5, kDepth0}, {7, kDepth1}}}, {3, {{5, kDepth0}}}}},
        // Tokens outside [0, vocab) are never boosted, at any depth, and do
        // not hide the valid ones.
        Scenario{"OutOfRangeTokens",
                 {{-1}, {kVocab}, {kVocab + 5, 3}, {11}, {4, kVocab}, {4, 6}},
                 {{-1, {{11, kDepth0}, {4, kDepth0}}}, {4, {{11, kDepth0}, {4, kDepth0}, {6, kDepth1}}}}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(ContextBiaser, StartsEmptyAndChangesNothingWithoutTerms) {
  ContextBiaser biaser;
  EXPECT_EQ(biaser.nodes.size(), 1u);
  EXPECT_EQ(biaser.active, (std::vector<int32_t>{0}));
  EXPECT_EQ(biaser.boost, 2.0f);
  EXPECT_EQ(biaser.term_count, 0u);
  std::vector<float> logits = {1.0f, -2.0f, 3.0f};
  biaser.apply(logits.data(), 3);
  biaser.advance(1);
  EXPECT_EQ(logits, (std::vector<float>{1.0f, -2.0f, 3.0f}));
  EXPECT_EQ(biaser.active, (std::vector<int32_t>{0}));
  EXPECT_TRUE(biaser.bonus_table.empty());
  biaser.add_token_sequence({});  // not a term
  EXPECT_EQ(biaser.term_count, 0u);
  EXPECT_EQ(biaser.nodes.size(), 1u);
}

TEST(ContextBiaser, NullScoresAreIgnored) {
  ContextBiaser biaser;
  biaser.add_token_sequence({1});
  biaser.apply(nullptr, kVocab);
  EXPECT_EQ(biaser.active, (std::vector<int32_t>{0}));
}

TEST(ContextBiaser, BonusIsAddedToTheScore) {
  ContextBiaser biaser;
  biaser.add_token_sequence({2});
  std::vector<float> logits = {0.5f, 0.5f, 0.5f, 0.5f};
  biaser.apply(logits.data(), 4);
  EXPECT_EQ(logits, (std::vector<float>{0.5f, 0.5f, 2.5f, 0.5f}));
}

TEST(ContextBiaser, TrieSharesPrefixesAndCountsEverySequence) {
  ContextBiaser biaser;
  biaser.add_token_sequence({5, 7});
  biaser.add_token_sequence({5, 9});
  EXPECT_EQ(biaser.nodes.size(), 4u);
  EXPECT_EQ(biaser.max_depth, 2);
  biaser.add_token_sequence({5, 7});  // already there
  biaser.add_token_sequence({5});     // a prefix
  EXPECT_EQ(biaser.nodes.size(), 4u);
  EXPECT_EQ(biaser.term_count, 4u);
  const ContextBiaser::Node& root = biaser.nodes[0];
  ASSERT_EQ(root.children.size(), 1u);
  const ContextBiaser::Node& after5 = biaser.nodes[static_cast<size_t>(root.children.at(5))];
  EXPECT_EQ(after5.depth, 1);
  EXPECT_EQ(after5.children.size(), 2u);
  EXPECT_EQ(biaser.nodes[static_cast<size_t>(after5.children.at(9))].depth, 2);
}

TEST(ContextBiaser, BonusTableFollowsDepthAndBoost) {
  ContextBiaser biaser;
  biaser.add_token_sequence({1, 2});
  bonuses(biaser);
  ASSERT_EQ(biaser.bonus_table.size(), 4u);  // max_depth 2, plus 2
  EXPECT_EQ(biaser.bonus_table[0], 0.0f);
  EXPECT_NEAR(biaser.bonus_table[1], kDepth0, 1e-6);
  EXPECT_NEAR(biaser.bonus_table[2], kDepth1, 1e-5);
  EXPECT_NEAR(biaser.bonus_table[3], kDepth2, 1e-5);
  EXPECT_EQ(biaser.table_boost, 2.0f);

  // A deeper term grows the table at the next apply.
  biaser.add_token_sequence({3, 3, 3, 3});
  bonuses(biaser);
  ASSERT_EQ(biaser.bonus_table.size(), 6u);
  EXPECT_NEAR(biaser.bonus_table[5], 2.0f * (1.0f + std::log(5.0f)), 1e-5);

  // A new boost between decodes rebuilds it.
  biaser.boost = 1.0f;
  biaser.reset();
  expect_bonuses(bonuses(biaser), {{1, 1.0f}, {3, 1.0f}}, "boost 1");
  biaser.advance(1);
  expect_bonuses(bonuses(biaser), {{1, 1.0f}, {3, 1.0f}, {2, kDepth1 / 2}}, "boost 1, depth 1");
  EXPECT_EQ(biaser.table_boost, 1.0f);
}

TEST(ContextBiaser, ResetReturnsToTheRoot) {
  ContextBiaser biaser;
  biaser.add_token_sequence({5, 7, 8});
  biaser.advance(5);
  biaser.advance(7);
  EXPECT_EQ(biaser.active.size(), 2u);
  biaser.reset();
  EXPECT_EQ(biaser.active, (std::vector<int32_t>{0}));
  expect_bonuses(bonuses(biaser), {{5, kDepth0}}, "after reset");
}

TEST(ContextBiaser, ClearForgetsTermsButKeepsBoost) {
  ContextBiaser biaser;
  biaser.boost = 3.0f;
  biaser.add_token_sequence({1, 2, 3});
  biaser.advance(1);
  bonuses(biaser);
  biaser.clear();
  EXPECT_EQ(biaser.nodes.size(), 1u);
  EXPECT_EQ(biaser.term_count, 0u);
  EXPECT_EQ(biaser.max_depth, 0);
  EXPECT_EQ(biaser.active, (std::vector<int32_t>{0}));
  EXPECT_TRUE(biaser.bonus_table.empty());
  EXPECT_EQ(biaser.boost, 3.0f);
  EXPECT_EQ(biaser.table_boost, 3.0f);
  EXPECT_TRUE(bonuses(biaser).empty());

  biaser.add_token_sequence({4});
  expect_bonuses(bonuses(biaser), {{4, 3.0f}}, "after clear");
  EXPECT_EQ(biaser.bonus_table.size(), 3u);
}

TEST(ContextBiaser, VariantsForTerm) {
  const std::string marker = "\xE2\x96\x81";
  struct Case {
    std::string term;
    std::vector<std::string> variants;
  };
  const Case cases[] = {
      {"Foo", {"Foo", " Foo"}},
      {"  " + marker + "Foo", {marker + "Foo"}},
      {"\t Foo Bar \t", {"Foo Bar", " Foo Bar"}},
      {" \t \t", {}},
      {"", {}},
      {"\nFoo", {"\nFoo", " \nFoo"}},  // only spaces and tabs are trimmed
      {"\xE2\x96" "Foo", {"\xE2\x96" "Foo", " \xE2\x96" "Foo"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ContextBiaser::variants_for_term(c.term), c.variants) << c.term;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key terms through the tokenizer of the synthetic models, as a transcriber
// compiles them, and a greedy choice over scripted scores.

namespace {

class KeyTermsWithTokenizer : public ::testing::Test {
 protected:
  KeyTermsWithTokenizer()
      : tokenizer(std::string(QV_TEST_MODELS_DIR) + "/tokenizer/tokenizer.bin", "\xE2\x96\x81",
                  BinTokenizerEncoding::kBytePair) {}

  void compile(const std::vector<std::string>& terms) {
    biaser.clear();
    for (const auto& term : terms) {
      for (const auto& variant : ContextBiaser::variants_for_term(term)) {
        const auto ids = tokenizer.text_to_tokens(variant);
        if (!ids.empty()) biaser.add_token_sequence(ids);
      }
    }
  }

  // Greedy choice over `steps` steps: every step scores `rival` at
  // `rival_score` and the term's next token at 0.
  std::vector<int32_t> decode(const std::vector<int32_t>& term, int32_t rival, float rival_score) {
    const auto vocab = static_cast<int32_t>(tokenizer.tokens.size());
    std::vector<int32_t> out;
    biaser.reset();
    for (size_t step = 0; step < term.size(); ++step) {
      std::vector<float> logits(static_cast<size_t>(vocab), -10.0f);
      logits[static_cast<size_t>(rival)] = rival_score;
      logits[static_cast<size_t>(term[step])] = 0.0f;
      biaser.apply(logits.data(), vocab);
      const auto best = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
      out.push_back(best);
      biaser.advance(best);
    }
    return out;
  }

  BinTokenizer tokenizer;
  ContextBiaser biaser;
};

TEST_F(KeyTermsWithTokenizer, BonusFlipsTheChoiceOnlyWithinItsSize) {
  compile({"clusterization"});
  EXPECT_EQ(biaser.term_count, 2u);  // bare and leading-space spellings
  const auto term = tokenizer.text_to_tokens(" clusterization");
  ASSERT_GE(term.size(), 3u);
  const int32_t rival = tokenizer.text_to_tokens(" the").at(0);
  // Just inside the first token's bonus (2.0): the whole term is chosen,
  // carried by the growing bonus of the later tokens.
  EXPECT_EQ(tokenizer.tokens_to_text(decode(term, rival, 1.9f), true), "clusterization");
  // Just outside it: the rival wins and the term never starts.
  EXPECT_EQ(decode(term, rival, 2.1f), std::vector<int32_t>(term.size(), rival));
  // Without terms the rival always wins.
  biaser.clear();
  EXPECT_EQ(decode(term, rival, 0.1f), std::vector<int32_t>(term.size(), rival));
}

TEST_F(KeyTermsWithTokenizer, ContextTermsNeedTwoTokens) {
  const ContextExtractor::TokenCounter count = [this](const std::string& text) -> uint64_t {
    try {
      return tokenizer.text_to_tokens(text).size();
    } catch (...) {
      return 0;
    }
  };
  // " Kubernetes" is one token of this vocabulary, so it is no key term.
  ASSERT_EQ(tokenizer.text_to_tokens(" Kubernetes").size(), 1u);
  EXPECT_EQ(ContextExtractor::extract("Kubernetes clusters: the Kubernetes clusterization of Clusters.", 0, count),
            (std::vector<std::string>{"clusters", "clusterization"}));
}

}  // namespace
