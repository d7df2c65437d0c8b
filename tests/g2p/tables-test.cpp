/*
 * Pins the contents of the pronunciation tables: coda spellings, exception words, function words,
 * sun letters and kana rows. For the hash tables, a size check is paired with a lookup of each
 * expected key, which together leave no room for an extra or missing entry. For the kana table the
 * order counts too, so its rows are checked by position as well as by key. When QV_SOTTO_BIN is
 * defined, two more tests read the built program's bytes and run it with its probe option.
 */
#include "g2p/tables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/support/process-harness.h"

namespace {

using sotto_tts::MoraDesc;

// A hash container keeps one entry per key, so a key repeated in its
// initialiser would leave the table short: the size check also proves that
// no key is repeated.
template <typename Container>
void expect_size_and_load(const Container& table, std::size_t expected) {
  // A load factor of at most 1 means there are at least as many buckets as entries. The maximum is
  // compared as well, because a higher one would let the table grow denser without a rehash.
  EXPECT_EQ(table.size(), expected);
  EXPECT_FLOAT_EQ(table.max_load_factor(), 1.0f);
  EXPECT_LE(table.load_factor(), 1.0f);
}

TEST(VietnameseCodas, HoldsTheNineSpellingsTwoLetterOnesFirst) {
  const std::vector<std::string> expected = {"ch", "nh", "ng", "c", "k", "m", "n", "p", "t"};
  // Vector equality compares order too. A search that takes the first matching ending needs "ch",
  // "nh" and "ng" before "c": otherwise "ch" could never be told from a shorter spelling that
  // matches first.
  EXPECT_EQ(sotto_tts::vietnamese_codas(), expected);
  const auto& codas = sotto_tts::vietnamese_codas();
  // A set drops repeats, so equal sizes show that the spellings are distinct.
  EXPECT_EQ(std::set<std::string>(codas.begin(), codas.end()).size(), codas.size());
}

TEST(PortugueseRules, ExceptionIpaMapsBothSpellings) {
  const auto& ipa = sotto_tts::portuguese_exception_ipa();
  expect_size_and_load(ipa, 5);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"táxi", "ˈtaksi"}, {"taxi", "ˈtaksi"}, {"máximo", "ˈmaksimu"},
      {"fênix", "ˈfɛniks"}, {"fénix", "ˈfɛniks"}};
  for (const auto& [word, sound] : expected) {
    SCOPED_TRACE(word);
    // Stops before at(), which throws when the key is missing.
    ASSERT_EQ(ipa.count(word), 1u);
    EXPECT_EQ(ipa.at(word), sound);
  }
  // Lookup is by exact bytes: leaving out the accent gives another key, and only "taxi" is listed
  // both with and without one.
  EXPECT_EQ(ipa.count("fenix"), 0u);
  EXPECT_EQ(ipa.count("maximo"), 0u);
}

TEST(PortugueseRules, ExceptionWordsAreTheFifteenEndingInSOrX) {
  const auto& words = sotto_tts::portuguese_exception_words();
  expect_size_and_load(words, 15);
  const std::vector<std::string> expected = {"anís", "bônus", "cais", "caos", "cosmos",
                                             "francês", "fénix", "inglês", "lápis", "mês",
                                             "país", "português", "três", "tórax", "vírus"};
  // Fifteen different words found in a table of size 15 make the two sets equal.
  for (const auto& word : expected) EXPECT_EQ(words.count(word), 1u) << word;
  for (const auto& word : words) {
    // back() is undefined on an empty string, so this has to stop the test first.
    ASSERT_FALSE(word.empty());
    // Looking at the last byte is enough even for accented UTF-8 words, because no byte of a
    // multi-byte character has the value of an ASCII letter.
    EXPECT_TRUE(word.back() == 's' || word.back() == 'x') << word;
  }
  EXPECT_EQ(words.count("pais"), 0u);  // the accent is part of the key
}

TEST(EnglishFunctionWords, HoldsTheTwentyOneWords) {
  const auto& words = sotto_tts::english_function_words();
  expect_size_and_load(words, 21);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"the", "ðə"},    {"a", "ə"},      {"an", "æn"},    {"to", "tə"},    {"of", "əv"},
      {"and", "ænd"},   {"or", "ɔɹ"},    {"are", "ɑɹ"},   {"was", "wəz"},  {"were", "wɝ"},
      {"from", "fɹʌm"}, {"have", "hæv"}, {"has", "hæz"},  {"been", "bɪn"}, {"do", "du"},
      {"does", "dʌz"},  {"your", "jɔɹ"}, {"you", "ju"},   {"they", "ðeɪ"}, {"their", "ðɛɹ"},
      {"there", "ðɛɹ"}};
  for (const auto& [word, sound] : expected) {
    SCOPED_TRACE(word);
    ASSERT_EQ(words.count(word), 1u);
    EXPECT_EQ(words.at(word), sound);
  }
  // The two words share one sound but remain separate keys.
  EXPECT_EQ(words.at("their"), words.at("there"));
  // Keys are lower case, so a caller has to fold the case before looking a word up.
  EXPECT_EQ(words.count("The"), 0u);
}

