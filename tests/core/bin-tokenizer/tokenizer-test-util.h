// Builders for tokenizer vocabularies in tests.
#pragma once

#include <string>
#include <vector>

namespace tokenizer_test {

inline const std::string kMarker = "\xE2\x96\x81";

// One record: a length byte (two for 128 bytes or more) and the token bytes.
inline std::string record(const std::string& token) {
  const size_t n = token.size();
  std::string out;
  if (n < 128) {
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x80 + n % 128));
    out.push_back(static_cast<char>(n / 128));
  }
  return out + token;
}

inline std::string vocabulary_bytes(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += record(t);
  return out;
}

// Three special tokens, the 256-record byte-fallback block (ids 3..258), then
// `merged` from id 259 on.
constexpr int kBlockStart = 3;
constexpr int kFirstMerged = kBlockStart + 256;

inline std::vector<std::string> bpe_tokens(const std::vector<std::string>& merged) {
  std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  tokens.insert(tokens.end(), merged.begin(), merged.end());
  return tokens;
}

inline int fallback(unsigned char b) { return kBlockStart + b; }

}  // namespace tokenizer_test
