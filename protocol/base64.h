// Standard base64 (alphabet A-Z, a-z, 0-9, "+", "/", "=" padding) for pcm16 payloads:
// the encoder, and the decoder in its two forms, lenient (qv-sotto, qv-whisper) and
// strict (qv-speech).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace protocol {

// Padded standard base64 of `size` bytes, without line breaks.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
// The same text appended to `out`.
void base64_append(const std::uint8_t* data, std::size_t size, std::string& out);
inline std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  return base64_encode(bytes.data(), bytes.size());
}

// Lenient decoding: spaces, line feeds and carriage returns are skipped, the first "="
// ends the input (anything after it is ignored), any other byte outside the alphabet
// makes the result false. Left-over bits that do not fill a byte are dropped. `out` is
// replaced by the decoded bytes.
bool base64_decode(const std::string& text, std::vector<std::uint8_t>& out);

// Strict decoding: the text must consist of whole groups of four alphabet characters, the
// last group optionally ending in "=" or "==". Anything else (a space, a line break, a
// missing or misplaced "=", a byte outside the alphabet) makes it return false and leaves
// `out` empty. The empty text decodes to no bytes. `out` is replaced by the bytes.
bool base64_decode_strict(const std::string& text, std::vector<std::uint8_t>& out);

}  // namespace protocol
