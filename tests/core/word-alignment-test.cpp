// Word timing from cross-attention: median filter, dynamic time warping and
// grouping of tokens into timed words.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/bin-tokenizer/bin-tokenizer.h"
#include "core/transcript-output.h"
#include "core/word-alignment.h"

namespace {

// ---------------------------------------------------------------- median filter

struct MedianCase {
  const char* name;
  std::vector<float> row;
  int32_t width;
  std::vector<float> expected;
};

class MedianFilterRows : public ::testing::TestWithParam<MedianCase> {};

TEST_P(MedianFilterRows, FiltersOneRow) {
  const MedianCase& c = GetParam();
  std::vector<float> values = c.row;
  median_filter(values, 1, 1, static_cast<int32_t>(values.size()), c.width);
  EXPECT_EQ(values, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MedianFilterRows,
    ::testing::Values(
        // Reflection padding on both sides.
        MedianCase{"Width7EightValues", {1, 9, 2, 8, 3, 7, 4, 6}, 7, {8, 3, 7, 4, 6, 4, 6, 4}},
        // Too short to reflect: the padding clamps to the end values.
        MedianCase{"Width7TwoValues", {5, 1}, 7, {1, 5}}, MedianCase{"Width7OneValue", {3}, 7, {3}},
        MedianCase{
            "SpikeDisappears", {0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0}, 7, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        MedianCase{"WidthBelowTwoKeepsRow", {4, 1, 3}, 1, {4, 1, 3}},
        MedianCase{"NegativeWidthKeepsRow", {4, 1, 3}, -3, {4, 1, 3}},
        // An even width uses a window one wider than the width.
        MedianCase{"EvenWidth", {1, 5, 2}, 2, {5, 2, 5}},
        MedianCase{"Width3", {1, 5, 2, 7, 3}, 3, {5, 2, 5, 3, 7}}),
    [](const ::testing::TestParamInfo<MedianCase>& info) { return std::string(info.param.name); });

TEST(MedianFilter, NotANumberRanksAboveEveryValue) {
  // Padded row 1 | nan 1 2 3 4 | 3: each window's middle rank is well
  // defined when NaN sorts after the numbers.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values{nan, 1, 2, 3, 4};
  median_filter(values, 1, 1, 5, 3);
  EXPECT_EQ(values, (std::vector<float>{1, 2, 2, 3, 3}));
}

TEST(MedianFilter, FiltersEveryRowOnItsOwn) {
  // 2 x 2 rows of 3 values: a row is never mixed with its neighbours.
  std::vector<float> values{1, 5, 2, 9, 9, 9, 0, 7, 0, 4, 8, 6};
  median_filter(values, 2, 2, 3, 3);
  EXPECT_EQ(values, (std::vector<float>{5, 2, 5, 9, 9, 9, 7, 0, 7, 8, 6, 8}));
}

// -------------------------------------------------------------------------- dtw

using Path = std::vector<std::pair<int32_t, int32_t>>;

Path run_dtw(const std::vector<float>& cost, int32_t rows, int32_t frames) {
  std::vector<int32_t> path_rows{42};
  std::vector<int32_t> path_frames{42};
  dtw(cost, rows, frames, path_rows, path_frames);
  EXPECT_EQ(path_rows.size(), path_frames.size());
  Path path;
  for (size_t i = 0; i < path_rows.size() && i < path_frames.size(); ++i) {
    path.emplace_back(path_rows[i], path_frames[i]);
  }
  return path;
}

TEST(Dtw, ZeroCostPrefersDiagonalThenUp) {
  EXPECT_EQ(run_dtw(std::vector<float>(8, 0.0f), 2, 4), (Path{{0, 0}, {0, 1}, {0, 2}, {1, 3}}));
}

TEST(Dtw, FollowsTheCheapestFrames) {
  EXPECT_EQ(run_dtw({-1, -1, 0, 0, 0, 0, -1, -1}, 2, 4), (Path{{0, 0}, {0, 1}, {1, 2}, {1, 3}}));
}

TEST(Dtw, MoreRowsThanFramesMovesUp) {
  EXPECT_EQ(run_dtw({0, 0, 0}, 3, 1), (Path{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(run_dtw({5}, 1, 1), (Path{{0, 0}}));
}

TEST(Dtw, NonFiniteCostsStillGiveACompletePath) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Path path = run_dtw({nan, nan, nan, nan, nan, nan}, 2, 3);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), std::make_pair(0, 0));
  EXPECT_EQ(path.back(), std::make_pair(1, 2));
}

TEST(Dtw, EmptyMatrixGivesNoPath) {
  EXPECT_TRUE(run_dtw({}, 0, 4).empty());
  EXPECT_TRUE(run_dtw({}, 3, 0).empty());
}

// ------------------------------------------------------------------ align_words

const std::string kMarker = "\xE2\x96\x81";

// Ids of the test vocabulary.
enum : int32_t {
  kUnk = 0,
  kStart = 1,
  kEnd = 2,
  kHel = 3,          // "▁hel" begins a word
  kLo = 4,           // "lo" continues one
  kWorld = 5,        // "▁world"
  kPlaceholder = 6,  // empty entry
  kMarkerOnly = 7,   // "▁" alone
  kTab = 8,          // "\t"
};

std::string tokenizer_bytes() {
  const std::vector<std::string> tokens{"<unk>", "<s>",   "</s>", kMarker + "hel", "lo", kMarker + "world",
                                        "",      kMarker, "\t"};
  std::string bytes;
  for (const std::string& t : tokens) {
    bytes.push_back(static_cast<char>(t.size()));
    bytes += t;
  }
  return bytes;
}

class AlignWords : public ::testing::Test {
 protected:
  AlignWords()
      : bytes_(tokenizer_bytes()),
        tokenizer_(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size(), kMarker,
                   BinTokenizerEncoding::kLongestMatch) {}

  // One layer, one head: row r attends to frames [10 r, 10 r + 9] of
  // rows x 10 frames, so the path gives row r exactly those frames.
  static std::vector<float> banded_attention(int32_t rows) {
    const int32_t frames = rows * 10;
    std::vector<float> attention(static_cast<size_t>(rows * frames), 0.0f);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t f = 10 * r; f < 10 * r + 10; ++f) attention[static_cast<size_t>(r * frames + f)] = 1.0f;
    }
    return attention;
  }

  std::vector<TranscriberWord> align(const std::vector<float>& attention, int32_t layers, int32_t heads,
                                     int32_t rows, int32_t frames, const std::vector<int32_t>& ids,
                                     float seconds_per_frame) {
    return align_words(attention.data(), layers, heads, rows, frames, ids, seconds_per_frame, tokenizer_);
  }

  std::string bytes_;
  BinTokenizer tokenizer_;
};

struct Expected {
  std::string text;
  float start;
  float end;
};

void expect_words(const std::vector<TranscriberWord>& words, const std::vector<Expected>& expected) {
  ASSERT_EQ(words.size(), expected.size());
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE("word " + std::to_string(i));
    EXPECT_EQ(words[i].text, expected[i].text);
    EXPECT_NEAR(words[i].start, expected[i].start, 1e-5);
    EXPECT_NEAR(words[i].end, expected[i].end, 1e-5);
    EXPECT_EQ(words[i].confidence, 1.0f);
  }
}

