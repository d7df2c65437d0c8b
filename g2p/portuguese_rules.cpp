/*
 * Holds two separate constant tables of Portuguese words, one giving IPA and one giving membership
 * only.
 */
#include "g2p/tables.h"

namespace sotto_tts {
namespace {

// Keys match byte for byte, so "táxi" and "taxi" each need an entry to reach the same IPA.
const std::unordered_map<std::string, std::string> kExceptionIpa = {
    {"táxi", "ˈtaksi"},     {"taxi", "ˈtaksi"},     {"máximo", "ˈmaksimu"},
    {"fênix", "ˈfɛniks"},   {"fénix", "ˈfɛniks"},
};

const std::unordered_set<std::string> kExceptionWords = {
    "anís",  "bônus", "cais",      "caos", "cosmos", "francês", "fénix", "inglês",
    "lápis", "mês",   "país",      "português", "três", "tórax",  "vírus",
};

}  // namespace

const std::unordered_map<std::string, std::string>& portuguese_exception_ipa() { return kExceptionIpa; }
const std::unordered_set<std::string>& portuguese_exception_words() { return kExceptionWords; }

}  // namespace sotto_tts
