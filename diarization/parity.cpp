/*
 * Reads a diagnostic level from the environment, writes log lines at a non-zero level, and hashes
 * float arrays to short text so that two runs can be compared line by line.
 */
#include "diarization/parity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace diarization {
namespace parity {

namespace {

char level_char() {
  const char* value = std::getenv("DIARIZATION_PARITY");
  return value ? value[0] : '\0';
}

}  // namespace

int32_t env_parity_level() {
  switch (level_char()) {
    case '2':
      return 2;
    case '1':
      return 1;
    default:
      return 0;
  }
}

void log_light(const std::string& message) {
  if (env_parity_level() == 0) return;
  std::string line;
  // 22 is the 21-character prefix plus the newline.
  line.reserve(message.size() + 22);
  line.append("[DIARIZATION_PARITY] ").append(message).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string fingerprint_float32(const float* data, size_t count, size_t stride) {
  uint64_t h = 0xcbf29ce484222325ull;
  const size_t step = stride > 1 ? stride : 1;
  // Testing the distance left keeps i + step from overflowing: count 5 with step 2 visits 0, 2, 4
  // and then stops.
  for (size_t i = 0; i < count; i = count - i > step ? i + step : count) {
    uint32_t bits;
    std::memcpy(&bits, data + i, sizeof bits);
    h = (h ^ bits) * 0x100000001b3ull;
  }
  h ^= static_cast<uint64_t>(count);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return std::string(text, 16);
}

}  // namespace parity
}  // namespace diarization
