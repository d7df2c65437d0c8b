// The vocabulary that the synthetic speech models use (scripts/testmodels/
// vocab.py): the library's encoders must give the ids that the Python
// reference encoders computed when the models were generated.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "tests/support/temp-dir.h"

namespace {

const std::string kDir = std::string(QV_TEST_MODELS_DIR) + "/tokenizer";
const std::string kVocabMarker = "\xE2\x96\x81";

struct Expectation {
  std::string encoding;
  std::string text;
  std::vector<int32_t> ids;
};

// Each line is split at its first two tabs into encoding, text and ids. The text is kept byte for
// byte, so leading spaces survive. An empty third column gives an empty id list. A line with fewer
// than two tabs is skipped, and a file that cannot be opened gives an empty result, which the size
// assertion in the test turns into a failure.
std::vector<Expectation> read_expectations() {
  std::vector<Expectation> out;
  std::ifstream in(kDir + "/expected.tsv", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t');
    const size_t b = line.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    Expectation e{line.substr(0, a), line.substr(a + 1, b - a - 1), {}};
    std::istringstream ids(line.substr(b + 1));
    int32_t id;
    while (ids >> id) e.ids.push_back(id);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

TEST(SharedVocabulary, EncodersAgreeWithTheModelGenerators) {
  BinTokenizer bpe(kDir + "/tokenizer.bin", kVocabMarker, BinTokenizerEncoding::kBytePair);
  BinTokenizer lm(kDir + "/tokenizer.bin", kVocabMarker, BinTokenizerEncoding::kLongestMatch);
  EXPECT_EQ(bpe.byte_fallback_start, 5);
  EXPECT_EQ(bpe.tokens[1], "<s>");
  EXPECT_EQ(bpe.tokens[2], "</s>");
  EXPECT_EQ(bpe.tokens[4], "");
  const auto expectations = read_expectations();
  ASSERT_GE(expectations.size(), 10u);
  bool differ = false;
  for (const auto& e : expectations) {
    const BinTokenizer& t = e.encoding == "bpe" ? bpe : lm;
    EXPECT_EQ(t.text_to_tokens(e.text), e.ids) << e.encoding << " '" << e.text << "'";
    // Decoding is expected to drop leading spaces, so " the" comes back as "the". Empty text is
    // handled apart because find_first_not_of would give npos, where substr throws.
    EXPECT_EQ(t.tokens_to_text(e.ids, true), e.text.empty() ? "" : e.text.substr(e.text.find_first_not_of(' ')))
        << e.encoding << " '" << e.text << "'";
    // At least one "lm" text must encode differently as byte pairs, otherwise a tokenizer that
    // ignored its encoding argument would pass too.
    if (e.encoding == "lm") differ |= lm.text_to_tokens(e.text) != bpe.text_to_tokens(e.text);
  }
  EXPECT_TRUE(differ) << "no text where the two encodings differ";
}
