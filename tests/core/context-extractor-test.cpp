// Key terms drawn from context text: candidate words, grouping by case,
// token-count filter, ranking and limits.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/context-extractor.h"

namespace {

using Words = std::vector<std::string>;

// Token counts by exact text (" " + term); 2 for anything not listed.
struct FakeCounter {
  // Keys carry the leading space that extract() puts before a term, so an entry for "gamma"
  // without it would never match.
  std::map<std::string, uint64_t> counts;
  // A pointer, because the functor is copied when it becomes a TokenCounter. All copies then
  // append to the one vector that the test reads.
  std::vector<std::string>* calls = nullptr;
  uint64_t operator()(const std::string& text) const {
    if (calls) calls->push_back(text);
    const auto it = counts.find(text);
    // 2 is the smallest count these tests see accepted: 0 and 1 both drop the word. Unlisted words
    // therefore pass the filter.
    return it == counts.end() ? 2 : it->second;
  }
};

struct CandidateCase {
  const char* name;
  std::string text;
  Words words;
};

class ContextCandidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(ContextCandidates, SplitsAsExpected) {
  EXPECT_EQ(ContextExtractor::candidate_words(GetParam().text), GetParam().words);
}

// A word needs three characters, counted after UTF-8 decoding and after the possessive is removed.
// The third word of NonAsciiCountsCharacters stays with 3 characters in 5 bytes, while the second
// goes with 2 characters in 4 bytes. "it's" shrinks to "it" and goes, and "a-b" stays because the
// joiner counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContextCandidates,
    ::testing::Values(
        CandidateCase{"Empty", "", {}},
        CandidateCase{"Punctuation", "Hello, world! (again)", {"Hello", "world", "again"}},
        CandidateCase{"ShortWordsDropped", "a an the of it", {"the"}},
        CandidateCase{"RepeatsKeptInOrder", "zed Zed zed", {"zed", "Zed", "zed"}},
        CandidateCase{"DigitsDropWholeWord", "abc123 R2D2 route66 v1 four", {"four"}},
        CandidateCase{"NonAsciiCountsCharacters", "\xC3\x89mile \xC3\xA7\xC3\xA0 \xC3\xA9t\xC3\xA9",
                      {"\xC3\x89mile", "\xC3\xA9t\xC3\xA9"}},
        CandidateCase{"Possessives", "John's JOHN'S students' it's", {"John", "JOHN", "students"}},
        CandidateCase{"TypographicApostrophe", "Claude\xE2\x80\x99s Claude\xE2\x80\x98s", {"Claude", "Claude"}},
        CandidateCase{"InnerJoinersStay", "well-known rock'n'roll a-b", {"well-known", "rock'n'roll", "a-b"}},
        CandidateCase{"OuterJoinersGo", "--hello-- 'quoted' -'-", {"hello", "quoted"}},
        CandidateCase{"PossessiveInsideQuotes", "'John's'", {"John"}},
        CandidateCase{"DashesSeparate", "pre\xE2\x80\x93post mid\xE2\x80\x94" "end one-two",
                      {"pre", "post", "mid", "end", "one-two"}},
        CandidateCase{"QuotesEllipsisNoBreakSpace",
                      "\xE2\x80\x9CQuoted\xE2\x80\x9D wait\xE2\x80\xA6what non\xC2\xA0stop",
                      {"Quoted", "wait", "what", "non", "stop"}},
        CandidateCase{"OtherNonAsciiStaysAttached", "\xC2\xABhello\xC2\xBB", {"\xC2\xABhello\xC2\xBB"}},
        CandidateCase{"UnderscoreAndTabSeparate", "snake_case\tword", {"snake", "case", "word"}}),
    [](const ::testing::TestParamInfo<CandidateCase>& info) { return std::string(info.param.name); });

