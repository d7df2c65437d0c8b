// Standard base64 (alphabet A-Z, a-z, 0-9, "+", "/", "=" padding) for pcm16 payloads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace helper_io {

// Padded standard base64 of `size` bytes, without line breaks.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
// The same text appended to `out`.
void base64Append(const std::uint8_t* data, std::size_t size, std::string& out);
inline std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
  return base64Encode(bytes.data(), bytes.size());
}

// Strict decoding: the text must consist of whole groups of four alphabet characters, the
// last group optionally ending in "=" or "==". Anything else (a space, a line break, a
// missing or misplaced "=", a byte outside the alphabet) makes it return false and leaves
// `out` empty. The empty text decodes to no bytes. `out` is replaced by the bytes.
bool base64DecodeStrict(const std::string& text, std::vector<std::uint8_t>& out);

}  // namespace helper_io
