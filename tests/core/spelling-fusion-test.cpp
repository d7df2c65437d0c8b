// Fusing the text matcher's reading with the audio classifier's.
// GCC 12 at -O3 reports the std::string members of the brace-initialised case
// tables below as maybe uninitialised (a known false positive of its inliner).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/spelling-fusion.h"

namespace {

constexpr auto kNone = SpellingMatchKind::kNone;
constexpr auto kText = SpellingMatchKind::kText;
constexpr auto kStop = SpellingMatchKind::kStop;
constexpr auto kClear = SpellingMatchKind::kClear;
constexpr auto kUndo = SpellingMatchKind::kUndo;

// What the audio classifier reports in a case. The tables wrap it in an optional, where nullopt
// means there was no prediction at all.
struct Heard {
  std::string character;
  float confidence;
};

// One row of the decision table. The match is given directly instead of coming from the matcher,
// which makes it possible to try kinds outside the enum. The raw line is still passed on, because
// the weak homonym rule depends on the spoken word, and name appears only in failure messages.
struct FusionCase {
  const char* name;
  std::string line;
  SpellingMatch match;
  std::optional<Heard> heard;
  SpellingMatch expected;
};

// The rows show which rule wins. A weak homonym gives way from 0.3 on, so "okay" read as k becomes
// a at 0.35, while an ordinary letter holds until 0.5, so B survives a d heard at 0.4. Between a
// digit and a letter the digit wins at any confidence: 2 stays against t at 0.99.
TEST(SpellingFusion, DecisionTable) {
  // Every ordered comparison with NaN is false, so confidence has to be tested as reaching the
  // limit. A test for being below the limit would let NaN through and override the text.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<FusionCase> cases = {
      {"stop passes through", "done", {kStop, ""}, Heard{"d", 0.99f}, {kStop, ""}},
      {"clear passes through", "clear", {kClear, ""}, Heard{"c", 0.99f}, {kClear, ""}},
      {"undo passes through", "undo", {kUndo, ""}, std::nullopt, {kUndo, ""}},
      {"none without prediction", "hmm", {kNone, ""}, std::nullopt, {kNone, ""}},
      {"none takes any prediction", "hmm", {kNone, ""}, Heard{"m", 0.1f}, {kText, "m"}},
      {"unknown kind acts as none", "hmm", {static_cast<SpellingMatchKind>(9), "zz"}, Heard{"m", 0.1f},
       {kText, "m"}},
      {"unknown kind without prediction", "hmm", {static_cast<SpellingMatchKind>(-1), ""}, std::nullopt,
       {kNone, ""}},
      {"text without prediction", "capital b", {kText, "B"}, std::nullopt, {kText, "B"}},
      // Row 1: weak homonyms.
      {"weak homonym overridden", "okay", {kText, "k"}, Heard{"a", 0.35f}, {kText, "a"}},
      {"weak homonym at exactly 0.3", "you", {kText, "u"}, Heard{"e", 0.3f}, {kText, "e"}},
      {"weak homonym raw line normalised", "OK.", {kText, "k"}, Heard{"a", 0.4f}, {kText, "a"}},
      {"weak homonym too unsure", "okay", {kText, "k"}, Heard{"a", 0.25f}, {kText, "k"}},
      {"weak homonym NaN confidence", "okay", {kText, "k"}, Heard{"a", nan}, {kText, "k"}},
      // Row 2: agreement, case-blind, keeps the text's case.
      {"agreement keeps capital", "capital b", {kText, "B"}, Heard{"b", 0.9f}, {kText, "B"}},
      {"agreement on digits", "seven", {kText, "7"}, Heard{"7", 0.1f}, {kText, "7"}},
      // Row 5 / 6 with a capital.
      {"confident override keeps capital", "capital b", {kText, "B"}, Heard{"d", 0.9f}, {kText, "D"}},
      {"override at exactly 0.5", "capital b", {kText, "B"}, Heard{"d", 0.5f}, {kText, "D"}},
      {"unsure classifier loses", "capital b", {kText, "B"}, Heard{"d", 0.4f}, {kText, "B"}},
      {"NaN confidence loses", "bee", {kText, "b"}, Heard{"d", nan}, {kText, "b"}},
      // Rows 3 and 4: digits beat letters.
      {"text digit beats letter", "to", {kText, "2"}, Heard{"t", 0.99f}, {kText, "2"}},
      {"heard digit beats letter", "tee", {kText, "t"}, Heard{"2", 0.2f}, {kText, "2"}},
      {"heard digit beats punctuation", "period", {kText, "."}, Heard{"5", 0.01f}, {kText, "5"}},
      // Rows 5 and 6 with other disagreements.
      {"two digit strings, confident", "12", {kText, "12"}, Heard{"1", 0.7f}, {kText, "1"}},
      {"two digit strings, unsure", "12", {kText, "12"}, Heard{"1", 0.3f}, {kText, "12"}},
      {"punctuation vs letter, confident", "period", {kText, "."}, Heard{"p", 0.8f}, {kText, "p"}},
      {"punctuation vs letter, unsure", "period", {kText, "."}, Heard{"p", 0.4f}, {kText, "."}},
      {"empty class name is no prediction", "hmm", {kNone, ""}, Heard{"", 0.9f}, {kNone, ""}},
      {"empty class name never blanks text", "okay", {kText, "k"}, Heard{"", 0.9f}, {kText, "k"}},
      {"lower-case text keeps classifier letter", "bee", {kText, "b"}, Heard{"d", 0.6f}, {kText, "d"}},
  };
  const SpellingMatcher matcher;
  for (const auto& c : cases) {
    std::optional<SpellingPrediction> prediction;
    // An empty optional stays empty and reaches fuse_default as a null pointer, its sign for no
    // prediction. Otherwise the pointer refers to this local object, which lives until the end of
    // the round.
    if (c.heard) prediction = SpellingPrediction{c.heard->character, c.heard->confidence, c.heard->character};
    const SpellingMatch fused = fuse_default(c.line, c.match, prediction ? &*prediction : nullptr, matcher);
    EXPECT_EQ(fused.kind, c.expected.kind) << c.name;
    EXPECT_EQ(fused.text, c.expected.text) << c.name;
  }
}

