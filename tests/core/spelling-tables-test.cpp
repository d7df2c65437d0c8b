// The spelling vocabulary: sizes, contents and the invariants the matcher
// relies on (normalised keys, no phrase in two roles).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/spelling-matcher.h"
#include "core/spelling-tables.h"

namespace sfd = spelling_fusion_data;

namespace {

// The table under test maps a phrase to its character; these rows run the other way, from a
// character to its phrases, so a wrongly placed homonym is easy to spot.
struct Expected {
  const char* value;
  std::vector<const char*> spoken;
};

// Every value with all its spoken forms, exactly as shipped.
const std::vector<Expected>& expected_lookup() {
  // Built on the first call and kept, so the returned reference stays valid for callers.
  static const std::vector<Expected> rows = {
      {"a", {"a", "ay", "hey", "aye", "alpha", "alfa"}},
      {"b", {"b", "bee", "bravo"}},
      {"c", {"c", "see", "sea", "charlie"}},
      {"d", {"d", "dee", "delta"}},
      {"e", {"e", "echo"}},
      {"f", {"f", "ef", "eff", "foxtrot", "fox trot"}},
      {"g", {"g", "gee", "golf"}},
      {"h", {"h", "aitch", "hotel"}},
      {"i", {"i", "eye", "india"}},
      {"j", {"j", "jay", "juliet", "juliett"}},
      {"k", {"k", "kay", "okay", "ok", "kilo"}},
      {"l", {"l", "el", "ell", "lima"}},
      {"m", {"m", "em", "mike"}},
      {"n", {"n", "en", "and", "november"}},
      {"o", {"o", "oh", "oscar"}},
      {"p", {"p", "pee", "papa"}},
      {"q", {"q", "queue", "cue", "quebec"}},
      {"r", {"r", "are", "ar", "ah", "uh-huh", "aww", "awe", "romeo"}},
      {"s", {"s", "es", "ess", "sierra"}},
      {"t", {"t", "tee", "tango"}},
      {"u", {"u", "you", "uniform"}},
      {"v", {"v", "vee", "victor"}},
      {"w", {"w", "double u", "double you", "whiskey", "whisky"}},
      {"x", {"x", "ex", "x-ray", "xray", "x ray"}},
      {"y", {"y", "why", "wye", "yankee"}},
      {"z", {"z", "zee", "zed", "zet", "zulu"}},
      {"0", {"zero", "0"}},
      {"1", {"one", "won", "1"}},
      {"2", {"two", "to", "too", "2"}},
      {"3", {"three", "3"}},
      {"4", {"four", "for", "4"}},
      {"5", {"five", "5"}},
      {"6", {"six", "6"}},
      {"7", {"seven", "7"}},
      {"8", {"eight", "ate", "8"}},
      {"9", {"nine", "niner", "9"}},
      {".", {"period", "dot", "full stop", "point"}},
      {",", {"comma"}},
      {":", {"colon"}},
      {";", {"semicolon", "semi colon"}},
      {"!", {"exclamation mark", "exclamation point", "exclamation", "bang"}},
      {"?", {"question mark"}},
      {"(", {"open parenthesis", "left parenthesis", "open paren", "left paren"}},
      {")", {"close parenthesis", "right parenthesis", "close paren", "right paren"}},
      {"[", {"open bracket", "left bracket"}},
      {"]", {"close bracket", "right bracket"}},
      {"{", {"open brace", "left brace", "open curly", "left curly"}},
      {"}", {"close brace", "right brace", "close curly", "right curly"}},
      {"@", {"at sign", "at", "at symbol"}},
      {"#", {"hash", "hashtag", "pound sign", "number sign", "pound"}},
      {"$", {"dollar sign", "dollar"}},
      {"%", {"percent", "percent sign", "per cent"}},
      {"^", {"caret", "carrot", "hat"}},
      {"&", {"ampersand", "and sign"}},
      {"*", {"asterisk", "star"}},
      {"-", {"hyphen", "dash", "minus"}},
      {"_", {"underscore", "under score"}},
      {"+", {"plus", "plus sign"}},
      {"=", {"equals", "equal sign", "equals sign"}},
      {"\x7c", {"pipe", "vertical bar"}},
      {"\x5c", {"backslash", "back slash"}},
      {"/", {"forward slash", "slash"}},
      {"~", {"tilde"}},
      {"\x60", {"grave", "backtick", "back tick"}},
      {"\x27", {"apostrophe", "single quote"}},
      {"\x22", {"quote", "double quote", "quotation mark"}},
      {"\x20", {"space"}},
  };
  return rows;
}

// An ordered copy can be compared with a std::set literal, and a failure then prints both sides in
// sorted order.
std::set<std::string> as_set(const std::unordered_set<std::string>& s) { return {s.begin(), s.end()}; }

}  // namespace

