/*
 * Holds the vocabulary of spelling mode: spoken words and the characters they stand for, the
 * editing words, the capital modifiers and the classifier's default settings. spelling_normalize
 * is the common ground, since the phrase tables are built with keys passed through it and the
 * matcher passes the dictated line through it before looking anything up. A change to its rules
 * therefore alters the stored keys and the lookups together. The tables are function-local
 * statics, built on first use, initialised once even under concurrent calls, and handed out by
 * const reference.
 */
#include "core/spelling-tables.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

bool is_space_byte(unsigned char c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

// Folds ASCII capitals only; bytes of multi-byte characters pass through unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Folds case, drops some punctuation and reduces whitespace runs to single spaces without leading
// or trailing ones. "  Scratch  that. " becomes "scratch that". Text made only of dropped
// characters comes out empty, which classify reports as kNone. Hyphens are kept, which is why
// "x-ray" and "x ray" need separate table entries.
std::string spelling_normalize(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Curly single and double quotes are three-byte UTF-8 sequences starting E2 80. They are
    // dropped like their straight forms, so an apostrophe of either kind gives the same key. The
    // bound on i + 2 guards the two bytes read ahead.
    if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const unsigned char third = static_cast<unsigned char>(text[i + 2]);
      if (third == 0x98 || third == 0x99 || third == 0x9C || third == 0x9D) {
        // Skips two bytes; the loop's own increment takes the third.
        i += 2;
        continue;
      }
    }
    if (is_space_byte(c)) {
      // A space is only remembered here and written before the next kept character. Leading
      // whitespace is ignored because out is still empty, and trailing whitespace is not written
      // because no character follows.
      if (!out.empty()) pending_space = true;
      continue;
    }
    // Dropped without leaving a gap: "that's" becomes "thats" and "a.b" becomes "ab", while "a ,
    // b" keeps one space.
    if (c == '!' || c == '"' || c == '\'' || c == ',' || c == '.' || c == '?') continue;
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    out.push_back(fold(static_cast<char>(c)));
  }
  return out;
}

