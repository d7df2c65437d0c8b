// Constant pronunciation tables of the grapheme-to-phoneme front end.
//
// Each table is a global of its own source unit, built by static
// initialisation before main() runs and destroyed at normal exit. qv-sotto
// links every unit in (see CMakeLists.txt) but nothing in the program reads
// them; the functions below give read-only access for inspection and tests.
// All strings are UTF-8, phonetic values IPA ("ˈ" marks the stressed syllable).
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace sotto_tts {

// A kana key and its IPA (onset, vowel part); the onset is empty for a bare
// vowel, the vowel part is "ɴ" for the moraic nasal.
using MoraDesc = std::pair<std::string, std::pair<std::string, std::string>>;

// vietnamese: syllable-final consonant spellings, two-letter ones first.
const std::vector<std::string>& vietnamese_codas();
// portuguese_rules: words whose "x" or final "s" is read against the rules,
// with their IPA, and words ending in "s" or "x" that keep that ending.
const std::unordered_map<std::string, std::string>& portuguese_exception_ipa();
const std::unordered_set<std::string>& portuguese_exception_words();
// japanese_kana_to_ipa: kana to IPA onset and vowel part, in table order.
const std::vector<MoraDesc>& japanese_mora_desc();
// english_hand_oov: function words with their unstressed pronunciation.
const std::unordered_map<std::string, std::string>& english_function_words();
// arabic_ipa: the sun letters (code points that assimilate the article's l).
const std::unordered_set<char32_t>& arabic_sun_letters();

}  // namespace sotto_tts
