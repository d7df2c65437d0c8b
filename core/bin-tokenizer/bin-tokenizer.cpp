#include "core/bin-tokenizer/bin-tokenizer.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "core/sotto-utils/debug-utils.h"
#include "core/sotto-utils/file-utils.h"
#include "core/sotto-utils/string-utils.h"

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

// Byte count of the UTF-8 character whose lead byte is `lead` (continuation
// bytes met on their own and invalid lead bytes count as one).
size_t utf8_piece_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool is_special_token(const std::string& token) {
  return token.size() >= 3 && token.front() == '<' && token.back() == '>';
}

// Writes "<message>: <system error text>" to standard error and throws
// `message`. `error` is the errno value saved right after the failed call.
[[noreturn]] void throw_system_error(const std::string& message, int error) {
  std::fprintf(stderr, "%s: %s\n", message.c_str(), std::strerror(error));
  throw std::runtime_error(message);
}

}  // namespace

BinTokenizer::BinTokenizer(const std::string& path, const std::string& marker, BinTokenizerEncoding enc)
    : space_marker(marker), encoding(enc) {
  // A regular file only, opened without blocking: a FIFO would hold up the load and
  // an endless device would be read until memory runs out.
  uint64_t size = 0;
  std::string reason;
  int open_error = 0;
  const int fd = open_regular_file(path, size, reason, &open_error);
  if (fd < 0) {
    if (open_error == EISDIR) throw_system_error("Failed to read tokenizer file at " + path, open_error);
    if (open_error == EINVAL) {
      std::fprintf(stderr, "Failed to read tokenizer file at %s: %s\n", path.c_str(), reason.c_str());
      throw std::runtime_error("Failed to read tokenizer file at " + path);
    }
    throw_system_error("Failed to open tokenizer file at " + path, open_error);
  }
  std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "rb"));
  if (!file) {
    const int error = errno;
    ::close(fd);
    throw_system_error("Failed to open tokenizer file at " + path, error);
  }
  int c;
  while ((c = std::fgetc(file.get())) != EOF) {
    size_t length = static_cast<unsigned char>(c);
    if (length >= 128) {
      unsigned char high = 0;
      fread_exact(&high, 1, 1, file.get(), "tokenizer length byte");
      length = (length - 128) + static_cast<size_t>(high) * 128;
    }
    std::string token(length, '\0');
    if (length > 0) fread_exact(&token[0], 1, length, file.get(), "tokenizer token bytes");
    tokens.push_back(std::move(token));
  }
  // A read error is not the end of the data: the vocabulary would be cut short.
  if (std::ferror(file.get())) {
    const int error = errno;
    throw_system_error("Failed to read tokenizer file at " + path, error);
  }
  if (tokens.empty()) throw std::runtime_error("No tokens found in tokenizer file '" + path + "'");
  build_indexes();
}

BinTokenizer::BinTokenizer(const void* data, size_t size, const std::string& marker, BinTokenizerEncoding enc)
    : space_marker(marker), encoding(enc) {
  if (data == nullptr || size == 0) throw std::runtime_error("Tokenizer data is nullptr or empty");
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t offset = 0;
  while (offset < size) {
    size_t length = bytes[offset++];
    if (length >= 128) {
      if (offset >= size) {
        throw std::runtime_error("Truncated tokenizer data: missing length byte at offset " +
                                 std::to_string(offset));
      }
      length = (length - 128) + static_cast<size_t>(bytes[offset++]) * 128;
    }
    if (length > size - offset) {
      throw std::runtime_error("Truncated tokenizer data: token of " + std::to_string(length) +
                               " bytes at offset " + std::to_string(offset) + " exceeds input size " +
                               std::to_string(size));
    }
    tokens.emplace_back(reinterpret_cast<const char*>(bytes + offset), length);
    offset += length;
  }
  build_indexes();
}

BinTokenizer::~BinTokenizer() = default;

void BinTokenizer::build_indexes() {
  build_first_byte_index();
  byte_fallback_start = -1;
  if (encoding == BinTokenizerEncoding::kBytePair) build_merge_index();
}