TEST_F(AlignWords, ContinuationTokenJoinsTheWordAndItsFrames) {
  // [start, ▁hel, lo, end]: one word over the frames of rows 0 and 1.
  expect_words(align(banded_attention(2), 1, 1, 2, 20, {kStart, kHel, kLo, kEnd}, 0.02f),
               {{"hello", 0.0f, 0.4f}});
}

TEST_F(AlignWords, WordStartMarkerBeginsAWord) {
  expect_words(align(banded_attention(3), 1, 1, 3, 30, {kStart, kHel, kLo, kWorld, kEnd}, 0.02f),
               {{"hello", 0.0f, 0.4f}, {"world", 0.4f, 0.6f}});
}

TEST_F(AlignWords, AveragesOverLayersAndHeads) {
  // Layer 0 carries the bands, layer 1 is constant (normalised to zeros) and
  // must not move the path.
  std::vector<float> attention = banded_attention(3);
  attention.resize(attention.size() * 2, 0.25f);
  expect_words(align(attention, 2, 1, 3, 30, {kStart, kHel, kLo, kWorld, kEnd}, 0.02f),
               {{"hello", 0.0f, 0.4f}, {"world", 0.4f, 0.6f}});
}

TEST_F(AlignWords, ConstantAttentionActsAsZeroCost) {
  // Constant rows normalise to zeros, giving the zero-cost path
  // (0,0), (0,1), (0,2), (1,3).
  const std::vector<float> attention(2 * 4, 0.7f);
  expect_words(align(attention, 1, 1, 2, 4, {kStart, kHel, kWorld, kEnd}, 0.5f),
               {{"hel", 0.0f, 1.5f}, {"world", 1.5f, 2.0f}});
}

