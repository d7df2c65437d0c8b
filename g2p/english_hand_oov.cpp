/*
 * Maps lower-case English words to IPA strings in one constant table and returns it by reference.
 * The keys have no capitalised forms, so a word has to be lower-cased before it is looked up.
 */
#include "g2p/tables.h"

namespace sotto_tts {
namespace {

const std::unordered_map<std::string, std::string> kFunctionWords = {
    {"the", "ðə"},    {"a", "ə"},       {"an", "æn"},     {"to", "tə"},     {"of", "əv"},
    {"and", "ænd"},   {"or", "ɔɹ"},     {"are", "ɑɹ"},    {"was", "wəz"},   {"were", "wɝ"},
    {"from", "fɹʌm"}, {"have", "hæv"},  {"has", "hæz"},   {"been", "bɪn"},  {"do", "du"},
    {"does", "dʌz"},  {"your", "jɔɹ"},  {"you", "ju"},    {"they", "ðeɪ"},  {"their", "ðɛɹ"},
    {"there", "ðɛɹ"},
};

}  // namespace

const std::unordered_map<std::string, std::string>& english_function_words() { return kFunctionWords; }

}  // namespace sotto_tts
