// Byte-pair and longest-match encoding, and decoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "tests/core/bin-tokenizer/tokenizer-test-util.h"

using tokenizer_test::bpe_tokens;
using tokenizer_test::fallback;
using tokenizer_test::kFirstMerged;
using tokenizer_test::kMarker;
using tokenizer_test::vocabulary_bytes;
using ::testing::HasSubstr;
using Ids = std::vector<int32_t>;

namespace {

BinTokenizer make(const std::vector<std::string>& tokens, BinTokenizerEncoding enc) {
  const std::string bytes = vocabulary_bytes(tokens);
  return BinTokenizer(bytes.data(), bytes.size(), kMarker, enc);
}

BinTokenizer bpe(const std::vector<std::string>& merged) {
  return make(bpe_tokens(merged), BinTokenizerEncoding::kBytePair);
}

Ids fallback_ids(const std::string& bytes) {
  Ids ids;
  for (const char c : bytes) ids.push_back(fallback(static_cast<unsigned char>(c)));
  return ids;
}

}  // namespace

// ---------------------------------------------------------------------------
// Byte-pair encoding

struct BpeCase {
  const char* name;
  std::vector<std::string> merged;  // ids kFirstMerged, kFirstMerged + 1, ...
  std::string text;
  Ids expected;
};

class BinTokenizerBpe : public ::testing::TestWithParam<BpeCase> {};

TEST_P(BinTokenizerBpe, Encodes) {
  const BpeCase& c = GetParam();
  BinTokenizer t = bpe(c.merged);
  ASSERT_EQ(t.encoding, BinTokenizerEncoding::kBytePair);
  EXPECT_EQ(t.text_to_tokens(c.text), c.expected);
  EXPECT_EQ(t.text_to_tokens_bpe(c.text), c.expected);
}

constexpr int M = kFirstMerged;
const std::string kM = kMarker;

INSTANTIATE_TEST_SUITE_P(
    Cases, BinTokenizerBpe,
    ::testing::Values(
        // "a b" -> pieces a, marker, b. "a▁" has the lower id, so it is merged
        // first; "a▁b" is not a token, so b stays a byte.
        BpeCase{"LowestIdPairFirst", {kM, "a" + kM, kM + "b"}, "a b", Ids{M + 1, fallback('b')}},
        BpeCase{"LowestIdThenFurther", {kM, "a" + kM, kM + "b", "a" + kM + "b"}, "a b", Ids{M + 3}},
        BpeCase{"OtherOrder", {kM, kM + "b", "a" + kM}, "a b", Ids{fallback('a'), M + 1}},
        // Merge choice goes by id, not by position.
        BpeCase{"IdBeatsPosition", {"bc", "ab"}, "abc", Ids{fallback('a'), M}},
        BpeCase{"IdBeatsPositionReversed", {"ab", "bc"}, "abc", Ids{M, fallback('c')}},
        // Equal best pairs: the leftmost is merged.
        BpeCase{"TieLeftmost", {"aa"}, "aaa", Ids{M, fallback('a')}},
        BpeCase{"TieAcrossWords", {kM, "aa", kM + "aa"}, "aa aa", Ids{M + 1, M + 2}},
        // A merge makes a new pair possible.
        BpeCase{"Chain", {"ab", "abc", "abcd"}, "abcd", Ids{M + 2}},
        BpeCase{"NoIntermediateNoMerge", {"abc"}, "abc", fallback_ids("abc")},
        // Pieces are whole UTF-8 characters; unknown ones fall back to bytes.
        BpeCase{"KnownCharacter", {"\xC3\xA9"}, "\xC3\xA9", Ids{M}},
        BpeCase{"UnknownCharacter", {}, "\xE6\x97\xA5", fallback_ids("\xE6\x97\xA5")},
        BpeCase{"FourByteCharacter", {"\xF0\x9F\x99\x82"}, "x\xF0\x9F\x99\x82", Ids{fallback('x'), M}},
        // "\xC3" + "\xA9" would only merge as a piece pair; a lone continuation
        // byte is its own piece and a character cut off at the end keeps what
        // remains.
        BpeCase{"LoneContinuationByte", {"\xA9" "a"}, "\xA9" "a", Ids{M}},
        BpeCase{"CutCharacterAtEnd", {"\xE2\x96"}, "a\xE2\x96", Ids{fallback('a'), M}},
        BpeCase{"InvalidLeadByte", {"\xF8" "a"}, "\xF8" "a", Ids{M}},
        // Only spaces become markers.
        BpeCase{"SpacesBecomeMarkers", {kM, kM + "a"}, " a  a", Ids{M + 1, M, M + 1}},
        BpeCase{"TabIsKept", {kM}, "\ta", Ids{fallback('\t'), fallback('a')}},
        BpeCase{"MarkerAloneWithoutToken", {}, " ", fallback_ids(kM)},
        BpeCase{"Empty", {"ab"}, "", Ids{}}),
    [](const ::testing::TestParamInfo<BpeCase>& info) { return std::string(info.param.name); });