void BinTokenizer::build_first_byte_index() {
  first_byte_index.assign(256, {});
  for (size_t id = 0; id < tokens.size(); ++id) {
    if (!tokens[id].empty()) {
      first_byte_index[static_cast<unsigned char>(tokens[id][0])].push_back(static_cast<int32_t>(id));
    }
  }
}

void BinTokenizer::build_merge_index() {
  byte_fallback_start = -1;
  const size_t count = tokens.size();
  for (size_t start = 0; start + 256 <= count; ++start) {
    bool block = true;
    for (size_t j = 0; j < 256 && block; ++j) {
      const std::string& t = tokens[start + j];
      block = t.size() == 1 && static_cast<unsigned char>(t[0]) == j;
    }
    if (block) {
      byte_fallback_start = static_cast<int32_t>(start);
      break;
    }
  }
  if (byte_fallback_start < 0) {
    SOTTO_LOG("%s",
              "No byte fallback block in this vocabulary, so it cannot be byte-pair encoded; falling back to "
              "longest-match encoding.\n");
    encoding = BinTokenizerEncoding::kLongestMatch;
    return;
  }
  const size_t first = static_cast<size_t>(byte_fallback_start) + 256;
  merge_index.max_load_factor(1.0f);
  merge_index.reserve(count - first);
  for (size_t id = first; id < count; ++id) {
    if (!tokens[id].empty()) merge_index.emplace(tokens[id], static_cast<int32_t>(id));
  }
}

std::vector<int32_t> BinTokenizer::text_to_tokens(const std::string& text) const {
  if (encoding == BinTokenizerEncoding::kBytePair) return text_to_tokens_bpe(text);
  return text_to_tokens_longest_match(text);
}

namespace {

using MergeIndex = std::unordered_map<std::string, int32_t>;

// A run of bytes of the marked text, one UTF-8 character before any merge.
struct Piece {
  size_t offset;
  size_t length;
};

// The marked text cut into its UTF-8 characters (a character cut short by
// the end of the text ends there).
std::vector<Piece> utf8_pieces(const std::string& marked) {
  std::vector<Piece> pieces;
  pieces.reserve(marked.size());
  for (size_t pos = 0; pos < marked.size();) {
    const size_t length = std::min(utf8_piece_length(static_cast<unsigned char>(marked[pos])), marked.size() - pos);
    pieces.push_back({pos, length});
    pos += length;
  }
  return pieces;
}

// The merge id of the bytes at `offset`, or -1; `key` is scratch space.
int32_t merge_id(const MergeIndex& merge_index, const std::string& marked, size_t offset, size_t length,
                 std::string& key) {
  key.assign(marked, offset, length);
  const auto it = merge_index.find(key);
  return it == merge_index.end() ? -1 : it->second;
}

// Joins neighbouring pieces while their bytes name a merge, the lowest id
// first, and keeps the pieces left.
void merge_pieces(const MergeIndex& merge_index, const std::string& marked, std::vector<Piece>& pieces) {
  // The pieces form a list; a merge joins a piece with the next one, which leaves the
  // list. Candidate merges wait in a heap ordered by token id, then by position (the
  // left piece's index, which keeps list order), so each step takes the lowest id and,
  // among equal ids, the leftmost pair, in logarithmic time. An entry records the joined
  // length it was made for; a merge next to it changes that length (or ends the left
  // piece), which marks the entry stale.
  std::string key;
  constexpr size_t kNone = static_cast<size_t>(-1);
  const size_t count = pieces.size();
  std::vector<size_t> next(count, kNone);
  std::vector<size_t> prev(count, kNone);
  std::vector<bool> alive(count, true);
  for (size_t k = 0; k + 1 < count; ++k) {
    next[k] = k + 1;
    prev[k + 1] = k;
  }
  struct Candidate {
    int32_t id;
    size_t left;
    size_t length;  // joined length when the entry was made
    bool operator>(const Candidate& other) const {
      return id != other.id ? id > other.id : left > other.left;
    }
  };
  std::vector<Candidate> heap;
  auto push_pair = [&](size_t left) {
    const size_t right = next[left];
    if (right == kNone) return;
    const size_t length = pieces[left].length + pieces[right].length;
    const int32_t id = merge_id(merge_index, marked, pieces[left].offset, length, key);
    if (id < 0) return;
    heap.push_back({id, left, length});
    std::push_heap(heap.begin(), heap.end(), std::greater<Candidate>());
  };
  for (size_t k = 0; k + 1 < count; ++k) push_pair(k);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), std::greater<Candidate>());
    const Candidate candidate = heap.back();
    heap.pop_back();
    const size_t left = candidate.left;
    const size_t right = next[left];
    if (!alive[left] || right == kNone || pieces[left].length + pieces[right].length != candidate.length) continue;
    pieces[left].length = candidate.length;
    alive[right] = false;
    next[left] = next[right];
    if (next[left] != kNone) prev[next[left]] = left;
    push_pair(left);
    if (prev[left] != kNone) push_pair(prev[left]);
  }
  size_t kept = 0;
  for (size_t k = 0; k < count; ++k) {
    if (alive[k]) pieces[kept++] = pieces[k];
  }
  pieces.resize(kept);
}

}  // namespace