// Here the match comes from the real matcher, so the rows cover both stages: "Capital B." is read
// as B, and a d heard at 0.9 then replaces the letter but takes over the capital, giving D.
// "Scratch that" is a command and ignores what was heard.
TEST(SpellingFusion, MatcherAndFusionTogether) {
  // The batch path: classify the raw line, then fuse with what was heard.
  const SpellingMatcher matcher;
  struct Case {
    std::string line;
    std::optional<Heard> heard;
    SpellingMatchKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Capital B.", Heard{"b", 0.9f}, kText, "B"},
      {"Capital B.", Heard{"d", 0.9f}, kText, "D"},
      {"Okay", Heard{"a", 0.35f}, kText, "a"},
      {"To", Heard{"t", 0.99f}, kText, "2"},
      {"um", Heard{"m", 0.1f}, kText, "m"},
      {"Scratch that", Heard{"s", 0.99f}, kUndo, ""},
  };
  for (const auto& c : cases) {
    const SpellingMatch match = matcher.classify(c.line);
    // The optional is read without a check, so every row of this table must contain a heard value.
    SpellingPrediction p{c.heard->character, c.heard->confidence, c.heard->character};
    // The raw line goes in again beside the match, since "Okay" yields to a at 0.35 only because
    // of the word that was spoken.
    const SpellingMatch fused = fuse_default(c.line, match, &p, matcher);
    EXPECT_EQ(fused.kind, c.kind) << c.line;
    EXPECT_EQ(fused.text, c.text) << c.line;
  }
}

}  // namespace