TEST_F(AlignWords, LastIdIsDroppedEvenWithoutEndToken) {
  // Decoding stopped at its budget: the last decoded token gets no word.
  expect_words(align(banded_attention(2), 1, 1, 2, 20, {kStart, kHel, kWorld}, 0.02f), {{"hel", 0.0f, 0.2f}});
}

TEST_F(AlignWords, TooFewIdsGiveNoWords) {
  const std::vector<float> attention = banded_attention(2);
  for (const std::vector<int32_t>& ids : std::vector<std::vector<int32_t>>{{}, {kStart}, {kStart, kEnd}}) {
    EXPECT_TRUE(align(attention, 1, 1, 2, 20, ids, 0.02f).empty()) << ids.size() << " ids";
  }
}

TEST_F(AlignWords, UnusableAttentionGivesNoWords) {
  const std::vector<int32_t> ids{kStart, kHel, kEnd};
  const std::vector<float> attention(4, 1.0f);
  EXPECT_TRUE(align_words(nullptr, 1, 1, 2, 2, ids, 0.1f, tokenizer_).empty());
  EXPECT_TRUE(align(attention, 1, 1, 0, 4, ids, 0.1f).empty());
  EXPECT_TRUE(align(attention, 1, 1, 4, 0, ids, 0.1f).empty());
  EXPECT_TRUE(align(attention, 1, 1, -1, 4, ids, 0.1f).empty());
  EXPECT_TRUE(align(attention, 0, 1, 2, 2, ids, 0.1f).empty());
  EXPECT_TRUE(align(attention, 1, 0, 2, 2, ids, 0.1f).empty());
}

TEST_F(AlignWords, IdsOutsideTheVocabularyJoinTheCurrentWord) {
  // Unknown, negative and placeholder ids never fail and never begin a word.
  expect_words(align(banded_attention(6), 1, 1, 6, 60,
                     {kStart, kHel, 999, kPlaceholder, -5, kLo, kWorld, kEnd}, 0.01f),
               {{"hello", 0.0f, 0.5f}, {"world", 0.5f, 0.6f}});
}

TEST_F(AlignWords, WordWithoutTextIsSkipped) {
  // The marker alone begins a group whose text is empty; a group of only a
  // placeholder has no text either; blank text counts as empty.
  expect_words(
      align(banded_attention(4), 1, 1, 4, 40, {kStart, kHel, kMarkerOnly, kTab, kWorld, kEnd}, 0.01f),
      {{"hel", 0.0f, 0.1f}, {"world", 0.3f, 0.4f}});
  EXPECT_TRUE(align(banded_attention(1), 1, 1, 1, 10, {kStart, kPlaceholder, kEnd}, 0.01f).empty());
}

TEST_F(AlignWords, SpecialTokensAddNoText) {
  expect_words(align(banded_attention(2), 1, 1, 2, 20, {kStart, kHel, kUnk, kEnd}, 0.02f),
               {{"hel", 0.0f, 0.4f}});
}

TEST_F(AlignWords, WordBeyondTheRowsGetsNoFrames) {
  // Three text tokens over a single attention row: the two "world" words
  // (rows 1 and 2) are not on the path and get start 0 and end 0; overlap
  // repair then moves "hel"'s end and the first "world"'s start to 0.5.
  const std::vector<float> attention(10, 1.0f);
  expect_words(align(attention, 1, 1, 1, 10, {kStart, kHel, kWorld, kWorld, kEnd}, 0.1f),
               {{"hel", 0.0f, 0.5f}, {"world", 0.5f, 0.0f}, {"world", 0.0f, 0.0f}});
}

TEST_F(AlignWords, OverlappingWordsMeetInTheMiddle) {
  // Two rows over one frame share it: ends 2.4 and starts 0 meet at 1.2.
  const std::vector<float> attention{0.3f, 0.8f};
  expect_words(align(attention, 1, 1, 2, 1, {kStart, kHel, kWorld, kEnd}, 2.4f),
               {{"hel", 0.0f, 1.2f}, {"world", 1.2f, 2.4f}});
}

TEST_F(AlignWords, LeavesTheAttentionUnchanged) {
  const std::vector<float> attention = banded_attention(3);
  const std::vector<float> copy = attention;
  align(attention, 1, 1, 3, 30, {kStart, kHel, kLo, kWorld, kEnd}, 0.02f);
  EXPECT_EQ(attention, copy);
}

}  // namespace
