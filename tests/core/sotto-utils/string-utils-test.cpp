/*
 * Table-driven checks of the string helpers and the option parsers in string-utils.h. A typical
 * test lists inputs beside their expected results, runs each row through one helper and prints the
 * input when a row fails, so a new edge case is usually one more row. The tests share no state and
 * can run in any order. Parser errors are compared by their full message, either in a local try
 * block or through failure_of, so changing the wording of a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sotto-utils/string-utils.h"

namespace {

struct ReplaceCase {
  const char* text;
  const char* pattern;
  const char* replacement;
  const char* expected;
};

// The scan has to continue behind the inserted text. In the row "xx", "x" to "xyx", the
// replacement contains the pattern, so a search that restarted inside it would never finish; going
// on behind it gives "xyx" twice.
TEST(StringUtils, ReplaceAllNeverRevisitsInsertedText) {
  const ReplaceCase cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"hello", "x", "y", "hello"},
      {"a--b--c", "--", "-", "a-b-c"},
      {"abab", "ab", "", ""},
      {"", "a", "b", ""},
      {"text", "", "x", "text"},  // empty pattern: unchanged, no endless loop
      {"xx", "x", "xyx", "xyxxyx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_all(c.text, c.pattern, c.replacement), c.expected) << c.text << " / " << c.pattern;
  }
}

// Only the two ends are cut: "  a b \t" keeps its inner blank. A text made up wholly of set bytes
// becomes empty, and an empty set removes nothing.
TEST(StringUtils, TrimDropsBytesOfTheSetAtBothEnds) {
  const struct {
    const char* text;
    const char* chars;
    const char* expected;
  } cases[] = {
      {"  a b \t", " \t", "a b"}, {" \t \t", " \t", ""}, {"", " ", ""},
      {"abc", "", "abc"},         {"xxaxx", "x", "a"},   {"a", " ", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.text, c.chars), c.expected) << '"' << c.text << '"';
}

// Trimming goes by whole UTF-8 characters, not by bytes. U+00A0 is C2 A0, yet a lone A0 in front
// or a lone C2 at the end must stay, which a byte set as used by trim could not guarantee.
TEST(StringUtils, TrimBlanksKnowsUnicodeSpacesAndLineBreaks) {
  // One row writes "\xE2\x80" "Ax" as two literals because a hex escape swallows every hex digit
  // after it; joined, the A would become part of the escape.
  const struct {
    std::string text;
    // Trimming stops at the first line break: " \n x" loses its leading blank but keeps "\n x".
    const char* spaces;           // trim_blanks(text, Blanks::kSpaces)
    const char* spaces_and_lines;  // trim_blanks(text, Blanks::kSpacesAndLines)
  } cases[] = {
      {" \t a b \t ", "a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "x"},                            // U+00A0, U+3000
      {"\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F", "x", "x"},  // U+1680, U+2000, U+200A, U+202F, U+205F
      {"\n x \r\n", "\n x \r\n", "x"},
      {"\x0B\x0C x \xC2\x85\xE2\x80\xA8\xE2\x80\xA9", "\x0B\x0C x \xC2\x85\xE2\x80\xA8\xE2\x80\xA9", "x"},
      {" \n x", "\n x", "x"},
      {"\xE2\x80\x8B x \xE2\x80\x8B", "\xE2\x80\x8B x \xE2\x80\x8B", "\xE2\x80\x8B x \xE2\x80\x8B"},  // U+200B is no space
      {"\xA0x\xC2", "\xA0x\xC2", "\xA0x\xC2"},      // halves of U+00A0 are kept
      {"\xE2\x80" "Ax", "\xE2\x80" "Ax", "\xE2\x80" "Ax"},  // not a character: kept
      {"caf\xC3\xA9 ", "caf\xC3\xA9", "caf\xC3\xA9"},
      {" \xE3\x80\x80\t", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_blanks(c.text, Blanks::kSpaces), c.spaces) << '"' << c.text << '"';
    EXPECT_EQ(trim_blanks(c.text, Blanks::kSpacesAndLines), c.spaces_and_lines) << '"' << c.text << '"';
  }
  // A view into the text itself.
  const std::string text = "  ab ";
  // The result must point into the caller's buffer, here just behind the two leading blanks, so
  // the text has to outlive what trim_blanks returns. A returned copy would have another address.
  EXPECT_EQ(trim_blanks(text, Blanks::kSpaces).data(), text.data() + 2);
}

// Replacement is per byte, not per broken sequence: the cut "\xE2\x82" yields two U+FFFD and the
// encoded surrogate "\xED\xA0\x80" three. As U+FFFD takes three bytes, the text can grow.
TEST(StringUtils, ReplaceInvalidUtf8MarksEachBadByte) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  const struct {
    // The row with an embedded NUL passes its length, 4, because building a string from a plain
    // literal would stop at the NUL and lose the bad byte behind it.
    std::string text;
    std::string expected;
  } cases[] = {
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"},
      {"", ""},
      {"bad \xFF byte", "bad " + bad + " byte"},
      {"cut \xE2\x82", "cut " + bad + bad},
      {"overlong \xC0\xAF", "overlong " + bad + bad},
      {"\xE0\x80\x80", bad + bad + bad},
      {"surrogate \xED\xA0\x80", "surrogate " + bad + bad + bad},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},  // U+D7FF, the last before the surrogates
      {"too big \xF4\x90\x80\x80", "too big " + bad + bad + bad + bad},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {std::string("a\0b\x80", 4), std::string("a\0b", 3) + bad},
  };
  for (const auto& c : cases) {
    // The helper edits its argument in place, so it works on a copy and the table row stays
    // available for the comparisons.
    std::string text = c.text;
    // The return value must say whether the text changed; for a valid row, expected equals text
    // and the call has to return false.
    EXPECT_EQ(replace_invalid_utf8(text), c.expected != c.text) << '"' << c.text << '"';
    EXPECT_EQ(text, c.expected) << '"' << c.text << '"';
  }
}

// There is one more piece than there are delimiters found: "a,b," has two commas and gives three
// pieces, the last one empty. By the same rule an empty text gives one empty piece, not an empty
// list.
TEST(StringUtils, SplitKeepsEmptyPieces) {
  const struct {
    const char* text;
    const char* delimiter;
    std::vector<std::string> expected;
  } cases[] = {
      {"a,b,", ",", {"a", "b", ""}},  {"", ",", {""}},      {"abc", ",", {"abc"}}, {",", ",", {"", ""}},
      {"a::b:c", "::", {"a", "b:c"}},                        // a two-byte delimiter matches only whole
      {"a:b", "::", {"a:b"}},         {"a,b", "", {"a,b"}},  // empty delimiter: no endless loop
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, c.delimiter), c.expected) << '"' << c.text << '"';
}

TEST(StringUtils, PrefixAndSuffix) {
  EXPECT_TRUE(starts_with("encoder.ort", "enc"));
  EXPECT_TRUE(starts_with("abc", ""));
  EXPECT_FALSE(starts_with("ab", "abc"));
  EXPECT_FALSE(starts_with("xabc", "abc"));
  EXPECT_TRUE(ends_with("encoder.ort", ".ort"));
  EXPECT_TRUE(ends_with("", ""));
  // The suffix is longer than the text. An offset computed as 2 - 4 in size_t would wrap around,
  // so the lengths have to be compared first.
  EXPECT_FALSE(ends_with("rt", ".ort"));
  EXPECT_FALSE(ends_with("a.orx", ".ort"));
}

TEST(StringUtils, ToLowercaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(to_lowercase("VAD_Threshold-1"), "vad_threshold-1");
  // The characters @ and [ enclose A to Z in ASCII, and ` and { enclose a to z, so an off-by-one
  // range check shows here. The first two bytes are a non-ASCII capital letter in UTF-8 and must
  // stay as they are.
  EXPECT_EQ(to_lowercase("\xC3\x84@[`{"), "\xC3\x84@[`{");
}

// "logits" stands at 0 and 2, so the map has two entries for three names and the later position,
// 2, replaces the earlier.
TEST(StringUtils, NameToIndexLaterPositionWins) {
  const char* names[] = {"logits", "state", "logits"};
  const auto map = name_to_index(names, 3);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("logits"), 2u);
  EXPECT_EQ(map.at("state"), 1u);
  EXPECT_EQ(name_to_index(std::vector<std::string>{"a", "b"}).at("b"), 1u);
  EXPECT_TRUE(name_to_index(std::vector<const char*>{}).empty());
}

// At most one slash is dropped from the end of the base and one from the start of the component,
// then one is put between them: "models//" becomes "models/" and then "models//a". No separator is
// added when either side is empty.
TEST(StringUtils, AppendPathComponent) {
  const struct {
    const char* base;
    const char* component;
    const char* expected;
  } cases[] = {
      {"/models", "encoder.ort", "/models/encoder.ort"},
      {"/models/", "/encoder.ort", "/models/encoder.ort"},
      {"", "encoder.ort", "encoder.ort"},
      {"/models/", "", "/models"},
      {"models//", "a", "models//a"},  // only one separator dropped per side
      {"m", "//a", "m//a"},
      {"C:\\models\\", "a", "C:\\models\\/a"},  // a backslash is an ordinary byte
      {"", "", ""},
      {"/", "", "/"},  // the root folder stays the root
      {"/", "a", "/a"},
      {"/", "/a", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(append_path_component(c.base, c.component), c.expected) << c.base << " + " << c.component;
  }
}

TEST(OptionParsers, BoolFromString) {
  const struct {
    const char* text;
    bool expected;
  } valid[] = {{"1", true},  {"true", true},   {"TRUE", true},  {"tRuE", true},
               {"0", false}, {"false", false}, {"False", false}};
  for (const auto& c : valid) EXPECT_EQ(bool_from_string(c.text), c.expected) << c.text;

  // The whole text has to match, without any trimming, so a blank on either side is already an
  // error.
  for (const char* text : {" true", "true ", "yes", "", "2", "on"}) {
    try {
      bool_from_string(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid boolean string: '") + text + "'");
    }
  }
}

// Runs `parse` and returns the failure message, or "" when it did not throw.
template <typename Parse>
std::string failure_of(Parse parse) {
  // Only std::runtime_error is caught. The exceptions of std::stof and its relatives derive from
  // std::logic_error, so a parser that let one through would fail the test instead of returning a
  // message.
  try {
    parse();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Leading blanks are skipped and reading stops at the first character that does not fit: "0.5abc"
// gives 0.5. An error arises only when nothing can be read or the value does not fit, as with 1e99
// against a float maximum of about 3.4e38.
TEST(OptionParsers, FloatFromStringReadsTheLongestPrefix) {
  EXPECT_FLOAT_EQ(float_from_string("0.5abc"), 0.5f);
  EXPECT_FLOAT_EQ(float_from_string("  -2.25"), -2.25f);
  EXPECT_FLOAT_EQ(float_from_string("1e3"), 1000.0f);
  EXPECT_EQ(failure_of([] { float_from_string("abc"); }), "Invalid float string: 'abc': stof");
  EXPECT_EQ(failure_of([] { float_from_string(""); }), "Invalid float string: '': stof");
  EXPECT_EQ(failure_of([] { float_from_string("1e99"); }), "Invalid float string: '1e99': stof");
}

TEST(OptionParsers, Int32FromString) {
  // Reading stops at the dot, so the fraction is cut off, not rounded.
  EXPECT_EQ(int32_from_string("12.7"), 12);
  EXPECT_EQ(int32_from_string("-2147483648"), INT32_MIN);
  EXPECT_EQ(int32_from_string("2147483647"), INT32_MAX);
  EXPECT_EQ(int32_from_string(" 42x"), 42);
  EXPECT_EQ(failure_of([] { int32_from_string("2147483648"); }),
            "Invalid int32_t string: '2147483648': stoi");
  EXPECT_EQ(failure_of([] { int32_from_string("x1"); }), "Invalid int32_t string: 'x1': stoi");
}

TEST(OptionParsers, SizeTFromString) {
  EXPECT_EQ(size_t_from_string("8192"), 8192u);
  // A minus sign is accepted and the value wraps as unsigned, so -1 becomes the largest size_t.
  EXPECT_EQ(size_t_from_string("-1"), std::numeric_limits<size_t>::max());
  EXPECT_EQ(size_t_from_string("18446744073709551615"), std::numeric_limits<size_t>::max());
  // This is 2 to the power of 64, one more than a 64-bit size_t can hold.
  EXPECT_EQ(failure_of([] { size_t_from_string("18446744073709551616"); }),
            "Invalid size_t string: '18446744073709551616': stoul");
  EXPECT_EQ(failure_of([] { size_t_from_string("many"); }), "Invalid size_t string: 'many': stoul");
}

}  // namespace