// Exactness takes three checks together: the listed phrases are distinct, each is found with its
// value, and the table is as large as the list. A phrase added to the table alone fails on the
// final size, so new vocabulary needs a row above and new counts below.
TEST(SpellingTables, LookupTableHoldsExactlyTheShippedPairs) {
  const auto& table = sfd::lookup_table();
  size_t pairs = 0, letters = 0, digits = 0, punctuation = 0;
  std::set<std::string> seen;
  for (const auto& row : expected_lookup()) {
    for (const char* spoken : row.spoken) {
      ++pairs;
      // A phrase listed twice would be counted twice, and the total could then match a table that
      // holds an extra key.
      EXPECT_TRUE(seen.insert(spoken).second) << "duplicate spoken form " << spoken;
      auto it = table.find(spoken);
      // Fatal because the next line dereferences the iterator, which must not be done at end().
      ASSERT_NE(it, table.end()) << spoken;
      EXPECT_EQ(it->second, row.value) << spoken;
      // The first byte is enough to sort the pair into a group, as the values are single
      // characters.
      const char v = row.value[0];
      if (v >= 'a' && v <= 'z') ++letters;
      else if (v >= '0' && v <= '9') ++digits;
      else ++punctuation;
    }
  }
  // The three groups add up to the total: 102 + 26 + 79 = 207.
  EXPECT_EQ(pairs, 207u);
  EXPECT_EQ(letters, 102u);
  EXPECT_EQ(digits, 26u);
  EXPECT_EQ(punctuation, 79u);
  EXPECT_EQ(table.size(), 207u);
}

// Lines are normalised before they are matched, so a key that normalising would change could not
// be found: "that's it" has to be stored as "thats it". The check is that normalising a key gives
// the same key back. One-character values let the class of a value be read from its first byte.
TEST(SpellingTables, EveryValueIsOneCharacterAndEveryKeyIsNormalised) {
  for (const auto& [key, value] : sfd::lookup_table()) {
    EXPECT_EQ(value.size(), 1u) << key;
    EXPECT_EQ(spelling_normalize(key), key);
  }
  // The loop takes addresses, so these functions have to return references to lasting sets and not
  // copies.
  for (const auto* set : {&sfd::upper_modifiers(), &sfd::undo_words(), &sfd::clear_words(), &sfd::stop_words(),
                          &sfd::default_weak_homonyms()}) {
    for (const auto& key : *set) EXPECT_EQ(spelling_normalize(key), key);
  }
  for (const auto& [key, value] : sfd::spell_class_to_char()) EXPECT_EQ(spelling_normalize(key), key);
}

// Whole sets are compared, so a missing phrase and an added one both fail.
TEST(SpellingTables, WordSetsHoldTheirPhrasesNormalised) {
  using S = std::set<std::string>;
  EXPECT_EQ(as_set(sfd::upper_modifiers()),
            (S{"upper case", "uppercase", "upper", "capital", "cap", "big", "shift"}));
  EXPECT_EQ(as_set(sfd::undo_words()),
            (S{"undo", "delete", "backspace", "back space", "erase", "scratch that", "remove"}));
  EXPECT_EQ(as_set(sfd::clear_words()), (S{"clear", "clear all", "reset", "start over"}));
  EXPECT_EQ(as_set(sfd::stop_words()), (S{"stop", "end", "finish", "finished", "done", "complete", "thats it",
                                          "submit", "confirm", "im done", "all done", "go", "enter"}));
  EXPECT_EQ(as_set(sfd::default_weak_homonyms()), (S{"okay", "ok", "you"}));
}

