#include "protocol/base64.h"

#include <immintrin.h>

#include <array>
#include <cstring>

#include "core/sotto-utils/cpu.h"

namespace protocol {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

const std::array<std::uint8_t, 256>& decodeTable() {
  static const std::array<std::uint8_t, 256> table = [] {
    std::array<std::uint8_t, 256> t{};
    t.fill(kInvalid);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
  }();
  return table;
}

typedef std::uint8_t Bytes __attribute__((vector_size(16)));
typedef std::int8_t SignedBytes __attribute__((vector_size(16)));
typedef std::uint32_t Words __attribute__((vector_size(16)));

// Encodes 12 bytes at a time, sixteen characters each, while 16 bytes can be read; returns
// the bytes encoded (a multiple of 3).
// (A template, so that each caller below compiles it for its own instruction set.)
template <int = 0>
inline __attribute__((always_inline)) std::size_t encodeBlocksBody(const std::uint8_t* data, std::size_t size,
                                                                   char* out) {
  // Each group of three bytes b0 b1 b2 as the little-endian word b1 b0 b2 b1, in which
  // every 6-bit value lies in one piece.
  const Words six = {63, 63, 63, 63};
  std::size_t i = 0;
  for (; i + 16 <= size; i += 12) {
    Bytes in;
    std::memcpy(&in, data + i, sizeof in);
    const Words w =
        reinterpret_cast<Words>(__builtin_shufflevector(in, in, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    const Words values =
        ((w >> 10) & six) | (((w >> 4) & six) << 8) | (((w >> 22) & six) << 16) | (((w >> 16) & six) << 24);
    // The alphabet by ranges: A-Z from 0, a-z from 26, 0-9 from 52, then "+" and "/".
    const SignedBytes v = reinterpret_cast<SignedBytes>(values);
    const SignedBytes from26 = v > 25, from52 = v > 51, is62 = v > 61, is63 = v > 62;
    const SignedBytes chars = v + 65 + (from26 & 6) + (from52 & -75) + (is62 & -15) + (is63 & 3);
    std::memcpy(out + i / 3 * 4, &chars, sizeof chars);
  }
  return i;
}

// The same for processors with AVX2, 24 bytes (32 characters) a step while 28 bytes can
// be read: each half of the register takes 12 bytes, as above; two multiplications put
// the 6-bit values in place, and one table lookup by range gives each character's
// offset from its value.
__attribute__((target("avx2,fma"))) std::size_t encodeBlocksAvx2(const std::uint8_t* data, std::size_t size,
                                                                 char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // In each word b1 b0 b2 b1: the first and third values moved to the bottom of their
  // 16-bit halves, the second and fourth to the top of their bytes.
  const __m256i firstThird = _mm256_set1_epi32(0x0fc0fc00);
  const __m256i firstThirdShift = _mm256_set1_epi32(0x04000040);
  const __m256i secondFourth = _mm256_set1_epi32(0x003f03f0);
  const __m256i secondFourthShift = _mm256_set1_epi32(0x01000010);
  // Offsets by range: index 0 for a-z (26-51), 1-10 for 0-9 (52-61), 11 "+", 12 "/",
  // 13 A-Z (0-25).
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  const __m256i above51 = _mm256_set1_epi8(51);
  const __m256i below26 = _mm256_set1_epi8(26);
  const __m256i upperIndex = _mm256_set1_epi8(13);
  std::size_t i = 0;
  for (; i + 28 <= size; i += 24) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 12));
    const __m256i in = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
    const __m256i values =
        _mm256_or_si256(_mm256_mulhi_epu16(_mm256_and_si256(in, firstThird), firstThirdShift),
                        _mm256_mullo_epi16(_mm256_and_si256(in, secondFourth), secondFourthShift));
    __m256i range = _mm256_subs_epu8(values, above51);
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(below26, values), upperIndex));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 3 * 4), chars);
  }
  // The rest 12 bytes at a time while 16 can be read.
  const std::size_t rest = encodeBlocksBody(data + i, size - i, out + i / 3 * 4);
  return i + rest;
}
std::size_t encodeBlocksPlain(const std::uint8_t* data, std::size_t size, char* out) {
  return encodeBlocksBody(data, size, out);
}

std::size_t encodeBlocks(const std::uint8_t* data, std::size_t size, char* out) {
  static const auto chosen = has_avx2_fma() ? encodeBlocksAvx2 : encodeBlocksPlain;
  return chosen(data, size, out);
}

}  // namespace

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  base64_append(data, size, out);
  return out;
}

void base64_append(const std::uint8_t* data, std::size_t size, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + (size + 2) / 3 * 4, '=');
  char* o = &out[at];
  std::size_t i = encodeBlocks(data, size, o);
  o += i / 3 * 4;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (i < size) {
    const bool two = i + 1 < size;
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (two ? std::uint32_t{data[i + 1]} << 8 : 0);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (two) o[2] = kAlphabet[(v >> 6) & 63];
  }
}

bool base64_decode(const std::string& text, std::vector<std::uint8_t>& out) {
  const auto& table = decodeTable();
  out.clear();
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    if (ch == ' ' || ch == '\n' || ch == '\r') continue;
    if (ch == '=') break;
    const std::uint8_t v = table[static_cast<unsigned char>(ch)];
    if (v == kInvalid) {
      out.clear();
      return false;
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

bool base64_decode_strict(const std::string& text, std::vector<std::uint8_t>& out) {
  out.clear();
  const std::size_t size = text.size();
  if (size % 4 != 0) return false;
  std::size_t pad = 0;
  if (size > 0 && text[size - 1] == '=') pad = (text[size - 2] == '=') ? 2 : 1;
  const std::size_t body = size - pad;
  const auto& table = decodeTable();
  out.resize(size / 4 * 3 - pad);
  std::uint8_t* o = out.data();
  std::uint32_t acc = 0;
  std::size_t i = 0;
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

}  // namespace protocol
