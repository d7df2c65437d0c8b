// Byte-level tokenizer: converts between text and the token ids of the speech
// models.
//
// The vocabulary ("tokenizer.bin") is a plain sequence of length-prefixed byte
// strings with no header; record i is token id i. A record is a first length
// byte L0 (0: empty placeholder token; 1..127: the length; 128..255: a second
// byte L1 follows and the length is (L0 - 128) + L1 * 128) and then that many
// token bytes. Token bytes are pieces of UTF-8 text in which the word-space
// marker stands for a space.
//
// Text becomes ids by byte-pair merging (needs a 256-record byte-fallback block
// in the vocabulary) or by greedy longest match; ids become text by joining the
// token bytes, dropping special tokens ("<...>" of three bytes or more) and
// turning the word-space marker back into spaces.
//
// After construction every operation only reads the tokenizer, so one instance
// may be used from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

enum class BinTokenizerEncoding : int32_t {
  kLongestMatch = 0,
  kBytePair = 1,
};

class BinTokenizer {
 public:
  // Reads the vocabulary from a file. Throws std::runtime_error when the file
  // cannot be opened, a record is cut short or the file holds no tokens.
  BinTokenizer(const std::string& path, const std::string& space_marker, BinTokenizerEncoding encoding);
  // Parses the vocabulary from memory (the bytes are copied; the buffer need
  // not outlive the call). Throws std::runtime_error for null or empty data
  // and truncated records.
  BinTokenizer(const void* data, size_t size, const std::string& space_marker, BinTokenizerEncoding encoding);
  ~BinTokenizer();

  BinTokenizer(const BinTokenizer&) = delete;
  BinTokenizer& operator=(const BinTokenizer&) = delete;

  // Text to ids with the encoding in force.
  std::vector<int32_t> text_to_tokens(const std::string& text) const;
  // Byte-pair merging; never fails when a byte-fallback block exists.
  std::vector<int32_t> text_to_tokens_bpe(const std::string& text) const;
  // Greedy longest match; throws std::runtime_error ("No match found for
  // remaining bytes ...") when some bytes cannot be covered.
  std::vector<int32_t> text_to_tokens_longest_match(const std::string& text) const;

  // Ids to text. Throws std::out_of_range for an id outside the vocabulary and
  // std::runtime_error ("Invalid token <id>") for a placeholder id.
  std::string tokens_to_text(const std::vector<int32_t>& ids, bool skip_special) const;
  std::string tokens_to_text(const std::vector<int64_t>& ids, bool skip_special) const;

  // Token bytes by id; index = id, placeholders are empty.
  std::vector<std::string> tokens;
  // The word-space marker (for the speech models "\xE2\x96\x81", U+2581).
  std::string space_marker;
  // 256 lists: list b holds, ascending, every non-empty token whose first byte is b.
  std::vector<std::vector<int32_t>> first_byte_index;
  // The encoding in force (byte-pair falls back to longest match when the
  // vocabulary has no byte-fallback block).
  BinTokenizerEncoding encoding;
  // Id of the first record of the byte-fallback block; -1 when there is none or
  // byte-pair encoding was not asked for.
  int32_t byte_fallback_start = -1;
  // Token bytes -> id for every non-empty token after the byte-fallback block
  // (the lower id wins for equal bytes). Byte-pair encoding only.
  std::unordered_map<std::string, int32_t> merge_index;

 private:
  void build_indexes();
  void build_first_byte_index();
  void build_merge_index();
  template <typename Id>
  std::string decode(const std::vector<Id>& ids, bool skip_special) const;
};
