// Reading dictated spelling lines: normalisation, commands, modifiers,
// lookups, spelled letters and spoken numbers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/spelling-matcher.h"

namespace {

// The comparison is exact, byte for byte, so a leading, trailing or doubled space left in the
// result fails the case.
struct NormalizeCase {
  std::string in;
  std::string out;
};

// Whitespace runs shrink to one space and vanish at both ends, while hyphens stay: "  X - Ray. "
// becomes "x - ray". Dropped punctuation does not turn into a space, which is why "a,b" gives
// "ab".
TEST(SpellingNormalize, Cases) {
  const std::vector<NormalizeCase> cases = {
      {"", ""},
      {"Don't!", "dont"},
      {"  X - Ray. ", "x - ray"},
      {"\t\nHello\r\n  World\x0b\x0c", "hello world"},
      {"a , b", "a b"},  // a dropped comma leaves the pending space pending
      {"a,b", "ab"},
      {"...", ""},
      {" ? ", ""},
      {"\xE2\x80\x98quoted\xE2\x80\x99", "quoted"},
      {"\xE2\x80\x9Cthat\xE2\x80\x9D it", "that it"},
      {"that\xE2\x80\x99s it", "thats it"},
      {"\xE2\x80\x94", "\xE2\x80\x94"},  // an em dash is not a quote: copied unchanged
      {"\xE2\x80", "\xE2\x80"},          // a truncated sequence is copied byte for byte
      {"Caf\xC3\x89", "caf\xC3\x89"},     // only A-Z are lowered
      {"UH-HUH", "uh-huh"},
  };
  for (const auto& c : cases) EXPECT_EQ(spelling_normalize(c.in), c.out) << "input: " << c.in;
}

// In these tables text is filled for kText alone; commands and unmatched lines expect it empty, so
// a command that leaks its words fails too.
struct ClassifyCase {
  std::string line;
  SpellingMatchKind kind;
  std::string text;
};

// One const matcher serves the whole table, so a line that left something behind for the next one
// would show up as a wrong answer.
void expect_classifications(const std::vector<ClassifyCase>& cases) {
  const SpellingMatcher matcher;
  for (const auto& c : cases) {
    const SpellingMatch m = matcher.classify(c.line);
    EXPECT_EQ(m.kind, c.kind) << "line: '" << c.line << "'";
    EXPECT_EQ(m.text, c.text) << "line: '" << c.line << "'";
  }
}

constexpr auto kMatchNone = SpellingMatchKind::kNone;
constexpr auto kMatchText = SpellingMatchKind::kText;
constexpr auto kMatchStop = SpellingMatchKind::kStop;
constexpr auto kMatchClear = SpellingMatchKind::kClear;
constexpr auto kMatchUndo = SpellingMatchKind::kUndo;

// A line that normalises to nothing must be kNone, not kText with an empty string, so callers need
// no separate check for empty text.
TEST(SpellingMatcherClassify, EmptyAndPunctuationOnlyLines) {
  expect_classifications({{"", kMatchNone, ""}, {"...", kMatchNone, ""}, {" ? ", kMatchNone, ""}, {"\t \n", kMatchNone, ""}});
}

// Commands are matched after normalising: the curly apostrophe in the third row drops out, leaving
// "im done", which is the form stored in the stop words.
TEST(SpellingMatcherClassify, EditingCommands) {
  expect_classifications({
      {"Done.", kMatchStop, ""},
      {"That's it!", kMatchStop, ""},
      {"I\xE2\x80\x99m done", kMatchStop, ""},
      {"ENTER", kMatchStop, ""},
      {"Scratch that", kMatchUndo, ""},
      {"back space", kMatchUndo, ""},
      {"Clear all", kMatchClear, ""},
      {"start over.", kMatchClear, ""},
  });
}

// The part after the modifier is resolved like a line of its own and then upper-cased; digits and
// punctuation come through unchanged, so "capital one" is "1". If that part has no meaning, the
// whole line is kNone. In "upper case x-ray" the modifier has to be "upper case", since "upper"
// would leave "case x-ray".
TEST(SpellingMatcherClassify, UpperCaseModifiers) {
  expect_classifications({
      {"capital", kMatchNone, ""},
      {"Upper case", kMatchNone, ""},
      {"capital b", kMatchText, "B"},
      {"Capital Alpha", kMatchText, "A"},
      {"upper case x-ray", kMatchText, "X"},
      {"uppercase bravo", kMatchText, "B"},
      {"upper b", kMatchText, "B"},
      {"big zulu", kMatchText, "Z"},
      {"capital one", kMatchText, "1"},
      {"capital period", kMatchText, "."},
      {"capital twenty one", kMatchText, "21"},
      {"capital b as in boy", kMatchText, "B"},
      {"capital nonsense", kMatchNone, ""},
      {"capitals", kMatchNone, ""},  // a modifier must be followed by a space
      {"B", kMatchText, "b"},
  });
}

// "Question mark?" loses its final mark in normalising and is then found as a phrase. "12345", "-"
// and "~" are no lookup keys and are returned as they stand, while the two-byte letter and
// ordinary words are refused.
TEST(SpellingMatcherClassify, LookupsAndSingleCharacters) {
  expect_classifications({
      {"to", kMatchText, "2"},
      {"for", kMatchText, "4"},
      {"and", kMatchText, "n"},
      {"space", kMatchText, " "},
      {"question mark", kMatchText, "?"},
      {"Question mark?", kMatchText, "?"},
      {"X-ray", kMatchText, "x"},
      {"x ray", kMatchText, "x"},
      {"niner", kMatchText, "9"},
      {"back slash", kMatchText, "\\"},
      {"quotation mark", kMatchText, "\""},
      {"12345", kMatchText, "12345"},
      {"-", kMatchText, "-"},
      {"~", kMatchText, "~"},
      {"\xC3\xA9", kMatchNone, ""},
      {"hello world", kMatchNone, ""},
  });
}

// The left part goes through the lookup, so "bee" counts as b, and the example must be one word
// starting with that letter: "b as in big boy" fails although both words start with b. In "m is
// for mary" the connector is "is for"; splitting at "for" would leave "m is".
TEST(SpellingMatcherClassify, SpelledLetters) {
  expect_classifications({
      {"b as in boy", kMatchText, "b"},
      {"bee as in boy", kMatchText, "b"},
      {"b like bravo", kMatchText, "b"},
      {"m is for mary", kMatchText, "m"},
      {"t for tom", kMatchText, "t"},
      {"B as in Boy.", kMatchText, "b"},
      {"b as in apple", kMatchNone, ""},
      {"b as in big boy", kMatchNone, ""},
      {"hello as in help", kMatchNone, ""},     // the left part is not a letter
      {"one as in oscar", kMatchNone, ""},      // its value is a digit, not a letter
      {"as in apple", kMatchNone, ""},          // no letter before the connector
  });
}

// Hyphens count as spaces and "and" is skipped: "one hundred and five" is 100 + 5 = 105. A
// thousand may be preceded by hundreds, 500 + 1000 = 1500, but not multiplied, and nothing may
// follow it. Neighbouring words that do not form a number are refused, so "one two" is not 3.
TEST(SpellingMatcherClassify, SpokenNumbers) {
  expect_classifications({
      {"ten", kMatchText, "10"},
      {"twenty-one", kMatchText, "21"},
      {"Twenty one", kMatchText, "21"},
      {"nineteen", kMatchText, "19"},
      {"ninety", kMatchText, "90"},
      {"one hundred and five", kMatchText, "105"},
      {"a hundred", kMatchText, "100"},
      {"hundred", kMatchText, "100"},
      {"hundred five", kMatchText, "105"},
      {"nine hundred ninety nine", kMatchText, "999"},
      {"one thousand", kMatchText, "1000"},
      {"a thousand", kMatchText, "1000"},
      {"thousand", kMatchText, "1000"},
      {"five hundred one thousand", kMatchText, "1500"},
      {"two hundred one thousand", kMatchText, "1200"},
      {"two thousand", kMatchNone, ""},
      {"one thousand five", kMatchNone, ""},
      {"thousand five", kMatchNone, ""},
      {"five hundred thousand", kMatchNone, ""},
      {"twenty twenty", kMatchNone, ""},
      {"one two", kMatchNone, ""},
      {"and", kMatchText, "n"},  // a lookup key, not an empty number
      {"and and", kMatchNone, ""},
  });
}

TEST(SpellingMatcherResolve, NumbersBelowTenComeOnlyFromTheLookup) {
  const SpellingMatcher matcher;
  EXPECT_EQ(matcher.resolve("seven"), std::optional<std::string>("7"));
  EXPECT_EQ(matcher.resolve("a seven"), std::nullopt);  // "one seven" is no number
  EXPECT_EQ(matcher.resolve("twenty"), std::optional<std::string>("20"));
  EXPECT_EQ(matcher.resolve(""), std::nullopt);
  EXPECT_EQ(matcher.resolve_spelled_letter("x for xylophone"), std::optional<std::string>("x"));
  // Only the first occurrence of a connector is tried.
  EXPECT_EQ(matcher.resolve_spelled_letter("b for b for bob"), std::nullopt);
}

// No matcher object is shared between the threads, so a clash could only come from state that
// separate matchers have in common.
TEST(SpellingMatcherClassify, ConcurrentClassificationAgrees) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      const SpellingMatcher matcher;
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(matcher.classify("capital b").text, "B");
        EXPECT_EQ(matcher.classify("twenty-one").text, "21");
      }
    });
  }
  // Destroying a thread that is still joinable ends the program, so the joins must come before the
  // vector goes out of scope.
  for (auto& t : threads) t.join();
}

}  // namespace
