/*
 * Holds a fixed set of fourteen Arabic code points and returns it by const reference, without
 * copying.
 */
#include "g2p/tables.h"

namespace sotto_tts {
namespace {

const std::unordered_set<char32_t> kSun = {
    0x062A, 0x062B, 0x062F, 0x0630, 0x0631, 0x0632, 0x0633,
    0x0634, 0x0635, 0x0636, 0x0637, 0x0638, 0x0644, 0x0646,
};

}  // namespace

const std::unordered_set<char32_t>& arabic_sun_letters() { return kSun; }

}  // namespace sotto_tts