// With no phrase in two roles, the order in which a matcher tries commands and lookups cannot
// change what a phrase means.
TEST(SpellingTables, CommandPhrasesAreNeitherLookupKeysNorInTwoRoles) {
  const auto& table = sfd::lookup_table();
  const std::vector<const std::unordered_set<std::string>*> roles = {&sfd::undo_words(), &sfd::clear_words(),
                                                                     &sfd::stop_words()};
  for (size_t i = 0; i < roles.size(); ++i) {
    for (const auto& phrase : *roles[i]) {
      EXPECT_EQ(table.count(phrase), 0u) << phrase;
      // Starting at i + 1 compares each pair of roles once: undo with clear, undo with stop, clear
      // with stop.
      for (size_t j = i + 1; j < roles.size(); ++j) EXPECT_EQ(roles[j]->count(phrase), 0u) << phrase;
    }
  }
  // A modifier that was also a key would be ambiguous when spoken alone; "capital" by itself is
  // expected to give nothing.
  for (const auto& phrase : sfd::upper_modifiers()) EXPECT_EQ(table.count(phrase), 0u) << phrase;
}

// at() throws for a missing key, so dropping one of these phrases from the table fails the test
// instead of inserting an empty entry.
TEST(SpellingTables, WeakHomonymsAreLookupKeys) {
  EXPECT_EQ(sfd::lookup_table().at("okay"), "k");
  EXPECT_EQ(sfd::lookup_table().at("ok"), "k");
  EXPECT_EQ(sfd::lookup_table().at("you"), "u");
}

// Longer phrases must come first because some start with shorter ones: "upper case" with "upper",
// "capital" with "cap". Taking "upper" first in "upper case b" would leave "case b" to resolve.
TEST(SpellingTables, ModifiersByLengthAreLongestFirst) {
  const auto& list = sfd::upper_modifiers_by_length();
  // Must be fatal, as the lines below index up to 6.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0], "upper case");
  EXPECT_EQ(list[1], "uppercase");
  EXPECT_EQ(list[2], "capital");
  // "upper" and "shift" both have five letters and "cap" and "big" three; their order within a
  // length is left open, so each pair is compared as a set.
  EXPECT_EQ((std::set<std::string>{list[3], list[4]}), (std::set<std::string>{"upper", "shift"}));
  EXPECT_EQ((std::set<std::string>{list[5], list[6]}), (std::set<std::string>{"cap", "big"}));
}

// The map holds the ten digit words and no letters, which suits class lists where a letter's name
// is already the character to type.
TEST(SpellingTables, ClassDigitsAndDefaultMeta) {
  const auto& digits = sfd::spell_class_to_char();
  const char* names[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
  ASSERT_EQ(digits.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(digits.at(names[i]), std::string(1, static_cast<char>('0' + i)));

  const sfd::SpellingMeta meta = sfd::default_meta();
  EXPECT_EQ(meta.sample_rate, 16000);
  EXPECT_EQ(meta.clip_seconds, 1.0f);
  EXPECT_STREQ(meta.input_name, "waveform");
  EXPECT_STREQ(meta.output_name, "logits");
  ASSERT_EQ(meta.classes.size(), 36u);
  for (int i = 0; i < 26; ++i) EXPECT_EQ(meta.classes[i], std::string(1, static_cast<char>('a' + i)));
  // Digits follow the letters, so class index 26 + 7 = 33 is "seven". Models that use the default
  // list depend on this order, because a logit's index selects the name.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(meta.classes[26 + i], names[i]);
  // meta is an object of its own, yet its classes has the same address as that of a fresh
  // default_meta(), so the member refers to one list and copying a meta does not copy the names.
  EXPECT_EQ(&meta.classes, &sfd::default_meta().classes);  // one shared list
}
