// Reading "tokenizer.bin" vocabularies from files and memory, and their errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "tests/core/bin-tokenizer/tokenizer-test-util.h"
#include "tests/support/temp-dir.h"

using tokenizer_test::bpe_tokens;
using tokenizer_test::kMarker;
using tokenizer_test::vocabulary_bytes;
using ::testing::HasSubstr;

namespace {

// Turns a throw into a string that a test can compare. An `f` that does not throw gives "(no
// error)", which then shows up in the failed comparison. Exceptions outside std::runtime_error,
// such as std::out_of_range, are not caught here.
std::string runtime_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Longest match is the default because it needs no byte fallback block, so tiny vocabularies load
// without the notice about falling back.
BinTokenizer from_memory(const std::string& bytes, BinTokenizerEncoding enc = BinTokenizerEncoding::kLongestMatch) {
  return BinTokenizer(bytes.data(), bytes.size(), kMarker, enc);
}

}  // namespace

TEST(BinTokenizerLoad, RecordsWithPlaceholderFromMemoryAndFile) {
  // The explicit size keeps the leading zero byte, at which a plain C string would end. The
  // literals are split because "\x01a" would be read as a single hex escape. Records: 00 is an
  // empty token, 01 a is "a", 02 b c is "bc", six bytes in all.
  const std::string bytes("\x00\x01" "a" "\x02" "bc", 6);
  qvtest::TempDir dir;
  const std::string path = dir.write("tokenizer.bin", bytes);
  BinTokenizer mem(bytes.data(), bytes.size(), kMarker, BinTokenizerEncoding::kLongestMatch);
  BinTokenizer file(path, kMarker, BinTokenizerEncoding::kLongestMatch);
  for (const BinTokenizer* t : {&mem, &file}) {
    EXPECT_EQ(t->tokens, (std::vector<std::string>{"", "a", "bc"}));
    EXPECT_EQ(t->tokens_to_text(std::vector<int32_t>{1, 2}, true), "abc");
    EXPECT_EQ(runtime_error_of([&] { t->tokens_to_text(std::vector<int32_t>{1, 0}, true); }), "Invalid token 0");
    // The placeholder is in no first-byte list, so it never matches.
    EXPECT_EQ(t->text_to_tokens("bca"), (std::vector<int32_t>{2, 1}));
  }
}

TEST(BinTokenizerLoad, TwoByteLengths) {
  // 0x85 0x02: (0x85 - 128) + 2 * 128 = 261 bytes; 0x80 0x00 is an empty token.
  const std::string long_token(261, 'x');
  // Both length prefixes get an explicit size, as the second one ends in a zero byte. The final
  // record has a one-byte length again, which shows that reading resumes at the right offset after
  // an empty token with a two-byte length.
  std::string bytes = std::string("\x85\x02", 2) + long_token + std::string("\x80\x00", 2) + "\x01z";
  qvtest::TempDir dir;
  const std::string path = dir.write("tokenizer.bin", bytes);
  // The list holds the token vectors themselves, so the temporary tokenizers they come from need
  // not outlive this line.
  for (const auto& t : {from_memory(bytes).tokens, BinTokenizer(path, kMarker, BinTokenizerEncoding::kLongestMatch).tokens}) {
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0], long_token);
    EXPECT_EQ(t[1], "");
    EXPECT_EQ(t[2], "z");
  }
  // The largest two-byte length.
  const std::string biggest(32767, 'q');
  // The low byte carries 7 bits and the high byte 8: (0xFF - 128) + 255 * 128 = 127 + 32640 =
  // 32767.
  EXPECT_EQ(vocabulary_bytes({biggest}).substr(0, 2), std::string("\xFF\xFF", 2));
  EXPECT_EQ(from_memory(vocabulary_bytes({biggest, "a"})).tokens[0].size(), 32767u);
}

TEST(BinTokenizerLoad, FileAndMemoryAgreeOnALargeVocabulary) {
  std::vector<std::string> merged;
  // Runs of 1 to 150 letters, so the records use one-byte as well as two-byte lengths. Entries i
  // and i + 150 have the same length but different letters (150 % 26 = 20), which keeps all 300
  // distinct.
  for (int i = 0; i < 300; ++i) merged.push_back(kMarker + std::string(static_cast<size_t>(i % 150 + 1), 'a' + i % 26));
  const std::string bytes = vocabulary_bytes(bpe_tokens(merged));
  qvtest::TempDir dir;
  const std::string path = dir.write("tokenizer.bin", bytes);
  BinTokenizer file(path, kMarker, BinTokenizerEncoding::kBytePair);
  BinTokenizer mem(bytes.data(), bytes.size(), kMarker, BinTokenizerEncoding::kBytePair);
  EXPECT_EQ(file.tokens, mem.tokens);
  EXPECT_EQ(file.tokens.size(), bpe_tokens(merged).size());
  // Three tokens come before the byte block. Its start is recorded only under byte-pair encoding,
  // which is why both tokenizers ask for it.
  EXPECT_EQ(file.byte_fallback_start, 3);
  EXPECT_EQ(mem.byte_fallback_start, 3);
}

// `bytes` is the raw vocabulary; `message` is the entire exception text, compared exactly, so
// offsets and sizes count too.
struct MemoryErrorCase {
  const char* name;
  std::string bytes;
  std::string message;
};

class BinTokenizerMemoryErrors : public ::testing::TestWithParam<MemoryErrorCase> {};

TEST_P(BinTokenizerMemoryErrors, ThrowsWithMessage) {
  const MemoryErrorCase& c = GetParam();
  EXPECT_EQ(runtime_error_of([&] { from_memory(c.bytes); }), c.message);
}

