// Builds WAV file images chunk by chunk, including malformed ones.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace wavtest {

inline std::string u16(std::uint16_t v) {
  // Low byte first, as WAV requires: 0x1234 becomes 34 12. The brace list keeps zero bytes, which
  // a C string would end at.
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

inline std::string u32(std::uint32_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}

// Tests fill this by position as {id, body, declared size}, so the order of the fields matters.
// The id must be four bytes long, since it is written out unchanged.
struct Chunk {
  std::string id;
  std::string body;
  std::optional<std::uint32_t> declared_size = std::nullopt;  // size field if not body size
  bool pad = true;                                            // add the pad byte after an odd-sized body
};

// A "fmt " body; `sub_format` makes it the 40-byte extensible form.
inline std::string fmt_body(std::uint16_t code, std::uint16_t channels, std::uint32_t rate,
                            std::uint16_t bits, std::optional<std::uint16_t> sub_format = {}) {
  // Bytes per frame over all channels: 16-bit stereo gives 2 * 2 = 4, and at 16000 frames per
  // second a byte rate of 64000.
  const std::uint16_t block = static_cast<std::uint16_t>(channels * (bits / 8));
  std::string b =
      u16(sub_format ? 65534 : code) + u16(channels) + u32(rate) + u32(rate * block) + u16(block) + u16(bits);
  if (sub_format) {
    // 22 counts the bytes that follow it: 2 + 4 + 2 + 14. The explicit length of 14 is needed
    // because the literal starts with a zero byte.
    b += u16(22) + u16(bits) + u32(0) + u16(*sub_format) +
         std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  return b;
}

inline std::string pcm16_body(const std::vector<std::int16_t>& samples) {
  std::string b;
  for (const auto s : samples) b += u16(static_cast<std::uint16_t>(s));
  return b;
}

inline std::string float_body(const std::vector<float>& samples) {
  std::string b;
  for (const float s : samples) {
    std::uint32_t bits;
    // Copies the float's bit pattern unchanged, where a cast would convert the value to an
    // integer.
    std::memcpy(&bits, &s, 4);
    b += u32(bits);
  }
  return b;
}

inline std::string wav(const std::vector<Chunk>& chunks) {
  std::string body = "WAVE";
  for (const auto& c : chunks) {
    body +=
        c.id + u32(c.declared_size ? *c.declared_size : static_cast<std::uint32_t>(c.body.size())) + c.body;
    // The pad byte is left out of the chunk's own size field but counts towards the RIFF size
    // below.
    if (c.pad && c.body.size() % 2 == 1) body.push_back('\0');
  }
  // The outer size covers "WAVE" and the bytes really present, even if a chunk declares a false
  // size.
  return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

// The usual file: "fmt " then "data".
inline std::string pcm16_wav(const std::vector<std::int16_t>& samples, std::uint32_t rate = 16000,
                             std::uint16_t channels = 1) {
  return wav({{"fmt ", fmt_body(1, channels, rate, 16)}, {"data", pcm16_body(samples)}});
}

// Standard base64 with padding.
inline std::string base64(const std::string& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended and spoiling the
  // shifts.
  auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  // One or two bytes left over are filled up with zero bits and marked by "=": the single byte "A"
  // becomes "QQ==".
  if (bytes.size() - i == 1) {
    const unsigned v = at(i) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace wavtest