namespace spelling_fusion_data {
namespace {

using Pair = std::pair<const char*, const char*>;
using StringMap = std::unordered_map<std::string, std::string>;
using StringSet = std::unordered_set<std::string>;

// Stores every pair under its normalised key; a later pair with the same key
// replaces the earlier value; keys that normalise to nothing are skipped.
void add_lookup_pairs(StringMap& map, const Pair* begin, const Pair* end) {
  for (const Pair* pair = begin; pair != end; ++pair) {
    std::string key = spelling_normalize(pair->first);
    // An empty key could not be matched, as classify returns before the lookup when the line
    // normalises to nothing.
    if (key.empty()) continue;
    map[std::move(key)] = pair->second;
  }
}

StringMap build_lookup(std::initializer_list<Pair> pairs) {
  StringMap map;
  map.reserve(pairs.size());
  add_lookup_pairs(map, pairs.begin(), pairs.end());
  return map;
}

// Normalising the phrases lets the lists be written naturally: "that's it" is stored as "thats
// it", the form in which a dictated line arrives.
StringSet build_set(std::initializer_list<const char*> phrases) {
  StringSet set;
  set.reserve(phrases.size());
  for (const char* phrase : phrases) {
    std::string key = spelling_normalize(phrase);
    if (!key.empty()) set.insert(std::move(key));
  }
  return set;
}

// clang-format off
// Letters: the letter, its sound-alikes, then the phonetic alphabet.
constexpr Pair kLetterWords[] = {
    {"a", "a"}, {"ay", "a"}, {"hey", "a"}, {"aye", "a"}, {"alpha", "a"}, {"alfa", "a"},
    {"b", "b"}, {"bee", "b"}, {"bravo", "b"},
    {"c", "c"}, {"see", "c"}, {"sea", "c"}, {"charlie", "c"},
    {"d", "d"}, {"dee", "d"}, {"delta", "d"},
    {"e", "e"}, {"echo", "e"},
    {"f", "f"}, {"ef", "f"}, {"eff", "f"}, {"foxtrot", "f"}, {"fox trot", "f"},
    {"g", "g"}, {"gee", "g"}, {"golf", "g"},
    {"h", "h"}, {"aitch", "h"}, {"hotel", "h"},
    {"i", "i"}, {"eye", "i"}, {"india", "i"},
    {"j", "j"}, {"jay", "j"}, {"juliet", "j"}, {"juliett", "j"},
    {"k", "k"}, {"kay", "k"}, {"okay", "k"}, {"ok", "k"}, {"kilo", "k"},
    {"l", "l"}, {"el", "l"}, {"ell", "l"}, {"lima", "l"},
    {"m", "m"}, {"em", "m"}, {"mike", "m"},
    {"n", "n"}, {"en", "n"}, {"and", "n"}, {"november", "n"},
    {"o", "o"}, {"oh", "o"}, {"oscar", "o"},
    {"p", "p"}, {"pee", "p"}, {"papa", "p"},
    {"q", "q"}, {"queue", "q"}, {"cue", "q"}, {"quebec", "q"},
    {"r", "r"}, {"are", "r"}, {"ar", "r"}, {"ah", "r"}, {"uh-huh", "r"}, {"aww", "r"}, {"awe", "r"},
    {"romeo", "r"},
    {"s", "s"}, {"es", "s"}, {"ess", "s"}, {"sierra", "s"},
    {"t", "t"}, {"tee", "t"}, {"tango", "t"},
    {"u", "u"}, {"you", "u"}, {"uniform", "u"},
    {"v", "v"}, {"vee", "v"}, {"victor", "v"},
    {"w", "w"}, {"double u", "w"}, {"double you", "w"}, {"whiskey", "w"}, {"whisky", "w"},
    {"x", "x"}, {"ex", "x"}, {"x-ray", "x"}, {"xray", "x"}, {"x ray", "x"},
    {"y", "y"}, {"why", "y"}, {"wye", "y"}, {"yankee", "y"},
    {"z", "z"}, {"zee", "z"}, {"zed", "z"}, {"zet", "z"}, {"zulu", "z"},
};

// Digits.
constexpr Pair kDigitWords[] = {
    {"zero", "0"}, {"0", "0"},
    {"one", "1"}, {"won", "1"}, {"1", "1"},
    {"two", "2"}, {"to", "2"}, {"too", "2"}, {"2", "2"},
    {"three", "3"}, {"3", "3"},
    {"four", "4"}, {"for", "4"}, {"4", "4"},
    {"five", "5"}, {"5", "5"},
    {"six", "6"}, {"6", "6"},
    {"seven", "7"}, {"7", "7"},
    {"eight", "8"}, {"ate", "8"}, {"8", "8"},
    {"nine", "9"}, {"niner", "9"}, {"9", "9"},
};

// Punctuation and space.
constexpr Pair kSymbolWords[] = {
    {"period", "."}, {"dot", "."}, {"full stop", "."}, {"point", "."},
    {"comma", ","},
    {"colon", ":"},
    {"semicolon", ";"}, {"semi colon", ";"},
    {"exclamation mark", "!"}, {"exclamation point", "!"}, {"exclamation", "!"}, {"bang", "!"},
    {"question mark", "?"},
    {"open parenthesis", "("}, {"left parenthesis", "("}, {"open paren", "("}, {"left paren", "("},
    {"close parenthesis", ")"}, {"right parenthesis", ")"}, {"close paren", ")"}, {"right paren", ")"},
    {"open bracket", "["}, {"left bracket", "["},
    {"close bracket", "]"}, {"right bracket", "]"},
    {"open brace", "{"}, {"left brace", "{"}, {"open curly", "{"}, {"left curly", "{"},
    {"close brace", "}"}, {"right brace", "}"}, {"close curly", "}"}, {"right curly", "}"},
    {"at sign", "@"}, {"at", "@"}, {"at symbol", "@"},
    {"hash", "#"}, {"hashtag", "#"}, {"pound sign", "#"}, {"number sign", "#"}, {"pound", "#"},
    {"dollar sign", "$"}, {"dollar", "$"},
    {"percent", "%"}, {"percent sign", "%"}, {"per cent", "%"},
    {"caret", "^"}, {"carrot", "^"}, {"hat", "^"},
    {"ampersand", "&"}, {"and sign", "&"},
    {"asterisk", "*"}, {"star", "*"},
    {"hyphen", "-"}, {"dash", "-"}, {"minus", "-"},
    {"underscore", "_"}, {"under score", "_"},
    {"plus", "+"}, {"plus sign", "+"},
    {"equals", "="}, {"equal sign", "="}, {"equals sign", "="},
    {"pipe", "|"}, {"vertical bar", "|"},
    {"backslash", "\\"}, {"back slash", "\\"},
    {"forward slash", "/"}, {"slash", "/"},
    {"tilde", "~"},
    {"grave", "`"}, {"backtick", "`"}, {"back tick", "`"},
    {"apostrophe", "'"}, {"single quote", "'"},
    {"quote", "\""}, {"double quote", "\""}, {"quotation mark", "\""},
    {"space", " "},
};
// clang-format on

// Spoken words to the characters they spell, as build_lookup stores them: the
// letters, then the digits, then punctuation and space.
StringMap make_lookup_table() {
  StringMap map;
  // Reserving for the three lists together avoids rehashing while the map fills.
  map.reserve(std::size(kLetterWords) + std::size(kDigitWords) + std::size(kSymbolWords));
  // On a shared key the later list would win, so moving these calls or adding a word to two lists
  // can change what it spells.
  add_lookup_pairs(map, std::begin(kLetterWords), std::end(kLetterWords));
  add_lookup_pairs(map, std::begin(kDigitWords), std::end(kDigitWords));
  add_lookup_pairs(map, std::begin(kSymbolWords), std::end(kSymbolWords));
  return map;
}

}  // namespace

const std::unordered_map<std::string, std::string>& lookup_table() {
  // The table lives until the program ends, so SpellingMatcher can keep a reference to it instead
  // of a copy.
  static const StringMap table = make_lookup_table();
  return table;
}

const std::unordered_set<std::string>& upper_modifiers() {
  // Two spellings such as "upper case" and "uppercase" are both listed because normalising does
  // not join words.
  static const StringSet set =
      build_set({"upper case", "uppercase", "upper", "capital", "cap", "big", "shift"});
  return set;
}

const std::vector<std::string>& upper_modifiers_by_length() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> phrases(upper_modifiers().begin(), upper_modifiers().end());
    // Descending length lets classify try "upper case" before "upper", which is a prefix of it.
    // The order among equal lengths is unspecified but harmless: two different phrases of one
    // length cannot both start the same line.
    std::sort(phrases.begin(), phrases.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return phrases;
  }();
  return list;
}

