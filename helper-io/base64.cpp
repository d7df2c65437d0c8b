/*
 * Turns bytes into padded base64 text and back. Encoding reads three bytes as one 24-bit number
 * and cuts it into four 6-bit indices; decoding shifts the looked-up values back together. The
 * decoder sizes its output up front from the text length and padding, and clears it again if a bad
 * character turns up.
 */
#include "helper-io/base64.h"

#include <array>

namespace helper_io {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Built once, on first use; the 0xFF marker cannot clash with a real value, which is at most 63.
const std::array<std::uint8_t, 256>& decodeTable() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(kInvalid);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
  }();
  return table;
}

}  // namespace

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  base64Append(data, size, out);
  return out;
}

void base64Append(const std::uint8_t* data, std::size_t size, std::string& out) {
  const std::size_t at = out.size();
  // Filling with "=" here means the tail code writes only characters that carry data: 4 bytes make
  // 8 characters, two of them padding.
  out.resize(at + (size + 2) / 3 * 4, '=');
  char* o = &out[at];
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  // A single byte left over, say 0x4D, gives indices 19 and 16, so "TQ==".
  if (i < size) {
    const bool two = i + 1 < size;
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (two ? std::uint32_t{data[i + 1]} << 8 : 0);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (two) o[2] = kAlphabet[(v >> 6) & 63];
  }
}

bool base64DecodeStrict(const std::string& text, std::vector<std::uint8_t>& out) {
  out.clear();
  const std::size_t size = text.size();
  if (size % 4 != 0) return false;
  std::size_t pad = 0;
  // The length is a multiple of four here, so size - 2 is in range for a non-empty text. An "="
  // further forward fails the table lookup.
  if (size > 0 && text[size - 1] == '=') pad = (text[size - 2] == '=') ? 2 : 1;
  const std::size_t body = size - pad;
  const auto& table = decodeTable();
  out.resize(size / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  std::uint32_t acc = 0;
  std::size_t i = 0;
  // With padding the loop stops inside a group, leaving 12 or 18 bits in acc for the shifts after
  // it.
  for (; i < body; ++i) {
    const std::uint8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) {
      out.clear();
      return false;
    }
    acc = (acc << 6) | v;
    if ((i & 3) == 3) {
      *o++ = static_cast<std::uint8_t>(acc >> 16);
      *o++ = static_cast<std::uint8_t>(acc >> 8);
      *o++ = static_cast<std::uint8_t>(acc);
      acc = 0;
    }
  }
  // A padded last group: "xx==" carries one byte, "xxx=" two.
  if (pad == 2) {
    *o++ = static_cast<std::uint8_t>(acc >> 4);
  } else if (pad == 1) {
    *o++ = static_cast<std::uint8_t>(acc >> 10);
    *o++ = static_cast<std::uint8_t>(acc >> 2);
  }
  return true;
}

}  // namespace helper_io