// Offsets start at zero and name the first byte that is missing or belongs to the token. In
// LongLengthAfterRecord, 01, a and 85 fill offsets 0 to 2, so the second length byte is missed at
// 3. In ShortLongToken the four bytes 01 a 85 02 put the token at offset 4, where only 3 of its
// 261 bytes remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinTokenizerMemoryErrors,
    ::testing::Values(
        MemoryErrorCase{"Empty", "", "Tokenizer data is nullptr or empty"},
        MemoryErrorCase{"LoneLongLength", "\x85", "Truncated tokenizer data: missing length byte at offset 1"},
        MemoryErrorCase{"LongLengthAfterRecord", "\x01" "a\x85",
                        "Truncated tokenizer data: missing length byte at offset 3"},
        MemoryErrorCase{"ShortToken", "\x03" "ab",
                        "Truncated tokenizer data: token of 3 bytes at offset 1 exceeds input size 3"},
        MemoryErrorCase{"ShortLongToken", std::string("\x01" "a" "\x85\x02", 4) + "xyz",
                        "Truncated tokenizer data: token of 261 bytes at offset 4 exceeds input size 7"}),
    [](const ::testing::TestParamInfo<MemoryErrorCase>& info) { return std::string(info.param.name); });

TEST(BinTokenizerLoad, NullMemoryThrows) {
  // The size is not zero, so only a check of the pointer itself can refuse this input.
  EXPECT_EQ(runtime_error_of([] { BinTokenizer(nullptr, 5, kMarker, BinTokenizerEncoding::kBytePair); }),
            "Tokenizer data is nullptr or empty");
}

TEST(BinTokenizerLoad, FileErrors) {
  qvtest::TempDir dir;
  const std::string missing = dir.file("missing.bin");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runtime_error_of([&] { BinTokenizer(missing, kMarker, BinTokenizerEncoding::kBytePair); }),
            "Failed to open tokenizer file at " + missing);
  // The system's reason for the failure goes to standard error only; the exception stops at the
  // path.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Failed to open tokenizer file at " + missing + ": No such file or directory\n"));

  // An empty file opens and reads without error, so it is refused for having no tokens, with
  // another message than empty memory gets.
  const std::string empty = dir.write("empty.bin", "");
  EXPECT_EQ(runtime_error_of([&] { BinTokenizer(empty, kMarker, BinTokenizerEncoding::kBytePair); }),
            "No tokens found in tokenizer file '" + empty + "'");

  ::testing::internal::CaptureStderr();
  // One whole record, then the first half of a two-byte length. The data may end between records
  // but not here, inside one.
  const std::string no_length = dir.write("no-length.bin", "\x01" "a\x85");
  const std::string e1 = runtime_error_of([&] { BinTokenizer(no_length, kMarker, BinTokenizerEncoding::kBytePair); });
  EXPECT_THAT(e1, HasSubstr("Failed to read tokenizer length byte: expected 1 element(s) of size 1 but read only 0 "
                            "(unexpected end of file)"));
  // The second record promises 4 bytes and the file holds 2, the two numbers expected in the
  // message below.
  const std::string short_token = dir.write("short-token.bin", "\x01" "a\x04" "ab");
  const std::string e2 =
      runtime_error_of([&] { BinTokenizer(short_token, kMarker, BinTokenizerEncoding::kBytePair); });
  EXPECT_THAT(e2, HasSubstr("Failed to read tokenizer token bytes: expected 4 element(s) of size 1 but read only 2 "
                            "(unexpected end of file)"));
  ::testing::internal::GetCapturedStderr();
}

TEST(BinTokenizerLoad, ReadErrorIsNotTheEndOfTheData) {
  // A folder opens for reading, but every read of it fails; that must not
  // pass for the end of the records.
  qvtest::TempDir dir;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(runtime_error_of([&] { BinTokenizer(dir.path(), kMarker, BinTokenizerEncoding::kBytePair); }),
            "Failed to read tokenizer file at " + dir.path());
  // As with a missing file, the system's reason appears only in the log line, not in the
  // exception.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("Failed to read tokenizer file at " + dir.path() + ": Is a directory\n"));
}

TEST(BinTokenizerLoad, FilesThatAreNotRegularAreRefusedBeforeReading) {
  // A FIFO would block the open and /dev/zero would be read as endless empty tokens.
  qvtest::TempDir dir;
  const std::string fifo = dir.file("tokenizer.bin");
  // Must succeed before going on: without the FIFO the loop would meet a missing file and compare
  // against the wrong message.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(runtime_error_of([&] { BinTokenizer(path, kMarker, BinTokenizerEncoding::kBytePair); }),
              "Failed to read tokenizer file at " + path);
    // The path appears twice, once in the general message and once in the reason.
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("Failed to read tokenizer file at " + path + ": " + path + " is not a regular file\n"));
  }
}

TEST(BinTokenizerLoad, FirstByteIndexListsNonEmptyTokensInIdOrder) {
  // Ids follow the order given: 0 "ab", 1 the empty placeholder, 2 "b", 3 "a", 4 "abc". The
  // placeholder has no first byte, so id 1 is in none of the lists checked below.
  BinTokenizer t = from_memory(vocabulary_bytes({"ab", "", "b", "a", "abc"}));
  // One list for each byte value, present even when no token starts with that byte, as 'c' shows.
  ASSERT_EQ(t.first_byte_index.size(), 256u);
  EXPECT_EQ(t.first_byte_index['a'], (std::vector<int32_t>{0, 3, 4}));
  EXPECT_EQ(t.first_byte_index['b'], (std::vector<int32_t>{2}));
  EXPECT_TRUE(t.first_byte_index['c'].empty());
  EXPECT_EQ(t.byte_fallback_start, -1);
  EXPECT_TRUE(t.merge_index.empty());
}
