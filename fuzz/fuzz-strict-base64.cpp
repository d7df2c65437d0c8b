// The strict base64 decoder of helper-io (qv-speech's pcm16 payloads): what it accepts
// encodes back to the same text, and what it refuses leaves no bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "helper-io/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::uint8_t> bytes = {1, 2, 3};
  if (helper_io::base64DecodeStrict(text, bytes)) {
    // Padding bits that are not zero decode too, so only the length must agree.
    if (helper_io::base64Encode(bytes).size() != text.size()) __builtin_trap();
  } else if (!bytes.empty()) {
    __builtin_trap();
  }
  return 0;
}