TEST(ArabicSunLetters, HoldsTheFourteenLetters) {
  const auto& sun = sotto_tts::arabic_sun_letters();
  expect_size_and_load(sun, 14);
  // Code points are listed as numbers so that they stay readable in editors that reorder
  // right-to-left text. With the size of 14, finding these fourteen fixes the whole set.
  for (char32_t letter : {0x062A, 0x062B, 0x062F, 0x0630, 0x0631, 0x0632, 0x0633, 0x0634, 0x0635,
                          0x0636, 0x0637, 0x0638, 0x0644, 0x0646}) {
    EXPECT_EQ(sun.count(letter), 1u) << std::hex << static_cast<unsigned>(letter);
  }
  // Moon letters, among them jīm and mīm, are not in the set.
  for (char32_t letter : {0x0627, 0x0628, 0x062C, 0x062D, 0x062E, 0x0639, 0x063A, 0x0641, 0x0642,
                          0x0643, 0x0645, 0x0647, 0x0648, 0x064A}) {
    EXPECT_EQ(sun.count(letter), 0u) << std::hex << static_cast<unsigned>(letter);
  }
}

TEST(JapaneseMoraDesc, HoldsTheHundredFortyRowsFirstAndLast) {
  const auto& rows = sotto_tts::japanese_mora_desc();
  ASSERT_EQ(rows.size(), 140u);
  EXPECT_EQ(rows.front(), (MoraDesc{"きゃ", {"k", "ja"}}));
  EXPECT_EQ(rows.back(), (MoraDesc{"ゑ", {"j", "e"}}));
  std::set<std::string> keys;
  // The rows are a sequence, which would keep a repeated key without complaint, unlike a hash
  // table; the set makes a repeat visible as a smaller count.
  for (const auto& row : rows) keys.insert(row.first);
  EXPECT_EQ(keys.size(), rows.size()) << "a kana key is repeated";
}

TEST(JapaneseMoraDesc, RowsFollowTheOnsetGroupsInOrder) {
  const auto& rows = sotto_tts::japanese_mora_desc();
  ASSERT_EQ(rows.size(), 140u);
  // (first row, last row, onset), rows counted from 1.
  struct Group {
    // Both ends are inclusive, so {1, 3, "k"} covers three rows and a group of one row has first
    // equal to last.
    int first, last;
    const char* onset;
  };
  const std::vector<Group> groups = {
      {1, 3, "k"},     {4, 6, "g"},     {7, 9, "ɕ"},     {10, 12, "dʑ"},  {13, 15, "tɕ"},
      {16, 18, "n"},   {19, 21, "ç"},   {22, 24, "b"},   {25, 27, "p"},   {28, 30, "m"},
      {31, 33, "ɾ"},   {34, 40, "ɸ"},   {41, 47, "v"},   {48, 49, "t"},   {50, 51, "d"},
      {52, 52, "t"},   {53, 53, "d"},   {54, 57, "ts"},  {58, 60, "ɰ"},   {61, 65, ""},
      {66, 70, "k"},   {71, 75, "g"},   {76, 79, "s"},   {80, 80, "ɕ"},   {81, 84, "z"},
      {85, 85, "dʑ"},  {86, 88, "t"},   {89, 89, "tɕ"},  {90, 90, "ts"},  {91, 93, "d"},
      {94, 94, "dʑ"},  {95, 95, "dz"},  {96, 100, "n"},  {101, 103, "h"}, {104, 104, "ç"},
      {105, 105, "ɸ"}, {106, 110, "b"}, {111, 115, "p"}, {116, 120, "m"}, {121, 123, "j"},
      {124, 128, "ɾ"}, {129, 129, "ɰ"}, {130, 136, ""},  {137, 137, "ɰ"}, {138, 138, "v"},
      {139, 140, "j"}};
  int next = 1;
  for (const auto& group : groups) {
    // Each group must start right after the one before it: {1, 3} sets next to 4, where {4, 6}
    // begins. A gap or overlap in the list above would otherwise leave rows unchecked or checked
    // twice.
    ASSERT_EQ(group.first, next);
    for (int row = group.first; row <= group.last; ++row) {
      // Rows count from 1 but the container counts from 0, hence the subtraction.
      EXPECT_EQ(rows[row - 1].second.first, group.onset) << "row " << row << " " << rows[row - 1].first;
    }
    next = group.last + 1;
  }
  // One past row 140, which shows that the groups reach the end of the table.
  EXPECT_EQ(next, 141);

  // The second part of a row is a vowel, a glide with its vowel such as "ja", or the nasal "ɴ",
  // which stands alone with an empty onset.
  const std::set<std::string> vowels = {"a", "i", "ɯ", "e", "o", "ja", "jɯ", "jo", "ɴ"};
  for (const auto& row : rows) EXPECT_EQ(vowels.count(row.second.second), 1u) << row.first;
}

