/*
 * Checks of the basic string helpers and of the parsers that turn option strings into bool, float,
 * int32_t and size_t. Most tests walk a local table of inputs and expected results and go on after
 * a failed row, so one run shows all rows that fail. The parser tests also pin the exact error
 * text, which quotes the rejected input. No test depends on another or on any shared data.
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

// The output may be longer or shorter than the input: "aaa" doubles to six letters, while "abab"
// without its two "ab" is empty. In "xx" each x is replaced once, although the inserted "xyx"
// holds new ones.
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

// The second argument is a set of bytes, not a string to match: " \t" removes blanks and tabs in
// any mixture and order, so " \t \t" is used up completely.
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

// Empty pieces are kept at the start, middle and end, so joining the pieces with the same
// delimiter restores the text: "," splits into two empty strings.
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

// An empty prefix or suffix fits every text, even an empty one, and one that is longer than the
// text never fits.
TEST(StringUtils, PrefixAndSuffix) {
  EXPECT_TRUE(starts_with("encoder.ort", "enc"));
  EXPECT_TRUE(starts_with("abc", ""));
  EXPECT_FALSE(starts_with("ab", "abc"));
  EXPECT_FALSE(starts_with("xabc", "abc"));
  EXPECT_TRUE(ends_with("encoder.ort", ".ort"));
  EXPECT_TRUE(ends_with("", ""));
  EXPECT_FALSE(ends_with("rt", ".ort"));
  EXPECT_FALSE(ends_with("a.orx", ".ort"));
}

TEST(StringUtils, ToLowercaseTouchesOnlyAsciiLetters) {
  EXPECT_EQ(to_lowercase("VAD_Threshold-1"), "vad_threshold-1");
  // None of these bytes is an ASCII capital. Adding 32 to @ or [, the neighbours of A and Z, would
  // change them, so both bounds of the range are covered.
  EXPECT_EQ(to_lowercase("\xC3\x84@[`{"), "\xC3\x84@[`{");
}

TEST(StringUtils, NameToIndexLaterPositionWins) {
  const char* names[] = {"logits", "state", "logits"};
  const auto map = name_to_index(names, 3);
  // This stops the test on a wrong size, before at() could throw for a name that is missing.
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("logits"), 2u);
  EXPECT_EQ(map.at("state"), 1u);
  EXPECT_EQ(name_to_index(std::vector<std::string>{"a", "b"}).at("b"), 1u);
  // An empty list is allowed and gives an empty map.
  EXPECT_TRUE(name_to_index(std::vector<const char*>{}).empty());
}

// The joint is formed from the two inner ends only. "/models/" with "/encoder.ort" loses both
// inner slashes and gets one back. With an empty component the trailing slash goes, except for
// "/", which would otherwise turn into an empty path.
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
  // Letter case does not matter for the words, and the digits 1 and 0 stand for the same two
  // values.
  for (const auto& c : valid) EXPECT_EQ(bool_from_string(c.text), c.expected) << c.text;

  for (const char* text : {" true", "true ", "yes", "", "2", "on"}) {
    try {
      bool_from_string(text);
      // This is reached only when the parser did not throw. It records the failure and lets the
      // loop go on to the next text.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const std::runtime_error& e) {
      // The middle part is built as a std::string first, since two C strings cannot be joined with
      // a plus sign.
      EXPECT_EQ(std::string(e.what()), std::string("Invalid boolean string: '") + text + "'");
    }
  }
}

// Runs `parse` and returns the failure message, or "" when it did not throw.
template <typename Parse>
std::string failure_of(Parse parse) {
  // An exception of another type is not caught here and fails the calling test, so an expected
  // message also proves the type that was thrown.
  try {
    parse();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(OptionParsers, FloatFromStringReadsTheLongestPrefix) {
  EXPECT_FLOAT_EQ(float_from_string("0.5abc"), 0.5f);
  EXPECT_FLOAT_EQ(float_from_string("  -2.25"), -2.25f);
  EXPECT_FLOAT_EQ(float_from_string("1e3"), 1000.0f);
  EXPECT_EQ(failure_of([] { float_from_string("abc"); }), "Invalid float string: 'abc': stof");
  EXPECT_EQ(failure_of([] { float_from_string(""); }), "Invalid float string: '': stof");
  // The number is well formed but too large for a float; the message has the same form as for text
  // without a number.
  EXPECT_EQ(failure_of([] { float_from_string("1e99"); }), "Invalid float string: '1e99': stof");
}

TEST(OptionParsers, Int32FromString) {
  EXPECT_EQ(int32_from_string("12.7"), 12);
  EXPECT_EQ(int32_from_string("-2147483648"), INT32_MIN);
  EXPECT_EQ(int32_from_string("2147483647"), INT32_MAX);
  EXPECT_EQ(int32_from_string(" 42x"), 42);
  // One above INT32_MAX. The value must be refused, not wrapped to a negative number.
  EXPECT_EQ(failure_of([] { int32_from_string("2147483648"); }),
            "Invalid int32_t string: '2147483648': stoi");
  EXPECT_EQ(failure_of([] { int32_from_string("x1"); }), "Invalid int32_t string: 'x1': stoi");
}

TEST(OptionParsers, SizeTFromString) {
  EXPECT_EQ(size_t_from_string("8192"), 8192u);
  // The sign is applied in unsigned arithmetic, so the result equals that of 18446744073709551615
  // in the next check. Both rely on a size_t of 64 bits.
  EXPECT_EQ(size_t_from_string("-1"), std::numeric_limits<size_t>::max());
  EXPECT_EQ(size_t_from_string("18446744073709551615"), std::numeric_limits<size_t>::max());
  EXPECT_EQ(failure_of([] { size_t_from_string("18446744073709551616"); }),
            "Invalid size_t string: '18446744073709551616': stoul");
  EXPECT_EQ(failure_of([] { size_t_from_string("many"); }), "Invalid size_t string: 'many': stoul");
}

}  // namespace