// At most one ending is removed: "it's'" loses its last apostrophe and keeps the "'s" before it. A
// bare "'s" becomes empty, so callers must accept an empty result.
TEST(ContextExtractor, StripPossessive) {
  const std::pair<std::string, std::string> cases[] = {
      {"John's", "John"}, {"JOHN'S", "JOHN"}, {"James'", "James"}, {"it's'", "it's"},
      {"s's", "s"},       {"'s", ""},         {"plain", "plain"},  {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ContextExtractor::strip_possessive(in), out) << in;
}

// The second text has only words under three characters and a number, so no candidate is left. The
// last call passes an empty std::function, which would throw if it were called; extract() must
// give nothing instead.
TEST(ContextExtractor, NothingToProposeGivesEmpty) {
  const ContextExtractor::TokenCounter counter = FakeCounter{};
  EXPECT_TRUE(ContextExtractor::extract("", 10, counter).empty());
  EXPECT_TRUE(ContextExtractor::extract("a be to of it 42", 10, counter).empty());
  EXPECT_TRUE(ContextExtractor::extract("Kubernetes Kubernetes", 10, ContextExtractor::TokenCounter{}).empty());
}

// The most frequent spelling stands for the group, and a tie goes to the one seen first. In the
// second text SOTTO leads with 2 against 1 and 1. In the third, SOTTO and sotto both have 2, and
// SOTTO came first.
TEST(ContextExtractor, CaseVariantsFormOneTermInTheBestSpelling) {
  const ContextExtractor::TokenCounter counter = FakeCounter{};
  EXPECT_EQ(ContextExtractor::extract("Sotto sotto SOTTO", 10, counter), (Words{"Sotto"}));
  EXPECT_EQ(ContextExtractor::extract("sotto SOTTO Sotto SOTTO", 10, counter), (Words{"SOTTO"}));
  EXPECT_EQ(ContextExtractor::extract("SOTTO sotto sotto SOTTO", 10, counter), (Words{"SOTTO"}));
  // A possessive counts as its bare word.
  EXPECT_EQ(ContextExtractor::extract("zeta Claude's Claude\xE2\x80\x99s claude", 10, counter),
            (Words{"Claude", "zeta"}));
}

TEST(ContextExtractor, RankedByTotalThenTokensThenFirstAppearance) {
  // alpha and beta tie on total 2 and on 2 tokens, so first appearance decides. Among the words
  // seen once, epsilon leads with 4 tokens, and gamma precedes delta because both have 3 and gamma
  // came first.
  FakeCounter fake;
  fake.counts = {{" gamma", 3}, {" delta", 3}, {" alpha", 2}, {" epsilon", 4}};
  // totals: beta 2, Alpha 2 (alpha + Alpha), gamma 1, delta 1, epsilon 1
  EXPECT_EQ(ContextExtractor::extract("alpha beta beta gamma delta Alpha epsilon", 0, fake),
            (Words{"alpha", "beta", "epsilon", "gamma", "delta"}));
}

TEST(ContextExtractor, TokenFilterDropsSingleTokenAndFailingWords) {
  std::vector<std::string> calls;
  FakeCounter fake;
  fake.counts = {{" the", 1}, {" Broken", 0}, {" Kubernetes", 4}};
  fake.calls = &calls;
  // "the" is the most frequent word with 5 occurrences, yet its single token removes it, so the
  // filter outweighs the ranking. The two spellings of Kubernetes form one group and cost one
  // call.
  const std::string text = "the the the the Broken Kubernetes kubernetes the";
  EXPECT_EQ(ContextExtractor::extract(text, 10, fake), (Words{"Kubernetes"}));
  // One call per group, on " " + term.
  EXPECT_EQ(calls, (std::vector<std::string>{" the", " Broken", " Kubernetes"}));

  // An exception from the counter must drop only the word being counted; the words after it are
  // still examined.
  const ContextExtractor::TokenCounter throwing = [](const std::string& t) -> uint64_t {
    if (t == " Broken") throw std::runtime_error("tokenizer failed");
    return 2;
  };
  EXPECT_EQ(ContextExtractor::extract("Broken Working", 10, throwing), (Words{"Working"}));
}

TEST(ContextExtractor, Limits) {
  // 250 distinct words without digits, each once: they rank by appearance.
  std::string text;
  Words all;
  // The two letters count in base 26: 0 gives "waa", 1 gives "wab" and 249 gives "wjp". With 250
  // below 26 * 26 no word repeats, and three letters are just enough to be a candidate.
  for (int i = 0; i < 250; ++i) {
    std::string w = "w";
    w += static_cast<char>('a' + i / 26 % 26);
    w += static_cast<char>('a' + i % 26);
    all.push_back(w);
    text += w + " ";
  }
  const ContextExtractor::TokenCounter counter = FakeCounter{};
  // A limit of zero or less selects the default of 200 terms. It is no upper bound: an explicit
  // 1000 returns all 250 words.
  const Words first200(all.begin(), all.begin() + 200);
  EXPECT_EQ(ContextExtractor::extract(text, 0, counter), first200);
  EXPECT_EQ(ContextExtractor::extract(text, -3, counter), first200);
  EXPECT_EQ(ContextExtractor::extract(text, 2, counter), (Words{"waa", "wab"}));
  EXPECT_EQ(ContextExtractor::extract(text, 1000, counter), all);
}

}  // namespace