std::vector<int32_t> BinTokenizer::text_to_tokens_bpe(const std::string& text) const {
  // Without a byte-fallback block unmerged bytes would have no id.
  if (byte_fallback_start < 0) return text_to_tokens_longest_match(text);

  const std::string marked = replace_all(text, " ", space_marker);
  std::vector<Piece> pieces = utf8_pieces(marked);
  merge_pieces(merge_index, marked, pieces);

  std::string key;
  std::vector<int32_t> ids;
  ids.reserve(pieces.size());
  for (const Piece& piece : pieces) {
    const int32_t id = merge_id(merge_index, marked, piece.offset, piece.length, key);
    if (id >= 0) {
      ids.push_back(id);
      continue;
    }
    for (size_t i = 0; i < piece.length; ++i) {
      ids.push_back(byte_fallback_start + static_cast<unsigned char>(marked[piece.offset + i]));
    }
  }
  return ids;
}

std::vector<int32_t> BinTokenizer::text_to_tokens_longest_match(const std::string& text) const {
  const std::string marked = replace_all(text, " ", space_marker);
  std::vector<int32_t> ids;
  size_t pos = 0;
  while (pos < marked.size()) {
    const size_t remaining = marked.size() - pos;
    const char* rest = marked.data() + pos;
    int32_t best_id = -1;
    size_t best_length = 0;
    for (const int32_t id : first_byte_index[static_cast<unsigned char>(*rest)]) {
      const std::string& token = tokens[static_cast<size_t>(id)];
      if (token.size() <= remaining && token.size() > best_length &&
          std::memcmp(token.data(), rest, token.size()) == 0) {
        best_id = id;
        best_length = token.size();
      }
    }
    if (best_id < 0) {
      std::string message = "No match found for remaining bytes " + marked.substr(pos) + " (";
      char hex[8];
      for (size_t i = pos; i < marked.size(); ++i) {
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(marked[i])));
        message += hex;
        message += ", ";
      }
      message += ")";
      std::fprintf(stderr, "%s\n", message.c_str());
      throw std::runtime_error(message);
    }
    ids.push_back(best_id);
    pos += best_length;
  }
  return ids;
}

template <typename Id>
std::string BinTokenizer::decode(const std::vector<Id>& ids, bool skip_special) const {
  std::string joined;
  for (const Id id : ids) {
    // A negative id converts to a huge index, which at() refuses as well.
    const std::string& token = tokens.at(static_cast<size_t>(id));
    if (token.empty()) throw std::runtime_error("Invalid token " + std::to_string(id));
    if (skip_special && is_special_token(token)) continue;
    joined += token;
  }
  if (!space_marker.empty()) joined = replace_all(joined, space_marker, " ");
  return trim(joined, " \t");
}

std::string BinTokenizer::tokens_to_text(const std::vector<int32_t>& ids, bool skip_special) const {
  return decode(ids, skip_special);
}

std::string BinTokenizer::tokens_to_text(const std::vector<int64_t>& ids, bool skip_special) const {
  return decode(ids, skip_special);
}
