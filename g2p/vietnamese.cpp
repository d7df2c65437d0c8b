/*
 * Holds an ordered list of consonant spellings and returns it by reference.
 */
#include "g2p/tables.h"

namespace sotto_tts {
namespace {

const std::vector<std::string> kCodas = {"ch", "nh", "ng", "c", "k", "m", "n", "p", "t"};

}  // namespace

const std::vector<std::string>& vietnamese_codas() { return kCodas; }

}  // namespace sotto_tts
