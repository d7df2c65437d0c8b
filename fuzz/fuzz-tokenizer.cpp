// "tokenizer.bin" vocabularies, then text through them both ways. The first
// bytes of the input up to a NUL are the text; the rest is the vocabulary.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bin-tokenizer/bin-tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const void* nul = std::memchr(data, 0, size);
  const size_t text_size = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : 0;
  const std::string text(reinterpret_cast<const char*>(data), text_size);
  const uint8_t* vocabulary = data + (nul != nullptr ? text_size + 1 : 0);
  const size_t vocabulary_size = size - (nul != nullptr ? text_size + 1 : 0);
  for (const auto encoding : {BinTokenizerEncoding::kBytePair, BinTokenizerEncoding::kLongestMatch}) {
    try {
      BinTokenizer tokenizer(vocabulary, vocabulary_size, "\xE2\x96\x81", encoding);
      std::vector<int32_t> ids;
      try {
        ids = tokenizer.text_to_tokens(text);
      } catch (const std::runtime_error&) {
        continue;  // no match for some bytes
      }
      for (const int32_t id : ids) {
        if (id < 0 || static_cast<size_t>(id) >= tokenizer.tokens.size()) __builtin_trap();
      }
      try {
        (void)tokenizer.tokens_to_text(ids, true);
      } catch (const std::exception&) {
      }
    } catch (const std::runtime_error&) {
      // a malformed vocabulary is refused
    }
  }
  return 0;
}