TEST(JapaneseMoraDesc, NamedRows) {
  const auto& rows = sotto_tts::japanese_mora_desc();
  ASSERT_EQ(rows.size(), 140u);
  // Many of these rows are places where the sound departs from its neighbours, such as "し" with
  // "ɕ" among rows with "s", or "つ" with "ts" between "tɕ" and "d".
  const std::vector<std::pair<int, MoraDesc>> expected = {
      {7, {"しゃ", {"ɕ", "a"}}},    {13, {"ちゃ", {"tɕ", "a"}}},  {34, {"ふぁ", {"ɸ", "a"}}},
      {40, {"ふょ", {"ɸ", "jo"}}},  {41, {"ヴぁ", {"v", "a"}}},   {48, {"てぃ", {"t", "i"}}},
      {52, {"とぅ", {"t", "ɯ"}}},   {53, {"どぅ", {"d", "ɯ"}}},   {60, {"うぉ", {"ɰ", "o"}}},
      {61, {"あ", {"", "a"}}},      {80, {"し", {"ɕ", "i"}}},     {89, {"ち", {"tɕ", "i"}}},
      {90, {"つ", {"ts", "ɯ"}}},    {94, {"ぢ", {"dʑ", "i"}}},    {95, {"づ", {"dz", "ɯ"}}},
      {104, {"ひ", {"ç", "i"}}},    {105, {"ふ", {"ɸ", "ɯ"}}},    {129, {"わ", {"ɰ", "a"}}},
      {130, {"を", {"", "o"}}},     {131, {"ん", {"", "ɴ"}}},     {132, {"ぁ", {"", "a"}}},
      {137, {"ゎ", {"ɰ", "a"}}},    {138, {"ヴ", {"v", "ɯ"}}},    {139, {"ゐ", {"j", "i"}}}};
  for (const auto& [row, desc] : expected) EXPECT_EQ(rows[row - 1], desc) << "row " << row;
}

#ifdef QV_SOTTO_BIN
// qv-sotto carries all five units although nothing in it reads them: each
// unit's accessor is in the program's symbol table. (The table texts
// themselves are no proof either way: an optimising build may store short
// strings as immediate operands rather than as bytes in a row.)
TEST(QvSottoImage, CarriesTheTables) {
  // Binary mode keeps the bytes as they are on disk, without newline translation that could alter
  // the image.
  std::ifstream in(QV_SOTTO_BIN, std::ios::binary);
  ASSERT_TRUE(in) << QV_SOTTO_BIN;
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // These are the starts of mangled names, in which a number gives the length of the name after
  // it: 9 for sotto_tts, 16 for vietnamese_codas. The parameter part is left off because a prefix
  // is enough for the search. Renaming an accessor or its namespace means changing both text and
  // number here.
  for (const char* symbol :
       {"_ZN9sotto_tts16vietnamese_codas", "_ZN9sotto_tts24portuguese_exception_ipa",
        "_ZN9sotto_tts26portuguese_exception_words", "_ZN9sotto_tts18japanese_mora_desc",
        "_ZN9sotto_tts22english_function_words", "_ZN9sotto_tts18arabic_sun_letters"}) {
    EXPECT_NE(image.find(symbol), std::string::npos) << symbol;
  }
}

TEST(QvSottoImage, ProbeStillAnswersAndExitsCleanly) {
  qvtest::Process sotto(QV_SOTTO_BIN, {"--probe"});
  const auto line = sotto.read_json();
  // An absent reply has to stop the test here, since the next line dereferences it.
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->value("probe", false), true);
  // The reply is read before finish(), so an answer followed by a bad exit still fails.
  EXPECT_EQ(sotto.finish(), 0);
}
#endif

}  // namespace