const std::unordered_set<std::string>& undo_words() {
  // Matched against the whole line, so "delete" is an undo but "delete a" is not.
  static const StringSet set =
      build_set({"undo", "delete", "backspace", "back space", "erase", "scratch that", "remove"});
  return set;
}

const std::unordered_set<std::string>& clear_words() {
  // classify tests these after the stop words and before the undo words, so a phrase put in two of
  // the sets takes the meaning tested first.
  static const StringSet set = build_set({"clear", "clear all", "reset", "start over"});
  return set;
}

const std::unordered_set<std::string>& stop_words() {
  // These sets are consulted before the lookup table, so a word added here stops being available
  // as a spelling. "stop" ends the input, while "full stop" is a different key and still gives a
  // period.
  static const StringSet set =
      build_set({"stop", "end", "finish", "finished", "done", "complete", "that's it", "submit", "confirm",
                 "i'm done", "all done", "go", "enter"});
  return set;
}

const std::unordered_set<std::string>& default_weak_homonyms() {
  // The lookup table reads these as "k", "k" and "u". For them fuse_default takes the classifier's
  // character from 0.3 confidence instead of 0.5: at 0.35, a line "okay" gives way to the
  // classifier, but "see" stays "c". The entries are normalised because fuse_default looks up the
  // normalised line.
  static const StringSet set = build_set({"okay", "ok", "you"});
  return set;
}

const std::unordered_map<std::string, std::string>& spell_class_to_char() {
  // predict looks up the label exactly as the model lists it, so a digit class has to be named in
  // lower case to be turned into its digit.
  static const StringMap map = build_lookup({{"zero", "0"}, {"one", "1"}, {"two", "2"}, {"three", "3"},
                                             {"four", "4"}, {"five", "5"}, {"six", "6"}, {"seven", "7"},
                                             {"eight", "8"}, {"nine", "9"}});
  return map;
}

SpellingMeta default_meta() {
  // The position is the meaning: logit i belongs to entry i, so "a" is 0, "zero" is 26 and "nine"
  // is 35. Reordering the list would attach the wrong names to a model that has no class list in
  // its metadata.
  static const std::vector<std::string> classes = {
      "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r",
      "s", "t", "u", "v", "w", "x", "y", "z", "zero", "one", "two", "three", "four", "five",
      "six", "seven", "eight", "nine"};
  // The values are positional and must follow the order of SpellingMeta's fields. The result is
  // returned by value, so the caller gets its own class list to replace.
  return SpellingMeta{16000, 1.0f, "waveform", "logits", classes};
}

}  // namespace spelling_fusion_data
