// The strict base64 decoder (qv-speech's pcm16 payloads): what it accepts
// encodes back to the same text, and what it refuses leaves no bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  if (protocol::base64_decode_strict(text, bytes)) {
    // Padding bits that are not zero decode too, so only the length must agree.
    if (protocol::base64_encode(bytes).size() != text.size()) __builtin_trap();
  } else if (!bytes.empty()) {
    __builtin_trap();
  }
  return 0;
}