// The merge rule spelled out plainly: repeatedly join the adjacent pair whose joined
// bytes are the lowest-id token, the leftmost among equal ids. Quadratic, so short texts only.
Ids reference_bpe(const BinTokenizer& t, const std::string& text) {
  std::string marked;
  for (const char c : text) marked += c == ' ' ? kM : std::string(1, c);
  std::vector<std::string> pieces;
  for (size_t pos = 0; pos < marked.size();) {
    const auto lead = static_cast<unsigned char>(marked[pos]);
    size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    n = std::min(n, marked.size() - pos);
    pieces.push_back(marked.substr(pos, n));
    pos += n;
  }
  for (;;) {
    size_t best = 0;
    int32_t best_id = -1;
    for (size_t k = 0; k + 1 < pieces.size(); ++k) {
      const auto it = t.merge_index.find(pieces[k] + pieces[k + 1]);
      if (it != t.merge_index.end() && (best_id < 0 || it->second < best_id)) {
        best_id = it->second;
        best = k;
      }
    }
    if (best_id < 0) break;
    pieces[best] += pieces[best + 1];
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  Ids ids;
  for (const auto& piece : pieces) {
    const auto it = t.merge_index.find(piece);
    if (it != t.merge_index.end()) {
      ids.push_back(it->second);
    } else {
      for (const char c : piece) ids.push_back(fallback(static_cast<unsigned char>(c)));
    }
  }
  return ids;
}

TEST(BinTokenizerBpeOrder, AgreesWithThePlainMergeRuleOnRandomTexts) {
  // Overlapping merges of one letter pair and chains of them, in both id orders.
  const BinTokenizer t = bpe({"aa", "ab", "ba", kM + "a", "aaa", "aba", "bab", "aaaa", kM + "ab", "abab", "b" + kM});
  std::mt19937 random(7);
  const std::string alphabet = "aab b";
  for (int round = 0; round < 2000; ++round) {
    std::string text(random() % 24, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    ASSERT_EQ(t.text_to_tokens_bpe(text), reference_bpe(t, text)) << '"' << text << '"';
  }
}

TEST(BinTokenizerBpeOrder, LongTextOfOneRepeatedWord) {
  // The same word a hundred thousand times: every word merges fully, and the
  // merges cost a logarithmic step each, not a pass over the whole text.
  const BinTokenizer t = bpe({"he", "ll", "hell", "hello", kM + "hello", kM + "h"});
  std::string text = "hello";
  for (int i = 1; i < 100000; ++i) text += " hello";
  const Ids ids = t.text_to_tokens_bpe(text);
  ASSERT_EQ(ids.size(), 100000u);
  EXPECT_EQ(ids.front(), M + 3);
  EXPECT_EQ(ids.back(), M + 4);
}

TEST(BinTokenizerBpeIndex, BlockFoundAfterLookAlikesAndMergeIndexAfterIt) {
  // A near block at id 1 (byte 0xFF missing) and a real one at id 2; tokens
  // inside the block are not merge candidates, duplicates keep the lower id.
  std::vector<std::string> tokens = {"<unk>"};
  for (int b = 0; b < 255; ++b) tokens.emplace_back(1, static_cast<char>(b));
  for (int b = 0; b < 256; ++b) tokens.emplace_back(1, static_cast<char>(b));
  const int32_t start = 256;
  tokens.push_back("ab");  // 512
  tokens.push_back("");    // 513, placeholder
  tokens.push_back("ab");  // 514, duplicate
  tokens.push_back("x");   // 515, a single byte after the block is a merge token
  BinTokenizer t = make(tokens, BinTokenizerEncoding::kBytePair);
  EXPECT_EQ(t.byte_fallback_start, start);
  EXPECT_EQ(t.encoding, BinTokenizerEncoding::kBytePair);
  EXPECT_EQ(t.merge_index.size(), 2u);
  EXPECT_EQ(t.merge_index.at("ab"), 512);
  EXPECT_EQ(t.merge_index.at("x"), 515);
  EXPECT_EQ(t.text_to_tokens("abxy"), (Ids{512, 515, start + 'y'}));
}

TEST(BinTokenizerBpeIndex, LongestMatchEncodingBuildsNoMergeIndex) {
  BinTokenizer t = make(bpe_tokens({"ab"}), BinTokenizerEncoding::kLongestMatch);
  EXPECT_EQ(t.byte_fallback_start, -1);
  EXPECT_TRUE(t.merge_index.empty());
  EXPECT_EQ(t.encoding, BinTokenizerEncoding::kLongestMatch);
}

TEST(BinTokenizerBpeIndex, WithoutBlockFallsBackToLongestMatchOnce) {
  ::testing::internal::CaptureStderr();
  BinTokenizer t = make({"a", "ab", "b", "abc"}, BinTokenizerEncoding::kBytePair);
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string message =
      "build_merge_index(): No byte fallback block in this vocabulary, so it cannot be byte-pair encoded; falling "
      "back to longest-match encoding.\n\n";
  EXPECT_THAT(log, HasSubstr(message));
  EXPECT_EQ(log.find("No byte fallback"), log.rfind("No byte fallback"));
  EXPECT_EQ(t.encoding, BinTokenizerEncoding::kLongestMatch);
  EXPECT_EQ(t.byte_fallback_start, -1);
  EXPECT_TRUE(t.merge_index.empty());

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(t.text_to_tokens("abcab"), (Ids{3, 1}));
  // Asked for byte-pair directly, a vocabulary without block still gives
  // valid ids (by longest match) instead of ids computed from a missing block.
  EXPECT_EQ(t.text_to_tokens_bpe("abcab"), (Ids{3, 1}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(BinTokenizerBpeIndex, BlockCutShortByEndIsNoBlock) {
  std::vector<std::string> tokens = {"<unk>"};
  for (int b = 0; b < 255; ++b) tokens.emplace_back(1, static_cast<char>(b));
  ::testing::internal::CaptureStderr();
  BinTokenizer t = make(tokens, BinTokenizerEncoding::kBytePair);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(t.byte_fallback_start, -1);
  EXPECT_EQ(t.encoding, BinTokenizerEncoding::kLongestMatch);
}

// ---------------------------------------------------------------------------
// Longest match

TEST(BinTokenizerLongestMatch, PrefersLongestThenLowestId) {
  // ids: 0 "▁t", 1 "▁th", 2 "▁the", 3 "e", 4 "▁the" (duplicate), 5 "n", 6 "h"
  BinTokenizer t = make({kM + "t", kM + "th", kM + "the", "e", kM + "the", "n", "h"},
                        BinTokenizerEncoding::kLongestMatch);
  EXPECT_EQ(t.text_to_tokens(" the"), (Ids{2}));
  EXPECT_EQ(t.text_to_tokens(" then"), (Ids{2, 5}));
  EXPECT_EQ(t.text_to_tokens(" th"), (Ids{1}));
  EXPECT_EQ(t.text_to_tokens(" te"), (Ids{0, 3}));
  EXPECT_EQ(t.text_to_tokens(" t the"), (Ids{0, 2}));
  EXPECT_EQ(t.text_to_tokens(""), (Ids{}));
}

TEST(BinTokenizerLongestMatch, NoMatchThrowsAndReportsEveryRemainingByte) {
  BinTokenizer t = make({"a", kM}, BinTokenizerEncoding::kLongestMatch);
  ::testing::internal::CaptureStderr();
  std::string message;
  try {
    t.text_to_tokens("a b\xC3");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    message = e.what();
  }
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  const std::string expected = "No match found for remaining bytes b\xC3 (0x62, 0xC3, )";
  EXPECT_EQ(message, expected);
  EXPECT_EQ(stderr_text, expected + "\n");
}

// ---------------------------------------------------------------------------
// Decoding

TEST(BinTokenizerDecode, SpecialTokensMarkersAndTrimming) {
  // ids: 0 "<s>", 1 "<", 2 "<>", 3 "▁Hello", 4 "▁world", 5 " \t", 6 "\xC3", 7 "\xA9", 8 "</s>", 9 "x>"
  BinTokenizer t = make({"<s>", "<", "<>", kM + "Hello", kM + "world", " \t", "\xC3", "\xA9", "</s>", "x>"},
                        BinTokenizerEncoding::kLongestMatch);
  struct Case {
    Ids ids;
    bool skip;
    std::string text;
  };
  const Case cases[] = {
      {{0, 3, 4, 8}, true, "Hello world"},
      {{0, 3, 4, 8}, false, "<s> Hello world</s>"},
      {{1, 2, 0}, true, "<<>"},
      {{9}, true, "x>"},
      {{5, 3, 5}, true, "Hello"},
      {{3, 6, 7}, true, "Hello\xC3\xA9"},
      {{}, true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t.tokens_to_text(c.ids, c.skip), c.text);
    const std::vector<int64_t> wide(c.ids.begin(), c.ids.end());
    EXPECT_EQ(t.tokens_to_text(wide, c.skip), c.text);
  }
}

TEST(BinTokenizerDecode, BadIdsThrow) {
  BinTokenizer t = make({"a", "", "b"}, BinTokenizerEncoding::kLongestMatch);
  EXPECT_THROW(t.tokens_to_text(Ids{-1}, true), std::out_of_range);
  EXPECT_THROW(t.tokens_to_text(Ids{3}, true), std::out_of_range);
  EXPECT_THROW(t.tokens_to_text(std::vector<int64_t>{-1}, true), std::out_of_range);
  EXPECT_THROW(t.tokens_to_text(std::vector<int64_t>{int64_t{1} << 40}, true), std::out_of_range);
  try {
    t.tokens_to_text(std::vector<int64_t>{0, 1}, true);
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range&) {
    ADD_FAILURE() << "wrong error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Invalid token 1");
  }
}

TEST(BinTokenizerDecode, RoundTripsThroughBytePairAndFallback) {
  BinTokenizer t = bpe({kM, kM + "h", kM + "he", kM + "hel", kM + "hell", kM + "hello", "\xC3\xA9"});
  for (const std::string text : {"hello", "hello caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "a\tb", "x  y"}) {
    EXPECT_EQ(t.tokens_to_text(t.text_to_tokens(text), true), text);
  }
  EXPECT_EQ(t.text_to_tokens(" hello"), (Ids{M + 5}));
}
