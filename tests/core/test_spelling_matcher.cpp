// Reading dictated spelling lines: normalisation, commands, modifiers,
// lookups, spelled letters and spoken numbers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/spelling-matcher.h"

namespace {

// Feeds dictated lines to spelling_normalize() and SpellingMatcher and compares the outcome with
// tables. Classification rows go through expect_classifications(), which checks the kind and the
// text of each match. Two stages, resolve() and resolve_spelled_letter(), are also called directly
// with input that is already lower case. The last test repeats two lines on several threads.
struct NormalizeCase {
  std::string in;
  std::string out;
};

// Whitespace runs shrink to one space, which is written only when another character follows. In "
// X - Ray. " the leading blanks, the full stop and the final blank therefore vanish, while the
// hyphen stays.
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

// Only kText rows carry text; commands and failed matches expect an empty string.
struct ClassifyCase {
  std::string line;
  SpellingMatchKind kind;
  std::string text;
};

// All rows of a table share one matcher, so a result that depended on an earlier line would show
// up.
void expect_classifications(const std::vector<ClassifyCase>& cases) {
  const SpellingMatcher matcher;
  for (const auto& c : cases) {
    const SpellingMatch m = matcher.classify(c.line);
    EXPECT_EQ(m.kind, c.kind) << "line: '" << c.line << "'";
    EXPECT_EQ(m.text, c.text) << "line: '" << c.line << "'";
  }
}

constexpr auto kNone = SpellingMatchKind::kNone;
constexpr auto kText = SpellingMatchKind::kText;
constexpr auto kStop = SpellingMatchKind::kStop;
constexpr auto kClear = SpellingMatchKind::kClear;
constexpr auto kUndo = SpellingMatchKind::kUndo;

// Lines with nothing left after normalisation are no match, not a match with empty text.
TEST(SpellingMatcherClassify, EmptyAndPunctuationOnlyLines) {
  expect_classifications({{"", kNone, ""}, {"...", kNone, ""}, {" ? ", kNone, ""}, {"\t \n", kNone, ""}});
}

TEST(SpellingMatcherClassify, EditingCommands) {
  expect_classifications({
      {"Done.", kStop, ""},
      {"That's it!", kStop, ""},
      {"I\xE2\x80\x99m done", kStop, ""},
      {"ENTER", kStop, ""},
      {"Scratch that", kUndo, ""},
      {"back space", kUndo, ""},
      {"Clear all", kClear, ""},
      {"start over.", kClear, ""},
  });
}

// The words after the modifier are resolved as usual and the result is then put in upper case,
// which leaves digits and punctuation as they are. If the rest has no match, neither has the line.
TEST(SpellingMatcherClassify, UpperCaseModifiers) {
  expect_classifications({
      {"capital", kNone, ""},
      {"Upper case", kNone, ""},
      {"capital b", kText, "B"},
      {"Capital Alpha", kText, "A"},
      {"upper case x-ray", kText, "X"},
      {"uppercase bravo", kText, "B"},
      {"upper b", kText, "B"},
      {"big zulu", kText, "Z"},
      {"capital one", kText, "1"},
      {"capital period", kText, "."},
      {"capital twenty one", kText, "21"},
      {"capital b as in boy", kText, "B"},
      {"capital nonsense", kNone, ""},
      {"capitals", kNone, ""},  // a modifier must be followed by a space
      {"B", kText, "b"},
  });
}

// Dictation homophones win over the literal word, so "to" gives 2. The é is two bytes in UTF-8 and
// does not pass as a single character.
TEST(SpellingMatcherClassify, LookupsAndSingleCharacters) {
  expect_classifications({
      {"to", kText, "2"},
      {"for", kText, "4"},
      {"and", kText, "n"},
      {"space", kText, " "},
      {"question mark", kText, "?"},
      {"Question mark?", kText, "?"},
      {"X-ray", kText, "x"},
      {"x ray", kText, "x"},
      {"niner", kText, "9"},
      {"back slash", kText, "\\"},
      {"quotation mark", kText, "\""},
      {"12345", kText, "12345"},
      {"-", kText, "-"},
      {"~", kText, "~"},
      {"\xC3\xA9", kNone, ""},
      {"hello world", kNone, ""},
  });
}

// The right side must be one word beginning with the letter on the left. That letter may itself be
// spoken, as "bee" is.
TEST(SpellingMatcherClassify, SpelledLetters) {
  expect_classifications({
      {"b as in boy", kText, "b"},
      {"bee as in boy", kText, "b"},
      {"b like bravo", kText, "b"},
      {"m is for mary", kText, "m"},
      {"t for tom", kText, "t"},
      {"B as in Boy.", kText, "b"},
      {"b as in apple", kNone, ""},
      {"b as in big boy", kNone, ""},
      {"hello as in help", kNone, ""},     // the left part is not a letter
      {"one as in oscar", kNone, ""},      // its value is a digit, not a letter
      {"as in apple", kNone, ""},          // no letter before the connector
  });
}

// "one hundred and five" is 1 * 100 + 5 = 105, with "and" adding nothing. A bare "hundred" or
// "thousand" counts as one of them, and nothing may follow "thousand".
TEST(SpellingMatcherClassify, SpokenNumbers) {
  expect_classifications({
      {"ten", kText, "10"},
      {"twenty-one", kText, "21"},
      {"Twenty one", kText, "21"},
      {"nineteen", kText, "19"},
      {"ninety", kText, "90"},
      {"one hundred and five", kText, "105"},
      {"a hundred", kText, "100"},
      {"hundred", kText, "100"},
      {"hundred five", kText, "105"},
      {"nine hundred ninety nine", kText, "999"},
      {"one thousand", kText, "1000"},
      {"a thousand", kText, "1000"},
      {"thousand", kText, "1000"},
      {"five hundred one thousand", kText, "1500"},
      {"two hundred one thousand", kText, "1200"},
      {"two thousand", kNone, ""},
      {"one thousand five", kNone, ""},
      {"thousand five", kNone, ""},
      {"five hundred thousand", kNone, ""},
      {"twenty twenty", kNone, ""},
      {"one two", kNone, ""},
      {"and", kText, "n"},  // a lookup key, not an empty number
      {"and and", kNone, ""},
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

TEST(SpellingMatcherClassify, ConcurrentClassificationAgrees) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      // Each thread builds its own matcher, so the test covers data shared between instances, not
      // one instance used by several threads.
      const SpellingMatcher matcher;
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(matcher.classify("capital b").text, "B");
        EXPECT_EQ(matcher.classify("twenty-one").text, "21");
      }
    });
  }
  // Joining is required: destroying a std::thread that is still joinable terminates the process.
  for (auto& t : threads) t.join();
}

}  // namespace
